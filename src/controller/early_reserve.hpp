#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>

#include "env/jni_env.hpp"
#include "err.hpp"

namespace tarnvik::controller {

// A little Java heap set aside first thing in the preparation, before any class it needs is
// loaded: a service that fills its heap at once would leave the preparation no room for them.
// The event that finds the preparation still running gives it up, from its own thread and
// without the controller's lock, so that the preparation finishes while that event waits for
// it; the preparation needs a few hundred KiB of heap.
class EarlyReserve {
 public:
  EarlyReserve() = default;
  EarlyReserve(const EarlyReserve&) = delete;
  EarlyReserve& operator=(const EarlyReserve&) = delete;

  // EARLY_RESERVE_BYTES, within a sixteenth of the heap (Runtime.maxMemory, whose class the JVM
  // has loaded before VMInit); a second call keeps the first.
  Result<void> set_aside(env::JniEnv jni);
  // Lets the room go, from any thread; later calls do nothing.
  void release(env::JniEnv jni) noexcept;
  // Lets the room go for an event that came while the preparation ran: the preparation then
  // sets no reserve of its own, which would take the room back.
  void give_up(env::JniEnv jni) noexcept;
  bool given_up() const { return given_up_.load(std::memory_order_acquire); }
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_acquire); }

 private:
  std::atomic<jobject> array_{nullptr};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> given_up_{false};
};

inline constexpr std::uint64_t EARLY_RESERVE_BYTES = 1024 * 1024;

// The process's one early reserve: the events reach it without the controller's lock.
EarlyReserve& process_early_reserve();

}  // namespace tarnvik::controller
