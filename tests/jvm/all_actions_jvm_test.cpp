#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "jvm_runner.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every action configured at once: they run in their fixed order, each leaving the JNI
// environment fit for the next one, and the process still ends.
TEST(AllActionsJvmTest, HistogramDumpReportAndKillsRunInOrder) {
  char dir_template[] = "/tmp/tarnvik-all-actions-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string dump = dir + "/dumps/heap.hprof";
  const auto outcome = run_jvm(
      {.main_class = "PoolNamesThenHeapExhaustion",
       .agent_options = "printHeapHistogram=1,heapHistogramMaxEntries=5,heapDumpPath=" + dump,
       .jvm_args = {"-Xmx32m"}});
  std::ifstream file(dump, std::ios::binary);
  std::string header(19, '\0');
  file.read(header.data(), static_cast<std::streamsize>(header.size()));
  std::filesystem::remove_all(dir);

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_EQ(header, std::string("JAVA PROFILE 1.0.2", 18) + '\0');
  const auto table = outcome.out.find("| Instance Count | Total Bytes | Class Name");
  const auto notice = outcome.out.find("\nHeapdump written to \"" + dump + "\"\n");
  const auto report = outcome.out.find("\nMemory usage:\n");
  const auto pools = outcome.out.find("\nMemory pool usage:\n");
  ASSERT_NE(table, std::string::npos) << outcome.describe();
  ASSERT_NE(notice, std::string::npos) << outcome.describe();
  ASSERT_NE(report, std::string::npos) << outcome.describe();
  ASSERT_NE(pools, std::string::npos) << outcome.describe();
  EXPECT_LT(table, notice);
  EXPECT_LT(notice, report);
  EXPECT_LT(report, pools);
  EXPECT_EQ(outcome.err.find(HEAP_EVENT + "ResourceExhausted! (1/0)\n" + KILL_NOTICE), 0u)
      << outcome.describe();
  EXPECT_THAT(outcome.err, Not(HasSubstr("ERROR:")));
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u);
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

}  // namespace
}  // namespace tarnvik::jvmtest
