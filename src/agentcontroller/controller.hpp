#pragma once

#include <jni.h>
#include <jvmti.h>

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "agentcontroller/action.hpp"
#include "controller/watchdog.hpp"
#include "output.hpp"

namespace tarnvik::agentcontroller {

// Reports each event, asks the heuristic, and past the threshold runs the actions in order,
// reporting each failure and going on with the next action.
class AgentController final : public MutAction {
 public:
  // The watchdog, when given, is armed as the ending begins.
  AgentController(std::unique_ptr<Heuristic> heuristic,
                  std::vector<std::unique_ptr<Action>> actions, Output& report,
                  controller::Watchdog* watchdog = nullptr);

  // Builds the controller from the options. A refusal carries the code for Agent_OnLoad: the
  // JVMTI code of a failed call, or JNI_ERR for an options fault (whose line is written to
  // streams.err).
  static std::expected<std::unique_ptr<AgentController>, jint> create(jvmtiEnv* jvmti,
                                                                      const char* options,
                                                                      Streams streams);

  void on_oom(env::JniEnv jni, jint flags) override;
  // The ending: arms the watchdog, then runs every action in order, reporting each failure.
  // Whatever crosses the threshold comes here, holding the context's lock.
  void run_actions(env::JniEnv jni, jint flags);
  // Lets every action get ready for its first event; only the first call does anything.
  void prepare(env::JniEnv jni);

  std::vector<std::string_view> action_names() const;

 private:
  std::unique_ptr<Heuristic> heuristic_;
  std::vector<std::unique_ptr<Action>> actions_;
  Output& report_;
  controller::Watchdog* watchdog_;
  bool prepared_ = false;
};

}  // namespace tarnvik::agentcontroller
