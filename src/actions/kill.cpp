#include "actions/kill.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "unfinished_file.hpp"

namespace tarnvik::actions {
namespace {

// The JVM removes its attach listener's socket when it exits, not when it is killed; the
// compressed dump may have started the listener. Allocation-free, like the rest of the end.
void remove_attach_socket() noexcept {
  char path[64];
  (void)std::snprintf(path, sizeof path, "/tmp/.java_pid%d", static_cast<int>(::getpid()));
  (void)::unlink(path);
}

class ThisProcess final : public Process {
 public:
  void send_signal(int signal) override {
    if (signal == SIGKILL) {
      // No later moment of this process comes to remove them.
      remove_unfinished_file();
      remove_attach_socket();
    }
    (void)::kill(::getpid(), signal);
  }
  bool handles_signal(int signal) override {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) {
      return false;
    }
    const bool plain = (current.sa_flags & SA_SIGINFO) == 0;
    return !(plain && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN));
  }
  void pause(std::chrono::nanoseconds duration) override { sleep_full(duration); }
  bool is_namespace_init() override { return ::getpid() == 1; }
  [[noreturn]] void exit_now(int status) override {
    remove_unfinished_file();
    remove_attach_socket();
    ::_exit(status);
  }
};

}  // namespace

Process& this_process() {
  static ThisProcess process;
  return process;
}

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
    process_.exit_now(128 + SIGKILL);
  }
  process_.pause(KILL_PAUSE);
  if (signal_ == SIGKILL) {
    // Still alive, for whatever reason: end it with the status of the kill.
    process_.exit_now(128 + SIGKILL);
  }
  return {};
}

}  // namespace tarnvik::actions
