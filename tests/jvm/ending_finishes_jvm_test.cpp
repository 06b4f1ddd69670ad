// The ending against what would cut it short or spoil it: virtual threads that go on printing
// through the reports, a debugger that holds the suspension, a SIGTERM or an exit of the JVM while
// the dump is written, the deadline passing in the middle of the dump.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jvm_runner.hpp"
#include "scratch_dir.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

const std::string HISTOGRAM_HEADER = "| Instance Count | Total Bytes | Class Name";
const std::string MEMORY_REPORT = "\nMemory usage:\n";
const std::string THREAD_DUMP = "Full thread dump";
const std::string DEADLINE_PASSED = "\ntarnvik ending current process: killDeadline of ";
const std::string NOT_SUSPENDED = "WARNING: tarnvik could not suspend the application's threads";
const std::string GC_OVERHEAD_EVENT = "\nGC overhead event: ";

// The lines of VirtualChatter's virtual threads, "chatter <n> <i>", in the text.
std::size_t chatter_lines(const std::string& text) {
  std::istringstream in(text);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    lines += line.starts_with("chatter ") ? 1 : 0;
  }
  return lines;
}

// The outcome with the virtual threads' lines left out of stdout, which they would fill.
std::string describe_without_chatter(const JvmOutcome& outcome) {
  JvmOutcome quiet = outcome;
  std::istringstream in(outcome.out);
  quiet.out.clear();
  std::size_t left_out = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("chatter ")) {
      ++left_out;
    } else {
      quiet.out += line + "\n";
    }
  }
  return std::to_string(left_out) + " chatter lines left out\n" + quiet.describe();
}

// Whether the file is a heap dump written to its end: the top-level records, each a tag, a
// time and a length, follow the header up to the last byte, and the last one is the end of the
// dump (tag 0x2C).
bool is_whole_heap_dump(const std::string& path) {
  if (!is_heap_dump(path)) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  const auto size = std::filesystem::file_size(path);
  // The format name with its NUL, the size of identifiers (4 bytes) and the time (8 bytes).
  std::uint64_t at = 19 + 4 + 8;
  int last_tag = -1;
  while (at + 9 <= size) {
    unsigned char head[9];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) {
      return false;
    }
    last_tag = head[0];
    const std::uint64_t length = (std::uint64_t{head[5]} << 24) | (std::uint64_t{head[6]} << 16) |
                                 (std::uint64_t{head[7]} << 8) | std::uint64_t{head[8]};
    at += 9 + length;
  }
  return at == size && last_tag == 0x2C;
}

// The regular files anywhere below the directory.
std::vector<std::string> files_below(const ScratchDir& dir) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_directory()) {
      files.push_back(entry.path().string());
    }
  }
  return files;
}

// A command the JVM runs under: bash starts it in the background, waits until the dump
// directory ($0) holds a file (the dump has begun) or the JVM has ended, runs `then` (with the
// JVM's pid in $java) if the dump began, and ends with the JVM's status.
std::vector<std::string> when_the_dump_begins(const std::string& dumps, const std::string& then) {
  std::string script = R"sh("$@" &
java=$!
until [ -n "$(ls -A "$0" 2>/dev/null)" ] || ! kill -0 $java 2>/dev/null; do
  sleep 0.01
done
if [ -n "$(ls -A "$0" 2>/dev/null)" ]; then
  THEN
fi
wait $java
)sh";
  script.replace(script.find("THEN"), 4, then);
  return {"bash", "-c", script, dumps};
}

// Virtual threads (JDK 21 and later) print a line every millisecond; the main thread, a
// platform thread, leaks until the heap runs out or spirals in collections. Whichever trigger
// starts the ending on a platform thread, the virtual threads are suspended with the others
// before the histogram: no line of theirs follows its header.
struct ChatterCase {
  const char* name;
  const char* options;
  const char* mode;  // VirtualChatter's argument
  std::vector<std::string> jvm_args;
  std::string trigger;  // the agent's first line on stderr
};

void PrintTo(const ChatterCase& c, std::ostream* out) {
  *out << c.name;
}

class EndingFinishesChatterJvmTest : public ::testing::TestWithParam<ChatterCase> {};

TEST_P(EndingFinishesChatterJvmTest, VirtualThreadsPrintNothingOnceTheEndingHasBegun) {
  const ChatterCase& c = GetParam();
  const auto outcome = run_jvm({.main_class = "VirtualChatter",
                                .agent_options = c.options,
                                .jvm_args = c.jvm_args,
                                .program_args = {c.mode},
                                .timeout = std::chrono::seconds(120)});
  if (outcome.out.starts_with("no virtual threads\n")) {
    GTEST_SKIP() << "this JDK has no virtual threads";
  }
  EXPECT_FALSE(outcome.timed_out) << describe_without_chatter(outcome);
  EXPECT_TRUE(ended_with_137(outcome)) << describe_without_chatter(outcome);
  EXPECT_EQ(outcome.err.find(c.trigger), 0u) << describe_without_chatter(outcome);
  EXPECT_THAT(outcome.err, Not(HasSubstr(DEADLINE_PASSED))) << describe_without_chatter(outcome);
  const auto header = outcome.out.find(HISTOGRAM_HEADER);
  ASSERT_NE(header, std::string::npos) << describe_without_chatter(outcome);
  // The virtual threads were running until then.
  EXPECT_GT(chatter_lines(outcome.out.substr(0, header)), 0u) << describe_without_chatter(outcome);
  EXPECT_EQ(chatter_lines(outcome.out.substr(header)), 0u) << describe_without_chatter(outcome);
  EXPECT_NE(outcome.out.find(MEMORY_REPORT, header), std::string::npos)
      << describe_without_chatter(outcome);
  EXPECT_THAT(outcome.out, HasSubstr(THREAD_DUMP));
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << describe_without_chatter(outcome);
  EXPECT_FALSE(has_jni_warning(outcome)) << describe_without_chatter(outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, EndingFinishesChatterJvmTest,
    ::testing::Values(
        ChatterCase{"HeapExhaustion",
                    "count=0,printHeapHistogram=1,killDeadline=40",
                    "leak",
                    {"-Xmx64m"},
                    HEAP_EVENT + "ResourceExhausted! (1/0)\n"},
        ChatterCase{"GcOverhead",
                    "gcOverheadPercent=80,gcOverheadWindow=5,printHeapHistogram=1,killDeadline=60",
                    "spiral",
                    {"-Xmx64m", "-XX:+UseParallelGC"},
                    GC_OVERHEAD_EVENT}),
    [](const auto& info) { return std::string(info.param.name); });

// A debugger's agent holds can_suspend, which HotSpot gives one environment only: the ending
// says once that the application goes on running, and still writes everything.
TEST(EndingFinishesJvmTest, ADebuggerHoldingSuspensionIsToldOfOnceAndTheEndingGoesOn) {
  const auto outcome = run_jvm(
      {.main_class = "BigLiveHeap",
       .agent_options = "count=0,printHeapHistogram=1,killDeadline=40",
       .jvm_args = {"-agentlib:jdwp=transport=dt_socket,server=y,suspend=n,address=127.0.0.1:0",
                    "-Xmx64m"},
       .program_args = {"8"}});
  EXPECT_FALSE(outcome.timed_out) << outcome.describe();
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("Listening for transport dt_socket at address: "));
  EXPECT_THAT(outcome.err_lines_starting(NOT_SUSPENDED), SizeIs(1)) << outcome.describe();
  EXPECT_THAT(outcome.err, Not(HasSubstr(DEADLINE_PASSED))) << outcome.describe();
  const auto header = outcome.out.find(HISTOGRAM_HEADER);
  ASSERT_NE(header, std::string::npos) << outcome.describe();
  EXPECT_NE(outcome.out.find(MEMORY_REPORT, header), std::string::npos) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  // JDK 17's JDWP agent itself exceeds its local-reference capacity while it starts ("JNI local
  // refs: 838, exceeds capacity: 32", without this agent loaded); what follows the program's
  // first line is this agent's.
  JvmOutcome after_start = outcome;
  after_start.out = outcome.out.substr(std::min(outcome.out.find("holding"), outcome.out.size()));
  EXPECT_FALSE(has_jni_warning(after_start)) << outcome.describe();
}

// The JVM is told to go while the dump of some 800 MB is being written: by SIGTERM from outside,
// or by System.exit or Runtime.halt from a thread outside the application's thread group, which
// the ending does not suspend. The ending still finishes the dump and the report, and the
// process ends as every ending does.
struct LeaveCase {
  const char* name;
  const char* how;  // BigLiveHeap's way to leave; none for SIGTERM
};

void PrintTo(const LeaveCase& c, std::ostream* out) {
  *out << c.name;
}

class EndingFinishesDumpJvmTest : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(EndingFinishesDumpJvmTest, TheEndingStillFinishesTheDumpAndTheReport) {
  const LeaveCase& c = GetParam();
  const ScratchDir scratch;
  const std::string dumps = scratch / "dumps";
  const std::string dump = dumps + "/heap.hprof";
  JvmRun run{.main_class = "BigLiveHeap",
             .agent_options = "count=0,heapDumpPath=" + dump + ",killDeadline=60",
             .jvm_args = {"-Xmx768m"},
             .program_args = {"400"},
             .timeout = std::chrono::seconds(120)};
  std::string told;
  if (c.how == nullptr) {
    run.wrapper = when_the_dump_begins(
        dumps, "kill -TERM $java && echo 'wrapper: sent SIGTERM during the dump' >&2");
    told = "wrapper: sent SIGTERM during the dump\n";
  } else {
    run.program_args.insert(run.program_args.end(), {c.how, dump});
    told = std::string("outside thread: ") + c.how + "\n";
  }
  const auto outcome = run_jvm(run);
  EXPECT_FALSE(outcome.timed_out) << outcome.describe();
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
  EXPECT_THAT(outcome.out + outcome.err, HasSubstr(told)) << outcome.describe();
  EXPECT_THAT(outcome.err, Not(HasSubstr(DEADLINE_PASSED))) << outcome.describe();
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), IsEmpty()) << outcome.describe();
  const auto notice = outcome.out.find("\nHeapdump written to \"" + dump + "\"\n");
  ASSERT_NE(notice, std::string::npos) << outcome.describe();
  const auto report = outcome.out.find(MEMORY_REPORT, notice);
  ASSERT_NE(report, std::string::npos) << outcome.describe();
  EXPECT_NE(outcome.out.find(THREAD_DUMP, report), std::string::npos) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_THAT(files_below(scratch), ::testing::ElementsAre(dump));
  EXPECT_TRUE(is_whole_heap_dump(dump));
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(Ways, EndingFinishesDumpJvmTest,
                         ::testing::Values(LeaveCase{"SigTerm", nullptr},
                                           LeaveCase{"SystemExit", "exit"},
                                           LeaveCase{"RuntimeHalt", "halt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A dump of a full 4 GiB heap takes seconds (JDK 25's parallel dumper wrote a 2 GiB one within
// 2 s); the deadline passes while it is written. The process ends at the deadline and leaves
// nothing of the dump behind: no file under the final name, no temporary file, none of the
// segment files (.p0, .p1, ...) of the parallel dumper of recent JDKs. On a busy machine the
// steps before the dump (suspending the threads, the dump's own full collection of 1.2 GB) can
// take the whole of a 1 s deadline, which then passes before the dump begins: such a run shows
// nothing of what is tested here, nor does one whose dump was written within its deadline. The
// next run gets a deadline a second longer, three runs at most.
TEST(EndingFinishesJvmTest, TheDeadlinePassingDuringTheDumpLeavesNoPartOfIt) {
  for (int deadline = 1; deadline <= 3; ++deadline) {
    const ScratchDir scratch;
    const std::string dumps = scratch / "dumps";
    const std::string dump = dumps + "/heap.hprof";
    const auto outcome =
        run_jvm({.main_class = "BigLiveHeap",
                 .agent_options =
                     "count=0,heapDumpPath=" + dump + ",killDeadline=" + std::to_string(deadline),
                 .jvm_args = {"-Xmx4g"},
                 .program_args = {"1200"},
                 .wrapper = when_the_dump_begins(dumps, "echo 'wrapper: the dump began' >&2"),
                 .timeout = std::chrono::seconds(120)});
    EXPECT_FALSE(outcome.timed_out) << outcome.describe();
    EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
    const bool began = outcome.err.find("wrapper: the dump began\n") != std::string::npos;
    const bool written = outcome.out.find("\nHeapdump written to ") != std::string::npos;
    if (!began || written) {
      continue;
    }
    EXPECT_TRUE(outcome.exited) << outcome.describe();
    EXPECT_EQ(outcome.exit_code, 137) << outcome.describe();
    EXPECT_THAT(outcome.err,
                HasSubstr(DEADLINE_PASSED + std::to_string(deadline) + " seconds passed\n"))
        << outcome.describe();
    EXPECT_THAT(files_below(scratch), IsEmpty());
    return;
  }
  ADD_FAILURE() << "in three runs the deadline never passed while the dump was written";
}

}  // namespace
}  // namespace tarnvik::jvmtest
