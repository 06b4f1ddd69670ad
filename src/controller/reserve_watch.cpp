#include "controller/reserve_watch.hpp"

#include <cerrno>
#include <ctime>

namespace tarnvik::controller {

ReserveWatch::ReserveWatch() : usable_(sem_init(&woken_, 0, 0) == 0) {}

void ReserveWatch::wake() noexcept {
  if (usable_) {
    int value = 0;
    // One wake-up pending is enough; a GC-heavy JVM posts thousands.
    if (sem_getvalue(&woken_, &value) == 0 && value > 0) {
      return;
    }
    (void)sem_post(&woken_);
  }
}

bool ReserveWatch::wait() noexcept {
  if (!usable_) {
    return false;
  }
  while (sem_wait(&woken_) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  while (sem_trywait(&woken_) == 0) {
  }
  return true;
}

void ReserveWatch::pause() noexcept {
  timespec left{1, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

ReserveWatch& process_reserve_watch() {
  // Never destroyed: a GC callback may reach it while the process exits.
  static ReserveWatch* const watch = new ReserveWatch;
  return *watch;
}

}  // namespace tarnvik::controller
