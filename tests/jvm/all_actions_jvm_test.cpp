/*
 * Runs a JVM into heap exhaustion with several actions configured, then judges what is left: the
 * ending signal, the dump file and the captured streams. Offsets in stdout stand for the order of
 * the actions, while stderr must hold the event and kill lines.
 */
#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "jvm_runner.hpp"
#include "scratch_dir.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every action configured at once: they run in their fixed order, each leaving the JNI
// environment fit for the next one, and the process still ends.
TEST(AllActionsJvmTest, HistogramDumpReportAndKillsRunInOrder) {
  const ScratchDir scratch;
  const std::string dump = scratch / "dumps/heap.hprof";
  const auto outcome = run_jvm(
      {.main_class = "PoolNamesThenHeapExhaustion",
       .agent_options = "printHeapHistogram=1,heapHistogramMaxEntries=5,heapDumpPath=" + dump,
       .jvm_args = {"-Xmx32m"}});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_TRUE(is_heap_dump(dump));
  const auto table = outcome.out.find("| Instance Count | Total Bytes | Class Name");
  const auto notice = outcome.out.find("\nHeapdump written to \"" + dump + "\"\n");
  const auto report = outcome.out.find("\nMemory usage:\n");
  const auto pools = outcome.out.find("\nMemory pool usage:\n");
  // A text not found gives npos, the largest offset, so without these checks a missing pool
  // section would still pass as coming after the report.
  ASSERT_NE(table, std::string::npos) << outcome.describe();
  ASSERT_NE(notice, std::string::npos) << outcome.describe();
  ASSERT_NE(report, std::string::npos) << outcome.describe();
  ASSERT_NE(pools, std::string::npos) << outcome.describe();
  EXPECT_LT(table, notice);
  EXPECT_LT(notice, report);
  EXPECT_LT(report, pools);
  // Offset 0 means stderr opens with the event line and the kill notice follows it directly.
  EXPECT_EQ(outcome.err.find(HEAP_EVENT + "ResourceExhausted! (1/0)\n" + KILL_NOTICE), 0u)
      << outcome.describe();
  EXPECT_THAT(outcome.err, Not(HasSubstr("ERROR:")));
  // The match above accounts for one notice; exactly one more must come later.
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u);
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

}  // namespace
}  // namespace tarnvik::jvmtest
