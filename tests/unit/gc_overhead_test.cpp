#include "triggers/gc_overhead.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnvik::triggers {
namespace {

// A clock that the test sets; the measurement starts at 1000 s after boot.
class SetClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() override { return std::chrono::nanoseconds(at_ns); }
  void sleep_until(std::chrono::nanoseconds /*when*/) override {
    ADD_FAILURE() << "the GC callbacks slept";
  }
  std::uint64_t at_ns = 1'000'000'000'000;
};

constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint64_t START = 1'000'000'000'000;

// Collections one after the other: `count` pauses of `length_ms`, the first starting at `at_ms`
// after the measurement began, each `period_ms` after the one before.
struct Run {
  std::uint64_t at_ms;
  std::uint64_t count;
  std::uint64_t length_ms;
  std::uint64_t period_ms;
};

struct Timeline {
  const char* name;
  std::uint64_t percent;
  std::uint64_t window_s;
  std::vector<Run> runs;
  // The end of the pause that crosses, in ms after the start; none when nothing crosses.
  std::optional<std::uint64_t> crosses_at_ms;
};

TEST(GcOverheadTest, CrossesOnlyWhenTheWindowIsMostlyCollection) {
  const Timeline timelines[] = {
      // 99 ms of every 100 in GC from the start: crosses at the first finish after one window.
      {"steady 99 %", 90, 10, {{0, 200, 99, 100}}, 10'099},
      {"steady 99 %, limit 95", 95, 10, {{0, 200, 99, 100}}, 10'099},
      // 85 ms of every 100 reads at most 85 %: never above 90.
      {"steady 85 %", 90, 10, {{0, 300, 85, 100}}, std::nullopt},
      {"steady 85 %, limit 80", 80, 10, {{0, 200, 85, 100}}, 10'085},
      // A few seconds of heavy collection during start-up, then quiet: never a whole window.
      {"start-up burst", 50, 10, {{0, 40, 95, 100}, {4'000, 20, 5, 1'000}}, std::nullopt},
      // Bursts of 3 s at 99 % every 10 s: 30 % of any window.
      {"bursts",
       50,
       10,
       {{0, 30, 99, 100}, {10'000, 30, 99, 100}, {20'000, 30, 99, 100}},
       std::nullopt},
      // One pause longer than the window: 100 % of it, but a single collection.
      {"one long pause", 50, 10, {{1'000, 1, 25'000, 1}}, std::nullopt},
      {"one long pause, then a little",
       50,
       10,
       {{1'000, 1, 25'000, 1}, {26'000, 1, 1, 1}},
       std::nullopt},
      // Two long pauses and a third short one fill the window: three collections.
      {"three long pauses", 50, 10, {{11'000, 2, 4'900, 4'900}, {20'800, 1, 1, 1}}, 20'801},
      // Before a whole window has passed nothing crosses, however full: 100 % from 0 ms.
      {"full from the start, short window", 90, 2, {{0, 100, 30, 30}}, 2'010},
  };
  for (const auto& t : timelines) {
    SetClock clock;
    GcOverhead overhead(t.percent, t.window_s, clock);
    std::optional<std::uint64_t> crossed;
    int crossings = 0;
    for (const auto& run : t.runs) {
      for (std::uint64_t i = 0; i < run.count; ++i) {
        const std::uint64_t start = run.at_ms + i * run.period_ms;
        clock.at_ns = START + start * MS;
        overhead.on_gc_start();
        clock.at_ns = START + (start + run.length_ms) * MS;
        if (overhead.on_gc_finish()) {
          ++crossings;
          crossed = start + run.length_ms;
        }
      }
    }
    EXPECT_EQ(crossed, t.crosses_at_ms) << t.name;
    EXPECT_LE(crossings, 1) << t.name;
  }
}

// Runs one pause from `from_ms` to `to_ms` after the start; true when it crosses.
bool pause(GcOverhead& overhead, SetClock& clock, std::uint64_t from_ms, std::uint64_t to_ms) {
  clock.at_ns = START + from_ms * MS;
  overhead.on_gc_start();
  clock.at_ns = START + to_ms * MS;
  return overhead.on_gc_finish();
}

// The share is judged over the last window only: 6 s of collection count while they lie within
// it, and not once they are older.
TEST(GcOverheadTest, TheWindowEdge) {
  struct Case {
    std::uint64_t then_ms;  // when a third, short collection follows the 6 s
    bool crosses;
  };
  for (const Case c :
       {Case{20'097, true}, Case{20'900, true}, Case{21'000, false}, Case{26'097, false}}) {
    SetClock clock;
    GcOverhead overhead(50, 10, clock);
    EXPECT_FALSE(pause(overhead, clock, 10'000, 13'000));
    EXPECT_FALSE(pause(overhead, clock, 13'000, 16'000));
    EXPECT_EQ(pause(overhead, clock, c.then_ms, c.then_ms + 3), c.crosses) << c.then_ms;
  }
}

TEST(GcOverheadTest, TheReadingIsWhatCrossed) {
  SetClock clock;
  GcOverhead overhead(50, 10, clock);
  EXPECT_EQ(overhead.reading().collections, 0u);
  EXPECT_FALSE(pause(overhead, clock, 10'000, 13'000));
  EXPECT_FALSE(pause(overhead, clock, 13'000, 16'000));
  // The window [10 s, 20 s] starts in slice [10.0 s, 10.1 s), which is not counted.
  EXPECT_TRUE(pause(overhead, clock, 19'950, 20'000));
  EXPECT_EQ(overhead.reading().gc_ns, 5'950 * MS);
  EXPECT_EQ(overhead.reading().window_ns, 10'000 * MS);
  EXPECT_EQ(overhead.reading().collections, 3u);
  EXPECT_EQ(overhead.reading().percent, 50u);
  // It crosses once: what follows is not judged again.
  EXPECT_FALSE(pause(overhead, clock, 20'000, 21'000));
  EXPECT_EQ(overhead.reading().gc_ns, 5'950 * MS);
}

// The window's first slice (100 ms of 10 s) is already out of the ring: the share reads low by
// at most that slice, never high.
TEST(GcOverheadTest, TheShareReadsLowByAtMostOneSlice) {
  SetClock clock;
  GcOverhead overhead(50, 10, clock);
  EXPECT_FALSE(pause(overhead, clock, 10'050, 15'050));
  // The window [10.041 s, 20.041 s] holds 5.001 s of GC, but the 50 ms in the slice
  // [10.0 s, 10.1 s) are not counted: 4.951 s.
  EXPECT_FALSE(pause(overhead, clock, 20'040, 20'041));
  EXPECT_FALSE(pause(overhead, clock, 20'049, 20'050));
  EXPECT_TRUE(pause(overhead, clock, 20'050, 20'099));
  EXPECT_EQ(overhead.reading().gc_ns, (4'950 + 1 + 1 + 49) * MS);
}

TEST(GcOverheadTest, AFinishWithoutItsStartAddsNothing) {
  SetClock clock;
  GcOverhead overhead(10, 1, clock);
  for (std::uint64_t i = 0; i < 10; ++i) {
    clock.at_ns = START + (2'000 + i) * MS;
    EXPECT_FALSE(overhead.on_gc_finish());
  }
}

}  // namespace
}  // namespace tarnvik::triggers
