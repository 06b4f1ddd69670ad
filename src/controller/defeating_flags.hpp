#pragma once

#include <string>
#include <vector>

#include "env/jni_env.hpp"
#include "output.hpp"

namespace tarnvik::controller {

// The JVM's flags that act on the first OutOfMemoryError before any agent hears of it, as the
// diagnostic bean reads them.
struct OutOfMemoryFlags {
  bool exit_on_out_of_memory_error = false;
  bool crash_on_out_of_memory_error = false;
  bool heap_dump_on_out_of_memory_error = false;
  std::string on_out_of_memory_error;  // the command, empty for none
};

// One line for each flag that defeats the agent: what the JVM will do and what to change. The
// JVM's own dump only when the agent dumps too (`agent_dumps`).
std::vector<std::string> defeating_flag_lines(const OutOfMemoryFlags& flags, bool agent_dumps);

// Reads the four flags through the diagnostic bean and writes their lines on `err`, once all are
// read. A JVM without the bean, or a flag that cannot be read, says nothing: the operator's
// flags are theirs, and nothing here changes them.
void report_defeating_flags(env::JniEnv jni, Output& err, bool agent_dumps);

}  // namespace tarnvik::controller
