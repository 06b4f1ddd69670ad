#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnvik {

// One or more decimal digits and nothing else, at most 2^64 - 1.
std::optional<std::uint64_t> parse_decimal(std::string_view digits);

}  // namespace tarnvik
