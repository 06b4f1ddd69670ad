#pragma once

#include <signal.h>

#include <chrono>
#include <string_view>

namespace tarnvik {

// The status the process ends with once the ending has begun: what a SIGKILL gives.
inline constexpr int ENDING_STATUS = 128 + SIGKILL;

// What the kills and the watchdog do to their own process; tests record it instead.
class Process {
 public:
  virtual ~Process() = default;
  virtual void send_signal(int signal) = 0;
  // Whether the process has a handler of its own for the signal (neither default nor ignored).
  virtual bool handles_signal(int signal) = 0;
  // Sleeps the whole duration, sleeping the rest again after an interruption.
  virtual void pause(std::chrono::nanoseconds duration) = 0;
  // Whether the process is process 1 of its PID namespace, whose own SIGKILL the kernel drops.
  virtual bool is_namespace_init() = 0;
  // Writes the text on standard error without any chance of waiting; allocation-free and
  // async-signal-safe, for the last word before the end.
  virtual void say(std::string_view text) = 0;
  // Ends the process at once with the status (_exit), leaving no unfinished file behind.
  [[noreturn]] virtual void exit_now(int status) = 0;
};

Process& this_process();

}  // namespace tarnvik
