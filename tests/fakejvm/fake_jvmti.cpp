/*
 * Stands in for the JVM's tool interface in tests: the installed table functions work on plain
 * vectors of heap objects, threads and thread groups that the test fills in. They find their fake
 * through the environment pointer and go through record, which logs the call and yields the
 * scripted result they return or act on. A test sets up the state, calls the install functions it
 * needs, runs the agent code against env() and then reads back what was recorded. Heap, thread and
 * group handles are encoded vector indices, so entries must keep their positions while such
 * handles are in use. Tags live in the scripted heap, which is how tagging, walks and iteration
 * see one another's effects.
 */
#include "fakejvm/fake_jvmti.hpp"

#include "env/virtual_threads.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <gtest/gtest.h>

namespace tarnvik::fakejvm {

// The environment points at this object's own table and the owner at the object itself, so a copy
// would still lead back to the original; that is why copying is deleted. Only the address of the
// table is taken here, as it is initialised after the handle.
FakeJvmti::FakeJvmti() : handle{{&table}, this} {}

FakeJvmti& FakeJvmti::of(jvmtiEnv* env) {
  // The cast below turns a pointer to the first member into a pointer to the whole Handle, which
  // the language allows only for a standard-layout type. The environment must therefore stay the
  // first member.
  static_assert(std::is_standard_layout_v<Handle>);
  return *reinterpret_cast<Handle*>(env)->owner;
}

jvmtiError FakeJvmti::record(const char* name) {
  calls.emplace_back(name);
  // Failed calls count too, and counting starts at 1. With results_at[{"SetTag", 2}] set, the
  // first SetTag call falls through to `results`, the second returns the special value and the
  // third falls through again.
  const int nth = ++call_counts[name];
  if (const auto at = results_at.find({name, nth}); at != results_at.end()) {
    return at->second;
  }
  const auto scripted = results.find(name);
  return scripted == results.end() ? JVMTI_ERROR_NONE : scripted->second;
}

namespace {

// A variadic function: lambdas cannot stand in for it.
jvmtiError JNICALL set_event_notification_mode(jvmtiEnv* env, jvmtiEventMode mode, jvmtiEvent event,
                                               jthread thread, ...) {
  // The arguments are stored before the result is looked up, so a test sees them even for a call
  // scripted to fail. A later call overwrites the mode, event and thread, while `enabled_events`
  // only grows: disabling an event does not take it out.
  auto& fake = FakeJvmti::of(env);
  fake.mode = mode;
  fake.event = event;
  fake.thread = thread;
  if (mode == JVMTI_ENABLE) {
    fake.enabled_events.push_back(event);
  }
  return fake.record("SetEventNotificationMode");
}

}  // namespace

void FakeJvmti::install_event_functions() {
  // Table entries are plain function pointers, so these lambdas may not capture `this` and get the
  // fake from the environment instead.
  table.SetEventCallbacks = [](jvmtiEnv* env, const jvmtiEventCallbacks* callbacks, jint size) {
    auto& fake = of(env);
    // Clearing first means that a caller passing a shorter size leaves the callbacks beyond it
    // null instead of keeping those of an earlier call. The copy is also capped at the size of the
    // struct here, should the caller's size be larger.
    fake.callbacks = jvmtiEventCallbacks{};
    if (callbacks != nullptr) {  // null removes every callback
      std::memcpy(&fake.callbacks, callbacks,
                  std::min<std::size_t>(static_cast<std::size_t>(size), sizeof fake.callbacks));
    }
    fake.callbacks_size = size;
    return fake.record("SetEventCallbacks");
  };
  table.SetEventNotificationMode = &set_event_notification_mode;
}

void FakeJvmti::install_capability_functions() {
  table.GetCapabilities = [](jvmtiEnv* env, jvmtiCapabilities* capabilities) {
    auto& fake = of(env);
    *capabilities = fake.held;
    // The output is written whatever the scripted result is, and the same holds for the potential
    // capabilities and the version number below.
    return fake.record("GetCapabilities");
  };
  table.AddCapabilities = [](jvmtiEnv* env, const jvmtiCapabilities* capabilities) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("AddCapabilities");
    // The capabilities are a struct of bit-fields, so they are merged as raw bytes to cover all of
    // them without naming any. A failed call still adds to `requested` but leaves `held` alone:
    // asking for bits 0x03 with 0x04 already held gives 0x07 on success and 0x04 on failure.
    const auto* added = reinterpret_cast<const unsigned char*>(capabilities);
    auto* requested = reinterpret_cast<unsigned char*>(&fake.requested);
    auto* held = reinterpret_cast<unsigned char*>(&fake.held);
    for (std::size_t i = 0; i < sizeof(jvmtiCapabilities); ++i) {
      requested[i] |= added[i];
      held[i] |= result == JVMTI_ERROR_NONE ? added[i] : 0;
    }
    return result;
  };
  table.GetPotentialCapabilities = [](jvmtiEnv* env, jvmtiCapabilities* capabilities) {
    auto& fake = of(env);
    *capabilities = fake.potential;
    return fake.record("GetPotentialCapabilities");
  };
  table.GetVersionNumber = [](jvmtiEnv* env, jint* version) {
    auto& fake = of(env);
    *version = fake.version_number;
    return fake.record("GetVersionNumber");
  };
}

int FakeJvmti::add_class_object(std::string signature, int class_object, jlong size) {
  HeapObject object;
  object.class_object = class_object;
  object.size = size;
  object.signature = std::move(signature);
  heap.push_back(std::move(object));
  // The new object sits at the end, so its index is the size less one. Nothing here erases from
  // the heap, not even a collection, and so earlier indices stay valid.
  return static_cast<int>(heap.size()) - 1;
}

int FakeJvmti::add_instance(int class_object, jlong size, std::vector<int> fields) {
  HeapObject object;
  object.class_object = class_object;
  object.size = size;
  object.fields = std::move(fields);
  heap.push_back(std::move(object));
  return static_cast<int>(heap.size()) - 1;
}

jobject FakeJvmti::handle_of(int index) {
  // Shifted by one so that index 0 does not become a null handle: object 0 is handle 1, object 4
  // is handle 5.
  return reinterpret_cast<jobject>(static_cast<std::intptr_t>(index) + 1);
}

int FakeJvmti::index_of(jobject handle) {
  // A null handle gives -1, which the callers turn into a huge unsigned index that heap.at()
  // rejects with an exception.
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle) - 1);
}

namespace {

// Memory handed out the way JVMTI's Allocate does, remembered until Deallocate.
template <class T>
T* allocate(FakeJvmti& fake, std::size_t count) {
  // At least one element is requested, so an empty list does not depend on what malloc returns for
  // zero bytes. The memory is not initialised; callers fill it.
  void* memory = std::malloc(std::max<std::size_t>(count, 1) * sizeof(T));
  fake.allocated.insert(memory);
  return static_cast<T*>(memory);
}

}  // namespace

void FakeJvmti::install_class_functions() {
  table.GetLoadedClasses = [](jvmtiEnv* env, jint* count, jclass** classes) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("GetLoadedClasses");
    // A failing call leaves the outputs untouched and allocates nothing, so the agent has nothing
    // to hand back.
    if (result != JVMTI_ERROR_NONE) {
      return result;
    }
    *classes = allocate<jclass>(fake, fake.loaded_classes.size());
    // The array follows the real list even when `reported_class_count` is set; that override
    // changes only the number the agent is told.
    for (std::size_t i = 0; i < fake.loaded_classes.size(); ++i) {
      (*classes)[i] = static_cast<jclass>(handle_of(fake.loaded_classes[i]));
    }
    *count = fake.reported_class_count.value_or(static_cast<jint>(fake.loaded_classes.size()));
    return result;
  };
  table.GetClassSignature = [](jvmtiEnv* env, jclass cls, char** signature, char** generic) {
    auto& fake = of(env);
    // Noted before the result is known, so a test can check the request even when the call fails.
    fake.generic_signature_requested = generic != nullptr;
    const jvmtiError result = fake.record("GetClassSignature");
    if (result != JVMTI_ERROR_NONE) {
      return result;
    }
    const std::string& text = fake.heap.at(static_cast<std::size_t>(index_of(cls))).signature;
    *signature = allocate<char>(fake, text.size() + 1);
    // The extra byte is the terminating null, since the agent receives a C string.
    std::memcpy(*signature, text.c_str(), text.size() + 1);
    return result;
  };
  table.SetTag = [](jvmtiEnv* env, jobject object, jlong tag) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("SetTag");
    if (result == JVMTI_ERROR_NONE) {
      fake.heap.at(static_cast<std::size_t>(index_of(object))).tag = tag;
    }
    return result;
  };
  // The functions above hand out memory, so the way to give it back comes with them. Installing it
  // repeatedly just assigns the same entry again.
  install_deallocate();
}

void FakeJvmti::install_agent_threads() {
  table.RunAgentThread = [](jvmtiEnv* env, jthread thread, jvmtiStartFunction body, const void* arg,
                            jint /*priority*/) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("RunAgentThread");
    if (result == JVMTI_ERROR_NONE) {
      // The body is only queued here. JVMTI takes the argument as const but passes it to the start
      // function as non-const, hence the cast.
      fake.agent_threads.push_back({thread, body, const_cast<void*>(arg)});
    }
    return result;
  };
}

void FakeJvmti::run_agent_threads(JNIEnv* jni) {
  // The list is moved out before anything runs because a body may itself start an agent thread.
  // That appends to `agent_threads` without disturbing this loop, and the new thread waits for the
  // next run_agent_threads call.
  const std::vector<AgentThread> started = std::move(agent_threads);
  agent_threads.clear();
  for (const AgentThread& thread : started) {
    thread.body(env(), jni, thread.arg);
  }
}

void FakeJvmti::install_deallocate() {
  table.Deallocate = [](jvmtiEnv* env, unsigned char* memory) {
    auto& fake = of(env);
    fake.deallocated.push_back(memory);
    const jvmtiError result = fake.record("Deallocate");
    // Only memory that came from allocate and is still outstanding is freed, even when a failure
    // is scripted. Null, a foreign pointer or a second release of the same block is merely logged
    // in `deallocated`, so a test can detect it without a double free.
    if (fake.allocated.erase(memory) == 1) {
      std::free(memory);
    }
    return result;
  };
}

namespace {

// Names go out as separate tracked blocks, so the agent must deallocate each one or it remains in
// `allocated`.
char* copied_text(FakeJvmti& fake, const std::string& text) {
  char* copy = allocate<char>(fake, text.size() + 1);
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Threads and groups are handed out as handles of their own, apart from the heap's.
constexpr std::intptr_t THREAD_HANDLES = 0x100000;
// The top frame's method of a thread in Java code and of one in a native method.
const auto JAVA_METHOD = reinterpret_cast<jmethodID>(0x300001);
// These two values are only compared, never dereferenced. GetStackTrace hands one of them out and
// IsMethodNative recognises it.
const auto NATIVE_METHOD = reinterpret_cast<jmethodID>(0x300002);
// The bases are far enough apart that the kinds of handle do not overlap in small worlds: thread 2
// is 0x100002 and group 2 is 0x200002.
constexpr std::intptr_t GROUP_HANDLES = 0x200000;

// A null thread is the calling one, as in JVMTI.
FakeJvmti::Thread& thread_at(FakeJvmti& fake, jthread thread) {
  // A handle of another kind, such as heap handle 5, falls outside the vector once the base is
  // subtracted, and at() throws instead of picking a wrong thread.
  const std::size_t index =
      thread == nullptr
          ? fake.current_thread
          : static_cast<std::size_t>(reinterpret_cast<std::intptr_t>(thread) - THREAD_HANDLES);
  return fake.threads.at(index);
}

}  // namespace

void FakeJvmti::install_thread_functions() {
  install_deallocate();
  table.GetAllThreads = [](jvmtiEnv* env, jint* count, jthread** listed) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("GetAllThreads");
    if (result != JVMTI_ERROR_NONE) {
      return result;
    }
    *listed = allocate<jthread>(fake, fake.threads.size());
    // The array has room for all threads, but the count covers only those listed. Handles keep the
    // vector index, so virtual threads leave gaps: for platform, virtual, platform the result is
    // 0x100000 and 0x100002 with a count of 2.
    jint listed_count = 0;
    for (std::size_t i = 0; i < fake.threads.size(); ++i) {
      if (!fake.threads[i].virtual_thread) {
        (*listed)[listed_count++] =
            reinterpret_cast<jthread>(THREAD_HANDLES + static_cast<std::intptr_t>(i));
      }
    }
    *count = listed_count;
    return result;
  };
  table.GetThreadLocalStorage = [](jvmtiEnv* env, jthread thread, void** data) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("GetThreadLocalStorage");
    if (result == JVMTI_ERROR_NONE) {
      *data = thread_at(fake, thread).storage;
    }
    return result;
  };
  table.SetThreadLocalStorage = [](jvmtiEnv* env, jthread thread, const void* data) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("SetThreadLocalStorage");
    if (result == JVMTI_ERROR_NONE) {
      thread_at(fake, thread).storage = const_cast<void*>(data);
    }
    return result;
  };
  table.GetThreadInfo = [](jvmtiEnv* env, jthread thread, jvmtiThreadInfo* info) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("GetThreadInfo");
    if (result == JVMTI_ERROR_NONE) {
      const Thread& found = thread_at(fake, thread);
      *info = jvmtiThreadInfo{};
      // The struct was zeroed first, so fields not set here, such as the context class loader,
      // read as null or zero.
      info->name = copied_text(fake, found.name);
      info->thread_group =
          reinterpret_cast<jthreadGroup>(GROUP_HANDLES + static_cast<std::intptr_t>(found.group));
    }
    return result;
  };
  table.GetThreadGroupInfo = [](jvmtiEnv* env, jthreadGroup group, jvmtiThreadGroupInfo* info) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("GetThreadGroupInfo");
    if (result == JVMTI_ERROR_NONE) {
      const ThreadGroup& found = fake.thread_groups.at(
          static_cast<std::size_t>(reinterpret_cast<std::intptr_t>(group) - GROUP_HANDLES));
      *info = jvmtiThreadGroupInfo{};
      info->name = copied_text(fake, found.name);
      // A negative parent marks the top group and becomes null, which is where an agent climbing
      // the group chain stops.
      info->parent = found.parent < 0
                         ? nullptr
                         : reinterpret_cast<jthreadGroup>(GROUP_HANDLES +
                                                          static_cast<std::intptr_t>(found.parent));
    }
    return result;
  };
  table.GetCurrentThread = [](jvmtiEnv* env, jthread* thread) {
    auto& fake = of(env);
    *thread =
        reinterpret_cast<jthread>(THREAD_HANDLES + static_cast<std::intptr_t>(fake.current_thread));
    return fake.record("GetCurrentThread");
  };
  env::set_suspend_all_virtual_threads(table, [](jvmtiEnv* env, jint except_count,
                                                 const jthread* except_list) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("SuspendAllVirtualThreads");
    if (result != JVMTI_ERROR_NONE) {
      return result;
    }
    // HotSpot's check of the except list: virtual threads only.
    for (jint i = 0; i < except_count; ++i) {
      // The whole except list is checked before any thread is touched, so a rejected call suspends
      // nothing and leaves `virtual_threads_suspended_except` as it was.
      if (!thread_at(fake, except_list[i]).virtual_thread) {
        return JVMTI_ERROR_INVALID_THREAD;
      }
    }
    // Copied because the list belongs to the caller and may be gone when the test looks at it.
    fake.virtual_threads_suspended_except =
        std::vector<jthread>(except_list, except_list + except_count);
    for (std::size_t i = 0; i < fake.threads.size(); ++i) {
      const auto handle = reinterpret_cast<jthread>(THREAD_HANDLES + static_cast<std::intptr_t>(i));
      // Platform threads are skipped, and a virtual thread that is already suspended just stays so
      // without an error, unlike in SuspendThread.
      if (fake.threads[i].virtual_thread && std::find(except_list, except_list + except_count,
                                                      handle) == except_list + except_count) {
        fake.threads[i].suspended = true;
      }
    }
    return result;
  });
  table.GetThreadState = [](jvmtiEnv* env, jthread thread, jint* state) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("GetThreadState");
    if (result != JVMTI_ERROR_NONE) {
      return result;
    }
    // Suspension and native execution are kept as separate flags and merged into the state only
    // here, so SuspendThread and ResumeThread need not edit the state bits the test chose.
    const Thread& found = thread_at(fake, thread);
    *state = found.state | (found.suspended ? JVMTI_THREAD_STATE_SUSPENDED : 0) |
             (found.in_native_method ? JVMTI_THREAD_STATE_IN_NATIVE : 0);
    return result;
  };
  table.GetStackTrace = [](jvmtiEnv* env, jthread thread, jint start, jint max,
                           jvmtiFrameInfo* frames, jint* count) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("GetStackTrace");
    if (result != JVMTI_ERROR_NONE) {
      return result;
    }
    if (start != 0 || max < 1) {
      // The failure is recorded without ending the test, so an error still has to be returned to
      // the agent. A `max` above 1 is accepted but yields just the one frame.
      ADD_FAILURE() << "GetStackTrace asked for more than the top frame";
      return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    }
    frames[0] = jvmtiFrameInfo{};
    frames[0].method = thread_at(fake, thread).in_native_method ? NATIVE_METHOD : JAVA_METHOD;
    *count = 1;
    return result;
  };
  table.IsMethodNative = [](jvmtiEnv* env, jmethodID method, jboolean* is_native) {
    auto& fake = of(env);
    *is_native = method == NATIVE_METHOD ? JNI_TRUE : JNI_FALSE;
    return fake.record("IsMethodNative");
  };
  table.SuspendThread = [](jvmtiEnv* env, jthread thread) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("SuspendThread");
    if (result != JVMTI_ERROR_NONE) {
      return result;
    }
    Thread& found = thread_at(fake, thread);
    // Suspensions do not nest: a second one is refused and changes nothing, so a single resumption
    // is enough to let the thread go.
    if (found.suspended) {
      return JVMTI_ERROR_THREAD_SUSPENDED;
    }
    found.suspended = true;
    return result;
  };
  table.ResumeThread = [](jvmtiEnv* env, jthread thread) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("ResumeThread");
    if (result != JVMTI_ERROR_NONE) {
      return result;
    }
    Thread& found = thread_at(fake, thread);
    if (!found.suspended) {
      return JVMTI_ERROR_THREAD_NOT_SUSPENDED;
    }
    found.suspended = false;
    // The count drops with each resumption made in native code, and the one that finds it at 0
    // moves the thread back to Java code. Starting from 1, the first resumption lowers it to 0 and
    // the second clears the flag. A negative count is tested first and stays as it is, so that
    // thread remains in native code.
    if (found.in_native_method && found.leaves_native_after >= 0 &&
        found.leaves_native_after-- == 0) {
      found.in_native_method = false;
    }
    return result;
  };

  table.SuspendThreadList = [](jvmtiEnv* env, jint count, const jthread* list,
                               jvmtiError* results) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("SuspendThreadList");
    if (result != JVMTI_ERROR_NONE) {
      return result;
    }
    // Errors of single threads go into `results` while the call as a whole still succeeds, so
    // callers must check both. A thread listed twice gets no error for its first entry and
    // JVMTI_ERROR_THREAD_SUSPENDED for the second.
    for (jint i = 0; i < count; ++i) {
      Thread& thread = thread_at(fake, list[i]);
      results[i] = thread.suspended ? JVMTI_ERROR_THREAD_SUSPENDED : JVMTI_ERROR_NONE;
      thread.suspended = true;
    }
    return result;
  };
}

namespace {

// Reports one reference to `object` and, like HotSpot, queues the object for a visit of its own
// fields the first time an answer asks for it. False once the callback aborts the walk.
bool report(FakeJvmti& fake, int object, std::vector<bool>& queued, std::vector<int>& pending) {
  auto& target = fake.heap.at(static_cast<std::size_t>(object));
  // Read before the callback runs, so the report shows the class tag as it was passed even if the
  // callback then changes tags.
  const jlong class_tag =
      target.class_object < 0 ? 0 : fake.heap.at(static_cast<std::size_t>(target.class_object)).tag;
  jlong referrer_tag = 0;
  // The callback receives the address of the object's real tag, so what it writes there persists
  // after the walk. The reference info is null and must not be read. The callback must not add
  // heap objects either, as `target` refers into the vector and is used again afterwards.
  const jint answer = fake.heap_callbacks.heap_reference_callback(
      JVMTI_HEAP_REFERENCE_FIELD, nullptr, class_tag, 0, target.size, &target.tag, &referrer_tag,
      -1, const_cast<void*>(fake.user_data));
  fake.reports.push_back({object, class_tag, target.size, answer});
  if ((answer & JVMTI_VISIT_ABORT) != 0) {
    return false;
  }
  // Marking on queueing makes cycles end. If root A refers to B and B back to A, the reports are
  // A, B and A again, but the fields of A are visited just once. An answer without
  // JVMTI_VISIT_OBJECTS leaves the object unmarked, so a later reference can still queue it.
  if ((answer & JVMTI_VISIT_OBJECTS) != 0 && !queued[static_cast<std::size_t>(object)]) {
    queued[static_cast<std::size_t>(object)] = true;
    pending.push_back(object);
  }
  return true;
}

jvmtiError JNICALL follow_references(jvmtiEnv* env, jint heap_filter, jclass klass,
                                     jobject initial_object, const jvmtiHeapCallbacks* callbacks,
                                     const void* user_data) {
  auto& fake = FakeJvmti::of(env);
  // The arguments are kept before the result is known, so failing calls can be inspected too. The
  // callbacks are copied by value and must not be null.
  fake.heap_filter = heap_filter;
  fake.walk_class = klass;
  fake.initial_object = initial_object;
  fake.heap_callbacks = *callbacks;
  fake.user_data = user_data;
  const jvmtiError result = fake.record("FollowReferences");
  if (const auto array = fake.byte_arrays.find(initial_object);
      array != fake.byte_arrays.end() && result == JVMTI_ERROR_NONE) {
    // Such an array has no entry in the scripted heap, so it gets a throwaway tag and class tag 0.
    // Its size in bytes equals its element count because the elements are bytes.
    jlong tag = 0;
    if (fake.heap_callbacks.array_primitive_value_callback != nullptr) {
      (void)fake.heap_callbacks.array_primitive_value_callback(
          0, array->second.second, &tag, array->second.second, JVMTI_PRIMITIVE_TYPE_BYTE,
          array->second.first, const_cast<void*>(user_data));
    }
    return result;
  }
  if (fake.heap_callbacks.heap_reference_callback == nullptr) {
    return result;
  }
  // Sized once for the walk, with one mark for each heap index.
  std::vector<bool> queued(fake.heap.size(), false);
  std::vector<int> pending;
  for (const int root : fake.roots) {
    if (!report(fake, root, queued, pending)) {
      return result;
    }
  }
  // The last object queued is visited first. With roots 1 and 2 both accepted, both roots are
  // reported, then the fields of 2 and whatever they lead to, and only then the fields of 1.
  while (!pending.empty()) {
    const int object = pending.back();
    pending.pop_back();
    for (const int field : fake.heap.at(static_cast<std::size_t>(object)).fields) {
      if (!report(fake, field, queued, pending)) {
        return result;
      }
    }
  }
  return result;
}

}  // namespace

void FakeJvmti::install_heap_walk() {
  table.FollowReferences = &follow_references;
}

namespace {

jvmtiError JNICALL force_garbage_collection(jvmtiEnv* env) {
  auto& fake = FakeJvmti::of(env);
  const jvmtiError result = fake.record("ForceGarbageCollection");
  // The hook runs even for a call scripted to fail, and before reachability is computed, so roots
  // or objects it changes count in this collection.
  if (fake.on_collection) {
    fake.on_collection();
  }
  if (result != JVMTI_ERROR_NONE) {
    return result;
  }
  std::vector<bool> reached(fake.heap.size(), false);
  std::vector<int> pending(fake.roots.begin(), fake.roots.end());
  while (!pending.empty()) {
    const int object = pending.back();
    pending.pop_back();
    // An object can be pending several times, as it is marked when taken out rather than when put
    // in. Skipping marked ones keeps cycles from looping forever.
    if (reached[static_cast<std::size_t>(object)]) {
      continue;
    }
    reached[static_cast<std::size_t>(object)] = true;
    const auto& held = fake.heap.at(static_cast<std::size_t>(object));
    pending.insert(pending.end(), held.fields.begin(), held.fields.end());
    // An object keeps its class alive, so a class that no root or field names survives as long as
    // an instance of it is reachable. The walk of FollowReferences, by contrast, does not report
    // this link.
    if (held.class_object >= 0) {
      pending.push_back(held.class_object);
    }
  }
  for (std::size_t i = 0; i < fake.heap.size(); ++i) {
    // Collected objects are flagged, not erased, so the indices of the others do not shift. The
    // flag is never cleared here: adding a root later does not bring an object back.
    fake.heap[i].collected = fake.heap[i].collected || !reached[i];
  }
  return result;
}

jvmtiError JNICALL iterate_through_heap(jvmtiEnv* env, jint heap_filter, jclass klass,
                                        const jvmtiHeapCallbacks* callbacks,
                                        const void* user_data) {
  auto& fake = FakeJvmti::of(env);
  fake.heap_filter = heap_filter;
  fake.walk_class = klass;
  fake.heap_callbacks = *callbacks;
  fake.user_data = user_data;
  const jvmtiError result = fake.record("IterateThroughHeap");
  if (fake.before_iteration) {
    // The counter was already raised by record, so the first call passes 1. Objects added by the
    // hook are included, since the loop below starts afterwards.
    fake.before_iteration(fake.call_counts["IterateThroughHeap"]);
  }
  if (result != JVMTI_ERROR_NONE || callbacks->heap_iteration_callback == nullptr) {
    return result;
  }
  for (std::size_t i = 0; i < fake.heap.size(); ++i) {
    auto& object = fake.heap[i];
    if (object.collected) {
      continue;
    }
    const jlong class_tag = object.class_object < 0
                                ? 0
                                : fake.heap.at(static_cast<std::size_t>(object.class_object)).tag;
    // Logged before the callback, so the object whose answer aborts the iteration is listed as
    // well.
    fake.iterated.emplace_back(static_cast<int>(i), class_tag);
    // The callback can set the object's tag through the pointer, and GetTag then returns the new
    // value. The length of -1 says that the object is not an array.
    const jint answer = callbacks->heap_iteration_callback(class_tag, object.size, &object.tag, -1,
                                                           const_cast<void*>(user_data));
    if ((answer & JVMTI_VISIT_ABORT) != 0) {
      break;
    }
  }
  return result;
}

}  // namespace

void FakeJvmti::install_heap_iteration() {
  table.ForceGarbageCollection = &force_garbage_collection;
  table.IterateThroughHeap = &iterate_through_heap;
  // Reads the same field that SetTag and the heap callbacks write. On a scripted failure the
  // caller's variable is left as it was.
  table.GetTag = [](jvmtiEnv* env, jobject object, jlong* tag) {
    auto& fake = of(env);
    const jvmtiError result = fake.record("GetTag");
    if (result == JVMTI_ERROR_NONE) {
      *tag = fake.heap.at(static_cast<std::size_t>(index_of(object))).tag;
    }
    return result;
  };
}

}  // namespace tarnvik::fakejvm
