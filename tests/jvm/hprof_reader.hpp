#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tarnvik::jvmtest {

// What a read of a whole HPROF file found: every record and every heap dump sub-record parsed
// through to the last byte.
struct HprofSummary {
  std::uint64_t records = 0;
  std::uint64_t instances = 0;
  // Instances per class name ("Node", "java.lang.String").
  std::map<std::string, std::uint64_t> instances_of;
};

// Parses the HPROF bytes (JAVA PROFILE 1.0.2); nothing when they are not one, or end early, with
// the reason in `fault`.
std::optional<HprofSummary> read_hprof(const std::string& bytes, std::string& fault);

// The file's bytes, decompressed with gzip -dc when they start with gzip's magic number.
std::string dump_bytes(const std::string& path, bool& was_gzip);

}  // namespace tarnvik::jvmtest
