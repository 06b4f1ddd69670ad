#pragma once

#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <string_view>

#include "output.hpp"
#include "triggers/direct_memory.hpp"

namespace tarnvik {

// Inside the JVM's GetEnv: JVMTI 1.2.1.
inline constexpr jint JVMTI_VERSION_USED = 0x30010201;

// Written once when the agent is loaded a second time into the same JVM.
inline constexpr std::string_view LOADED_TWICE =
    "WARNING: tarnvik is loaded twice; the later options replace the earlier ones\n";

// What Agent_OnLoad does, with the streams injected: the one place where a load failure is
// written and becomes the code the JVM sees.
jint agent_on_load(JavaVM* vm, char* options, Streams streams) noexcept;

// What Agent_OnAttach does: the same options and output as Agent_OnLoad, into a JVM that runs.
// Only the options can refuse the attach; what goes wrong after them is a line on the error
// stream, and the attach still succeeds, since the JVM would unload the library with its
// callbacks in place.
jint agent_on_attach(JavaVM* vm, char* options, Streams streams) noexcept;

// Forgets every earlier load, as in a fresh process; for tests that load the agent anew.
void forget_loads();

// How long an event waits for the preparation (the warm-up at VMInit or attach) before it goes
// on without the rest of it, with one line: long enough for a preparation that waits for the
// JVM's attach listener (5 s) on a loaded machine, short beside killDeadline.
inline constexpr std::chrono::milliseconds PREPARATION_PATIENCE{10'000};
// Replaces the patience; tests shorten it.
void set_preparation_patience(std::chrono::milliseconds patience);

// The handler registered for ResourceExhausted: one event at a time into the controller.
void resource_exhausted(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags) noexcept;

// The direct memory watch's handler: the JDK refused a direct buffer, one event at a time into
// the controller, like a ResourceExhausted event.
void direct_memory_refused(JNIEnv* jni_env, const triggers::DirectMemoryReading& reading) noexcept;

// The handler registered for VMInit: the controller's actions get ready, once, printing nothing.
void vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env) noexcept;
// The handler registered for ThreadStart once the exit hook is in place: the hook's start says
// that the JVM exits, and during the ending the hook's thread waits there for it.
void thread_start(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread) noexcept;
// The handler registered for ThreadEnd unless endOnThreadDeath=0: a thread that an
// OutOfMemoryError ended begins the ending.
void thread_end(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread) noexcept;
// The handler registered for VMDeath: an exit asked for during the ending (SIGTERM,
// System.exit, Runtime.halt, the main thread's return) waits there for the ending.
void vm_death(jvmtiEnv* jvmti_env, JNIEnv* jni_env) noexcept;

// The handlers registered for GarbageCollectionStart and GarbageCollectionFinish when the GC
// overhead trigger is configured: they measure, and the crossing wakes the agent's thread.
void garbage_collection_start(jvmtiEnv* jvmti_env) noexcept;
void garbage_collection_finish(jvmtiEnv* jvmti_env) noexcept;

}  // namespace tarnvik
