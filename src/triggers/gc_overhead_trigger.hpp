#pragma once

#include <semaphore.h>

#include <atomic>
#include <optional>

#include "triggers/gc_overhead.hpp"

namespace tarnvik::triggers {

// The GC overhead trigger: the GC callbacks measure, and the collection that crosses the
// threshold wakes the agent's own thread, which sleeps until then.
//
// The wake-up is a semaphore, not a raw monitor: the crossing is posted on the VM thread inside
// the pause, and a monitor that the sleeping thread held while it stopped for that very
// safepoint would never be free. sem_post takes no lock that anyone else can hold.
class GcOverheadTrigger {
 public:
  explicit GcOverheadTrigger(GcOverhead overhead);
  ~GcOverheadTrigger();
  GcOverheadTrigger(const GcOverheadTrigger&) = delete;
  GcOverheadTrigger& operator=(const GcOverheadTrigger&) = delete;

  // The GC callbacks.
  void on_gc_start() noexcept { overhead_.on_gc_start(); }
  void on_gc_finish() noexcept;

  // Sleeps until the threshold is crossed and gives what was measured; nothing when the
  // semaphore fails (the thread then ends, acting on nothing).
  std::optional<GcOverheadReading> wait_for_crossing() noexcept;
  // A later load replaced the trigger: its thread wakes and ends, acting on nothing.
  void retire() noexcept;

 private:
  GcOverhead overhead_;
  sem_t crossed_;
  std::atomic<bool> retired_{false};
};

}  // namespace tarnvik::triggers
