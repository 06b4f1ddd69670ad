#include "actions/heap_dump/path_template.hpp"

#include <locale.h>
#include <time.h>

#include <charconv>
#include <optional>

#include "quoted.hpp"

namespace tarnvik::actions {
namespace {

// Conversions that strftime gives as they are meant here.
constexpr std::string_view STRFTIME_CONVERSIONS = "AaBbCcDdeFGgHhIjklMmnPpRrSTtUuVWwXxYy";
// Conversions written here: strftime lacks %f, %+ and %v or means something else by them,
// names the zone itself for %Z and writes +0000 for %z, and would compute %s again from the
// broken-down time with mktime instead of taking the clock reading.
constexpr std::string_view OWN_CONVERSIONS = "%+fsvZz";

bool is_accepted(char conversion) {
  return STRFTIME_CONVERSIONS.find(conversion) != std::string_view::npos ||
         OWN_CONVERSIONS.find(conversion) != std::string_view::npos;
}

// The character that starts at `at`, whole when it is a multi-byte UTF-8 sequence.
std::string_view character_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t end = at + 1;
  if (byte(at) >= 0xC0) {
    while (end < text.size() && end - at < 4 && (byte(end) & 0xC0) == 0x80) {
      ++end;
    }
  }
  return text.substr(at, end - at);
}

std::optional<std::string> first_fault(std::string_view path_template) {
  for (std::size_t at = 0; at < path_template.size(); ++at) {
    if (path_template[at] != '%') {
      continue;
    }
    if (at + 1 == path_template.size()) {
      return "missing format converter after `%`";
    }
    if (!is_accepted(path_template[at + 1])) {
      return "invalid format specifier: " +
             plain_or_quoted("%" + std::string(character_at(path_template, at + 1)));
    }
    ++at;
  }
  return std::nullopt;
}

// English names and the C library's formats whatever locale the process runs in (the JVM sets
// one from the environment). newlocale gives glibc's static C locale for "C": nothing to free.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

void append_strftime(std::string& text, const char* format, const std::tm& local) {
  // Ample for any conversion, %c with an eleven-digit year included.
  char buffer[128];
  text.append(buffer, strftime_l(buffer, sizeof buffer, format, &local, c_locale()));
}

void append_number(std::string& text, long long value, int width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (auto length = end - digits; length < width; ++length) {
    text += '0';
  }
  text.append(digits, end);
}

// "+" for a positive offset and "-" otherwise, then the hours and minutes.
void append_offset(std::string& text, long offset_seconds, bool colon) {
  text += offset_seconds > 0 ? '+' : '-';
  const long long magnitude = offset_seconds < 0 ? -static_cast<long long>(offset_seconds)
                                                 : static_cast<long long>(offset_seconds);
  append_number(text, magnitude / 3600, 2);
  if (colon) {
    text += ':';
  }
  append_number(text, magnitude % 3600 / 60, 2);
}

void append_conversion(std::string& text, char conversion, const TemplateTime& time) {
  const long offset = time.local.tm_gmtoff;
  switch (conversion) {
    case '%':
      text += '%';
      return;
    case 'f':
      append_number(text, static_cast<std::uint32_t>(time.nanoseconds) % 1'000'000'000u, 9);
      return;
    case 's':
      append_number(text, time.seconds, 0);
      return;
    case '+':
      append_strftime(text, "%Y-%m-%dT%H:%M:%S", time.local);
      if (offset == 0) {
        text += 'Z';
      } else {
        append_offset(text, offset, true);
      }
      return;
    case 'v':
      append_strftime(text, "%e-%b-%Y", time.local);
      return;
    case 'Z':
      if (offset == 0) {
        text += "UTC";
      }
      return;
    case 'z':
      append_offset(text, offset, false);
      return;
    default: {
      const char format[] = {'%', conversion, '\0'};
      append_strftime(text, format, time.local);
    }
  }
}

}  // namespace

TemplateTime local_time_now() noexcept {
  timespec now{};
  (void)clock_gettime(CLOCK_REALTIME, &now);
  TemplateTime time;
  time.seconds = now.tv_sec;
  time.nanoseconds = static_cast<std::int32_t>(now.tv_nsec);
  if (localtime_r(&now.tv_sec, &time.local) == nullptr) {
    // Only a year beyond the range of int fails, never today's clock.
    time.local = std::tm{};
  }
  return time;
}

Result<std::string> expand_path_template(std::string_view path_template, const TemplateTime& time) {
  if (auto fault = first_fault(path_template)) {
    return std::unexpected(
        Error::parse("failed to resolve heap dump directory " + plain_or_quoted(path_template),
                     std::move(*fault)));
  }
  std::string expanded;
  expanded.reserve(path_template.size() + 32);
  for (std::size_t at = 0; at < path_template.size(); ++at) {
    if (path_template[at] == '%') {
      append_conversion(expanded, path_template[++at], time);
    } else {
      expanded += path_template[at];
    }
  }
  return expanded;
}

}  // namespace tarnvik::actions
