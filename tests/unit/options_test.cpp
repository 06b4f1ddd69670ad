/*
 * Checks how the agent's option string becomes an AgentParameters record, how options_text turns a
 * record back into a string, and that the README lists the same keys as option_specs. The parser
 * is tested with tables that pair an input with a whole result, a record or an error, so a wrong
 * value in an unrelated field fails a row too. The expected records start from the defaults and
 * change just the fields a row is about.
 */
#include "options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace tarnvik {
namespace {

// Returns the defaults with one change applied, so that a row names just the fields it expects to
// differ. The lambdas take the record by reference; a change made to a copy would be lost.
AgentParameters with(auto change) {
  AgentParameters parameters;
  change(parameters);
  return parameters;
}

struct ParseCase {
  const char* options;
  // Holds either the record or the error, so one comparison covers both outcomes, including an
  // input that should fail but parses.
  Result<AgentParameters> expected;
};

// Items are separated by commas, and empty items are skipped. The first equals sign splits key
// from value, so /tmp/a=b keeps its own. A later item replaces an earlier one with the same key,
// but an empty value changes nothing: count=3,count= stays 3. Keys and words are compared exactly,
// so Time and Live are refused, and blanks are not trimmed. Numbers may start with one plus sign
// or with zeros, but not with a minus.
TEST(ParseParametersTest, ReadsTheOptionsGrammar) {
  // Rows expecting this record show that an item is accepted without effect, or that it states the
  // default outright, as endOnThreadDeath=1 does.
  const AgentParameters defaults;
  const auto fault = [](const char* message) { return std::unexpected(Error::options(message)); };
  // Sizes are in bytes, with k, m and g as powers of 1024: 1024k is 1048576, the least accepted
  // apart from 0, and 1023k, which is 1047552, is refused. 17179869184g is 2^34 times 2^30, so the
  // product no longer fits 64 bits and the text is not a size. In the same way
  // count=18446744073709551616, which is 2^64, is not a number, while the largest accepted time,
  // 18446744073709551, equals UINT64_MAX / 1000.
  const ParseCase cases[] = {
      {nullptr, defaults},
      {"", defaults},
      {",,,", defaults},
      {"time=", defaults},
      {"time=,count=,printHeapHistogram=,heapHistogramMaxEntries=,printMemoryUsage=", defaults},
      {"time=10,count=2", with([](auto& p) { p.time = 10, p.count = 2; })},
      {",time=10,,count=2,", with([](auto& p) { p.time = 10, p.count = 2; })},
      {"count=3,count=5", with([](auto& p) { p.count = 5; })},
      {"count=3,count=", with([](auto& p) { p.count = 3; })},
      {"printHeapHistogram=1", with([](auto& p) { p.print_heap_histogram = true; })},
      {"printHeapHistogram=42", with([](auto& p) { p.print_heap_histogram = true; })},
      {"printHeapHistogram=1,printHeapHistogram=0", defaults},
      {"printMemoryUsage=0", with([](auto& p) { p.print_memory_usage = false; })},
      {"heapHistogramMaxEntries=7", with([](auto& p) { p.heap_histogram_max_entries = 7; })},
      {"killDeadline=10", with([](auto& p) { p.kill_deadline = 10; })},
      {"killDeadline=0", with([](auto& p) { p.kill_deadline = 0; })},
      {"endOnThreadDeath=0", with([](auto& p) { p.end_on_thread_death = false; })},
      {"endOnThreadDeath=1", defaults},
      {"endOnThreadDeath=yes", fault("not a number: endOnThreadDeath=yes")},
      {"killDeadline=", defaults},
      {"killDeadline=ten", fault("not a number: killDeadline=ten")},
      {"heapHistogramWalk=reachable",
       with([](auto& p) { p.heap_histogram_walk = actions::HistogramWalk::Reachable; })},
      {"heapHistogramWalk=reachable,heapHistogramWalk=live", defaults},
      {"heapHistogramWalk=reachable,heapHistogramWalk=",
       with([](auto& p) { p.heap_histogram_walk = actions::HistogramWalk::Reachable; })},
      {"heapHistogramWalk=", defaults},
      {"heapHistogramWalk=Live", fault("not live or reachable: heapHistogramWalk=Live")},
      {"heapHistogramWalk=live ", fault("not live or reachable: heapHistogramWalk=live ")},
      {"heapHistogramWalk=1", fault("not live or reachable: heapHistogramWalk=1")},
      {"heapDumpPath=/tmp/a=b", with([](auto& p) { p.heap_dump_path = "/tmp/a=b"; })},
      // Empty leaves the default, no dump, as for every option.
      {"heapDumpPath=", defaults},
      {"heapDumpPath=/a,heapDumpPath=", with([](auto& p) { p.heap_dump_path = "/a"; })},
      {"heapDumpPath= /with blank", with([](auto& p) { p.heap_dump_path = " /with blank"; })},
      {"gcOverheadPercent=90,gcOverheadWindow=30",
       with([](auto& p) { p.gc_overhead_percent = 90, p.gc_overhead_window = 30; })},
      {"gcOverheadPercent=+1", with([](auto& p) { p.gc_overhead_percent = 1; })},
      {"gcOverheadPercent=", defaults},
      {"gcOverheadPercent=90,gcOverheadPercent=",
       with([](auto& p) { p.gc_overhead_percent = 90; })},
      {"gcOverheadPercent=0", with([](auto& p) { p.gc_overhead_percent = 0; })},
      {"gcOverheadWindow=60", with([](auto& p) { p.gc_overhead_window = 60; })},
      {"gcOverheadPercent=90,gcOverheadWindow=5",
       with([](auto& p) { p.gc_overhead_percent = 90, p.gc_overhead_window = 5; })},
      {"gcOverheadPercent=9O", fault("not a number: gcOverheadPercent=9O")},
      {"gcOverheadWindow=-1", fault("not a number: gcOverheadWindow=-1")},
      {"GcOverheadPercent=90", fault("unknown option: GcOverheadPercent")},
      {"time=+7", with([](auto& p) { p.time = 7; })},
      {"time=007", with([](auto& p) { p.time = 7; })},
      {"time=18446744073709551", with([](auto& p) { p.time = UINT64_MAX / 1000; })},
      {"time", fault("invalid option: time")},
      {"time=1,bogus", fault("invalid option: bogus")},
      {"Time=1", fault("unknown option: Time")},
      {" time=1", fault("unknown option:  time")},
      {"=", fault("unknown option: ")},
      {"=5", fault("unknown option: ")},
      {"unknown=1,time=5", fault("unknown option: unknown")},
      {"time=5,unknown", fault("invalid option: unknown")},
      {"printHeapHistogram=true", fault("not a number: printHeapHistogram=true")},
      {"time=-1", fault("not a number: time=-1")},
      {"time=+", fault("not a number: time=+")},
      {"time=++1", fault("not a number: time=++1")},
      {"time= 1", fault("not a number: time= 1")},
      {"time=1 ", fault("not a number: time=1 ")},
      {"count=18446744073709551616", fault("not a number: count=18446744073709551616")},
      {"count=99999999999999999999", fault("not a number: count=99999999999999999999")},
      {"heapDumpGzipLevel=6", with([](auto& p) { p.heap_dump_gzip_level = 6; })},
      {"heapDumpGzipLevel=9", with([](auto& p) { p.heap_dump_gzip_level = 9; })},
      {"heapDumpGzipLevel=0", defaults},
      {"heapDumpGzipLevel=1,heapDumpGzipLevel=", with([](auto& p) { p.heap_dump_gzip_level = 1; })},
      {"heapDumpGzipLevel=10", fault("heapDumpGzipLevel is too large: at most 9")},
      {"heapDumpGzipLevel=18446744073709551615",
       fault("heapDumpGzipLevel is too large: at most 9")},
      {"heapDumpGzipLevel=fast", fault("not a number: heapDumpGzipLevel=fast")},
      {"terminationMessagePath=/dev/termination-log",
       with([](auto& p) { p.termination_message_path = "/dev/termination-log"; })},
      {"terminationMessagePath=", defaults},
      {"terminationMessagePath=/a,terminationMessagePath=",
       with([](auto& p) { p.termination_message_path = "/a"; })},
      {"time=1\xff", fault("options are not valid UTF-8")},
      {"heapDumpPath=/d\xc3", fault("options are not valid UTF-8")},
      {"heapReserve=auto", defaults},
      {"heapReserve=0,heapReserve=auto", defaults},
      {"heapReserve=64m,heapReserve=", with([](auto& p) { p.heap_reserve = 64u << 20; })},
      {"heapReserve=0", with([](auto& p) { p.heap_reserve = 0; })},
      {"heapReserve=1048576", with([](auto& p) { p.heap_reserve = 1u << 20; })},
      {"heapReserve=1024k", with([](auto& p) { p.heap_reserve = 1u << 20; })},
      {"heapReserve=+2G", with([](auto& p) { p.heap_reserve = 2ull << 30; })},
      {"heapReserve=1023k", fault("under 1m and not 0: heapReserve=1023k")},
      {"heapReserve=1", fault("under 1m and not 0: heapReserve=1")},
      {"heapReserve=Auto", fault("not a size: heapReserve=Auto")},
      {"heapReserve=m", fault("not a size: heapReserve=m")},
      {"heapReserve=1mb", fault("not a size: heapReserve=1mb")},
      {"heapReserve=1t", fault("not a size: heapReserve=1t")},
      {"heapReserve=-1m", fault("not a size: heapReserve=-1m")},
      {"heapReserve=17179869184g", fault("not a size: heapReserve=17179869184g")},
      // A text that is not printable ASCII is shown in its quoted form: a line break or a
      // terminal's control byte can neither end the error line nor forge the next one.
      {"ti\nme=1", fault(R"(unknown option: "ti\nme")")},
      {"time\n", fault(R"(invalid option: "time\n")")},
      {"count=2\r\nERROR: forged", fault(R"(not a number: count="2\r\nERROR: forged")")},
      {"heapHistogramWalk=live\x1b[2K",
       fault(R"(not live or reachable: heapHistogramWalk="live\x1b[2K")")},
      {"heapReserve=1\tm", fault(R"(not a size: heapReserve="1\tm")")},
      {"heapReserve=1\x7fk", fault(R"(not a size: heapReserve="1\x7fk")")},
      {"t\xc3\xafme=1", fault(R"(unknown option: "t\xc3\xafme")")},
      // Quotes and backslashes too, so that a text shown bare never looks like a quoted one.
      {"\"time\"=1", fault(R"(unknown option: "\"time\"")")},
      {"a\\b=1", fault(R"(unknown option: "a\\b")")},
  };
  for (const auto& c : cases) {
    // A null input needs a label of its own, because streaming a null character pointer is
    // undefined.
    EXPECT_EQ(AgentParameters::parse_parameters(c.options), c.expected)
        << (c.options ? c.options : "(null)");
  }
}

// Values that parse as numbers but cannot work are refused at load, naming the key.
TEST(ParseParametersTest, RefusesNumbersOutsideTheirOptionsRange) {
  struct Case {
    const char* options;
    const char* message;
  };
  // The rows for time and count stand one step outside a limit and at the far end of 64 bits or at
  // zero. The last row shows that the range is checked as each item is read, not once on the final
  // record.
  const Case cases[] = {
      {"time=0", "time must be from 1 to 18446744073709551 seconds"},
      {"time=18446744073709552", "time must be from 1 to 18446744073709551 seconds"},
      {"count=1000001", "count is too large: at most 1000000"},
      {"count=18446744073709551615", "count is too large: at most 1000000"},
      {"gcOverheadPercent=100", "gcOverheadPercent is too large: at most 99"},
      {"gcOverheadPercent=90,gcOverheadWindow=0",
       "gcOverheadWindow must be from 1 to 86400 seconds"},
      {"gcOverheadPercent=90,gcOverheadWindow=86401",
       "gcOverheadWindow must be from 1 to 86400 seconds"},
      {"killDeadline=9223372037", "killDeadline is too large: at most 9223372036 seconds"},
      // A later item does not repair an earlier one out of range.
      {"count=1000001,count=2", "count is too large: at most 1000000"},
  };
  for (const auto& c : cases) {
    // The whole result is compared, so the error has to be an options error with exactly this
    // text.
    EXPECT_EQ(AgentParameters::parse_parameters(c.options),
              Result<AgentParameters>(std::unexpected(Error::options(c.message))))
        << c.options;
  }
  // The counterpart of the rows above: the lowest time and the highest value of the four other
  // options are accepted, together in one string. Each limit is therefore tested from both sides
  // for these options.
  const auto edges = AgentParameters::parse_parameters(
      "time=1,count=1000000,gcOverheadPercent=99,gcOverheadWindow=86400,killDeadline=9223372036");
  ASSERT_TRUE(edges);
  EXPECT_EQ(edges->count, 1'000'000u);
  EXPECT_EQ(edges->kill_deadline, 9'223'372'036u);
}

TEST(OptionsTextTest, ParsesBackToTheSameRecord) {
  // The first record has nothing but defaults. The second moves fields away from their defaults,
  // so that an option left out of the text would come back changed. It has heap_reserve at 0,
  // which is distinct from the default auto, and the third record adds a real size.
  const AgentParameters records[] = {
      {},
      with([](auto& p) {
        p.time = 30, p.count = 2, p.print_heap_histogram = true, p.heap_histogram_max_entries = 7;
        p.heap_histogram_walk = actions::HistogramWalk::Reachable;
        // The %p has to come back as it was written, since the parser takes a path literally. None
        // of the paths holds a comma, because a comma ends an item.
        p.heap_dump_path = "/dumps/heap-%p.hprof", p.print_memory_usage = false;
        p.gc_overhead_percent = 80, p.gc_overhead_window = 10, p.kill_deadline = 0;
        p.end_on_thread_death = false, p.heap_reserve = 0, p.heap_dump_gzip_level = 1;
        p.termination_message_path = "/dev/termination-log";
      }),
      with([](auto& p) { p.heap_reserve = 64u << 20; }),
  };
  for (const auto& record : records) {
    const std::string text = options_text(record);
    // Comparing the result with a plain record is true only if parsing succeeded and gave an equal
    // record, so an error fails here without a separate check.
    EXPECT_EQ(AgentParameters::parse_parameters(text.c_str()), record) << text;
  }
  // Fixes the order of the first keys and the form of a switch, 0 and not false, which the parser
  // would refuse as not a number.
  EXPECT_THAT(options_text({}), ::testing::StartsWith("time=1,count=0,printHeapHistogram=0,"));
}

// The README's table of options is the operator's list: every key the agent takes is there, and
// nothing else.
TEST(OptionsTableTest, IsTheReadmesTableOfOptions) {
  // The directory comes from a macro that expands to a string literal, which the compiler joins
  // with the file name. The test therefore does not depend on the directory it is started from.
  std::ifstream readme(TARNVIK_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme) << TARNVIK_SOURCE_DIR "/README.md";
  std::stringstream text;
  text << readme.rdbuf();
  const std::string all = text.str();
  // The header row is searched for word by word, so that another table in the README cannot be
  // taken for this one. Changing its wording means changing it here.
  const std::size_t table = all.find("| option | meaning | default |");
  ASSERT_NE(table, std::string::npos);
  std::set<std::string> documented;
  std::istringstream lines(all.substr(table));
  // Matches a row whose first cell is a single key in backquotes, such as one starting with |
  // `time` |. The header and the line of dashes below it have no backquotes and are passed over. A
  // key with a digit or a hyphen would not match.
  const std::regex row(R"(^\| `([A-Za-z]+)` \|)");
  // Ends at the first line that does not start with a bar, which is where the table ends. Rows of
  // later tables are therefore not collected.
  for (std::string line; std::getline(lines, line) && line.starts_with('|');) {
    // The match refers to characters inside line, so the key is copied into the set before the
    // next line is read.
    if (std::smatch key; std::regex_search(line, key, row)) {
      documented.insert(key[1]);
    }
  }
  std::set<std::string> keys;
  for (const OptionSpec& option : option_specs()) {
    keys.emplace(option.key);
  }
  // As sets, the two are compared without regard to order, and a key that stands on one side alone
  // fails the test in either direction.
  EXPECT_EQ(documented, keys);
}

}  // namespace
}  // namespace tarnvik
