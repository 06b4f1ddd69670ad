#pragma once

#include <chrono>
#include <string_view>

#include "controller/action.hpp"
#include "output.hpp"
#include "process.hpp"

namespace tarnvik::actions {

inline constexpr std::chrono::seconds KILL_PAUSE{5};

// Written instead of sending SIGQUIT when the JVM has no handler for it (-Xrs): the default
// action would end the process with a core file and no thread dump.
inline constexpr std::string_view NO_SIGQUIT_HANDLER =
    "tarnvik skipping the thread dump: the JVM does not handle SIGQUIT\n";

// Announces itself, sends its signal to the process and pauses five seconds. SIGQUIT is sent
// only when the JVM handles it.
class Kill final : public controller::Action {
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

}  // namespace tarnvik::actions
