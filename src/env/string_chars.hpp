#pragma once

#include <jni.h>

#include "env/checked_call.hpp"

namespace tarnvik::env {

// The modified UTF-8 characters of a Java string, released with ReleaseStringUTFChars when the
// holder goes out of scope. chars() is null when GetStringUTFChars failed.
class StringUtfChars {
 public:
  StringUtfChars(JNIEnv* env, jstring string)
      : env_(env), string_(string), chars_(TARNVIK_CALL(env, GetStringUTFChars, string, nullptr)) {}
  StringUtfChars(const StringUtfChars&) = delete;
  StringUtfChars& operator=(const StringUtfChars&) = delete;
  ~StringUtfChars() {
    if (chars_ != nullptr) {
      TARNVIK_CALL(env_, ReleaseStringUTFChars, string_, chars_);
    }
  }

  const char* chars() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring string_;
  const char* chars_;
};

}  // namespace tarnvik::env
