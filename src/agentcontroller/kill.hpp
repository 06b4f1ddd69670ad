#pragma once

#include <chrono>

#include "agentcontroller/action.hpp"
#include "output.hpp"

namespace tarnvik::agentcontroller {

// What the kill action does to its own process; tests record it instead.
class Process {
 public:
  virtual ~Process() = default;
  virtual void send_signal(int signal) = 0;
  virtual void pause(std::chrono::nanoseconds duration) = 0;
  [[noreturn]] virtual void exit_now(int status) = 0;
};

Process& this_process();

inline constexpr std::chrono::seconds KILL_PAUSE{5};

// Announces itself, sends its signal to the process and pauses five seconds.
class Kill final : public Action {
 public:
  Kill(int signal, Output& err, Process& process = this_process())
      : signal_(signal), err_(err), process_(process) {}

  Result<void> on_oom(env::JniEnv jni, jint flags) override;
  std::string_view name() const override { return "Kill"; }
  int signal() const { return signal_; }

 private:
  int signal_;
  Output& err_;
  Process& process_;
};

}  // namespace tarnvik::agentcontroller
