// Fuzzes the dump path expansion against a reference built here: glibc's strftime_l over each
// run of standard conversions and literal text, and the conversions it lacks written with
// snprintf. The input picks the moment, the time zone and the template.
#include <locale.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "actions/heap_dump/path_template.hpp"

using tarnvik::actions::expand_path_template;
using tarnvik::actions::TemplateTime;

namespace {

constexpr std::string_view ACCEPTED = "%+AaBbCcDdeFfGgHhIjklMmnPpRrSsTtUuVvWwXxYyZz";
constexpr std::string_view WRITTEN_HERE = "+fsvZz";
// POSIX rules, so that no zone file is read: zero, half-hour, negative with daylight saving,
// a negative half hour, a quarter hour and an offset with seconds.
const char* const ZONES[] = {
    "UTC0",         "IST-5:30",   "EST5EDT,M3.2.0,M11.1.0", "NST3:30NDT,M3.2.0,M11.1.0",
    "<+0545>-5:45", "LMT-0:17:30"};

void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

std::string strftime_text(const std::string& format, const std::tm& local) {
  if (format.empty()) {
    return {};
  }
  // Every conversion gives at least one character, so 0 only means a buffer too small.
  for (std::size_t capacity = 64 + format.size() * 8;; capacity *= 2) {
    std::string buffer(capacity, '\0');
    const std::size_t length =
        strftime_l(buffer.data(), capacity, format.c_str(), &local, c_locale());
    if (length > 0) {
      buffer.resize(length);
      return buffer;
    }
  }
}

std::string offset_text(long offset, bool colon) {
  const long magnitude = offset < 0 ? -offset : offset;
  char text[32];
  std::snprintf(text, sizeof text, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", offset > 0 ? '+' : '-',
                magnitude / 3600, magnitude % 3600 / 60);
  return text;
}

std::string written_here(char conversion, const TemplateTime& time) {
  const long offset = time.local.tm_gmtoff;
  char text[32];
  switch (conversion) {
    case 'f':
      std::snprintf(text, sizeof text, "%09d", time.nanoseconds);
      return text;
    case 's':
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(time.seconds));
      return text;
    case 'Z':
      return offset == 0 ? "UTC" : "";
    case 'z':
      return offset_text(offset, false);
    case 'v':
      return strftime_text("%e-%b-%Y", time.local);
    default:  // '+'
      return strftime_text("%Y-%m-%dT%H:%M:%S", time.local) +
             (offset == 0 ? std::string("Z") : offset_text(offset, true));
  }
}

std::optional<std::string> first_fault(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); at += 2) {
    at = text.find('%', at);
    if (at == std::string_view::npos) {
      return std::nullopt;
    }
    if (at + 1 == text.size()) {
      return "missing format converter after `%`";
    }
    if (ACCEPTED.find(text[at + 1]) == std::string_view::npos) {
      std::size_t end = at + 2;
      if (static_cast<unsigned char>(text[at + 1]) >= 0xC0) {
        while (end < text.size() && end - at - 1 < 4 &&
               (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
          ++end;
        }
      }
      return "invalid format specifier: %" + std::string(text.substr(at + 1, end - at - 1));
    }
  }
  return std::nullopt;
}

std::string reference(std::string_view text, const TemplateTime& time) {
  std::string expanded;
  std::string run;  // literal text and standard conversions for one strftime call
  const auto flush = [&] {
    expanded += strftime_text(run, time.local);
    run.clear();
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\0') {  // strftime would stop at it
      flush();
      expanded += '\0';
    } else if (c != '%') {
      run += c;
    } else if (WRITTEN_HERE.find(text[at + 1]) != std::string_view::npos) {
      flush();
      expanded += written_here(text[++at], time);
    } else {
      run += c;
      run += text[++at];
    }
  }
  flush();
  return expanded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 13) {
    return 0;
  }
  std::int64_t raw_seconds = 0;
  std::uint32_t raw_nanoseconds = 0;
  std::memcpy(&raw_seconds, data, 8);
  std::memcpy(&raw_nanoseconds, data + 8, 4);
  static const char* current_zone = nullptr;
  const char* zone = ZONES[data[12] % (sizeof ZONES / sizeof ZONES[0])];
  if (zone != current_zone) {
    setenv("TZ", zone, 1);
    tzset();
    current_zone = zone;
  }
  const std::string_view path_template(reinterpret_cast<const char*>(data + 13), size - 13);

  TemplateTime time;
  // About 35,000 years either side of 1970: far beyond any clock, within what localtime handles.
  time.seconds = raw_seconds % (std::int64_t{1} << 40);
  time.nanoseconds = static_cast<std::int32_t>(raw_nanoseconds % 1'000'000'000u);
  const time_t clock = time.seconds;
  require(localtime_r(&clock, &time.local) != nullptr);

  const auto expanded = expand_path_template(path_template, time);
  if (const auto fault = first_fault(path_template)) {
    require(!expanded && expanded.error().cause() == *fault);
    return 0;
  }
  require(expanded.has_value());
  require(*expanded == reference(path_template, time));
  return 0;
}
