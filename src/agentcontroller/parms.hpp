#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "err.hpp"

namespace tarnvik::agentcontroller {

// The settings read from the agent's options text.
struct AgentParameters {
  std::uint64_t time = 1;
  std::uint64_t count = 0;
  bool printHeapHistogram = false;
  std::uint64_t heapHistogramMaxEntries = 100;
  std::optional<std::string> heapDumpPath;
  bool printMemoryUsage = true;
  // The GC overhead trigger, off unless the share is given; the window is in seconds.
  std::optional<std::uint64_t> gcOverheadPercent;
  std::optional<std::uint64_t> gcOverheadWindow;

  // Reads the NUL-terminated options text as Agent_OnLoad received it (null for none).
  // A fault comes back as an options Error.
  static Result<AgentParameters> parseParameters(const char* options);

  bool operator==(const AgentParameters&) const = default;
};

}  // namespace tarnvik::agentcontroller
