#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "err.hpp"

namespace tarnvik::agentcontroller {

// The moment a dump path is expanded with.
struct TemplateTime {
  std::int64_t seconds = 0;      // since the epoch
  std::int32_t nanoseconds = 0;  // of that second, 0 to 999999999
  std::tm local{};               // the same moment in local time; tm_gmtoff is its UTC offset
};

// The real-time clock read now, broken down in the C library's local time zone.
TemplateTime local_time_now() noexcept;

// Checks the whole template first: a "%" must be followed by one of the accepted conversions
// (%% %+ %A %a %B %b %C %c %D %d %e %F %f %G %g %H %h %I %j %k %l %M %m %n %P %p %R %r %S %s
// %T %t %U %u %V %v %W %w %X %x %Y %y %Z %z). Then expands it like strftime in the C locale,
// with %f the nanoseconds (nine digits), %+ "%Y-%m-%dT%H:%M:%S" and "Z" or "+hh:mm", %v
// "%e-%b-%Y", %Z "UTC" for a zero offset and nothing otherwise, %z "+hhmm" for a positive
// offset and "-hhmm" for any other. A rejected template comes back as a Parse Error naming the
// template, with the formatter's description as its cause.
Result<std::string> expand_path_template(std::string_view path_template, const TemplateTime& time);

}  // namespace tarnvik::agentcontroller
