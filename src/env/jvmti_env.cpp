#include "env/jvmti_env.hpp"

#include <string_view>

#include "env/checked_call.hpp"
#include "env/jvmti_memory.hpp"
#include "heap/tagger.hpp"
#include "output.hpp"
#include "utf8.hpp"

namespace tarnvik::env {

EventCallbacks EVENT_CALLBACKS;
std::atomic<std::uint32_t> LIVE_HEAP_WALKS{0};

Result<void> JvmTiEnv::on_resource_exhausted(ResourceExhaustedHandler handler,
                                             VmInitHandler vm_init_handler) {
  // Stored first, so that an event delivered as soon as it is enabled finds its handler.
  EVENT_CALLBACKS.resource_exhausted.store(handler, std::memory_order_release);
  EVENT_CALLBACKS.vm_init.store(vm_init_handler, std::memory_order_release);

  jvmtiEventCallbacks callbacks{};
  callbacks.VMInit = &vm_init;
  callbacks.ResourceExhausted = &resource_exhausted;
  if (EVENT_CALLBACKS.gc_env.load(std::memory_order_acquire) == env_) {
    callbacks.GarbageCollectionStart = &garbage_collection_start;
    callbacks.GarbageCollectionFinish = &garbage_collection_finish;
  }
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

Result<void> JvmTiEnv::on_garbage_collection(GarbageCollectionHandler start,
                                             GarbageCollectionHandler finish) {
  jvmtiCapabilities capabilities{};
  if (auto held = TARNVIK_JVMTI(env_, GetCapabilities, &capabilities); !held) {
    return held;
  }
  capabilities.can_generate_garbage_collection_events = 1;
  if (auto added = TARNVIK_JVMTI(env_, AddCapabilities, &capabilities); !added) {
    return added;
  }
  EVENT_CALLBACKS.gc_start.store(start, std::memory_order_release);
  EVENT_CALLBACKS.gc_finish.store(finish, std::memory_order_release);
  EVENT_CALLBACKS.gc_env.store(env_, std::memory_order_release);
  for (const jvmtiEvent event :
       {JVMTI_EVENT_GARBAGE_COLLECTION_START, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH}) {
    if (auto enabled = TARNVIK_JVMTI(env_, SetEventNotificationMode, JVMTI_ENABLE, event, nullptr);
        !enabled) {
      return enabled;
    }
  }
  return {};
}

Result<void> JvmTiEnv::run_agent_thread(JniEnv jni, const char* name, jvmtiStartFunction proc,
                                        void* arg) {
  auto thread_class = jni.find_class("java/lang/Thread");
  if (!thread_class) {
    return std::unexpected(std::move(thread_class.error()));
  }
  LocalRef class_ref(jni, *thread_class);
  auto constructor = jni.get_method_id(*thread_class, "<init>", "(Ljava/lang/String;)V");
  if (!constructor) {
    return std::unexpected(std::move(constructor.error()));
  }
  auto thread = jni.new_object_with_string(*thread_class, *constructor, name);
  if (!thread) {
    return std::unexpected(std::move(thread.error()));
  }
  LocalRef thread_ref(jni, *thread);
  // RunAgentThread makes it a daemon: it never keeps the JVM alive.
  return TARNVIK_JVMTI(env_, RunAgentThread, static_cast<jthread>(*thread), proc, arg,
                       JVMTI_THREAD_NORM_PRIORITY);
}

Result<void> JvmTiEnv::enable_object_tagging() {
  jvmtiCapabilities capabilities{};
  if (auto held = TARNVIK_JVMTI(env_, GetCapabilities, &capabilities); !held) {
    return held;
  }
  capabilities.can_tag_objects = 1;
  return TARNVIK_JVMTI(env_, AddCapabilities, &capabilities);
}

Result<void> JvmTiEnv::tag_loaded_classes(heap::Tag& tagger) {
  jint count = 0;
  jclass* loaded = nullptr;
  if (auto listed = TARNVIK_JVMTI(env_, GetLoadedClasses, &count, &loaded); !listed) {
    return listed;
  }
  // The class references are local references of the calling thread, freed with its local
  // frame. A jint count keeps the tags of a fresh tagger at or below 0x7FFFFFFF, clear of the
  // visited mark.
  JvmtiMemory<jclass> classes(env_, loaded);
  for (jint i = 0; i < count; ++i) {
    char* text = nullptr;
    if (auto named = TARNVIK_JVMTI(env_, GetClassSignature, classes.get()[i], &text, nullptr);
        !named) {
      return named;
    }
    JvmtiMemory<char> signature(env_, text);
    // Modified UTF-8 writes a character beyond U+FFFF as two surrogates, which UTF-8 forbids:
    // they become U+FFFD and the class is still counted.
    const jlong tag =
        tagger.class_tag(utf8_lossy(text == nullptr ? std::string_view() : std::string_view(text)));
    if (auto tagged = TARNVIK_JVMTI(env_, SetTag, classes.get()[i], tag); !tagged) {
      return tagged;
    }
    if (auto released = signature.release(); !released) {
      return released;
    }
  }
  return classes.release();
}

Result<void> JvmTiEnv::traverse_live_heap(ObjectVisitor visitor) {
  LiveHeapWalk walk{visitor, VisitedMark(LIVE_HEAP_WALKS.fetch_add(1))};
  jvmtiHeapCallbacks callbacks{};
  callbacks.heap_reference_callback = &heapReferenceCallback;
  // Filter 0, no class and no initial object: every object reachable from the heap roots.
  return TARNVIK_JVMTI(env_, FollowReferences, 0, nullptr, nullptr, &callbacks, &walk);
}

jint JNICALL heapReferenceCallback(jvmtiHeapReferenceKind /*reference_kind*/,
                                   const jvmtiHeapReferenceInfo* /*reference_info*/,
                                   jlong class_tag, jlong /*referrer_class_tag*/, jlong size,
                                   jlong* tag_ptr, jlong* /*referrer_tag_ptr*/, jint /*length*/,
                                   void* user_data) noexcept {
  const auto& walk = *static_cast<const LiveHeapWalk*>(user_data);
  const jlong tag = *tag_ptr;
  if (walk.mark.is_on(tag)) {
    return 0;
  }
  *tag_ptr = walk.mark.set_on(tag);
  // A class object reached before its instances reports its tag with the mark in it.
  walk.visitor(VisitedMark::class_tag_of(class_tag), size);
  return JVMTI_VISIT_OBJECTS;
}

void JNICALL resource_exhausted(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags,
                                const void* /*reserved*/, const char* /*description*/) noexcept {
  const ResourceExhaustedHandler handler =
      EVENT_CALLBACKS.resource_exhausted.load(std::memory_order_acquire);
  if (handler == nullptr) {
    (void)standard_output().write("No resource exhaustion exit registered\n");
    return;
  }
  handler(jvmti_env, jni_env, flags);
}

void JNICALL garbage_collection_start(jvmtiEnv* jvmti_env) noexcept {
  if (jvmti_env != EVENT_CALLBACKS.gc_env.load(std::memory_order_acquire)) {
    return;
  }
  if (const auto handler = EVENT_CALLBACKS.gc_start.load(std::memory_order_acquire)) {
    handler(jvmti_env);
  }
}

void JNICALL garbage_collection_finish(jvmtiEnv* jvmti_env) noexcept {
  if (jvmti_env != EVENT_CALLBACKS.gc_env.load(std::memory_order_acquire)) {
    return;
  }
  if (const auto handler = EVENT_CALLBACKS.gc_finish.load(std::memory_order_acquire)) {
    handler(jvmti_env);
  }
}

void JNICALL vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread /*thread*/) noexcept {
  const VmInitHandler handler = EVENT_CALLBACKS.vm_init.load(std::memory_order_acquire);
  if (handler != nullptr) {
    handler(jvmti_env, jni_env);
  }
}

}  // namespace tarnvik::env
