#include "termination_message.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quoted.hpp"

namespace tarnvik {
namespace {

// Writes the whole text to the open file; 0 or an errno.
int write_text(int fd, std::string_view text) {
  const int written = write_all(fd, text);
  if (written == WRITE_TIMED_OUT || written == WRITE_TOOK_NOTHING) {
    return EAGAIN;
  }
  return written;
}

// Truncates the file and writes the text in place; 0 or an errno.
int write_in_place(const std::string& path, std::string_view text) {
  // No O_CREAT: this is for a file that is there but cannot be replaced.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  const int written = write_text(fd, text);
  ::close(fd);
  return written;
}

// Writes the text to a new file beside the path and renames it over the path; 0 or an errno.
int write_and_rename(const std::string& path, std::string_view text) {
  const std::string temporary = path + ".tarnvik-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    return errno;
  }
  int error = write_text(fd, text);
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    (void)::unlink(temporary.c_str());
  }
  return error;
}

}  // namespace

std::string termination_cause(std::string_view cause) {
  return "tarnvik ended the JVM: " +
         std::string(cause.empty() ? "its threshold was crossed" : cause) + "\n";
}

Result<void> replace_file_content(const std::string& path, std::string_view text) {
  struct stat status {};
  const bool exists = ::stat(path.c_str(), &status) == 0;
  if (exists && !S_ISREG(status.st_mode)) {
    // A device or a FIFO is written, not replaced.
    if (const int error = write_in_place(path, text); error != 0) {
      return std::unexpected(Error::io("write failed", error));
    }
    return {};
  }
  const int renamed = write_and_rename(path, text);
  if (renamed == 0) {
    return {};
  }
  // EBUSY: a bind mount over the file; EACCES, EROFS, EPERM: the directory cannot take a new file
  // while the file itself may still be written.
  if (exists && write_in_place(path, text) == 0) {
    return {};
  }
  return std::unexpected(Error::io("write failed", renamed));
}

void TerminationMessage::begin(std::string_view cause) {
  text_ = std::string(cause);
  write();
}

void TerminationMessage::add(std::string_view line) {
  if (failed_) {
    return;
  }
  text_ += line;
  write();
}

void TerminationMessage::write() {
  if (failed_) {
    return;
  }
  std::string_view text = text_;
  if (text.size() > TERMINATION_MESSAGE_MOST_BYTES) {
    text = text.substr(0, TERMINATION_MESSAGE_MOST_BYTES);
    // Not in the middle of a UTF-8 sequence: the last one stays only when it is whole.
    std::size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
      --start;
    }
    if (start > 0) {
      const auto lead = static_cast<unsigned char>(text[start - 1]);
      const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (text.size() - (start - 1) < length) {
        text = text.substr(0, start - 1);
      }
    }
  }
  if (auto written = replace_file_content(path_, text); !written) {
    failed_ = true;
    std::string line = "ERROR: tarnvik could not write the termination message to ";
    line += quoted_form(path_);
    line += ": ";
    written.error().write_to(line);
    line += '\n';
    (void)err_.write(line);
  }
}

}  // namespace tarnvik
