#pragma once

#include <jvmti.h>

#include <utility>

#include "env/checked_call.hpp"
#include "err.hpp"

namespace tarnvik::env {

// Owns memory that JVMTI allocated and hands it back with Deallocate: through release() where
// the result matters, and from the destructor on every other way out, failures included.
template <class T>
class JvmtiMemory {
 public:
  JvmtiMemory(jvmtiEnv* env, T* memory) noexcept : env_(env), memory_(memory) {}
  JvmtiMemory(const JvmtiMemory&) = delete;
  JvmtiMemory& operator=(const JvmtiMemory&) = delete;
  ~JvmtiMemory() {
    if (memory_ != nullptr) {
      // Already on a failure path: the first error is the one reported.
      (void)TARNVIK_CALL(env_, Deallocate, reinterpret_cast<unsigned char*>(memory_));
    }
  }

  T* get() const noexcept { return memory_; }

  Result<void> release() {
    T* const memory = std::exchange(memory_, nullptr);
    return TARNVIK_JVMTI(env_, Deallocate, reinterpret_cast<unsigned char*>(memory));
  }

 private:
  jvmtiEnv* env_;
  T* memory_;
};

}  // namespace tarnvik::env
