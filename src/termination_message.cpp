#include "termination_message.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "quoted.hpp"
#include "trusted_path.hpp"

namespace tarnvik {
namespace {

// Names tried for the new file before giving up: only a name planted on purpose is ever taken.
constexpr int TEMPORARY_NAME_ATTEMPTS = 8;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes it now; 0 or the errno of close(2).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::unexpected<Error> failed(int error) {
  return std::unexpected(Error::io("write failed", error));
}

std::unexpected<Error> refused(std::string why) {
  return std::unexpected(Error::io_described("write failed", std::move(why)));
}

// Writes the whole text to the open file; 0 or an errno.
int write_text(int fd, std::string_view text) {
  const int written = write_all(fd, text);
  if (written == WRITE_TIMED_OUT || written == WRITE_TOOK_NOTHING) {
    return EAGAIN;
  }
  return written;
}

// Empties the file at `name` and writes the text in place. Only what cannot be replaced is
// written so: a FIFO, a character device, or a regular file with no other name, which the write
// would change too (a hard link planted at the path).
Result<void> write_in_place(int directory, const std::string& name, std::string_view text) {
  // No O_CREAT and no O_TRUNC: the file is checked before it is emptied.
  const Descriptor fd(
      ::openat(directory, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    return failed(errno);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return failed(errno);
  }
  if (S_ISREG(status.st_mode)) {
    if (status.st_nlink > 1) {
      return refused("the file has " + std::to_string(status.st_nlink) +
                     " names, and a write in place would change it under each of them");
    }
    if (::ftruncate(fd.get(), 0) != 0) {
      return failed(errno);
    }
  } else if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) {
    return refused("a block device is at that path");
  }
  if (const int error = write_text(fd.get(), text); error != 0) {
    return failed(error);
  }
  return {};
}

// Writes the text to a new file beside `name` and renames it over `name`; 0 or an errno.
int write_and_rename(int directory, const std::string& name, std::string_view text,
                     const TemporaryNames& names) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS && fd < 0; ++attempt) {
    temporary = names(name);
    // O_EXCL: whatever is found at the name (a link above all) is left alone, and what is
    // opened is a regular file that this process has just made.
    fd = ::openat(directory, temporary.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0644);
    if (fd < 0 && errno != EEXIST) {
      return errno;
    }
  }
  if (fd < 0) {
    return EEXIST;
  }
  Descriptor file(fd);
  int error = write_text(file.get(), text);
  if (const int closed = file.close(); error == 0) {
    error = closed;
  }
  if (error == 0 && ::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    (void)::unlinkat(directory, temporary.c_str(), 0);
  }
  return error;
}

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == sizeof bits) {
    return bits;
  }
  // The kernel's pool is not ready this early after boot: the clock and a counter, mixed.
  static std::atomic<std::uint64_t> counter{0};
  timespec now{};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  bits = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec) + (counter.fetch_add(1) << 40) +
         static_cast<std::uint64_t>(::getpid());
  bits ^= bits >> 30;
  bits *= 0xbf58476d1ce4e5b9u;
  bits ^= bits >> 27;
  bits *= 0x94d049bb133111ebu;
  return bits ^ (bits >> 31);
}

// The length of the character or escape that starts the text.
std::size_t unit_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead == '\\') {
    return text.size() > 1 && text[1] == 'x' ? 4 : 2;
  }
  if (lead >= 0xF0) {
    return 4;
  }
  if (lead >= 0xE0) {
    return 3;
  }
  return lead >= 0xC0 ? 2 : 1;
}

}  // namespace

std::string random_temporary_name(std::string_view name) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::uint64_t bits = random_bits();
  std::string temporary(name);
  temporary += ".tarnvik-";
  for (int digit = 0; digit < 16; ++digit, bits >>= 4) {
    temporary += HEX[bits & 0xF];
  }
  return temporary;
}

Result<void> replace_file_content(const std::string& path, std::string_view text,
                                  const TemporaryNames& names) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) {
    trimmed.remove_suffix(1);
  }
  const std::size_t slash = trimmed.rfind('/');
  const std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  const std::string_view directory = slash == std::string_view::npos
                                         ? std::string_view{}
                                         : trimmed.substr(0, slash == 0 ? 1 : slash);
  if (name.empty()) {
    return failed(EISDIR);
  }
  const Descriptor opened(open_directory_no_follow(directory));
  if (opened.get() < 0) {
    const int error = errno;
    const std::string shown = quoted_form(directory.empty() ? "." : directory);
    if (error == ENOENT) {
      return refused("its directory " + shown + " does not exist");
    }
    if (error == ELOOP) {
      return refused("a symbolic link is on the way to its directory " + shown +
                     ", and none found after load is followed");
    }
    return failed(error);
  }
  const int dir = opened.get();
  struct stat status {};
  const bool found = ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  if (!found && errno != ENOENT) {
    return failed(errno);
  }
  // A symbolic link, found now, is replaced like a regular file, and what it leads to is left.
  if (!found) {
    // Nothing there: a new file.
  } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
    return write_in_place(dir, name, text);
  } else if (S_ISDIR(status.st_mode)) {
    return failed(EISDIR);
  } else if (S_ISSOCK(status.st_mode)) {
    return refused("a socket is at that path");
  } else if (S_ISBLK(status.st_mode)) {
    return refused("a block device is at that path");
  }
  const int error = write_and_rename(dir, name, text, names);
  if (error == 0) {
    return {};
  }
  // A regular file that cannot be replaced: mounted over the path (EBUSY), or in a directory
  // that takes no new name (EACCES, EPERM, EROFS). The file itself may still take the text, and
  // where it does not, its own answer is the one that says why.
  if (found && S_ISREG(status.st_mode)) {
    return write_in_place(dir, name, text);
  }
  return failed(error);
}

std::string_view cut_termination_message(std::string_view text) {
  if (text.size() <= TERMINATION_MESSAGE_MOST_BYTES) {
    return text;
  }
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t length = unit_length(text.substr(end));
    if (end + length > TERMINATION_MESSAGE_MOST_BYTES) {
      break;
    }
    end += length;
  }
  return text.substr(0, end);
}

std::string termination_cause(std::string_view cause) {
  return "tarnvik ended the JVM: " +
         std::string(cause.empty() ? "its threshold was crossed" : cause) + "\n";
}

std::unique_ptr<TerminationMessage> TerminationMessage::resolved_at_load(std::string path,
                                                                         Output& err) {
  auto target = resolve_trusted_path(path);
  if (!target) {
    std::string line = "ERROR: tarnvik will not write the termination message to ";
    line += quoted_form(path);
    line += ": ";
    line += target.error().cause();
    line += '\n';
    (void)err.write(line);
    return nullptr;
  }
  return std::unique_ptr<TerminationMessage>(
      new TerminationMessage(std::move(path), std::move(*target), err));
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
  if (auto written = replace_file_content(target_, cut_termination_message(text_)); !written) {
    failed_ = true;
    std::string line = "ERROR: tarnvik could not write the termination message to ";
    line += quoted_form(path_);
    if (target_ != path_) {
      line += " (its link leads to ";
      line += quoted_form(target_);
      line += ')';
    }
    line += ": ";
    written.error().write_to(line);
    line += '\n';
    (void)err_.write(line);
  }
}

}  // namespace tarnvik
