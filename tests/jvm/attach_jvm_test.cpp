#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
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

const std::string LOADED_TWICE_LINE =
    "WARNING: tarnvik is loaded twice; the later options replace the earlier ones\n";

std::string jcmd_path() {
  const std::string java = java_path();
  return java.substr(0, java.size() - std::string("java").size()) + "jcmd";
}

// A JVM that loads the agent into itself through jcmd (see SelfAttach), once per options text,
// then runs `then`.
JvmOutcome attached_run(std::vector<std::string> jvm_args, std::vector<std::string> attaches,
                        std::vector<std::string> then,
                        std::optional<std::string> at_start_up = std::nullopt) {
  std::vector<std::string> args = {jcmd_path(), agent_path()};
  args.insert(args.end(), attaches.begin(), attaches.end());
  args.push_back("--");
  args.insert(args.end(), then.begin(), then.end());
  return run_jvm({.main_class = "SelfAttach",
                  .agent_options = at_start_up,
                  .attach_agent = at_start_up.has_value(),
                  .jvm_args = std::move(jvm_args),
                  .program_args = std::move(args)});
}

// The heap in use after each attach, as SelfAttach prints it.
std::vector<long long> used_figures(const JvmOutcome& outcome) {
  std::vector<long long> figures;
  for (std::size_t at = outcome.out.find("used: "); at != std::string::npos;
       at = outcome.out.find("used: ", at + 1)) {
    figures.push_back(std::stoll(outcome.out.substr(at + 6)));
  }
  return figures;
}

void expect_the_whole_ending(const JvmOutcome& outcome, const ScratchDir& scratch) {
  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("Total Bytes")) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("\nHeapdump written to ")) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("\nMemory pool usage:\n")) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), IsEmpty()) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
  EXPECT_TRUE(is_heap_dump(scratch / "attached.hprof")) << outcome.describe();
}

class AttachJvmTest : public ::testing::TestWithParam<std::string> {};

// Attached with jcmd to a service that then leaks: the events after the attach are counted,
// and the ending is the one an -agentpath load gives.
TEST_P(AttachJvmTest, ALeakAfterTheAttachGetsTheWholeEnding) {
  const ScratchDir scratch;
  const std::string options = "printHeapHistogram=1,heapDumpPath=" + scratch / "attached.hprof";
  // 512 MiB: at 256 and 384 MiB a single thread leaking small arrays leaves Parallel collecting
  // without end, whatever loaded the agent (see the README's room on a full heap).
  const auto outcome = attached_run({"-XX:+Use" + GetParam() + "GC", "-Xmx512m"}, {options},
                                    {"LeakingService", "100"});
  EXPECT_THAT(outcome.out, HasSubstr("jcmd: return code: 0\n")) << outcome.describe();
  EXPECT_THAT(outcome.err, HasSubstr("tarnvik attached to process ")) << outcome.describe();
  EXPECT_THAT(outcome.err, HasSubstr(" (" + options + ")\n")) << outcome.describe();
  EXPECT_THAT(outcome.err, HasSubstr("ResourceExhausted! (1/0)\n")) << outcome.describe();
  expect_the_whole_ending(outcome, scratch);
}

INSTANTIATE_TEST_SUITE_P(Collectors, AttachJvmTest,
                         ::testing::Values("G1", "Parallel", "Serial", "Z"),
                         [](const auto& info) { return info.param; });

// Attached with a compressed dump: the load is answered on the listener's own thread, which the
// preparation must send nothing, and the listener serves a later jcmd; the leak's dump then goes
// through it, compressed.
TEST(AttachJvmTest, AttachedWithACompressedDumpTheListenerServesLaterCommandsAndTheDump) {
  const ScratchDir scratch;
  const std::string dump = scratch / "attached.hprof.gz";
  const auto outcome = attached_run(
      {"-XX:+UseG1GC", "-Xmx512m"},
      {"heapDumpGzipLevel=1,heapDumpPath=" + dump, "jcmd:Thread.print"}, {"LeakingService", "100"});
  EXPECT_THAT(outcome.out, HasSubstr("jcmd: return code: 0\n")) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("jcmd: Full thread dump ")) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.out, "jcmd exited 0\n"), 2u) << outcome.describe();
  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("\nHeapdump written to \"" + dump + "\"\n"))
      << outcome.describe();
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), IsEmpty()) << outcome.describe();
  // JDK 21 and later warn of the dynamic load itself.
  EXPECT_THAT(outcome.err_lines_starting("WARNING: tarnvik"), IsEmpty()) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
  std::ifstream file(dump, std::ios::binary);
  std::string magic(2, '\0');
  file.read(magic.data(), 2);
  EXPECT_EQ(magic, "\x1f\x8b") << outcome.describe();
}

// Attached after -agentpath, and attached twice: the later options count, each posting once,
// and the reserve set aside at start-up (Parallel: 60.9 MiB at -Xmx512m) is kept, not doubled.
// The dump's options come last, with the directory of the run's own.
struct LaterLoadCase {
  const char* name;
  std::optional<std::string> at_start_up;
  std::vector<std::string> attaches_before;  // then the dump's options
};

void PrintTo(const LaterLoadCase& c, std::ostream* out) {
  *out << c.name;
}

class AttachLaterLoadJvmTest : public ::testing::TestWithParam<LaterLoadCase> {};

TEST_P(AttachLaterLoadJvmTest, ALaterLoadTakesOverWithOneCountAndOneReserve) {
  const LaterLoadCase& c = GetParam();
  const ScratchDir scratch;
  auto attaches = c.attaches_before;
  attaches.push_back("heapDumpPath=" + scratch / "attached.hprof");
  const auto outcome = attached_run({"-XX:+UseParallelGC", "-Xmx512m"}, attaches,
                                    {"PoolNamesThenHeapExhaustion"}, c.at_start_up);
  EXPECT_THAT(outcome.err, HasSubstr(LOADED_TWICE_LINE)) << c.name << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, "ResourceExhausted! ("), 1u) << c.name << outcome.describe();
  EXPECT_THAT(outcome.err, HasSubstr("ResourceExhausted! (1/0)\n")) << c.name;
  EXPECT_EQ(outcome.signal, SIGKILL) << c.name << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("\nHeapdump written to ")) << c.name << outcome.describe();
  const auto used = used_figures(outcome);
  ASSERT_EQ(used.size(), attaches.size() + 1) << c.name << outcome.describe();
  // The last attach added no second reserve.
  EXPECT_LT(used.back() - used.at(used.size() - 2), 16ll << 20) << c.name << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Loads, AttachLaterLoadJvmTest,
    ::testing::Values(LaterLoadCase{"AfterAgentpath", std::string("count=5"), {}},
                      LaterLoadCase{"Twice", std::nullopt, {"count=5"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A heap 90 % full has no room for Parallel's reserve beside a tenth of the heap: none is set,
// the agent's own allocation ends nothing, and a later exhaustion still ends the JVM.
TEST(AttachJvmTest, OnAHeapNearlyFullNoReserveIsSetAndALaterShortageStillEndsTheJvm) {
  const ScratchDir scratch;
  const auto outcome = attached_run({"-XX:+UseParallelGC", "-Xmx512m"},
                                    {"fill=0.9", "heapDumpPath=" + scratch / "attached.hprof"},
                                    {"PoolNamesThenHeapExhaustion"});
  EXPECT_THAT(outcome.err, HasSubstr("WARNING: tarnvik sets no heap reserve: "))
      << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, "ResourceExhausted! ("), 1u) << outcome.describe();
  EXPECT_LT(outcome.err.find("tarnvik attached"), outcome.err.find("Resource exhaustion event"));
  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("\nMemory pool usage:\n")) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("\nHeapdump written to ")) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// Options that cannot work are refused with their line, jcmd's return code is not 0, and the
// JVM goes on unharmed through its later collections. Unquoted, jcmd passes only "count".
TEST(AttachJvmTest, RefusedOptionsLeaveTheJvmRunningUnharmed) {
  const auto outcome =
      attached_run({"-Xmx64m"}, {"count=x", "raw:count=2,time=10"}, {"CollectAndExit"});
  EXPECT_TRUE(outcome.exited && outcome.exit_code == 0) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("collected")) << outcome.describe();
  EXPECT_THAT(outcome.out, Not(HasSubstr("jcmd: return code: 0\n"))) << outcome.describe();
  EXPECT_THAT(outcome.err, HasSubstr("ERROR: not a number: count=x\n")) << outcome.describe();
  EXPECT_THAT(outcome.err, HasSubstr("ERROR: invalid option: count (jcmd passes the options only "
                                     "up to the first comma unless they are quoted"))
      << outcome.describe();
  EXPECT_THAT(outcome.err, Not(HasSubstr("tarnvik attached"))) << outcome.describe();
}

// The GC overhead trigger, attached to a JVM that then spirals.
TEST(AttachJvmTest, TheGcOverheadTriggerAttachedEndsASpirallingJvm) {
  const auto outcome = attached_run({"-XX:+UseParallelGC", "-Xmx64m"},
                                    {"gcOverheadPercent=80,gcOverheadWindow=5"}, {"GcSpiral"});
  EXPECT_THAT(outcome.err, HasSubstr("\nGC overhead event: the JVM spent ")) << outcome.describe();
  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), IsEmpty()) << outcome.describe();
}

}  // namespace
}  // namespace tarnvik::jvmtest
