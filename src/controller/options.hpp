#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "err.hpp"

namespace tarnvik::controller {

// How the histogram finds the objects it counts (option heapHistogramWalk).
enum class HeapHistogramWalk {
  Live,       // a full collection, then every object left in the heap
  Reachable,  // every object reachable from the heap roots, with no collection
};

// The options (AgentParameters): the settings read from the agent's options text.
// The smallest heapReserve other than 0: less holds not even the report's own objects.
inline constexpr std::uint64_t MIN_HEAP_RESERVE = 1024 * 1024;

struct AgentParameters {
  std::uint64_t time = 1;
  std::uint64_t count = 0;
  bool printHeapHistogram = false;
  std::uint64_t heapHistogramMaxEntries = 100;
  HeapHistogramWalk heapHistogramWalk = HeapHistogramWalk::Live;
  std::optional<std::string> heapDumpPath;
  bool printMemoryUsage = true;
  // The GC overhead trigger, off unless the share is given; the window is in seconds.
  std::optional<std::uint64_t> gcOverheadPercent;
  std::optional<std::uint64_t> gcOverheadWindow;
  // Seconds from the trigger until the process ends whatever the ending is doing; 0 is off.
  // Far beyond a healthy ending (a dump takes a few seconds per GiB of live heap).
  std::uint64_t killDeadline = 600;
  // A thread that an OutOfMemoryError ends begins the ending, whatever the count says.
  bool endOnThreadDeath = true;
  // The Java heap set aside for the ending's own Java calls, in bytes; none sizes it by the
  // collector (heapReserve=auto), 0 sets none.
  std::optional<std::uint64_t> heapReserve;
  // The gzip level the JVM compresses the heap dump with, 1 to 9; 0 writes plain HPROF.
  std::uint64_t heapDumpGzipLevel = 0;
  // Where the reason for the ending goes, for the container platform to show (Kubernetes'
  // terminationMessagePath); none by default.
  std::optional<std::string> terminationMessagePath;

  // Reads the NUL-terminated options text as Agent_OnLoad received it (null for none).
  // A fault comes back as an options Error.
  static Result<AgentParameters> parse_parameters(const char* options);

  bool operator==(const AgentParameters&) const = default;
};

}  // namespace tarnvik::controller
