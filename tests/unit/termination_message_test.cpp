#include "termination_message.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fakejvm/recording_output.hpp"
#include "temp_dir.hpp"

namespace tarnvik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using unittest::ScratchDir;

std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TerminationMessageTest, EachWriteReplacesTheWholeFileAndLeavesNothingBeside) {
  const ScratchDir temp;
  const std::string path = temp / "termination-log";
  // A previous run's message, longer than this one's.
  std::ofstream(path) << std::string(5000, 'x');
  fakejvm::RecordingOutput err;
  TerminationMessage message(path, err);

  message.begin(termination_cause("resource exhaustion (3 of count=2 within 10 s)"));
  EXPECT_EQ(content(path),
            "tarnvik ended the JVM: resource exhaustion (3 of count=2 within 10 s)\n");
  message.add("heap dump: \"/dumps/heap.hprof.gz\"\n");
  EXPECT_EQ(content(path),
            "tarnvik ended the JVM: resource exhaustion (3 of count=2 within 10 s)\n"
            "heap dump: \"/dumps/heap.hprof.gz\"\n");
  EXPECT_EQ(temp.entries(), std::vector<std::string>{"termination-log"});
  EXPECT_THAT(err.writes, IsEmpty());
}

TEST(TerminationMessageTest, AtMostTheBytesThePlatformReadsAreWritten) {
  const ScratchDir temp;
  fakejvm::RecordingOutput err;
  TerminationMessage message(temp / "message", err);
  message.begin(std::string(4000, 'a') + "\n");
  message.add(std::string(200, 'b') + "\n");
  const std::string written = content(temp / "message");
  EXPECT_EQ(written.size(), TERMINATION_MESSAGE_MOST_BYTES);
  EXPECT_EQ(written, std::string(4000, 'a') + "\n" + std::string(95, 'b'));
  // Cut between characters, never inside one.
  message.begin(std::string(4095, 'a') + "\xc3\xa9");
  EXPECT_EQ(content(temp / "message"), std::string(4095, 'a'));
  message.begin(std::string(4094, 'a') + "\xc3\xa9" + "z");
  EXPECT_EQ(content(temp / "message"), std::string(4094, 'a') + "\xc3\xa9");
}

TEST(TerminationMessageTest, AFileThatCannotBeWrittenIsSaidOnceAndTheRestGoesOn) {
  const ScratchDir temp;
  fakejvm::RecordingOutput err;
  TerminationMessage message(temp / "missing/termination-log", err);
  message.begin(termination_cause("GC overhead"));
  message.add("heap dump: \"/d/h.hprof\"\n");
  EXPECT_THAT(
      err.writes,
      ElementsAre("ERROR: tarnvik could not write the termination message to \"" + temp.path() +
                  "/missing/termination-log\": write failed: I/O error: No such file or "
                  "directory (os error 2)\n"));
  EXPECT_THAT(temp.entries(), IsEmpty());
}

TEST(TerminationMessageTest, AFifoWithoutAReaderIsAnErrorNotAWait) {
  const ScratchDir temp;
  const std::string fifo = temp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto written = replace_file_content(fifo, "tarnvik ended the JVM\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(),
            "write failed: I/O error: No such device or address (os error 6)");
}

// Kubernetes mounts a file of the host over /dev/termination-log: no rename can replace it.
TEST(TerminationMessageTest, AFileMountedOverThePathIsWrittenInPlace) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "a mount namespace of its own is not allowed here: " << std::strerror(errno);
  }
  const ScratchDir temp;
  const std::string host_file = temp / "host-file";
  const std::string path = temp / "termination-log";
  std::ofstream(host_file) << "a previous run's message, longer than the next\n";
  std::ofstream(path) << "";
  ASSERT_EQ(::mount(host_file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);

  const auto written = replace_file_content(path, "tarnvik ended the JVM: GC overhead\n");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(content(path), "tarnvik ended the JVM: GC overhead\n");
  EXPECT_EQ(::umount(path.c_str()), 0);
  EXPECT_EQ(content(host_file), "tarnvik ended the JVM: GC overhead\n");
  // The new file made for the rename is gone again.
  EXPECT_EQ(temp.entries(), (std::vector<std::string>{"host-file", "termination-log"}));
}

TEST(TerminationMessageTest, AnEmptyCauseStillSaysWhoEndedTheJvm) {
  EXPECT_EQ(termination_cause(""), "tarnvik ended the JVM: its threshold was crossed\n");
}

}  // namespace
}  // namespace tarnvik
