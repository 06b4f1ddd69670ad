// The ending suspends the application, and the suspended threads keep whatever they held: a
// worker inside a JNI critical region (the zlib glue of java.util.zip works on byte[]s through
// GetPrimitiveArrayCritical) keeps the collector from running, a thread inside a class loader's
// synchronized loadClass keeps that loader locked. The ending waits for none of it: the
// histogram, the dump and the report are made, and the process ends long before killDeadline.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "jvm_runner.hpp"
#include "scratch_dir.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Far more than the heap filling, the reports of a 128 MiB heap and the 5 s pause after SIGQUIT
// take together; an ending held by a suspended thread runs into it.
constexpr int KILL_DEADLINE_S = 40;

struct HeldCase {
  std::string name;
  std::string main_class;
  std::string program_arg;
  std::string collector;
  // What the program says once the threads that get suspended hold what they hold.
  std::string ready;
  // A class of the leak, as the histogram names it.
  std::string leaked;
};

// CompressingLeak, `deflaters` of whose eight workers deflate while the others inflate.
HeldCase compressing(const std::string& name, const std::string& kinds, int deflaters,
                     const std::string& collector) {
  return {name,
          "CompressingLeak",
          kinds,
          collector,
          "compressing on " + std::to_string(deflaters) + " deflating and " +
              std::to_string(8 - deflaters) + " inflating threads",
          "[J"};
}

// LockedLoaderLeak, whose loader's monitor one thread keeps ("hold") or four threads keep
// taking ("load").
HeldCase locked_loader(const std::string& name, const std::string& how) {
  return {name,
          "LockedLoaderLeak",
          how,
          "-XX:+UseG1GC",
          "leaking through a plug-in whose loader is locked (" + how + ")",
          "LPluginCache$Entry;"};
}

const HeldCase CASES[] = {
    compressing("CompressingG1", "both", 4, "-XX:+UseG1GC"),
    compressing("CompressingParallel", "both", 4, "-XX:+UseParallelGC"),
    compressing("CompressingSerial", "both", 4, "-XX:+UseSerialGC"),
    compressing("CompressingZ", "both", 4, "-XX:+UseZGC"),
    compressing("InflatingParallel", "inflate", 0, "-XX:+UseParallelGC"),
    compressing("DeflatingSerial", "deflate", 8, "-XX:+UseSerialGC"),
    locked_loader("LoaderMonitorHeldG1", "hold"),
    locked_loader("LoaderKeptLoadingG1", "load"),
};

// The row's name in gtest's messages, instead of its bytes.
void PrintTo(const HeldCase& c, std::ostream* os) {
  *os << c.name;
}

class HeldEndingJvmTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldEndingJvmTest, WhatTheSuspendedThreadsHoldDoesNotHoldUpTheEnding) {
  const HeldCase& c = GetParam();
  const ScratchDir scratch;
  const std::string dump = scratch / "heap.hprof";
  const auto outcome =
      run_jvm({.main_class = c.main_class,
               .agent_options = "count=0,printHeapHistogram=1,heapDumpPath=" + dump +
                                ",killDeadline=" + std::to_string(KILL_DEADLINE_S),
               .jvm_args = {c.collector, "-Xmx128m"},
               .program_args = {c.program_arg},
               .timeout = std::chrono::seconds(KILL_DEADLINE_S + 50)});

  EXPECT_FALSE(outcome.timed_out) << outcome.describe();
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
  EXPECT_THAT(outcome.err, Not(HasSubstr("killDeadline of")));
  EXPECT_THAT(outcome.out, HasSubstr(c.ready)) << outcome.describe();
  EXPECT_THAT(outcome.err, HasSubstr(HEAP_EVENT + "ResourceExhausted! (1/0)\n"))
      << outcome.describe();
  const auto table = outcome.out.find("| Instance Count | Total Bytes | Class Name");
  const auto notice = outcome.out.find("\nHeapdump written to \"" + dump + "\"\n");
  const auto report = outcome.out.find("\nMemory usage:\n");
  const auto pools = outcome.out.find("\nMemory pool usage:\n");
  const auto thread_dump = outcome.out.find("Full thread dump");
  ASSERT_NE(table, std::string::npos) << outcome.describe();
  ASSERT_NE(notice, std::string::npos) << outcome.describe();
  ASSERT_NE(report, std::string::npos) << outcome.describe();
  ASSERT_NE(pools, std::string::npos) << outcome.describe();
  ASSERT_NE(thread_dump, std::string::npos) << outcome.describe();
  EXPECT_LT(table, notice);
  EXPECT_THAT(outcome.out.substr(table, notice - table), HasSubstr("| " + c.leaked + " "));
  EXPECT_LT(notice, report);
  EXPECT_LT(report, pools);
  EXPECT_LT(pools, thread_dump);
  EXPECT_TRUE(is_heap_dump(dump));
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), IsEmpty()) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(Programs, HeldEndingJvmTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnvik::jvmtest
