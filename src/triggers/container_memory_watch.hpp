#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "clock.hpp"
#include "err.hpp"
#include "output.hpp"
#include "triggers/memory_cgroup.hpp"

namespace tarnvik::triggers {

// The watch reads at least this often, and never more often than every shortest interval.
inline constexpr std::chrono::milliseconds CONTAINER_WATCH_LONGEST{1000};
inline constexpr std::chrono::milliseconds CONTAINER_WATCH_SHORTEST{10};
// The growth the interval is sized for, in bytes per second, unless the readings show a faster
// one: a leak this fast reaches the mark no sooner than the next reading.
inline constexpr std::uint64_t CONTAINER_WATCH_ASSUMED_GROWTH = 1024ull * 1024 * 1024;

// What the watch saw when it crossed the mark.
struct ContainerMemoryCrossing {
  ContainerMemory memory;
  std::uint64_t percent = 0;  // containerMemoryPercent
};

// The watch's rule: a reading whose working set is more than `percent` of the limit crosses;
// otherwise the next reading comes as soon as the faster of the assumed and the measured
// growth could reach the mark, within the shortest and the longest interval.
class ContainerMemoryRule {
 public:
  explicit ContainerMemoryRule(std::uint64_t percent) : percent_(percent) {}

  struct Verdict {
    bool crossed = false;
    std::chrono::nanoseconds next_in{0};  // when not crossed: the sleep until the next reading
  };
  Verdict judge(const ContainerMemory& memory, std::uint64_t now_ns);

  std::uint64_t percent() const { return percent_; }

 private:
  std::uint64_t percent_;
  std::optional<std::uint64_t> last_ns_;
  std::uint64_t last_working_set_ = 0;
};

// Whether `memory` is more than `percent` of its limit.
bool over_mark(const ContainerMemory& memory, std::uint64_t percent);

// How the watch reads the cgroup's figures; tests give their own.
struct CgroupReads {
  Result<std::uint64_t> (*usage)(const MemoryCgroup&) = &read_cgroup_usage;
  Result<std::uint64_t> (*file_cache)(const MemoryCgroup&) = &read_file_cache;
  Result<std::uint64_t> (*limit)(const MemoryCgroup&) = &read_limit;
};

// The container-memory trigger: the agent's own thread sleeps between readings of the cgroup's
// files and comes back with the reading that crossed. A sleep is whole unless retire() ends it
// (a semaphore: a later load replaced the trigger, and its thread ends acting on nothing).
class ContainerMemoryTrigger {
 public:
  using Reads = CgroupReads;

  // `err` gets one line when a reading first fails; the watch goes on at its longest interval.
  ContainerMemoryTrigger(MemoryCgroup cgroup, std::uint64_t percent, Output& err, Reads reads = {},
                         MonotonicClock& clock = monotonic_clock());
  ~ContainerMemoryTrigger();
  ContainerMemoryTrigger(const ContainerMemoryTrigger&) = delete;
  ContainerMemoryTrigger& operator=(const ContainerMemoryTrigger&) = delete;

  // Reads and sleeps until a reading crosses; nothing once retired.
  std::optional<ContainerMemoryCrossing> wait_for_crossing() noexcept;
  void retire() noexcept;

  const MemoryCgroup& cgroup() const { return cgroup_; }
  // Readings taken so far, for the benchmark and the tests.
  std::uint64_t readings() const { return readings_.load(std::memory_order_relaxed); }

 private:
  // Sleeps `duration` whole; false when retired meanwhile.
  bool sleep_unless_retired(std::chrono::nanoseconds duration) noexcept;
  // One reading: the limit at most once per longest interval, the usage, and the inactive file
  // pages only when the usage is past the mark (the usage is never below the working set).
  Result<ContainerMemory> read(std::uint64_t now_ns);

  MemoryCgroup cgroup_;
  ContainerMemoryRule rule_;
  Output& err_;
  Reads reads_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t limit_read_ns_ = 0;
  MonotonicClock& clock_;
  sem_t retired_wake_;
  std::atomic<bool> retired_{false};
  std::atomic<std::uint64_t> readings_{0};
  bool failure_told_ = false;
};

// What containerMemoryPercent makes at load: the trigger, or the one line that says why the
// container's memory is not watched ("no limit"), for the start-up to write.
struct ContainerWatchSetup {
  std::uint64_t percent = 0;
  std::optional<MemoryCgroup> cgroup;
  std::string not_watched_line;
};
ContainerWatchSetup container_watch_setup(std::uint64_t percent, const std::string& root = {},
                                          std::uint64_t machine_bytes = machine_memory_bytes());

// The process's trigger, of the last load that asked for one; the earlier one is retired, also
// by a load that asks for none (no setup). Writes the setup's line on `err` when there is one.
// Never freed: its thread may still be reading when a later load replaces it.
ContainerMemoryTrigger* install_container_memory_trigger(std::optional<ContainerWatchSetup> setup,
                                                         Output& err);
ContainerMemoryTrigger* container_memory_trigger() noexcept;

// "287 of its 300 MiB (95.6%)": the working set against the limit, for lines.
std::string container_usage_text(const ContainerMemory& memory);

}  // namespace tarnvik::triggers
