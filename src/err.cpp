/*
 * Builds the library's Error values and turns them into one line of text. A factory fixes the
 * kind, and write_to picks the wording by that kind, so a field the factory leaves empty or 0 is
 * one its wording does not read.
 */
#include "err.hpp"

#include <cstring>

namespace tarnvik {

Error Error::jni(std::string message) {
  return Error(ErrorKind::Jni, std::move(message), {}, 0);
}

Error Error::jvmti(std::string message, std::int32_t code) {
  return Error(ErrorKind::JvmTi, std::move(message), {}, code);
}

Error Error::parse(std::string message, std::string cause) {
  return Error(ErrorKind::Parse, std::move(message), std::move(cause), 0);
}

// The number is kept in code() as well as inside the cause, so a caller can test it without
// reading the text.
Error Error::io(std::string message, int os_error) {
  return Error(ErrorKind::Io, std::move(message), os_error_text(os_error), os_error);
}

// The code stays 0 because no errno stands behind this failure.
Error Error::io_described(std::string message, std::string description) {
  return Error(ErrorKind::Io, std::move(message), std::move(description), 0);
}

// The action has to read on after "cannot": "dump the heap" gives "cannot dump the heap since the
// JVM is unable to create a thread".
Error Error::action_unavailable_on_thread_exhaustion(std::string action) {
  return Error(ErrorKind::ActionUnavailableOnThreadExhaustion, std::move(action), {}, 0);
}

Error Error::options(std::string message) {
  return Error(ErrorKind::Options, std::move(message), {}, 0);
}

void Error::write_to(std::string& sink) const {
  switch (kind_) {
    case ErrorKind::Jni:
      sink += "JNI call failed: ";
      sink += message_;
      break;
    case ErrorKind::JvmTi:
      sink += message_;
      sink += ": ";
      sink += std::to_string(code_);
      break;
    case ErrorKind::Parse:
      sink += message_;
      sink += ": parse error: ";
      sink += cause_;
      break;
    case ErrorKind::Io:
      sink += message_;
      sink += ": I/O error: ";
      sink += cause_;
      break;
    case ErrorKind::ActionUnavailableOnThreadExhaustion:
      sink += "cannot ";
      sink += message_;
      sink += " since the JVM is unable to create a thread";
      break;
    case ErrorKind::Options:
      sink += message_;
      break;
  }
  // The note follows whichever wording was chosen above, and without one no stray "; " is left.
  if (!note_.empty()) {
    sink += "; ";
    sink += note_;
  }
}

std::string Error::text() const {
  std::string text;
  write_to(text);
  return text;
}

std::string os_error_text(int os_error) {
  char buffer[256];
  // GNU strerror_r: returns either the buffer or a static string; both are fine to copy.
  const char* message = strerror_r(os_error, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(os_error) + ")";
}

}  // namespace tarnvik
