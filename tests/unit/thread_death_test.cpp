/*
 * Checks how a thread's end is tied to a heap shortage and whether another thread takes its place,
 * using tables of made-up times and names, so no JVM runs and nothing sleeps. The first test pairs
 * a thread's last shortage with its end, the second compares thread names by family. The third
 * feeds successive lists of live threads to a watch and reads its verdict after the last one.
 */
#include "triggers/thread_death.hpp"

#include <jvmti.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnvik::triggers {
namespace {

constexpr std::uint64_t MS = 1'000'000;
// The first flag says an OutOfMemoryError is thrown, the second which resource ran out. The cases
// below turn on the first: thread exhaustion counts with it and not without it.
constexpr jint HEAP_OOM = JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP;

// One thread's timeline: its last shortage, then its end.
struct Timeline {
  const char* what;
  // Holds whether there was a shortage, when, and its JVMTI flags; {} stands for a thread that
  // never met one.
  ThreadShortage last;
  std::uint64_t ended_at_ns;
  bool ended_by_it;
};

TEST(ThreadDeathTest, OnlyAThreadThatEndsRightAfterItsOwnShortageCounts) {
  const std::uint64_t t = 100'000 * MS;  // the shortage, long after boot
  // The grace is inclusive: an end at exactly DEATH_GRACE_NS counts, one nanosecond more does not.
  // The fixed times also bound the constant, which must be at least 1100 ms and below 2000 ms for
  // these rows to hold.
  const Timeline timelines[] = {
      {"shortage, then the end", {true, t, HEAP_OOM}, t + 5 * MS, true},
      {"an uncaught-exception handler's second of work", {true, t, HEAP_OOM}, t + 1100 * MS, true},
      {"at the grace's edge", {true, t, HEAP_OOM}, t + DEATH_GRACE_NS, true},
      {"just past the grace", {true, t, HEAP_OOM}, t + DEATH_GRACE_NS + 1, false},
      {"a pool's idle worker timing out 2 s after the task caught it",
       {true, t, HEAP_OOM},
       t + 2000 * MS,
       false},
      {"the end without a shortage", {}, t, false},
      {"a shortage that throws nothing (a JVM thread not created)",
       {true, t, JVMTI_RESOURCE_EXHAUSTED_THREADS},
       t + 5 * MS,
       false},
      {"thread exhaustion, thrown",
       {true, t, JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_THREADS},
       t + 5 * MS,
       true},
  };
  for (const auto& c : timelines) {
    EXPECT_EQ(ended_by_shortage(c.last, c.ended_at_ns), c.ended_by_it) << c.what;
  }
}

TEST(ThreadDeathTest, RunsOfDigitsMakeOneFamily) {
  struct Case {
    const char* first;
    const char* second;
    bool same_family;
  };
  // The length of a digit run is ignored, so 3 matches 11, but its presence is not: "worker1" and
  // "worker" differ.
  const Case cases[] = {
      {"pool-1-thread-1", "pool-1-thread-5", true},
      {"http-nio-8080-exec-3", "http-nio-8080-exec-11", true},
      {"ForkJoinPool.commonPool-worker-1", "ForkJoinPool.commonPool-worker-23", true},
      {"consumer", "consumer", true},
      {"http-nio-8080-exec-3", "http-nio-8080-Acceptor", false},
      {"pool-1-thread-1", "pool-1-thread-", false},
      {"consumer", "consumer-1", false},
      {"worker1", "worker", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_family(c.first) == name_family(c.second), c.same_family)
        << c.first << " and " << c.second;
  }
}

// The threads alive at each look after a death, and what the watch makes of them.
struct Look {
  std::uint64_t at_ns;  // after the end
  std::vector<std::string> live;
};

struct StandInCase {
  const char* what;
  const char* dead;
  // Fed in this order to one watch, so a later look meets the state the earlier ones left.
  std::vector<Look> looks;
  StandInWatch::Verdict verdict;
  const char* stand_in;
};

TEST(ThreadDeathTest, AThreadOfTheFamilyAliveOrStartedWithinTheGraceStandsIn) {
  using V = StandInWatch::Verdict;
  const std::uint64_t grace = STAND_IN_GRACE_NS;
  const StandInCase cases[] = {
      {"a replacement started before the end",
       "pool-1-thread-1",
       {{0, {"main", "pool-1-thread-2", "pool-1-thread-5"}}},
       V::StoodIn,
       "pool-1-thread-5"},
      {"a sibling alive",
       "http-nio-8080-exec-3",
       {{0, {"http-nio-8080-Acceptor", "http-nio-8080-exec-1"}}},
       V::StoodIn,
       "http-nio-8080-exec-1"},
      {"a replacement after the end",
       "worker-7",
       {{0, {"main"}}, {20 * MS, {"main"}}, {40 * MS, {"main", "worker-8"}}},
       V::StoodIn,
       "worker-8"},
      {"none, after the grace",
       "http-nio-8080-Acceptor",
       {{0, {"http-nio-8080-exec-1"}}, {grace, {"http-nio-8080-exec-1"}}},
       V::Alone,
       ""},
      {"still waiting just before the grace's end",
       "consumer",
       {{0, {"main"}}, {grace - 1, {"main"}}},
       V::Waiting,
       ""},
      {"one found at a look taken late lives on",
       "pool-1-thread-1",
       {{grace * 5, {"pool-1-thread-9"}}},
       V::StoodIn,
       "pool-1-thread-9"},
      {"a name without digits, a namesake alive",
       "consumer",
       {{0, {"consumer", "main"}}},
       V::StoodIn,
       "consumer"},
      {"a name without digits, alone",
       "consumer",
       {{0, {"consumer-1", "main"}}, {grace, {"consumer-1"}}},
       V::Alone,
       ""},
      {"a verdict stays",
       "pool-1-thread-1",
       {{grace, {}}, {grace + 1, {"pool-1-thread-2"}}},
       V::Alone,
       ""},
  };
  const std::uint64_t ended = 100'000 * MS;
  for (const auto& c : cases) {
    // A fresh watch for each case, since a settled verdict would carry over.
    StandInWatch watch(c.dead, ended);
    for (const auto& look : c.looks) {
      watch.look(look.live, ended + look.at_ns);
    }
    EXPECT_EQ(watch.verdict(), c.verdict) << c.what;
    EXPECT_EQ(watch.stand_in(), c.stand_in) << c.what;
  }
}

}  // namespace
}  // namespace tarnvik::triggers
