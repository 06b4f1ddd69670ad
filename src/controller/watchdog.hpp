#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "clock.hpp"
#include "err.hpp"
#include "process.hpp"

namespace tarnvik::controller {

// Ends the process with ENDING_STATUS when the deadline has passed after the ending began,
// whatever the ending is doing by then. Its thread is created at load, before any shortage (a
// thread cannot be created once threads have run out), blocks without waking until the ending
// begins, and never touches the JVM.
class Watchdog {
 public:
  Watchdog(MonotonicClock& clock, Process& process) : clock_(clock), process_(process) {}

  // The deadline of the next ending; zero for none. A later load replaces it.
  void set_deadline(std::chrono::nanoseconds deadline);
  // Starts the thread, once; later calls do nothing. The thread blocks every signal, so that
  // the JVM's signals go to the JVM's threads.
  Result<void> start();
  // The ending begins: the first call starts the deadline and wakes the thread. Never waits
  // beyond a short lock that only this object takes.
  void arm() noexcept;
  bool armed() const noexcept { return armed_.load(std::memory_order_acquire); }

  // The thread's work: waits until armed, then until the deadline, then has its last word and
  // ends the process. Returns only when the deadline is off.
  void watch();

 private:
  MonotonicClock& clock_;
  Process& process_;
  std::mutex lock_;
  std::condition_variable woken_;
  std::chrono::nanoseconds deadline_{};  // guarded by lock_; set from the options at load
  std::chrono::nanoseconds armed_at_{};  // guarded by lock_
  std::atomic<bool> armed_{false};
  bool started_ = false;  // guarded by lock_
};

// The one watchdog of the process, on the real clock and the real process.
Watchdog& process_watchdog();

// Once the ending has begun, never returns: the ending ends the process itself, and the process
// watchdog does at killDeadline. For the JVM's VMDeath, which comes on the thread that makes the
// JVM exit (SIGTERM's handler, System.exit, Runtime.halt, the main thread's return) before the
// JVM goes down, so that the report, the thread dump and 137 still come.
void hold_exit_during_ending() noexcept;

// Starts the process watchdog's thread and, once, an exit hook: a JVM that exits by itself
// after the ending has begun (the main thread returns, System.exit, Runtime.halt) exits with
// ENDING_STATUS instead of its own status.
Result<void> start_process_watchdog();

}  // namespace tarnvik::controller
