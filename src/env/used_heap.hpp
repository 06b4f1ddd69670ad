#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "env/jni_env.hpp"

namespace tarnvik::env {

// The heap's used bytes, read at the event from what was resolved at VMInit.
class UsedHeap {
 public:
  virtual ~UsedHeap() = default;
  // Resolves what read() calls; a failure leaves read() with nothing to give.
  virtual void prepare(JniEnv jni) = 0;
  // Nothing when it cannot be read, or was not prepared.
  virtual std::optional<std::uint64_t> read(JniEnv jni) = 0;
};

// Runtime.totalMemory() - Runtime.freeMemory(), on the Runtime kept at VMInit: two instance
// methods, native, that allocate nothing.
std::unique_ptr<UsedHeap> runtime_used_heap();

}  // namespace tarnvik::env
