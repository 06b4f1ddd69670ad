#pragma once

#include <jni.h>

namespace tarnvik::env {

// The JNI environment of the thread that delivered an event. Valid only on that thread and
// only during that event; borrowed, never freed.
class JniEnv {
 public:
  explicit JniEnv(JNIEnv* env) : env_(env) {}
  JNIEnv* raw() const { return env_; }

 private:
  JNIEnv* env_;
};

}  // namespace tarnvik::env
