/*
 * Drives real JVMs into heap, thread and metaspace exhaustion and checks what the agent printed
 * and how the process ended. Each test starts one JVM with run_jvm, asserts on its signal and on
 * stderr, and, where a report is due, turns stdout into a Report with parse_report. The parsed
 * entries are then held against hints recomputed from the same printed numbers, and in the heap
 * test also against the pool names the Java program listed. The tests share no state and can run
 * in any order.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "jvm_runner.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Holds no newline at either end. The thread test adds one after it, and KILL_NOTICE begins with
// another, so a blank line separates the two on stderr.
const std::string THREAD_REFUSAL =
    "ERROR: PoolStats action failed: cannot determine memory usage statistics since the JVM is "
    "unable to create a thread";

// Keeps blank lines, which parse_report needs to find its sections, but adds none for a final
// newline: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// One entry of the report as it was printed.
struct Entry {
  std::string name;
  // The sizes are signed because Java's MemoryUsage gives -1 for an undefined initial size or
  // maximum.
  long long init = 0;
  long long used = 0;
  long long committed = 0;
  long long max = 0;
  // Only the advice after "To increase it, ", without the closing full stop.
  std::optional<std::string> hint;
};

struct Report {
  std::vector<Entry> memory;  // heap and non-heap
  std::vector<Entry> pools;
};

// Reads the report from standard output: the two sections, each entry with its hint line.
std::optional<Report> parse_report(const std::string& out) {
  // Exactly three spaces of indent: the fourth character must not be a space, so a hint line with
  // its six never passes as an entry. The name may itself contain spaces.
  static const std::regex entry_line(
      R"(   ([^ ].*): init (-?\d+), used (-?\d+), committed (-?\d+), max (-?\d+))");
  static const std::regex hint_line(
      R"(      Hint: (.*) is over 95% full\. To increase it, (.*)\.)");
  const auto lines = lines_of(out);
  auto at = std::find(lines.begin(), lines.end(), "Memory usage:");
  // The heading must come after a blank line. Both iterator checks stand before the look at the
  // previous line, which does not exist for the first one.
  if (at == lines.end() || at == lines.begin() || !(at - 1)->empty()) {
    return std::nullopt;
  }
  Report report;
  std::vector<Entry>* section = &report.memory;
  for (++at; at != lines.end(); ++at) {
    std::smatch match;
    if (std::regex_match(*at, match, entry_line)) {
      section->push_back({match[1], std::stoll(match[2]), std::stoll(match[3]),
                          std::stoll(match[4]), std::stoll(match[5]), std::nullopt});
    } else if (std::regex_match(*at, match, hint_line) && !section->empty() &&
               match[1] == section->back().name) {
      // A hint counts only if it names the entry read last in the current section; the emptiness
      // check above keeps back() valid right after a heading.
      section->back().hint = match[2];
    } else if (at->empty() && section == &report.memory && at + 1 != lines.end() &&
               *(at + 1) == "Memory pool usage:") {
      // Happens at most once, since the condition asks for the memory section. The extra step
      // passes the blank line, and the loop's own step passes the heading.
      section = &report.pools;
      ++at;
    } else {
      // Whatever else the JVM prints after the report ends it here and is no error in itself.
      break;
    }
  }
  // A report that stops before its second heading counts as none. A second heading without entries
  // still gives a Report, with no pools.
  if (section != &report.pools) {
    return std::nullopt;
  }
  return report;
}

// The report's own rule, computed here independently: single precision, 95%.
bool nearly_full(const Entry& entry) {
  // Compares committed, not used, memory. With a maximum of 16 MiB, 15 MiB committed gives 0.9375
  // and is not nearly full, while 15.5 MiB gives 0.96875 and is. An undefined maximum of -1 makes
  // the quotient zero or negative, so such an entry never qualifies.
  return static_cast<float>(entry.committed) / static_cast<float>(entry.max) >= 0.95F;
}

// A full entry with any other name, such as a code heap, expects no hint, so a hint printed for it
// fails the comparison.
std::optional<std::string> expected_hint(const Entry& entry) {
  if (!nearly_full(entry)) {
    return std::nullopt;
  }
  if (entry.name == "Heap memory") {
    return "increase the container size";
  }
  if (entry.name == "Metaspace") {
    return "set -XX:MaxMetaspaceSize to a suitable value";
  }
  if (entry.name == "Compressed Class Space") {
    return "set -XX:CompressedClassSpaceSize to a suitable value";
  }
  return std::nullopt;
}

// Works in both directions: a missing hint fails as well as a surplus or wrong one. The
// expectations don't stop the test, so one run names every entry that is off.
void expect_hints_follow_the_rule(const Report& report) {
  for (const auto* section : {&report.memory, &report.pools}) {
    for (const auto& entry : *section) {
      EXPECT_EQ(entry.hint, expected_hint(entry)) << entry.name;
    }
  }
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    names.push_back(entry.name);
  }
  return names;
}

// The parameter is one extra JVM flag that picks the collector. An empty one adds no argument and
// leaves the choice to the JVM.
class HeapReportJvmTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HeapReportJvmTest, AHeapExhaustionReportsTheHeapAndEveryPoolTheJvmLists) {
  std::vector<std::string> jvm_args = {"-Xmx32m"};
  if (*GetParam() != '\0') {
    jvm_args.push_back(GetParam());
  }
  const auto outcome = run_jvm({.main_class = "PoolNamesThenHeapExhaustion", .jvm_args = jvm_args});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
  EXPECT_THAT(outcome.err, Not(HasSubstr("ERROR:"))) << outcome.describe();
  std::vector<std::string> listed;
  for (const auto& line : lines_of(outcome.out)) {
    if (line.starts_with("pool: ")) {
      // Drops the six characters of the prefix: "pool: Metaspace" becomes "Metaspace".
      listed.push_back(line.substr(6));
    }
  }
  // Without this, a program that listed nothing would agree with a report that has no pools.
  ASSERT_FALSE(listed.empty()) << outcome.describe();

  const auto report = parse_report(outcome.out);
  ASSERT_TRUE(report) << outcome.describe();
  EXPECT_THAT(names_of(report->memory), ElementsAre("Heap memory", "Non-heap memory"));
  // Every pool, in the order in which the JVM's memory service lists them (code heaps, metaspace,
  // then the heap's spaces); ManagementFactory hands the same beans out in the order of a hash
  // map of their object names.
  auto reported = names_of(report->pools);
  std::sort(reported.begin(), reported.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(reported, listed) << outcome.describe();
  const Entry& heap = report->memory.at(0);
  // The serial and parallel collectors leave one survivor space out of the maximum.
  EXPECT_GT(heap.max, 0);
  // An upper bound of 33554432 bytes, not an equality, because of the survivor space left out.
  EXPECT_LE(heap.max, 32 * 1024 * 1024);
  EXPECT_EQ(heap.hint, "increase the container size") << outcome.describe();
  EXPECT_EQ(report->memory.at(1).hint, std::nullopt);
  expect_hints_follow_the_rule(*report);
  // The report is written in the event, before the kills.
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u);
  EXPECT_LT(outcome.out.find("\nMemory usage:\n"), outcome.out.find("Full thread dump"));
}

INSTANTIATE_TEST_SUITE_P(Collectors, HeapReportJvmTest,
                         ::testing::Values("", "-XX:+UseSerialGC", "-XX:+UseParallelGC"),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores here and no
                           // empty name, so "-XX:+UseSerialGC" is cut to "SerialGC".
                           const std::string flag = info.param;
                           return flag.empty() ? std::string("Default")
                                               : flag.substr(std::string("-XX:+Use").size());
                         });

TEST(PoolStatsJvmTest, RealThreadExhaustionIsRefusedAndPrintsNoReport) {
  // Linux also exempts root from the process limit, so the JVM has to run as another user for the
  // limit to bite.
  if (geteuid() != 0) {
    GTEST_SKIP() << "switching to an unprivileged user needs root";
  }
  const uid_t user = unprivileged_uid();
  const ScratchDir programs = readable_copy("NativeThreadExhaustion");
  // Enough for the JVM's own threads, too few for the program's.
  const auto limit = static_cast<rlim_t>(tasks_of_user(user) + 40);
  // The limit covers all tasks of the user, hence the count of those already running: with 5 of
  // them it is 45. The scratch directory must outlive this call, as the JVM loads its agent and
  // classes from there.
  const auto outcome = run_jvm({.main_class = "NativeThreadExhaustion",
                                .agent_options = "count=1",
                                .jvm_args = {"-XX:+UseSerialGC", "-XX:-UsePerfData", "-Xss256k"},
                                .working_directory = "/tmp",
                                .process_limit = limit,
                                .run_as = user,
                                .agent_file = programs / "libtarnvik.so",
                                .classes_dir = programs.path()});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
  // The first event is tolerated: its OutOfMemoryError line shows bit 0x1, the detail bit 0x4
  // without 0x2. The program catches the error and tries again; the second event triggers.
  const std::string& event = THREAD_EVENT;
  const std::string expected = event + "ResourceExhausted! (1/1)\n" +
                               "\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n";
  EXPECT_THAT(outcome.err, StartsWith(expected)) << outcome.describe();
  // One unbroken string, so the refusal and the first kill notice must follow the second event
  // directly. With count=1 the first event, (1/1), is let pass and (2/1) exceeds the limit.
  const auto second =
      outcome.err.find(event + "ResourceExhausted! (2/1)\n" + THREAD_REFUSAL + "\n" + KILL_NOTICE);
  EXPECT_NE(second, std::string::npos) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  // Shows that the program really lived through the first event.
  EXPECT_THAT(outcome.out, HasSubstr("caught: unable to create native thread"));
  EXPECT_THAT(outcome.out, Not(HasSubstr("Memory usage:")));
  EXPECT_THAT(outcome.out, Not(HasSubstr("Memory pool usage:")));
}

TEST(PoolStatsJvmTest, MetaspaceExhaustionGetsTheFullReportWithTheMetaspaceHint) {
  const auto outcome = run_jvm(
      {.main_class = "MetaspaceFiller", .jvm_args = {"-XX:MaxMetaspaceSize=16m", "-Xmx256m"}});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
  // Flags 0x1 alone: the bare event line; the report's classes were loaded at start-up, so it
  // has no failure to report.
  EXPECT_THAT(outcome.err,
              StartsWith("\nResource exhaustion event.\nResourceExhausted! (1/0)\n" + KILL_NOTICE))
      << outcome.describe();
  EXPECT_THAT(outcome.err, Not(HasSubstr("ERROR:")));
  const auto report = parse_report(outcome.out);
  ASSERT_TRUE(report) << outcome.describe();
  EXPECT_THAT(names_of(report->memory), ElementsAre("Heap memory", "Non-heap memory"));
  const auto names = names_of(report->pools);
  const auto metaspace = std::find(names.begin(), names.end(), "Metaspace");
  ASSERT_NE(metaspace, names.end()) << outcome.describe();
  // names_of keeps the order, so a position among the names is also the index of the pool.
  const Entry& entry = report->pools.at(static_cast<std::size_t>(metaspace - names.begin()));
  // The pool's maximum is exactly the flag's 16 MiB, 16777216 bytes.
  EXPECT_EQ(entry.max, 16 * 1024 * 1024);
  EXPECT_EQ(entry.hint, "set -XX:MaxMetaspaceSize to a suitable value") << outcome.describe();
  expect_hints_follow_the_rule(*report);
}

TEST(PoolStatsJvmTest, AHeapTooFullForTheReportsOwnCallsStillEndsTheJvm) {
  const auto outcome =
      run_jvm({.main_class = "SmallObjectHeapFiller", .jvm_args = {"-Xmx16m", "-XX:+UseSerialGC"}});

  // A report that hung on the full heap would show up here as a timeout.
  EXPECT_FALSE(outcome.timed_out) << outcome.describe();
  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
  EXPECT_THAT(outcome.err,
              StartsWith("\nResource exhaustion event: the JVM was unable to allocate memory "
                         "from the heap.\nResourceExhausted! (1/0)\n"))
      << outcome.describe();
  // The report's Java calls either found room or failed with the heap's OutOfMemoryError; the
  // nested events they raised returned at once, and the kills still ran.
  const auto failures = outcome.err_lines_starting("ERROR: PoolStats action failed: ");
  // Both outcomes are accepted, depending on the room left: a complete report, or exactly one
  // failure line that ends in the heap's error message.
  if (failures.empty()) {
    EXPECT_TRUE(parse_report(outcome.out)) << outcome.describe();
  } else {
    EXPECT_THAT(failures, ElementsAre(::testing::MatchesRegex(
                              "ERROR: PoolStats action failed: JNI call failed: .* failed: "
                              "Java heap space")))
        << outcome.describe();
  }
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
}

}  // namespace
}  // namespace tarnvik::jvmtest
