#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/heap_dump/diagnostic_command.hpp"
#include "actions/heap_dump/dump_room.hpp"
#include "actions/heap_dump/path_template.hpp"
#include "controller/action.hpp"
#include "env/used_heap.hpp"
#include "output.hpp"
#include "termination_message.hpp"

namespace tarnvik::actions {

// Where the expansion takes its time from; tests fix it.
using LocalTimeSource = TemplateTime (*)();

// What the dump does besides writing plain HPROF; by default nothing more.
struct HeapDumpSettings {
  // 1 to 9: the JVM's GC.heap_dump compresses the dump with gzip at this level; 0: plain HPROF.
  std::uint64_t gzip_level = 0;
  // Told the dump's path once it is written.
  TerminationMessage* termination_message = nullptr;
  // Where the lines about the configuration go, at load and at VMInit.
  Output* warnings = nullptr;
  // The used heap, for the free-space check before the dump; none: no check.
  std::unique_ptr<env::UsedHeap> used_heap;
  FreeSpaceCall free_space = &free_bytes_of;
  DiagnosticCommandCall run_command = &run_diagnostic_command;
  AttachListenerStart start_listener = &start_attach_listener;
  AttachListenerReach reach_listener = &reach_attach_listener;
  std::chrono::milliseconds listener_patience = ATTACH_LISTENER_PATIENCE;
};

// Has the JVM dump the live heap to the path template, expanded with the time of the event, and
// reports the file on standard output: plain through HotSpot's diagnostic bean (dumpHeap), or
// compressed through the JVM's own GC.heap_dump -gz. When the JVM's channel cannot run the
// command, the dump is written plain, under the name without ".gz", with a line that says why.
class HeapDump final : public controller::Action {
 public:
  // Makes the configured path absolute against the current directory, read now. A fault comes
  // back as an options Error, refused like any other.
  static Result<std::unique_ptr<HeapDump>> create(std::string path, Output& out,
                                                  LocalTimeSource now = &local_time_now,
                                                  HeapDumpSettings settings = {});

  Result<void> on_oom(env::JniEnv jni, jint flags) override;
  std::string_view name() const override { return "HeapDump"; }
  // Resolves the diagnostic bean and dumpHeap and runs the Java side of the call once, so that
  // the event calls one instance method and loads no class. When it fails, the first event
  // resolves them itself. For a compressed dump it also starts the JVM's attach listener and
  // runs GC.heap_dump once with a name the JVM refuses; what keeps it from working is said then.
  // Loaded late, it sends the listener nothing.
  void prepare(env::JniEnv jni) override;
  // The preparation then runs on the attach listener's own thread, which serves the load: a
  // command sent to the listener there would wait for itself.
  void loaded_late() override { loaded_late_ = true; }

  const std::string& path_template() const { return path_template_; }

 private:
  HeapDump(std::string path_template, Output& out, LocalTimeSource now, HeapDumpSettings settings)
      : path_template_(std::move(path_template)),
        out_(out),
        now_(now),
        settings_(std::move(settings)) {}
  // Looks the bean up unless that was done before; a JVM without it leaves bean_ null.
  Result<void> resolve(env::JniEnv jni);
  // Expands the template, creates the directory, has the JVM dump and writes the notice.
  Result<void> dump_to_expanded_path(env::JniEnv jni);
  // Dumps to `path` through its partial name, plain or compressed.
  Result<void> dump_to(env::JniEnv jni, const std::string& path, bool compressed);
  // Has the JVM write the dump to `target`, plain or compressed.
  Result<void> write_dump(env::JniEnv jni, const std::string& target, bool compressed);
  // Sets fallback_ when the channel did not run the command.
  Result<void> write_compressed_dump(const std::string& target);
  // Gets GC.heap_dump ready: the listener started and the command tried once.
  Result<void> prepare_compressed(env::JniEnv jni);
  std::string heap_dump_command(std::string_view argument) const;

  std::string path_template_;
  Output& out_;
  LocalTimeSource now_;
  HeapDumpSettings settings_;
  // The diagnostic bean under a global reference, kept as long as the process, and its
  // dumpHeap; looked up through the class loader at VMInit, never at the event.
  bool resolved_ = false;
  jobject bean_ = nullptr;
  jmethodID dump_heap_ = nullptr;
  // Why the listener cannot be started, found at VMInit (-XX:+DisableAttachMechanism, -Xrs).
  std::optional<Error> unreachable_;
  bool attach_disabled_ = false;
  // Whether a listener found missing at the event may be started again.
  bool restartable_ = false;
  bool loaded_late_ = false;
  // Why the last compressed dump was not run by the JVM.
  std::optional<Error> fallback_;
};

}  // namespace tarnvik::actions
