#pragma once

#include <jni.h>

#include <optional>
#include <string>
#include <string_view>

#include "err.hpp"

namespace tarnvik::env {

// The JNI environment of the thread that delivered an event. Valid only on that thread and
// only during that event; borrowed, never freed. Every look-up and call either gives its value
// or an Error, and leaves no Java exception pending behind it.
class JniEnv {
 public:
  explicit JniEnv(JNIEnv* env) : env_(env) {}
  JNIEnv* raw() const { return env_; }

  Result<jclass> find_class(std::string_view name) const;
  Result<jclass> get_object_class(jobject object) const;
  // No exception check: the caller decides what a pending exception means.
  std::optional<jmethodID> get_method_id_internal(jclass cls, std::string_view name,
                                                  std::string_view signature) const;
  Result<jmethodID> get_method_id(jclass cls, std::string_view name,
                                  std::string_view signature) const;
  Result<jmethodID> get_static_method_id(jclass cls, std::string_view name,
                                         std::string_view signature) const;
  // The Call<Type>Method family with no arguments, for T = jobject, jint or jlong: an
  // object result must not be null; every result fails when the call left an exception pending.
  template <class T>
  Result<T> call_method(jobject object, jmethodID method) const;
  Result<jobject> call_object_method(jobject object, jmethodID method) const {
    return call_method<jobject>(object, method);
  }
  Result<jobject> call_object_method_with_int(jobject object, jmethodID method, jint value) const;
  // With `described_as` ("HotSpotDiagnosticMXBean.dumpHeap"), a failure names the method and
  // its arguments instead of the method ID and the receiver.
  Result<void> call_void_method_with_cstring_jboolean(jobject object, jmethodID method,
                                                      std::string text, jboolean flag,
                                                      std::string_view described_as = {}) const;
  Result<void> call_void_method_with_object(jobject object, jmethodID method,
                                            jobject argument) const;
  Result<jobject> call_object_method_with_cstring(jobject object, jmethodID method,
                                                  std::string text) const;
  // NewObject with one java.lang.String argument made from the text.
  Result<jobject> new_object_with_string(jclass cls, jmethodID constructor, std::string text) const;
  Result<jobject> call_static_object_method(jclass cls, jmethodID method) const;
  Result<void> call_static_void_method(jclass cls, jmethodID method) const;
  Result<jobject> call_static_object_method_with_jclass(jclass cls, jmethodID method,
                                                        jclass argument) const;
  // Success when no exception is pending; otherwise an Error of kind Jni with the failure
  // message and the exception's message, the exception cleared.
  Result<void> diagnose_exception(std::string_view failure_message) const;
  // The characters of a Java string as UTF-8, each invalid sequence replaced by U+FFFD.
  Result<std::string> string_utf8(jstring string) const;
  // AllocObject: an instance of the class, no constructor run, under a local reference.
  Result<jobject> alloc_object(jclass cls) const;
  // A new byte[] of `length` held by a global reference, which outlives the calling frame.
  Result<jobject> new_global_byte_array(jsize length) const;
  // A global reference to the object, which outlives the calling frame.
  Result<jobject> new_global_ref(jobject object) const;
  bool is_same_object(jobject one, jobject other) const;
  // Lets the object go; allowed with an exception pending.
  void delete_global_ref(jobject ref) const;
  // Frees a local reference before the event returns, for loops that would otherwise pile up
  // more of them than the frame holds. Allowed while an exception is pending; null is ignored.
  void delete_local_ref(jobject ref) const;
  // find_class for a class that a JVM may lack: nothing when the JVM reports it missing (a
  // NoClassDefFoundError or ClassNotFoundException), find_class's Error for every other failure,
  // such as an OutOfMemoryError while the class is loaded.
  Result<std::optional<jclass>> find_optional_class(std::string_view name) const;
  // get_static_method_id for a method that a JDK may lack: nothing when the JVM reports it
  // missing (a NoSuchMethodError), get_static_method_id's Error for every other failure.
  Result<std::optional<jmethodID>> get_optional_static_method_id(jclass cls, std::string_view name,
                                                                 std::string_view signature) const;

 private:
  // The throwable's message, or a stand-in text when it has none that can be read. Runs with
  // no exception pending and leaves none.
  std::string exception_message(jthrowable throwable) const;
  std::optional<std::string> string_text(jstring string) const;
  bool clear_if_pending() const;

  JNIEnv* env_;
};

// Deletes a local reference when it goes out of scope.
class LocalRef {
 public:
  LocalRef(JniEnv jni, jobject ref) : jni_(jni), ref_(ref) {}
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  ~LocalRef() { jni_.delete_local_ref(ref_); }

 private:
  JniEnv jni_;
  jobject ref_;
};

}  // namespace tarnvik::env
