#pragma once

#include <jni.h>
#include <jvmti.h>

namespace tarnvik::fakejvm {

// A JavaVM whose invocation table holds GetEnv only when a test installs it.
struct FakeVm {
  FakeVm();
  FakeVm(const FakeVm&) = delete;
  FakeVm& operator=(const FakeVm&) = delete;

  JavaVM* vm() { return &handle.java_vm; }
  static FakeVm& of(JavaVM* vm);

  // GetEnv hands out `jvmti` and returns `get_env_result`, recording the version asked for.
  void install_get_env(jvmtiEnv* jvmti);

  // The JavaVM handed out, with the way back from it to this fake.
  struct Handle {
    JavaVM java_vm;
    FakeVm* owner;
  } handle;
  JNIInvokeInterface_ table{};
  jvmtiEnv* jvmti = nullptr;
  jint get_env_result = JNI_OK;
  jint version_asked = 0;
};

}  // namespace tarnvik::fakejvm
