/*
 * Wraps a JVMTI raw monitor: create reports a failure as an Error, the other calls hand back the
 * bare jvmtiError.
 */
#include "env/raw_monitor.hpp"

#include "env/checked_call.hpp"

namespace tarnvik::env {

Result<RawMonitor> RawMonitor::create(jvmtiEnv* env, const char* name) {
  jrawMonitorID monitor = nullptr;
  TARNVIK_TRY(created, TARNVIK_JVMTI(env, CreateRawMonitor, name, &monitor));
  return RawMonitor(env, monitor);
}

jvmtiError RawMonitor::enter() const noexcept {
  return TARNVIK_CALL(env_, RawMonitorEnter, monitor_);
}

jvmtiError RawMonitor::exit() const noexcept {
  return TARNVIK_CALL(env_, RawMonitorExit, monitor_);
}

// The caller must have entered the monitor; waiting gives it up and takes it again before
// returning.
jvmtiError RawMonitor::wait() const noexcept {
  return TARNVIK_CALL(env_, RawMonitorWait, monitor_, 0);
}

jvmtiError RawMonitor::notify_all() const noexcept {
  return TARNVIK_CALL(env_, RawMonitorNotifyAll, monitor_);
}

}  // namespace tarnvik::env
