#include "agentcontroller/threshold.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "fakejvm/recording_output.hpp"

namespace tarnvik::agentcontroller {
namespace {

// Hands out scripted readings in milliseconds; each event reads the clock twice.
class ScriptedClock final : public MonotonicClock {
 public:
  std::uint64_t now_ns() override {
    if (!readings_ms.empty()) {
      last_ms = readings_ms.front();
      readings_ms.pop_front();
    }
    return last_ms * 1'000'000 + 999'999;  // the remainder is dropped
  }
  // One event whose two readings are both at `ms`.
  void event_at(std::uint64_t ms) { readings_ms.insert(readings_ms.end(), {ms, ms}); }

  std::deque<std::uint64_t> readings_ms;
  std::uint64_t last_ms = 0;
};

class ThresholdTest : public ::testing::Test {
 protected:
  std::unique_ptr<Threshold> make(std::uint64_t time, std::uint64_t count) {
    auto threshold = Threshold::create(time, count, err, clock);
    EXPECT_TRUE(threshold.has_value());
    return std::move(*threshold);
  }
  fakejvm::RecordingOutput err;
  ScriptedClock clock;
};

TEST_F(ThresholdTest, WithTheDefaultsTheFirstEventTriggers) {
  auto threshold = make(1, 0);
  clock.event_at(1'000'000);
  EXPECT_TRUE(threshold->on_oom());
  EXPECT_EQ(err.text(), "ResourceExhausted! (1/0)\n");
}

TEST_F(ThresholdTest, CountTwoTimeTenTriggersOnTheThirdEventWithinTheWindow) {
  auto threshold = make(10, 2);
  for (const std::uint64_t at : {100'000, 105'000, 110'000}) {
    clock.event_at(at);
  }
  EXPECT_FALSE(threshold->on_oom());
  EXPECT_FALSE(threshold->on_oom());
  EXPECT_TRUE(threshold->on_oom());  // the first lies exactly 10 s back: inside
  EXPECT_EQ(err.writes,
            (std::vector<std::string>{"ResourceExhausted! (1/2)\n", "ResourceExhausted! (2/2)\n",
                                      "ResourceExhausted! (3/2)\n"}));
}

TEST_F(ThresholdTest, AnEventOlderThanTheWindowDoesNotCount) {
  auto threshold = make(10, 2);
  clock.event_at(100'000);
  clock.event_at(105'000);
  // The second reading of the third event decides: the first event is 10.001 s back.
  clock.readings_ms.insert(clock.readings_ms.end(), {110'000, 110'001});
  EXPECT_FALSE(threshold->on_oom());
  EXPECT_FALSE(threshold->on_oom());
  EXPECT_FALSE(threshold->on_oom());
  EXPECT_EQ(err.writes.back(), "ResourceExhausted! (2/2)\n");
}

TEST_F(ThresholdTest, TheOldestEventIsOverwrittenOnceTheRingIsFull) {
  auto threshold = make(10, 1);
  clock.event_at(100'000);
  clock.event_at(200'000);
  clock.event_at(205'000);  // replaces the first event's slot
  clock.event_at(205'500);  // replaces the second event's slot
  EXPECT_FALSE(threshold->on_oom());
  EXPECT_FALSE(threshold->on_oom());
  EXPECT_TRUE(threshold->on_oom());
  EXPECT_TRUE(threshold->on_oom());
  EXPECT_EQ(err.writes[1], "ResourceExhausted! (1/1)\n");
  EXPECT_EQ(err.writes[2], "ResourceExhausted! (2/1)\n");
}

TEST_F(ThresholdTest, TimeZeroCountsAnEventOnlyWhenBothReadingsShareAMillisecond) {
  auto threshold = make(0, 0);
  clock.event_at(5'000);
  clock.readings_ms.insert(clock.readings_ms.end(), {6'000, 6'001});
  EXPECT_TRUE(threshold->on_oom());
  EXPECT_FALSE(threshold->on_oom());
  EXPECT_EQ(err.writes[1], "ResourceExhausted! (0/0)\n");
}

TEST_F(ThresholdTest, SlotsNoEventWroteDoNotCountWhileTheClockIsYoungerThanTheWindow) {
  auto threshold = make(60, 2);
  clock.event_at(3'000);  // three seconds after boot, with a one-minute window
  EXPECT_FALSE(threshold->on_oom());
  EXPECT_EQ(err.text(), "ResourceExhausted! (1/2)\n");
}

TEST_F(ThresholdTest, SlotsNoEventWroteDoNotCountWhenTheBoundIsExactlyZero) {
  auto threshold = make(10, 1);
  clock.event_at(10'000);
  EXPECT_FALSE(threshold->on_oom());
  EXPECT_EQ(err.text(), "ResourceExhausted! (1/1)\n");
}

TEST_F(ThresholdTest, AFailedWriteDoesNotChangeTheAnswer) {
  auto threshold = make(1, 0);
  err.fail_with = 5;
  clock.event_at(1'000);
  EXPECT_TRUE(threshold->on_oom());
}

TEST(ThresholdLimitsTest, RefusesNumbersThatCannotWork) {
  fakejvm::RecordingOutput err;
  EXPECT_EQ(Threshold::create(UINT64_MAX / 1000 + 1, 0, err).error().text(),
            "time is too large: at most 18446744073709551 seconds");
  EXPECT_TRUE(Threshold::create(UINT64_MAX / 1000, 0, err).has_value());
  EXPECT_EQ(Threshold::create(1, MAX_COUNT + 1, err).error().text(),
            "count is too large: at most 1000000");
  EXPECT_EQ(Threshold::create(1, UINT64_MAX, err).error().text(),
            "count is too large: at most 1000000");
  EXPECT_TRUE(Threshold::create(1, MAX_COUNT, err).has_value());
}

}  // namespace
}  // namespace tarnvik::agentcontroller
