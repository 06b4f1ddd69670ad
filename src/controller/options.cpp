/*
 * Parses the agent's option string, a comma-separated list of name=value items, into an
 * AgentParameters that starts from its defaults. Each item is split at its first "=", and the name
 * picks a helper that checks the value and writes the field. The helpers leave the field alone on
 * a bad value; the number and flag helpers report it by returning false, which the loop turns into
 * one shared message. The first bad item ends the parse with an error, and no parameters are
 * returned.
 */
#include "controller/options.hpp"

#include <string_view>

#include "utf8.hpp"

namespace tarnvik::controller {
namespace {

constexpr std::uint64_t MOST_GZIP_LEVEL = 9;

// One or more decimal digits after an optional single "+", at most 2^64 - 1.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value at
    // 1844674407370955161 a next digit of 5 passes and gives 2^64 - 1, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Applies a numeric value; an empty value leaves the field as it was.
bool apply_number(std::string_view value, std::uint64_t& field) {
  if (value.empty()) {
    return true;
  }
  const auto number = parse_number(value);
  if (!number) {
    return false;
  }
  field = *number;
  return true;
}

// Tells an option that was not set from one set to 0: an empty value returns before the
// assignment, so an unset field stays unset and does not become the 0 that value_or supplies.
bool apply_optional_number(std::string_view value, std::optional<std::uint64_t>& field) {
  std::uint64_t number = field.value_or(0);
  if (value.empty()) {
    return true;
  }
  if (!apply_number(value, number)) {
    return false;
  }
  field = number;
  return true;
}

// Flags are numbers: 0 is off and any other number is on, so "2" turns the flag on, while "true"
// is refused as not a number.
bool apply_flag(std::string_view value, bool& field) {
  std::uint64_t number = field ? 1 : 0;
  if (!apply_number(value, number)) {
    return false;
  }
  field = number != 0;
  return true;
}

// "live" or "reachable"; an empty value leaves the field as it was.
bool apply_walk(std::string_view value, HeapHistogramWalk& field) {
  if (value == "live") {
    field = HeapHistogramWalk::Live;
  } else if (value == "reachable") {
    field = HeapHistogramWalk::Reachable;
  } else if (!value.empty()) {
    return false;
  }
  return true;
}

// "auto", or a number of bytes with an optional k, m or g (either case) as the JVM's -Xmx takes
// it; an empty value leaves the field as it was.
Result<void> apply_heap_reserve(std::string_view value, std::optional<std::uint64_t>& field) {
  if (value.empty()) {
    return {};
  }
  if (value == "auto") {
    field.reset();
    return {};
  }
  const auto fault = [&](std::string message) {
    return std::unexpected(
        Error::options(std::move(message) + "heapReserve=" + std::string(value)));
  };
  std::string_view digits = value;
  std::uint64_t unit = 1;
  switch (digits.back()) {
    case 'k':
    case 'K':
      unit = 1024;
      break;
    case 'm':
    case 'M':
      unit = 1024 * 1024;
      break;
    case 'g':
    case 'G':
      unit = 1024 * 1024 * 1024;
      break;
    default:
      break;
  }
  // A suffix alone, such as "m", leaves no digits here, and parse_number refuses the empty text.
  if (unit != 1) {
    digits.remove_suffix(1);
  }
  const auto number = parse_number(digits);
  // Checked by division, as the product could wrap. With "g" the largest number accepted is
  // 17179869183, because one more would make 2^64 bytes.
  if (!number || *number > UINT64_MAX / unit) {
    return fault("not a size: ");
  }
  const std::uint64_t bytes = *number * unit;
  // 0 is let through as an explicit size, distinct from "auto", which leaves the field without a
  // value. "512k" is 524288 bytes and is refused.
  if (bytes != 0 && bytes < MIN_HEAP_RESERVE) {
    return fault("under 1m and not 0: ");
  }
  field = bytes;
  return {};
}

}  // namespace

// A null string gives the defaults. Items apply from left to right, so the last of a repeated
// option wins, except that an empty value does not undo an earlier one for numbers and flags:
// "count=3,count=" keeps 3.
Result<AgentParameters> AgentParameters::parse_parameters(const char* options) {
  AgentParameters parameters;
  if (options == nullptr) {
    return parameters;
  }
  const std::string_view text(options);
  if (!is_valid_utf8(text)) {
    return std::unexpected(Error::options("options are not valid UTF-8"));
  }

  // Splitting at bytes is sound because in valid UTF-8 a comma or "=" is never part of a longer
  // character. No escape exists, so a value cannot contain a comma.
  std::size_t start = 0;
  // The start moves one past each comma, and past the end after the last item, which stops the
  // loop. Empty items are skipped, so an empty string, doubled commas and a trailing comma are all
  // accepted.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) {
      continue;
    }
    // Only the first "=" separates, so a path may contain more: "heapDumpPath=/a=b" gives "/a=b".
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      return std::unexpected(Error::options("invalid option: " + std::string(item)));
    }
    const std::string_view name = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);

    // Stays true for the branches that return their own errors or take any text, so only a failed
    // number or flag reaches the shared message below.
    bool applied = true;
    if (name == "time") {
      applied = apply_number(value, parameters.time);
    } else if (name == "count") {
      applied = apply_number(value, parameters.count);
    } else if (name == "heapHistogramMaxEntries") {
      applied = apply_number(value, parameters.heapHistogramMaxEntries);
    } else if (name == "printHeapHistogram") {
      applied = apply_flag(value, parameters.printHeapHistogram);
    } else if (name == "printMemoryUsage") {
      applied = apply_flag(value, parameters.printMemoryUsage);
    } else if (name == "gcOverheadPercent") {
      applied = apply_optional_number(value, parameters.gcOverheadPercent);
    } else if (name == "gcOverheadWindow") {
      applied = apply_optional_number(value, parameters.gcOverheadWindow);
    } else if (name == "killDeadline") {
      applied = apply_number(value, parameters.killDeadline);
    } else if (name == "endOnThreadDeath") {
      applied = apply_flag(value, parameters.endOnThreadDeath);
    } else if (name == "heapHistogramWalk") {
      if (!apply_walk(value, parameters.heapHistogramWalk)) {
        return std::unexpected(Error::options("not live or reachable: " + std::string(name) + "=" +
                                              std::string(value)));
      }
    } else if (name == "heapReserve") {
      if (auto reserve = apply_heap_reserve(value, parameters.heapReserve); !reserve) {
        return std::unexpected(std::move(reserve.error()));
      }
    } else if (name == "heapDumpPath") {
      parameters.heapDumpPath = std::string(value);
    } else if (name == "heapDumpGzipLevel") {
      applied = apply_number(value, parameters.heapDumpGzipLevel);
      // The range is looked at only once the number has parsed, so "x" is reported as not a number
      // and "10" as outside the levels.
      if (applied && parameters.heapDumpGzipLevel > MOST_GZIP_LEVEL) {
        return std::unexpected(Error::options("not a gzip level from 0 to 9: " + std::string(name) +
                                              "=" + std::string(value)));
      }
    } else if (name == "terminationMessagePath") {
      // Empty leaves the default, none, like every other option.
      if (!value.empty()) {
        parameters.terminationMessagePath = std::string(value);
      }
    } else {
      return std::unexpected(Error::options("unknown option: " + std::string(name)));
    }
    if (!applied) {
      return std::unexpected(
          Error::options("not a number: " + std::string(name) + "=" + std::string(value)));
    }
  }
  return parameters;
}

}  // namespace tarnvik::controller
