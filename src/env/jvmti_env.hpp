#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "env/jni_env.hpp"
#include "env/object_visitor.hpp"
#include "env/visited_mark.hpp"
#include "err.hpp"

namespace tarnvik::heap {
class Tag;
}

namespace tarnvik::env {

// The handlers are noexcept, so that nothing can unwind into the JVM.
using ResourceExhaustedHandler = void (*)(jvmtiEnv* jvmti_env, JNIEnv* jni_env,
                                          jint flags) noexcept;
// Called once when the JVM has finished starting, before any Java code of the application runs.
using VmInitHandler = void (*)(jvmtiEnv* jvmti_env, JNIEnv* jni_env) noexcept;

// Called inside a stop-the-world pause, on the thread that runs the collection: no JNI, no
// allocation, no JVMTI call but the raw monitor functions.
using GarbageCollectionHandler = void (*)(jvmtiEnv* jvmti_env) noexcept;

// What the agent needs from JVMTI, each operation succeeding or returning an Error.
class JvmTI {
 public:
  virtual ~JvmTI() = default;
  // Registers the handler for ResourceExhausted and the one for VMInit, where the actions get
  // ready before any shortage; enables both events for all threads.
  virtual Result<void> on_resource_exhausted(ResourceExhaustedHandler handler,
                                             VmInitHandler vm_init_handler) = 0;
  virtual Result<void> enable_object_tagging() = 0;
  // Gives every loaded class a tag from the tagger, in the order JVMTI lists the classes.
  virtual Result<void> tag_loaded_classes(heap::Tag& tagger) = 0;
  // Calls the visitor once for each object reachable from the heap roots, with the class tag
  // of its class and its size, and leaves the walk's visited mark on it.
  virtual Result<void> traverse_live_heap(ObjectVisitor visitor) = 0;
};

// A copyable one-pointer wrapper of the JVMTI environment; the JVM keeps the environment alive
// for the life of the process.
class JvmTiEnv final : public JvmTI {
 public:
  explicit JvmTiEnv(jvmtiEnv* env) : env_(env) {}

  Result<void> on_resource_exhausted(ResourceExhaustedHandler handler,
                                     VmInitHandler vm_init_handler) override;
  Result<void> enable_object_tagging() override;
  Result<void> tag_loaded_classes(heap::Tag& tagger) override;
  Result<void> traverse_live_heap(ObjectVisitor visitor) override;

  // Adds can_generate_garbage_collection_events (possible only while loading), stores the two
  // handlers and enables GarbageCollectionStart and GarbageCollectionFinish for all threads.
  // Their trampolines go into the callbacks record that on_resource_exhausted installs, so it
  // comes first.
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

// The walks started in this process: the next one marks with VisitedMark(LIVE_HEAP_WALKS).
extern std::atomic<std::uint32_t> LIVE_HEAP_WALKS;

// What a walk hands to its heap-reference callback as user data.
struct LiveHeapWalk {
  ObjectVisitor visitor;
  VisitedMark mark;
};

// The heap-reference callback of the walk: JVMTI reports each reference to an object, so the
// first report counts and marks the object and asks JVMTI to follow its references; every later
// one, and any object already carrying this walk's mark, is passed over. Like every heap
// callback it makes no JNI or JVMTI call.
jint JNICALL heapReferenceCallback(jvmtiHeapReferenceKind reference_kind,
                                   const jvmtiHeapReferenceInfo* reference_info, jlong class_tag,
                                   jlong referrer_class_tag, jlong size, jlong* tag_ptr,
                                   jlong* referrer_tag_ptr, jint length, void* user_data) noexcept;

// What the JVM calls for each ResourceExhausted event.
void JNICALL resource_exhausted(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags,
                                const void* reserved, const char* description) noexcept;

// What the JVM calls for GarbageCollectionStart and GarbageCollectionFinish.
void JNICALL garbage_collection_start(jvmtiEnv* jvmti_env) noexcept;
void JNICALL garbage_collection_finish(jvmtiEnv* jvmti_env) noexcept;

// What the JVM calls once for VMInit. Without a registered handler it does nothing: nothing may
// be printed while the JVM starts.
void JNICALL vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread) noexcept;

}  // namespace tarnvik::env
