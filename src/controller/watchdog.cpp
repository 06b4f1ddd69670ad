#include "controller/watchdog.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "output.hpp"

namespace tarnvik::controller {
namespace {

// Small: the thread only waits and formats one line.
constexpr std::size_t WATCHDOG_STACK = 64 * 1024;

void* run_watchdog(void* watchdog) {
  // Named for top -H, ps -L and /proc/<pid>/task/*/comm. A JVM thread dump does not list it: a
  // plain pthread, never attached to the JVM.
  (void)pthread_setname_np(pthread_self(), "tarnvik-watch");
  static_cast<Watchdog*>(watchdog)->watch();
  return nullptr;
}

void exit_with_ending_status() {
  if (process_watchdog().armed()) {
    this_process().exit_now(ENDING_STATUS);
  }
}

}  // namespace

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
  process_.exit_now(ENDING_STATUS);
}

Watchdog& process_watchdog() {
  // Never destroyed: its thread may still be waiting when the process exits.
  static Watchdog* const watchdog = new Watchdog(monotonic_clock(), this_process());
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
