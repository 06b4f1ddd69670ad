/*
 * Turns text into an unsigned number, refusing overflow.
 */
#include "decimal.hpp"

namespace tarnvik {

std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: with value 1844674407370955161, digit 5 passes and 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tarnvik
