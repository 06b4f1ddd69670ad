#include "controller/gc_overhead_trigger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakejvm/fake_jvmti.hpp"

namespace tarnvik::controller {
namespace {

using ::testing::ElementsAre;

class SetClock final : public controller::MonotonicClock {
 public:
  std::uint64_t now_ns() override { return now; }
  std::uint64_t now = 0;
};

constexpr std::uint64_t MS = 1'000'000;

class GcOverheadTriggerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.install_raw_monitor_functions(); }
  GcOverheadTrigger make() {
    auto overhead = GcOverhead::create(50, 1, clock);
    auto monitor = env::RawMonitor::create(fake.env(), "test monitor");
    EXPECT_TRUE(overhead && monitor);
    fake.calls.clear();
    return GcOverheadTrigger(std::move(*overhead), *monitor);
  }
  // Collections of 90 ms every 100 ms from `from_ms`, `count` of them.
  void collect(GcOverheadTrigger& trigger, std::uint64_t from_ms, int count) {
    for (int i = 0; i < count; ++i) {
      clock.now = (from_ms + 100 * static_cast<std::uint64_t>(i)) * MS;
      trigger.on_gc_start();
      clock.now += 90 * MS;
      trigger.on_gc_finish();
    }
  }
  fakejvm::FakeJvmti fake;
  SetClock clock;
};

TEST_F(GcOverheadTriggerTest, OnlyTheCrossingTakesTheMonitorToWakeTheThread) {
  auto trigger = make();
  collect(trigger, 0, 10);  // the first second: not yet a whole window
  EXPECT_TRUE(fake.calls.empty());
  collect(trigger, 1'000, 5);
  EXPECT_THAT(fake.calls, ElementsAre("RawMonitorEnter", "RawMonitorNotifyAll", "RawMonitorExit"));

  fake.calls.clear();
  const auto reading = trigger.wait_for_crossing();
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->collections, 10u);
  EXPECT_EQ(reading->percent, 50u);
  // Crossed already: no wait.
  EXPECT_THAT(fake.calls, ElementsAre("RawMonitorEnter", "RawMonitorExit"));
}

TEST_F(GcOverheadTriggerTest, AnInterruptedWaitWaitsAgainAndAFailedOneGivesUp) {
  auto trigger = make();
  fake.results_at[{"RawMonitorWait", 1}] = JVMTI_ERROR_INTERRUPT;
  fake.results_at[{"RawMonitorWait", 2}] = JVMTI_ERROR_INVALID_MONITOR;
  EXPECT_FALSE(trigger.wait_for_crossing().has_value());
  EXPECT_THAT(fake.calls,
              ElementsAre("RawMonitorEnter", "RawMonitorWait", "RawMonitorWait", "RawMonitorExit"));
}

TEST_F(GcOverheadTriggerTest, AMonitorThatCannotBeEnteredLeavesTheThreadActingOnNothing) {
  auto trigger = make();
  fake.results["RawMonitorEnter"] = JVMTI_ERROR_INVALID_MONITOR;
  EXPECT_FALSE(trigger.wait_for_crossing().has_value());
  EXPECT_THAT(fake.calls, ElementsAre("RawMonitorEnter"));
}

}  // namespace
}  // namespace tarnvik::controller
