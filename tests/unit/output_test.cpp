#include "output.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace tarnvik {
namespace {

TEST(OutputTest, EachWriteReachesTheDescriptorAtOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdOutput out(fds[1]);
  ASSERT_TRUE(out.write("\nResource exhaustion event.\n"));

  // Nothing buffered: the bytes are in the pipe before anything else happens.
  char buffer[64] = {};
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
  signal(SIGPIPE, SIG_IGN);
  FdOutput out(fds[1]);
  const auto written = out.write("line\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "write failed: I/O error: Broken pipe (os error 32)");
  close(fds[1]);
}

extern "C" void ignore_signal(int) {}

TEST(OutputTest, SleepIsNotShortenedBySignals) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: nanosleep returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  const pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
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
