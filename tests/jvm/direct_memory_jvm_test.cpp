// The JDK refuses a direct buffer past -XX:MaxDirectMemorySize in Java code, with no
// ResourceExhausted event: each refusal is counted all the same, with its own line, at load and
// at attach; buffers that the JDK's own collection frees again, and ordinary exceptions, are not.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "jvm_runner.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Enough to count the events whatever their numbers are; DIRECT_EVENT_LINE checks the full
// wording.
const std::string DIRECT_EVENT = "\nDirect buffer memory event: ";
// The limit is 16 * 1024 * 1024 = 16777216, from -XX:MaxDirectMemorySize=16m, and [02] stands for
// the counts used by the cases that end the JVM. A new limit, or an ending case with another
// count, needs a change here too.
const std::regex DIRECT_EVENT_LINE(
    "\nDirect buffer memory event: the JDK was unable to reserve direct buffer memory "
    "\\(allocated: [0-9]+, limit: 16777216 bytes\\)\\.\nResourceExhausted! \\(1/[02]\\)\n");

// Swaps the last four characters of the path, so that .../bin/java becomes .../bin/jcmd from the
// same JDK. The path must end in "java".
std::string jcmd_path() {
  const std::string java = java_path();
  return java.substr(0, java.size() - std::string("java").size()) + "jcmd";
}

// One run of DirectBufferExhaustion. The options are given at start-up, or at the attach if attach
// is set; at_start_up has an effect only together with attach. For an ending case the count in the
// options must be ending_refusal - 1, because the test derives the expected threshold line from
// that.
struct DirectCase {
  const char* name;
  const char* options;
  std::vector<std::string> jvm_args;  // besides the 16 MiB limit
  std::vector<std::string> program_args;
  bool attach = false;
  // Options of a load at start-up before the attach; none for no such load.
  std::optional<std::string> at_start_up;
  // The refusal that ends the JVM (from 1), or none for a JVM that runs to its end.
  std::optional<int> ending_refusal;
};

void PrintTo(const DirectCase& c, std::ostream* out) {
  *out << c.name;
}

class DirectMemoryJvmTest : public ::testing::TestWithParam<DirectCase> {};

// Builds the run for a load at start-up, rewrites it if the case attaches, and then checks one of
// two results: a program that ran to its end without a direct memory event, or an ending at
// exactly the given refusal.
TEST_P(DirectMemoryJvmTest, EachRefusalIsAnEventAgainstTheCount) {
  const DirectCase& c = GetParam();
  std::vector<std::string> jvm_args = {"-XX:MaxDirectMemorySize=16m", "-Xmx128m"};
  jvm_args.insert(jvm_args.end(), c.jvm_args.begin(), c.jvm_args.end());
  JvmRun run{.main_class = "DirectBufferExhaustion",
             .agent_options = std::string(c.options),
             .jvm_args = jvm_args,
             .program_args = c.program_args};
  if (c.attach) {
    // SelfAttach becomes the main class and receives what the attach needs: jcmd, the agent's path
    // and the options. After "--" come the real program and its arguments.
    std::vector<std::string> args = {jcmd_path(), agent_path(), c.options, "--",
                                     "DirectBufferExhaustion"};
    args.insert(args.end(), c.program_args.begin(), c.program_args.end());
    run.main_class = "SelfAttach";
    // Here attach_agent decides about the load at start-up. Without at_start_up the agent is left
    // out of the command line and comes in through jcmd alone.
    run.attach_agent = c.at_start_up.has_value();
    run.agent_options = c.at_start_up;
    run.program_args = args;
  }
  const auto outcome = run_jvm(run);
  EXPECT_FALSE(outcome.timed_out) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
  // Rebinding the JDK's natives is silent: HotSpot warns only for RegisterNatives.
  EXPECT_THAT(outcome.out + outcome.err, Not(HasSubstr("Re-registering"))) << outcome.describe();
  // Either nothing was refused or counting was off. The program must then reach its last line and
  // exit with 0, and neither an event nor a kill notice may appear.
  if (!c.ending_refusal) {
    EXPECT_THAT(outcome.err, Not(HasSubstr(DIRECT_EVENT))) << outcome.describe();
    EXPECT_THAT(outcome.err, Not(HasSubstr(KILL_NOTICE))) << outcome.describe();
    EXPECT_THAT(outcome.out, HasSubstr("\ndone\n")) << outcome.describe();
    EXPECT_TRUE(outcome.exited && outcome.exit_code == 0) << outcome.describe();
    return;
  }
  const int ending = *c.ending_refusal;
  // The pattern accepts only a first event, (1/0) or (1/2), so in every ending case it checks that
  // counting began at 1.
  EXPECT_TRUE(std::regex_search(outcome.err, DIRECT_EVENT_LINE)) << outcome.describe();
  // An exact number: a refusal that went uncounted, or one counted twice, would show here.
  EXPECT_EQ(occurrences(outcome.err, DIRECT_EVENT), static_cast<std::size_t>(ending))
      << outcome.describe();
  // The ending refusal is the first to exceed the count, so the count is one less: refusal 3 gives
  // "(3/2)", refusal 1 gives "(1/0)".
  const std::string count = ending == 1 ? "0" : std::to_string(ending - 1);
  EXPECT_THAT(outcome.err,
              HasSubstr("ResourceExhausted! (" + std::to_string(ending) + "/" + count + ")\n"))
      << outcome.describe();
  // The ending runs inside the constructor of the OutOfMemoryError that crossed the count:
  // the refusals before it were caught, that one never was.
  if (ending > 1) {
    // For refusal 3 this looks for "caught 2: Cannot reserve", the JDK's own message, which shows
    // that the program really got the error and went on.
    EXPECT_THAT(outcome.out, HasSubstr("caught " + std::to_string(ending - 1) + ": Cannot reserve"))
        << outcome.describe();
  }
  EXPECT_THAT(outcome.out, Not(HasSubstr("caught " + std::to_string(ending) + ":")))
      << outcome.describe();
  // The reports on stdout are part of this ending too, although no ResourceExhausted event started
  // it.
  EXPECT_THAT(outcome.out, HasSubstr("\nMemory usage:\n")) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
}

// Five refusals are asked for where the first or third must end the JVM, so an ending that came
// late would still show. The JDK calls System.gc() before it refuses a buffer; DisableExplicitGC
// makes that call do nothing, and the refusal must count all the same. In both cases with a load
// at start-up, the options of the later attach decide: count=0 replaces count=5, and
// countDirectMemory=0 stops counting that was on.
INSTANTIATE_TEST_SUITE_P(Refusals, DirectMemoryJvmTest,
                         ::testing::Values(DirectCase{.name = "FiveCaughtUnderCountZero",
                                                      .options = "count=0",
                                                      .program_args = {"refused", "5"},
                                                      .ending_refusal = 1},
                                           DirectCase{.name = "TheThirdUnderCountTwo",
                                                      .options = "count=2,time=60",
                                                      .program_args = {"refused", "5"},
                                                      .ending_refusal = 3},
                                           DirectCase{.name = "WithExplicitCollectionsOff",
                                                      .options = "count=0",
                                                      .jvm_args = {"-XX:+DisableExplicitGC"},
                                                      .program_args = {"refused", "5"},
                                                      .ending_refusal = 1},
                                           DirectCase{.name = "TheThirdUnderCountTwoAttached",
                                                      .options = "count=2,time=60",
                                                      .program_args = {"refused", "5"},
                                                      .attach = true,
                                                      .ending_refusal = 3},
                                           DirectCase{.name = "AttachedOverALoadAtStartUp",
                                                      .options = "count=0",
                                                      .program_args = {"refused", "5"},
                                                      .attach = true,
                                                      .at_start_up = "count=5,time=60",
                                                      .ending_refusal = 1},
                                           DirectCase{.name = "HealthyWithExceptions",
                                                      .options = "count=0",
                                                      .program_args = {"healthy", "400"}},
                                           DirectCase{.name = "HealthyWithExceptionsAttached",
                                                      .options = "count=0",
                                                      .program_args = {"healthy", "400"},
                                                      .attach = true},
                                           DirectCase{.name = "NotCountedWhenOff",
                                                      .options = "count=0,countDirectMemory=0",
                                                      .program_args = {"refused", "3"}},
                                           DirectCase{.name = "TurnedOffByALaterAttach",
                                                      .options = "count=0,countDirectMemory=0",
                                                      .program_args = {"refused", "3"},
                                                      .attach = true,
                                                      .at_start_up = "count=0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An uncaught refusal ends its thread like any OutOfMemoryError: the thread's end begins the
// ending whatever the count says.
TEST(DirectMemoryThreadDeathJvmTest, AThreadThatARefusalKillsEndsTheJvm) {
  // One refusal gives (1/5), well within the count, so the threshold alone would not end this JVM.
  // What ends it is the death of the thread "worker".
  const auto outcome = run_jvm({.main_class = "DirectBufferExhaustion",
                                .agent_options = "count=5,time=60",
                                .jvm_args = {"-XX:MaxDirectMemorySize=16m", "-Xmx128m"},
                                .program_args = {"dies", "60000"}});
  EXPECT_FALSE(outcome.timed_out) << outcome.describe();
  EXPECT_THAT(outcome.err, HasSubstr("ResourceExhausted! (1/5)\n")) << outcome.describe();
  // The line names the thread and repeats count and time from the options, so it changes with
  // them.
  EXPECT_THAT(outcome.err,
              HasSubstr("\nThread \"worker\" ended by an OutOfMemoryError (1 of count=5 within "
                        "60 s)\n"))
      << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
  // The main thread would print this at its own end; its absence shows that the JVM went down
  // while main was still running.
  EXPECT_THAT(outcome.out, Not(HasSubstr("main ends"))) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

}  // namespace
}  // namespace tarnvik::jvmtest
