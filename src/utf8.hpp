#pragma once

#include <string>
#include <string_view>

namespace tarnvik {

bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes bytes as UTF-8, putting U+FFFD in place of each invalid sequence (each maximal
// prefix of a well-formed sequence counts as one).
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarnvik
