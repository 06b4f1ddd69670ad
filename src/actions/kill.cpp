#include "actions/kill.hpp"

#include <signal.h>

namespace tarnvik::actions {

Result<void> Kill::on_oom(env::JniEnv /*jni*/, jint /*flags*/) {
  (void)err_.write("\ntarnvik killing current process\n");
  if (signal_ == SIGQUIT && !process_.handles_signal(SIGQUIT)) {
    (void)err_.write(NO_SIGQUIT_HANDLER);
  } else {
    process_.send_signal(signal_);
  }
  if (signal_ == SIGKILL && process_.is_namespace_init()) {
    // The kernel has dropped the signal: process 1 of a PID namespace cannot be killed by itself.
    // End it at once with the status such a kill would have given.
    process_.exit_now(ENDING_STATUS);
  }
  process_.pause(KILL_PAUSE);
  if (signal_ == SIGKILL) {
    // Still alive, for whatever reason: end it with the status of the kill.
    process_.exit_now(ENDING_STATUS);
  }
  return {};
}

}  // namespace tarnvik::actions
