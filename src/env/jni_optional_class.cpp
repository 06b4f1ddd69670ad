#include <string>

#include "env/checked_call.hpp"
#include "env/jni_env.hpp"
#include "fatal.hpp"

namespace tarnvik::env {
namespace {

// What FindClass throws for a class that does not exist, as opposed to one that could not be
// loaded (an OutOfMemoryError when metaspace or the heap is exhausted).
constexpr std::string_view MISSING_CLASS_EXCEPTIONS[] = {"java/lang/NoClassDefFoundError",
                                                         "java/lang/ClassNotFoundException"};

// Runs with no exception pending and leaves none. A failed look-up of the exception classes
// proves nothing, so the class counts as present but unloadable.
bool reports_missing_class(JNIEnv* env, jthrowable thrown) {
  for (const std::string_view name : MISSING_CLASS_EXCEPTIONS) {
    const jclass cls = TARNVIK_CALL(env, FindClass, std::string(name).c_str());
    if (TARNVIK_CALL(env, ExceptionCheck) == JNI_TRUE) {
      TARNVIK_CALL(env, ExceptionClear);
      return false;
    }
    if (cls == nullptr) {
      return false;
    }
    const bool is_instance = TARNVIK_CALL(env, IsInstanceOf, thrown, cls) == JNI_TRUE;
    TARNVIK_CALL(env, DeleteLocalRef, cls);
    if (is_instance) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::optional<jclass>> JniEnv::find_optional_class(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) {
    fatal("invalid class name");
  }
  const jclass cls = TARNVIK_CALL(env_, FindClass, std::string(name).c_str());
  // Taken before diagnose_exception clears it: its class tells absence from a shortage.
  const jthrowable thrown = TARNVIK_CALL(env_, ExceptionOccurred);
  if (thrown == nullptr && cls != nullptr) {
    return cls;
  }
  const LocalRef thrown_ref(*this, thrown);
  const std::string failure_message = std::string(name) + " class not found";
  auto diagnosed = diagnose_exception(failure_message);
  if (diagnosed) {
    return std::unexpected(Error::jni(failure_message));
  }
  if (reports_missing_class(env_, thrown)) {
    return std::optional<jclass>{};
  }
  return std::unexpected(std::move(diagnosed.error()));
}

}  // namespace tarnvik::env
