#include "process.hpp"

#include <unistd.h>

#include "attach_files.hpp"
#include "output.hpp"
#include "unfinished_file.hpp"

namespace tarnvik {
namespace {

// The JVM removes its attach listener's socket when it exits, not when it is killed; the
// compressed dump may have started the listener. Only the socket seen served by this process
// goes: another JVM's of the same name (another PID namespace sharing /tmp) stays.
void remove_attach_socket() noexcept {
  remove_own_attach_socket();
}

// The agent's own process, through the system calls.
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
  void say(std::string_view text) override { write_without_waiting(STDERR_FILENO, text); }
  [[noreturn]] void exit_now(int status) override {
    // A dump that the end cuts short leaves no file behind.
    remove_unfinished_file();
    remove_attach_socket();
    ::_exit(status);
  }
};

}  // namespace

Process& this_process() {
  // Never destroyed: the watchdog's thread may still end the process while it exits.
  static Process* const process = new ThisProcess();
  return *process;
}

}  // namespace tarnvik
