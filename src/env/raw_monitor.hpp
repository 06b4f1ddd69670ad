#pragma once

#include <jvmti.h>

#include "err.hpp"

namespace tarnvik::env {

// A JVMTI raw monitor, created once and kept for the life of the process. Its operations give
// the JVMTI result as it is: they run inside GC callbacks, where building an Error (which
// allocates) is not allowed.
class RawMonitor {
 public:
  static Result<RawMonitor> create(jvmtiEnv* env, const char* name);

  jvmtiError enter() const noexcept;
  jvmtiError exit() const noexcept;
  // Waits without a time limit; JVMTI_ERROR_INTERRUPT when the thread was interrupted.
  jvmtiError wait() const noexcept;
  jvmtiError notify_all() const noexcept;

 private:
  RawMonitor(jvmtiEnv* env, jrawMonitorID monitor) : env_(env), monitor_(monitor) {}

  jvmtiEnv* env_;
  jrawMonitorID monitor_;
};

}  // namespace tarnvik::env
