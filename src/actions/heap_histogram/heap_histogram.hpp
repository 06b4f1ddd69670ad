#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "actions/heap_dump/diagnostic_command.hpp"
#include "actions/heap_histogram/histogram_table.hpp"
#include "actions/heap_histogram/histogram_walk.hpp"
#include "controller/action.hpp"
#include "env/jvmti_env.hpp"
#include "output.hpp"

namespace tarnvik::actions {

// How the live histogram asks the JVM for its own GC.class_histogram; off by default, when the
// histogram always comes from the agent's own heap iteration.
struct HistogramChannel {
  bool enabled = false;
  // Where the lines about the channel go: at VMInit, and at the event when the histogram comes
  // from the iteration instead.
  Output* warnings = nullptr;
  DiagnosticCommandCall run_command = &run_diagnostic_command;
  AttachListenerStart start_listener = &start_attach_listener;
  AttachListenerReach reach_listener = &reach_attach_listener;
  std::chrono::milliseconds listener_patience = ATTACH_LISTENER_PATIENCE;
};

// Prints the live heap by class on standard output, the classes with the largest totals. By
// default it is what a full collection leaves in the heap: the JVM's own GC.class_histogram,
// read through the in-process diagnostic command channel when that is on and answers, else the
// agent's own count (tags the loaded classes and counts the objects of each class tag after a
// forced collection), with a line that says why. HistogramWalk::Reachable always walks from the
// heap roots instead, marking every object it reaches. It needs the can_tag_objects capability,
// which the controller adds before building it.
class HeapHistogram final : public controller::Action {
 public:
  HeapHistogram(env::JvmTiEnv jvmti, std::uint64_t max_entries, HistogramWalk walk, Output& out,
                HistogramChannel channel = {})
      : jvmti_(std::move(jvmti)),
        max_entries_(max_entries),
        walk_(walk),
        out_(out),
        channel_(channel) {}

  // Whatever the flags say, thread exhaustion included.
  Result<void> on_oom(env::JniEnv jni, jint flags) override;
  std::string_view name() const override { return "HeapHistogram"; }
  // With the channel on: finds whether the JVM allows attaching, starts its attach listener
  // (SIGQUIT with the trigger file, which then prints no thread dump) and asks it for the help
  // of GC.class_histogram, so that the event finds it ready. What keeps it from working is said
  // then. Loaded late, it sends the listener nothing.
  void prepare(env::JniEnv jni) override;
  void loaded_late() override { loaded_late_ = true; }
  void prepared_beside_application() override { beside_application_ = true; }

  // One histogram onto the stream. When a step before the printing fails nothing has been
  // written.
  Result<void> print(Output& out);

 private:
  // The JVM's own live histogram through the channel, read into a table.
  Result<Stats> jvm_histogram();
  Result<void> prepare_channel(env::JniEnv jni);
  // The agent's own count of the heap.
  Result<Stats> counted_histogram();

  env::JvmTiEnv jvmti_;
  std::uint64_t max_entries_;
  HistogramWalk walk_;
  Output& out_;
  HistogramChannel channel_;
  // Why the listener cannot be had, found at VMInit (-XX:+DisableAttachMechanism, -Xrs).
  std::optional<Error> unreachable_;
  bool attach_disabled_ = false;
  // Whether a listener found missing at the event may be started again.
  bool restartable_ = false;
  bool loaded_late_ = false;
  bool beside_application_ = false;
  // Whether the event is one of thread exhaustion: a listener found missing then is not started.
  bool threads_exhausted_ = false;
};

}  // namespace tarnvik::actions
