#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstddef>

namespace tarnvik::env {

// JVMTI 21 added virtual threads: a capability and SuspendAllVirtualThreads. Both are reached
// by their fixed places (the bit after can_generate_sampled_object_alloc_events, the function
// table's entry 118), so that an agent built against the headers of JDK 17 uses them on a newer
// JVM.
inline constexpr jint JVMTI_VERSION_WITH_VIRTUAL_THREADS = 0x30150000;
inline constexpr std::size_t SUSPEND_ALL_VIRTUAL_THREADS_ENTRY = 118;

using SuspendAllVirtualThreadsFunction = jvmtiError(JNICALL*)(jvmtiEnv* env, jint except_count,
                                                              const jthread* except_list);

bool can_support_virtual_threads(const jvmtiCapabilities& capabilities);
void set_can_support_virtual_threads(jvmtiCapabilities& capabilities);

// Whether the calling thread is a virtual thread: its shortages and its end are its own, never
// its carrier's. False on a JVM older than 21, or when the JVM cannot tell.
bool is_virtual_thread(jvmtiEnv* jvmti, JNIEnv* jni);

// The entry of the environment's function table; null on a JVM older than 21.
SuspendAllVirtualThreadsFunction suspend_all_virtual_threads_of(jvmtiEnv* env);
// Fills the entry of a table, as a host of its own does.
void set_suspend_all_virtual_threads(jvmtiInterface_1_& table,
                                     SuspendAllVirtualThreadsFunction function);

}  // namespace tarnvik::env
