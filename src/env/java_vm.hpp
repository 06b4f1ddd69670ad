#pragma once

#include <jni.h>
#include <jvmti.h>

#include <expected>

#include "env/checked_call.hpp"

namespace tarnvik::env {

// The JVMTI environment of the given version from the JavaVM's invocation interface, or the
// JNI result code of the GetEnv that refused it.
inline std::expected<jvmtiEnv*, jint> get_jvmti_env(JavaVM* vm, jint version) {
  jvmtiEnv* jvmti = nullptr;
  const jint got = TARNVIK_CALL(vm, GetEnv, reinterpret_cast<void**>(&jvmti), version);
  if (got != JNI_OK) {
    return std::unexpected(got);
  }
  return jvmti;
}

}  // namespace tarnvik::env
