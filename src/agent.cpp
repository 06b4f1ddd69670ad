#include "agent.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agentcontroller/controller.hpp"
#include "controller/gc_overhead_trigger.hpp"
#include "controller/watchdog.hpp"
#include "env/checked_call.hpp"
#include "env/jvmti_env.hpp"
#include "fatal.hpp"

namespace tarnvik {
namespace {

struct StaticContext {
  std::mutex lock;
  std::unique_ptr<agentcontroller::AgentController> controller;  // guarded by lock
  jvmtiEnv* loaded_env = nullptr;  // the environment of the load in force; guarded by lock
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

// The GC overhead trigger of the last load, if configured. Never freed: a GC callback may be
// reading it while a later load replaces it.
std::atomic<controller::GcOverheadTrigger*> GC_OVERHEAD_TRIGGER{nullptr};

inline constexpr const char* GC_OVERHEAD_THREAD_NAME = "tarnvik GC overhead";

// Builds the trigger and registers the GC events, before the ResourceExhausted registration
// installs the callbacks record.
Result<void> register_gc_overhead(jvmtiEnv* jvmti, std::optional<controller::GcOverhead> overhead) {
  GC_OVERHEAD_TRIGGER.store(nullptr, std::memory_order_release);
  if (!overhead) {
    return {};
  }
  auto monitor = env::RawMonitor::create(jvmti, GC_OVERHEAD_THREAD_NAME);
  if (!monitor) {
    return std::unexpected(std::move(monitor.error()));
  }
  // Every trigger made stays listed here, so that a replaced one is still owned, never freed.
  static auto* const made = new std::vector<std::unique_ptr<controller::GcOverheadTrigger>>;
  made->push_back(std::make_unique<controller::GcOverheadTrigger>(std::move(*overhead), *monitor));
  GC_OVERHEAD_TRIGGER.store(made->back().get(), std::memory_order_release);
  return env::JvmTiEnv(jvmti).on_garbage_collection(&garbage_collection_start,
                                                    &garbage_collection_finish);
}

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
  if (auto registered = register_gc_overhead(jvmti, (*controller)->take_gc_overhead());
      !registered) {
    return registered.error().code();
  }
  if (auto started = controller::start_process_watchdog(); !started) {
    (void)streams.err.write("ERROR: " + started.error().text() + "\n");
    return JNI_ERR;
  }
  jvmtiEnv* earlier = nullptr;
  {
    const auto held = lock_context();
    STATIC_CONTEXT().controller = std::move(*controller);
    earlier = std::exchange(STATIC_CONTEXT().loaded_env, jvmti);
  }
  if (earlier != nullptr) {
    // Loaded twice (say JAVA_TOOL_OPTIONS and -agentpath): the JVM posts each event to both
    // environments, which would count every shortage twice. The earlier one stops listening.
    (void)streams.err.write(LOADED_TWICE);
    if (auto stopped = env::JvmTiEnv(earlier).stop_events(); !stopped) {
      return stopped.error().code();
    }
  }

  if (auto registered = env::JvmTiEnv(jvmti).on_resource_exhausted(&resource_exhausted, &vm_init);
      !registered) {
    return registered.error().code();
  }
  return JNI_OK;
}

void forget_loads() {
  const auto held = lock_context();
  STATIC_CONTEXT().controller.reset();
  STATIC_CONTEXT().loaded_env = nullptr;
}

namespace {

// Runs `use` on the stored controller, one thread at a time. Both the event and the preparation
// run Java code that may itself exhaust a resource: the nested event on this thread returns at
// once instead of waiting for the lock the thread holds. Returns false when `use` threw, which
// only native memory running out can cause; nothing may unwind into the JVM.
template <class Use>
bool with_controller(Use&& use) noexcept {
  if (handling_event) {
    return true;
  }
  handling_event = true;
  bool done = true;
  try {
    const auto held = lock_context();
    if (auto& controller = STATIC_CONTEXT().controller) {
      use(*controller);
    }
  } catch (...) {
    done = false;
  }
  handling_event = false;
  return done;
}

}  // namespace

void resource_exhausted(jvmtiEnv* /*jvmti_env*/, JNIEnv* jni_env, jint flags) {
  const bool handled = with_controller([&](agentcontroller::AgentController& controller) {
    controller.on_oom(env::JniEnv(jni_env), flags);
  });
  if (!handled) {
    // The JVM goes on with the event as if we had not been there.
    (void)write_all(2, "ERROR: tarnvik could not handle a resource exhaustion event\n");
  }
}

namespace {

// The body of the GC overhead thread: asleep until the threshold is crossed, then the ending,
// under the context's lock like any event.
void JNICALL gc_overhead_thread(jvmtiEnv* /*jvmti_env*/, JNIEnv* jni_env, void* arg) {
  auto& trigger = *static_cast<controller::GcOverheadTrigger*>(arg);
  const auto reading = trigger.wait_for_crossing();
  if (!reading) {
    return;
  }
  const bool handled = with_controller([&](agentcontroller::AgentController& controller) {
    controller.on_gc_overhead(env::JniEnv(jni_env), *reading);
  });
  if (!handled) {
    (void)write_all(2, "ERROR: tarnvik could not handle a GC overhead event\n");
  }
}

}  // namespace

void vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env) {
  // Nothing is printed while the JVM starts, even when the preparation fails: the events do
  // their own look-ups. An event on another thread waits until the preparation is done.
  (void)with_controller([&](agentcontroller::AgentController& controller) {
    controller.prepare(env::JniEnv(jni_env));
  });
  // The thread is made now, before any shortage could keep a thread from being created.
  if (auto* trigger = GC_OVERHEAD_TRIGGER.load(std::memory_order_acquire)) {
    auto started = env::JvmTiEnv(jvmti_env).run_agent_thread(
        env::JniEnv(jni_env), GC_OVERHEAD_THREAD_NAME, &gc_overhead_thread, trigger);
    if (!started) {
      // The trigger that was asked for cannot work: the operator must know.
      std::string line = "ERROR: tarnvik could not start its GC overhead thread: ";
      started.error().write_to(line);
      line += '\n';
      (void)standard_error().write(line);
    }
  }
}

void garbage_collection_start(jvmtiEnv* /*jvmti_env*/) {
  if (auto* trigger = GC_OVERHEAD_TRIGGER.load(std::memory_order_acquire)) {
    trigger->on_gc_start();
  }
}

void garbage_collection_finish(jvmtiEnv* /*jvmti_env*/) {
  if (auto* trigger = GC_OVERHEAD_TRIGGER.load(std::memory_order_acquire)) {
    trigger->on_gc_finish();
  }
}

}  // namespace tarnvik
