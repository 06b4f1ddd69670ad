/*
 * Turns the options into an ordered list of actions and decides, for each resource exhaustion
 * event, whether that list runs. The create method parses the options, builds the threshold and
 * then the actions; a refusal on the way returns a code and no controller. An event is first
 * written to the report stream, then put to the heuristic, and past the threshold run_actions goes
 * through the list, writing failures to the same stream. The same list is walked once beforehand
 * by prepare.
 */
#include "agentcontroller/controller.hpp"

#include <signal.h>

#include <string>

#include "agentcontroller/heapdump.hpp"
#include "agentcontroller/heaphistogram.hpp"
#include "agentcontroller/kill.hpp"
#include "agentcontroller/parms.hpp"
#include "agentcontroller/poolstats.hpp"
#include "agentcontroller/threshold.hpp"
#include "env/jvmti_env.hpp"

namespace tarnvik::agentcontroller {
namespace {

// The case with both bits comes first, since either single test would also match it and lose half
// of the message. With neither bit, as when only JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR is set, the
// detail is empty and the event's line is just "Resource exhaustion event.".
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

// Serves refusals by the threshold and the heap dump as well as by the parser. A failed write is
// dropped, because the returned code still carries the refusal.
jint refuse_options(Output& err, std::string_view message) {
  (void)err.write("ERROR: " + std::string(message) + "\n");
  return JNI_ERR;
}

}  // namespace

AgentController::AgentController(std::unique_ptr<Heuristic> heuristic,
                                 std::vector<std::unique_ptr<Action>> actions, Output& report)
    : heuristic_(std::move(heuristic)), actions_(std::move(actions)), report_(report) {}

std::expected<std::unique_ptr<AgentController>, jint> AgentController::create(jvmtiEnv* jvmti,
                                                                              const char* options,
                                                                              Streams streams) {
  auto parameters = AgentParameters::parseParameters(options);
  if (!parameters) {
    return std::unexpected(refuse_options(streams.err, parameters.error()));
  }
  auto threshold = Threshold::create(parameters->time, parameters->count, streams.err);
  if (!threshold) {
    return std::unexpected(refuse_options(streams.err, threshold.error()));
  }

  std::vector<std::unique_ptr<Action>> actions;
  env::JvmTiEnv jvmti_env(jvmti);
  if (parameters->printHeapHistogram) {
    // A failure here hands on the JVMTI code itself, and no line is written in this method.
    if (auto tagging = jvmti_env.enable_object_tagging(); !tagging) {
      return std::unexpected(tagging.error().code());
    }
    actions.push_back(std::make_unique<HeapHistogram>(jvmti_env,
                                                      parameters->heapHistogramMaxEntries,
                                                      parameters->heapHistogramWalk, streams.out));
  }
  if (std::optional<std::string>& path = parameters->heapDumpPath; path.has_value()) {
    auto dump = HeapDump::create(std::move(*path), streams.out);
    if (!dump) {
      return std::unexpected(refuse_options(streams.err, dump.error()));
    }
    actions.push_back(std::move(*dump));
  }
  if (parameters->printMemoryUsage) {
    actions.push_back(std::make_unique<PoolStats>(streams.out));
  }
  // The signals go last, since nothing placed after SIGKILL would run. SIGQUIT makes the JVM print
  // a thread dump, and the pause in Kill leaves it time to do so.
  actions.push_back(std::make_unique<Kill>(SIGQUIT, streams.err));
  actions.push_back(std::make_unique<Kill>(SIGKILL, streams.err));
  return std::make_unique<AgentController>(std::move(*threshold), std::move(actions), streams.err);
}

void AgentController::on_oom(env::JniEnv jni, jint flags) {
  // A line that cannot be written to the report stream cannot be reported anywhere else; the
  // event is handled all the same.
  (void)report_.write("\nResource exhaustion event" + std::string(event_detail(flags)) + ".\n");
  // Asked once per event, because the heuristic records the event as it decides; a second call
  // would count it twice.
  if (heuristic_->on_oom()) {
    run_actions(jni, flags);
  } else if ((flags & JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR) != 0) {
    (void)report_.write("\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n");
  }
}

void AgentController::run_actions(env::JniEnv jni, jint flags) {
  for (const auto& action : actions_) {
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

void AgentController::prepare(env::JniEnv jni) {
  if (prepared_) {
    return;
  }
  // Set before the loop, so a repeated call returns at once whatever became of the first.
  prepared_ = true;
  for (const auto& action : actions_) {
    action->prepare(jni);
  }
}

// Names follow the running order and may repeat: with the optional actions off, the list is
// "Kill", "Kill".
std::vector<std::string_view> AgentController::action_names() const {
  std::vector<std::string_view> names;
  names.reserve(actions_.size());
  for (const auto& action : actions_) {
    names.push_back(action->name());
  }
  return names;
}

}  // namespace tarnvik::agentcontroller
