#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "err.hpp"

namespace tarnvik::triggers {

enum class CgroupVersion { V1, V2 };

// The memory controller's directory of the process's own cgroup, as the JDK finds it, and of
// the cgroup at or above it whose limit is the lowest: the one the kernel ends the process by.
struct MemoryCgroup {
  CgroupVersion version = CgroupVersion::V2;
  std::string directory;           // the process's own cgroup
  std::string limiting_directory;  // where the lowest limit is set; its usage is what counts
};

// What was found: the cgroup, or why there is none to watch.
struct CgroupSearch {
  std::optional<MemoryCgroup> cgroup;
  std::string missing;  // why there is none, for a line: "no memory controller is mounted"
};

// Finds the memory cgroup from /proc/self/cgroup and /proc/self/mountinfo under `root` (empty
// for the real ones; a fixture tree in tests): cgroup v1 when a hierarchy of its own holds the
// memory controller, else cgroup v2. Inside a cgroup namespace the process's cgroup is "/" and
// its directory the mount point; without one, the path below the mount's root.
CgroupSearch find_memory_cgroup(const std::string& root = {});

// One reading of the memory that the kernel cannot simply reclaim, as the kubelet counts it.
struct ContainerMemory {
  std::uint64_t usage = 0;       // memory.current (v2), memory.usage_in_bytes (v1)
  std::uint64_t file_cache = 0;  // inactive_file and active_file (v2), their total_ (v1)
  std::uint64_t limit = 0;       // the lower of memory.max and memory.high (v2),
                                 // memory.limit_in_bytes (v1); UINT64_MAX for none
  // Usage less the file pages, which the kernel drops before it ends anyone.
  std::uint64_t working_set() const { return usage > file_cache ? usage - file_cache : 0; }
};

// Reads the limiting cgroup's figures; an Io error names the file that could not be read. Reads
// only files of a few hundred bytes, with no allocation of the JVM's.
Result<ContainerMemory> read_container_memory(const MemoryCgroup& cgroup);

// The three figures apart, of the limiting cgroup: the watch reads the usage, a number, at every
// turn, and memory.stat, the longest file, only when the usage alone is past its mark.
Result<std::uint64_t> read_cgroup_usage(const MemoryCgroup& cgroup);
Result<std::uint64_t> read_file_cache(const MemoryCgroup& cgroup);
Result<std::uint64_t> read_limit(const MemoryCgroup& cgroup);

// The limit of one cgroup directory, UINT64_MAX for none ("max", or v1's page-rounded
// LLONG_MAX); an error when its files cannot be read.
Result<std::uint64_t> read_cgroup_limit(CgroupVersion version, const std::string& directory);

// The machine's memory: a limit above it limits nothing.
std::uint64_t machine_memory_bytes();

// "cgroup v2 /sys/fs/cgroup/kubepods/pod1", for lines.
std::string cgroup_text(const MemoryCgroup& cgroup);

}  // namespace tarnvik::triggers
