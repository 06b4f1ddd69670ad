/*
 * Turns the JVM's settings for an OutOfMemoryError into start-up warnings. The settings are first
 * read through the diagnostic bean into one struct, which a function without JNI calls then maps
 * to finished lines, and those go to the output one by one. A flag that is off yields no line, so
 * a JVM with none of them set gets no output.
 */
#include "controller/defeating_flags.hpp"

#include "env/diagnostic_bean.hpp"
#include "env/vm_option.hpp"
#include "quoted.hpp"

namespace tarnvik::controller {

std::vector<std::string> defeating_flag_lines(const OutOfMemoryFlags& flags, bool agent_dumps) {
  std::vector<std::string> lines;
  // The JVM acts on these in report_java_out_of_memory, before it posts ResourceExhausted.
  if (flags.exit_on_out_of_memory_error) {
    lines.emplace_back(
        "tarnvik: -XX:+ExitOnOutOfMemoryError ends the JVM with status 3 on the first "
        "OutOfMemoryError, before tarnvik sees it; remove it to get tarnvik's diagnostics and "
        "status 137\n");
  }
  if (flags.crash_on_out_of_memory_error) {
    lines.emplace_back(
        "tarnvik: -XX:+CrashOnOutOfMemoryError aborts the JVM with an hs_err file on the first "
        "OutOfMemoryError, before tarnvik sees it; remove it to get tarnvik's diagnostics\n");
  }
  // With agent_dumps false the JVM's dump is the only one, so nothing is doubled and no line is
  // due.
  if (flags.heap_dump_on_out_of_memory_error && agent_dumps) {
    lines.emplace_back(
        "tarnvik: -XX:+HeapDumpOnOutOfMemoryError and heapDumpPath write two dumps of the same "
        "heap, the JVM's first, which doubles the disk space and the time; remove one of them\n");
  }
  if (!flags.on_out_of_memory_error.empty()) {
    lines.emplace_back(
        "tarnvik: -XX:OnOutOfMemoryError=" + quoted_form(flags.on_out_of_memory_error) +
        " runs on the first OutOfMemoryError, before tarnvik sees it; a command "
        "that ends the JVM leaves no diagnostics of tarnvik's: remove it\n");
  }
  return lines;
}

void report_defeating_flags(env::JniEnv jni, Output& err, bool agent_dumps) {
  OutOfMemoryFlags flags;
  // Set as the callback's last step, so it stays false if the callback never ran or stopped
  // halfway. The flags are filled in place and may then be partly read, which is why they are not
  // reported.
  bool read = false;
  const auto found =
      env::with_diagnostic_bean(jni, [&](jobject bean, jclass bean_class) -> Result<void> {
        const auto flag = [&](const char* name, bool& field) -> Result<void> {
          TARNVIK_TRY(value, env::vm_option(jni, bean, bean_class, name));
          // The bean gives option values as text; whatever is not exactly "true" counts as off.
          field = *value == "true";
          return {};
        };
        TARNVIK_TRY(exit, flag("ExitOnOutOfMemoryError", flags.exit_on_out_of_memory_error));
        TARNVIK_TRY(crash, flag("CrashOnOutOfMemoryError", flags.crash_on_out_of_memory_error));
        TARNVIK_TRY(dump,
                    flag("HeapDumpOnOutOfMemoryError", flags.heap_dump_on_out_of_memory_error));
        TARNVIK_TRY(command, env::vm_option(jni, bean, bean_class, "OnOutOfMemoryError"));
        flags.on_out_of_memory_error = std::move(*command);
        read = true;
        return {};
      });
  if (!found || !read) {
    return;
  }
  for (const std::string& line : defeating_flag_lines(flags, agent_dumps)) {
    // Nobody could be told that a start-up line was not written.
    (void)err.write(line);
  }
}

}  // namespace tarnvik::controller
