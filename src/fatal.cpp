/*
 * Aborts after a last message, which is still written, without its newline, when building the line
 * throws.
 */
#include "fatal.hpp"

#include <cstdlib>
#include <string>

#include "output.hpp"

namespace tarnvik {

void fatal(std::string_view message) noexcept {
  std::string line;
  try {
    line.assign(message);
    line += '\n';
  } catch (...) {
    line.clear();
  }
  (void)write_all(2, line.empty() ? std::string_view(message) : std::string_view(line));
  std::abort();
}

}  // namespace tarnvik
