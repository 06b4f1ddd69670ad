#include "triggers/container_memory_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "fakejvm/recording_output.hpp"

namespace tarnvik::triggers {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t MS = 1'000'000;

// One reading of a timeline: when, what the cgroup says, and what the rule must answer.
struct Step {
  std::uint64_t at_ms;
  std::uint64_t usage_mib;
  std::uint64_t inactive_mib;
  std::uint64_t limit_mib;  // 0: no limit
  bool crossed;
  milliseconds next_in;  // when not crossed
};

struct Timeline {
  std::string name;
  std::uint64_t percent;
  std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& out, const Timeline& t) {
  return out << t.name;
}

// At the assumed growth of 1 GiB/s, each MiB of headroom below the mark is 0.977 ms.
const Timeline TIMELINES[] = {
    {"far below the mark, the watch reads once a second",
     95,
     {{0, 100, 0, 4096, false, milliseconds(1000)},
      {1000, 110, 0, 4096, false, milliseconds(1000)}}},
    {"near the mark, it reads as often as the assumed growth could reach it",
     95,
     // Mark 950 MiB: 400 MiB of headroom is 390 ms; 100 MiB, 97 ms.
     {{0, 550, 0, 1000, false, milliseconds(390)}, {390, 850, 0, 1000, false, milliseconds(97)}}},
    {"a growth faster than the assumed one shortens the interval",
     95,
     // 500 MiB in 100 ms is 5000 MiB/s: 100 MiB of headroom left is 20 ms.
     {{0, 350, 0, 1000, false, milliseconds(585)}, {100, 850, 0, 1000, false, milliseconds(20)}}},
    {"never more often than every 10 ms",
     95,
     {{0, 949, 0, 1000, false, milliseconds(10)}, {10, 949, 0, 1000, false, milliseconds(10)}}},
    {"exactly at the mark is not more than it; a MiB more crosses",
     50,
     {{0, 500, 0, 1000, false, milliseconds(10)}, {10, 501, 0, 1000, true, {}}}},
    {"the page cache that the kernel can drop never crosses",
     95,
     {{0, 999, 900, 1000, false, milliseconds(831)},
      {831, 1000, 990, 1000, false, milliseconds(917)}}},
    {"the same usage with the cache turned into anonymous memory crosses",
     95,
     {{0, 999, 900, 1000, false, milliseconds(831)}, {831, 999, 40, 1000, true, {}}}},
    {"inactive file pages above the usage (read apart) count as nothing in use",
     95,
     {{0, 10, 20, 1000, false, milliseconds(927)}}},
    {"a limit removed meanwhile: read again at the longest interval",
     95,
     {{0, 100, 0, 1000, false, milliseconds(830)}, {830, 2000, 0, 0, false, milliseconds(1000)}}},
    {"the working set beyond the limit (a limit lowered) crosses at once",
     99,
     {{0, 100, 0, 1000, false, milliseconds(869)}, {869, 900, 0, 800, true, {}}}},
};

class ContainerMemoryRuleTest : public ::testing::TestWithParam<Timeline> {};

ContainerMemory memory_of(const Step& step) {
  return {step.usage_mib * MIB, step.inactive_mib * MIB,
          step.limit_mib == 0 ? UINT64_MAX : step.limit_mib * MIB};
}

TEST_P(ContainerMemoryRuleTest, AnswersEachReadingOfTheTimeline) {
  ContainerMemoryRule rule(GetParam().percent);
  for (const Step& step : GetParam().steps) {
    const auto verdict = rule.judge(memory_of(step), step.at_ms * MS);
    EXPECT_EQ(verdict.crossed, step.crossed) << "at " << step.at_ms << " ms";
    if (!step.crossed) {
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(verdict.next_in), step.next_in)
          << "at " << step.at_ms << " ms";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Timelines, ContainerMemoryRuleTest, ::testing::ValuesIn(TIMELINES));

TEST(ContainerMemoryLineTest, GivesTheWorkingSetAgainstTheLimitInMebibytes) {
  EXPECT_EQ(container_usage_text({300 * MIB, 13 * MIB, 300 * MIB}), "287 of its 300 MiB (95.6%)");
  EXPECT_EQ(container_usage_text({0, 0, 300 * MIB}), "0 of its 300 MiB (0.0%)");
}

// The readings the fake reads give, one per turn (the usage read takes it; a failed limit read
// takes a failing one); the last repeats.
std::vector<Result<ContainerMemory>> SCRIPT;
std::atomic<std::size_t> READ_AT{0};
std::atomic<int> INACTIVE_READS{0};

const Result<ContainerMemory>& current() {
  return SCRIPT[std::min(READ_AT.load(), SCRIPT.size() - 1)];
}
Result<std::uint64_t> scripted_limit(const MemoryCgroup& /*cgroup*/) {
  const auto& entry = current();
  if (!entry) {
    ++READ_AT;
    return std::unexpected(entry.error());
  }
  return entry->limit;
}
Result<std::uint64_t> scripted_usage(const MemoryCgroup& /*cgroup*/) {
  const auto& entry = current();
  ++READ_AT;
  return entry->usage;
}
Result<std::uint64_t> scripted_file_cache(const MemoryCgroup& /*cgroup*/) {
  ++INACTIVE_READS;
  return SCRIPT[std::min(READ_AT.load() - 1, SCRIPT.size() - 1)]->file_cache;
}
constexpr ContainerMemoryTrigger::Reads SCRIPTED{&scripted_usage, &scripted_file_cache,
                                                 &scripted_limit};

class TestClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  void sleep_until(std::chrono::nanoseconds /*when*/) override {}
};

TEST(ContainerMemoryTriggerTest, ComesBackWithTheReadingThatCrossed) {
  // The page cache of the second reading is read, since the usage is past the mark, and keeps
  // it below.
  SCRIPT = {ContainerMemory{100 * MIB, 0, 1000 * MIB},
            ContainerMemory{990 * MIB, 100 * MIB, 1000 * MIB},
            ContainerMemory{940 * MIB, 0, 1000 * MIB}, ContainerMemory{960 * MIB, 0, 1000 * MIB}};
  READ_AT = 0;
  INACTIVE_READS = 0;
  fakejvm::RecordingOutput err;
  TestClock clock;
  ContainerMemoryTrigger trigger({CgroupVersion::V2, "/x", "/x"}, 95, err, SCRIPTED, clock);
  const auto crossing = trigger.wait_for_crossing();
  ASSERT_TRUE(crossing);
  EXPECT_EQ(crossing->memory.usage, 960 * MIB);
  EXPECT_EQ(crossing->percent, 95u);
  EXPECT_EQ(trigger.readings(), 4u);
  // memory.stat only when the usage alone was past the mark.
  EXPECT_EQ(INACTIVE_READS, 2);
  EXPECT_EQ(err.text(), "");
}

TEST(ContainerMemoryTriggerTest, AFailedReadingIsToldOnceAndTheWatchGoesOn) {
  SCRIPT = {Result<ContainerMemory>(std::unexpected(Error::io("cannot read /x/memory.current", 2))),
            ContainerMemory{990 * MIB, 0, 1000 * MIB}};
  READ_AT = 0;
  fakejvm::RecordingOutput err;
  TestClock clock;
  ContainerMemoryTrigger trigger({CgroupVersion::V2, "/x", "/x"}, 95, err, SCRIPTED, clock);
  ASSERT_TRUE(trigger.wait_for_crossing());
  EXPECT_EQ(
      err.text(),
      "WARNING: tarnvik could not read the container's memory: cannot read "
      "/x/memory.current: I/O error: No such file or directory (os error 2); it tries again every "
      "second\n");
}

TEST(ContainerMemoryTriggerTest, RetireEndsTheSleepAndTheWatchActsOnNothing) {
  SCRIPT = {ContainerMemory{10 * MIB, 0, 100'000 * MIB}};
  READ_AT = 0;
  fakejvm::RecordingOutput err;
  TestClock clock;
  ContainerMemoryTrigger trigger({CgroupVersion::V2, "/x", "/x"}, 95, err, SCRIPTED, clock);
  auto watching = std::async(std::launch::async, [&] { return trigger.wait_for_crossing(); });
  while (trigger.readings() == 0) {
    std::this_thread::yield();
  }
  trigger.retire();
  // The watch slept for its longest interval; the retire ends it long before another reading.
  ASSERT_EQ(watching.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(watching.get());
  EXPECT_EQ(trigger.readings(), 1u);
}

}  // namespace
}  // namespace tarnvik::triggers
