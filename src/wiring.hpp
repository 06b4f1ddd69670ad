#pragma once

#include <jvmti.h>

#include <chrono>
#include <memory>
#include <optional>

#include "controller/agent_controller.hpp"
#include "err.hpp"
#include "output.hpp"
#include "triggers/container_memory_watch.hpp"
#include "triggers/gc_overhead.hpp"

namespace tarnvik {

// What the options make: the controller with its threshold, actions and room, and what the load
// hands to the rest of the process.
struct Wiring {
  std::unique_ptr<controller::AgentController> controller;
  // The GC overhead measurement, if the options ask for one; the load gives it to the GC
  // callbacks, which reach it without the context's lock.
  std::optional<triggers::GcOverhead> gc_overhead;
  // The container-memory watch, if the options ask for one: its cgroup, or the line that says
  // why it cannot watch.
  std::optional<triggers::ContainerWatchSetup> container_watch;
  // The process watchdog's deadline (killDeadline); zero for none.
  std::chrono::nanoseconds kill_deadline{0};
  // Whether the JDK's refusals of direct buffer memory count as events (countDirectMemory).
  bool direct_memory = false;
  // Whether a heap reserve is configured, whose pages the reserve watch gives back after the
  // collections that move it: the load then registers the GC events.
  bool watches_reserve = false;
};

// Parses the options and builds every part, printing nothing: an options fault or the Error of
// a failed JVMTI call comes back for the load to report. Only object tagging, for the histogram,
// is asked of the JVM; nothing is registered.
Result<Wiring> wire(jvmtiEnv* jvmti, const char* options, Streams streams);

}  // namespace tarnvik
