#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string_view>

#include "err.hpp"

namespace tarnvik {

// How long one text may wait for its stream: a stream whose reader has stopped reading must not
// hold up the ending.
inline constexpr std::chrono::milliseconds WRITE_PATIENCE{1000};

// What write_all returns besides 0 and an errno.
inline constexpr int WRITE_TIMED_OUT = -1;     // the stream took nothing within the patience
inline constexpr int WRITE_TOOK_NOTHING = -2;  // write(2) kept returning 0

// Writes the whole text, waiting at most `patience` in all: it waits for the stream to be
// writable, then writes at most PIPE_BUF bytes at a time, so that no write(2) waits for room (a
// pipe that polls writable takes PIPE_BUF bytes). Retries on EINTR, EAGAIN and short writes, but
// not past the patience, whatever poll(2) and write(2) answer; a patience of 0 writes only what
// the stream takes at once. The descriptor's flags are never changed: it is the application's
// stream too. Returns 0, an errno, WRITE_TIMED_OUT or WRITE_TOOK_NOTHING.
// `call` stands for write(2) and `poll_call` for poll(2); tests give ones that misbehave.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);
using PollCall = int (*)(pollfd* fds, nfds_t count, int timeout_ms);
int write_all(int fd, std::string_view text, std::chrono::milliseconds patience = WRITE_PATIENCE,
              WriteCall call = &::write, PollCall poll_call = &::poll) noexcept;

// write_all through a description of the stream that cannot block, so that no write(2) waits
// past the patience even after poll(2) said writable (another writer, such as the application's
// logger, can take the room first): for a pipe, a FIFO or a terminal a non-blocking description
// of its own (opened from /proc/self/fd), for a socket send(2) with MSG_DONTWAIT. A regular file,
// or a stream that cannot be opened again, is written as it is; only the watchdog bounds a
// filesystem that stops. The descriptor's own flags are never changed.
int write_all_unblocked(int fd, std::string_view text,
                        std::chrono::milliseconds patience = WRITE_PATIENCE,
                        PollCall poll_call = &::poll) noexcept;

// Writes the text with one attempt that cannot wait: for a pipe, a FIFO or a terminal through a
// non-blocking description of its own (opened from /proc/self/fd), for a socket with
// MSG_DONTWAIT, for a regular file as it is. What does not fit is dropped. For the last word
// before the process ends, where a wait could be endless.
void write_without_waiting(int fd, std::string_view text) noexcept;

// A stream of whole texts. Each write reaches its file descriptor before it returns, so nothing
// is buffered when the process is killed.
class Output {
 public:
  virtual ~Output() = default;
  virtual Result<void> write(std::string_view text) = 0;
};

// A stream on a file descriptor. Once a text has timed out, the stream counts as stalled: later
// texts are written only when it takes them at once, until one succeeds, so that a stuck reader
// costs the ending one patience, not one per line.
// No text waits longer than the patience (write_all_unblocked). `poll_call` stands for poll(2);
// tests give one that misbehaves.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd, std::chrono::milliseconds patience = WRITE_PATIENCE,
                    PollCall poll_call = &::poll)
      : fd_(fd), patience_(patience), poll_call_(poll_call) {}
  Result<void> write(std::string_view text) override;

 private:
  int fd_;
  std::chrono::milliseconds patience_;
  PollCall poll_call_;
  std::atomic<bool> stalled_{false};
};

// The two process streams that the agent writes to.
struct Streams {
  Output& out;
  Output& err;
};

Output& standard_output();
Output& standard_error();
Streams standard_streams();

// Sleeps the whole duration, sleeping the rest again when a signal interrupts it.
void sleep_full(std::chrono::nanoseconds duration) noexcept;

// Report lines on standard output are paced: a pause of 1 ms before each one.
inline constexpr std::chrono::milliseconds REPORT_LINE_PAUSE{1};
Result<void> write_paced(Output& out, std::string_view line);

}  // namespace tarnvik
