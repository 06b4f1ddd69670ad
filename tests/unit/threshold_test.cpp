#include "triggers/threshold.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace tarnvik::triggers {
namespace {

// Hands out scripted readings in milliseconds; each event reads the clock twice.
class ScriptedClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() override {
    if (!readings_ms.empty()) {
      last_ms = readings_ms.front();
      readings_ms.pop_front();
    }
    return std::chrono::nanoseconds(last_ms * 1'000'000 + 999'999);  // the remainder is dropped
  }
  // The threshold answers on the thread that ran out: it never sleeps.
  void sleep_until(std::chrono::nanoseconds /*when*/) override {
    ADD_FAILURE() << "the threshold slept";
  }

  std::deque<std::uint64_t> readings_ms;
  std::uint64_t last_ms = 0;
};

// One event: the clock's two readings, in milliseconds.
struct Readings {
  std::uint64_t first_ms;
  std::uint64_t second_ms;
};

struct EventsCase {
  const char* what;
  std::uint64_t time;
  std::uint64_t count;
  std::vector<Readings> events;
  std::vector<bool> answers;       // one per event
  std::vector<std::string> lines;  // one per event
};

TEST(ThresholdTest, AnswersAndLinesForEachRunOfEvents) {
  const auto line = [](const char* counts) {
    return "ResourceExhausted! (" + std::string(counts) + ")\n";
  };
  const EventsCase cases[] = {
      {"with the defaults the first event triggers",
       1,
       0,
       {{1'000'000, 1'000'000}},
       {true},
       {line("1/0")}},
      {"count 2, time 10: the third event within the window triggers; the first lies exactly "
       "10 s back, which is inside",
       10,
       2,
       {{100'000, 100'000}, {105'000, 105'000}, {110'000, 110'000}},
       {false, false, true},
       {line("1/2"), line("2/2"), line("3/2")}},
      {"an event older than the window does not count: the third event's second reading puts "
       "the first 10.001 s back",
       10,
       2,
       {{100'000, 100'000}, {105'000, 105'000}, {110'000, 110'001}},
       {false, false, false},
       {line("1/2"), line("2/2"), line("2/2")}},
      {"the oldest event is overwritten once the ring is full",
       10,
       1,
       {{100'000, 100'000}, {200'000, 200'000}, {205'000, 205'000}, {205'500, 205'500}},
       {false, false, true, true},
       {line("1/1"), line("1/1"), line("2/1"), line("2/1")}},
      {"time 0 counts an event only when both readings share a millisecond",
       0,
       0,
       {{5'000, 5'000}, {6'000, 6'001}},
       {true, false},
       {line("1/0"), line("0/0")}},
      {"slots no event wrote do not count while the clock is younger than the window",
       60,
       2,
       {{3'000, 3'000}},
       {false},
       {line("1/2")}},
      {"slots no event wrote do not count when the bound is exactly zero",
       10,
       1,
       {{10'000, 10'000}},
       {false},
       {line("1/1")}},
  };
  for (const auto& c : cases) {
    ScriptedClock clock;
    for (const auto& event : c.events) {
      clock.readings_ms.insert(clock.readings_ms.end(), {event.first_ms, event.second_ms});
    }
    auto threshold = Threshold::create(c.time, c.count, clock);
    ASSERT_TRUE(threshold) << c.what;
    std::vector<bool> answers;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      answers.push_back((*threshold)->on_oom());
      lines.push_back((*threshold)->count_line());
    }
    EXPECT_EQ(answers, c.answers) << c.what;
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

// The largest values the options take: the window in milliseconds does not overflow, and the
// ring of a million and one slots is allocated.
TEST(ThresholdLimitsTest, TheLargestValuesTheOptionsTakeWork) {
  ScriptedClock clock;
  // Each event reads the clock twice: to record it, and to scan the window.
  clock.readings_ms = {1'000, 1'000, 1'000'000'000'000, 1'000'000'000'000};
  auto widest = Threshold::create(UINT64_MAX / 1000, 1, clock);
  ASSERT_TRUE(widest);
  EXPECT_FALSE((*widest)->on_oom());
  EXPECT_TRUE((*widest)->on_oom()) << "thirty years later, still within the window";
  auto longest = Threshold::create(1, MAX_COUNT, clock);
  ASSERT_TRUE(longest);
  EXPECT_FALSE((*longest)->on_oom());
}

}  // namespace
}  // namespace tarnvik::triggers
