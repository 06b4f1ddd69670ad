#include "env/virtual_threads.hpp"

#include <bit>
#include <cstddef>
#include <cstring>

#include "env/checked_call.hpp"

namespace tarnvik::env {
namespace {

// The byte and the bit of can_support_virtual_threads: the bitfield right after
// can_generate_sampled_object_alloc_events, found from where the compiler put that named one.
struct BitPlace {
  std::size_t byte;
  unsigned char mask;
};

BitPlace find_virtual_threads_bit() {
  jvmtiCapabilities before{};
  before.can_generate_sampled_object_alloc_events = 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&before);
  for (std::size_t i = 0; i < sizeof before; ++i) {
    if (bytes[i] != 0) {
      const int bit = std::countr_zero(bytes[i]);
      return bit == 7 ? BitPlace{i + 1, 1} : BitPlace{i, static_cast<unsigned char>(2u << bit)};
    }
  }
  return {0, 0};
}

const BitPlace& virtual_threads_bit() {
  static const BitPlace place = find_virtual_threads_bit();
  return place;
}

}  // namespace

bool can_support_virtual_threads(const jvmtiCapabilities& capabilities) {
  const BitPlace& place = virtual_threads_bit();
  return (reinterpret_cast<const unsigned char*>(&capabilities)[place.byte] & place.mask) != 0;
}

void set_can_support_virtual_threads(jvmtiCapabilities& capabilities) {
  const BitPlace& place = virtual_threads_bit();
  reinterpret_cast<unsigned char*>(&capabilities)[place.byte] |= place.mask;
}

// Entries are counted from 1, as jvmti.h numbers its functions in the table.
constexpr std::size_t SUSPEND_ALL_VIRTUAL_THREADS_OFFSET =
    (SUSPEND_ALL_VIRTUAL_THREADS_ENTRY - 1) * sizeof(void*);
static_assert(sizeof(jvmtiInterface_1_) >=
              SUSPEND_ALL_VIRTUAL_THREADS_OFFSET + sizeof(SuspendAllVirtualThreadsFunction));

namespace {

// JNI 21's IsVirtualThread, the entry right after GetModule: past the end of the table that the
// headers of JDK 17 describe, so it is read only from a JVM of 21 or later.
using IsVirtualThreadFunction = jboolean(JNICALL*)(JNIEnv* env, jobject object);
constexpr std::size_t IS_VIRTUAL_THREAD_OFFSET = sizeof(JNINativeInterface_);
static_assert(offsetof(JNINativeInterface_, GetModule) + sizeof(void*) == IS_VIRTUAL_THREAD_OFFSET);

bool jvm_has_virtual_threads(jvmtiEnv* jvmti) {
  jint version = 0;
  return TARNVIK_JVMTI(jvmti, GetVersionNumber, &version) &&
         (version & ~JVMTI_VERSION_MASK_MICRO) >= JVMTI_VERSION_WITH_VIRTUAL_THREADS;
}

}  // namespace

bool is_virtual_thread(jvmtiEnv* jvmti, JNIEnv* jni) {
  if (jvmti == nullptr || jni == nullptr || !jvm_has_virtual_threads(jvmti)) {
    return false;
  }
  jthread self = nullptr;
  if (!TARNVIK_JVMTI(jvmti, GetCurrentThread, &self) || self == nullptr) {
    return false;
  }
  IsVirtualThreadFunction function = nullptr;
  std::memcpy(&function,
              reinterpret_cast<const unsigned char*>(jni->functions) + IS_VIRTUAL_THREAD_OFFSET,
              sizeof function);
  const bool is_virtual =
      checked_call(jni, function, "IsVirtualThread function not found", self) == JNI_TRUE;
  // JVMTI made the reference in the event's own frame, which the event fills no further.
  TARNVIK_CALL(jni, DeleteLocalRef, self);
  return is_virtual;
}

SuspendAllVirtualThreadsFunction suspend_all_virtual_threads_of(jvmtiEnv* env) {
  SuspendAllVirtualThreadsFunction function = nullptr;
  std::memcpy(
      &function,
      reinterpret_cast<const unsigned char*>(env->functions) + SUSPEND_ALL_VIRTUAL_THREADS_OFFSET,
      sizeof function);
  return function;
}

void set_suspend_all_virtual_threads(jvmtiInterface_1_& table,
                                     SuspendAllVirtualThreadsFunction function) {
  std::memcpy(reinterpret_cast<unsigned char*>(&table) + SUSPEND_ALL_VIRTUAL_THREADS_OFFSET,
              &function, sizeof function);
}

}  // namespace tarnvik::env
