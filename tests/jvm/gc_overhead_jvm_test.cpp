#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>

#include "jvm_runner.hpp"
#include "scratch_dir.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int WINDOW_S = 5;
const std::string GC_OPTIONS = "gcOverheadPercent=80,gcOverheadWindow=" + std::to_string(WINDOW_S);
const std::regex GC_LINE(
    "^\nGC overhead event: the JVM spent (8[0-9]|9[0-9])\\.[0-9]% of the last 5 s in garbage "
    "collection \\([0-9]+ collections\\), more than gcOverheadPercent=80\\.\n");

// The JVM's own log of its pauses, on stdout with only the uptime: "[12.345s] GC(7) Pause
// ... 1.234ms".
const std::string GC_LOG = "-Xlog:gc:stdout:uptime";
const std::regex GC_LOG_PAUSE(
    "\\[([0-9]+\\.[0-9]+)s\\] GC\\([0-9]+\\) Pause .* ([0-9]+\\.[0-9]+)ms");

// The share of the last `window` seconds that the JVM's log shows in pauses, after each pause
// once a whole window has passed, with the time its line reached the runner.
struct LoggedShare {
  std::chrono::milliseconds arrival;
  double percent;
};
std::vector<LoggedShare> logged_shares(const JvmOutcome& outcome, double window) {
  struct Pause {
    double end;
    double length;
  };
  std::vector<LoggedShare> shares;
  std::deque<Pause> recent;
  std::size_t line_end = 0;
  for (std::size_t begin = 0; begin < outcome.out.size(); begin = line_end + 1) {
    line_end = std::min(outcome.out.find('\n', begin), outcome.out.size());
    std::smatch match;
    const std::string line = outcome.out.substr(begin, line_end - begin);
    if (!std::regex_match(line, match, GC_LOG_PAUSE)) {
      continue;
    }
    const double now = std::stod(match[1]);
    recent.push_back({now, std::stod(match[2]) / 1000});
    while (recent.front().end <= now - window) {
      recent.pop_front();
    }
    double spent = 0;
    for (const auto& pause : recent) {
      spent += std::min(pause.length, pause.end - (now - window));
    }
    if (now >= window) {
      shares.push_back({*outcome.out_times.at(line_end), 100 * spent / window});
    }
  }
  return shares;
}

// The collectors that report their pauses as GC events, so that the share can be measured.
class GcOverheadJvmTest : public ::testing::TestWithParam<const char*> {
 protected:
  std::string collector() const { return std::string("-XX:+Use") + GetParam() + "GC"; }
};

// A heap 90 % full of live data that keeps allocating never throws: the JVM collects without
// end. The trigger ends it with the diagnostics, as if the heap had run out.
TEST_P(GcOverheadJvmTest, ASpirallingJvmIsEndedWithItsDiagnostics) {
  const ScratchDir scratch;
  const std::string dump = scratch / "heap.hprof";
  const auto outcome = run_jvm({.main_class = "GcSpiral",
                                .agent_options = GC_OPTIONS + ",heapDumpPath=" + dump,
                                .jvm_args = {collector(), "-Xmx64m", GC_LOG},
                                .timeout = std::chrono::seconds(90)});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_FALSE(outcome.timed_out);
  std::smatch line;
  ASSERT_TRUE(std::regex_search(outcome.err, line, GC_LINE)) << outcome.describe();
  const auto triggered =
      outcome.err_times.at(static_cast<std::size_t>(line.position(0) + line.length(0)));
  ASSERT_TRUE(triggered.has_value());
  // How soon the spiral reaches the share depends on the collector and the machine's load (G1
  // stays near 45 % for seconds), so the trigger is timed against the JVM's own log of its
  // pauses, whose share the GC events follow within a few points: not before the log comes
  // near the threshold, and soon after it is clearly past it.
  // The trigger can cross on the first pause that ends a whole window, and its line on standard
  // error can then arrive before that same pause's log line on standard output: two pipes, read
  // in turn by a test on a loaded machine. A log line that arrives that soon after still counts.
  constexpr auto SAME_PAUSE = std::chrono::milliseconds(250);
  const auto shares = logged_shares(outcome, WINDOW_S);
  const auto after = std::find_if(shares.begin(), shares.end(), [&](const LoggedShare& s) {
    return s.arrival > *triggered + SAME_PAUSE;
  });
  ASSERT_NE(after, shares.begin()) << outcome.describe();
  EXPECT_GT(std::prev(after)->percent, 70) << outcome.describe();
  const auto clearly_past = std::find_if(shares.begin(), shares.end(),
                                         [](const LoggedShare& s) { return s.percent > 85; });
  if (clearly_past != shares.end()) {
    EXPECT_LT(*triggered, clearly_past->arrival + std::chrono::seconds(2)) << outcome.describe();
  }
  // Then the dump, the report and the kill's pause of 5 s, with room for a loaded machine.
  EXPECT_LT(outcome.elapsed, *triggered + std::chrono::seconds(5 + 15)) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_THAT(outcome.err, Not(HasSubstr("Resource exhaustion event")));
  EXPECT_THAT(outcome.err, Not(HasSubstr("ERROR:"))) << outcome.describe();
  EXPECT_TRUE(is_heap_dump(dump));
  const auto notice = outcome.out.find("\nHeapdump written to \"" + dump + "\"\n");
  const auto report = outcome.out.find("\nMemory usage:\n");
  ASSERT_NE(notice, std::string::npos) << outcome.describe();
  ASSERT_NE(report, std::string::npos) << outcome.describe();
  EXPECT_LT(notice, report);
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// With the trigger off nothing changes: the same JVM limps on until the test stops it.
TEST_P(GcOverheadJvmTest, WithTheTriggerOffTheSpiralRunsOn) {
  const auto outcome = run_jvm({.main_class = "GcSpiral",
                                .agent_options = "gcOverheadPercent=0",
                                .jvm_args = {collector(), "-Xmx64m"},
                                .timeout = std::chrono::seconds(WINDOW_S + 10)});
  EXPECT_TRUE(outcome.timed_out) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("heap filled, allocating"));
  EXPECT_EQ(outcome.err, "") << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// Collecting all the time is not the same as collecting without end: a busy JVM with room to
// spare is never ended.
TEST_P(GcOverheadJvmTest, ABusyJvmThatDoesNotSpiralRunsToItsEnd) {
  const auto outcome = run_jvm({.main_class = "GcBusy",
                                .agent_options = GC_OPTIONS,
                                .jvm_args = {collector(), "-Xmx64m"},
                                .program_args = {std::to_string(3 * WINDOW_S)},
                                .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(outcome.exited) << outcome.describe();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_THAT(outcome.out, HasSubstr("done"));
  EXPECT_EQ(outcome.err, "") << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(Collectors, GcOverheadJvmTest,
                         ::testing::Values("Parallel", "G1", "Serial"),
                         [](const auto& info) { return std::string(info.param); });

// The heap sizes at which Parallel on JDK 25 collects without end, with no agent at all and
// with the agent's reserve in the heap: the trigger's defaults end each, with the report. On
// JDK 17 the same sizes run out and end by the event.
class GcOverheadDefaultJvmTest : public ::testing::TestWithParam<const char*> {};

TEST_P(GcOverheadDefaultJvmTest, TheDefaultsEndASpiralThatTheJvmsOwnLimitMisses) {
  const auto outcome = run_jvm({.main_class = "SmallLeak",
                                .jvm_args = {"-XX:+UseParallelGC", GetParam()},
                                .timeout = std::chrono::seconds(300)});
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("\nMemory usage:\n")) << outcome.describe();
  const bool by_gc_overhead = outcome.err.find("\nGC overhead event: ") != std::string::npos;
  const bool by_event = outcome.err.find(HEAP_EVENT) != std::string::npos;
  EXPECT_TRUE(by_gc_overhead || by_event) << outcome.describe();
  if (by_gc_overhead) {
    EXPECT_TRUE(std::regex_search(
        outcome.err, std::regex("\nGC overhead event: the JVM spent (8[0-9]|9[0-9])\\.[0-9]% of "
                                "the last 120 s in garbage collection \\([0-9]+ collections\\), "
                                "more than gcOverheadPercent=80\\.\n")))
        << outcome.describe();
  }
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// A minute of collecting most of the time (84-98 % of it on Serial and Parallel, 60 % on G1),
// then a heap with room to spare: the defaults' window of two minutes never reaches 80 %.
TEST_P(GcOverheadJvmTest, TheDefaultsSpareABurstThatPasses) {
  const auto outcome = run_jvm({.main_class = "GcRecovering",
                                .jvm_args = {collector(), "-Xmx64m"},
                                .program_args = {"0.85", "60", "75"},
                                .timeout = std::chrono::seconds(300)});
  EXPECT_TRUE(outcome.exited && outcome.exit_code == 0) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("recovered\ndone\n")) << outcome.describe();
  EXPECT_EQ(outcome.err, "") << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(HeapSizes, GcOverheadDefaultJvmTest,
                         ::testing::Values("-Xmx256m", "-Xmx320m", "-Xmx480m", "-Xmx704m"),
                         [](const auto& info) { return std::string(info.param).substr(4); });

// The thread is a daemon: a program that ends on its own ends as it would without the agent.
TEST(GcOverheadThreadJvmTest, TheAgentThreadNeverKeepsTheJvmAlive) {
  const auto outcome = run_jvm({.main_class = "GcBusy",
                                .agent_options = GC_OPTIONS,
                                .program_args = {"0"},
                                .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(outcome.exited) << outcome.describe();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.err, "") << outcome.describe();
}

TEST(GcOverheadThreadJvmTest, AnUnworkableShareStopsTheStartUp) {
  const auto outcome = run_jvm(
      {.main_class = "GcBusy", .agent_options = "gcOverheadPercent=100", .program_args = {"0"}});
  EXPECT_TRUE(outcome.exited);
  EXPECT_NE(outcome.exit_code, 0);
  EXPECT_EQ(outcome.err.find("ERROR: gcOverheadPercent is too large: at most 99\n"), 0u)
      << outcome.describe();
  EXPECT_THAT(outcome.out, Not(HasSubstr("allocating")));
}

}  // namespace
}  // namespace tarnvik::jvmtest
