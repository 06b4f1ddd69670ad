/*
 * Starts a JVM through run_jvm with a small Java program and the agent's options, then judges the
 * finished process by its signal or exit code and by the text of its two streams. The first tests
 * cover a single exhaustion and the counting of several within a time window. A table of malformed
 * options follows, where the JVM must refuse to start. The rest cover simultaneous events, a JVM
 * flag that ends the process first, and a JVM running as process 1. The tests share only constants
 * and helpers, so they can run in any order.
 */
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>

#include "jvm_runner.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Expected after an event that stays within the count, and absent after the one that crosses it,
// because that event does not return to the JVM. It starts with a line break, so in the output an
// empty line stands before it.
const std::string OOM_LINE = "\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n";

// A heap of 32 MiB fills quickly, and naming the collector keeps the JVM from choosing one by the
// size of the machine.
std::vector<std::string> heap_args() {
  return {"-Xmx32m", "-XX:+UseSerialGC"};
}

// No agent options are given, so the count is the default of 0 and the first event already exceeds
// it: 1 > 0, printed as (1/0).
TEST(CoreJvmTest, OneHeapExhaustionWithDefaultsKillsTheJvm) {
  const auto outcome = run_jvm({.main_class = "HeapExhaustion", .jvm_args = heap_args()});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  // Position 0 means that stderr begins with this text. Missing text gives npos and fails as well,
  // so this one comparison checks both presence and place.
  EXPECT_EQ(outcome.err.find(HEAP_EVENT + "ResourceExhausted! (1/0)\n"), 0u) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_THAT(outcome.err, Not(HasSubstr(OOM_LINE)));
  // The JVM answers SIGQUIT with its thread dump on standard output.
  EXPECT_THAT(outcome.out, HasSubstr("Full thread dump"));
  // Two pauses of five seconds: the first before SIGKILL, the second ended by it.
  EXPECT_GE(outcome.elapsed, std::chrono::seconds(5));
  // Generous upper bound: it catches an ending that hangs without failing on a slow machine.
  EXPECT_LT(outcome.elapsed, std::chrono::seconds(60));
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// SIGKILL leaves a process no chance to flush its own buffers, so text found in the files must
// have been written out before the kill. The program's line and the thread dump come from
// different writers, hence a check for each.
TEST(CoreJvmTest, OutputSurvivesTheKillWhenBothStreamsGoToFiles) {
  const auto outcome =
      run_jvm({.main_class = "HeapExhaustion", .jvm_args = heap_args(), .streams_to_files = true});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_EQ(outcome.err.find(HEAP_EVENT + "ResourceExhausted! (1/0)\n"), 0u) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("filling the heap\n"));
  EXPECT_THAT(outcome.out, HasSubstr("Full thread dump"));
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// With count=2 the events print (1/2), (2/2) and (3/2); only the third exceeds the count. The
// program is asked for five exhaustions, so the JVM has to end before it is through.
TEST(CoreJvmTest, CaughtExhaustionsAreCountedUntilTheThirdTriggers) {
  const auto outcome = run_jvm({.main_class = "CaughtExhaustions",
                                .agent_options = "count=2,time=30",
                                .jvm_args = heap_args(),
                                .program_args = {"5", "100"}});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  // One contiguous string, so it fixes the order as well as the content: the first two events are
  // each followed by the JVM's own line, the third directly by the kill notice.
  const std::string expected = HEAP_EVENT + "ResourceExhausted! (1/2)\n" + OOM_LINE + HEAP_EVENT +
                               "ResourceExhausted! (2/2)\n" + OOM_LINE + HEAP_EVENT +
                               "ResourceExhausted! (3/2)\n" + KILL_NOTICE;
  EXPECT_EQ(outcome.err.find(expected), 0u) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u);
  // The third exhaustion never returns to Java.
  EXPECT_THAT(outcome.out, HasSubstr("caught 2\n"));
  EXPECT_THAT(outcome.out, Not(HasSubstr("caught 3")));
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// The gap of 1500 is longer than the window of one second, so each event finds the earlier ones
// expired and is counted as the first again. 1 does not exceed count=1, and the program runs to
// its normal end.
TEST(CoreJvmTest, EventsFurtherApartThanTheWindowNeverTrigger) {
  const auto outcome = run_jvm({.main_class = "CaughtExhaustions",
                                .agent_options = "count=1,time=1",
                                .jvm_args = heap_args(),
                                .program_args = {"3", "1500"}});

  EXPECT_TRUE(outcome.exited) << outcome.describe();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.describe();
  EXPECT_THAT(outcome.err_lines_starting("ResourceExhausted!"),
              ElementsAre("ResourceExhausted! (1/1)", "ResourceExhausted! (1/1)",
                          "ResourceExhausted! (1/1)"));
  // One line per event shows that all three were handed back to the JVM, which then threw its
  // error.
  EXPECT_EQ(occurrences(outcome.err, OOM_LINE), 3u);
  EXPECT_THAT(outcome.err, Not(HasSubstr("killing")));
  EXPECT_THAT(outcome.out, HasSubstr("done\n"));
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

struct RefusedCase {
  const char* name;
  const char* options;
  const char* line;
};

// GoogleTest finds this by its name and prints a failing parameter as its option string instead of
// as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) {
  *out << c.options;
}

class MalformedOptionsJvmTest : public ::testing::TestWithParam<RefusedCase> {};

// The program would print "filling the heap" if it ran, so the absence of that line shows that the
// JVM stopped before main().
TEST_P(MalformedOptionsJvmTest, RefuseStartUp) {
  const RefusedCase& c = GetParam();
  const auto outcome = run_jvm({.main_class = "HeapExhaustion", .agent_options = c.options});
  EXPECT_TRUE(outcome.exited) << c.options << "\n" << outcome.describe();
  EXPECT_NE(outcome.exit_code, 0) << c.options;
  EXPECT_EQ(outcome.err.find(c.line), 0u) << c.options << "\n" << outcome.describe();
  EXPECT_THAT(outcome.out, Not(HasSubstr("filling the heap")));
  // A crash would end with a non-zero code too. HotSpot's crash report contains these words, so
  // their absence tells an orderly refusal from a crash.
  EXPECT_THAT(outcome.out + outcome.err, Not(HasSubstr("fatal error")));
}

// Covers syntax, unknown names (they are case-sensitive: "Time" is not "time"), ranges and paths.
// KillDeadlineTooLarge is exactly one above its limit. The names become part of the test names, so
// they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Options, MalformedOptionsJvmTest,
    ::testing::Values(RefusedCase{"NoValue", "bogus", "ERROR: invalid option: bogus\n"},
                      RefusedCase{"UnknownName", "count=2,Time=3", "ERROR: unknown option: Time\n"},
                      RefusedCase{"NegativeTime", "time=-1", "ERROR: not a number: time=-1\n"},
                      RefusedCase{"CountTooLarge", "count=18446744073709551615",
                                  "ERROR: count is too large: at most 1000000\n"},
                      RefusedCase{"TimeTooLarge", "time=18446744073709551615",
                                  "ERROR: time must be from 1 to 18446744073709551 seconds\n"},
                      RefusedCase{"TimeZero", "time=0",
                                  "ERROR: time must be from 1 to 18446744073709551 seconds\n"},
                      RefusedCase{
                          "UnknownDumpPathConversion", "heapDumpPath=/tmp/heap-%Q.hprof",
                          "ERROR: failed to resolve heap dump directory /tmp/heap-%Q.hprof: parse "
                          "error: invalid format specifier: %Q\n"},
                      RefusedCase{"KillDeadlineTooLarge", "killDeadline=9223372037",
                                  "ERROR: killDeadline is too large: at most 9223372036 seconds\n"},
                      RefusedCase{"KillDeadlineNotANumber", "killDeadline=soon",
                                  "ERROR: not a number: killDeadline=soon\n"},
                      // A line break in the options cannot start a line of its own.
                      RefusedCase{"ALineBreakInAName", "count=2,ti\nERROR: forged=1",
                                  "ERROR: unknown option: \"ti\\nERROR: forged\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts in the threshold lines, in the order they were written.
std::vector<unsigned long> threshold_counts(const JvmOutcome& outcome) {
  std::vector<unsigned long> counts;
  for (const auto& line : outcome.err_lines_starting("ResourceExhausted!")) {
    // stoul stops at the first character that is not a digit: "ResourceExhausted! (12/100000)" is
    // cut to "12/100000)" and gives 12. A line without a number there makes it throw, which fails
    // the test.
    counts.push_back(std::stoul(line.substr(line.find('(') + 1)));
  }
  return counts;
}

// Every event block is the event line followed by its threshold line: nothing in between.
void expect_blocks_not_interleaved(const JvmOutcome& outcome) {
  // Matches do not overlap, and each takes the line break after its threshold line with it. The
  // next block therefore needs a line break of its own in front.
  static const std::regex block(
      "\nResource exhaustion event[^\n]*\\.\nResourceExhausted! \\(\\d+/\\d+\\)\n");
  // Counts the phrase wherever it stands, even inside a torn line. An event whose block was broken
  // up by another thread is counted here but not among the blocks, and the two numbers differ.
  const auto events = occurrences(outcome.err, "Resource exhaustion event");
  const auto blocks = std::distance(
      std::sregex_iterator(outcome.err.begin(), outcome.err.end(), block), std::sregex_iterator());
  EXPECT_EQ(static_cast<std::size_t>(blocks), events) << outcome.describe();
}

TEST(CoreJvmTest, SimultaneousEventsAreHandledOneAtATimeWithoutDeadlock) {
  // Each thread catches its error and ends at once, which would count as a thread that the
  // error ended; what is counted here is the events.
  const auto outcome = run_jvm({.main_class = "ConcurrentExhaustions",
                                .agent_options = "count=100000,time=60,endOnThreadDeath=0",
                                .jvm_args = heap_args(),
                                .program_args = {"32"}});

  EXPECT_TRUE(outcome.exited) << outcome.describe();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("all threads done"));
  const auto counts = threshold_counts(outcome);
  // At least 32 rather than exactly, since a thread may cause more than one event.
  ASSERT_GE(counts.size(), 32u) << outcome.describe();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // The window of 60 s keeps earlier events in the count, so the numbers must run 1, 2, 3
    // without a gap or repeat. Two threads counting at once would break the sequence or its order.
    EXPECT_EQ(counts[i], i + 1) << outcome.describe();
  }
  expect_blocks_not_interleaved(outcome);
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

TEST(CoreJvmTest, SimultaneousEventsWithALowCountTriggerExactlyOnce) {
  // Each thread catches its error and ends at once, which would count as a thread that the
  // error ended; what is counted here is the events.
  const auto outcome = run_jvm({.main_class = "ConcurrentExhaustions",
                                .agent_options = "count=3,time=60,endOnThreadDeath=0",
                                .jvm_args = heap_args(),
                                .program_args = {"32"}});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  const auto counts = threshold_counts(outcome);
  // The fourth event is the first to exceed count=3. Events of the other threads that arrive
  // during the ending must add no line, or there would be more than four.
  ASSERT_EQ(counts.size(), 4u) << outcome.describe();
  EXPECT_EQ(counts, (std::vector<unsigned long>{1, 2, 3, 4}));
  expect_blocks_not_interleaved(outcome);
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// The JVM's own flag acts before the event is posted to the agent, so the exit code is HotSpot's 3
// and the agent stays silent.
TEST(CoreJvmTest, ExitOnOutOfMemoryErrorEndsTheJvmBeforeTheAgentSeesTheEvent) {
  auto args = heap_args();
  args.push_back("-XX:+ExitOnOutOfMemoryError");
  const auto outcome = run_jvm({.main_class = "HeapExhaustion", .jvm_args = args});

  EXPECT_TRUE(outcome.exited) << outcome.describe();
  EXPECT_EQ(outcome.exit_code, 3) << outcome.describe();
  EXPECT_THAT(outcome.out + outcome.err,
              HasSubstr("Terminating due to java.lang.OutOfMemoryError"));
  EXPECT_THAT(outcome.err, Not(HasSubstr("Resource exhaustion event")));
}

TEST(CoreJvmTest, TheJvmAsProcessOneOfAPidNamespaceStillEnds) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a new PID namespace needs root here";
  }
  // unshare puts only its children into the new namespace, so --fork is needed for the JVM to
  // become process 1 there. unshare then exits with the JVM's status.
  const auto outcome = run_jvm({.main_class = "HeapExhaustion",
                                .jvm_args = heap_args(),
                                .wrapper = {"unshare", "--pid", "--fork"}});

  EXPECT_FALSE(outcome.timed_out) << outcome.describe();
  // The kernel drops the SIGKILL that process 1 sends itself: the agent exits with 137.
  EXPECT_TRUE(outcome.exited) << outcome.describe();
  // 137 is 128 + 9, the status a shell reports for a process ended by SIGKILL, so a supervisor
  // sees the same number either way.
  EXPECT_EQ(outcome.exit_code, 137) << outcome.describe();
  EXPECT_EQ(outcome.err.find(HEAP_EVENT + "ResourceExhausted! (1/0)\n"), 0u) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

}  // namespace
}  // namespace tarnvik::jvmtest
