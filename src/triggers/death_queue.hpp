#pragma once

#include <jni.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace tarnvik::triggers {

// A thread that an OutOfMemoryError ended, waiting to be judged: did another of its family
// stand in for it?
struct ThreadDeath {
  std::string name;
  std::uint64_t ended_ns = 0;  // monotonic clock
  jint flags = 0;              // those of the thread's own last shortage
  jobject thread = nullptr;    // a global reference, which the judge deletes
};

// Hands the ends of threads over from their ThreadEnd events to the thread that judges them, so
// that the dying thread does not wait for its own replacement: a supervisor that joins it
// before starting another could not.
class DeathQueue {
 public:
  void push(ThreadDeath death);
  // The oldest death not yet judged; blocks until there is one.
  ThreadDeath wait_next();

 private:
  std::mutex lock_;
  std::condition_variable pushed_;
  std::deque<ThreadDeath> deaths_;  // guarded by lock_
};

}  // namespace tarnvik::triggers
