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

// What GetStaticMethodID throws for a method that the class does not have.
constexpr std::string_view MISSING_METHOD_EXCEPTIONS[] = {"java/lang/NoSuchMethodError"};

// Whether `thrown` is one of the exception classes named. Runs with no exception pending and
// leaves none. A failed look-up of the exception classes proves nothing, so the answer is no.
template <std::size_t N>
bool is_one_of(JNIEnv* env, jthrowable thrown, const std::string_view (&names)[N]) {
  for (const std::string_view name : names) {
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
  if (is_one_of(env_, thrown, MISSING_CLASS_EXCEPTIONS)) {
    return std::optional<jclass>{};
  }
  return std::unexpected(std::move(diagnosed.error()));
}

Result<std::optional<jmethodID>> JniEnv::get_optional_static_method_id(
    jclass cls, std::string_view name, std::string_view signature) const {
  if (name.find('\0') != std::string_view::npos || signature.find('\0') != std::string_view::npos) {
    fatal("invalid method name or signature");
  }
  const jmethodID method = TARNVIK_CALL(env_, GetStaticMethodID, cls, std::string(name).c_str(),
                                        std::string(signature).c_str());
  const jthrowable thrown = TARNVIK_CALL(env_, ExceptionOccurred);
  if (thrown == nullptr && method != nullptr) {
    return method;
  }
  const LocalRef thrown_ref(*this, thrown);
  const std::string failure_message =
      std::string(name) + " static method with signature " + std::string(signature) + " not found";
  auto diagnosed = diagnose_exception(failure_message);
  if (diagnosed) {
    return std::unexpected(Error::jni(failure_message));
  }
  if (is_one_of(env_, thrown, MISSING_METHOD_EXCEPTIONS)) {
    return std::optional<jmethodID>{};
  }
  return std::unexpected(std::move(diagnosed.error()));
}

}  // namespace tarnvik::env
