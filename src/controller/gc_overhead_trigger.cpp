#include "controller/gc_overhead_trigger.hpp"

namespace tarnvik::controller {

void GcOverheadTrigger::on_gc_finish() noexcept {
  if (!overhead_.on_gc_finish()) {
    return;
  }
  // A failed enter leaves the thread asleep: there is nothing else to do inside a pause.
  if (monitor_.enter() != JVMTI_ERROR_NONE) {
    return;
  }
  crossed_ = true;
  (void)monitor_.notify_all();
  (void)monitor_.exit();
}

std::optional<GcOverheadReading> GcOverheadTrigger::wait_for_crossing() noexcept {
  if (monitor_.enter() != JVMTI_ERROR_NONE) {
    return std::nullopt;
  }
  bool usable = true;
  while (!crossed_ && usable) {
    // An interrupt of this thread is no reason to stop watching.
    const jvmtiError waited = monitor_.wait();
    usable = waited == JVMTI_ERROR_NONE || waited == JVMTI_ERROR_INTERRUPT;
  }
  const bool crossed = crossed_;
  (void)monitor_.exit();
  if (!crossed) {
    return std::nullopt;
  }
  // Written before the notify, under the monitor.
  return overhead_.reading();
}

}  // namespace tarnvik::controller
