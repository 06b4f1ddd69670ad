#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hprof_reader.hpp"
#include "jvm_runner.hpp"
#include "scratch_dir.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string THREAD_DUMP = "Full thread dump";
const std::string UNCOMPRESSED_LINE = "WARNING: tarnvik cannot write the compressed heap dump: ";

// The JVM as process 1 of a PID namespace of its own, as in a container, with `tmp` as its /tmp
// (in a mount namespace of its own): /tmp/.attach_pid1 and /tmp/.java_pid1 are its names. The
// shell command `setup` runs there first.
std::vector<std::string> as_process_one(const std::string& tmp, const std::string& setup = "true") {
  return {"unshare",
          "--pid",
          "--fork",
          "--mount-proc",
          "sh",
          "-c",
          "mount --bind '" + tmp + "' /tmp && " + setup + " && exec \"$@\"",
          "sh"};
}

// A directory to be a JVM's /tmp, open to all and sticky like /tmp.
std::string private_tmp(const ScratchDir& scratch, const std::string& name = "tmp") {
  const std::string tmp = scratch / name;
  std::filesystem::create_directory(tmp);
  ::chmod(tmp.c_str(), 01777);
  return tmp;
}

// The leak's own heap in the dump: more than a million of its nodes, or none at all.
std::uint64_t nodes_in(const std::string& path, std::string& fault) {
  bool was_gzip = false;
  const auto summary = read_hprof(dump_bytes(path, was_gzip), fault);
  if (!summary) {
    return 0;
  }
  const auto found = summary->instances_of.find("Node");
  return found == summary->instances_of.end() ? 0 : found->second;
}

bool is_gzip(const std::string& path) {
  bool was_gzip = false;
  (void)dump_bytes(path, was_gzip);
  return was_gzip;
}

void expect_clean_ending(const JvmOutcome& outcome, const std::string& what) {
  EXPECT_FALSE(outcome.timed_out) << what << "\n" << outcome.describe();
  EXPECT_TRUE(ended_with_137(outcome)) << what << "\n" << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << what << "\n" << outcome.describe();
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), IsEmpty()) << what << "\n"
                                                               << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << what << "\n" << outcome.describe();
}

// The compressed dump in the JVM's /tmp, whole and of this JVM's leak, and no line about it.
void expect_compressed_dump(const JvmOutcome& outcome, const std::string& dump,
                            const std::string& what) {
  EXPECT_THAT(outcome.err_lines_starting("WARNING:"), IsEmpty()) << what << "\n"
                                                                 << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("\nHeapdump written to \"/tmp/heap.hprof.gz\"\n"))
      << what << "\n"
      << outcome.describe();
  EXPECT_TRUE(is_gzip(dump)) << what;
  std::string fault;
  EXPECT_GT(nodes_in(dump, fault), 1'000'000u) << what << ": " << fault;
}

struct PlantedCase {
  const char* name;
  std::string setup;  // run in the JVM's namespace before it starts
};

void PrintTo(const PlantedCase& c, std::ostream* out) {
  *out << c.name;
}

class PlantedTriggerJvmTest : public ::testing::TestWithParam<PlantedCase> {};

// What a local user can plant at the trigger file's name, whose pid is known in a container:
// the preparation neither blocks on it nor is kept by it from starting the listener (which
// would print a thread dump), and the first shortage is ended within the deadline, with the
// compressed dump. The heap is small, so the preparation runs on VMInit's own thread.
TEST_P(PlantedTriggerJvmTest, StartUpFinishesAndTheShortageIsEndedWithTheCompressedDump) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "namespaces of its own and a file of another user need root here";
  }
  const PlantedCase& c = GetParam();
  const ScratchDir scratch;
  const std::string tmp = private_tmp(scratch);
  const auto outcome =
      run_jvm({.main_class = "LeakingService",
               .agent_options = "heapDumpGzipLevel=1,killDeadline=60,heapDumpPath=/tmp/"
                                "heap.hprof.gz",
               .jvm_args = {"-Xmx64m", "-XX:+UseSerialGC"},
               .program_args = {"nodes"},
               .wrapper = as_process_one(tmp, c.setup)});
  expect_clean_ending(outcome, c.name);
  const auto event = outcome.err_arrival(HEAP_EVENT);
  ASSERT_TRUE(event.has_value()) << c.name << "\n" << outcome.describe();
  EXPECT_LT(outcome.ended - *event, std::chrono::seconds(60)) << c.name << outcome.describe();
  expect_compressed_dump(outcome, tmp + "/heap.hprof.gz", c.name);
  // The kill's is the only thread dump: none at start-up.
  EXPECT_EQ(occurrences(outcome.out, THREAD_DUMP), 1u) << c.name << "\n" << outcome.describe();
  // The trigger file was the agent's own, and is gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp + "/.attach_pid1")))
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Planted, PlantedTriggerJvmTest,
    ::testing::Values(PlantedCase{"Fifo", "mkfifo -m 666 /tmp/.attach_pid1"},
                      PlantedCase{"FileOfAnotherUser",
                                  "touch /tmp/.attach_pid1 && chown 65534:65534 /tmp/.attach_pid1"},
                      PlantedCase{"Symlink", "ln -s /nonexistent /tmp/.attach_pid1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A cleaner of /tmp removes the listener's socket while the JVM runs: the event starts the
// listener again, as at start-up, and the dump is compressed all the same.
TEST(ChannelJvmTest, TheSocketRemovedWhileTheJvmRunsIsStartedAgainAtTheEvent) {
  const ScratchDir scratch;
  const std::string dump = scratch / "heap.hprof.gz";
  const auto outcome = run_jvm({.main_class = "MeddlesWithAttachListener",
                                .agent_options = "heapDumpGzipLevel=1,heapDumpPath=" + dump,
                                .jvm_args = {"-Xmx64m", "-XX:+UseSerialGC"},
                                .program_args = {"remove", "LeakingService", "nodes"}});
  expect_clean_ending(outcome, "removed");
  EXPECT_THAT(outcome.out, HasSubstr("removed\n")) << outcome.describe();
  EXPECT_THAT(outcome.err_lines_starting("WARNING:"), IsEmpty()) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("\nHeapdump written to \"" + dump + "\"\n"))
      << outcome.describe();
  EXPECT_TRUE(is_gzip(dump));
  // Started again with the trigger file: the kill's is the only thread dump.
  EXPECT_EQ(occurrences(outcome.out, THREAD_DUMP), 1u) << outcome.describe();
  EXPECT_THAT(scratch.entries(), ElementsAre("heap.hprof.gz"));
}

// Another client holds the listener half-way through its request: the event gives it up within
// seconds, not at the deadline, and the dump is written plain under the name without ".gz".
TEST(ChannelJvmTest, AClientStalledOnTheListenerCostsSecondsAndThePlainDumpIsWritten) {
  const ScratchDir scratch;
  const auto outcome =
      run_jvm({.main_class = "MeddlesWithAttachListener",
               .agent_options =
                   "heapDumpGzipLevel=1,killDeadline=60,heapDumpPath=" + scratch / "heap.hprof.gz",
               .jvm_args = {"-Xmx64m", "-XX:+UseSerialGC"},
               .program_args = {"stall", "LeakingService", "nodes"}});
  expect_clean_ending(outcome, "stalled");
  EXPECT_THAT(outcome.out, HasSubstr("stalled\n")) << outcome.describe();
  EXPECT_THAT(
      outcome.err_lines_starting("WARNING:"),
      ElementsAre(StartsWith(UNCOMPRESSED_LINE + "diagnostic command \"GC.heap_dump -gz=1 \\\"" +
                             scratch.path() + "/heap.hprof.gz.")))
      << outcome.describe();
  EXPECT_THAT(outcome.err, HasSubstr("not taken by the JVM's attach listener: I/O error: it "
                                     "served another client for 3000 ms; writing it "
                                     "uncompressed to \"" +
                                     scratch / "heap.hprof" + "\"\n"))
      << outcome.describe();
  EXPECT_TRUE(is_heap_dump(scratch / "heap.hprof")) << outcome.describe();
  EXPECT_THAT(scratch.entries(), ElementsAre("heap.hprof"));
  const auto event = outcome.err_arrival(HEAP_EVENT);
  ASSERT_TRUE(event.has_value()) << outcome.describe();
  // The kill's pause of 5 s and a dump of 64 MiB, not the 60 s of the deadline.
  EXPECT_THAT(outcome.err, Not(HasSubstr("killDeadline of 60 seconds passed")))
      << outcome.describe();
  EXPECT_LT(outcome.ended - *event, std::chrono::seconds(60)) << outcome.describe();
}

// The histogram asks the same listener. A socket removed is started again at the event and
// the table is the JVM's; a stalled listener is given up within seconds and the agent counts the
// heap itself, with the line that says so.
struct MeddledHistogramCase {
  const char* meddling;
  // The fallback line's reason; none: the JVM's own table and no line.
  const char* iteration_because;
};

void PrintTo(const MeddledHistogramCase& c, std::ostream* out) {
  *out << c.meddling;
}

class MeddledHistogramJvmTest : public ::testing::TestWithParam<MeddledHistogramCase> {};

TEST_P(MeddledHistogramJvmTest, TheHistogramComesFromTheJvmOrFromTheIterationWithALine) {
  const MeddledHistogramCase& c = GetParam();
  const auto outcome = run_jvm({.main_class = "MeddlesWithAttachListener",
                                .agent_options = "printHeapHistogram=1,killDeadline=60",
                                .jvm_args = {"-Xmx64m", "-XX:+UseSerialGC"},
                                .program_args = {c.meddling, "LeakingService", "nodes"}});
  expect_clean_ending(outcome, c.meddling);
  const auto header = outcome.out.find("| Instance Count | Total Bytes | Class Name");
  ASSERT_NE(header, std::string::npos) << outcome.describe();
  EXPECT_THAT(outcome.out.substr(header), HasSubstr("| Ljava/lang/Class;")) << outcome.describe();
  if (c.iteration_because == nullptr) {
    EXPECT_THAT(outcome.err_lines_starting("WARNING:"), IsEmpty()) << outcome.describe();
    // Started again with the trigger file: the kill's is the only thread dump.
    EXPECT_EQ(occurrences(outcome.out, THREAD_DUMP), 1u) << outcome.describe();
  } else {
    EXPECT_THAT(outcome.err_lines_starting("WARNING:"),
                ElementsAre(StartsWith("WARNING: tarnvik counts the histogram itself, by its heap "
                                       "iteration: diagnostic command \"GC.class_histogram\"")))
        << outcome.describe();
    EXPECT_THAT(outcome.err, HasSubstr(c.iteration_because)) << outcome.describe();
    EXPECT_THAT(outcome.err, Not(HasSubstr("killDeadline of 60 seconds passed")))
        << outcome.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Meddlings, MeddledHistogramJvmTest,
                         ::testing::Values(MeddledHistogramCase{"remove", nullptr},
                                           MeddledHistogramCase{
                                               "stall", "served another client for 3000 ms\n"}),
                         [](const auto& info) { return std::string(info.param.meddling); });

// A read-only /tmp has no room for the listener's socket: the histogram is the agent's own,
// with the lines that say why, and no thread dump but the kill's.
TEST(ChannelJvmTest, WithATmpTheJvmCannotWriteTheHistogramIsCountedByTheIteration) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "namespaces of its own need root here";
  }
  const ScratchDir scratch;
  const std::string tmp = private_tmp(scratch);
  const auto outcome = run_jvm({.main_class = "LeakingService",
                                .agent_options = "printHeapHistogram=1",
                                .jvm_args = {"-Xmx64m", "-XX:+UseSerialGC"},
                                .program_args = {"nodes"},
                                .wrapper = as_process_one(tmp, "mount -o remount,bind,ro /tmp")});
  expect_clean_ending(outcome, "read-only /tmp");
  EXPECT_THAT(outcome.err_lines_starting("WARNING:"),
              ElementsAre(StartsWith("WARNING: tarnvik cannot have the JVM's GC.class_histogram: "),
                          StartsWith("WARNING: tarnvik counts the histogram itself, by its heap "
                                     "iteration: ")))
      << outcome.describe();
  EXPECT_THAT(outcome.err, HasSubstr("Read-only file system")) << outcome.describe();
  const auto header = outcome.out.find("| Instance Count | Total Bytes | Class Name");
  ASSERT_NE(header, std::string::npos) << outcome.describe();
  EXPECT_THAT(outcome.out.substr(header), HasSubstr("| LNode;")) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.out, THREAD_DUMP), 1u) << outcome.describe();
}

// A pod's two containers share /tmp, each JVM process 1 of its own PID namespace, so both
// listeners' sockets have the name /tmp/.java_pid1. Each JVM dumps its own heap: compressed
// through its own listener, or plain with a line that says why, never the other's heap through
// the other's listener.
TEST(ChannelJvmTest, TwoJvmsAsProcessOneSharingTmpEachDumpTheirOwnHeap) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "namespaces of its own need root here";
  }
  const ScratchDir scratch;
  const std::string tmp = private_tmp(scratch);
  struct Side {
    std::string name;
    std::vector<std::string> program_args;
    bool leaks_nodes;
    JvmOutcome outcome;
  };
  Side sides[] = {{"a", {"nodes"}, true, {}}, {"b", {"1000"}, false, {}}};
  std::vector<std::thread> runs;
  for (Side& side : sides) {
    runs.emplace_back([&side, &tmp] {
      side.outcome = run_jvm(
          {.main_class = "LeakingService",
           .agent_options = "heapDumpGzipLevel=1,heapDumpPath=/tmp/" + side.name + ".hprof.gz",
           .jvm_args = {"-Xmx64m", "-XX:+UseSerialGC"},
           .program_args = side.program_args,
           .wrapper = as_process_one(tmp)});
    });
  }
  for (auto& run : runs) {
    run.join();
  }
  for (const Side& side : sides) {
    const JvmOutcome& outcome = side.outcome;
    expect_clean_ending(outcome, side.name);
    const std::string compressed = tmp + "/" + side.name + ".hprof.gz";
    const std::string plain = tmp + "/" + side.name + ".hprof";
    const bool was_compressed = std::filesystem::exists(compressed);
    ASSERT_NE(was_compressed, std::filesystem::exists(plain)) << side.name << outcome.describe();
    const std::string dump = was_compressed ? compressed : plain;
    EXPECT_EQ(is_gzip(dump), was_compressed) << side.name;
    std::string fault;
    const std::uint64_t nodes = nodes_in(dump, fault);
    EXPECT_TRUE(fault.empty()) << side.name << ": " << fault;
    if (side.leaks_nodes) {
      EXPECT_GT(nodes, 1'000'000u) << side.name;
    } else {
      EXPECT_EQ(nodes, 0u) << side.name;
    }
    // At start-up the other's listener may hold the name; at the event this one's own serves
    // the dump, or the line says why not (its socket is the other's then).
    const auto lines = outcome.err_lines_starting(UNCOMPRESSED_LINE);
    const std::string written_plain =
        "; writing it uncompressed to \"/tmp/" + side.name + ".hprof\"";
    const bool said_plain = !lines.empty() && lines.back().ends_with(written_plain);
    EXPECT_EQ(said_plain, !was_compressed) << side.name << outcome.describe();
  }
}

}  // namespace
}  // namespace tarnvik::jvmtest
