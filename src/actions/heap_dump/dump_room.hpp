#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "err.hpp"

namespace tarnvik::actions {

// The least a dump can take, per byte of used heap before it (measured on leaks of small
// objects and of large arrays; README.md, "A dump that cannot fit"). Plain HPROF spends at least
// an object's own size on each of its records, but G1 counts a humongous array's whole regions
// as used: arrays just over half a region give little more than half (0.58 measured); gzip takes
// zero-filled arrays down to a few thousandths.
inline constexpr double PLAIN_DUMP_LEAST_FACTOR = 0.5;
inline constexpr double COMPRESSED_DUMP_LEAST_FACTOR = 0.002;
// A refusal loses a dump that might have fitted: only a dump that needs more than the free
// space even at this share of its least size is refused. It also leaves room for what the used
// heap holds that the dump's collection frees (the released reserve, garbage).
inline constexpr double DUMP_ROOM_MARGIN = 0.75;

// The bytes below which the filesystem plainly cannot hold the dump.
std::uint64_t least_dump_bytes(std::uint64_t used_heap_bytes, bool compressed);

// The bytes that an unprivileged writer may still use on the filesystem holding the directory
// (statvfs: f_bavail blocks of f_frsize), or the errno of statvfs.
using FreeSpaceCall = std::optional<std::uint64_t> (*)(const std::string& directory, int& error);
std::optional<std::uint64_t> free_bytes_of(const std::string& directory, int& error);

// The memory that a dump to the directory may still take when the directory is on a tmpfs,
// whose pages count against the memory cgroup of the process that writes them: the cgroup's
// limit less the memory it cannot reclaim. None for any other filesystem, or without a limit.
using MemoryRoomCall = std::optional<std::uint64_t> (*)(const std::string& directory);
std::optional<std::uint64_t> tmpfs_memory_room(const std::string& directory);

// Refuses a dump that plainly cannot fit, with both figures and the path; success when it may
// fit, and when the free space cannot be read (the dump then tries). A dump to a tmpfs must fit
// below the container's memory limit too.
Result<void> check_dump_room(std::string_view dump_path, std::uint64_t used_heap_bytes,
                             bool compressed, FreeSpaceCall free_space = &free_bytes_of,
                             MemoryRoomCall memory_room = &tmpfs_memory_room);

// Bytes for a line: "1.5 GiB", "12.0 MiB", "980 KiB", "512 bytes".
std::string byte_size_text(std::uint64_t bytes);

}  // namespace tarnvik::actions
