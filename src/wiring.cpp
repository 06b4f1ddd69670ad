#include "wiring.hpp"

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "actions/heap_dump/heap_dump.hpp"
#include "actions/heap_dump/heap_dump_settings.hpp"
#include "actions/heap_histogram/heap_histogram.hpp"
#include "actions/kill.hpp"
#include "actions/memory_report.hpp"
#include "controller/early_reserve.hpp"
#include "controller/watchdog.hpp"
#include "env/jvmti_env.hpp"
#include "options.hpp"
#include "termination_message.hpp"
#include "triggers/threshold.hpp"

namespace tarnvik {
namespace {

// The actions in their fixed order: histogram, dump, memory report, then the two kills.
Result<std::vector<std::unique_ptr<controller::Action>>> build_actions(
    env::JvmTiEnv jvmti, AgentParameters& parameters, Streams streams,
    TerminationMessage* termination_message) {
  std::vector<std::unique_ptr<controller::Action>> actions;
  if (parameters.print_heap_histogram) {
    TARNVIK_TRY(tagging, jvmti.enable_object_tagging());
    actions::HistogramChannel channel;
    channel.enabled = true;
    channel.warnings = &streams.err;
    actions.push_back(std::make_unique<actions::HeapHistogram>(
        jvmti, parameters.heap_histogram_max_entries, parameters.heap_histogram_walk, streams.out,
        channel));
  }
  if (parameters.heap_dump_path) {
    TARNVIK_TRY(settings, actions::heap_dump_settings(jvmti, parameters.heap_dump_gzip_level,
                                                      streams.err, termination_message));
    TARNVIK_TRY(dump, actions::HeapDump::create(std::move(*parameters.heap_dump_path), streams.out,
                                                &actions::local_time_now, std::move(*settings)));
    actions.push_back(std::move(*dump));
  }
  if (parameters.print_memory_usage) {
    actions.push_back(std::make_unique<actions::PoolStats>(streams.out));
  }
  actions.push_back(std::make_unique<actions::Kill>(SIGQUIT, streams.err));
  actions.push_back(std::make_unique<actions::Kill>(SIGKILL, streams.err));
  return actions;
}

// What the ending does before the first action.
controller::EndingRoom ending_room(env::JvmTiEnv jvmti, const AgentParameters& parameters) {
  controller::EndingRoom room;
  // The report and the dump call Java, which needs heap that a leak has used up to the last
  // byte; the histogram only needs the JVM to stand still.
  room.reserve_heap =
      (parameters.heap_dump_path || parameters.print_memory_usage) && parameters.heap_reserve != 0;
  room.reserve_size = parameters.heap_reserve;
  room.early_reserve = &controller::process_early_reserve();
  room.reserve_watch = &controller::process_reserve_watch();
  // A container's memory keeps growing while the ending runs unless the application stands
  // still: the kernel would kill it in the middle of the report or the kill's pause.
  if (room.reserve_heap || parameters.print_heap_histogram || parameters.container_memory_percent) {
    room.suspend_application = jvmti;
  }
  return room;
}

}  // namespace

Result<Wiring> wire(jvmtiEnv* raw_jvmti, const char* options, Streams streams) {
  TARNVIK_TRY(parameters, AgentParameters::parse_parameters(options));
  TARNVIK_TRY(threshold, triggers::Threshold::create(parameters->time, parameters->count));
  Wiring wiring;
  // The options keep the seconds within what signed nanoseconds hold.
  wiring.kill_deadline = std::chrono::seconds(static_cast<std::int64_t>(parameters->kill_deadline));
  if (parameters->gc_overhead_percent > 0) {
    wiring.gc_overhead.emplace(parameters->gc_overhead_percent, parameters->gc_overhead_window);
  }
  if (parameters->container_memory_percent) {
    wiring.container_watch = triggers::container_watch_setup(*parameters->container_memory_percent);
  }

  wiring.direct_memory = parameters->count_direct_memory;

  const env::JvmTiEnv jvmti(raw_jvmti);
  controller::ControllerSettings settings;
  if (parameters->termination_message_path) {
    settings.termination_message = TerminationMessage::resolved_at_load(
        std::move(*parameters->termination_message_path), streams.err);
  }
  settings.dumps = parameters->heap_dump_path.has_value();
  settings.report_defeating_flags = true;
  settings.end_on_thread_death = parameters->end_on_thread_death;
  controller::EndingRoom room = ending_room(jvmti, *parameters);
  wiring.watches_reserve = room.reserve_heap;
  TARNVIK_TRY(actions,
              build_actions(jvmti, *parameters, streams, settings.termination_message.get()));
  wiring.controller = std::make_unique<controller::AgentController>(
      std::move(*threshold), std::move(*actions), streams.err, std::move(room),
      &controller::process_watchdog(), std::move(settings));
  return wiring;
}

}  // namespace tarnvik
