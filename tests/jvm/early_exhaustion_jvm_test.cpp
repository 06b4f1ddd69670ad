#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "jvm_runner.hpp"
#include "scratch_dir.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A shortage while the agent still prepares on its own thread, right after VMInit: the event
// waits for the preparation, and both reports and the dump follow as they would later.
struct EarlyCase {
  const char* name;
  const char* main_class;
  std::vector<std::string> jvm_args;
  std::vector<std::string> program_args;
};

class EarlyExhaustionJvmTest : public ::testing::TestWithParam<std::tuple<EarlyCase, std::string>> {
};

TEST_P(EarlyExhaustionJvmTest, AShortageDuringTheStartUpStillGetsEveryReport) {
  const auto& [early, collector] = GetParam();
  const ScratchDir scratch;
  std::vector<std::string> jvm_args = early.jvm_args;
  jvm_args.push_back("-XX:+Use" + collector + "GC");
  const auto outcome = run_jvm({.main_class = early.main_class,
                                .agent_options = "heapDumpPath=" + scratch / "early.hprof",
                                .jvm_args = jvm_args,
                                .program_args = early.program_args});
  EXPECT_FALSE(outcome.timed_out) << outcome.describe();
  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("\nMemory pool usage:\n")) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("\nHeapdump written to ")) << outcome.describe();
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), IsEmpty()) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
  EXPECT_TRUE(is_heap_dump(scratch / "early.hprof")) << outcome.describe();
}

// An array larger than the heap fails as main() begins, while the preparation runs;
// HeapExhaustion fills 512 MiB within a few hundred milliseconds of its start; MetaspaceFiller
// runs out of the smallest metaspace a JVM starts with.
const EarlyCase EARLY_CASES[] = {
    {"oversized", "HeapExhaustion", {"-Xmx512m"}, {"oversized"}},
    {"heap", "HeapExhaustion", {"-Xmx512m"}, {}},
    {"metaspace", "MetaspaceFiller", {"-Xmx512m", "-XX:MaxMetaspaceSize=8m"}, {}},
};

INSTANTIATE_TEST_SUITE_P(Shortages, EarlyExhaustionJvmTest,
                         ::testing::Combine(::testing::ValuesIn(EARLY_CASES),
                                            ::testing::Values("G1", "Parallel", "Serial", "Z")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param);
                         });

// A preparation held for good (here by a system class loader that never answers for the
// management classes it looks up): the shortage waits for it no longer than its patience, goes
// on without it with one line, leaves the report it was preparing out, and the JVM ends within
// killDeadline with 137. Without the bound the event waited for the context's lock for ever.
TEST(EarlyExhaustionJvmTest, AStuckPreparationHoldsTheShortageOnlyForItsPatience) {
  const auto outcome = run_jvm({.main_class = "LeakingService",
                                .agent_options = "killDeadline=30",
                                .jvm_args = {"-Djava.system.class.loader=StallingLoader",
                                             // Prepared on a thread of its own, not in VMInit.
                                             "-Xmx640m", "-XX:+UseSerialGC"},
                                .program_args = {"10000"},
                                .timeout = std::chrono::seconds(180)});
  EXPECT_FALSE(outcome.timed_out) << outcome.describe();
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
  EXPECT_THAT(outcome.err,
              HasSubstr("WARNING: tarnvik's preparation did not finish within 10 s (at "
                        "PoolStats); the events go on without it\n" +
                        HEAP_EVENT + "ResourceExhausted! (1/0)\n"))
      << outcome.describe();
  EXPECT_THAT(outcome.err,
              HasSubstr("ERROR: PoolStats action skipped: its preparation has not returned\n"))
      << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("Full thread dump")) << outcome.describe();
  // The JVM logs the posting of the event before any agent sees it.
  const auto posted = outcome.out_arrival("Posting Resource Exhausted event");
  ASSERT_TRUE(posted.has_value()) << outcome.describe();
  // The event waits for the preparation at most its patience (10 s), then the deadline (30 s)
  // runs from the ending's start.
  EXPECT_LT(outcome.ended, *posted + std::chrono::seconds(10 + 30)) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

}  // namespace
}  // namespace tarnvik::jvmtest
