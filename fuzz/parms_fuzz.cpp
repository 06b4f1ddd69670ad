// Fuzzes the agent options parser: no input may crash it, every fault is one of its messages, and
// a parsed record written back as options parses to the same record. A fault's message is one
// line of printable ASCII, whatever the options hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "options.hpp"
#include "utf8.hpp"

using tarnvik::AgentParameters;

namespace {

void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

bool is_printable_ascii(std::string_view message) {
  for (const char c : message) {
    if (c < 0x20 || c > 0x7E) {
      return false;
    }
  }
  return true;
}

bool is_fault_message(std::string_view message) {
  if (message == "options are not valid UTF-8" || message.starts_with("invalid option: ") ||
      message.starts_with("unknown option: ") || message.starts_with("not a number: ") ||
      message.starts_with("not live or reachable: ") || message.starts_with("not a size: ") ||
      message.starts_with("under 1m and not 0: ") ||
      message == "gcOverheadWindow needs gcOverheadPercent") {
    return true;
  }
  // A number out of its option's range names the option.
  for (const auto& option : tarnvik::option_specs()) {
    if (message.starts_with(option.key)) {
      const std::string_view rest = message.substr(option.key.size());
      return rest.starts_with(" is too large: at most ") || rest.starts_with(" must be from ");
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As Agent_OnLoad receives it: the text ends at the first NUL.
  const std::string options(reinterpret_cast<const char*>(data), size);
  const std::string_view text(options.c_str());
  const auto parsed = AgentParameters::parse_parameters(options.c_str());
  if (!tarnvik::is_valid_utf8(text)) {
    require(!parsed && parsed.error() == tarnvik::Error::options("options are not valid UTF-8"));
    return 0;
  }
  if (!parsed) {
    require(parsed.error().kind() == tarnvik::ErrorKind::Options &&
            is_fault_message(parsed.error().message()) &&
            is_printable_ascii(parsed.error().message()));
    return 0;
  }
  // A value cannot hold a comma, so the path written back is one item.
  require(!parsed->heap_dump_path || parsed->heap_dump_path->find(',') == std::string::npos);
  const auto again = AgentParameters::parse_parameters(tarnvik::options_text(*parsed).c_str());
  require(again && *again == *parsed);
  return 0;
}
