#include "env/thread_suspension.hpp"

#include <sched.h>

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
// all at once, the calling thread aside when it is one of them. HotSpot refuses an except list
// that names a platform thread (JVMTI_ERROR_INVALID_THREAD), which tells a platform caller
// apart; the call is then made without it. Without the capability they go on.
Result<void> suspend_virtual_threads(jvmtiEnv* env) {
  jvmtiCapabilities held{};
  TARNVIK_TRY(read, TARNVIK_JVMTI(env, GetCapabilities, &held));
  if (!can_support_virtual_threads(held)) {
    return {};
  }
  const auto suspend_all = [env](jint count, const jthread* except) {
    return jvmti_result(checked_call(env, suspend_all_virtual_threads_of(env),
                                     "SuspendAllVirtualThreads function not found", count, except),
                        "SuspendAllVirtualThreads");
  };
  jthread self = nullptr;
  TARNVIK_TRY(current, TARNVIK_JVMTI(env, GetCurrentThread, &self));
  auto suspended = suspend_all(1, &self);
  if (!suspended && suspended.error().code() == JVMTI_ERROR_INVALID_THREAD) {
    suspended = suspend_all(0, nullptr);
  }
  return suspended;
}

// Whether the suspended thread runs a native method. Such a thread goes on while suspended,
// until it calls back into the JVM, and stops there with whatever it holds: inside a JNI
// critical region (every Inflater and Deflater call) that is the GC locker, and no collection
// can run until it is resumed. A thread waiting, sleeping, parked or blocked on a monitor sits
// inside the JVM, whatever its top frame, and holds no such thing.
bool runs_native_code(jvmtiEnv* env, jthread thread) {
  jint state = 0;
  if (!TARNVIK_JVMTI(env, GetThreadState, thread, &state) ||
      (state & JVMTI_THREAD_STATE_RUNNABLE) == 0) {
    return false;
  }
  jvmtiFrameInfo top{};
  jint frames = 0;
  jboolean native = JNI_FALSE;
  return TARNVIK_JVMTI(env, GetStackTrace, thread, 0, 1, &top, &frames) && frames == 1 &&
         TARNVIK_JVMTI(env, IsMethodNative, top.method, &native) && native == JNI_TRUE;
}

// Resumes the threads that run native code, so that they can leave it; returns them.
std::vector<jthread> let_native_code_finish(jvmtiEnv* env, const std::vector<jthread>& threads,
                                            const std::vector<jvmtiError>& results) {
  std::vector<jthread> running;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (results[i] == JVMTI_ERROR_NONE && runs_native_code(env, threads[i]) &&
        TARNVIK_JVMTI(env, ResumeThread, threads[i])) {
      running.push_back(threads[i]);
    }
  }
  return running;
}

// Suspends each of the running threads once it is back in Java code, trying again and again for
// at most `patience`: a suspension that lands while the thread is in native code (most of the
// time, for a thread that inflates) is undone at once. A thread still in native code after the
// patience is left running: it may be blocked in a read or a write, or computing inside a
// critical region on a machine so loaded that it ran for less than a millisecond meanwhile
// (measured), and nothing tells the two apart. Returns how many were suspended.
int suspend_when_back_in_java(jvmtiEnv* env, std::vector<jthread> running,
                              std::chrono::milliseconds patience) {
  using Clock = std::chrono::steady_clock;
  const auto give_up_at = Clock::now() + patience;
  int suspended = 0;
  while (!running.empty() && Clock::now() < give_up_at) {
    std::erase_if(running, [&](jthread thread) {
      if (!TARNVIK_JVMTI(env, SuspendThread, thread)) {
        // Ended, or suspended by someone else, since it was let go.
        return true;
      }
      if (runs_native_code(env, thread) && TARNVIK_JVMTI(env, ResumeThread, thread)) {
        return false;
      }
      ++suspended;
      return true;
    });
    sched_yield();
  }
  return suspended;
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

Result<int> suspend_application_threads(JvmTiEnv jvmti, JNIEnv* jni,
                                        std::chrono::milliseconds native_code_patience) {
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
  const auto virtual_threads = suspend_virtual_threads(env);
  int suspended_count = 0;
  if (!application.empty()) {
    // Each thread has its own result: one that ended or was suspended already is passed over.
    std::vector<jvmtiError> results(application.size());
    TARNVIK_TRY(suspended,
                TARNVIK_JVMTI(env, SuspendThreadList, static_cast<jint>(application.size()),
                              application.data(), results.data()));
    for (const jvmtiError result : results) {
      suspended_count += result == JVMTI_ERROR_NONE ? 1 : 0;
    }
    std::vector<jthread> running = let_native_code_finish(env, application, results);
    suspended_count -= static_cast<int>(running.size());
    suspended_count += suspend_when_back_in_java(env, std::move(running), native_code_patience);
  }
  if (!virtual_threads) {
    return std::unexpected(virtual_threads.error());
  }
  return suspended_count;
}

}  // namespace tarnvik::env
