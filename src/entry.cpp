#include <jni.h>

#include "agent.hpp"
#include "fatal.hpp"

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* /*reserved*/) {
  try {
    return tarnvik::agent_on_load(vm, options, tarnvik::standard_streams());
  } catch (...) {
    // Only native memory running out at start-up can get here; nothing may unwind into the JVM.
    tarnvik::fatal("tarnvik failed to load: out of memory");
  }
}
