#include "env/thread_suspension.hpp"

#include <string_view>
#include <vector>

#include "env/checked_call.hpp"
#include "env/jvmti_memory.hpp"
#include "env/local_frame.hpp"
#include "env/virtual_threads.hpp"

namespace tarnvik::env {
namespace {

// The thread group that HotSpot creates under the system group for the application.
constexpr std::string_view APPLICATION_GROUP = "main";

// Room for the references made on the way; JVMTI adds one per thread and group beyond it.
constexpr jint LOCAL_FRAME_CAPACITY = 16;

// Whether the group, followed up to the top, hangs below the top group through "main".
Result<bool> in_application_group(jvmtiEnv* env, jthreadGroup group) {
  bool below_application_group = false;
  while (group != nullptr) {
    jvmtiThreadGroupInfo info{};
    TARNVIK_TRY(read, TARNVIK_JVMTI(env, GetThreadGroupInfo, group, &info));
    JvmtiMemory<char> name(env, info.name);
    if (info.parent == nullptr) {
      return below_application_group;
    }
    below_application_group =
        info.name != nullptr && std::string_view(info.name) == APPLICATION_GROUP;
    group = info.parent;
  }
  return false;
}

// Virtual threads are not among GetAllThreads' threads: with the capability they are suspended
// all at once, the calling thread aside when it is one of them. Without it they go on.
void suspend_virtual_threads(jvmtiEnv* env) {
  jvmtiCapabilities held{};
  if (!TARNVIK_JVMTI(env, GetCapabilities, &held) || !can_support_virtual_threads(held)) {
    return;
  }
  const auto suspend_all = suspend_all_virtual_threads_of(env);
  jthread self = nullptr;
  if (suspend_all == nullptr || !TARNVIK_JVMTI(env, GetCurrentThread, &self)) {
    return;
  }
  (void)suspend_all(env, self == nullptr ? 0 : 1, &self);
}

}  // namespace

Result<void> enable_thread_suspension(JvmTiEnv jvmti) {
  jvmtiEnv* const env = jvmti.raw();
  jvmtiCapabilities capabilities{};
  capabilities.can_suspend = 1;
  TARNVIK_TRY(suspension, TARNVIK_JVMTI(env, AddCapabilities, &capabilities));
  // Asked for apart, since can_suspend serves the platform threads without it.
  jint version = 0;
  jvmtiCapabilities potential{};
  if (TARNVIK_JVMTI(env, GetVersionNumber, &version) &&
      version >= JVMTI_VERSION_WITH_VIRTUAL_THREADS &&
      TARNVIK_JVMTI(env, GetPotentialCapabilities, &potential) &&
      can_support_virtual_threads(potential)) {
    jvmtiCapabilities virtual_threads{};
    set_can_support_virtual_threads(virtual_threads);
    (void)TARNVIK_JVMTI(env, AddCapabilities, &virtual_threads);
  }
  return {};
}

Result<int> suspend_application_threads(JvmTiEnv jvmti, JNIEnv* jni) {
  jvmtiEnv* const env = jvmti.raw();
  TARNVIK_TRY(frame, LocalFrame::push(jni, LOCAL_FRAME_CAPACITY));
  // The calling thread is told apart by a mark in its thread-local storage: comparing thread
  // references would take a JNI call.
  static char calling_thread_mark;
  void* previous = nullptr;
  TARNVIK_TRY(read_previous, TARNVIK_JVMTI(env, GetThreadLocalStorage, nullptr, &previous));
  TARNVIK_TRY(marked, TARNVIK_JVMTI(env, SetThreadLocalStorage, nullptr, &calling_thread_mark));
  jint count = 0;
  jthread* listed = nullptr;
  auto all = TARNVIK_JVMTI(env, GetAllThreads, &count, &listed);
  JvmtiMemory<jthread> threads(env, listed);

  std::vector<jthread> application;
  for (jint i = 0; all && i < count; ++i) {
    const jthread thread = threads.get()[i];
    void* storage = nullptr;
    if (auto read = TARNVIK_JVMTI(env, GetThreadLocalStorage, thread, &storage); !read) {
      // A thread that has ended since it was listed.
      continue;
    }
    if (storage == &calling_thread_mark) {
      continue;
    }
    jvmtiThreadInfo info{};
    if (auto read = TARNVIK_JVMTI(env, GetThreadInfo, thread, &info); !read) {
      continue;
    }
    JvmtiMemory<char> name(env, info.name);
    auto application_thread = in_application_group(env, info.thread_group);
    if (!application_thread) {
      all = std::unexpected(application_thread.error());
      break;
    }
    if (*application_thread) {
      application.push_back(thread);
    }
  }
  (void)TARNVIK_JVMTI(env, SetThreadLocalStorage, nullptr, previous);
  if (!all) {
    return std::unexpected(all.error());
  }
  suspend_virtual_threads(env);
  if (application.empty()) {
    return 0;
  }
  // Each thread has its own result: one that ended or was suspended already is passed over.
  std::vector<jvmtiError> results(application.size());
  TARNVIK_TRY(suspended,
              TARNVIK_JVMTI(env, SuspendThreadList, static_cast<jint>(application.size()),
                            application.data(), results.data()));
  int suspended_count = 0;
  for (const jvmtiError result : results) {
    suspended_count += result == JVMTI_ERROR_NONE ? 1 : 0;
  }
  return suspended_count;
}

}  // namespace tarnvik::env
