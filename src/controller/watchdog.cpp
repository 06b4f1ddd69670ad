#include "controller/watchdog.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "output.hpp"
#include "unfinished_file.hpp"

namespace tarnvik::controller {
namespace {

class MonotonicClock final : public WatchdogClock {
 public:
  std::chrono::nanoseconds now() override {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  }
  void sleep_until(std::chrono::nanoseconds when) override {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when);
    const timespec until{static_cast<time_t>(seconds.count()),
                         static_cast<long>((when - seconds).count())};
    // An absolute time: an interruption just sleeps again to the same moment.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
};

class ThisProcessEnd final : public ProcessEnd {
 public:
  void say(std::string_view text) override { write_without_waiting(STDERR_FILENO, text); }
  void end(int status) override {
    // A dump that the deadline cuts short leaves no file behind.
    remove_unfinished_file();
    ::_exit(status);
  }
};

// Small: the thread only waits and formats one line.
constexpr std::size_t WATCHDOG_STACK = 64 * 1024;

void* run_watchdog(void* watchdog) {
  // Named, so that a thread dump of the process (or top -H) tells what it is.
  (void)pthread_setname_np(pthread_self(), "tarnvik-watch");
  static_cast<Watchdog*>(watchdog)->watch();
  return nullptr;
}

void exit_with_ending_status() {
  if (process_watchdog().armed()) {
    remove_unfinished_file();
    ::_exit(ENDING_STATUS);
  }
}

}  // namespace

WatchdogClock& monotonic_clock() {
  static MonotonicClock clock;
  return clock;
}

ProcessEnd& this_process_end() {
  static ThisProcessEnd end;
  return end;
}

Result<std::chrono::nanoseconds> kill_deadline(std::uint64_t seconds) {
  constexpr std::uint64_t most =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000;
  if (seconds > most) {
    return std::unexpected(
        Error::options("killDeadline is too large: at most " + std::to_string(most) + " seconds"));
  }
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

void Watchdog::set_deadline(std::chrono::nanoseconds deadline) {
  const std::lock_guard held(lock_);
  deadline_ = deadline;
}

Result<void> Watchdog::start() {
  const std::lock_guard held(lock_);
  if (started_) {
    return {};
  }
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) {
    return std::unexpected(Error::io("cannot start the killDeadline watchdog", error));
  }
  (void)pthread_attr_setstacksize(&attributes, WATCHDOG_STACK);
  (void)pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // The new thread inherits the mask: every signal stays with the JVM's threads.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, &run_watchdog, this);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    return std::unexpected(Error::io("cannot start the killDeadline watchdog", error));
  }
  started_ = true;
  return {};
}

void Watchdog::arm() noexcept {
  {
    const std::lock_guard held(lock_);
    if (armed_.load(std::memory_order_relaxed)) {
      return;
    }
    armed_at_ = clock_.now();
    armed_.store(true, std::memory_order_release);
  }
  woken_.notify_all();
}

void Watchdog::watch() {
  std::chrono::nanoseconds end_at{};
  std::chrono::nanoseconds deadline{};
  {
    std::unique_lock held(lock_);
    // No timeout: nothing wakes the thread before the ending.
    woken_.wait(held, [&] { return armed_.load(std::memory_order_relaxed); });
    deadline = deadline_;
    end_at = armed_at_ + deadline_;
  }
  if (deadline.count() == 0) {
    return;
  }
  while (clock_.now() < end_at) {
    clock_.sleep_until(end_at);
  }
  // Formatted on the stack: native memory may be what ran out.
  char line[96];
  const int length = std::snprintf(
      line, sizeof line, "\ntarnvik ending current process: killDeadline of %lld seconds passed\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
  process_.say(std::string_view(line, static_cast<std::size_t>(std::max(length, 0))));
  process_.end(ENDING_STATUS);
}

Watchdog& process_watchdog() {
  // Never destroyed: its thread may still be waiting when the process exits.
  static Watchdog* const watchdog = new Watchdog(monotonic_clock(), this_process_end());
  return *watchdog;
}

void hold_exit_during_ending() noexcept {
  if (!process_watchdog().armed()) {
    return;
  }
  for (;;) {
    sleep_full(std::chrono::hours(1));
  }
}

Result<void> start_process_watchdog() {
  if (auto started = process_watchdog().start(); !started) {
    return started;
  }
  static const bool hooked = std::atexit(&exit_with_ending_status) == 0;
  if (!hooked) {
    return std::unexpected(
        Error::io_described("cannot start the killDeadline watchdog", "atexit refused the hook"));
  }
  return {};
}

}  // namespace tarnvik::controller
