#pragma once

#include <jni.h>

#include <chrono>

#include "env/jvmti_env.hpp"
#include "err.hpp"

namespace tarnvik::env {

// Adds can_suspend, which suspend_application_threads needs, and on JDK 21 and later
// can_support_virtual_threads where the JVM offers it. HotSpot grants can_suspend at any time,
// but to one environment at a time.
Result<void> enable_thread_suspension(JvmTiEnv jvmti);

// Suspends every live thread of the application — those of the "main" thread group and the
// groups below it — except the calling thread. The JVM's own threads, in the system group and
// its other subgroups (the signal dispatcher that prints the thread dump among them), go on.
// The threads stay suspended: this is for the ending, when nothing but the diagnostics may run.
// Makes no JNI call, so the local references that JVMTI hands out for the threads and their
// groups, freed with `jni`'s local frame of its own, never meet a capacity check. Virtual
// threads, where the capability was granted, are suspended too, all but the caller.
// A thread found running a native method is resumed at once and suspended once it is back in
// Java code, within `native_code_patience`: suspended inside a JNI critical region it would keep
// every collection from running, and the ending with it. One still in native code after that is
// left running. Returns how many platform threads were suspended; a failure of the virtual
// threads' suspension is its Error, after the platform threads'.
inline constexpr std::chrono::milliseconds NATIVE_CODE_PATIENCE{100};
Result<int> suspend_application_threads(
    JvmTiEnv jvmti, JNIEnv* jni,
    std::chrono::milliseconds native_code_patience = NATIVE_CODE_PATIENCE);

}  // namespace tarnvik::env
