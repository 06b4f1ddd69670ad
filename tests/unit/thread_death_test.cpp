#include "controller/thread_death.hpp"

#include <jvmti.h>

#include <gtest/gtest.h>

namespace tarnvik::controller {
namespace {

constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint64_t WINDOW = 30'000 * MS;
constexpr jint HEAP_OOM = JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP;

// One thread's timeline: its last shortage, then its end, with the CPU time it used between.
struct Timeline {
  const char* what;
  ThreadShortage last;
  std::uint64_t ended_at_ns;
  std::uint64_t cpu_at_end_ns;
  bool ended_by_it;
};

TEST(ThreadDeathTest, OnlyAThreadThatEndsSoonAfterItsOwnShortageWithoutWorkingCounts) {
  const std::uint64_t t = 100'000 * MS;  // the shortage, long after boot
  const Timeline timelines[] = {
      {"shortage, then the end", {true, t, 7 * MS, HEAP_OOM}, t + 5 * MS, 12 * MS, true},
      {"shortage, work, then the end", {true, t, 7 * MS, HEAP_OOM}, t + 4000 * MS, 900 * MS, false},
      {"shortage, a pause without work, the end",
       {true, t, 7 * MS, HEAP_OOM},
       t + 20'000 * MS,
       8 * MS,
       true},
      {"the end without a shortage", {}, t, 0, false},
      {"a shortage that throws nothing (a JVM thread not created)",
       {true, t, 7 * MS, JVMTI_RESOURCE_EXHAUSTED_THREADS},
       t + 5 * MS,
       7 * MS,
       false},
      {"thread exhaustion, thrown",
       {true, t, 7 * MS, JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_THREADS},
       t + 5 * MS,
       7 * MS,
       true},
      {"at the window's edge", {true, t, 7 * MS, HEAP_OOM}, t + WINDOW, 7 * MS, true},
      {"just past the window", {true, t, 7 * MS, HEAP_OOM}, t + WINDOW + 1, 7 * MS, false},
      {"just under the work allowed",
       {true, t, 7 * MS, HEAP_OOM},
       t + 5 * MS,
       7 * MS + WORK_CPU_NS - 1,
       true},
      {"just the work allowed",
       {true, t, 7 * MS, HEAP_OOM},
       t + 5 * MS,
       7 * MS + WORK_CPU_NS,
       false},
  };
  for (const auto& c : timelines) {
    EXPECT_EQ(ended_by_shortage(c.last, c.ended_at_ns, c.cpu_at_end_ns, WINDOW), c.ended_by_it)
        << c.what;
  }
}

// Each thread keeps its own record: a second thread's shortage says nothing of the first's end.
TEST(ThreadDeathTest, TwoThreadsAreJudgedEachByItsOwnShortage) {
  const std::uint64_t t = 100'000 * MS;
  const ThreadShortage first{true, t, 5 * MS, HEAP_OOM};
  const ThreadShortage second{};  // never short itself
  EXPECT_TRUE(ended_by_shortage(first, t + 10 * MS, 6 * MS, WINDOW));
  EXPECT_FALSE(ended_by_shortage(second, t + 10 * MS, 6 * MS, WINDOW));
}

}  // namespace
}  // namespace tarnvik::controller
