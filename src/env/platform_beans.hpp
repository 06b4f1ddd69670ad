#pragma once

#include <jni.h>

#include <cstdint>
#include <optional>

#include "env/jni_env.hpp"
#include "err.hpp"

namespace tarnvik::env {

// The platform beans that the memory report, the heap dump and the heap reserve use, as local
// references. The JDK's own helpers hand them out first: ManagementFactory reaches the same
// beans through its providers, streams and lambdas, several hundred classes more. A JDK
// without the helpers gets ManagementFactory.
Result<jobject> memory_bean(JniEnv jni);
// A java.util.List of the memory pool beans.
Result<jobject> memory_pool_beans(JniEnv jni);
// A java.util.List of the buffer pool beans ("direct", "mapped").
Result<jobject> buffer_pool_beans(JniEnv jni);
// HotSpot's diagnostic bean; nothing on a JVM without its class.
Result<std::optional<jobject>> diagnostic_bean(JniEnv jni);
// Runtime.maxMemory(), whose class the JVM has loaded before VMInit: the heap's size, read
// before any management class is.
Result<std::uint64_t> max_memory(JniEnv jni);

}  // namespace tarnvik::env
