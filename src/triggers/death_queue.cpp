/*
 * A mutex-guarded FIFO in which each push wakes at most one blocked consumer.
 */
#include "triggers/death_queue.hpp"

#include <utility>

namespace tarnvik::triggers {

void DeathQueue::push(ThreadDeath death) {
  {
    const std::lock_guard held(lock_);
    deaths_.push_back(std::move(death));
  }
  pushed_.notify_one();
}

ThreadDeath DeathQueue::wait_next() {
  std::unique_lock held(lock_);
  // Testing the deque under the lock catches deaths pushed earlier and ignores spurious wake-ups.
  pushed_.wait(held, [this] { return !deaths_.empty(); });
  ThreadDeath next = std::move(deaths_.front());
  deaths_.pop_front();
  return next;
}

}  // namespace tarnvik::triggers
