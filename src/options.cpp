/*
 * Turns the agent's options text into AgentParameters and back, with both directions driven by the
 * one table OPTIONS. Parsing splits the text at commas, finds each key's row and lets apply read
 * the value by the row's kind and store it through the row's member pointer. Writing walks the
 * same rows and picks the form by the type of the field. The first fault ends the parse with an
 * Error, so a caller never gets half-read parameters.
 */
#include "options.hpp"

#include <array>
#include <limits>

#include "decimal.hpp"
#include "quoted.hpp"
#include "triggers/gc_overhead.hpp"
#include "triggers/threshold.hpp"
#include "utf8.hpp"

namespace tarnvik {
namespace {

using P = AgentParameters;
using K = OptionKind;

// The threshold counts in milliseconds, and the watchdog in signed 64-bit nanoseconds.
constexpr std::uint64_t MOST_TIME = UINT64_MAX / 1000;
// This is 9223372036 seconds; one second more no longer fits once it is turned into nanoseconds.
constexpr std::uint64_t MOST_KILL_DEADLINE =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000;
constexpr std::uint64_t MOST_GZIP_LEVEL = 9;

// The kind and the field's type must agree, since apply takes the field with std::get, which
// throws on another type: Flag needs a bool, Size an optional number, Text an optional string,
// Walk a HistogramWalk. Number takes a plain or an optional number. The bounds are checked for
// Number alone. The order of the rows is the order in which options_text writes them.
constexpr std::array OPTIONS{
    OptionSpec{"time", K::Number, &P::time, 1, MOST_TIME, "seconds"},
    OptionSpec{"count", K::Number, &P::count, 0, triggers::MAX_COUNT},
    OptionSpec{"printHeapHistogram", K::Flag, &P::print_heap_histogram},
    OptionSpec{"heapHistogramMaxEntries", K::Number, &P::heap_histogram_max_entries},
    OptionSpec{"heapHistogramWalk", K::Walk, &P::heap_histogram_walk},
    OptionSpec{"heapDumpPath", K::Text, &P::heap_dump_path},
    OptionSpec{"printMemoryUsage", K::Flag, &P::print_memory_usage},
    // 100 % can never be exceeded; 0 turns the trigger off.
    OptionSpec{"gcOverheadPercent", K::Number, &P::gc_overhead_percent, 0, 99},
    OptionSpec{"gcOverheadWindow", K::Number, &P::gc_overhead_window, 1,
               triggers::GC_OVERHEAD_MAX_WINDOW, "seconds"},
    // 100 % is the kernel's kill itself.
    OptionSpec{"containerMemoryPercent", K::Number, &P::container_memory_percent, 1, 99},
    OptionSpec{"killDeadline", K::Number, &P::kill_deadline, 0, MOST_KILL_DEADLINE, "seconds"},
    OptionSpec{"endOnThreadDeath", K::Flag, &P::end_on_thread_death},
    OptionSpec{"countDirectMemory", K::Flag, &P::count_direct_memory},
    OptionSpec{"heapDumpGzipLevel", K::Number, &P::heap_dump_gzip_level, 0, MOST_GZIP_LEVEL},
    OptionSpec{"heapReserve", K::Size, &P::heap_reserve},
    OptionSpec{"terminationMessagePath", K::Text, &P::termination_message_path},
};

// One or more decimal digits after an optional single "+", at most 2^64 - 1.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  return parse_decimal(text);
}

// The text in `what` brings its own ": ", so the result reads like "not a number: time=" and then
// the value.
Error fault(std::string_view what, const OptionSpec& option, std::string_view value) {
  std::string message(what);
  message += option.key;
  message += '=';
  message += plain_or_quoted(value);
  return Error::options(std::move(message));
}

// A value outside the range is answered with the range, not with the value.
// containerMemoryPercent=0 gives "containerMemoryPercent must be from 1 to 99";
// gcOverheadPercent=100, whose least is 0, gives "gcOverheadPercent is too large: at most 99".
Result<std::uint64_t> read_number(const OptionSpec& option, std::string_view value) {
  const auto number = parse_number(value);
  if (!number) {
    return std::unexpected(fault("not a number: ", option, value));
  }
  if (*number >= option.least && *number <= option.most) {
    return *number;
  }
  std::string message(option.key);
  message += option.least == 0 ? " is too large: at most " : " must be from ";
  if (option.least != 0) {
    message += std::to_string(option.least) + " to ";
  }
  message += std::to_string(option.most);
  if (!option.unit.empty()) {
    message += ' ';
    message += option.unit;
  }
  return std::unexpected(Error::options(std::move(message)));
}

// "auto" (none), or a number of bytes with an optional k, m or g in either case.
Result<std::optional<std::uint64_t>> read_size(const OptionSpec& option, std::string_view value) {
  if (value == "auto") {
    return std::nullopt;
  }
  std::string_view digits = value;
  std::uint64_t unit = 1;
  // back() needs a value that is not empty; parse_parameters skips empty ones before apply is
  // called.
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
  if (unit != 1) {
    digits.remove_suffix(1);
  }
  const auto number = parse_number(digits);
  // Dividing the limit instead of multiplying the number keeps the test itself from overflowing.
  // With g the largest number is 17179869183; one more would wrap to 0 bytes and pass for "no
  // reserve".
  if (!number || *number > UINT64_MAX / unit) {
    return std::unexpected(fault("not a size: ", option, value));
  }
  const std::uint64_t bytes = *number * unit;
  // 512k is 524288 bytes and is refused, 1024k is exactly the minimum and passes, and 0 passes
  // because it means no reserve.
  if (bytes != 0 && bytes < MIN_HEAP_RESERVE) {
    return std::unexpected(fault("under 1m and not 0: ", option, value));
  }
  return bytes;
}

// Sets the option's field from a value that is not empty.
Result<void> apply(const OptionSpec& option, std::string_view value, AgentParameters& parameters) {
  switch (option.kind) {
    case K::Number: {
      TARNVIK_TRY(number, read_number(option, value));
      // A number's field is either plain or optional; get_if tells which one the row points to.
      if (const auto* field = std::get_if<std::uint64_t P::*>(&option.field)) {
        parameters.*(*field) = *number;
      } else {
        parameters.*std::get<std::optional<std::uint64_t> P::*>(option.field) = *number;
      }
      return {};
    }
    case K::Flag: {
      const auto number = parse_number(value);
      if (!number) {
        return std::unexpected(fault("not a number: ", option, value));
      }
      // Any number but 0 turns the flag on, so 2 works like 1, while a word such as "true" has
      // already been refused.
      parameters.*std::get<bool P::*>(option.field) = *number != 0;
      return {};
    }
    case K::Size: {
      TARNVIK_TRY(size, read_size(option, value));
      parameters.*std::get<std::optional<std::uint64_t> P::*>(option.field) = *size;
      return {};
    }
    case K::Text:
      // The value is copied because the view points into the caller's options text.
      parameters.*std::get<std::optional<std::string> P::*>(option.field) = std::string(value);
      return {};
    case K::Walk: {
      auto& field = parameters.*std::get<actions::HistogramWalk P::*>(option.field);
      if (value == "live") {
        field = actions::HistogramWalk::Live;
      } else if (value == "reachable") {
        field = actions::HistogramWalk::Reachable;
      } else {
        return std::unexpected(fault("not live or reachable: ", option, value));
      }
      return {};
    }
  }
  // Each kind returns from its own case, so only a value outside the enumeration gets here.
  return {};
}

// Keys match exactly, upper and lower case included.
const OptionSpec* find_option(std::string_view key) {
  for (const OptionSpec& option : OPTIONS) {
    if (option.key == key) {
      return &option;
    }
  }
  return nullptr;
}

// The option's value as the parser reads it back; none when only leaving it out says so.
std::optional<std::string> value_text(const OptionSpec& option, const AgentParameters& parameters) {
  // The visitor is compiled once for each field type, and the type decides the form of the text.
  return std::visit(
      [&](auto field) -> std::optional<std::string> {
        const auto& value = parameters.*field;
        using Value = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, bool>) {
          return value ? "1" : "0";
        } else if constexpr (std::is_same_v<Value, std::uint64_t>) {
          return std::to_string(value);
        } else if constexpr (std::is_same_v<Value, std::optional<std::uint64_t>>) {
          if (!value) {
            // Both kinds of optional number can be unset, but only a size has a word for it; an
            // unset Number yields no text, and options_text leaves it out.
            return option.kind == K::Size ? std::optional<std::string>("auto") : std::nullopt;
          }
          // Sizes come back in plain bytes: heapReserve=2m is written as 2097152.
          return std::to_string(*value);
        } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
          return value;
        } else {
          return value == actions::HistogramWalk::Reachable ? "reachable" : "live";
        }
      },
      option.field);
}

}  // namespace

// The span stays valid for the whole run, as the table has static storage.
std::span<const OptionSpec> option_specs() {
  return OPTIONS;
}

Result<AgentParameters> AgentParameters::parse_parameters(const char* options) {
  AgentParameters parameters;
  if (options == nullptr) {
    return parameters;
  }
  const std::string_view text(options);
  if (!is_valid_utf8(text)) {
    return std::unexpected(Error::options("options are not valid UTF-8"));
  }

  // Without a further comma the item runs to the end of the text, and start then becomes size + 1,
  // which ends the loop. In "time=5,,count=2" (15 characters) start goes 0, 7, 8, 16, and the item
  // at 7 is empty and skipped.
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) {
      continue;
    }
    // Only the first "=" splits the item, so a path may hold more of them: heapDumpPath=/tmp/a=b
    // gives /tmp/a=b.
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      return std::unexpected(Error::options("invalid option: " + plain_or_quoted(item)));
    }
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    const OptionSpec* option = find_option(key);
    if (option == nullptr) {
      return std::unexpected(Error::options("unknown option: " + plain_or_quoted(key)));
    }
    // The key is looked up first, so an unknown key is refused even without a value. A repeated
    // option overwrites the earlier one, but an empty repeat does not reset it: "count=3,count="
    // leaves 3.
    if (value.empty()) {
      continue;
    }
    if (auto applied = apply(*option, value, parameters); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return parameters;
}

std::string options_text(const AgentParameters& parameters) {
  std::string text;
  for (const OptionSpec& option : OPTIONS) {
    if (const auto value = value_text(option, parameters)) {
      // The comma goes before each item but the first, so rows without a value leave no empty item
      // behind.
      text += text.empty() ? "" : ",";
      text += option.key;
      text += '=';
      text += *value;
    }
  }
  return text;
}

}  // namespace tarnvik
