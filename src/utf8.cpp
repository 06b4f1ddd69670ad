/*
 * Cuts bytes into UTF-8 sequences, whole or broken, with next_sequence, which needs at least one
 * byte of input. is_valid_utf8 stops at the first broken one, while utf8_lossy replaces it and
 * goes on. Each cut takes one byte or more, so both loops end.
 */
#include "utf8.hpp"

#include <cstdint>

namespace tarnvik {
namespace {

// Length of the valid UTF-8 sequence at the start of bytes, or of its longest valid prefix
// when it is broken; `valid` tells which.
std::size_t next_sequence(std::string_view bytes, bool& valid) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  valid = true;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  // These bounds hold for the second byte alone. The raised minimum after E0 and F0 shuts out
  // overlong forms, and the lowered maximum after F4 shuts out values above U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    valid = false;
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) {
      valid = false;
      return i;
    }
    const std::uint8_t b = byte(i);
    const std::uint8_t min = i == 1 ? low : 0x80;
    const std::uint8_t max = i == 1 ? high : 0xBF;
    // The byte that does not fit is left for the next call, as it may start a sequence: E2 82 41
    // returns 2, so utf8_lossy writes one U+FFFD and then "A".
    if (b < min || b > max) {
      valid = false;
      return i;
    }
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    bool valid = false;
    const std::size_t length = next_sequence(bytes, valid);
    if (!valid) {
      return false;
    }
    bytes.remove_prefix(length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    bool valid = false;
    const std::size_t length = next_sequence(bytes, valid);
    if (valid) {
      text.append(bytes.substr(0, length));
    } else {
      text.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(length);
  }
  return text;
}

}  // namespace tarnvik
