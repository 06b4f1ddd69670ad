// The ending under hostile conditions: streams that are not read, a JVM without a SIGQUIT
// handler, a JVM that exits by itself, the agent loaded twice, a disk that fills up. Whatever
// happens, the process ends with status 137, in bounded time.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "jvm_runner.hpp"
#include "scratch_dir.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string NO_SIGQUIT_HANDLER =
    "tarnvik skipping the thread dump: the JVM does not handle SIGQUIT\n";
const std::string LOADED_TWICE =
    "WARNING: tarnvik is loaded twice; the later options replace the earlier ones\n";

// The 5 s pause after SIGQUIT, the start-up and the heap filling, and room for a loaded machine;
// far below the default killDeadline of 600 s, so only an ending that is not held up fits.
constexpr std::chrono::seconds PAUSE_AND_A_FEW{30};

std::vector<std::string> heap_args() {
  return {"-Xmx32m", "-XX:+UseSerialGC"};
}

struct StuckCase {
  const char* name;
  Reader out;
  Reader err;
};

// Before it posts the event to any agent, the JVM logs "[error][jvmti] Posting Resource
// Exhausted event" on stdout (JDK 17.0.15, 25), and an already full stdout stops it there. So
// stdout keeps room for that line, and the agent's histogram fills it.
constexpr std::size_t ROOM_FOR_THE_JVMS_LINE = 8 * 1024;

void PrintTo(const StuckCase& c, std::ostream* out) {
  *out << c.name;
}

class EndingStreamsJvmTest : public ::testing::TestWithParam<StuckCase> {};

TEST_P(EndingStreamsJvmTest, StreamsThatAreNeverReadDoNotHoldUpTheEnding) {
  const StuckCase& c = GetParam();
  // The histogram and the report go to stdout, the event lines and kill notices to stderr;
  // stderr is full from the start.
  const auto outcome = run_jvm({.main_class = "QuietLeak",
                                .agent_options = "printHeapHistogram=1",
                                .jvm_args = heap_args(),
                                .out_reader = c.out,
                                .err_reader = c.err,
                                .out_room = ROOM_FOR_THE_JVMS_LINE,
                                .timeout = std::chrono::seconds(120)});
  EXPECT_FALSE(outcome.timed_out) << c.name << "\n" << outcome.describe();
  EXPECT_TRUE(ended_with_137(outcome)) << c.name << "\n" << outcome.describe();
  EXPECT_LT(outcome.elapsed, PAUSE_AND_A_FEW) << c.name << "\n" << outcome.describe();
  if (c.err == Reader::Reads) {
    // The histogram gave up on its stalled stream; the report did not wait again.
    EXPECT_THAT(outcome.err,
                HasSubstr("ERROR: HeapHistogram action failed: write failed: I/O error: the "
                          "stream did not take the text within 1000 ms\n"))
        << c.name << "\n"
        << outcome.describe();
    EXPECT_THAT(outcome.err,
                HasSubstr("ERROR: PoolStats action failed: write failed: I/O error: the stream "
                          "is stalled and did not take the text at once\n"))
        << c.name << "\n"
        << outcome.describe();
    EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << c.name << "\n" << outcome.describe();
  }
  if (c.out == Reader::Reads) {
    EXPECT_THAT(outcome.out, HasSubstr("| Instance Count |")) << c.name;
    EXPECT_THAT(outcome.out, HasSubstr("\nMemory usage:\n")) << c.name;
  }
  EXPECT_FALSE(has_jni_warning(outcome)) << c.name << "\n" << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(Readers, EndingStreamsJvmTest,
                         ::testing::Values(StuckCase{"StdoutStuck", Reader::Stuck, Reader::Reads},
                                           StuckCase{"StderrStuck", Reader::Reads, Reader::Stuck},
                                           StuckCase{"BothStuck", Reader::Stuck, Reader::Stuck}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EndingJvmTest, ASlowReaderHoldsTheEndingUpNoLongerThanTheDeadline) {
  // A busy logger keeps stdout full; every line of the agent waits for the reader's next 4 KiB.
  const auto outcome = run_jvm({.main_class = "ChattyLeak",
                                .agent_options = "printHeapHistogram=1,killDeadline=10",
                                .jvm_args = heap_args(),
                                .out_reader = Reader::Slow,
                                .err_reader = Reader::Slow,
                                .timeout = std::chrono::seconds(120)});
  EXPECT_FALSE(outcome.timed_out) << outcome.describe();
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
  // The deadline counts from the trigger, which follows the event's line; the reader takes
  // that line half a second late at most.
  const auto event = outcome.err_arrival(HEAP_EVENT);
  ASSERT_TRUE(event.has_value()) << outcome.describe();
  // The process's end, not the reader's: what a logger wrote before it still drains slowly.
  EXPECT_LT(outcome.ended, *event + std::chrono::seconds(10 + 3)) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

TEST(EndingJvmTest, TheDeadlineEndsTheProcessWhateverTheEndingIsDoing) {
  // Two seconds: the watchdog ends the process during the pause after SIGQUIT.
  const auto outcome = run_jvm(
      {.main_class = "QuietLeak", .agent_options = "killDeadline=2", .jvm_args = heap_args()});
  EXPECT_TRUE(outcome.exited) << outcome.describe();
  EXPECT_EQ(outcome.exit_code, 137) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 1u) << outcome.describe();
  EXPECT_THAT(outcome.err,
              HasSubstr(KILL_NOTICE +
                        "\ntarnvik ending current process: killDeadline of 2 seconds passed\n"))
      << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("Full thread dump"));
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// Standard error full before the first event line: the watchdog is armed before that line is
// written, so the deadline of 2 s ends the process during the kill's pause of 5 s, whatever the
// lines on the stalled stream cost.
TEST(EndingJvmTest, AStderrFullBeforeTheFirstEventLineStillEndsWithinTheDeadline) {
  const auto outcome = run_jvm({.main_class = "QuietLeak",
                                .agent_options = "killDeadline=2",
                                .jvm_args = heap_args(),
                                .err_reader = Reader::Stuck});
  EXPECT_TRUE(outcome.exited) << outcome.describe();
  EXPECT_EQ(outcome.exit_code, 137) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("Full thread dump")) << outcome.describe();
  const auto posted = outcome.out_arrival("Posting Resource Exhausted event");
  ASSERT_TRUE(posted.has_value()) << outcome.describe();
  // The deadline, and room for a loaded machine; far below the pause after SIGQUIT.
  EXPECT_LT(outcome.ended, *posted + std::chrono::seconds(2) + std::chrono::milliseconds(2500))
      << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// The two flags that keep the JVM from installing its handler, with a name for each.
struct SignalFlag {
  const char* name;
  const char* flag;
};

void PrintTo(const SignalFlag& c, std::ostream* out) {
  *out << c.flag;
}

class EndingWithoutSigquitJvmTest : public ::testing::TestWithParam<SignalFlag> {};

TEST_P(EndingWithoutSigquitJvmTest, TheThreadDumpIsSkippedAndNoCoreIsLeft) {
  const char* flag = GetParam().flag;
  const ScratchDir cwd;
  auto args = heap_args();
  args.push_back(flag);
  const auto outcome = run_jvm({.main_class = "QuietLeak",
                                .jvm_args = args,
                                .working_directory = cwd.path(),
                                .unlimited_core = true});
  // SIGQUIT's default action would have ended it with 131 and a core file.
  EXPECT_EQ(outcome.signal, SIGKILL) << flag << "\n" << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, NO_SIGQUIT_HANDLER), 1u) << flag << "\n" << outcome.describe();
  EXPECT_THAT(outcome.err, HasSubstr(KILL_NOTICE + NO_SIGQUIT_HANDLER + KILL_NOTICE)) << flag;
  EXPECT_THAT(outcome.out, Not(HasSubstr("Full thread dump"))) << flag;
  EXPECT_THAT(cwd.entries(), IsEmpty()) << flag;
  EXPECT_FALSE(has_jni_warning(outcome)) << flag << "\n" << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(Flags, EndingWithoutSigquitJvmTest,
                         ::testing::Values(SignalFlag{"Xrs", "-Xrs"},
                                           SignalFlag{"ReduceSignalUsage",
                                                      "-XX:+ReduceSignalUsage"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The worker's exhaustion starts the ending; two seconds later, during the pause, the main
// thread returns (the worker is a daemon) or calls System.exit(42). Only the kills run: with a
// report configured the ending suspends the application, main included.
class EndingSelfExitJvmTest : public ::testing::TestWithParam<const char*> {};

TEST_P(EndingSelfExitJvmTest, AJvmThatExitsByItselfDuringTheEndingStillEndsWith137) {
  const char* how = GetParam();
  const auto outcome = run_jvm({.main_class = "ExitDuringEnding",
                                .agent_options = "printMemoryUsage=0",
                                .jvm_args = {"-Xmx64m"},
                                .program_args = {how, "2000"}});
  EXPECT_TRUE(ended_with_137(outcome)) << how << "\n" << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr(std::string("main ends: ") + how + "\n"))
      << how << "\n"
      << outcome.describe();
  EXPECT_EQ(outcome.err.find(HEAP_EVENT + "ResourceExhausted! (1/0)\n"), 0u) << how << "\n"
                                                                             << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << how << "\n" << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(Ways, EndingSelfExitJvmTest, ::testing::Values("return", "exit"),
                         [](const auto& info) { return std::string(info.param); });

TEST(EndingJvmTest, LoadedTwiceEachExhaustionCountsOnce) {
  const std::string agent = "-agentpath:" + agent_path() + "=count=1,time=30";
  const auto outcome = run_jvm({.main_class = "CaughtExhaustions",
                                .agent_options = "count=1,time=30",
                                .jvm_args = heap_args(),
                                .program_args = {"3", "100"},
                                .environment = {"JAVA_TOOL_OPTIONS=" + agent}});
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, LOADED_TWICE), 1u) << outcome.describe();
  EXPECT_THAT(outcome.err_lines_starting("ResourceExhausted!"),
              ElementsAre("ResourceExhausted! (1/1)", "ResourceExhausted! (2/1)"))
      << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("caught 1\n"));
  EXPECT_THAT(outcome.out, Not(HasSubstr("caught 2")));
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// A 1 MiB tmpfs, mounted for the test and detached at its end.
class TinyFilesystem {
 public:
  explicit TinyFilesystem(const std::string& where) : where_(where) {
    // Room for the check before the dump (a little over a third of the used heap), not for the
    // dump of a 32 MiB heap.
    if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TinyFilesystem() {
    if (mounted_) {
      umount2(where_.c_str(), MNT_DETACH);
    }
  }
  TinyFilesystem(const TinyFilesystem&) = delete;
  TinyFilesystem& operator=(const TinyFilesystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string where_;
  bool mounted_ = false;
  std::string error_;
};

TEST(EndingJvmTest, ADumpThatFillsTheDiskLeavesNoFileAndTheEndingGoesOn) {
  const ScratchDir dumps;
  const TinyFilesystem tiny(dumps.path());
  if (!tiny.mounted()) {
    GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << tiny.error();
  }
  const std::string path = dumps.path() + "/heap.hprof";
  const auto outcome = run_jvm({.main_class = "HeapExhaustion",
                                .agent_options = "heapDumpPath=" + path,
                                .jvm_args = heap_args()});
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"),
              ElementsAre(AllOf(
                  StartsWith("ERROR: HeapDump action failed: JNI call failed: "),
                  HasSubstr("failed: No space left on device; the partial file \"" + path + "."),
                  EndsWith(".partial.hprof\" was removed"))))
      << outcome.describe();
  EXPECT_THAT(dumps.entries(), IsEmpty());
  EXPECT_THAT(outcome.out, HasSubstr("\nMemory usage:\n"));
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

}  // namespace
}  // namespace tarnvik::jvmtest
