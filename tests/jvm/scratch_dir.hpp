#pragma once

#include <fstream>
#include <string>

#include "common/scratch_dir.hpp"

namespace tarnvik::jvmtest {

// A JVM test may run its JVM as another user: its scratch directories are open to all.
class ScratchDir : public testing_support::ScratchDir {
 public:
  ScratchDir() : testing_support::ScratchDir(0777) {}
};

// Whether the file starts as every heap dump of the JVM does: the format name and a NUL.
inline bool is_heap_dump(const std::string& path) {
  const std::string header("JAVA PROFILE 1.0.2\0", 19);
  std::ifstream in(path, std::ios::binary);
  std::string start(header.size(), '\0');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  return in && start == header;
}

}  // namespace tarnvik::jvmtest
