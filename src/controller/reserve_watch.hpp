#pragma once

#include <semaphore.h>

#include <atomic>

namespace tarnvik::controller {

// Wakes the agent's thread that gives the reserve's pages back: once the reserve is set aside,
// and after collections, which may have moved it. The GC callback only posts a semaphore, which
// takes no lock that a thread stopped by the pause could hold. The thread looks at most once a
// second, and not at all while no collection runs.
class ReserveWatch {
 public:
  ReserveWatch();
  ReserveWatch(const ReserveWatch&) = delete;
  ReserveWatch& operator=(const ReserveWatch&) = delete;

  // From the GC callback, and once the reserve is set aside.
  void wake() noexcept;
  // Sleeps until woken, then takes every wake-up that came meanwhile; false when the semaphore
  // fails (the thread then ends).
  bool wait() noexcept;
  // Between two looks.
  static void pause() noexcept;
  // Whether a thread was already given this watch; only the first caller gets true.
  bool claim_thread() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }

 private:
  sem_t woken_;
  bool usable_ = false;
  std::atomic<bool> claimed_{false};
};

// The process's one watch: the GC callbacks reach it without the controller's lock.
ReserveWatch& process_reserve_watch();

}  // namespace tarnvik::controller
