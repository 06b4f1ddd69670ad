/*
 * Keeps one Java byte array alive through a global reference, and drops it when the heap needs the
 * room. The reference and its size are atomics, so these calls take no lock.
 */
#include "controller/early_reserve.hpp"

#include <algorithm>

#include "env/platform_beans.hpp"

namespace tarnvik::controller {
Result<void> EarlyReserve::set_aside(env::JniEnv jni) {
  if (array_.load(std::memory_order_acquire) != nullptr || given_up()) {
    return {};
  }
  TARNVIK_TRY(max, env::max_memory(jni));
  // A maximum heap of 8 MiB gives 512 KiB; from 16 MiB up it is the full 1 MiB.
  const std::uint64_t length = std::min(EARLY_RESERVE_BYTES, *max / 16);
  if (length == 0) {
    return {};
  }
  TARNVIK_TRY(array, jni.new_global_byte_array(static_cast<jsize>(length)));
  bytes_.store(length, std::memory_order_release);
  array_.store(*array, std::memory_order_release);
  if (given_up()) {
    // An event came while the array was made.
    release(jni);
  }
  return {};
}

void EarlyReserve::release(env::JniEnv jni) noexcept {
  // The exchange hands the reference to one caller, so it is deleted once however many threads
  // release.
  if (const jobject array = array_.exchange(nullptr, std::memory_order_acq_rel)) {
    bytes_.store(0, std::memory_order_release);
    jni.delete_global_ref(array);
  }
}

void EarlyReserve::give_up(env::JniEnv jni) noexcept {
  given_up_.store(true, std::memory_order_release);
  release(jni);
}

EarlyReserve& process_early_reserve() {
  // Never destroyed: an event may reach it while the process exits.
  static EarlyReserve* const reserve = new EarlyReserve;
  return *reserve;
}

}  // namespace tarnvik::controller
