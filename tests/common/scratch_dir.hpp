#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace tarnvik::testing_support {

// The one scratch directory of every test: fresh in the temporary directory, with the given
// permission bits, and removed with everything in it when the owner goes out of scope.
class ScratchDir {
 public:
  explicit ScratchDir(mode_t mode = 0700) {
    std::string name = (std::filesystem::temp_directory_path() / "tarnvik-test-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) {
      path_ = std::move(name);
      ::chmod(path_.c_str(), mode);
    }
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // A regular file with a little content.
  void write_file(const std::string& relative) const {
    std::ofstream(*this / relative) << "not a directory\n";
  }

  // Every file and directory below the root, relative to it, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
      found.push_back(std::filesystem::relative(entry.path(), path_).string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  std::string path_;
};

}  // namespace tarnvik::testing_support
