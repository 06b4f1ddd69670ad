#include "output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace tarnvik {
namespace {

TEST(OutputTest, EachWriteReachesTheDescriptorAtOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdOutput out(fds[1]);
  ASSERT_TRUE(out.write("\nResource exhaustion event.\n"));

  // Nothing buffered: the bytes are in the pipe before anything else happens.
  char buffer[64] = {};
  // With O_NONBLOCK an empty pipe makes read return -1 at once, so a write that was held back
  // fails the test instead of hanging it. The got > 0 check below keeps that -1 from becoming a
  // huge string length.
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  const ssize_t got = read(fds[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0),
            "\nResource exhaustion event.\n");
  close(fds[0]);
  close(fds[1]);
}

TEST(OutputTest, AFailedWriteIsAnIoError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process.
  // Ignored, the signal gives way to EPIPE from write, which is error 32 in the expected text.
  signal(SIGPIPE, SIG_IGN);
  FdOutput out(fds[1]);
  const auto written = out.write("line\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "write failed: I/O error: Broken pipe (os error 32)");
  close(fds[1]);
}

// A pipe whose reader never reads, filled to the last byte.
struct FullPipe {
  // If pipe fails, both descriptors stay at -1, so a test using the object gets errors from its
  // calls rather than touching some other descriptor.
  FullPipe() {
    if (pipe(fds) != 0) {
      return;
    }
    // Filled through a description of our own, so the write end's flags stay untouched.
    const int filler = open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(),
                            O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const std::string chunk(4096, 'x');
    while (write(filler, chunk.data(), chunk.size()) > 0) {
    }
    // A non-blocking write of up to PIPE_BUF bytes goes in whole or not at all, so the chunk loop
    // can stop with some room left. Single bytes use up that rest.
    while (write(filler, "x", 1) > 0) {
    }
    close(filler);
  }
  ~FullPipe() {
    close(fds[0]);
    close(fds[1]);
  }
  // The write end is still open, so a blocking read on the emptied pipe would wait forever. The
  // read end is made non-blocking for the loop, which ends on EAGAIN, and then gets its old flags
  // back so that later reads block as before.
  void drain() const {
    const int flags = fcntl(fds[0], F_GETFL);
    fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    char buffer[65536];
    while (read(fds[0], buffer, sizeof buffer) > 0) {
    }
    fcntl(fds[0], F_SETFL, flags);
  }
  int fds[2] = {-1, -1};
};

TEST(OutputTest, AStreamThatTakesNothingIsGivenUpAfterThePatienceAndKeepsItsFlags) {
  const FullPipe full;
  const int flags_before = fcntl(full.fds[1], F_GETFL);

  EXPECT_EQ(write_all(full.fds[1], "line\n", std::chrono::milliseconds(100)), WRITE_TIMED_OUT);
  EXPECT_EQ(fcntl(full.fds[1], F_GETFL), flags_before);
  // Confirms the premise: the stream was a blocking one, so the timeout above did not come from a
  // flag set while the pipe was filled.
  EXPECT_EQ(flags_before & O_NONBLOCK, 0);
}

TEST(OutputTest, AStalledStreamCostsThePatienceOnceUntilItTakesATextAgain) {
  const FullPipe full;
  FdOutput out(full.fds[1], std::chrono::milliseconds(100));

  const auto first = out.write("first\n");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ErrorKind::Io);
  EXPECT_EQ(first.error().text(),
            "write failed: I/O error: the stream did not take the text within 100 ms");
  // The pipe is still full, but the message now differs: after one timeout the object treats the
  // stream as stalled and does not spend another 100 ms on it.
  const auto second = out.write("second\n");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "write failed: I/O error: the stream is stalled and did not take the text at once");

  full.drain();
  EXPECT_TRUE(out.write("third\n"));
  char buffer[16] = {};
  // Exactly 6 bytes, the length of "third\n", show that neither failed text left a part in the
  // pipe and that the drain took all the filler.
  EXPECT_EQ(read(full.fds[0], buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer), "third\n");
}

TEST(OutputTest, ALongTextReachesASlowReaderWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string text;
  // 300,000 bytes are far more than the 65,536 a Linux pipe holds by default, so the text has to
  // go out in pieces. The numbered rows make a lost, repeated or swapped piece visible.
  for (int i = 0; text.size() < 300'000; ++i) {
    text += "row " + std::to_string(i) + "\n";
  }
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
      // Pausing after each read of at most 4096 bytes lets the writer get ahead and find the pipe
      // full again and again.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  EXPECT_EQ(write_all(fds[1], text, std::chrono::seconds(60)), 0);
  // Closing the write end gives the reader its end of file; joining before that would wait
  // forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, text);
}

TEST(OutputTest, AStreamMadeNonBlockingByTheApplicationIsWaitedFor) {
  const FullPipe full;
  const int flags = fcntl(full.fds[1], F_GETFL);
  // On a full pipe the write now returns EAGAIN instead of blocking. That has to count as a reason
  // to wait: the reader makes room after 100 ms, well within the 60 s of patience, and the result
  // is 0.
  ASSERT_EQ(fcntl(full.fds[1], F_SETFL, flags | O_NONBLOCK), 0);
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    full.drain();
  });
  EXPECT_EQ(write_all(full.fds[1], "line\n", std::chrono::seconds(60)), 0);
  reader.join();
}

int zero_writes = 0;
ssize_t writes_nothing(int, const void*, std::size_t) {
  ++zero_writes;
  return 0;
}

TEST(OutputTest, AWriteThatReturnsZeroIsAnErrorAfterAFewTries) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  zero_writes = 0;
  // With 60 s of patience the error can't stem from the time limit; the count of exactly 3 calls
  // shows that the number of tries ends it.
  EXPECT_EQ(write_all(fds[1], "line\n", std::chrono::seconds(60), &writes_nothing),
            WRITE_TOOK_NOTHING);
  EXPECT_EQ(zero_writes, 3);
  close(fds[0]);
  close(fds[1]);
}

// The misbehaving calls below misbehave only until this moment, then fail with EIO: a write_all
// that ignores its patience ends its test with a wrong answer instead of hanging it.
std::chrono::steady_clock::time_point misbehaving_until;

// When it returns false, errno is already EIO, so a caller has only to return -1. When it returns
// true, the caller sets the errno it wants to simulate.
bool misbehaving() {
  if (std::chrono::steady_clock::now() < misbehaving_until) {
    return true;
  }
  errno = EIO;
  return false;
}

// Reports every descriptor writable and returns at once, ignoring the timeout. A caller that
// retries after it gets no pause from poll and must watch the clock itself.
int polls_writable(pollfd* fds, nfds_t count, int /*timeout_ms*/) {
  if (!misbehaving()) {
    return -1;
  }
  for (nfds_t i = 0; i < count; ++i) {
    fds[i].revents = POLLOUT;
  }
  return static_cast<int>(count);
}

int polls_interrupted(pollfd*, nfds_t, int) {
  if (misbehaving()) {
    errno = EINTR;
  }
  return -1;
}

// Returns -1 in both phases; only errno tells the simulated refusal from the EIO that follows the
// deadline. The interrupted variants work the same way.
ssize_t writes_again(int, const void*, std::size_t) {
  if (misbehaving()) {
    errno = EAGAIN;
  }
  return -1;
}

ssize_t writes_interrupted(int, const void*, std::size_t) {
  if (misbehaving()) {
    errno = EINTR;
  }
  return -1;
}

struct EndlessCase {
  const char* what;
  PollCall poll;
  WriteCall write;
  std::chrono::milliseconds patience;
};

TEST(OutputTest, CallsThatNeverMakeProgressAreGivenUpAfterThePatience) {
  constexpr std::chrono::seconds FUSE{5};
  const EndlessCase cases[] = {
      {"write EAGAIN, poll writable", &polls_writable, &writes_again,
       std::chrono::milliseconds(50)},
      {"write EINTR, poll writable", &polls_writable, &writes_interrupted,
       std::chrono::milliseconds(50)},
      {"poll EINTR", &polls_interrupted, &writes_again, std::chrono::milliseconds(50)},
      {"write EAGAIN, stalled", &polls_writable, &writes_again, std::chrono::milliseconds(0)},
      {"poll EINTR, stalled", &polls_interrupted, &writes_again, std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    misbehaving_until = start + FUSE;
    EXPECT_EQ(write_all(STDOUT_FILENO, "line\n", c.patience, c.write, c.poll), WRITE_TIMED_OUT)
        << c.what;
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound catches giving up too early. It holds trivially for the two cases with a
    // patience of 0, where the upper bound is the one that matters.
    EXPECT_GE(took, c.patience) << c.what;
    EXPECT_LT(took, FUSE) << c.what;
  }
}

// A stream full to the last byte whose poll says writable, as one does when another writer
// (the application's logger) took the room between the poll and the write: the write(2) that
// follows would wait for a reader that never comes, unless it goes through a description that
// cannot block. The stream's own flags stay as they were.
TEST(OutputTest, AStreamThatPolledWritableAndIsFullHoldsATextNoLongerThanThePatience) {
  struct FullSocket {
    FullSocket() {
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return;
      }
      const std::string chunk(4096, 'x');
      // MSG_DONTWAIT applies to a single call, so the socket is filled without changing its flags.
      // The pipe's method would not work here, since Linux does not open sockets through
      // /proc/self/fd.
      while (send(fds[1], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
      }
      while (send(fds[1], "x", 1, MSG_DONTWAIT) > 0) {
      }
    }
    ~FullSocket() {
      close(fds[0]);
      close(fds[1]);
    }
    int fds[2] = {-1, -1};
  };
  const FullPipe pipe;
  const FullSocket socket;
  const std::pair<const char*, int> streams[] = {{"pipe", pipe.fds[1]}, {"socket", socket.fds[1]}};
  for (const auto& [what, fd] : streams) {
    const int flags_before = fcntl(fd, F_GETFL);
    // The deadline lies beyond the 10 s wait below, so poll keeps claiming there is room for as
    // long as the test watches the write.
    misbehaving_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    FdOutput out(fd, std::chrono::milliseconds(100), &polls_writable);
    // Runs in its own thread so that a blocked write can be noticed. The future's destructor waits
    // for the task, and as it is declared after out, the task ends before out is destroyed.
    auto written = std::async(std::launch::async, [&] { return out.write("line\n"); });
    if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << what << ": the write is still blocked";
      // Lets the blocked write(2) go, so that the test ends.
      char buffer[65536];
      while (read(what == std::string("pipe") ? pipe.fds[0] : socket.fds[0], buffer,
                  sizeof buffer) == sizeof buffer) {
      }
      continue;
    }
    const auto result = written.get();
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().text(),
              "write failed: I/O error: the stream did not take the text within 100 ms")
        << what;
    EXPECT_EQ(fcntl(fd, F_GETFL), flags_before) << what;
  }
}

// Answers EAGAIN twice before each write it lets through to write(2); polls EINTR likewise.
int refusals = 0;
ssize_t writes_after_two_refusals(int fd, const void* data, std::size_t size) {
  // The counter also advances on calls that pass: 0 and 1 are refused, 2 goes through, 3 and 4 are
  // refused, 5 goes through.
  if (refusals++ % 3 < 2) {
    errno = EAGAIN;
    return -1;
  }
  return ::write(fd, data, size);
}
int polls_after_two_interruptions(pollfd* fds, nfds_t count, int timeout_ms) {
  if (refusals++ % 3 < 2) {
    errno = EINTR;
    return -1;
  }
  return ::poll(fds, count, timeout_ms);
}

struct RecoveringCase {
  const char* what;
  PollCall poll;
  WriteCall write;
};

TEST(OutputTest, CallsThatRefuseForAWhileStillWriteEverything) {
  const RecoveringCase cases[] = {
      {"write EAGAIN twice", &::poll, &writes_after_two_refusals},
      {"poll EINTR twice", &polls_after_two_interruptions, &::write},
  };
  std::string text;
  // With PIPE_BUF at 4096 the text comes to 12,291 bytes: three full chunks and one of 3 bytes. It
  // fits into an empty pipe of default size, so no reader has to run during the write.
  for (int i = 0; text.size() < 3 * PIPE_BUF; ++i) {
    text += "row " + std::to_string(i) + "\n";
  }
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    refusals = 0;
    EXPECT_EQ(write_all(fds[1], text, std::chrono::seconds(60), c.write, c.poll), 0) << c.what;
    close(fds[1]);
    std::string received;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    EXPECT_EQ(received, text) << c.what;
    // Four chunks of at most PIPE_BUF bytes, each after two refusals.
    EXPECT_EQ(refusals, 4 * 3) << c.what;
  }
}

struct NoWaitCase {
  const char* name;
  bool full;
};

TEST(OutputTest, WritingWithoutWaitingDropsWhatAFullPipeCannotTake) {
  for (const NoWaitCase c : {NoWaitCase{"room", false}, NoWaitCase{"full", true}}) {
    const FullPipe full;
    if (!c.full) {
      full.drain();
    }
    const int flags_before = fcntl(full.fds[1], F_GETFL);
    // For the full pipe, returning at all is the main proof, as a blocking write would hang here.
    write_without_waiting(full.fds[1], "last word\n");
    EXPECT_EQ(fcntl(full.fds[1], F_GETFL), flags_before) << c.name;
    if (!c.full) {
      char buffer[16] = {};
      EXPECT_EQ(read(full.fds[0], buffer, sizeof buffer), 10);
      EXPECT_EQ(std::string(buffer), "last word\n");
    }
  }
}

// The default action of SIGUSR1 would end the process; an empty handler lets the signal interrupt
// the sleep and do nothing else.
extern "C" void ignore_signal(int) {}

TEST(OutputTest, SleepIsNotShortenedBySignals) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: nanosleep returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  // Taken on the test's own thread, so that the signals hit the thread that sleeps and not the one
  // that sends them.
  const pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    // Five signals about 20 ms apart arrive in roughly the first 100 ms of the 300 ms sleep, so
    // each should find it still running.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  sleep_full(std::chrono::milliseconds(300));
  const auto slept = std::chrono::steady_clock::now() - start;
  interrupter.join();
  EXPECT_GE(slept, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace tarnvik
