#pragma once

#include <jni.h>

#include <string>
#include <string_view>

#include "env/jni_env.hpp"
#include "err.hpp"

namespace tarnvik::controller {

// What began the ending, for the actions whose report depends on it: a shortage outside the
// Java heap makes the memory report say where the memory went.
enum class EndingCause {
  Event,            // a ResourceExhausted event past the threshold (its flags say what ran out)
  GcOverhead,       // the GC overhead trigger
  ThreadDeath,      // a thread ended by its own shortage
  ContainerMemory,  // the container-memory trigger
  DirectMemory,     // direct buffer memory refused
};

// One thing done when the threshold is crossed. It does not change on a run, so it may run
// again on a later event.
class Action {
 public:
  virtual ~Action() = default;
  // What the action does once the ending has begun, whatever began it: the resource
  // exhaustion event that crossed the threshold (heap, threads or another resource; the flags
  // say which), the GC overhead trigger (the flags of a heap shortage) or a thread ended by its
  // shortage (the flags of that shortage).
  virtual Result<void> on_oom(env::JniEnv jni, jint flags) = 0;
  // The name the controller's failure line gives the action.
  virtual std::string_view name() const = 0;
  // Runs once at VMInit or at attach, long before any shortage, to load the classes and beans that
  // on_oom will look up, so that they are there when metaspace runs out. Prints nothing but what
  // keeps the action from working at all; a failure changes nothing, since on_oom does its own
  // look-ups.
  virtual void prepare(env::JniEnv /*jni*/) {}
  // Loaded into a JVM that runs (an attach): prepare then runs on the JVM's attach listener's
  // thread, before the load is answered.
  virtual void loaded_late() {}
  // Its preparation runs on a thread of the agent's own, beside an application that has begun
  // to run, not in VMInit before it.
  virtual void prepared_beside_application() {}
  // Told once, as the ending begins and before any action runs, what began it.
  virtual void note_cause(EndingCause /*cause*/) {}
};

// Decides whether an event is one too many; records the event as it does.
class Heuristic {
 public:
  virtual ~Heuristic() = default;
  // Records one event and answers whether it crosses the threshold. It writes nothing: the
  // controller decides before the event's first line, so that a write that blocks cannot hold
  // an ending up, and writes count_line() after the event's own line.
  virtual bool on_oom() = 0;
  // The line that gives the count of the event just recorded; empty for none.
  virtual std::string count_line() { return {}; }
  // The recent events against what is tolerated, for a line: "2 of count=2 within 30 s".
  virtual std::string recent_events() { return {}; }
};

}  // namespace tarnvik::controller
