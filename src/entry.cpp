#include <jni.h>

#include "agent.hpp"

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* /*reserved*/) {
  // agent_on_load is noexcept: nothing unwinds into the JVM.
  return tarnvik::agent_on_load(vm, options, tarnvik::standard_streams());
}

extern "C" JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* /*reserved*/) {
  return tarnvik::agent_on_attach(vm, options, tarnvik::standard_streams());
}
