#include "env/jvmti_env.hpp"

#include "env/checked_call.hpp"
#include "output.hpp"

namespace tarnvik::env {

EventCallbacks EVENT_CALLBACKS;

Result<void> JvmTiEnv::on_resource_exhausted(ResourceExhaustedHandler handler,
                                             VmInitHandler vm_init_handler) {
  // Stored first, so that an event delivered as soon as it is enabled finds its handler.
  EVENT_CALLBACKS.resource_exhausted.store(handler, std::memory_order_release);
  EVENT_CALLBACKS.vm_init.store(vm_init_handler, std::memory_order_release);

  jvmtiEventCallbacks callbacks{};
  callbacks.VMInit = &vm_init;
  callbacks.ResourceExhausted = &resource_exhausted;
  if (auto set = TARNVIK_JVMTI(env_, SetEventCallbacks, &callbacks, EVENT_CALLBACKS_SIZE); !set) {
    return set;
  }
  if (auto enabled = TARNVIK_JVMTI(env_, SetEventNotificationMode, JVMTI_ENABLE,
                                   JVMTI_EVENT_RESOURCE_EXHAUSTED, nullptr);
      !enabled) {
    return enabled;
  }
  return TARNVIK_JVMTI(env_, SetEventNotificationMode, JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr);
}

Result<void> JvmTiEnv::enable_object_tagging() {
  jvmtiCapabilities capabilities{};
  if (auto held = TARNVIK_JVMTI(env_, GetCapabilities, &capabilities); !held) {
    return held;
  }
  capabilities.can_tag_objects = 1;
  return TARNVIK_JVMTI(env_, AddCapabilities, &capabilities);
}

void JNICALL resource_exhausted(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags,
                                const void* /*reserved*/, const char* /*description*/) {
  const ResourceExhaustedHandler handler =
      EVENT_CALLBACKS.resource_exhausted.load(std::memory_order_acquire);
  if (handler == nullptr) {
    (void)standard_output().write("No resource exhaustion exit registered\n");
    return;
  }
  handler(jvmti_env, jni_env, flags);
}

void JNICALL vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread /*thread*/) {
  const VmInitHandler handler = EVENT_CALLBACKS.vm_init.load(std::memory_order_acquire);
  if (handler != nullptr) {
    handler(jvmti_env, jni_env);
  }
}

}  // namespace tarnvik::env
