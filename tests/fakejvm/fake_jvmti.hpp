#pragma once

#include <jvmti.h>

#include <map>
#include <string>
#include <vector>

namespace tarnvik::fakejvm {

// A JVMTI environment whose function table tests fill. Every entry starts null; the recording
// functions of install_*() log their name in `calls` and return the result scripted in
// `results` (JVMTI_ERROR_NONE when none is).
struct FakeJvmti {
  FakeJvmti();
  FakeJvmti(const FakeJvmti&) = delete;
  FakeJvmti& operator=(const FakeJvmti&) = delete;

  jvmtiEnv* env() { return &handle.environment; }
  static FakeJvmti& of(jvmtiEnv* env);

  // Logs the call and returns its scripted result.
  jvmtiError record(const char* name);

  // SetEventCallbacks, SetEventNotificationMode.
  void install_event_functions();
  // GetCapabilities, AddCapabilities.
  void install_capability_functions();

  // The environment handed out, with the way back from it to this fake.
  struct Handle {
    jvmtiEnv environment;
    FakeJvmti* owner;
  } handle;
  jvmtiInterface_1_ table{};
  std::vector<std::string> calls;
  std::map<std::string, jvmtiError> results;

  // What the recording functions saw, and what GetCapabilities reports as held.
  jvmtiEventCallbacks callbacks{};
  jint callbacks_size = -1;
  jvmtiEventMode mode{};
  jvmtiEvent event{};
  jthread thread = reinterpret_cast<jthread>(0x1);
  std::vector<jvmtiEvent> enabled_events;  // every event enabled, in order
  jvmtiCapabilities held{};
  jvmtiCapabilities requested{};
};

}  // namespace tarnvik::fakejvm
