#include "output.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace tarnvik {

int write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

Result<void> FdOutput::write(std::string_view text) {
  if (const int error = write_all(fd_, text); error != 0) {
    return std::unexpected(Error::io("write failed", error));
  }
  return {};
}

Output& standard_output() {
  static FdOutput out(STDOUT_FILENO);
  return out;
}

Output& standard_error() {
  static FdOutput err(STDERR_FILENO);
  return err;
}

Streams standard_streams() {
  return Streams{standard_output(), standard_error()};
}

void sleep_full(std::chrono::nanoseconds duration) noexcept {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec remaining{static_cast<time_t>(seconds.count()),
                     static_cast<long>((duration - seconds).count())};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

Result<void> write_paced(Output& out, std::string_view line) {
  sleep_full(REPORT_LINE_PAUSE);
  return out.write(line);
}

}  // namespace tarnvik
