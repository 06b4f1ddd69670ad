/*
 * Turns arbitrary bytes and pointers into text that fits on one line of a message. plain_or_quoted
 * scans first and hands the whole input to quoted_form at the first byte that can't be shown bare.
 */
#include "quoted.hpp"

#include <charconv>
#include <cstdint>

namespace tarnvik {

std::string quoted_form(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() + 2);
  text += '"';
  for (const char c : bytes) {
    switch (c) {
      case '\t':
        text += "\\t";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '\'':
        text += "\\'";
        break;
      case '"':
        text += "\\\"";
        break;
      default: {
        // Where char is signed, a byte such as 0xE9 is negative; unsigned, it fails the range test
        // and gives the indexes 0xE and 9, hence \xe9.
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte >= 0x20 && byte <= 0x7E) {
          text += c;
        } else {
          text += "\\x";
          text += HEX[byte >> 4];
          text += HEX[byte & 0xF];
        }
      }
    }
  }
  text += '"';
  return text;
}

std::string plain_or_quoted(std::string_view bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') {
      return quoted_form(bytes);
    }
  }
  return std::string(bytes);
}

std::string pointer_text(const void* pointer) {
  // Sixteen digits hold any 64-bit address. to_chars writes no terminator, so the string is built
  // from its end pointer.
  char digits[16];
  const auto end =
      std::to_chars(digits, digits + sizeof digits, reinterpret_cast<std::uintptr_t>(pointer), 16)
          .ptr;
  return "0x" + std::string(digits, end);
}

}  // namespace tarnvik
