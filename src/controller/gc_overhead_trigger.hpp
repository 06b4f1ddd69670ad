#pragma once

#include <optional>

#include "controller/gc_overhead.hpp"
#include "env/raw_monitor.hpp"

namespace tarnvik::controller {

// The GC overhead trigger: the GC callbacks measure, and the collection that crosses the
// threshold wakes the agent's own thread, which sleeps on the raw monitor until then.
class GcOverheadTrigger {
 public:
  GcOverheadTrigger(GcOverhead overhead, env::RawMonitor monitor)
      : overhead_(std::move(overhead)), monitor_(monitor) {}

  // The GC callbacks. Only the crossing takes the monitor, once, to notify: the thread holds
  // it only while it checks whether to go on waiting.
  void on_gc_start() noexcept { overhead_.on_gc_start(); }
  void on_gc_finish() noexcept;

  // Sleeps until the threshold is crossed and gives what was measured; nothing when the
  // monitor fails (the thread then ends, acting on nothing).
  std::optional<GcOverheadReading> wait_for_crossing() noexcept;

 private:
  GcOverhead overhead_;
  env::RawMonitor monitor_;
  bool crossed_ = false;  // guarded by the monitor
};

}  // namespace tarnvik::controller
