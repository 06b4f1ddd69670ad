#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/action.hpp"
#include "controller/early_reserve.hpp"
#include "controller/heap_reserve.hpp"
#include "controller/reserve_watch.hpp"
#include "controller/watchdog.hpp"
#include "env/jvmti_env.hpp"
#include "output.hpp"
#include "termination_message.hpp"
#include "triggers/container_memory_watch.hpp"
#include "triggers/direct_memory.hpp"
#include "triggers/gc_overhead.hpp"

namespace tarnvik::controller {

// Attached to a running JVM, the reserve is set aside only if a tenth of the heap stays free
// beside it.
inline constexpr std::uint64_t ATTACHED_HEAP_MARGIN = 10;

// What the ending does before the first action, so that the diagnostics get the JVM to
// themselves: the application's threads suspended, and Java heap set aside at VMInit given back
// for the actions' own Java calls.
struct EndingRoom {
  std::optional<env::JvmTiEnv> suspend_application;
  bool reserve_heap = false;
  // The operator's size of the reserve (heapReserve); none sizes it by the collector.
  std::optional<std::uint64_t> reserve_size;
  // The room set aside before the heap's layout is known; none in tests that need none.
  EarlyReserve* early_reserve = nullptr;
  // Woken once the reserve is set aside, so that its pages are given back; none in tests that
  // need none.
  ReserveWatch* reserve_watch = nullptr;
};

// What the controller does beside its actions and its room, as the options chose it.
struct ControllerSettings {
  // Told what triggered, first of all, for the container platform; none without
  // terminationMessagePath.
  std::unique_ptr<TerminationMessage> termination_message;
  // Whether a thread that an OutOfMemoryError ended, and that nobody stood in for, ends the JVM.
  bool end_on_thread_death = false;
  // The preparation names the JVM's flags that act on an OutOfMemoryError before the agent;
  // `dumps` says whether the agent writes a dump of its own.
  bool report_defeating_flags = false;
  bool dumps = false;
};

// Reports each event, asks the heuristic, and past the threshold runs the actions in order,
// reporting each failure and going on with the next action. It builds none of its parts: the
// wiring makes them from the options.
class AgentController final {
 public:
  // The watchdog, when given, is armed as the ending begins.
  AgentController(std::unique_ptr<Heuristic> heuristic,
                  std::vector<std::unique_ptr<Action>> actions, Output& report,
                  EndingRoom room = {}, Watchdog* watchdog = nullptr,
                  ControllerSettings settings = {});

  // One ResourceExhausted event, whatever ran out (heap, threads or other): the heuristic's
  // answer, which past the threshold arms the watchdog before any line is written, then the
  // event's line, its count and the ending.
  void on_oom(env::JniEnv jni, jint flags);
  // The GC overhead trigger crossed its threshold: says what was measured, then the ending,
  // as for a heap that ran out.
  void on_gc_overhead(env::JniEnv jni, const triggers::GcOverheadReading& reading);
  // The container-memory trigger crossed its mark: says what was measured, then the ending.
  void on_container_memory(env::JniEnv jni, const triggers::ContainerMemoryCrossing& crossing);
  // The JDK refused a direct buffer and is about to throw its OutOfMemoryError: its own line,
  // then counted against the threshold like a ResourceExhausted event.
  void on_direct_memory(env::JniEnv jni, const triggers::DirectMemoryReading& reading);
  // A thread ended by an OutOfMemoryError (ended_by_shortage) that nobody stood in for: says
  // so, with the recent events against the count, then the ending, whatever the count says;
  // `flags` are those of the thread's own last shortage.
  void on_thread_death(env::JniEnv jni, std::string_view thread_name, jint flags);
  // Such a thread, with another of its family that stood in for it: one line, and the JVM runs
  // on. The shortage has counted as the event it was.
  void on_thread_stood_in(std::string_view thread_name, std::string_view stand_in);
  // Whether threads' ends are watched at all: not with endOnThreadDeath=0.
  bool ends_on_thread_death() const { return settings_.end_on_thread_death; }
  // Lets every action get ready for its first event, sets the heap reserve aside and names the
  // JVM's flags that defeat the agent; only the first call does anything, and none once the
  // ending has begun.
  // It runs on its own thread, where events may have to wait for it; see
  // go_on_without_preparation.
  void prepare(env::JniEnv jni);
  std::uint64_t reserved_heap_bytes() const { return reserve_.bytes(); }
  // One step of giving the reserve's resident pages back, from the reserve watch's thread, under
  // the context's lock. Never once the ending has begun.
  PagesStep give_back_reserve_pages();
  ReserveWatch* reserve_watch() const { return room_.reserve_heap ? room_.reserve_watch : nullptr; }
  // An event waited `patience` for a preparation still at work on its own thread, and goes on
  // without it: the preparation does nothing after the step it is in, and the events leave that
  // step's part alone while it runs (an action is skipped with a line, a reserve being set aside
  // stays). The next event says it in one line. Safe beside prepare(); one event at a time.
  void go_on_without_preparation(std::chrono::milliseconds patience);

  std::vector<std::string_view> action_names() const;
  // Loaded into a JVM that runs: the preparation sets a reserve aside only where the heap has
  // room for it, and sets no early one (nothing runs beside it that could fill the heap).
  void attach_late() {
    attached_ = true;
    for (const auto& action : actions_) {
      action->loaded_late();
    }
  }
  // The preparation runs on a thread of its own, beside the application.
  void prepare_beside_application() {
    for (const auto& action : actions_) {
      action->prepared_beside_application();
    }
  }
  // An earlier load's reserve, kept instead of a second one beside it.
  void take_reserve_from(AgentController& earlier) { reserve_.take_from(earlier.reserve_); }
  // Where the ending writes what triggered it (terminationMessagePath).
  void set_termination_message(std::unique_ptr<TerminationMessage> message) {
    settings_.termination_message = std::move(message);
  }

 private:
  // The ending begins: the first call arms the watchdog and answers true, later ones false.
  bool begin_ending();
  // The ending once begun: the termination message, the room, then every action in order,
  // reporting each failure. `cause` says what triggered, for the termination message;
  // `ending_cause` tells the actions first (the memory report then says where the memory
  // outside the heap went).
  void run_ending(env::JniEnv jni, jint flags, std::string_view cause,
                  EndingCause ending_cause = EndingCause::Event);
  // The line of an event that went on without the preparation, once.
  void say_preparation_left();
  // Runs one step of the preparation unless an event went on without it; false once one did.
  template <class Work>
  bool preparation_step(const void* part, Work&& work);
  // Whether the preparation is at work on this part (an action, or the reserve) right now.
  bool preparing(const void* part);
  void set_reserve_aside(env::JniEnv jni);
  bool leaves_the_application_room(env::JniEnv jni, const HeapLayout& layout,
                                   std::optional<std::uint64_t> size);

  std::unique_ptr<Heuristic> heuristic_;
  std::vector<std::unique_ptr<Action>> actions_;
  Output& report_;
  EndingRoom room_;
  HeapReserve reserve_;
  Watchdog* watchdog_;
  ControllerSettings settings_;
  bool prepared_ = false;
  bool attached_ = false;
  // Read by a preparation that an event may go on without.
  std::atomic<bool> ending_begun_{false};
  // Shared with the preparation's thread while an event goes on without it.
  std::mutex preparation_lock_;
  bool preparation_left_ = false;      // guarded by preparation_lock_
  const void* preparing_ = nullptr;    // guarded by preparation_lock_: the part at work
  std::string preparation_left_line_;  // events only
};

}  // namespace tarnvik::controller
