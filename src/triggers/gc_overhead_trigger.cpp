#include "triggers/gc_overhead_trigger.hpp"

#include <cerrno>

namespace tarnvik::triggers {

GcOverheadTrigger::GcOverheadTrigger(GcOverhead overhead) : overhead_(std::move(overhead)) {
  // Cannot fail for a semaphore of this process with the value 0.
  (void)sem_init(&crossed_, 0, 0);
}

GcOverheadTrigger::~GcOverheadTrigger() {
  sem_destroy(&crossed_);
}

void GcOverheadTrigger::on_gc_finish() noexcept {
  if (overhead_.on_gc_finish()) {
    (void)sem_post(&crossed_);
  }
}

void GcOverheadTrigger::retire() noexcept {
  retired_.store(true, std::memory_order_release);
  (void)sem_post(&crossed_);
}

std::optional<GcOverheadReading> GcOverheadTrigger::wait_for_crossing() noexcept {
  // A signal handled on this thread is no reason to stop watching.
  int waited = 0;
  do {
    waited = sem_wait(&crossed_);
  } while (waited != 0 && errno == EINTR);
  if (waited != 0 || retired_.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  // Written before the post, which orders it before the wait's return.
  return overhead_.reading();
}

}  // namespace tarnvik::triggers
