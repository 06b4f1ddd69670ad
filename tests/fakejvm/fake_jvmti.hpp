#pragma once

#include <jvmti.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarnvik::fakejvm {

// A JVMTI environment whose function table tests fill. Every entry starts null; the recording
// functions of install_*() log their name in `calls` and return the result scripted in
// `results` (JVMTI_ERROR_NONE when none is).
struct FakeJvmti {
  FakeJvmti();
  FakeJvmti(const FakeJvmti&) = delete;
  FakeJvmti& operator=(const FakeJvmti&) = delete;

  jvmtiEnv* env() { return &handle.environment; }
  static FakeJvmti& of(jvmtiEnv* env);

  // Logs the call and returns its scripted result.
  jvmtiError record(const char* name);

  // SetEventCallbacks, SetEventNotificationMode.
  void install_event_functions();
  // GetCapabilities, AddCapabilities (which adds to `held` and `requested`),
  // GetPotentialCapabilities, GetVersionNumber.
  void install_capability_functions();
  // GetLoadedClasses, GetClassSignature, SetTag and Deallocate over `heap`, with the memory they
  // hand out tracked in `allocated`.
  void install_class_functions();
  void install_deallocate();
  // GetAllThreads (platform threads only, as HotSpot), GetThreadInfo, GetThreadGroupInfo,
  // Get/SetThreadLocalStorage, GetCurrentThread, GetThreadState, GetStackTrace, IsMethodNative,
  // SuspendThread, SuspendThreadList, ResumeThread and SuspendAllVirtualThreads
  // over `threads` and `thread_groups`, with Deallocate.
  void install_thread_functions();
  // FollowReferences over `heap`: it walks the whole heap from `roots` as HotSpot does, then
  // returns its scripted result; from an initial object in `byte_arrays`, that array alone.
  void install_heap_walk();
  // ForceGarbageCollection, which collects every object that `roots` do not reach, and
  // IterateThroughHeap over the objects not collected, in index order; both return their
  // scripted result, and a failing IterateThroughHeap reports nothing. Also GetTag.
  void install_heap_iteration();
  // RunAgentThread, which keeps the thread's body in `agent_threads` for run_agent_threads.
  void install_agent_threads();
  // Runs, on the calling thread, the bodies of the agent threads started so far, and forgets
  // them: the test decides when a started thread gets to run.
  void run_agent_threads(JNIEnv* jni);

  // A scripted heap. Objects are named by their index; a class object is one with a signature.
  struct HeapObject {
    int class_object = -1;  // the object that is its class; -1 for none (class tag 0)
    jlong size = 0;
    jlong tag = 0;
    std::string signature;    // what GetClassSignature returns for it
    std::vector<int> fields;  // the objects it refers to, in order
    bool collected = false;   // removed by ForceGarbageCollection
  };
  // Add an object and return its index. A class object's class is java.lang.Class, if added.
  int add_class_object(std::string signature, int class_object, jlong size);
  int add_instance(int class_object, jlong size, std::vector<int> fields = {});
  static jobject handle_of(int index);
  static int index_of(jobject handle);

  // Live threads and their groups; the calling thread is threads[current_thread].
  struct ThreadGroup {
    std::string name;
    int parent = -1;  // index into thread_groups; -1 for the top group
  };
  struct Thread {
    std::string name;
    int group = 0;
    void* storage = nullptr;
    bool suspended = false;
    bool virtual_thread = false;
    // Running a native method, its top frame: it goes on while suspended until it calls back
    // into the JVM. Each resumption lets it run on a little; after this many it is back in Java
    // code, -1 for never (blocked in a read).
    bool in_native_method = false;
    int leaves_native_after = -1;
    // The state's Java-level bits: runnable unless the test says otherwise.
    jint state = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE;
  };
  std::vector<ThreadGroup> thread_groups;
  std::vector<Thread> threads;
  std::size_t current_thread = 0;

  // The environment handed out, with the way back from it to this fake.
  struct Handle {
    jvmtiEnv environment;
    FakeJvmti* owner;
  } handle;
  jvmtiInterface_1_ table{};
  std::vector<std::string> calls;
  std::map<std::string, jvmtiError> results;
  // The result of the n-th call (from 1) of a function, ahead of `results`.
  std::map<std::pair<std::string, int>, jvmtiError> results_at;
  std::map<std::string, int> call_counts;

  // What the recording functions saw, and what GetCapabilities reports as held.
  jvmtiEventCallbacks callbacks{};
  jint callbacks_size = -1;
  jvmtiEventMode mode{};
  jvmtiEvent event{};
  jthread thread = reinterpret_cast<jthread>(0x1);
  std::vector<jvmtiEvent> enabled_events;  // every event enabled, in order
  jvmtiCapabilities held{};
  jvmtiCapabilities requested{};  // every capability asked for, over all calls
  jvmtiCapabilities potential{};
  jint version_number = 0x30110000;  // JVMTI of JDK 17
  // The except list of SuspendAllVirtualThreads, once called.
  std::optional<std::vector<jthread>> virtual_threads_suspended_except;

  // The agent threads started and not yet run.
  struct AgentThread {
    jthread thread;
    jvmtiStartFunction body;
    void* arg;
  };
  std::vector<AgentThread> agent_threads;

  // The heap, the classes GetLoadedClasses lists in order, the roots of the walk.
  std::vector<HeapObject> heap;
  std::vector<int> loaded_classes;
  std::optional<jint> reported_class_count;  // a count other than loaded_classes.size()
  std::vector<int> roots;
  // JVMTI memory not yet handed back, and what Deallocate received, in order.
  std::set<const void*> allocated;
  std::vector<const void*> deallocated;
  bool generic_signature_requested = false;

  // What FollowReferences was given, and each report to its callback with the answer.
  struct Report {
    int object;
    jlong class_tag;
    jlong size;
    jint answer;
  };
  std::vector<Report> reports;
  jint heap_filter = -1;
  jclass walk_class = reinterpret_cast<jclass>(0x1);
  jobject initial_object = reinterpret_cast<jobject>(0x1);
  jvmtiHeapCallbacks heap_callbacks{};
  const void* user_data = nullptr;
  // Where FollowReferences, given one of these byte[]s as its initial object, finds its elements
  // and how many, as HotSpot reports them to the primitive array callback; a test moves an
  // array by changing its entry. Such a walk visits that array alone.
  std::map<jobject, std::pair<void*, jint>> byte_arrays;
  // Runs as IterateThroughHeap begins, with the number of the call (from 1), so that a test can
  // load a class between the tagging and the iteration.
  std::function<void(int)> before_iteration;
  // Runs as ForceGarbageCollection is called.
  std::function<void()> on_collection;
  // Each object IterateThroughHeap reported, in order, with the class tag it passed.
  std::vector<std::pair<int, jlong>> iterated;
};

}  // namespace tarnvik::fakejvm
