#pragma once

#include <chrono>
#include <string_view>

#include "err.hpp"

namespace tarnvik {

// Writes the whole text with as many write(2) calls as a short write needs, retrying on EINTR.
// Returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view text) noexcept;

// A stream of whole texts. Each write reaches its file descriptor before it returns, so nothing
// is buffered when the process is killed.
class Output {
 public:
  virtual ~Output() = default;
  virtual Result<void> write(std::string_view text) = 0;
};

class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Result<void> write(std::string_view text) override;

 private:
  int fd_;
};

// The two process streams that the agent writes to.
struct Streams {
  Output& out;
  Output& err;
};

Output& standard_output();
Output& standard_error();
Streams standard_streams();

// Sleeps the whole duration, sleeping the rest again when a signal interrupts it.
void sleep_full(std::chrono::nanoseconds duration) noexcept;

// Report lines on standard output are paced: a pause of 1 ms before each one.
inline constexpr std::chrono::milliseconds REPORT_LINE_PAUSE{1};
Result<void> write_paced(Output& out, std::string_view line);

}  // namespace tarnvik
