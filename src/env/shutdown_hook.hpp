#pragma once

#include <jni.h>

#include <string_view>

#include "env/jni_env.hpp"
#include "err.hpp"

namespace tarnvik::env {

// Registers a new, unstarted java.lang.Thread of that name as a shutdown hook of the JVM and
// returns it under a global reference. The JVM starts it when the application exits
// (System.exit, SIGTERM, the last non-daemon thread ending), before it stops its collectors, and
// waits for it; its ThreadStart event is a place to hold the exit. Its run() does nothing.
Result<jobject> add_shutdown_hook(JniEnv jni, std::string_view name);

}  // namespace tarnvik::env
