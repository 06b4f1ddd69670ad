#include "agent.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "agentcontroller/controller.hpp"
#include "env/checked_call.hpp"
#include "env/jvmti_env.hpp"
#include "fatal.hpp"

namespace tarnvik {
namespace {

struct StaticContext {
  std::mutex lock;
  std::unique_ptr<agentcontroller::AgentController> controller;  // guarded by lock
};

// Created on first use and never destroyed, so that no exit-time destructor races with a
// thread still inside an event.
StaticContext& STATIC_CONTEXT() {
  static StaticContext* const context = new StaticContext;
  return *context;
}

std::unique_lock<std::mutex> lock_context() {
  try {
    return std::unique_lock(STATIC_CONTEXT().lock);
  } catch (...) {
    fatal("static lock was not acquired");
  }
}

// Set while this thread handles an event: an action's own Java call that exhausts a resource
// again raises a nested event here, which must not wait for the lock this thread holds.
thread_local bool handling_event = false;

}  // namespace

jint agent_on_load(JavaVM* vm, char* options, Streams streams) {
  jvmtiEnv* jvmti = nullptr;
  const jint got = TARNVIK_CALL(vm, GetEnv, reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_USED);
  if (got != JNI_OK) {
    (void)streams.err.write("ERROR: GetEnv failed: " + std::to_string(got) + "\n");
    return JNI_ERR;
  }

  auto controller = agentcontroller::AgentController::create(jvmti, options, streams);
  if (!controller) {
    return controller.error();
  }
  {
    const auto held = lock_context();
    STATIC_CONTEXT().controller = std::move(*controller);
  }

  if (auto registered = env::JvmTiEnv(jvmti).on_resource_exhausted(&resource_exhausted, &vm_init);
      !registered) {
    return registered.error().code();
  }
  return JNI_OK;
}

void resource_exhausted(jvmtiEnv* /*jvmti_env*/, JNIEnv* jni_env, jint flags) {
  if (handling_event) {
    return;
  }
  handling_event = true;
  try {
    const auto held = lock_context();
    if (auto& controller = STATIC_CONTEXT().controller) {
      controller->on_oom(env::JniEnv(jni_env), flags);
    }
  } catch (...) {
    // Nothing may unwind into the JVM. This is native memory running out under our own feet;
    // the JVM goes on with the event as if we had not been there.
    (void)write_all(2, "ERROR: tarnvik could not handle a resource exhaustion event\n");
  }
  handling_event = false;
}

void vm_init(jvmtiEnv* /*jvmti_env*/, JNIEnv* jni_env) {
  if (handling_event) {
    return;
  }
  // The preparation runs Java code, which may itself exhaust the heap: the nested event must
  // return at once instead of waiting for the lock this thread holds. An event on another thread
  // waits until the preparation is done, which never waits on that thread.
  handling_event = true;
  try {
    const auto held = lock_context();
    if (auto& controller = STATIC_CONTEXT().controller) {
      controller->prepare(env::JniEnv(jni_env));
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch)
    // Nothing is printed while the JVM starts, and nothing may unwind into it; the events do
    // their own look-ups.
  }
  handling_event = false;
}

}  // namespace tarnvik
