#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "err.hpp"
#include "output.hpp"

namespace tarnvik {

// The most the container platform reads of the message (Kubernetes: 4096 bytes).
inline constexpr std::size_t TERMINATION_MESSAGE_MOST_BYTES = 4096;

// Replaces what the file holds with the text: written whole to a new file beside it, which is
// then renamed over it. Where that cannot be done (a file mounted over the path, as Kubernetes
// mounts /dev/termination-log, or a directory the process may not write), the file is emptied
// and written in place with one write(2). Never waits for a reader (a FIFO without one is an
// error), nor longer than the write patience for the stream to take the text.
Result<void> replace_file_content(const std::string& path, std::string_view text);

// The message's first line: "tarnvik ended the JVM: {cause}".
std::string termination_cause(std::string_view cause);

// The reason for the ending, for the container platform to show (`kubectl describe pod`):
// what triggered, and the dump's path once it is written. Every write replaces the whole
// message, never appends to a previous run's.
class TerminationMessage {
 public:
  TerminationMessage(std::string path, Output& err) : path_(std::move(path)), err_(err) {}

  // The ending begins: the message becomes the cause.
  void begin(std::string_view cause);
  // Adds a line to the message and writes it again.
  void add(std::string_view line);

  const std::string& path() const { return path_; }
  const std::string& text() const { return text_; }

 private:
  // Writes the message, cut to the most the platform reads; a failure is said once on `err`,
  // and the ending goes on without the message.
  void write();

  std::string path_;
  Output& err_;
  std::string text_;
  bool failed_ = false;
};

}  // namespace tarnvik
