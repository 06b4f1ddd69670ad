#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "err.hpp"
#include "output.hpp"

namespace tarnvik {

// The most the container platform reads of the message (Kubernetes: 4096 bytes).
inline constexpr std::size_t TERMINATION_MESSAGE_MOST_BYTES = 4096;

// The name of a new file beside the file `name`: unpredictable, so that nothing can be planted
// at it beforehand (a pid is 1 in every container).
std::string random_temporary_name(std::string_view name);
using TemporaryNames = std::function<std::string(std::string_view name)>;

// Replaces what the file at `path` holds with the text, following no symbolic link on the way:
// written whole to a new file beside it (created O_EXCL|O_NOFOLLOW under a name from `names`),
// which is then renamed over it, so that a link found at the path is replaced, never followed.
// A FIFO or a character device is written, not replaced. Where a regular file cannot be replaced
// (a file mounted over the path, as Kubernetes mounts /dev/termination-log, or a directory the
// process may not write), it is emptied and written in place with one write(2), unless it has
// other names that would change with it; its own answer is the errno named. Never waits for a
// reader (a FIFO without one is an error), nor longer than the write patience for the stream to
// take the text.
Result<void> replace_file_content(const std::string& path, std::string_view text,
                                  const TemporaryNames& names = &random_temporary_name);

// The longest start of the text within the most the platform reads, cut between characters and
// between the escapes of quoted forms (\n, \xNN), never inside one.
std::string_view cut_termination_message(std::string_view text);

// The message's first line: "tarnvik ended the JVM: {cause}".
std::string termination_cause(std::string_view cause);

// The reason for the ending, for the container platform to show (`kubectl describe pod`):
// what triggered, and the dump's path once it is written. Every write replaces the whole
// message, never appends to a previous run's.
class TerminationMessage {
 public:
  // Writes to the path as it is named, following no symbolic link on it.
  TerminationMessage(std::string path, Output& err) : TerminationMessage(path, path, err) {}

  // At load: the symbolic links on the path are resolved now (resolve_trusted_path), and the
  // message goes where they lead; nothing found on the way later is followed. A link that is not
  // to be followed is one line on `err`, and no message (nullptr): the JVM runs on without one.
  static std::unique_ptr<TerminationMessage> resolved_at_load(std::string path, Output& err);

  // The ending begins: the message becomes the cause.
  void begin(std::string_view cause);
  // Adds a line to the message and writes it again.
  void add(std::string_view line);

  const std::string& path() const { return path_; }
  // Where the message is written: the path with its links resolved.
  const std::string& target() const { return target_; }
  const std::string& text() const { return text_; }

 private:
  TerminationMessage(std::string path, std::string target, Output& err)
      : path_(std::move(path)), target_(std::move(target)), err_(err) {}

  // Writes the message, cut to the most the platform reads; a failure is said once on `err`,
  // and the ending goes on without the message.
  void write();

  std::string path_;
  std::string target_;
  Output& err_;
  std::string text_;
  bool failed_ = false;
};

}  // namespace tarnvik
