/*
 * Tests the reader that turns the text of the JVM's GC.class_histogram command into statistics
 * keyed by class signature. One group checks how a class name as printed becomes a signature; the
 * others feed recorded and hand-made outputs to the reader. Rows that end up with the same
 * signature are added together and the JVM's filler classes are left out. The total line has to
 * match the rows, so an output that was cut or damaged is refused with a reason and not read in
 * part.
 */
#include "actions/heap_histogram/jvm_histogram.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace tarnvik::actions {
namespace {

// GC.class_histogram as the channel gave it, recorded from a program holding two lambdas, a
// class loaded by two class loaders (Twin) and arrays of several kinds.
std::string recorded(const std::string& name) {
  // The path starts from the source directory set at build time, so the test does not depend on
  // the directory it is run from.
  std::ifstream in(std::string(TARNVIK_SOURCE_DIR) + "/tests/unit/data/" + name);
  // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void. A
  // missing file is reported here by name, and the empty text then fails in the reader as well.
  EXPECT_TRUE(in) << name;
  // Stream buffer iterators skip no white space, so the columns and line ends reach the reader as
  // they were recorded.
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(JvmClassNameTest, BecomesTheSignatureGetClassSignatureGives) {
  // Plain names are put between L and a semicolon, while arrays already have the form of a
  // signature and just change their dots. In a hidden class name the slash before the address
  // becomes a dot, while the dots of the package become slashes. The two replacements have to be
  // made in one pass: one after the other, the second would also change the characters that the
  // first had just written.
  const std::pair<const char*, const char*> cases[] = {
      {"java.lang.String", "Ljava/lang/String;"},
      {"[Ljava.lang.Object;", "[Ljava/lang/Object;"},
      {"[[Ljava.lang.String;", "[[Ljava/lang/String;"},
      {"[I", "[I"},
      {"[[I", "[[I"},
      {"[B", "[B"},
      {"Twin", "LTwin;"},
      {"java.util.HashMap$Node", "Ljava/util/HashMap$Node;"},
      // Hidden classes: JDK 17 numbers its lambdas, JDK 25 does not.
      {"Rec$$Lambda$1/0x00007f8534000a08", "LRec$$Lambda$1.0x00007f8534000a08;"},
      {"java.lang.ProcessHandleImpl$$Lambda/0x000000000b0020e8",
       "Ljava/lang/ProcessHandleImpl$$Lambda.0x000000000b0020e8;"},
      // Not UTF-8: each byte of it becomes U+FFFD, as in the iteration's signatures.
      {"Bad\xED\xA0\x81", "LBad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD;"},
  };
  for (const auto& [name, signature] : cases) {
    EXPECT_EQ(signature_of_jvm_class_name(name), signature) << name;
  }
}

// What one recorded file should give.
struct RecordedCase {
  const char* file;
  std::size_t signatures;  // rows less the second Twin
  std::uint64_t instances;
  std::int64_t bytes;
  // A sample of the entries, each as signature, instances and bytes.
  std::vector<std::tuple<const char*, std::uint64_t, std::int64_t>> rows;
};

TEST(ReadJvmHistogramTest, ReadsTheRecordedOutputsOfBothJdks) {
  const RecordedCase cases[] = {
      {"class_histogram_jdk17.txt",
       296,
       26084,
       1178872,
       {{"[B", 7457, 344136},
        {"Ljava/lang/String;", 7370, 176880},
        {"[Ljava/lang/Object;", 1029, 95272},
        {"[I", 489, 34608},
        {"[[I", 1, 56},
        {"[[Ljava/lang/String;", 1, 24},
        {"LTwin;", 2, 32},
        {"LRec$$Lambda$1.0x00007f8534000a08;", 1, 16},
        {"Ljava/lang/ProcessHandleImpl$$Lambda$4.0x00007f85340444a8;", 1, 24},
        {"Lsun/nio/fs/LinuxFileSystemProvider;", 1, 16}}},
      {"class_histogram_jdk25.txt",
       331,
       29852,
       1356376,
       {{"[B", 8813, 392024},
        {"Ljava/lang/String;", 8735, 209640},
        {"[Ljava/lang/Object;", 1105, 140192},
        {"[I", 1377, 43864},
        {"[[Ljava/lang/String;", 1, 24},
        {"LTwin;", 2, 32},
        {"LRec$$Lambda.0x000000000b040210;", 1, 16},
        {"LRec$$Lambda.0x000000000b040438;", 1, 16},
        {"Lsun/net/www/protocol/jar/Handler;", 1, 16}}},
  };
  for (const RecordedCase& c : cases) {
    // The limit of 100 is stored with the statistics but cuts nothing while reading: the two files
    // give 296 and 331 signatures, and the size check below expects them all.
    auto stats = read_jvm_histogram(recorded(c.file), 100);
    ASSERT_TRUE(stats) << c.file << ": " << stats.error().text();
    EXPECT_EQ(stats->size(), c.signatures) << c.file;
    EXPECT_EQ(stats->max_entries(), 100u);
    for (const auto& [signature, instances, bytes] : c.rows) {
      const StatsEntry* entry = stats->find(signature);
      // Stops the test if the entry is absent, since the next lines read through the pointer.
      ASSERT_NE(entry, nullptr) << c.file << ": " << signature;
      EXPECT_EQ(entry->instances, instances) << c.file << ": " << signature;
      EXPECT_EQ(entry->bytes, bytes) << c.file << ": " << signature;
    }
    // Nothing of a module suffix is left in any name.
    EXPECT_EQ(stats->find("[B (java.base@17.0.15)"), nullptr);
    EXPECT_EQ(stats->find("Ljava/lang/String; (java.base@25.0.3)"), nullptr);
  }
}

// A small output of the JVM's form: the header, the rows, the total.
std::string histogram(const std::string& rows, const std::string& total) {
  // The reader wants both lines, the column titles and the rule of dashes; a case further down
  // leaves the rule out and is refused.
  return " num     #instances         #bytes  class name (module)\n"
         "-------------------------------------------------------\n" +
         rows + total;
}

const std::string ROWS =
    "   1:          7457         344136  [B (java.base@17.0.15)\n"
    "   2:             2             32  Twin\n"
    "   3:             1             16  Twin\n";
// The sums of the three rows above: 7457 + 2 + 1 = 7460 instances and 344136 + 32 + 16 = 344184
// bytes. A change to ROWS has to be carried over to here.
const std::string TOTAL = "Total          7460         344184\n";

TEST(ReadJvmHistogramTest, AddsUpTheRowsOfOneNameAndLeavesOutTheFillers) {
  // Two filler rows and one odd name are added. The total given below counts the fillers too: 7460
  // + 10 + 1 + 1 = 7472 instances and 344184 + 160 + 24 + 16 = 344384 bytes. The reader therefore
  // has to add a row to its sum before it decides to leave it out.
  const std::string rows = ROWS +
                           "   4:            10            160  jdk.internal.vm.FillerObject "
                           "(java.base@25.0.3)\n"
                           "   5:             1             24  [Ljdk.internal.vm.FillerElement; "
                           "(java.base@25.0.3)\n"
                           "   6:             1             16  Has (two words)\n";
  auto stats = read_jvm_histogram(histogram(rows, "Total          7472         344384\n"), 5);
  ASSERT_TRUE(stats) << stats.error().text();
  // Six rows become three entries: the byte array, the two Twin rows as one, and the name with two
  // words.
  EXPECT_EQ(stats->size(), 3u);
  ASSERT_NE(stats->find("LTwin;"), nullptr);
  // 2 + 1 instances and 32 + 16 bytes, from the two Twin rows.
  EXPECT_EQ(stats->find("LTwin;")->instances, 3u);
  EXPECT_EQ(stats->find("LTwin;")->bytes, 48);
  EXPECT_EQ(stats->find("Ljdk/internal/vm/FillerObject;"), nullptr);
  // Not a module's name: a space is in it.
  EXPECT_NE(stats->find("LHas (two words);"), nullptr);
}

TEST(ReadJvmHistogramTest, RefusesWhatIsCutOrGarbled) {
  const std::string whole = histogram(ROWS, TOTAL);
  // The unchanged text has to be readable, or the refusals below would prove nothing about the
  // change made in each case.
  ASSERT_TRUE(read_jvm_histogram(whole, 100));
  // Where the text stops decides the reason: at the end of a row the total is missing, within a
  // row the line is incomplete, and so is a total without its newline. A total of 7461 is one more
  // than the rows give. A total without its bytes is not taken for a total and counts as a garbled
  // fourth row. Row numbers have to run without a gap, so a 3 after the 1 makes row 2 garbled.
  const std::pair<std::string, std::string> cases[] = {
      {"", "it is empty"},
      {whole.substr(0, whole.find("Total")), "it is cut before its total"},
      {whole.substr(0, whole.find("Twin")), "it ends in the middle of a line"},
      {whole.substr(0, whole.size() - 1), "it ends in the middle of a line"},
      {histogram(ROWS, "Total          7461         344184\n"), "rows do not add up to its total"},
      {histogram(ROWS, "Total          7460\n"), "row 4 is garbled"},
      {histogram(ROWS, TOTAL + "   4:             1             16  Late\n"),
       "more follows its total"},
      {histogram(
           "   1:          7457         344136  [B\n   3:             2             32  Twin\n",
           TOTAL),
       "row 2 is garbled"},
      {histogram("   1:          7457 344136[B\n", TOTAL), "row 1 is garbled"},
      {histogram("   1:          7457         344136  \n", TOTAL), "row 1 is garbled"},
      {histogram("   1:         -7457         344136  [B\n", TOTAL), "row 1 is garbled"},
      {"WARNING: Ran out of C-heap; undercounted 12 total instances in data below\n" + whole,
       "it begins with \"WARNING: Ran out of C-heap"},
      {" num     #instances         #bytes  class name (module)\n" + ROWS + TOTAL,
       "no rule under its header"},
      {"Unknown diagnostic command\n", "it begins with"},
  };
  for (const auto& [output, why] : cases) {
    auto stats = read_jvm_histogram(output, 100);
    ASSERT_FALSE(stats) << why;
    // Every refusal opens with the same words, and the reason for the case is looked for
    // separately, as a part of the whole text.
    EXPECT_NE(stats.error().text().find("the JVM's GC.class_histogram cannot be read"),
              std::string::npos)
        << stats.error().text();
    EXPECT_NE(stats.error().text().find(why), std::string::npos) << stats.error().text();
  }
}

}  // namespace
}  // namespace tarnvik::actions
