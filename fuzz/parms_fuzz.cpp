// Fuzzes the agent options parser: no input may crash it, every fault is one of its seven
// messages, and a parsed record written back as options parses to the same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "controller/options.hpp"
#include "utf8.hpp"

using tarnvik::controller::AgentParameters;
using tarnvik::controller::HeapHistogramWalk;

namespace {

void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

std::string as_options(const AgentParameters& p) {
  std::string text = "time=" + std::to_string(p.time) + ",count=" + std::to_string(p.count) +
                     ",printHeapHistogram=" + (p.printHeapHistogram ? "1" : "0") +
                     ",heapHistogramMaxEntries=" + std::to_string(p.heapHistogramMaxEntries) +
                     ",printMemoryUsage=" + (p.printMemoryUsage ? "1" : "0") +
                     ",killDeadline=" + std::to_string(p.killDeadline) + ",heapHistogramWalk=" +
                     (p.heapHistogramWalk == HeapHistogramWalk::Reachable ? "reachable" : "live");
  if (p.gcOverheadPercent) {
    text += ",gcOverheadPercent=" + std::to_string(*p.gcOverheadPercent);
  }
  if (p.gcOverheadWindow) {
    text += ",gcOverheadWindow=" + std::to_string(*p.gcOverheadWindow);
  }
  text += ",heapDumpGzipLevel=" + std::to_string(p.heapDumpGzipLevel);
  if (p.terminationMessagePath && !p.terminationMessagePath->empty()) {
    text += ",terminationMessagePath=" + *p.terminationMessagePath;
  }
  if (p.heapReserve) {
    text += ",heapReserve=" + std::to_string(*p.heapReserve);
  }
  if (p.heapDumpPath) {
    text += ",heapDumpPath=" + *p.heapDumpPath;
  }
  return text;
}

bool is_fault_message(std::string_view message) {
  return message == "options are not valid UTF-8" || message.starts_with("invalid option: ") ||
         message.starts_with("unknown option: ") || message.starts_with("not a number: ") ||
         message.starts_with("not live or reachable: ") || message.starts_with("not a size: ") ||
         message.starts_with("under 1m and not 0: ") ||
         message.starts_with("not a gzip level from 0 to 9: ");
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
            is_fault_message(parsed.error().message()));
    return 0;
  }
  // A value cannot hold a comma, so the path written back is one item.
  require(!parsed->heapDumpPath || parsed->heapDumpPath->find(',') == std::string::npos);
  const auto again = AgentParameters::parse_parameters(as_options(*parsed).c_str());
  require(again && *again == *parsed);
  return 0;
}
