#pragma once

#include <jni.h>

#include "err.hpp"

namespace tarnvik::env {

// A JNI local frame of its own on the event thread. Every local reference made while it is
// open, also those that JVMTI hands out, is freed when it closes, so they do not pile up in the
// frame of the event for the actions that follow.
class LocalFrame {
 public:
  // PushLocalFrame; on failure the OutOfMemoryError it raised is cleared and the result is an
  // Error, so that no exception is left pending behind it.
  static Result<LocalFrame> push(JNIEnv* jni, jint capacity);

  LocalFrame(LocalFrame&& other) noexcept : jni_(other.jni_) { other.jni_ = nullptr; }
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;
  LocalFrame& operator=(LocalFrame&&) = delete;
  // PopLocalFrame, keeping no reference.
  ~LocalFrame();

 private:
  explicit LocalFrame(JNIEnv* jni) : jni_(jni) {}
  JNIEnv* jni_;
};

}  // namespace tarnvik::env
