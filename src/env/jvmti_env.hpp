#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstddef>

#include "err.hpp"

namespace tarnvik::env {

using ResourceExhaustedHandler = void (*)(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags);
// Called once when the JVM has finished starting, before any Java code of the application runs.
using VmInitHandler = void (*)(jvmtiEnv* jvmti_env, JNIEnv* jni_env);

// What the agent needs from JVMTI, each operation succeeding or returning an Error.
class JvmTI {
 public:
  virtual ~JvmTI() = default;
  // Registers the handler for ResourceExhausted and the one for VMInit, where the actions get
  // ready before any shortage; enables both events for all threads.
  virtual Result<void> on_resource_exhausted(ResourceExhaustedHandler handler,
                                             VmInitHandler vm_init_handler) = 0;
  virtual Result<void> enable_object_tagging() = 0;
};

// A copyable one-pointer wrapper of the JVMTI environment; the JVM keeps the environment alive
// for the life of the process.
class JvmTiEnv final : public JvmTI {
 public:
  explicit JvmTiEnv(jvmtiEnv* env) : env_(env) {}

  Result<void> on_resource_exhausted(ResourceExhaustedHandler handler,
                                     VmInitHandler vm_init_handler) override;
  Result<void> enable_object_tagging() override;

  jvmtiEnv* raw() const { return env_; }

 private:
  jvmtiEnv* env_;
};

// The registered handlers. Written on the start-up thread before the event is enabled and read
// by the trampoline on any thread without a lock.
struct EventCallbacks {
  std::atomic<ResourceExhaustedHandler> resource_exhausted{nullptr};
  std::atomic<VmInitHandler> vm_init{nullptr};
};
extern EventCallbacks EVENT_CALLBACKS;

// The callbacks record as JVMTI 1.2 defines it: VMInit (50) to VMObjectAlloc (84).
inline constexpr jint EVENT_CALLBACKS_SIZE = 35 * sizeof(void*);
static_assert(offsetof(jvmtiEventCallbacks, VMInit) == 0);
static_assert(offsetof(jvmtiEventCallbacks, ResourceExhausted) == 30 * sizeof(void*));

// What the JVM calls for each ResourceExhausted event.
void JNICALL resource_exhausted(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags,
                                const void* reserved, const char* description);

// What the JVM calls once for VMInit. Without a registered handler it does nothing: nothing may
// be printed while the JVM starts.
void JNICALL vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread);

}  // namespace tarnvik::env
