/*
 * Checks how recorded totals become a text table: rows are summed by signature, sorted, cut to the
 * maximum and padded, then written one line per write after a header. Most tests go through the
 * table helper, which records entries into a Stats and returns the captured lines. The last one
 * prints to an output that fails at a chosen write.
 */
#include "actions/heap_histogram/histogram_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "fakejvm/recording_output.hpp"

namespace tarnvik::actions {
namespace {

using ::testing::ElementsAre;

struct Entry {
  std::string signature;
  std::uint64_t instances;
  // Signed, so that a total below zero can be recorded and printed; the instances are unsigned.
  std::int64_t bytes;
};

std::vector<std::string> table(std::uint64_t max_entries, const std::vector<Entry>& entries) {
  Stats stats(max_entries);
  for (const auto& entry : entries) {
    stats.record_objects(entry.signature, entry.instances, entry.bytes);
  }
  fakejvm::RecordingOutput out;
  // EXPECT and not ASSERT, because GoogleTest's fatal checks return without a value and this
  // function has to return the lines.
  EXPECT_TRUE(stats.print(out));
  return out.writes;
}

std::string spaces(std::size_t count) {
  return std::string(count, ' ');
}

const std::string NARROW_HEADER = "| Instance Count | Total Bytes | Class Name |\n";

// The number columns are as wide as their headings, 14 and 11, and the name column as its longest
// name, 18. With 2 + 3 + 3 + 2 characters of borders and spaces that makes 53.
TEST(StatsPrintTest, TheTwoRowExample) {
  const auto lines = table(100, {{"[I", 1, 16}, {"Ljava/lang/String;", 3, 72}});
  ASSERT_THAT(
      lines, ElementsAre("| Instance Count | Total Bytes | Class Name" + spaces(8) + " |\n",
                         "| 3" + spaces(13) + " | 72" + spaces(9) + " | Ljava/lang/String; |\n",
                         "| 1" + spaces(13) + " | 16" + spaces(9) + " | [I" + spaces(16) + " |\n"));
  for (const auto& line : lines) {
    EXPECT_EQ(line.size(), 54u) << line;  // 53 and the newline
  }
}

struct TableCase {
  const char* what;
  std::uint64_t max_entries;
  std::vector<Entry> entries;
  std::vector<std::string> lines;
};

TEST(StatsPrintTest, WritesTheHeaderAndTheLargestTotalsFirst) {
  // Names up to the 10 bytes of the heading fit the narrow header. A number too long for its field
  // is printed whole and pushes the rest of its row to the right, as the 15 digits in a field of
  // 14 do. The name with \xC3\xA9 has 7 bytes but shows 6 characters; it gets 10 - 7 = 3 spaces of
  // filling.
  const TableCase cases[] = {
      {"no rows at all", 0, {{"LA;", 1, 16}, {"LB;", 2, 32}}, {NARROW_HEADER}},
      {"an empty heap", 100, {}, {NARROW_HEADER}},
      {"short names only",
       100,
       {{"LA;", 1, 16}},
       {NARROW_HEADER, "| 1              | 16          | LA;        |\n"}},
      {"cut to the largest",
       2,
       {{"LSmall;", 1, 16}, {"LLarge;", 1, 4096}, {"LMiddle;", 4, 64}},
       {NARROW_HEADER, "| 1              | 4096        | LLarge;    |\n",
        "| 4              | 64          | LMiddle;   |\n"}},
      {"a long name in a row that is cut off does not widen the column",
       1,
       {{"LShort;", 1, 4096}, {"Lcom/example/AVeryLongClassName;", 1, 16}},
       {NARROW_HEADER, "| 1              | 4096        | LShort;    |\n"}},
      {"numbers longer than their field",
       100,
       {{"LA;", 123456789012345, 123456789012}},
       {NARROW_HEADER, "| 123456789012345 | 123456789012 | LA;        |\n"}},
      {"a negative total sorts last and keeps its sign",
       100,
       {{"LWrapped;", 2, -5}, {"LA;", 1, 0}},
       {NARROW_HEADER, "| 1              | 0           | LA;        |\n",
        "| 2              | -5          | LWrapped;  |\n"}},
      {"multi-byte names are filled by their length in bytes",
       100,
       {{"LCaf\xC3\xA9;", 1, 16}},
       {NARROW_HEADER, "| 1              | 16          | LCaf\xC3\xA9;    |\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table(c.max_entries, c.entries), c.lines) << c.what;
  }
}

TEST(StatsPrintTest, EqualTotalsGoByInstancesThenByName) {
  // Recorded in an order that the sort must not keep.
  const auto lines = table(100, {{"LX;", 1, 32},
                                 {"LBig;", 1, 64},
                                 {"LZ;", 2, 32},
                                 {"LY;", 1, 32},
                                 {"[LX;", 1, 32},
                                 {"LW;", 4, 32}});
  EXPECT_THAT(lines, ElementsAre(NARROW_HEADER, "| 1              | 64          | LBig;      |\n",
                                 "| 4              | 32          | LW;        |\n",
                                 "| 2              | 32          | LZ;        |\n",
                                 "| 1              | 32          | LX;        |\n",
                                 "| 1              | 32          | LY;        |\n",
                                 "| 1              | 32          | [LX;       |\n"));
}

TEST(StatsPrintTest, RecordingOneSignatureTwiceAddsToItsRow) {
  const auto lines = table(100, {{"LNode;", 1, 24}, {"LNode;", 2, 48}});
  EXPECT_THAT(lines, ElementsAre(NARROW_HEADER, "| 3              | 72          | LNode;     |\n"));
}

// Fails every write from the n-th on, keeping the ones before.
class FailingOutput final : public Output {
 public:
  // Counts from 1, so failing = 1 refuses the very first write, the header.
  explicit FailingOutput(std::size_t failing) : failing_(failing) {}
  Result<void> write(std::string_view text) override {
    ++attempts;
    if (attempts >= failing_) {
      return std::unexpected(Error::io("write failed", EPIPE));
    }
    writes.emplace_back(text);
    return {};
  }
  std::vector<std::string> writes;
  std::size_t attempts = 0;

 private:
  std::size_t failing_;
};

TEST(StatsPrintTest, AFailedWriteEndsTheTableWithItsError) {
  Stats stats(100);
  stats.record_objects("LA;", 1, 48);
  stats.record_objects("LB;", 1, 32);
  stats.record_objects("LC;", 1, 16);
  // Three rows and the header make four writes, so these values fail the header, the first row and
  // the last row. The same Stats is printed each time, so a print that broke off must leave the
  // totals fit for the next.
  for (const std::size_t failing : {1u, 2u, 4u}) {
    FailingOutput out(failing);
    const auto printed = stats.print(out);
    ASSERT_FALSE(printed) << failing;
    EXPECT_EQ(printed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(printed.error().text(), "write failed: I/O error: Broken pipe (os error 32)");
    EXPECT_EQ(out.attempts, failing) << "no write after the failed one";
    EXPECT_EQ(out.writes.size(), failing - 1);
  }
}

}  // namespace
}  // namespace tarnvik::actions
