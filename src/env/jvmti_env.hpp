#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "env/jni_env.hpp"
#include "err.hpp"

namespace tarnvik::env {

// The handlers are noexcept, so that nothing can unwind into the JVM.
using ResourceExhaustedHandler = void (*)(jvmtiEnv* jvmti_env, JNIEnv* jni_env,
                                          jint flags) noexcept;
// Called once when the JVM has finished starting, before any Java code of the application runs.
using VmInitHandler = void (*)(jvmtiEnv* jvmti_env, JNIEnv* jni_env) noexcept;
// Called on a thread that has just started, before its run(), and on one that ends, after it.
using ThreadStartHandler = void (*)(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread) noexcept;
using ThreadEndHandler = ThreadStartHandler;
// Called on the thread that makes the JVM exit, before the JVM goes down; it may hold the exit.
using VmDeathHandler = void (*)(jvmtiEnv* jvmti_env, JNIEnv* jni_env) noexcept;

// Called inside a stop-the-world pause, on the thread that runs the collection: no JNI, no
// allocation and no JVMTI call. The handlers read the clock and add; a lock here could be held
// by a thread the pause has stopped.
using GarbageCollectionHandler = void (*)(jvmtiEnv* jvmti_env) noexcept;

// A copyable one-pointer wrapper of the JVMTI environment; the JVM keeps the environment alive
// for the life of the process.
class JvmTiEnv {
 public:
  explicit JvmTiEnv(jvmtiEnv* env) : env_(env) {}

  // Registers the handler for ResourceExhausted and the one for VMInit, where the actions get
  // ready before any shortage; enables both events for all threads.
  // The VMDeath handler, when given, is registered and enabled too.
  Result<void> register_event_handlers(ResourceExhaustedHandler handler,
                                       VmInitHandler vm_init_handler,
                                       VmDeathHandler vm_death_handler = nullptr);
  // Stores the handler and enables ThreadStart for all threads; the trampoline is in the record
  // that register_event_handlers installed.
  Result<void> on_thread_start(ThreadStartHandler handler);
  // The same for ThreadEnd.
  Result<void> on_thread_end(ThreadEndHandler handler);
  // The thread's name as UTF-8, each invalid sequence replaced by U+FFFD.
  Result<std::string> thread_name(jthread thread);
  // The names of the platform threads alive, in the order they started, `except` left out;
  // the references made on the way are freed before it returns.
  Result<std::vector<std::string>> live_thread_names(JniEnv jni, jobject except);
  // A global reference to the calling thread.
  Result<jobject> current_thread(JniEnv jni);
  // A global reference to the first platform thread of that name; none when no thread has it.
  Result<jobject> thread_named(JniEnv jni, std::string_view name);
  Result<void> enable_object_tagging();
  // Removes every event callback of this environment: it hears no event any more.
  Result<void> stop_events();
  // A full collection: when it returns, the heap holds what was live.
  Result<void> force_garbage_collection();

  // Adds can_generate_garbage_collection_events (HotSpot grants it at load and in a running JVM
  // alike), stores the two handlers and enables GarbageCollectionStart and
  // GarbageCollectionFinish for all threads. Their trampolines go into the callbacks record that
  // register_event_handlers installs, so this call comes before that one.
  Result<void> on_garbage_collection(GarbageCollectionHandler start,
                                     GarbageCollectionHandler finish);
  // Starts `proc` on a new daemon thread of the JVM (a java.lang.Thread of that name, made
  // through `jni`, the caller's JNI environment).
  Result<void> run_agent_thread(JniEnv jni, const char* name, jvmtiStartFunction proc, void* arg);

  jvmtiEnv* raw() const { return env_; }

 private:
  jvmtiEnv* env_;
};

// The registered handlers. Written on the start-up thread before the event is enabled and read
// by the trampoline on any thread without a lock.
struct EventCallbacks {
  std::atomic<ResourceExhaustedHandler> resource_exhausted{nullptr};
  std::atomic<VmInitHandler> vm_init{nullptr};
  std::atomic<VmDeathHandler> vm_death{nullptr};
  std::atomic<ThreadStartHandler> thread_start{nullptr};
  std::atomic<ThreadEndHandler> thread_end{nullptr};
  // Only the environment that registered them last reaches the GC handlers, so that a second
  // load does not count every collection twice.
  std::atomic<GarbageCollectionHandler> gc_start{nullptr};
  std::atomic<GarbageCollectionHandler> gc_finish{nullptr};
  std::atomic<jvmtiEnv*> gc_env{nullptr};
};
extern EventCallbacks EVENT_CALLBACKS;

// The callbacks record as JVMTI 1.2 defines it: VMInit (50) to VMObjectAlloc (84).
inline constexpr jint EVENT_CALLBACKS_SIZE = 35 * sizeof(void*);
static_assert(offsetof(jvmtiEventCallbacks, VMInit) == 0);
static_assert(offsetof(jvmtiEventCallbacks, ResourceExhausted) == 30 * sizeof(void*));

// The trampolines: what the JVM calls, in the JVM's own signatures. Each passes its event to the
// registered handler of the same name (tarnvik::resource_exhausted for env::resource_exhausted),
// dropping the arguments the handlers do not use.

// What the JVM calls for each ResourceExhausted event.
void JNICALL resource_exhausted(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags,
                                const void* reserved, const char* description) noexcept;

// What the JVM calls for GarbageCollectionStart and GarbageCollectionFinish.
void JNICALL garbage_collection_start(jvmtiEnv* jvmti_env) noexcept;
void JNICALL garbage_collection_finish(jvmtiEnv* jvmti_env) noexcept;

// What the JVM calls once for VMInit. Without a registered handler it does nothing: nothing may
// be printed while the JVM starts.
void JNICALL vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread) noexcept;
// What the JVM calls for ThreadStart and ThreadEnd.
void JNICALL thread_start(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread) noexcept;
void JNICALL thread_end(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread) noexcept;
// What the JVM calls once for VMDeath.
void JNICALL vm_death(jvmtiEnv* jvmti_env, JNIEnv* jni_env) noexcept;

}  // namespace tarnvik::env
