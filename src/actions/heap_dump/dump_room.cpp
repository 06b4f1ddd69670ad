/*
 * Estimates the smallest size a dump can have and refuses it when even that exceeds the room left.
 * The room is the filesystem's free space or, on a tmpfs, what remains below the container's
 * memory limit if that is smaller. A figure that cannot be read never causes a refusal by itself.
 */
#include "actions/heap_dump/dump_room.hpp"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "actions/heap_dump/dump_directory.hpp"
#include "quoted.hpp"
#include "triggers/container_memory_watch.hpp"

namespace tarnvik::actions {

std::uint64_t least_dump_bytes(std::uint64_t used_heap_bytes, bool compressed) {
  const double factor = compressed ? COMPRESSED_DUMP_LEAST_FACTOR : PLAIN_DUMP_LEAST_FACTOR;
  // For 1 GiB of used heap, plain gives 1073741824 * 0.5 * 0.75 = 402653184 bytes (384 MiB);
  // compressed gives about 1.5 MiB.
  return static_cast<std::uint64_t>(
      std::floor(static_cast<double>(used_heap_bytes) * factor * DUMP_ROOM_MARGIN));
}

std::optional<std::uint64_t> free_bytes_of(const std::string& directory, int& error) {
  struct statvfs status {};
  if (::statvfs(directory.c_str(), &status) != 0) {
    error = errno;
    return std::nullopt;
  }
  // Widened before the multiplication, so that the product is computed in 64 bits even where the
  // block count is a narrower type.
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

std::optional<std::uint64_t> tmpfs_memory_room(const std::string& directory) {
  struct statfs status {};
  if (::statfs(directory.c_str(), &status) != 0 || status.f_type != TMPFS_MAGIC) {
    return std::nullopt;
  }
  // The watch's own cgroup when it runs; otherwise found now.
  std::optional<triggers::MemoryCgroup> cgroup;
  if (const auto* trigger = triggers::container_memory_trigger()) {
    cgroup = trigger->cgroup();
  } else {
    cgroup = triggers::find_memory_cgroup().cgroup;
  }
  if (!cgroup) {
    return std::nullopt;
  }
  const auto memory = triggers::read_container_memory(*cgroup);
  // UINT64_MAX stands for no limit; subtracting from it would give a huge but meaningless figure.
  if (!memory || memory->limit == UINT64_MAX) {
    return std::nullopt;
  }
  // The comparison keeps the unsigned subtraction from wrapping once the working set has reached
  // the limit. The 0 is a real answer that leads to a refusal, unlike nullopt, which leaves the
  // decision to the filesystem's figure.
  return memory->limit > memory->working_set() ? memory->limit - memory->working_set() : 0;
}

Result<void> check_dump_room(std::string_view dump_path, std::uint64_t used_heap_bytes,
                             bool compressed, FreeSpaceCall free_space,
                             MemoryRoomCall memory_room) {
  const auto directory = parent_directory(dump_path);
  if (!directory) {
    return {};
  }
  int error = 0;
  auto free = free_space(std::string(*directory), error);
  const auto in_memory = memory_room(std::string(*directory));
  // Memory decides when it is the smaller figure or the only one; the flag also picks the wording
  // of the refusal. With 10 GiB free on the tmpfs but 300 MiB below the limit, a dump needing 384
  // MiB is refused for memory.
  const bool memory_bound = in_memory && (!free || *in_memory < *free);
  if (memory_bound) {
    free = in_memory;
  }
  if (!free) {
    return {};
  }
  const std::uint64_t least = least_dump_bytes(used_heap_bytes, compressed);
  if (*free >= least) {
    return {};
  }
  // Three significant digits show the factor with the margin applied: 0.375 for a plain dump,
  // 0.0015 for a compressed one.
  char factor[16];
  std::snprintf(
      factor, sizeof factor, "%.3g",
      (compressed ? COMPRESSED_DUMP_LEAST_FACTOR : PLAIN_DUMP_LEAST_FACTOR) * DUMP_ROOM_MARGIN);
  return std::unexpected(Error::io_described(
      "no room for the heap dump " + quoted_form(dump_path),
      byte_size_text(*free) +
          (memory_bound ? " left below the container's memory limit, which its tmpfs counts against"
                        : " free on its filesystem") +
          ", at least " + byte_size_text(least) + " needed (" + factor + " of " +
          byte_size_text(used_heap_bytes) + " of used heap" + (compressed ? ", compressed" : "") +
          "); not started"));
}

std::string byte_size_text(std::uint64_t bytes) {
  constexpr double KIB = 1024.0;
  char text[32];
  const auto value = static_cast<double>(bytes);
  // Below 1 KiB the exact integer is printed; above it the double is scaled to one decimal, so
  // 1536 becomes "1.5 KiB".
  if (value < KIB) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (value < KIB * KIB) {
    std::snprintf(text, sizeof text, "%.1f KiB", value / KIB);
  } else if (value < KIB * KIB * KIB) {
    std::snprintf(text, sizeof text, "%.1f MiB", value / (KIB * KIB));
  } else if (value < KIB * KIB * KIB * KIB) {
    std::snprintf(text, sizeof text, "%.1f GiB", value / (KIB * KIB * KIB));
  } else {
    std::snprintf(text, sizeof text, "%.1f TiB", value / (KIB * KIB * KIB * KIB));
  }
  return text;
}

}  // namespace tarnvik::actions
