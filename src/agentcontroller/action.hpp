#pragma once

#include <jni.h>

#include <string_view>

#include "env/jni_env.hpp"
#include "err.hpp"

namespace tarnvik::agentcontroller {

// One thing done when the threshold is crossed. It does not change on a run, so it may run
// again on a later event.
class Action {
 public:
  virtual ~Action() = default;
  virtual Result<void> on_oom(env::JniEnv jni, jint flags) = 0;
  virtual std::string_view name() const = 0;
  // Runs once at VMInit, long before any shortage, to load the classes and beans that on_oom
  // will look up, so that they are there when metaspace runs out. Prints nothing; a failure
  // changes nothing, since on_oom does its own look-ups.
  virtual void prepare(env::JniEnv /*jni*/) {}
};

// Decides whether an event is one too many; records the event as it does.
class Heuristic {
 public:
  virtual ~Heuristic() = default;
  virtual bool on_oom() = 0;
};

// The controller's face to the event handler.
class MutAction {
 public:
  virtual ~MutAction() = default;
  virtual void on_oom(env::JniEnv jni, jint flags) = 0;
};

}  // namespace tarnvik::agentcontroller
