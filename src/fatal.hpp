#pragma once

#include <string_view>

namespace tarnvik {

// Stops the process for a fault of the host or of the library itself: the message goes to
// standard error as one line, then the process aborts.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace tarnvik
