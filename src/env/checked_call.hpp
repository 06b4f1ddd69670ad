#pragma once

#include <jni.h>
#include <jvmti.h>

#include <string>
#include <utility>

#include "err.hpp"
#include "fatal.hpp"

namespace tarnvik::env {

// Calls one entry of a JVM function table (JavaVM, JNIEnv or jvmtiEnv), stopping the process
// when the JVM left the entry empty. Use it only through TARNVIK_CALL, which takes the entry
// and its name from the same token.
template <class Host, class Entry, class... Args>
decltype(auto) checked_call(Host* host, Entry entry, const char* not_found, Args&&... args) {
  if (entry == nullptr) {
    fatal(not_found);
  }
  return entry(host, std::forward<Args>(args)...);
}

// A JVMTI result other than JVMTI_ERROR_NONE becomes "JVMTI {Name} failed" with its code.
inline Result<void> jvmti_result(jvmtiError result, const char* name) {
  if (result == JVMTI_ERROR_NONE) {
    return {};
  }
  return std::unexpected(Error::jvmti(std::string("JVMTI ") + name + " failed", result));
}

}  // namespace tarnvik::env

#define TARNVIK_CALL(host, Name, ...)                           \
  ::tarnvik::env::checked_call((host), (host)->functions->Name, \
                               #Name " function not found" __VA_OPT__(, ) __VA_ARGS__)

// A JVMTI call whose result is a Result<void>.
#define TARNVIK_JVMTI(host, Name, ...) \
  ::tarnvik::env::jvmti_result(TARNVIK_CALL(host, Name __VA_OPT__(, ) __VA_ARGS__), #Name)
