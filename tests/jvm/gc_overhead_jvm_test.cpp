#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
                                .jvm_args = {collector(), "-Xmx64m"},
                                .timeout = std::chrono::seconds(90)});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_FALSE(outcome.timed_out);
  // Filling the heap takes a second or two; then a whole window; then the dump and the
  // kill's pause of 5 s.
  EXPECT_LT(outcome.elapsed, std::chrono::seconds(WINDOW_S + 5 + 15)) << outcome.describe();
  EXPECT_TRUE(std::regex_search(outcome.err, GC_LINE)) << outcome.describe();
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

// Without the options nothing changes: the same JVM limps on until the test stops it.
TEST_P(GcOverheadJvmTest, WithoutTheOptionsTheSpiralRunsOn) {
  const auto outcome = run_jvm({.main_class = "GcSpiral",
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
  EXPECT_EQ(outcome.err.find("ERROR: gcOverheadPercent must be from 1 to 99\n"), 0u)
      << outcome.describe();
  EXPECT_THAT(outcome.out, Not(HasSubstr("allocating")));
}

}  // namespace
}  // namespace tarnvik::jvmtest
