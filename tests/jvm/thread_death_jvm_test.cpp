// A thread that an OutOfMemoryError ends leaves a JVM that may never meet another shortage: its
// end begins the ending, whatever the count says, unless another thread of its family stands in
// for it, as a pool's replacement does; a thread that catches the error and goes on does not,
// and endOnThreadDeath=0 turns the rule off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "jvm_runner.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string ENDED_BY = "ended by an OutOfMemoryError";

struct DeathCase {
  const char* name;
  const char* options;
  std::vector<std::string> program_args;  // ThreadDeathByOom's mode and the main thread's idling
  bool ends;
};

void PrintTo(const DeathCase& c, std::ostream* out) {
  *out << c.name;
}

class ThreadDeathJvmTest : public ::testing::TestWithParam<DeathCase> {};

TEST_P(ThreadDeathJvmTest, OnlyAThreadEndedByItsOutOfMemoryErrorEndsTheJvm) {
  const DeathCase& c = GetParam();
  const auto outcome = run_jvm({.main_class = "ThreadDeathByOom",
                                .agent_options = c.options,
                                .jvm_args = {"-Xmx64m"},
                                .program_args = c.program_args});
  EXPECT_FALSE(outcome.timed_out) << outcome.describe();
  // One shortage, tolerated by the count.
  EXPECT_THAT(outcome.err, HasSubstr(HEAP_EVENT + "ResourceExhausted! (1/5)\n"))
      << outcome.describe();
  if (c.ends) {
    EXPECT_TRUE(std::regex_search(
        outcome.err, std::regex("\nThread \"worker\" ended by an OutOfMemoryError \\([1-5] of "
                                "count=5 within 30 s\\)\n")))
        << outcome.describe();
    EXPECT_THAT(outcome.out, HasSubstr("\nMemory usage:\n")) << outcome.describe();
    EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
    EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
    // The main thread idles for 60 s: the JVM did not run on to its end.
    EXPECT_THAT(outcome.out, Not(HasSubstr("main ends"))) << outcome.describe();
  } else {
    EXPECT_THAT(outcome.err, Not(HasSubstr(ENDED_BY))) << outcome.describe();
    EXPECT_THAT(outcome.err, Not(HasSubstr(KILL_NOTICE))) << outcome.describe();
    EXPECT_TRUE(outcome.exited && outcome.exit_code == 0) << outcome.describe();
    EXPECT_THAT(outcome.out, HasSubstr("main ends")) << outcome.describe();
  }
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Timelines, ThreadDeathJvmTest,
    ::testing::Values(DeathCase{"Dies", "count=5,time=30", {"die", "60000"}, true},
                      DeathCase{"CatchesAndWorksOn", "count=5,time=30", {"survive", "100"}, false},
                      DeathCase{"DiesWithTheRuleOff",
                                "count=5,time=30,endOnThreadDeath=0",
                                {"die", "100"},
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

// Services whose pool copes with a request-level shortage, each under count=5: PoolDeaths' modes.
struct PoolCase {
  const char* mode;
  // The line of the worker that the error ended and of the one that took its place; none where
  // no thread died of it.
  const char* stood_in;
};

void PrintTo(const PoolCase& c, std::ostream* out) {
  *out << c.mode;
}

class PoolDeathJvmTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolDeathJvmTest, APoolThatCopesWithItsWorkersShortageRunsOn) {
  const PoolCase& c = GetParam();
  const auto outcome = run_jvm({.main_class = "PoolDeaths",
                                .agent_options = "count=5,time=30",
                                .jvm_args = {"-Xmx64m"},
                                .program_args = {c.mode}});
  if (outcome.out.starts_with("no virtual threads\n")) {
    GTEST_SKIP() << "this JDK has no virtual threads";
  }
  EXPECT_THAT(outcome.err, HasSubstr(HEAP_EVENT + "ResourceExhausted! (1/5)\n"))
      << outcome.describe();
  EXPECT_THAT(outcome.err, Not(HasSubstr(KILL_NOTICE))) << outcome.describe();
  EXPECT_TRUE(outcome.exited && outcome.exit_code == 0) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("pool answered 42\nmain ends\n")) << outcome.describe();
  if (c.stood_in != nullptr) {
    EXPECT_TRUE(std::regex_search(outcome.err, std::regex(c.stood_in))) << outcome.describe();
  } else {
    // No thread died of it. A thread that caught the error and ended at once may still be
    // stood in for, which the rule cannot tell from a death: with one CPU for the common pool
    // (two cores, under taskset) CompletableFuture runs each task on a thread of its own,
    // "Thread-N", and a fork-join pool's worker that met the last shortage ends at shutdown()
    // while its sibling lives on. That line may come; never an ending.
    EXPECT_THAT(outcome.err, Not(HasSubstr(ENDED_BY + " ("))) << outcome.describe();
    const std::string without_stand_ins = std::regex_replace(
        outcome.err,
        std::regex("\nThread \"[^\"]+\" ended by an OutOfMemoryError; \"[^\"]+\" took its "
                   "place\n"),
        "");
    EXPECT_THAT(without_stand_ins, Not(HasSubstr(ENDED_BY))) << outcome.describe();
  }
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Pools, PoolDeathJvmTest,
    ::testing::Values(PoolCase{"fixed",
                               "\nThread \"pool-1-thread-[0-9]+\" ended by an OutOfMemoryError; "
                               "\"pool-1-thread-[0-9]+\" took its place\n"},
                      PoolCase{"forkjoin", nullptr}, PoolCase{"supplyasync", nullptr},
                      PoolCase{"idle-tpe", nullptr}, PoolCase{"idle-fjp", nullptr},
                      PoolCase{
                          "per-request",
                          "\nThread \"request-5\" ended by an OutOfMemoryError; \"request-[0-9]+\" "
                          "took its place\n"},
                      PoolCase{"virtual", nullptr}),
    [](const auto& info) {
      std::string name = info.param.mode;
      std::erase(name, '-');
      return name;
    });

// A lone thread that dies of it is still a dead service, however long its uncaught-exception
// handler takes to write its crash report.
TEST(ThreadDeathJvmTest, ALoneThreadWithASlowHandlerStillEndsTheJvm) {
  const auto outcome = run_jvm({.main_class = "PoolDeaths",
                                .agent_options = "count=5,time=30",
                                .jvm_args = {"-Xmx64m"},
                                .program_args = {"lone-slow-handler"}});
  EXPECT_THAT(outcome.out, HasSubstr("crash report written\n")) << outcome.describe();
  EXPECT_THAT(outcome.err, HasSubstr("\nThread \"consumer\" ended by an OutOfMemoryError (1 of "
                                     "count=5 within 30 s)\n"))
      << outcome.describe();
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
  EXPECT_THAT(outcome.out, Not(HasSubstr("main ends"))) << outcome.describe();
}

}  // namespace
}  // namespace tarnvik::jvmtest
