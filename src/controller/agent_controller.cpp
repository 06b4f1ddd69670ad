#include "controller/agent_controller.hpp"

#include <signal.h>

#include <algorithm>
#include <string>
#include <utility>

#include "controller/defeating_flags.hpp"
#include "env/jvmti_env.hpp"
#include "env/thread_suspension.hpp"
#include "env/used_heap.hpp"
#include "quoted.hpp"

namespace tarnvik::controller {
namespace {

std::string_view event_detail(jint flags) {
  const bool heap = (flags & JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP) != 0;
  const bool threads = (flags & JVMTI_RESOURCE_EXHAUSTED_THREADS) != 0;
  if (heap && threads) {
    return ": the JVM was unable to allocate memory from the heap and create a thread";
  }
  if (heap) {
    return ": the JVM was unable to allocate memory from the heap";
  }
  if (threads) {
    return ": the JVM was unable to create a thread";
  }
  return "";
}

}  // namespace

AgentController::AgentController(std::unique_ptr<Heuristic> heuristic,
                                 std::vector<std::unique_ptr<Action>> actions, Output& report,
                                 EndingRoom room, Watchdog* watchdog, ControllerSettings settings)
    : heuristic_(std::move(heuristic)),
      actions_(std::move(actions)),
      report_(report),
      room_(std::move(room)),
      watchdog_(watchdog),
      settings_(std::move(settings)) {}

void AgentController::on_oom(env::JniEnv jni, jint flags) {
  const bool crossed = heuristic_->on_oom();
  // Decided before the first line: an ending then runs against its deadline from here on,
  // whatever a write of its lines does.
  const bool ending = crossed && begin_ending();
  say_preparation_left();
  // A line that cannot be written to the report stream cannot be reported anywhere else; the
  // event is handled all the same.
  (void)report_.write("\nResource exhaustion event" + std::string(event_detail(flags)) + ".\n");
  if (const std::string count = heuristic_->count_line(); !count.empty()) {
    (void)report_.write(count);
  }
  if (crossed) {
    if (ending) {
      const std::string recent = heuristic_->recent_events();
      run_ending(jni, flags,
                 "resource exhaustion" + std::string(event_detail(flags)) +
                     (recent.empty() ? "" : " (" + recent + ")"));
    }
  } else if ((flags & JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR) != 0) {
    (void)report_.write("\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n");
  }
}

bool AgentController::begin_ending() {
  // Every trigger ends here; the second to cross finds the ending begun.
  if (ending_begun_) {
    return false;
  }
  ending_begun_ = true;
  // First: from here on the process ends within the deadline, whatever the ending does.
  if (watchdog_ != nullptr) {
    watchdog_->arm();
  }
  return true;
}

void AgentController::run_ending(env::JniEnv jni, jint flags, std::string_view cause,
                                 EndingCause ending_cause) {
  if (settings_.termination_message) {
    settings_.termination_message->begin(termination_cause(cause));
  }
  // Threads still allocating would take the released room before the actions could.
  // can_suspend is taken only now: HotSpot lets one environment hold it at a time, and a
  // debugger's JDWP agent needs it for as long as the JVM runs well. Without it the actions run
  // all the same, and the operator is told why the figures may move.
  if (room_.suspend_application) {
    const env::JvmTiEnv jvmti = *room_.suspend_application;
    auto enabled = env::enable_thread_suspension(jvmti);
    const Result<int> suspended = enabled
                                      ? env::suspend_application_threads(jvmti, jni.raw())
                                      : Result<int>(std::unexpected(std::move(enabled.error())));
    if (!suspended) {
      std::string line = "WARNING: tarnvik could not suspend the application's threads: ";
      suspended.error().write_to(line);
      line += "; the diagnostics are taken while they run\n";
      (void)report_.write(line);
    }
  }
  // A reserve that a preparation still at work sets aside is left to it.
  const bool reserve_free = !preparing(&reserve_);
  if (reserve_free && room_.suspend_application && reserve_.wants_drained_allocations()) {
    // Without it the actions run all the same, with what the stragglers leave.
    (void)room_.suspend_application->force_garbage_collection();
  }
  const bool collect_after_release = reserve_free && reserve_.wants_collection_after_release();
  if (reserve_free) {
    reserve_.release(jni);
  }
  if (room_.early_reserve != nullptr) {
    room_.early_reserve->release(jni);
  }
  if (collect_after_release) {
    reserve_.collect_after_release(jni, room_.suspend_application);
  }
  for (const auto& action : actions_) {
    action->note_cause(ending_cause);
  }
  for (const auto& action : actions_) {
    if (preparing(action.get())) {
      // Its preparation, stuck on its own thread, still works on its state.
      (void)report_.write("ERROR: " + std::string(action->name()) +
                          " action skipped: its preparation has not returned\n");
      continue;
    }
    if (auto done = action->on_oom(jni, flags); !done) {
      std::string line = "ERROR: ";
      line += action->name();
      line += " action failed: ";
      done.error().write_to(line);
      line += '\n';
      (void)report_.write(line);
    }
  }
}

void AgentController::on_gc_overhead(env::JniEnv jni, const triggers::GcOverheadReading& reading) {
  if (!begin_ending()) {
    return;
  }
  say_preparation_left();
  const std::uint64_t permille = reading.gc_ns * 1000 / reading.window_ns;
  const std::string measured =
      "the JVM spent " + std::to_string(permille / 10) + "." + std::to_string(permille % 10) +
      "% of the last " + std::to_string(reading.window_ns / 1'000'000'000u) +
      " s in garbage collection (" + std::to_string(reading.collections) +
      " collections), more than gcOverheadPercent=" + std::to_string(reading.percent);
  (void)report_.write("\nGC overhead event: " + measured + ".\n");
  // The heap is what is short; no OutOfMemoryError is about to be thrown.
  run_ending(jni, JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP, "GC overhead: " + measured,
             EndingCause::GcOverhead);
}

void AgentController::on_container_memory(env::JniEnv jni,
                                          const triggers::ContainerMemoryCrossing& crossing) {
  if (!begin_ending()) {
    return;
  }
  say_preparation_left();
  const std::string measured = "the container uses " +
                               triggers::container_usage_text(crossing.memory) +
                               " that cannot be reclaimed, more than containerMemoryPercent=" +
                               std::to_string(crossing.percent);
  (void)report_.write("\nContainer memory event: " + measured + ".\n");
  // Neither the heap nor a thread is short, and no OutOfMemoryError is about to be thrown.
  run_ending(jni, 0, "container memory: " + measured, EndingCause::ContainerMemory);
}

void AgentController::on_direct_memory(env::JniEnv jni,
                                       const triggers::DirectMemoryReading& reading) {
  const bool crossed = heuristic_->on_oom();
  // Decided before the first line, as for the JVM's own events.
  const bool ending = crossed && begin_ending();
  say_preparation_left();
  const std::string line = triggers::direct_memory_line(reading);
  (void)report_.write(line);
  if (const std::string count = heuristic_->count_line(); !count.empty()) {
    (void)report_.write(count);
  }
  if (!crossed) {
    (void)report_.write("\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n");
    return;
  }
  if (ending) {
    const std::string recent = heuristic_->recent_events();
    // The line without its blank line, its "Direct buffer memory event: " and its full stop.
    constexpr std::size_t LEAD = sizeof("\nDirect buffer memory event: ") - 1;
    const std::string detail = line.substr(LEAD, line.size() - LEAD - 2);
    // Neither the heap nor threads ran out: every action runs as for another shortage.
    run_ending(jni, JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR,
               "direct buffer memory: " + detail + (recent.empty() ? "" : " (" + recent + ")"),
               EndingCause::DirectMemory);
  }
}

void AgentController::on_thread_death(env::JniEnv jni, std::string_view thread_name, jint flags) {
  if (!begin_ending()) {
    return;
  }
  say_preparation_left();
  const std::string ended = quoted_form(thread_name) + " ended by an OutOfMemoryError (" +
                            heuristic_->recent_events() + ")";
  (void)report_.write("\nThread " + ended + "\n");
  run_ending(jni, flags, "thread " + ended, EndingCause::ThreadDeath);
}

template <class Work>
bool AgentController::preparation_step(const void* part, Work&& work) {
  {
    const std::lock_guard held(preparation_lock_);
    if (preparation_left_) {
      return false;
    }
    preparing_ = part;
  }
  // Cleared also when the work throws, which only native memory running out can make it do.
  struct Done {
    AgentController& controller;
    ~Done() {
      const std::lock_guard held(controller.preparation_lock_);
      controller.preparing_ = nullptr;
    }
  };
  {
    const Done done{*this};
    work();
  }
  const std::lock_guard held(preparation_lock_);
  return !preparation_left_;
}

bool AgentController::preparing(const void* part) {
  const std::lock_guard held(preparation_lock_);
  return part != nullptr && preparing_ == part;
}

void AgentController::go_on_without_preparation(std::chrono::milliseconds patience) {
  std::string at;
  {
    const std::lock_guard held(preparation_lock_);
    if (preparation_left_) {
      return;
    }
    preparation_left_ = true;
    if (preparing_ == &reserve_) {
      at = " (at the heap reserve)";
    }
    for (const auto& action : actions_) {
      if (preparing_ == action.get()) {
        at = " (at " + std::string(action->name()) + ")";
      }
    }
  }
  preparation_left_line_ =
      "WARNING: tarnvik's preparation did not finish within " +
      std::to_string(std::chrono::ceil<std::chrono::seconds>(patience).count()) + " s" + at +
      "; the events go on without it\n";
}

void AgentController::say_preparation_left() {
  if (!preparation_left_line_.empty()) {
    (void)report_.write(std::exchange(preparation_left_line_, {}));
  }
}

void AgentController::on_thread_stood_in(std::string_view thread_name, std::string_view stand_in) {
  if (ending_begun_) {
    return;
  }
  (void)report_.write("\nThread " + quoted_form(thread_name) + " ended by an OutOfMemoryError; " +
                      quoted_form(stand_in) + " took its place\n");
}

void AgentController::prepare(env::JniEnv jni) {
  // An ending that came first did its own look-ups, and has given the reserve up.
  if (prepared_ || ending_begun_) {
    return;
  }
  prepared_ = true;
  // First a little room that needs no class loaded, for the rest of the preparation: a service
  // that fills its heap at once would leave none. Then the actions' classes, whose
  // initialisers would stay broken for the whole JVM if they ran out of heap, while the heap is
  // still as empty as it will be. The reserve sized by the layout comes last. Each step first
  // asks whether an event went on without the preparation, which then stops.
  EarlyReserve* const early = room_.reserve_heap && !attached_ ? room_.early_reserve : nullptr;
  if (early != nullptr) {
    (void)early->set_aside(jni);
  }
  // Last action first: the memory report's warm-up initialises java.lang.invoke, which an
  // application that fills its heap at once must not catch half done.
  for (auto action = actions_.rbegin(); action != actions_.rend(); ++action) {
    if (!preparation_step(action->get(), [&] { (*action)->prepare(jni); })) {
      return;
    }
  }
  if (settings_.report_defeating_flags &&
      !preparation_step(nullptr, [&] { report_defeating_flags(jni, report_, settings_.dumps); })) {
    return;
  }
  // An event that came meanwhile gave the early room up to the preparation, which must not
  // take it back for a reserve.
  if (room_.reserve_heap && (early == nullptr || !early->given_up()) &&
      !preparation_step(&reserve_, [&] { set_reserve_aside(jni); })) {
    return;
  }
  if (early != nullptr && reserve_.bytes() > 0) {
    early->release(jni);
  }
  if (room_.reserve_watch != nullptr && reserve_.bytes() > 0) {
    room_.reserve_watch->wake();
  }
}

PagesStep AgentController::give_back_reserve_pages() {
  if (ending_begun_ || !room_.suspend_application) {
    return PagesStep::Never;
  }
  return reserve_.give_back_pages(*room_.suspend_application);
}

void AgentController::set_reserve_aside(env::JniEnv jni) {
  // Without a reserve the actions still run, with whatever heap is left then. Only a size the
  // operator chose is worth a line when it cannot be had.
  const auto layout = read_heap_layout(jni);
  if (!layout) {
    return;
  }
  const std::optional<std::uint64_t> size = room_.reserve_size;
  if (size && layout->max_heap_bytes != 0 && *size > layout->max_heap_bytes / 2) {
    (void)report_.write("WARNING: tarnvik sets no heap reserve: heapReserve=" +
                        std::to_string(*size) + " is more than half of the maximum heap (" +
                        std::to_string(layout->max_heap_bytes) + " bytes)\n");
    return;
  }
  if (attached_ && !leaves_the_application_room(jni, *layout, size)) {
    return;
  }
  if (auto set = reserve_.set_aside(jni, *layout, size); !set && size) {
    std::string line =
        "WARNING: tarnvik could not set aside heapReserve=" + std::to_string(*size) + ": ";
    set.error().write_to(line);
    line += '\n';
    (void)report_.write(line);
  }
}

bool AgentController::leaves_the_application_room(env::JniEnv jni, const HeapLayout& layout,
                                                  std::optional<std::uint64_t> size) {
  // Attached to a JVM that runs, the heap may be nearly full already: a reserve that filled it
  // would end the JVM through the agent's own allocation, or soon after.
  const auto used = env::runtime_used_heap();
  used->prepare(jni);
  const std::optional<std::uint64_t> in_use = used->read(jni);
  if (!in_use || layout.max_heap_bytes == 0) {
    return true;
  }
  std::uint64_t bytes = 0;
  for (const std::uint64_t length : reserve_lengths(layout, size)) {
    bytes += length;
  }
  if (*in_use + bytes + layout.max_heap_bytes / ATTACHED_HEAP_MARGIN <= layout.max_heap_bytes) {
    return true;
  }
  (void)report_.write("WARNING: tarnvik sets no heap reserve: " + std::to_string(*in_use) +
                      " of the heap's " + std::to_string(layout.max_heap_bytes) +
                      " bytes are in use, and a reserve of " + std::to_string(bytes) +
                      " would leave the application less than a tenth of it\n");
  return false;
}

std::vector<std::string_view> AgentController::action_names() const {
  std::vector<std::string_view> names;
  names.reserve(actions_.size());
  for (const auto& action : actions_) {
    names.push_back(action->name());
  }
  return names;
}

}  // namespace tarnvik::controller
