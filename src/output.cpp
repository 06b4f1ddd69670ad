#include "output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace tarnvik {

namespace {

// write(2) returning 0 for a non-empty text is not an error the kernel names, and not progress.
constexpr int MAX_EMPTY_WRITES = 3;

// write(2) answered EAGAIN to a stream that polled writable: a short pause, not a busy loop.
constexpr std::chrono::milliseconds REFUSED_PAUSE{5};

// A description of the stream's own that never blocks, or -1 where none can be had: no /proc, a
// FIFO without a reader, no descriptor left.
int open_non_blocking(int fd) noexcept {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

ssize_t send_without_waiting(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

std::string patience_text(std::chrono::milliseconds patience) {
  if (patience.count() == 0) {
    return "the stream is stalled and did not take the text at once";
  }
  return "the stream did not take the text within " + std::to_string(patience.count()) + " ms";
}

}  // namespace

int write_all(int fd, std::string_view text, std::chrono::milliseconds patience, WriteCall call,
              PollCall poll_call) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + patience;
  // A pass without progress ends the wait once the patience is spent: poll's timeout alone does
  // not, when poll keeps being interrupted or says writable to a write that takes nothing.
  const auto spent = [&] { return Clock::now() >= deadline; };
  int empty_writes = 0;
  while (!text.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{fd, POLLOUT, 0};
    const int polled = poll_call(&ready, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (polled < 0) {
      if (errno == EINTR) {
        if (spent()) {
          return WRITE_TIMED_OUT;
        }
        continue;
      }
      return errno;
    }
    if (polled == 0) {
      return WRITE_TIMED_OUT;
    }
    if ((ready.revents & POLLNVAL) != 0) {
      return EBADF;
    }
    // POLLERR and POLLHUP fall through: the write names the error.
    const ssize_t written = call(fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    if (written < 0) {
      // EAGAIN: the application made the stream non-blocking, or another writer took the room
      // first; wait for it again, within the same patience.
      const int error = errno;
      if (error != EINTR && error != EAGAIN) {
        return error;
      }
      if (spent()) {
        return WRITE_TIMED_OUT;
      }
      if (error == EAGAIN) {
        sleep_full(
            std::clamp<std::chrono::nanoseconds>(deadline - Clock::now(), {}, REFUSED_PAUSE));
      }
      continue;
    }
    if (written == 0) {
      if (++empty_writes == MAX_EMPTY_WRITES) {
        return WRITE_TOOK_NOTHING;
      }
      if (spent()) {
        return WRITE_TIMED_OUT;
      }
      continue;
    }
    empty_writes = 0;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

void write_without_waiting(int fd, std::string_view text) noexcept {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return;
  }
  if (S_ISREG(status.st_mode)) {
    // A file takes what it is given without waiting for a reader.
    (void)!::write(fd, text.data(), text.size());
    return;
  }
  if (S_ISSOCK(status.st_mode)) {
    (void)::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  // A description of our own, so that O_NONBLOCK never reaches the application's. A FIFO
  // without a reader refuses the open, which is fine: nobody would read the text.
  const int own = open_non_blocking(fd);
  if (own < 0) {
    return;
  }
  (void)!::write(own, text.data(), text.size());
  ::close(own);
}

int write_all_unblocked(int fd, std::string_view text, std::chrono::milliseconds patience,
                        PollCall poll_call) noexcept {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || S_ISREG(status.st_mode)) {
    // A file takes what it is given without waiting for a reader; a descriptor that fstat
    // refuses gets its error named by the write.
    return write_all(fd, text, patience, &::write, poll_call);
  }
  if (S_ISSOCK(status.st_mode)) {
    return write_all(fd, text, patience, &send_without_waiting, poll_call);
  }
  const int own = open_non_blocking(fd);
  if (own < 0) {
    return write_all(fd, text, patience, &::write, poll_call);
  }
  const int result = write_all(own, text, patience, &::write, poll_call);
  ::close(own);
  return result;
}

Result<void> FdOutput::write(std::string_view text) {
  const auto patience =
      stalled_.load(std::memory_order_relaxed) ? std::chrono::milliseconds(0) : patience_;
  const int error = write_all_unblocked(fd_, text, patience, poll_call_);
  if (error == WRITE_TIMED_OUT) {
    stalled_.store(true, std::memory_order_relaxed);
    return std::unexpected(Error::io_described("write failed", patience_text(patience)));
  }
  stalled_.store(false, std::memory_order_relaxed);
  if (error == WRITE_TOOK_NOTHING) {
    return std::unexpected(Error::io_described(
        "write failed", "write(2) wrote nothing, " + std::to_string(MAX_EMPTY_WRITES) + " times"));
  }
  if (error != 0) {
    return std::unexpected(Error::io("write failed", error));
  }
  return {};
}

Output& standard_output() {
  static FdOutput out(STDOUT_FILENO);
  return out;
}

Output& standard_error() {
  static FdOutput err(STDERR_FILENO);
  return err;
}

Streams standard_streams() {
  return Streams{standard_output(), standard_error()};
}

void sleep_full(std::chrono::nanoseconds duration) noexcept {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec remaining{static_cast<time_t>(seconds.count()),
                     static_cast<long>((duration - seconds).count())};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

Result<void> write_paced(Output& out, std::string_view line) {
  sleep_full(REPORT_LINE_PAUSE);
  return out.write(line);
}

}  // namespace tarnvik
