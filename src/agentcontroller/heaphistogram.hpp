#pragma once

#include <cstdint>
#include <utility>

#include "agentcontroller/action.hpp"
#include "env/jvmti_env.hpp"
#include "output.hpp"

namespace tarnvik::agentcontroller {

// Prints the live heap by class on standard output: tags the loaded classes, walks the heap
// from its roots and prints the classes with the largest totals. It needs the can_tag_objects
// capability, which the controller adds before building it.
class HeapHistogram final : public Action {
 public:
  HeapHistogram(env::JvmTiEnv jvmti, std::uint64_t max_entries, Output& out)
      : jvmti_(std::move(jvmti)), max_entries_(max_entries), out_(out) {}

  // Whatever the flags say, thread exhaustion included.
  Result<void> on_oom(env::JniEnv jni, jint flags) override;
  std::string_view name() const override { return "HeapHistogram"; }

  // One histogram onto the stream. When tagging or the walk fails nothing has been written.
  Result<void> print(Output& out);

 private:
  env::JvmTiEnv jvmti_;
  std::uint64_t max_entries_;
  Output& out_;
};

}  // namespace tarnvik::agentcontroller
