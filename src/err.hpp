#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace tarnvik {

enum class ErrorKind { Jni, JvmTi, Parse, Io, ActionUnavailableOnThreadExhaustion, Options };

// The library's one error value. It travels back to the controller's failure line or to
// Agent_OnLoad; nothing prints it where it arises.
class Error {
 public:
  static Error jni(std::string message);
  static Error jvmti(std::string message, std::int32_t code);
  static Error parse(std::string message, std::string cause);
  // An operating-system error: the cause reads "{strerror} (os error {number})".
  static Error io(std::string message, int os_error);
  // An I/O failure found by the library itself: the cause is the description.
  static Error io_described(std::string message, std::string description);
  static Error action_unavailable_on_thread_exhaustion(std::string action);
  // A fault of the options that refuses the load; its text is the message alone.
  static Error options(std::string message);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::int32_t code() const { return code_; }
  const std::string& cause() const { return cause_; }
  // What the library did about the failure, written after the text: "{text}; {note}".
  const std::string& note() const { return note_; }
  Error&& with_note(std::string note) && {
    note_ = std::move(note);
    return std::move(*this);
  }

  // Appends the one-line text form, without a newline.
  void write_to(std::string& sink) const;
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string message, std::string cause, std::int32_t code)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)), code_(code) {}

  ErrorKind kind_;
  std::string message_;  // for ActionUnavailableOnThreadExhaustion: the action text
  std::string cause_;
  std::int32_t code_;
  std::string note_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Declares `name` holding the Result of `expression`; when that failed, returns its Error from the
// enclosing function, whatever Result type that function has. Use it as a statement:
//   TARNVIK_TRY(factory, jni.find_class(MANAGEMENT_FACTORY));
#define TARNVIK_TRY(name, expression)                \
  auto name = (expression);                          \
  if (!name) {                                       \
    return std::unexpected(std::move(name.error())); \
  }

// The system's message for an errno value followed by " (os error N)".
std::string os_error_text(int os_error);

}  // namespace tarnvik
