// A thread that an OutOfMemoryError ends leaves a JVM that may never meet another shortage: its
// end begins the ending, whatever the count says; a thread that catches the error and goes on
// does not, and endOnThreadDeath=0 turns the rule off.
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

}  // namespace
}  // namespace tarnvik::jvmtest
