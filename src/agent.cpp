#include "agent.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "controller/agent_controller.hpp"
#include "controller/early_reserve.hpp"
#include "controller/watchdog.hpp"
#include "env/java_vm.hpp"
#include "env/jvmti_env.hpp"
#include "env/platform_beans.hpp"
#include "env/shutdown_hook.hpp"
#include "env/virtual_threads.hpp"
#include "fatal.hpp"
#include "triggers/container_memory_watch.hpp"
#include "triggers/death_queue.hpp"
#include "triggers/direct_memory.hpp"
#include "triggers/gc_overhead_trigger.hpp"
#include "triggers/thread_death.hpp"
#include "wiring.hpp"

namespace tarnvik {
namespace {

struct StaticContext {
  std::timed_mutex lock;
  std::unique_ptr<controller::AgentController> controller;  // guarded by lock
  jvmtiEnv* loaded_env = nullptr;  // the environment of the load in force; guarded by lock
  // The standard error stream given at load, for the handlers' own lines; guarded by lock.
  Output* err = nullptr;
  // One event at a time, also when one goes on without a preparation that holds `lock`.
  std::mutex events;
};

// The process-wide context, made when the library is loaded and never destroyed, so that no
// exit-time destructor races with a thread still inside an event.
StaticContext& STATIC_CONTEXT = *new StaticContext;

std::unique_lock<std::timed_mutex> lock_context() {
  try {
    return std::unique_lock(STATIC_CONTEXT.lock);
  } catch (...) {
    fatal("static lock was not acquired");
  }
}

std::unique_lock<std::mutex> lock_events() {
  try {
    return std::unique_lock(STATIC_CONTEXT.events);
  } catch (...) {
    fatal("static lock was not acquired");
  }
}

// What the preparation lends, while it holds the context's lock, to an event that has waited
// for it longer than the patience. It keeps the lock until the event gives the controller
// back, so that no load replaces the controller under the event.
struct PreparationLoan {
  std::mutex lock;
  std::condition_variable given_back;
  controller::AgentController* controller = nullptr;  // guarded by lock; null when none is lent
  Output* err = nullptr;                              // guarded by lock
  bool left = false;  // guarded by lock: an event went on without this preparation
  int borrowers = 0;  // guarded by lock
};

PreparationLoan& PREPARATION_LOAN = *new PreparationLoan;

std::atomic<std::chrono::milliseconds::rep> PREPARATION_PATIENCE_MS{PREPARATION_PATIENCE.count()};

// How often an event that waits for the context's lock looks whether the preparation holds it.
constexpr std::chrono::milliseconds CONTEXT_LOCK_SLICE{50};

struct Borrowed {
  controller::AgentController* controller = nullptr;
  Output* err = nullptr;
};

// Takes the context's lock into `held`; unless a preparation that holds it makes the event wait
// longer than the patience: then its controller is borrowed instead, and must be given back.
Borrowed take_context(std::unique_lock<std::timed_mutex>& held) noexcept {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> waiting_since;
  for (;;) {
    try {
      if (held.try_lock_for(CONTEXT_LOCK_SLICE)) {
        return {};
      }
    } catch (...) {
      fatal("static lock was not acquired");
    }
    Borrowed borrowed;
    const std::chrono::milliseconds patience(
        PREPARATION_PATIENCE_MS.load(std::memory_order_relaxed));
    {
      const std::lock_guard loan_held(PREPARATION_LOAN.lock);
      if (PREPARATION_LOAN.controller == nullptr) {
        // A load or an attach holds the lock, briefly.
        waiting_since.reset();
        continue;
      }
      const auto now = Clock::now();
      if (!waiting_since) {
        waiting_since = now;
      }
      if (!PREPARATION_LOAN.left && now - *waiting_since < patience) {
        continue;
      }
      PREPARATION_LOAN.left = true;
      ++PREPARATION_LOAN.borrowers;
      borrowed = {PREPARATION_LOAN.controller, PREPARATION_LOAN.err};
    }
    try {
      borrowed.controller->go_on_without_preparation(patience);
    } catch (...) {
      // Only native memory running out: the event goes on without the line.
    }
    return borrowed;
  }
}

void give_back() noexcept {
  {
    const std::lock_guard loan_held(PREPARATION_LOAN.lock);
    --PREPARATION_LOAN.borrowers;
  }
  PREPARATION_LOAN.given_back.notify_all();
}

// Set while this thread handles an event: an action's own Java call that exhausts a resource
// again raises a nested event here, which must not wait for the lock this thread holds.
thread_local bool handling_event = false;

// This platform thread's own last shortage, for its end: an OutOfMemoryError that ends a thread
// (Tomcat's only acceptor) can leave a JVM that never meets another shortage. A virtual
// thread's are not kept: this storage is its carrier's.
thread_local triggers::ThreadShortage last_shortage;

// The launcher's main thread, under a global reference: when main() returns, it ends
// (DetachCurrentThread) before the JVM runs its shutdown hooks, and its end says nothing of a
// service that runs on. The thread that delivered VMInit; attached, the thread named "main".
std::atomic<jobject> LAUNCHERS_MAIN{nullptr};

// The ends of threads that an OutOfMemoryError ended, for the thread that judges them; never
// freed, like the context.
triggers::DeathQueue& THREAD_DEATHS = *new triggers::DeathQueue;
// Set once that thread runs; without it, each end is judged on its own thread, by one look.
std::atomic<bool> THREAD_DEATHS_JUDGED{false};

// The names of the threads started while a death waits for its verdict: a thread per request
// that starts and ends between two looks still stands in. ThreadStart is heard anyway, for the
// exit hook.
struct StartsWhileJudging {
  std::mutex lock;
  int deaths_waiting = 0;            // guarded by lock
  std::vector<std::string> started;  // guarded by lock
};
StartsWhileJudging& STARTS_WHILE_JUDGING = *new StartsWhileJudging;
std::atomic<bool> DEATHS_WAITING{false};

// Set on the agent's own threads (the preparation, the GC overhead watch): their end, even after
// a shortage they met themselves, says nothing of the application.
thread_local bool agents_own_thread = false;

// The GC overhead trigger of the last load, if configured. Never freed: a GC callback may be
// reading it while a later load replaces it.
std::atomic<triggers::GcOverheadTrigger*> GC_OVERHEAD_TRIGGER{nullptr};

inline constexpr const char* GC_OVERHEAD_THREAD_NAME = "tarnvik GC overhead";
inline constexpr const char* CONTAINER_MEMORY_THREAD_NAME = "tarnvik container memory";
inline constexpr const char* PREPARATION_THREAD_NAME = "tarnvik preparation";
inline constexpr const char* THREAD_DEATHS_THREAD_NAME = "tarnvik thread deaths";
// Between two looks for a thread that stands in for a dead one.
inline constexpr std::uint64_t STAND_IN_LOOK_INTERVAL_NS = 20'000'000;
inline constexpr const char* RESERVE_THREAD_NAME = "tarnvik reserve";
// Below this maximum heap the preparation runs in VMInit. Prepared on the side, a heap filled at
// once broke the report's or the dump's classes: on JDK 25 with G1 a 32 MiB heap filled by one
// thread in 1 run of 10 (64 and 128 MiB in none of 10), and on JDK 17 with Serial a 256 MiB heap
// filled by 32 threads in 1 of 8.
inline constexpr std::uint64_t SMALL_HEAP_BYTES = 512u * 1024 * 1024;
inline constexpr const char* EXIT_HOOK_NAME = "tarnvik ending";

// Set while the preparation runs.
std::atomic<bool> PREPARING{false};

// The shutdown hook registered at VMInit, under a global reference; null until then.
std::atomic<jobject> EXIT_HOOK{nullptr};
// Set once the JVM has begun to exit (its hooks run, or VMDeath came).
std::atomic<bool> JVM_EXITING{false};

// Builds the trigger and registers the GC events, before the ResourceExhausted registration
// installs the callbacks record.
Result<void> register_gc_overhead(jvmtiEnv* jvmti, std::optional<triggers::GcOverhead> overhead,
                                  bool watches_reserve) {
  if (auto* replaced = GC_OVERHEAD_TRIGGER.exchange(nullptr, std::memory_order_acq_rel)) {
    // Its thread, if it runs, ends: one GC overhead thread at a time.
    replaced->retire();
  }
  if (!overhead) {
    if (watches_reserve) {
      // Only for the reserve's pages after a collection moved it: without the events they stay
      // resident, and the load goes on.
      (void)env::JvmTiEnv(jvmti).on_garbage_collection(&garbage_collection_start,
                                                       &garbage_collection_finish);
    }
    return {};
  }
  // Every trigger made stays reachable from here, so that one a later load replaced is kept on
  // purpose, not lost; only the start-up thread adds to it.
  static auto* const made = new std::vector<triggers::GcOverheadTrigger*>;
  made->push_back(new triggers::GcOverheadTrigger(std::move(*overhead)));
  GC_OVERHEAD_TRIGGER.store(made->back(), std::memory_order_release);
  return env::JvmTiEnv(jvmti).on_garbage_collection(&garbage_collection_start,
                                                    &garbage_collection_finish);
}

// What the JVM is told of a load that failed.
jint refuse_load(const Error& error, Output& err) {
  if (error.kind() == ErrorKind::JvmTi) {
    // A JVMTI call that the JVM refused at load is answered with that call's own code and no
    // line: the JVM's code says what went wrong, and the JVM reports the refused agent itself.
    return error.code();
  }
  // Everything else at load is a fault of the options: one line, then JNI_ERR.
  std::string line = "ERROR: ";
  error.write_to(line);
  line += '\n';
  (void)err.write(line);
  return JNI_ERR;
}

Result<void> load(jvmtiEnv* jvmti, char* options, Streams streams) {
  TARNVIK_TRY(wiring, wire(jvmti, options, streams));
  if (auto registered =
          register_gc_overhead(jvmti, std::move(wiring->gc_overhead), wiring->watches_reserve);
      !registered) {
    return registered;
  }
  (void)triggers::install_container_memory_trigger(std::move(wiring->container_watch), streams.err);
  if (wiring->direct_memory) {
    if (auto watched = triggers::watch_direct_memory(env::JvmTiEnv(jvmti), &direct_memory_refused);
        !watched) {
      return watched;
    }
  } else {
    triggers::stop_direct_memory_watch();
  }
  // The later of two loads sets the deadline, as it sets everything else.
  controller::process_watchdog().set_deadline(wiring->kill_deadline);
  if (auto started = controller::start_process_watchdog(); !started) {
    return started;
  }
  jvmtiEnv* earlier = nullptr;
  {
    const auto held = lock_context();
    STATIC_CONTEXT.controller = std::move(wiring->controller);
    STATIC_CONTEXT.err = &streams.err;
    earlier = std::exchange(STATIC_CONTEXT.loaded_env, jvmti);
  }
  if (earlier != nullptr) {
    // Loaded twice (say JAVA_TOOL_OPTIONS and -agentpath): the JVM posts each event to both
    // environments, which would count every shortage twice. The earlier one stops listening.
    (void)streams.err.write(LOADED_TWICE);
    if (auto stopped = env::JvmTiEnv(earlier).stop_events(); !stopped) {
      return stopped;
    }
  }
  return env::JvmTiEnv(jvmti).register_event_handlers(&resource_exhausted, &vm_init, &vm_death);
}

}  // namespace

jint agent_on_load(JavaVM* vm, char* options, Streams streams) noexcept {
  try {
    const auto jvmti = env::get_jvmti_env(vm, JVMTI_VERSION_USED);
    if (!jvmti) {
      (void)streams.err.write("ERROR: GetEnv failed: " + std::to_string(jvmti.error()) + "\n");
      return JNI_ERR;
    }
    if (auto loaded = load(*jvmti, options, streams); !loaded) {
      return refuse_load(loaded.error(), streams.err);
    }
    return JNI_OK;
  } catch (...) {
    // Only native memory running out at start-up can get here; nothing may unwind into the JVM.
    fatal("tarnvik failed to load: out of memory");
  }
}

namespace {

// What jcmd makes of options that were not quoted: it passes only the text before the first
// comma, so count=2,time=10 arrives as "count".
bool looks_cut_by_jcmd(const char* options) {
  if (options == nullptr) {
    return false;
  }
  const std::string_view text(options);
  return !text.empty() && text.find('=') == std::string_view::npos &&
         text.find(',') == std::string_view::npos;
}

void write_attach_failure(Output& err, const char* what, const Error& error) {
  std::string line = "ERROR: tarnvik attached, but ";
  line += what;
  line += ": ";
  error.write_to(line);
  line += '\n';
  (void)err.write(line);
}

void start_watching(jvmtiEnv* jvmti_env, JNIEnv* jni_env, bool prepare_here);

// Everything an attach does once the options are accepted; nothing here refuses the attach,
// since the JVM would unload the library with the callbacks in place.
void attach(jvmtiEnv* jvmti, JNIEnv* jni, Wiring wiring, const char* options, Streams streams) {
  std::unique_ptr<controller::AgentController> controller = std::move(wiring.controller);
  controller->attach_late();
  std::unique_ptr<controller::AgentController> replaced;
  jvmtiEnv* earlier = nullptr;
  {
    const auto held = lock_context();
    replaced = std::move(STATIC_CONTEXT.controller);
    earlier = STATIC_CONTEXT.loaded_env;
  }
  if (earlier != nullptr) {
    // Loaded before (at start-up or by an earlier attach): the earlier environment stops
    // listening, so that each posting is counted once, and its reserve is kept, not doubled.
    (void)streams.err.write(LOADED_TWICE);
    if (auto stopped = env::JvmTiEnv(earlier).stop_events(); !stopped) {
      write_attach_failure(streams.err, "the earlier load still listens", stopped.error());
    }
  }
  if (replaced) {
    controller->take_reserve_from(*replaced);
  }
  if (auto registered =
          register_gc_overhead(jvmti, std::move(wiring.gc_overhead), wiring.watches_reserve);
      !registered) {
    write_attach_failure(streams.err, "the GC overhead trigger is off", registered.error());
  }
  (void)triggers::install_container_memory_trigger(std::move(wiring.container_watch), streams.err);
  if (wiring.direct_memory) {
    if (auto watched = triggers::watch_direct_memory(env::JvmTiEnv(jvmti), &direct_memory_refused);
        !watched) {
      write_attach_failure(streams.err, "direct buffer memory is not counted", watched.error());
    }
  } else {
    triggers::stop_direct_memory_watch();
  }
  controller::process_watchdog().set_deadline(wiring.kill_deadline);
  if (auto started = controller::start_process_watchdog(); !started) {
    write_attach_failure(streams.err, "killDeadline is off", started.error());
  }
  {
    const auto held = lock_context();
    STATIC_CONTEXT.controller = std::move(controller);
    STATIC_CONTEXT.err = &streams.err;
    STATIC_CONTEXT.loaded_env = jvmti;
  }
  // What VMInit does at start-up, here on the attach thread; the events come only after it, so
  // that the preparation's own allocation is never counted.
  start_watching(jvmti, jni, true);
  if (auto registered =
          env::JvmTiEnv(jvmti).register_event_handlers(&resource_exhausted, &vm_init, &vm_death);
      !registered) {
    write_attach_failure(streams.err, "it receives no events", registered.error());
    return;
  }
  // Only now that the bind events arrive: the natives bound long ago are bound again.
  triggers::prepare_direct_memory_watch(env::JniEnv(jni));
  (void)streams.err.write("tarnvik attached to process " + std::to_string(::getpid()) + " (" +
                          std::string(options != nullptr ? options : "") + ")\n");
}

}  // namespace

jint agent_on_attach(JavaVM* vm, char* options, Streams streams) noexcept {
  try {
    const auto jvmti = env::get_jvmti_env(vm, JVMTI_VERSION_USED);
    if (!jvmti) {
      (void)streams.err.write("ERROR: GetEnv failed: " + std::to_string(jvmti.error()) + "\n");
      return JNI_ERR;
    }
    JNIEnv* jni = nullptr;
    if (const jint got = TARNVIK_CALL(vm, GetEnv, reinterpret_cast<void**>(&jni), JNI_VERSION_1_8);
        got != JNI_OK) {
      (void)streams.err.write("ERROR: GetEnv failed: " + std::to_string(got) + "\n");
      return JNI_ERR;
    }
    if (looks_cut_by_jcmd(options)) {
      (void)streams.err.write(
          "ERROR: invalid option: " + std::string(options) +
          " (jcmd passes the options only up to the first comma unless they are quoted: jcmd "
          "<pid> JVMTI.agent_load /path/to/libtarnvik.so '\"count=2,time=10\"')\n");
      return JNI_ERR;
    }
    // The only step that may refuse: it parses, checks the dump template and takes the
    // capabilities, and registers nothing.
    auto wiring = wire(*jvmti, options, streams);
    if (!wiring) {
      return refuse_load(wiring.error(), streams.err);
    }
    attach(*jvmti, jni, std::move(*wiring), options, streams);
    return JNI_OK;
  } catch (...) {
    fatal("tarnvik failed to attach: out of memory");
  }
}

void set_preparation_patience(std::chrono::milliseconds patience) {
  PREPARATION_PATIENCE_MS.store(patience.count(), std::memory_order_relaxed);
}

void forget_loads() {
  const auto held = lock_context();
  STATIC_CONTEXT.controller.reset();
  STATIC_CONTEXT.loaded_env = nullptr;
  EXIT_HOOK.store(nullptr, std::memory_order_release);
  JVM_EXITING.store(false, std::memory_order_release);
}

namespace {

// Writes a handler's own line to the standard error stream given at load; nobody could be told
// of a failure to write it.
void write_handler_line(Output* err, std::string_view line) noexcept {
  try {
    (void)(err != nullptr ? *err : standard_error()).write(line);
  } catch (...) {
  }
}

// Runs `use` on the stored controller, one thread at a time. Both the event and the preparation
// run Java code that may itself exhaust a resource: the nested event on this thread returns at
// once instead of waiting for the lock the thread holds. When `use` throws, which only native
// memory running out can cause, `failure_line` is written (if there is one) and the JVM goes on
// with the event as if we had not been there; nothing may unwind into the JVM. A preparation
// that holds the lock longer than PREPARATION_PATIENCE lends its controller instead.
template <class Use>
void with_controller(Use&& use, std::string_view failure_line = {}) noexcept {
  if (handling_event) {
    return;
  }
  handling_event = true;
  const auto one_event = lock_events();
  std::unique_lock<std::timed_mutex> held(STATIC_CONTEXT.lock, std::defer_lock);
  const Borrowed borrowed = take_context(held);
  StaticContext& context = STATIC_CONTEXT;
  controller::AgentController* const controller =
      held.owns_lock() ? context.controller.get() : borrowed.controller;
  if (controller != nullptr) {
    try {
      use(*controller);
    } catch (...) {
      if (!failure_line.empty()) {
        write_handler_line(held.owns_lock() ? context.err : borrowed.err, failure_line);
      }
    }
  }
  if (!held.owns_lock()) {
    give_back();
  }
  handling_event = false;
}

// The stream for a handler's line written outside the controller's lock.
Output* context_err() noexcept {
  const auto held = lock_context();
  return STATIC_CONTEXT.err;
}

}  // namespace

void resource_exhausted(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags) noexcept {
  if ((flags & JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR) != 0 && !agents_own_thread &&
      !env::is_virtual_thread(jvmti_env, jni_env)) {
    last_shortage = {true, monotonic_clock().now_ns(), flags};
  }
  if (!agents_own_thread && PREPARING.load(std::memory_order_acquire)) {
    // The application ran out before the preparation was done, which this event now waits
    // for: the early room lets it finish on the full heap.
    controller::process_early_reserve().give_up(env::JniEnv(jni_env));
  }
  with_controller(
      [&](controller::AgentController& controller) {
        controller.on_oom(env::JniEnv(jni_env), flags);
      },
      "ERROR: tarnvik could not handle a resource exhaustion event\n");
}

void direct_memory_refused(JNIEnv* jni_env, const triggers::DirectMemoryReading& reading) noexcept {
  // An OutOfMemoryError like the JVM's own: the platform thread it ends counts as ended by a
  // shortage.
  jvmtiEnv* loaded = nullptr;
  {
    const auto held = lock_context();
    loaded = STATIC_CONTEXT.loaded_env;
  }
  if (!agents_own_thread && !env::is_virtual_thread(loaded, jni_env)) {
    last_shortage = {true, monotonic_clock().now_ns(), JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR};
  }
  with_controller(
      [&](controller::AgentController& controller) {
        controller.on_direct_memory(env::JniEnv(jni_env), reading);
      },
      "ERROR: tarnvik could not handle a direct buffer memory event\n");
}

namespace {

// The body of the GC overhead thread: asleep until the threshold is crossed, then the ending,
// under the context's lock like any event.
void JNICALL gc_overhead_thread(jvmtiEnv* /*jvmti_env*/, JNIEnv* jni_env, void* arg) noexcept {
  agents_own_thread = true;
  auto& trigger = *static_cast<triggers::GcOverheadTrigger*>(arg);
  const auto reading = trigger.wait_for_crossing();
  if (!reading) {
    return;
  }
  with_controller(
      [&](controller::AgentController& controller) {
        controller.on_gc_overhead(env::JniEnv(jni_env), *reading);
      },
      "ERROR: tarnvik could not handle a GC overhead event\n");
}

// Starts a thread of the agent's own; an Error when the JVM cannot make it.
Result<void> start_agent_thread(jvmtiEnv* jvmti_env, JNIEnv* jni_env, const char* name,
                                jvmtiStartFunction body, void* arg) {
  return env::JvmTiEnv(jvmti_env).run_agent_thread(env::JniEnv(jni_env), name, body, arg);
}

// One look for another thread of its family, alive now or started since the death was handed
// over, that stands in for a dead thread.
triggers::StandInWatch::Verdict look_for_stand_in(jvmtiEnv* jvmti_env, JNIEnv* jni_env,
                                                  triggers::StandInWatch& watch, jobject dead) {
  auto names = env::JvmTiEnv(jvmti_env).live_thread_names(env::JniEnv(jni_env), dead);
  // Threads that cannot be listed show no stand-in.
  std::vector<std::string> seen = names ? std::move(*names) : std::vector<std::string>{};
  {
    const std::lock_guard held(STARTS_WHILE_JUDGING.lock);
    seen.insert(seen.end(), STARTS_WHILE_JUDGING.started.begin(),
                STARTS_WHILE_JUDGING.started.end());
  }
  return watch.look(seen, monotonic_clock().now_ns());
}

// Counts the deaths that wait for their verdict, so that the thread starts meanwhile are kept.
void count_waiting_death(int change) {
  const std::lock_guard held(STARTS_WHILE_JUDGING.lock);
  STARTS_WHILE_JUDGING.deaths_waiting += change;
  if (STARTS_WHILE_JUDGING.deaths_waiting == 0) {
    STARTS_WHILE_JUDGING.started.clear();
  }
  DEATHS_WAITING.store(STARTS_WHILE_JUDGING.deaths_waiting > 0, std::memory_order_release);
}

// What follows the watch's verdict: the line of the thread that stood in, or the ending.
void settle_death(JNIEnv* jni_env, const triggers::ThreadDeath& death,
                  const triggers::StandInWatch& watch) {
  const env::JniEnv jni(jni_env);
  jni.delete_global_ref(death.thread);
  const bool stood_in = watch.verdict() == triggers::StandInWatch::Verdict::StoodIn;
  if (!stood_in && JVM_EXITING.load(std::memory_order_acquire)) {
    // The JVM exits on its own meanwhile (the dead thread was its last): it ends without us.
    return;
  }
  with_controller(
      [&](controller::AgentController& controller) {
        if (stood_in) {
          controller.on_thread_stood_in(death.name, watch.stand_in());
        } else {
          controller.on_thread_death(jni, death.name, death.flags);
        }
      },
      "ERROR: tarnvik could not handle the end of a thread\n");
}

// Waits out the grace for each death handed over, looking again and again, so that the dying
// thread itself returns at once: a supervisor that joins it before starting another could not
// start one while it waited.
void JNICALL thread_deaths_thread(jvmtiEnv* jvmti_env, JNIEnv* jni_env, void* /*arg*/) noexcept {
  agents_own_thread = true;
  while (true) {
    try {
      const triggers::ThreadDeath death = THREAD_DEATHS.wait_next();
      triggers::StandInWatch watch(death.name, death.ended_ns);
      while (look_for_stand_in(jvmti_env, jni_env, watch, death.thread) ==
                 triggers::StandInWatch::Verdict::Waiting &&
             !JVM_EXITING.load(std::memory_order_acquire)) {
        sleep_full(std::chrono::nanoseconds(STAND_IN_LOOK_INTERVAL_NS));
      }
      count_waiting_death(-1);
      settle_death(jni_env, death, watch);
    } catch (...) {
      // Only native memory running out gets here; the next death is judged as usual.
    }
  }
}

// Starts the thread that waits out the graces, once, before any shortage: at a death the heap
// may be too full for a new thread.
void start_judging_thread_deaths(jvmtiEnv* jvmti_env, JNIEnv* jni_env) {
  if (!THREAD_DEATHS_JUDGED.load(std::memory_order_acquire) &&
      start_agent_thread(jvmti_env, jni_env, THREAD_DEATHS_THREAD_NAME, &thread_deaths_thread,
                         nullptr)) {
    THREAD_DEATHS_JUDGED.store(true, std::memory_order_release);
  }
}

// The body of the container-memory thread: it reads the cgroup's files between sleeps until the
// mark is crossed, then the ending, under the context's lock like any event.
void JNICALL container_memory_thread(jvmtiEnv* /*jvmti_env*/, JNIEnv* jni_env, void* arg) noexcept {
  agents_own_thread = true;
  auto& trigger = *static_cast<triggers::ContainerMemoryTrigger*>(arg);
  const auto crossing = trigger.wait_for_crossing();
  if (!crossing) {
    return;
  }
  with_controller(
      [&](controller::AgentController& controller) {
        controller.on_container_memory(env::JniEnv(jni_env), *crossing);
      },
      "ERROR: tarnvik could not handle a container memory event\n");
}

// Registers the shutdown hook that holds an exit asked for during the ending, and listens for
// its start. The JVM runs the hooks (System.exit, SIGTERM, the main thread's return) before it
// stops its collectors, which the ending still needs: ZGC's, stopped, never finish the dump's
// collection. Without the hook, VMDeath holds the exit later, where it can.
void hook_exit(jvmtiEnv* jvmti_env, JNIEnv* jni_env) {
  if (EXIT_HOOK.load(std::memory_order_acquire) != nullptr) {
    return;
  }
  auto hook = env::add_shutdown_hook(env::JniEnv(jni_env), EXIT_HOOK_NAME);
  if (!hook) {
    return;
  }
  EXIT_HOOK.store(*hook, std::memory_order_release);
  (void)env::JvmTiEnv(jvmti_env).on_thread_start(&thread_start);
}

}  // namespace

namespace {

// Gives the reserve's pages back once it is set aside, and again after collections that moved
// it, one step per hold of the context's lock, so that an event waits for one look at most.
void JNICALL reserve_thread(jvmtiEnv* /*jvmti_env*/, JNIEnv* /*jni_env*/, void* arg) noexcept {
  agents_own_thread = true;
  auto& watch = *static_cast<controller::ReserveWatch*>(arg);
  auto step = controller::PagesStep::Done;
  while (step != controller::PagesStep::Never && watch.wait()) {
    do {
      // No controller only while a later load replaces it: the next wake-up finds that one.
      step = controller::PagesStep::Done;
      with_controller([&](controller::AgentController& controller) {
        step = controller.give_back_reserve_pages();
      });
    } while (step == controller::PagesStep::More);
    controller::ReserveWatch::pause();
  }
}

// Started once a reserve is set aside, by the first preparation that sets one; without the thread
// the reserve stays resident.
void start_reserve_thread(jvmtiEnv* jvmti_env, JNIEnv* jni_env,
                          const controller::AgentController& controller) {
  controller::ReserveWatch* const watch = controller.reserve_watch();
  if (watch != nullptr && controller.reserved_heap_bytes() > 0 && watch->claim_thread()) {
    (void)env::JvmTiEnv(jvmti_env).run_agent_thread(env::JniEnv(jni_env), RESERVE_THREAD_NAME,
                                                    &reserve_thread, watch);
  }
}

// Gets the actions and the heap reserve ready, and registers the exit hook. Nothing is printed,
// even when it fails: the events do their own look-ups. An event meanwhile waits for the
// context's lock, so it finds the preparation done; after PREPARATION_PATIENCE it borrows the
// controller and goes on without the rest of the preparation. Its own shortages return at once.
void prepare(jvmtiEnv* jvmti_env, JNIEnv* jni_env) noexcept {
  if (handling_event) {
    return;
  }
  handling_event = true;
  {
    const auto held = lock_context();
    StaticContext& context = STATIC_CONTEXT;
    if (context.controller) {
      {
        const std::lock_guard loan_held(PREPARATION_LOAN.lock);
        PREPARATION_LOAN.controller = context.controller.get();
        PREPARATION_LOAN.err = context.err;
        PREPARATION_LOAN.left = false;
      }
      PREPARING.store(true, std::memory_order_release);
      try {
        context.controller->prepare(env::JniEnv(jni_env));
        hook_exit(jvmti_env, jni_env);
        start_reserve_thread(jvmti_env, jni_env, *context.controller);
      } catch (...) {
      }
      PREPARING.store(false, std::memory_order_release);
      std::unique_lock loan_held(PREPARATION_LOAN.lock);
      PREPARATION_LOAN.controller = nullptr;
      // The lock goes only once no event works on the controller it lent.
      PREPARATION_LOAN.given_back.wait(loan_held, [] { return PREPARATION_LOAN.borrowers == 0; });
    }
  }
  handling_event = false;
}

void JNICALL preparation_thread(jvmtiEnv* jvmti_env, JNIEnv* jni_env, void* /*arg*/) noexcept {
  agents_own_thread = true;
  // At the JVM's own priority, not below it: a service that runs out of metaspace while it
  // starts would otherwise fill it before the preparation has loaded what the report and the
  // dump need (measured at the lowest priority, on a machine kept busy: 8 of 24 such JVMs lost
  // both; at this one, none of 18).
  with_controller([](controller::AgentController& controller) {
    controller.prepare_beside_application();
  });
  prepare(jvmti_env, jni_env);
}

}  // namespace

namespace {

// What follows VMInit, or an attach: the GC overhead thread, the preparation (on its own thread
// unless `prepare_here`), and the end of threads watched.
void start_watching(jvmtiEnv* jvmti_env, JNIEnv* jni_env, bool prepare_here) {
  bool watch_thread_deaths = false;
  with_controller([&](controller::AgentController& controller) {
    watch_thread_deaths = controller.ends_on_thread_death();
  });
  if (watch_thread_deaths) {
    if (LAUNCHERS_MAIN.load(std::memory_order_acquire) == nullptr) {
      // At VMInit the launcher's main thread is the caller; attached, it is found by its name.
      const env::JniEnv jni(jni_env);
      auto main = prepare_here ? env::JvmTiEnv(jvmti_env).thread_named(jni, "main")
                               : env::JvmTiEnv(jvmti_env).current_thread(jni);
      if (main) {
        LAUNCHERS_MAIN.store(*main, std::memory_order_release);
      }
    }
    start_judging_thread_deaths(jvmti_env, jni_env);
    (void)env::JvmTiEnv(jvmti_env).on_thread_end(&thread_end);
  }
  // The thread is made now, before any shortage could keep a thread from being created.
  if (auto* trigger = GC_OVERHEAD_TRIGGER.load(std::memory_order_acquire)) {
    auto started = start_agent_thread(jvmti_env, jni_env, GC_OVERHEAD_THREAD_NAME,
                                      &gc_overhead_thread, trigger);
    if (!started) {
      // The trigger that was asked for cannot work: the operator must know.
      try {
        std::string line = "ERROR: tarnvik could not start its GC overhead thread: ";
        started.error().write_to(line);
        line += '\n';
        write_handler_line(context_err(), line);
      } catch (...) {
      }
    }
  }
  if (auto* trigger = triggers::container_memory_trigger()) {
    auto started = start_agent_thread(jvmti_env, jni_env, CONTAINER_MEMORY_THREAD_NAME,
                                      &container_memory_thread, trigger);
    if (!started) {
      try {
        std::string line = "ERROR: tarnvik could not start its container memory thread: ";
        started.error().write_to(line);
        line += '\n';
        write_handler_line(context_err(), line);
      } catch (...) {
      }
    }
  }
  // The preparation loads classes and fills the reserve, which the application's start-up need
  // not wait for. A small heap is the exception: an application can fill it before the
  // preparation is done, and an OutOfMemoryError in the middle of the JDK's java.lang.invoke
  // initialisers (which the memory report's beans run) breaks them for the whole JVM, the
  // report with them. Where no thread can be had, it runs here too.
  const auto heap = env::max_memory(env::JniEnv(jni_env));
  if (prepare_here || !heap || *heap < SMALL_HEAP_BYTES ||
      !start_agent_thread(jvmti_env, jni_env, PREPARATION_THREAD_NAME, &preparation_thread,
                          nullptr)) {
    prepare(jvmti_env, jni_env);
  }
}

}  // namespace

void vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env) noexcept {
  triggers::prepare_direct_memory_watch(env::JniEnv(jni_env));
  start_watching(jvmti_env, jni_env, false);
}

void thread_start(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread) noexcept {
  if (DEATHS_WAITING.load(std::memory_order_acquire)) {
    try {
      if (auto name = env::JvmTiEnv(jvmti_env).thread_name(thread)) {
        const std::lock_guard held(STARTS_WHILE_JUDGING.lock);
        if (STARTS_WHILE_JUDGING.deaths_waiting > 0) {
          STARTS_WHILE_JUDGING.started.push_back(std::move(*name));
        }
      }
    } catch (...) {
      // Only native memory running out gets here: the start is not seen.
    }
  }
  const jobject hook = EXIT_HOOK.load(std::memory_order_acquire);
  if (hook == nullptr || !env::JniEnv(jni_env).is_same_object(thread, hook)) {
    return;
  }
  // The JVM runs its shutdown hooks: it exits, and the threads that end from now on end with it.
  JVM_EXITING.store(true, std::memory_order_release);
  controller::hold_exit_during_ending();
}

void thread_end(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread) noexcept {
  const std::uint64_t now = monotonic_clock().now_ns();
  if (agents_own_thread || JVM_EXITING.load(std::memory_order_acquire) ||
      !triggers::ended_by_shortage(last_shortage, now)) {
    return;
  }
  const env::JniEnv jni(jni_env);
  const jobject main = LAUNCHERS_MAIN.load(std::memory_order_acquire);
  if (main != nullptr && jni.is_same_object(thread, main)) {
    return;
  }
  bool watched = false;
  with_controller([&](controller::AgentController& controller) {
    watched = controller.ends_on_thread_death();
  });
  if (!watched) {
    return;
  }
  try {
    const auto name = env::JvmTiEnv(jvmti_env).thread_name(thread);
    const auto ref = jni.new_global_ref(thread);
    triggers::ThreadDeath death{name ? *name : std::string("?"), now, last_shortage.flags,
                                ref ? *ref : nullptr};
    triggers::StandInWatch watch(death.name, death.ended_ns);
    if (look_for_stand_in(jvmti_env, jni_env, watch, thread) ==
        triggers::StandInWatch::Verdict::Waiting) {
      if (THREAD_DEATHS_JUDGED.load(std::memory_order_acquire)) {
        count_waiting_death(+1);
        THREAD_DEATHS.push(std::move(death));
        return;
      }
      // Nobody can wait out the grace: what this look saw decides.
      (void)watch.look({}, death.ended_ns + triggers::STAND_IN_GRACE_NS);
    }
    settle_death(jni_env, death, watch);
  } catch (...) {
    write_handler_line(context_err(), "ERROR: tarnvik could not handle the end of a thread\n");
  }
}

void vm_death(jvmtiEnv* /*jvmti_env*/, JNIEnv* /*jni_env*/) noexcept {
  JVM_EXITING.store(true, std::memory_order_release);
  if (!handling_event) {
    controller::hold_exit_during_ending();
  }
}

void garbage_collection_start(jvmtiEnv* /*jvmti_env*/) noexcept {
  if (auto* trigger = GC_OVERHEAD_TRIGGER.load(std::memory_order_acquire)) {
    trigger->on_gc_start();
  }
}

void garbage_collection_finish(jvmtiEnv* /*jvmti_env*/) noexcept {
  if (auto* trigger = GC_OVERHEAD_TRIGGER.load(std::memory_order_acquire)) {
    trigger->on_gc_finish();
  }
  // The collection may have moved the reserve, resident again where it lies now.
  controller::process_reserve_watch().wake();
}

}  // namespace tarnvik
