/*
 * Watches a cgroup's memory use against a percentage of its limit and reports the reading that
 * goes past it. container_watch_setup decides at load whether there is a limit to watch, and
 * install_container_memory_trigger makes the current trigger from its answer. A thread in
 * wait_for_crossing then loops over read, the rule's judge and sleep_unless_retired, sleeping less
 * as the working set nears the mark. The retired flag, its semaphore and the readings counter may
 * be used across threads; the cached limit and the rule's last reading have no lock and belong to
 * the waiting thread.
 */
#include "triggers/container_memory_watch.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tarnvik::triggers {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

std::chrono::nanoseconds clamp_interval(std::uint64_t ns) {
  const auto shortest = std::chrono::nanoseconds(CONTAINER_WATCH_SHORTEST).count();
  const auto longest = std::chrono::nanoseconds(CONTAINER_WATCH_LONGEST).count();
  // Capped before the cast: a value above INT64_MAX would turn negative and clamp to the shortest
  // interval instead of the longest.
  return std::chrono::nanoseconds(std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::min<std::uint64_t>(ns, INT64_MAX)), shortest, longest));
}

// Stored with release and loaded with acquire, so a thread that gets the pointer also sees the
// trigger fully constructed.
std::atomic<ContainerMemoryTrigger*> INSTALLED{nullptr};

}  // namespace

// The comparison is strict: with a limit of 300 MiB and 95 percent, exactly 285 MiB does not
// cross. A limit of UINT64_MAX stands for none and never crosses.
bool over_mark(const ContainerMemory& memory, std::uint64_t percent) {
  const std::uint64_t working_set = memory.working_set();
  if (memory.limit == UINT64_MAX) {
    return false;
  }
  if (working_set > memory.limit) {
    return true;
  }
  // Both are at most the limit, which the watch takes only up to the machine's memory.
  return working_set * 100 > memory.limit * percent;
}

ContainerMemoryRule::Verdict ContainerMemoryRule::judge(const ContainerMemory& memory,
                                                        std::uint64_t now_ns) {
  const std::uint64_t working_set = memory.working_set();
  if (over_mark(memory, percent_)) {
    return {true, {}};
  }
  std::uint64_t growth = CONTAINER_WATCH_ASSUMED_GROWTH;
  // Growth is measured only from an earlier reading, over time that has passed and for a set that
  // grew; otherwise the division could be by zero or the unsigned subtraction wrap.
  if (last_ns_ && now_ns > *last_ns_ && working_set > last_working_set_) {
    const std::uint64_t grown = working_set - last_working_set_;
    const std::uint64_t elapsed_ns = now_ns - *last_ns_;
    // Bytes per second, without overflow for any growth a machine can have.
    const std::uint64_t measured =
        grown >= UINT64_MAX / 1'000'000'000u ? UINT64_MAX : grown * 1'000'000'000u / elapsed_ns;
    // 20 MiB more after 10 ms is 2000 MiB/s, which replaces the assumed 1024 MiB/s; slower growth
    // leaves the assumption, so the divisor below is never zero.
    growth = std::max(growth, measured);
  }
  last_ns_ = now_ns;
  last_working_set_ = working_set;
  if (memory.limit == UINT64_MAX) {
    return {false, CONTAINER_WATCH_LONGEST};
  }
  // Dividing before multiplying avoids overflow, and the second term restores what the division
  // dropped: 1050 at 95 percent gives 950 + 47 = 997.
  const std::uint64_t mark = memory.limit / 100 * percent_ + memory.limit % 100 * percent_ / 100;
  const std::uint64_t headroom = mark > working_set ? mark - working_set : 0;
  // Seconds of headroom at that growth, in nanoseconds; headroom is below the machine's memory.
  const long double ns =
      static_cast<long double>(headroom) * 1e9L / static_cast<long double>(growth);
  // With the mark at 285 MiB and 157 MiB in use, 128 MiB of headroom at 1024 MiB/s gives 125 ms.
  // No headroom gives the shortest interval; the 1e18 cap keeps the conversion in range.
  return {false, clamp_interval(static_cast<std::uint64_t>(std::min<long double>(ns, 1e18L)))};
}

ContainerMemoryTrigger::ContainerMemoryTrigger(MemoryCgroup cgroup, std::uint64_t percent,
                                               Output& err, Reads reads, MonotonicClock& clock)
    : cgroup_(std::move(cgroup)), rule_(percent), err_(err), reads_(reads), clock_(clock) {
  // Cannot fail for a semaphore of this process with the value 0.
  (void)sem_init(&retired_wake_, 0, 0);
}

// No thread may still be waiting in the trigger: destroying a semaphore that is waited on is
// undefined.
ContainerMemoryTrigger::~ContainerMemoryTrigger() {
  sem_destroy(&retired_wake_);
}

void ContainerMemoryTrigger::retire() noexcept {
  // Set before the post, so that the sleeper it wakes finds the flag already true.
  retired_.store(true, std::memory_order_release);
  (void)sem_post(&retired_wake_);
}

bool ContainerMemoryTrigger::sleep_unless_retired(std::chrono::nanoseconds duration) noexcept {
  timespec until{};
  (void)clock_gettime(CLOCK_MONOTONIC, &until);
  // Only the nanosecond part is added here, and whole seconds are carried: 0.7 s plus 0.5 s adds
  // one second and leaves 200,000,000 ns.
  const auto total = std::chrono::nanoseconds(until.tv_nsec) + duration;
  until.tv_sec += static_cast<time_t>(total.count() / 1'000'000'000);
  until.tv_nsec = static_cast<long>(total.count() % 1'000'000'000);
  // Whole: a signal handled on this thread does not cut the sleep short.
  for (;;) {
    // The deadline is absolute, so a retry after EINTR waits just for the remainder.
    if (sem_clockwait(&retired_wake_, CLOCK_MONOTONIC, &until) == 0) {
      return !retired_.load(std::memory_order_acquire);
    }
    if (errno != EINTR) {
      return !retired_.load(std::memory_order_acquire);
    }
  }
}

Result<ContainerMemory> ContainerMemoryTrigger::read(std::uint64_t now_ns) {
  const auto longest =
      static_cast<std::uint64_t>(std::chrono::nanoseconds(CONTAINER_WATCH_LONGEST).count());
  // The limit is cached, so a change to it while the watch runs is noticed at the first reading a
  // second or more after the last one.
  if (!limit_ || now_ns - limit_read_ns_ >= longest) {
    TARNVIK_TRY(limit, reads_.limit(cgroup_));
    limit_ = *limit;
    limit_read_ns_ = now_ns;
  }
  TARNVIK_TRY(usage, reads_.usage(cgroup_));
  ContainerMemory memory{*usage, 0, *limit_};
  // file_cache is still 0 here, so this tests the usage as an upper bound. Below the mark it stays
  // 0, and the rule then counts file pages as used.
  if (over_mark(memory, rule_.percent())) {
    TARNVIK_TRY(inactive, reads_.file_cache(cgroup_));
    memory.file_cache = *inactive;
  }
  return memory;
}

std::optional<ContainerMemoryCrossing> ContainerMemoryTrigger::wait_for_crossing() noexcept {
  while (!retired_.load(std::memory_order_acquire)) {
    const std::uint64_t now = clock_.now_ns();
    // Only native memory running out can throw here; the watch then tries again later.
    std::optional<Result<ContainerMemory>> read_now;
    // The function is noexcept, so an exception leaving it would end the process; caught here, it
    // leaves read_now empty.
    try {
      read_now = read(now);
    } catch (...) {
    }
    readings_.fetch_add(1, std::memory_order_relaxed);
    std::chrono::nanoseconds next = CONTAINER_WATCH_LONGEST;
    if (!read_now) {
      // Nothing read: sleep the longest interval.
    } else if (const auto& memory = *read_now; memory) {
      const auto verdict = rule_.judge(*memory, now);
      if (verdict.crossed) {
        return ContainerMemoryCrossing{*memory, rule_.percent()};
      }
      next = verdict.next_in;
    } else if (!failure_told_) {
      // Set before the line is built, so a throw there does not bring the warning back at each
      // reading. It is never reset: later failures are silent, even after good readings.
      failure_told_ = true;
      try {
        std::string line = "WARNING: tarnvik could not read the container's memory: ";
        read_now->error().write_to(line);
        line += "; it tries again every second\n";
        (void)err_.write(line);
      } catch (...) {
      }
    }
    if (!sleep_unless_retired(next)) {
      break;
    }
  }
  return std::nullopt;
}

ContainerWatchSetup container_watch_setup(std::uint64_t percent, const std::string& root,
                                          std::uint64_t machine_bytes) {
  const std::string off = "; containerMemoryPercent=" + std::to_string(percent) + " is off\n";
  CgroupSearch found = find_memory_cgroup(root);
  if (!found.cgroup) {
    return {percent, std::nullopt,
            "WARNING: tarnvik does not watch the container's memory: " + found.missing + off};
  }
  const auto limit = read_cgroup_limit(found.cgroup->version, found.cgroup->limiting_directory);
  std::string shown = cgroup_text(*found.cgroup);
  // Cuts the root out of the text, so the message names the cgroup as seen from under that root.
  if (!root.empty() && shown.find(root) != std::string::npos) {
    shown.erase(shown.find(root), root.size());
  }
  if (!limit) {
    std::string line = "WARNING: tarnvik does not watch the container's memory: ";
    limit.error().write_to(line);
    return {percent, std::nullopt, line + off};
  }
  if (*limit == UINT64_MAX) {
    return {percent, std::nullopt,
            "WARNING: tarnvik does not watch the container's memory: its " + shown +
                " has no memory limit" + off};
  }
  // Equality is refused too: a limit of exactly the machine's memory is not watched.
  if (*limit >= machine_bytes) {
    return {percent, std::nullopt,
            "WARNING: tarnvik does not watch the container's memory: the limit of " +
                std::to_string(*limit / MIB) + " MiB of its " + shown +
                " is not below the machine's " + std::to_string(machine_bytes / MIB) + " MiB" +
                off};
  }
  return {percent, std::move(found.cgroup), {}};
}

ContainerMemoryTrigger* install_container_memory_trigger(std::optional<ContainerWatchSetup> setup,
                                                         Output& err) {
  // Taken out before the setup is looked at, so every path below, including those that return
  // nullptr, leaves the earlier trigger retired and no longer installed.
  if (auto* replaced = INSTALLED.exchange(nullptr, std::memory_order_acq_rel)) {
    replaced->retire();
  }
  if (!setup) {
    return nullptr;
  }
  if (!setup->cgroup) {
    (void)err.write(setup->not_watched_line);
    return nullptr;
  }
  // Every trigger made stays reachable from here; only the start-up thread adds to it.
  static auto* const made = new std::vector<ContainerMemoryTrigger*>;
  made->push_back(new ContainerMemoryTrigger(std::move(*setup->cgroup), setup->percent, err));
  INSTALLED.store(made->back(), std::memory_order_release);
  return made->back();
}

ContainerMemoryTrigger* container_memory_trigger() noexcept {
  return INSTALLED.load(std::memory_order_acquire);
}

std::string container_usage_text(const ContainerMemory& memory) {
  const std::uint64_t working_set = memory.working_set();
  // Tenths of a percent, rounded down: 287 of 300 MiB is 956 permille, shown as 95.6%. A zero
  // limit shows 0.0% instead of dividing by zero.
  const std::uint64_t permille =
      memory.limit == 0
          ? 0
          : static_cast<std::uint64_t>(static_cast<long double>(working_set) * 1000.0L /
                                       static_cast<long double>(memory.limit));
  return std::to_string(working_set / MIB) + " of its " + std::to_string(memory.limit / MIB) +
         " MiB (" + std::to_string(permille / 10) + "." + std::to_string(permille % 10) + "%)";
}

}  // namespace tarnvik::triggers
