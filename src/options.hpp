#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "actions/heap_histogram/histogram_walk.hpp"
#include "err.hpp"

namespace tarnvik {

// The smallest heapReserve other than 0: less holds not even the report's own objects.
inline constexpr std::uint64_t MIN_HEAP_RESERVE = 1024 * 1024;

// The settings read from the agent's options text. Each field is its option's key in the
// codebase's spelling (heapDumpPath is heap_dump_path); OPTIONS below says which is which.
struct AgentParameters {
  // The threshold's window, in seconds, and the events it tolerates.
  std::uint64_t time = 1;
  std::uint64_t count = 0;
  bool print_heap_histogram = false;
  std::uint64_t heap_histogram_max_entries = 100;
  actions::HistogramWalk heap_histogram_walk = actions::HistogramWalk::Live;
  // None writes no dump.
  std::optional<std::string> heap_dump_path;
  bool print_memory_usage = true;
  // The GC overhead trigger: the share of the window, 0 for off, and the window in seconds. A
  // spiral measured 83-99 % over two minutes on every collector that reports its pauses; a busy
  // JVM 15-25 %; one that spent 90 % of a minute collecting and then recovered, under 60 %.
  std::uint64_t gc_overhead_percent = 80;
  std::uint64_t gc_overhead_window = 120;
  // Seconds from the trigger until the process ends whatever the ending is doing; 0 is off.
  // Far beyond a healthy ending (a dump takes a few seconds per GiB of live heap).
  std::uint64_t kill_deadline = 600;
  // A thread that an OutOfMemoryError ends begins the ending, whatever the count says.
  bool end_on_thread_death = true;
  // The Java heap set aside for the ending's own Java calls, in bytes; none sizes it by the
  // collector (heapReserve=auto), 0 sets none.
  std::optional<std::uint64_t> heap_reserve;
  // The gzip level the JVM compresses the heap dump with, 1 to 9; 0 writes plain HPROF.
  std::uint64_t heap_dump_gzip_level = 0;
  // Where the reason for the ending goes, for the container platform to show (Kubernetes'
  // terminationMessagePath); none by default.
  std::optional<std::string> termination_message_path;

  // Reads the NUL-terminated options text as Agent_OnLoad received it (null for none).
  // A fault, a value out of its option's range included, comes back as an options Error.
  static Result<AgentParameters> parse_parameters(const char* options);

  bool operator==(const AgentParameters&) const = default;
};

// How an option's value is read. An empty value leaves the field as it was, whatever the kind.
enum class OptionKind {
  Number,  // decimal digits after an optional "+", within the option's range
  Flag,    // a number; 0 is off
  Size,    // "auto", or bytes with an optional k, m or g, as -Xmx takes them
  Text,    // the value unchanged
  Walk,    // "live" or "reachable"
};

// The field an option sets.
using OptionField = std::variant<std::uint64_t AgentParameters::*, bool AgentParameters::*,
                                 std::optional<std::uint64_t> AgentParameters::*,
                                 std::optional<std::string> AgentParameters::*,
                                 actions::HistogramWalk AgentParameters::*>;

// One option: its key, how its value is read, its field and, for numbers, the values that can
// work; others are refused at load with a message that names the key.
struct OptionSpec {
  std::string_view key;
  OptionKind kind;
  OptionField field;
  std::uint64_t least = 0;
  std::uint64_t most = UINT64_MAX;
  // What the number counts, for the message of a value out of range ("seconds"); may be empty.
  std::string_view unit = {};
};

// Every option the agent takes, in the order the README lists them.
std::span<const OptionSpec> option_specs();

// The options text that parses back to `parameters`: every option with its value, none left
// to a default.
std::string options_text(const AgentParameters& parameters);

}  // namespace tarnvik
