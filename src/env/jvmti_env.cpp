/*
 * Connects the JVM's event callbacks to the agent's handlers and wraps the JVMTI calls for
 * threads, capabilities and collections. Handlers sit in one process-wide set of atomics:
 * registration stores them with release order, and the trampolines at the end load them with
 * acquire order on whichever thread the event arrives. An event gets through only when its
 * trampoline is in the installed callbacks record, its notification is enabled and its handler is
 * stored. The record is built from what is stored at that moment, so the handlers for collections
 * and native method binding are registered before the general registration. JVMTI failures come
 * back as a Result.
 */
#include "env/jvmti_env.hpp"

#include <string_view>
#include <utility>

#include "env/checked_call.hpp"
#include "env/jvmti_memory.hpp"
#include "env/local_frame.hpp"
#include "output.hpp"
#include "utf8.hpp"

namespace tarnvik::env {

// Shared by all environments of the process, so a later registration from another environment
// replaces the handlers of the earlier one. Only the GC pair is tied to one environment, through
// gc_env.
EventCallbacks EVENT_CALLBACKS;

// Call this after on_garbage_collection and on_native_method_bind, because it decides from their
// stored values which trampolines go into the record. A failure part way returns at once and
// leaves the handlers stored and the events enabled so far.
Result<void> JvmTiEnv::register_event_handlers(ResourceExhaustedHandler handler,
                                               VmInitHandler vm_init_handler,
                                               VmDeathHandler vm_death_handler) {
  // Stored first, so that an event delivered as soon as it is enabled finds its handler.
  EVENT_CALLBACKS.resource_exhausted.store(handler, std::memory_order_release);
  EVENT_CALLBACKS.vm_init.store(vm_init_handler, std::memory_order_release);
  EVENT_CALLBACKS.vm_death.store(vm_death_handler, std::memory_order_release);

  // Zeroed, so an event without a trampoline below has a null entry and is not delivered even if
  // enabled. JVMTI copies the record, which is why a local variable is enough.
  jvmtiEventCallbacks callbacks{};
  callbacks.VMInit = &vm_init;
  callbacks.ResourceExhausted = &resource_exhausted;
  // The ThreadStart and ThreadEnd trampolines go in only along with a VMDeath handler. Without
  // one, on_thread_start and on_thread_end would enable events that reach no callback.
  if (vm_death_handler != nullptr) {
    callbacks.VMDeath = &vm_death;
    callbacks.ThreadStart = &thread_start;
    callbacks.ThreadEnd = &thread_end;
  }
  // True only if this same environment was the last to register GC handlers; another one leaves
  // the two entries null.
  if (EVENT_CALLBACKS.gc_env.load(std::memory_order_acquire) == env_) {
    callbacks.GarbageCollectionStart = &garbage_collection_start;
    callbacks.GarbageCollectionFinish = &garbage_collection_finish;
  }
  if (EVENT_CALLBACKS.native_method_bind.load(std::memory_order_acquire) != nullptr) {
    callbacks.NativeMethodBind = &native_method_bind;
  }
  // Replaces the whole record of this environment, not single entries. The size limits what the
  // JVM reads to 35 pointers, 280 bytes where a pointer has 8, even if the jvmti.h used for the
  // build declares a longer struct.
  if (auto set = TARNVIK_JVMTI(env_, SetEventCallbacks, &callbacks, EVENT_CALLBACKS_SIZE); !set) {
    return set;
  }
  if (auto enabled = TARNVIK_JVMTI(env_, SetEventNotificationMode, JVMTI_ENABLE,
                                   JVMTI_EVENT_RESOURCE_EXHAUSTED, nullptr);
      !enabled) {
    return enabled;
  }
  if (auto enabled =
          TARNVIK_JVMTI(env_, SetEventNotificationMode, JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr);
      !enabled || vm_death_handler == nullptr) {
    return enabled;
  }
  return TARNVIK_JVMTI(env_, SetEventNotificationMode, JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr);
}

// Needs the record that register_event_handlers installs with a VMDeath handler. The handler is
// stored before the event is enabled, so the first thread to start already finds it.
Result<void> JvmTiEnv::on_thread_start(ThreadStartHandler handler) {
  EVENT_CALLBACKS.thread_start.store(handler, std::memory_order_release);
  return TARNVIK_JVMTI(env_, SetEventNotificationMode, JVMTI_ENABLE, JVMTI_EVENT_THREAD_START,
                       nullptr);
}

Result<void> JvmTiEnv::on_thread_end(ThreadEndHandler handler) {
  EVENT_CALLBACKS.thread_end.store(handler, std::memory_order_release);
  return TARNVIK_JVMTI(env_, SetEventNotificationMode, JVMTI_ENABLE, JVMTI_EVENT_THREAD_END,
                       nullptr);
}

// GetThreadInfo also hands out local references to the thread group and the context class loader.
// They stay in the caller's frame, so a caller that loops over threads needs a local frame around
// the loop.
Result<std::string> JvmTiEnv::thread_name(jthread thread) {
  jvmtiThreadInfo info{};
  TARNVIK_TRY(read, TARNVIK_JVMTI(env_, GetThreadInfo, thread, &info));
  // JVMTI allocated the name, so this owner gives it back through the same environment once the
  // text has been copied. It is declared after the check because a failed call leaves nothing to
  // release.
  const JvmtiMemory<char> name(env_, info.name);
  return utf8_lossy(info.name == nullptr ? "" : info.name);
}

namespace {

// Calls `visit` with each platform thread alive and its name, in the order they started, until it
// answers true; the references made on the way are freed before it returns.
template <class Visit>
Result<void> visit_live_threads(JvmTiEnv jvmti, JniEnv jni, Visit&& visit) {
  // Room for what is made on the way; JVMTI adds a reference per thread beyond it.
  constexpr jint LOCAL_FRAME_CAPACITY = 16;
  // Covers the thread references from GetAllThreads as well as those thread_name leaves behind. A
  // visitor that wants to keep a thread must take a global reference before the frame ends.
  TARNVIK_TRY(frame, LocalFrame::push(jni.raw(), LOCAL_FRAME_CAPACITY));
  jint count = 0;
  jthread* listed = nullptr;
  TARNVIK_TRY(all, TARNVIK_JVMTI(jvmti.raw(), GetAllThreads, &count, &listed));
  const JvmtiMemory<jthread> threads(jvmti.raw(), listed);
  for (jint i = 0; i < count; ++i) {
    // A thread that ended since it was listed has no name to give.
    if (auto name = jvmti.thread_name(threads.get()[i]); name && visit(threads.get()[i], *name)) {
      break;
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> JvmTiEnv::live_thread_names(JniEnv jni, jobject except) {
  std::vector<std::string> names;
  TARNVIK_TRY(visited, visit_live_threads(*this, jni, [&](jthread thread, std::string& name) {
                // Compared with IsSameObject because two references to one thread can have
                // different values. A null `except` leaves nobody out.
                if (except == nullptr || !jni.is_same_object(thread, except)) {
                  names.push_back(std::move(name));
                }
                // Never asks to stop, so the walk covers the whole list.
                return false;
              }));
  return names;
}

Result<jobject> JvmTiEnv::current_thread(JniEnv jni) {
  // The frame frees the reference that JVMTI hands out.
  TARNVIK_TRY(frame, LocalFrame::push(jni.raw(), 1));
  jthread self = nullptr;
  TARNVIK_TRY(got, TARNVIK_JVMTI(env_, GetCurrentThread, &self));
  // Made while the local reference is still valid; the global one survives the end of the frame,
  // and the caller has to delete it.
  return jni.new_global_ref(self);
}

Result<jobject> JvmTiEnv::thread_named(JniEnv jni, std::string_view name) {
  // Stays a successful null when no thread matches, so the caller must tell three outcomes apart:
  // an error, null, and a reference it then owns.
  Result<jobject> found = nullptr;
  TARNVIK_TRY(visited, visit_live_threads(*this, jni, [&](jthread thread, const std::string& its) {
                if (its != name) {
                  return false;
                }
                // A failure to make the global reference ends the search too and is returned as
                // the result, so it is not mistaken for a missing thread.
                found = jni.new_global_ref(thread);
                return true;
              }));
  return found;
}

Result<void> JvmTiEnv::on_garbage_collection(GarbageCollectionHandler start,
                                             GarbageCollectionHandler finish) {
  // Starts from the capabilities already held and adds one bit. If the JVM refuses it, the
  // function returns before anything is stored, and gc_env keeps its former value.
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
  // Stored after both handlers: a trampoline that reads this environment here with acquire order
  // is sure to see the handlers written before it.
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

// Must precede register_event_handlers, which installs the trampoline only if it finds a handler
// stored here.
Result<void> JvmTiEnv::on_native_method_bind(NativeMethodBindHandler handler) {
  jvmtiCapabilities capabilities{};
  if (auto held = TARNVIK_JVMTI(env_, GetCapabilities, &capabilities); !held) {
    return held;
  }
  capabilities.can_generate_native_method_bind_events = 1;
  if (auto added = TARNVIK_JVMTI(env_, AddCapabilities, &capabilities); !added) {
    return added;
  }
  EVENT_CALLBACKS.native_method_bind.store(handler, std::memory_order_release);
  return TARNVIK_JVMTI(env_, SetEventNotificationMode, JVMTI_ENABLE, JVMTI_EVENT_NATIVE_METHOD_BIND,
                       nullptr);
}

// Builds the java.lang.Thread through its String constructor and leaves it unstarted, as
// RunAgentThread does the starting. That call works only in the live phase, so not before VMInit.
// `name` must not be null, and `arg` goes to `proc` as it is, so what it points to must last as
// long as the new thread uses it.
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
  // Frees only the local reference; once started, the thread is kept reachable by the JVM.
  LocalRef thread_ref(jni, *thread);
  // RunAgentThread makes it a daemon: it never keeps the JVM alive.
  return TARNVIK_JVMTI(env_, RunAgentThread, static_cast<jthread>(*thread), proc, arg,
                       JVMTI_THREAD_NORM_PRIORITY);
}

Result<void> JvmTiEnv::stop_events() {
  // A null record removes all callbacks, whichever events are enabled.
  return TARNVIK_JVMTI(env_, SetEventCallbacks, nullptr, 0);
}

// Object tags can be set and read in this environment only once this capability is held; a refusal
// by the JVM is returned as the error.
Result<void> JvmTiEnv::enable_object_tagging() {
  jvmtiCapabilities capabilities{};
  if (auto held = TARNVIK_JVMTI(env_, GetCapabilities, &capabilities); !held) {
    return held;
  }
  capabilities.can_tag_objects = 1;
  return TARNVIK_JVMTI(env_, AddCapabilities, &capabilities);
}

Result<void> JvmTiEnv::force_garbage_collection() {
  return TARNVIK_JVMTI(env_, ForceGarbageCollection);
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
  // With environments A and B registered in that order, gc_env holds B: one collection calls this
  // for both, A's call returns here, and the handler runs once.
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

// The handler gets `new_address` unchanged and may write another function's address through it,
// which the JVM then binds in place of `address`.
void JNICALL native_method_bind(jvmtiEnv* jvmti_env, JNIEnv* /*jni_env*/, jthread /*thread*/,
                                jmethodID method, void* address, void** new_address) noexcept {
  const NativeMethodBindHandler handler =
      EVENT_CALLBACKS.native_method_bind.load(std::memory_order_acquire);
  if (handler != nullptr) {
    handler(jvmti_env, method, address, new_address);
  }
}

void JNICALL vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread /*thread*/) noexcept {
  // Loaded once into a local, so the null check and the call use the same pointer even if another
  // registration stores a new one in between.
  const VmInitHandler handler = EVENT_CALLBACKS.vm_init.load(std::memory_order_acquire);
  if (handler != nullptr) {
    handler(jvmti_env, jni_env);
  }
}

void JNICALL thread_start(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread) noexcept {
  const ThreadStartHandler handler = EVENT_CALLBACKS.thread_start.load(std::memory_order_acquire);
  if (handler != nullptr) {
    handler(jvmti_env, jni_env, thread);
  }
}

void JNICALL thread_end(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread) noexcept {
  const ThreadEndHandler handler = EVENT_CALLBACKS.thread_end.load(std::memory_order_acquire);
  if (handler != nullptr) {
    handler(jvmti_env, jni_env, thread);
  }
}

void JNICALL vm_death(jvmtiEnv* jvmti_env, JNIEnv* jni_env) noexcept {
  const VmDeathHandler handler = EVENT_CALLBACKS.vm_death.load(std::memory_order_acquire);
  if (handler != nullptr) {
    handler(jvmti_env, jni_env);
  }
}

}  // namespace tarnvik::env
