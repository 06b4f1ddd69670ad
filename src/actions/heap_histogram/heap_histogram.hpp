#pragma once

#include <cstdint>
#include <utility>

#include "actions/heap_histogram/histogram_walk.hpp"
#include "controller/action.hpp"
#include "env/jvmti_env.hpp"
#include "output.hpp"

namespace tarnvik::actions {

// Prints the live heap by class on standard output: tags the loaded classes, counts the objects
// of each class tag and prints the classes with the largest totals. By default it counts what a
// full collection leaves in the heap, the way the JVM's own live histogram does, and writes no
// object tag; HistogramWalk::Reachable walks from the heap roots instead,
// marking every object it reaches. It needs the can_tag_objects capability, which the controller
// adds before building it.
class HeapHistogram final : public controller::Action {
 public:
  HeapHistogram(env::JvmTiEnv jvmti, std::uint64_t max_entries, HistogramWalk walk, Output& out)
      : jvmti_(std::move(jvmti)), max_entries_(max_entries), walk_(walk), out_(out) {}

  // Whatever the flags say, thread exhaustion included.
  Result<void> on_oom(env::JniEnv jni, jint flags) override;
  std::string_view name() const override { return "HeapHistogram"; }

  // One histogram onto the stream. When a step before the printing fails nothing has been
  // written.
  Result<void> print(Output& out);

 private:
  env::JvmTiEnv jvmti_;
  std::uint64_t max_entries_;
  HistogramWalk walk_;
  Output& out_;
};

}  // namespace tarnvik::actions
