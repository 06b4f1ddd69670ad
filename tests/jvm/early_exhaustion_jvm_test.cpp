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

}  // namespace
}  // namespace tarnvik::jvmtest
