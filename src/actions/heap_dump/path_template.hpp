#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "err.hpp"

namespace tarnvik::actions {

// The moment a dump path is expanded with.
struct TemplateTime {
  std::int64_t seconds = 0;      // since the epoch
  std::int32_t nanoseconds = 0;  // of that second, 0 to 999999999
  std::tm local{};               // the same moment in local time; tm_gmtoff is its UTC offset
};

// The real-time clock read now, broken down in the C library's local time zone.
TemplateTime local_time_now() noexcept;

// Checks the whole template first: every "%" must start one of the accepted conversions. Then
// expands it like strftime in the C locale, with the few conversions of our own. The accepted
// conversions and what each expands to are the table "Dump path conversions" in README.md, the
// one list of them. A rejected template comes back as a Parse Error naming the template, with
// the formatter's description as its cause.
Result<std::string> expand_path_template(std::string_view path_template, const TemplateTime& time);

}  // namespace tarnvik::actions
