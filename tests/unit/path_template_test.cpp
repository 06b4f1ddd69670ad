/*
 * Checks how a heap dump path with % conversions is expanded for a given moment. A moment is a
 * count of seconds, its nanoseconds and the local calendar fields, and these fields depend on the
 * TZ variable, so the zone has to be set before the moment is built. Tables run the same templates
 * through three time zones, and further tests cover a foreign process locale, malformed templates
 * and the real clock. TZ, the locale and LOCPATH belong to the whole process, so the tests put
 * them back or clear them at the end.
 */
#include "actions/heap_dump/path_template.hpp"

#include <gtest/gtest.h>

#include <locale.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "quoted.hpp"
#include "temp_dir.hpp"

namespace tarnvik::actions {
namespace {

// Sets TZ and puts the old value back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) {
      // Copied, since the setenv call below may invalidate the pointer from getenv. The optional
      // tells an unset TZ from an empty one, which means UTC rather than the system's default
      // zone.
      old_ = old;
    }
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore the variable a second time, possibly after another zone has been set.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Uses the zone in force at the time of the call, so a ScopedTimeZone has to exist already. The
// check is an EXPECT because an ASSERT can't be used in a function that returns a value.
TemplateTime at(std::int64_t seconds, std::int32_t nanoseconds) {
  TemplateTime time;
  time.seconds = seconds;
  time.nanoseconds = nanoseconds;
  const time_t clock = seconds;
  EXPECT_NE(localtime_r(&clock, &time.local), nullptr);
  return time;
}

struct Zone {
  const char* name;
  const char* posix_rule;
};
constexpr Zone UTC{"UTC", "UTC0"};
// POSIX rules count the offset westward, so -5:30 means five and a half hours ahead of UTC. The
// rule for New York has daylight saving time from the second Sunday in March to the first Sunday
// in November.
constexpr Zone KOLKATA{"Asia/Kolkata", "IST-5:30"};
constexpr Zone NEW_YORK{"America/New_York", "EST5EDT,M3.2.0,M11.1.0"};

struct ExpansionCase {
  const char* path_template;
  const char* utc;
  const char* kolkata;
  const char* new_york;
};

// Each zone as its POSIX rule, and by name too where tzdata is installed.
std::vector<std::string> spellings(const Zone& zone) {
  std::vector<std::string> tz{zone.posix_rule};
  // The C library does not report an unknown zone name but falls back to UTC, which would give
  // wrong expansions where tzdata is missing.
  if (std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone.name)) {
    tz.emplace_back(zone.name);
  }
  return tz;
}

void expect_expansions(std::int64_t seconds, std::int32_t nanoseconds,
                       std::initializer_list<ExpansionCase> cases) {
  // Pairs each zone with the member of ExpansionCase that holds its expected text, so one loop
  // serves all three columns.
  for (const auto& [zone, column] :
       {std::pair{UTC, &ExpansionCase::utc}, std::pair{KOLKATA, &ExpansionCase::kolkata},
        std::pair{NEW_YORK, &ExpansionCase::new_york}}) {
    for (const auto& tz : spellings(zone)) {
      const ScopedTimeZone scoped(tz);
      const TemplateTime time = at(seconds, nanoseconds);
      for (const auto& c : cases) {
        EXPECT_EQ(expand_path_template(c.path_template, time), std::string(c.*column))
            << "TZ=" << tz << " " << c.path_template;
      }
    }
  }
}

// 2024-07-04T13:05:09.000012345Z: a Thursday, daylight saving time in New York.
TEST(PathTemplateTest, ExpandsEveryConversionInThreeTimeZones) {
  // 13:05:09 UTC is 18:35:09 in Kolkata (+5:30) and 09:05:09 in New York (-4:00). July 4 is day
  // 186 of a leap year: 182 days up to the end of June, plus 4. Padding differs by conversion: New
  // York's hour is "09" for %H but " 9" for %k, and %f keeps all nine digits. %Z is empty outside
  // UTC, though the rules do carry abbreviations.
  expect_expansions(
      1720098309, 12345,
      {
          {"/d/plain.hprof", "/d/plain.hprof", "/d/plain.hprof", "/d/plain.hprof"},
          {"%%", "%", "%", "%"},
          {"100%%-%%Y", "100%-%Y", "100%-%Y", "100%-%Y"},
          {"%+", "2024-07-04T13:05:09Z", "2024-07-04T18:35:09+05:30", "2024-07-04T09:05:09-04:00"},
          {"%A", "Thursday", "Thursday", "Thursday"},
          {"%a", "Thu", "Thu", "Thu"},
          {"%B", "July", "July", "July"},
          {"%b", "Jul", "Jul", "Jul"},
          {"%C", "20", "20", "20"},
          {"%c", "Thu Jul  4 13:05:09 2024", "Thu Jul  4 18:35:09 2024",
           "Thu Jul  4 09:05:09 2024"},
          {"%D", "07/04/24", "07/04/24", "07/04/24"},
          {"%d", "04", "04", "04"},
          {"%e", " 4", " 4", " 4"},
          {"%F", "2024-07-04", "2024-07-04", "2024-07-04"},
          {"%f", "000012345", "000012345", "000012345"},
          {"%G", "2024", "2024", "2024"},
          {"%g", "24", "24", "24"},
          {"%H", "13", "18", "09"},
          {"%h", "Jul", "Jul", "Jul"},
          {"%I", "01", "06", "09"},
          {"%j", "186", "186", "186"},
          {"%k", "13", "18", " 9"},
          {"%l", " 1", " 6", " 9"},
          {"%M", "05", "35", "05"},
          {"%m", "07", "07", "07"},
          {"%n", "\n", "\n", "\n"},
          {"%P", "pm", "pm", "am"},
          {"%p", "PM", "PM", "AM"},
          {"%R", "13:05", "18:35", "09:05"},
          {"%r", "01:05:09 PM", "06:35:09 PM", "09:05:09 AM"},
          {"%S", "09", "09", "09"},
          {"%s", "1720098309", "1720098309", "1720098309"},
          {"%T", "13:05:09", "18:35:09", "09:05:09"},
          {"%t", "\t", "\t", "\t"},
          {"%U", "26", "26", "26"},
          {"%u", "4", "4", "4"},
          {"%V", "27", "27", "27"},
          {"%v", " 4-Jul-2024", " 4-Jul-2024", " 4-Jul-2024"},
          {"%W", "27", "27", "27"},
          {"%w", "4", "4", "4"},
          {"%X", "13:05:09", "18:35:09", "09:05:09"},
          {"%x", "07/04/24", "07/04/24", "07/04/24"},
          {"%Y", "2024", "2024", "2024"},
          {"%y", "24", "24", "24"},
          {"%Z", "UTC", "", ""},
          {"%z", "-0000", "+0530", "-0400"},
          {"/dumps/heap-%Y%m%d-%H%M%S.hprof", "/dumps/heap-20240704-130509.hprof",
           "/dumps/heap-20240704-183509.hprof", "/dumps/heap-20240704-090509.hprof"},
          {"/d/%s.%f.hprof", "/d/1720098309.000012345.hprof", "/d/1720098309.000012345.hprof",
           "/d/1720098309.000012345.hprof"},
          {"/d/%Z%z/x", "/d/UTC-0000/x", "/d/+0530/x", "/d/-0400/x"},
      });
}

// 2021-01-01T00:00:00.999999999Z: standard time in New York, where it is still 2020; the ISO
// week belongs to 2020 everywhere.
TEST(PathTemplateTest, ExpandsAroundTheTurnOfTheYear) {
  // The nanoseconds are one short of a full second and must not round it up: %T stays at 00:00:00.
  // January 1, 2021 is a Friday, so its ISO week has its Thursday in 2020 and counts as week 53 of
  // that year. New York is still on December 31, day 366 of a leap year. Midnight is hour 0 for %k
  // but 12 for %l.
  expect_expansions(
      1609459200, 999'999'999,
      {
          {"%F %T", "2021-01-01 00:00:00", "2021-01-01 05:30:00", "2020-12-31 19:00:00"},
          {"%G-%g-%V", "2020-20-53", "2020-20-53", "2020-20-53"},
          {"%j %U %W %u %w", "001 00 00 5 5", "001 00 00 5 5", "366 52 52 4 4"},
          {"%C%y", "2021", "2021", "2020"},
          {"%k|%l|%I|%P", " 0|12|12|am", " 5| 5|05|am", "19| 7|07|pm"},
          {"%+", "2021-01-01T00:00:00Z", "2021-01-01T05:30:00+05:30", "2020-12-31T19:00:00-05:00"},
          {"%z", "-0000", "+0530", "-0500"},
          {"%v", " 1-Jan-2021", " 1-Jan-2021", "31-Dec-2020"},
          {"%f", "999999999", "999999999", "999999999"},
      });
}

TEST(PathTemplateTest, NamesStayEnglishWhateverTheProcessLocale) {
  // The JVM sets the process locale from the environment. Build a German one to prove it.
  const unittest::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string& dir = scratch.path();
  const std::string build = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 > /dev/null 2>&1";
  // A non-zero exit, for instance because the tool or the German sources are not installed, skips
  // the test, as nothing could be proved without the locale.
  if (std::system(build.c_str()) != 0) {
    GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here";
  }
  // Copied into a string, because later setlocale calls may overwrite the storage behind the
  // returned pointer.
  const std::string old_locale = ::setlocale(LC_ALL, nullptr);
  ::setenv("LOCPATH", dir.c_str(), 1);
  ASSERT_NE(::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  const ScopedTimeZone scoped(UTC.posix_rule);
  const TemplateTime time = at(1720098309, 0);

  char german[64];
  // First shows that the German locale really is in force; otherwise the English names expected
  // below would prove nothing.
  ASSERT_GT(strftime(german, sizeof german, "%A %B", &time.local), 0u);
  EXPECT_STREQ(german, "Donnerstag Juli");
  EXPECT_EQ(expand_path_template("%A %B %a %b %p %P %c %x %r", time),
            "Thursday July Thu Jul PM pm Thu Jul  4 13:05:09 2024 07/04/24 01:05:09 PM");

  ::setlocale(LC_ALL, old_locale.c_str());
  ::unsetenv("LOCPATH");
}

struct FaultCase {
  const char* path_template;
  const char* description;
};

TEST(PathTemplateTest, RejectsTheWholeTemplateWithTheFirstFault) {
  // In "/d/%Y/%Q/%" both %Q and the trailing % are faults, and the first is the one reported.
  // "/d/%%%" is a complete %% followed by a lone %. Flags and modifiers that strftime may accept,
  // such as -, 0 and E, count as unknown conversions here.
  const FaultCase cases[] = {
      {"/d/heap-%Q.hprof", "invalid format specifier: %Q"},
      {"/d/%Y/%Q/%", "invalid format specifier: %Q"},
      {"/d/%Y/%", "missing format converter after `%`"},
      {"%", "missing format converter after `%`"},
      {"/d/%%%", "missing format converter after `%`"},
      {"/d/% x", "invalid format specifier: % "},
      {"/d/%-d", "invalid format specifier: %-"},
      {"/d/%Ey", "invalid format specifier: %E"},
      {"/d/%0Y", "invalid format specifier: %0"},
      {"/d/%L", "invalid format specifier: %L"},
      {"/d/%N", "invalid format specifier: %N"},
      {"/d/%q", "invalid format specifier: %q"},
      // The character is named whole, in its quoted form, as is the template itself.
      {"/d/%\xc3\xa9t\xc3\xa9", R"(invalid format specifier: "%\xc3\xa9")"},
      {"/d/%\xe2\x82\xac", R"(invalid format specifier: "%\xe2\x82\xac")"},
      {"/d/%\xf0\x9f\x93\xa6.hprof", R"(invalid format specifier: "%\xf0\x9f\x93\xa6")"},
      {"/d/%\n", R"(invalid format specifier: "%\n")"},
  };
  const TemplateTime time = at(1720098309, 0);
  for (const auto& c : cases) {
    // Comparing with an error shows that no partly expanded path comes back, even when conversions
    // before the fault were valid. The expected text uses the quoting helper itself, so the
    // literal check after the loop pins the quoted form.
    EXPECT_EQ(expand_path_template(c.path_template, time),
              std::unexpected(Error::parse(
                  "failed to resolve heap dump directory " + plain_or_quoted(c.path_template),
                  c.description)))
        << c.path_template;
  }
  // A template with a line break is named in its quoted form: the error stays one line.
  EXPECT_EQ(expand_path_template("/d/x\n%Q", time).error().text(),
            R"(failed to resolve heap dump directory "/d/x\n%Q": parse error: )"
            "invalid format specifier: %Q");
}

TEST(PathTemplateTest, TheRealClockGivesTodaysDate) {
  const TemplateTime now = local_time_now();
  timespec real{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &real), 0);
  // The tested clock is read first, so it can't be ahead of this reading unless the system clock
  // is set back between the two; up to 5 seconds behind is tolerated for a slow machine.
  EXPECT_LE(now.seconds, real.tv_sec);
  EXPECT_GE(now.seconds, real.tv_sec - 5);
  EXPECT_GE(now.nanoseconds, 0);
  EXPECT_LT(now.nanoseconds, 1'000'000'000);
  std::tm local{};
  // The calendar fields are recomputed from the returned seconds, not from a second clock reading,
  // so a change of second or day between the calls can't upset the comparison.
  const time_t clock = now.seconds;
  ASSERT_NE(localtime_r(&clock, &local), nullptr);
  EXPECT_EQ(now.local.tm_year, local.tm_year);
  EXPECT_EQ(now.local.tm_yday, local.tm_yday);
  EXPECT_EQ(now.local.tm_sec, local.tm_sec);
  EXPECT_EQ(now.local.tm_gmtoff, local.tm_gmtoff);
}

}  // namespace
}  // namespace tarnvik::actions
