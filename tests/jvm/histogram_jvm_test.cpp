#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "jvm_runner.hpp"
#include "scratch_dir.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string HEADER_START = "| Instance Count | Total Bytes | Class Name";

struct Row {
  std::uint64_t instances = 0;
  std::int64_t bytes = 0;
};

// The agent's table on standard output: the header, then rows up to the first other line.
struct Table {
  std::string header;
  std::vector<std::string> lines;  // header and rows, as written
  std::vector<std::pair<std::string, Row>> rows;

  const Row* find(const std::string& signature) const {
    for (const auto& [name, row] : rows) {
      if (name == signature) {
        return &row;
      }
    }
    return nullptr;
  }
};

Table agent_table(const std::string& out) {
  static const std::regex row_line(R"(\| (\d+) +\| (-?\d+) +\| (.*[^ ]) +\|)");
  Table table;
  std::istringstream in(out);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      if (line.starts_with(HEADER_START)) {
        inside = true;
        table.header = line;
        table.lines.push_back(line);
      }
      continue;
    }
    std::smatch match;
    if (!std::regex_match(line, match, row_line)) {
      break;
    }
    table.lines.push_back(line);
    table.rows.emplace_back(match[3], Row{std::stoull(match[1].str()), std::stoll(match[2].str())});
  }
  return table;
}

// The JVM's own histogram, between the program's markers: class name to its figures.
std::map<std::string, Row> jvm_histogram(const std::string& out) {
  static const std::regex row_line(R"(\s*\d+:\s+(\d+)\s+(\d+)\s+(\S+).*)");
  std::map<std::string, Row> rows;
  const auto begin = out.find("JVM histogram begin\n");
  const auto end = out.find("JVM histogram end\n");
  if (begin == std::string::npos || end == std::string::npos) {
    return rows;
  }
  std::istringstream in(out.substr(begin, end - begin));
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_match(line, match, row_line)) {
      // Classes of one name from several class loaders have a row each.
      Row& row = rows[match[3]];
      row.instances += std::stoull(match[1].str());
      row.bytes += std::stoll(match[2].str());
    }
  }
  return rows;
}

// Every line as wide as the header unless a number overflows its field, the largest first.
void expect_well_formed(const Table& table) {
  ASSERT_FALSE(table.header.empty());
  EXPECT_TRUE(table.header.ends_with(" |"));
  for (const auto& line : table.lines) {
    EXPECT_EQ(line.size(), table.header.size()) << line;
  }
  for (std::size_t i = 1; i < table.rows.size(); ++i) {
    EXPECT_GE(table.rows[i - 1].second.bytes, table.rows[i].second.bytes) << table.rows[i].first;
  }
  EXPECT_NE(table.find("Ljava/lang/Class;"), nullptr);
}

constexpr std::uint64_t ITEMS = 123457;
constexpr std::uint64_t SLOT_ARRAYS = 321;
constexpr std::uint64_t GLYPHS = 77;
// Compressed class pointers and oops, the defaults for a small heap: a 12-byte object header,
// 16 bytes with an array's length, 8-byte alignment.
constexpr std::int64_t ITEM_BYTES = 16;        // header and one int
constexpr std::int64_t SLOT_ARRAY_BYTES = 48;  // 16 + 7 references of 4 bytes, aligned
constexpr std::int64_t GLYPH_BYTES = 16;       // header alone, aligned

// The two ways of counting, as the option names them.
const char* const WALKS[] = {"live", "reachable"};

std::string histogram_options(const std::string& walk) {
  return "printHeapHistogram=1,heapHistogramMaxEntries=100000,heapHistogramWalk=" + walk;
}

// The collection that the live count forces, as the JVM's GC log names its cause.
const std::string FORCED_COLLECTION = "(JvmtiEnv ForceGarbageCollection)";

class EitherWalkJvmTest : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Walks, EitherWalkJvmTest, ::testing::ValuesIn(WALKS),
                         [](const auto& info) { return std::string(info.param); });

// The collection that the JVM's own histogram makes, as its GC log names the cause.
const std::string INSPECTION_COLLECTION = "(Heap Inspection Initiated GC)";
// The line that says the live histogram comes from the agent's own iteration, and why.
const std::string ITERATION_LINE =
    "WARNING: tarnvik counts the histogram itself, by its heap "
    "iteration: ";

// A walk, the JVM's flags, and where the table comes from then.
struct PopulationCase {
  const char* name;
  const char* walk;
  std::vector<std::string> flags;
  // The cause of the collection the histogram makes before its table; none: no collection.
  const std::string* collection;
  // What the line of the iteration says, at VMInit and at the event; none: no such line.
  const char* iteration_because;
};

void PrintTo(const PopulationCase& c, std::ostream* out) {
  *out << c.name;
}

const PopulationCase POPULATION_CASES[] = {
    // The JVM's own GC.class_histogram, through the listener the preparation started.
    {"live", "live", {}, &INSPECTION_COLLECTION, nullptr},
    // Without attaching the channel cannot be had: the agent counts, and says so.
    {"live_DisableAttachMechanism",
     "live",
     {"-XX:+DisableAttachMechanism"},
     &FORCED_COLLECTION,
     "the JVM runs with -XX:+DisableAttachMechanism"},
    // Under -Xrs the JVM starts its listener on its own at start-up.
    {"live_Xrs", "live", {"-Xrs"}, &INSPECTION_COLLECTION, nullptr},
    {"reachable", "reachable", {}, nullptr, nullptr},
};

class PopulationJvmTest : public ::testing::TestWithParam<PopulationCase> {};

INSTANTIATE_TEST_SUITE_P(Sources, PopulationJvmTest, ::testing::ValuesIn(POPULATION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PopulationJvmTest, CountsTheProgramsOwnPopulationExactly) {
  const PopulationCase& c = GetParam();
  const std::string walk = c.walk;
  std::vector<std::string> jvm_args = {"-Xmx64m", "-XX:+UseSerialGC", "-Xlog:gc:stdout"};
  jvm_args.insert(jvm_args.end(), c.flags.begin(), c.flags.end());
  const auto outcome = run_jvm({.main_class = "HistogramPopulation",
                                .agent_options = histogram_options(walk),
                                .jvm_args = jvm_args});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  // The event's line comes first, after the preparation's line when there is one.
  const std::size_t event_start = c.iteration_because == nullptr ? 0 : outcome.err.find('\n') + 1;
  EXPECT_EQ(outcome.err.find(HEAP_EVENT + "ResourceExhausted! (1/0)\n"), event_start)
      << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  const Table table = agent_table(outcome.out);
  expect_well_formed(table);
  // The table follows what the program printed, and comes before the kill's thread dump.
  EXPECT_LT(outcome.out.find("JVM histogram end\n"), outcome.out.find(HEADER_START));
  EXPECT_LT(outcome.out.find(HEADER_START), outcome.out.find("Full thread dump"));

  const Row* items = table.find("LPopulationItem;");
  ASSERT_NE(items, nullptr) << outcome.describe();
  EXPECT_EQ(items->instances, ITEMS);
  EXPECT_EQ(items->bytes, static_cast<std::int64_t>(ITEMS) * ITEM_BYTES);
  const Row* slots = table.find("[LPopulationSlot;");
  ASSERT_NE(slots, nullptr) << outcome.describe();
  EXPECT_EQ(slots->instances, SLOT_ARRAYS);
  EXPECT_EQ(slots->bytes, static_cast<std::int64_t>(SLOT_ARRAYS) * SLOT_ARRAY_BYTES);
  // Arrays are made, instances of the element class never.
  EXPECT_EQ(table.find("LPopulationSlot;"), nullptr);
  EXPECT_EQ(table.find("LGlyphHolder;"), nullptr);
  // The name with U+10400 comes as modified UTF-8: each surrogate becomes U+FFFD three times.
  std::string glyph_name = "LGlyph";
  for (int i = 0; i < 6; ++i) {
    glyph_name += "\xEF\xBF\xBD";
  }
  glyph_name += "Holder;";
  const Row* glyphs = table.find(glyph_name);
  ASSERT_NE(glyphs, nullptr) << outcome.describe();
  EXPECT_EQ(glyphs->instances, GLYPHS);
  EXPECT_EQ(glyphs->bytes, static_cast<std::int64_t>(GLYPHS) * GLYPH_BYTES);
  // Only the live histogram collects, and it does so after the program's own histogram and
  // before its table: the JVM's collection when the JVM counts, the agent's when it counts.
  const std::string after_program = outcome.out.substr(outcome.out.find("JVM histogram end\n"));
  if (c.collection != nullptr) {
    const auto collected = after_program.find(*c.collection);
    ASSERT_NE(collected, std::string::npos) << outcome.describe();
    EXPECT_LT(collected, after_program.find(HEADER_START));
  }
  if (c.collection != &FORCED_COLLECTION) {
    EXPECT_EQ(outcome.out.find(FORCED_COLLECTION), std::string::npos) << outcome.describe();
  }
  if (c.collection != &INSPECTION_COLLECTION) {
    EXPECT_EQ(after_program.find(INSPECTION_COLLECTION), std::string::npos) << outcome.describe();
  }
  if (c.iteration_because != nullptr) {
    EXPECT_THAT(outcome.err, HasSubstr("WARNING: tarnvik cannot have the JVM's "
                                       "GC.class_histogram: "))
        << outcome.describe();
    EXPECT_EQ(occurrences(outcome.err, ITERATION_LINE), 1u) << outcome.describe();
    EXPECT_THAT(outcome.err, HasSubstr(c.iteration_because)) << outcome.describe();
  } else {
    EXPECT_THAT(outcome.err, Not(HasSubstr("GC.class_histogram"))) << outcome.describe();
  }
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

TEST_P(EitherWalkJvmTest, AgreesWithTheJvmsOwnHistogram) {
  const auto outcome = run_jvm({.main_class = "HistogramPopulation",
                                .agent_options = histogram_options(GetParam()),
                                .jvm_args = {"-Xmx64m"}});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  const auto jvm = jvm_histogram(outcome.out);
  const Table table = agent_table(outcome.out);
  expect_well_formed(table);
  const std::pair<const char*, const char*> classes[] = {
      {"PopulationItem", "LPopulationItem;"},
      {"[LPopulationSlot;", "[LPopulationSlot;"},
  };
  for (const auto& [jvm_name, signature] : classes) {
    ASSERT_TRUE(jvm.contains(jvm_name)) << jvm_name << "\n" << outcome.describe();
    const Row* row = table.find(signature);
    ASSERT_NE(row, nullptr) << signature << "\n" << outcome.describe();
    EXPECT_EQ(row->instances, jvm.at(jvm_name).instances) << signature;
    EXPECT_EQ(row->bytes, jvm.at(jvm_name).bytes) << signature;
  }
  EXPECT_EQ(jvm.at("PopulationItem").instances, ITEMS);
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// The name GC.class_histogram gives the class of a JVM signature: "Ljava/lang/String;" is
// "java.lang.String", "[Ljava/lang/Object;" is "[Ljava.lang.Object;", "[I" stays. A hidden class
// (a lambda's) ends in its address, as ".0x7f..." in the signature and "/0x00007f..." in the
// JVM's table: both lose it, and the rows left with one name are added up.
std::string without_hidden_suffix(const std::string& name) {
  auto suffix = name.find(".0x");
  if (suffix == std::string::npos) {
    suffix = name.find("/0x");
  }
  return suffix == std::string::npos ? name : name.substr(0, suffix);
}

std::string jvm_class_name(const std::string& signature) {
  std::string name = without_hidden_suffix(signature);
  if (name.starts_with('L') && name.ends_with(';')) {
    name = name.substr(1, name.size() - 2);
  } else if (name.starts_with('L')) {
    name = name.substr(1);  // a hidden class: its ';' went with the suffix
  }
  for (char& c : name) {
    c = c == '/' ? '.' : c;
  }
  return name;
}

std::map<std::string, Row> by_jvm_name(const Table& table) {
  std::map<std::string, Row> rows;
  for (const auto& [signature, row] : table.rows) {
    Row& sum = rows[jvm_class_name(signature)];
    sum.instances += row.instances;
    sum.bytes += row.bytes;
  }
  return rows;
}

std::map<std::string, Row> without_hidden_suffixes(const std::map<std::string, Row>& jvm) {
  std::map<std::string, Row> rows;
  for (const auto& [name, row] : jvm) {
    Row& sum = rows[without_hidden_suffix(name)];
    sum.instances += row.instances;
    sum.bytes += row.bytes;
  }
  return rows;
}

// Where the live histogram comes from: the JVM through the channel, or the agent's own
// iteration, which -XX:+DisableAttachMechanism leaves as the only source.
struct LiveSource {
  const char* name;
  std::vector<std::string> flags;
  bool iterated;
};

void PrintTo(const LiveSource& c, std::ostream* out) {
  *out << c.name;
}

class LiveSourceJvmTest : public ::testing::TestWithParam<LiveSource> {};

INSTANTIATE_TEST_SUITE_P(Sources, LiveSourceJvmTest,
                         ::testing::Values(LiveSource{"Jvm", {}, false},
                                           LiveSource{
                                               "Iteration", {"-XX:+DisableAttachMechanism"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The live histogram against GC.class_histogram taken right after it in the same JVM, class by
// class, through either source: each agrees with the JVM's count of that very heap, and so the
// two with each other. The reachable walk is compared for the program's own classes only
// (above): FollowReferences does not report every root that the collector keeps objects alive
// by (soft references and method handle caches show it), so its counts of JDK classes are lower.
TEST_P(LiveSourceJvmTest, TheLiveCountAgreesClassByClassWithTheJvmsHistogramTakenRightAfter) {
  const LiveSource& source = GetParam();
  std::vector<std::string> jvm_args = {"-Xmx64m", "-XX:CompileCommand=quiet",
                                       "-XX:CompileCommand=exclude,HistogramThenJvmHistogram::*"};
  jvm_args.insert(jvm_args.end(), source.flags.begin(), source.flags.end());
  const ScratchDir scratch;
  const std::string histogram_file = scratch / "jvm-histogram.txt";
  // The watcher runs interpreted: compiled, its loop can be deoptimized while the heap is full,
  // and the objects that the compiler had taken apart are then made again on the heap, a
  // shortage whose event waits behind the ending (seen on JDK 17 on a busy machine: the
  // watcher never saw the thread dump).
  const auto outcome = run_jvm({.main_class = "HistogramThenJvmHistogram",
                                .agent_options = histogram_options("live") + ",printMemoryUsage=0",
                                .jvm_args = jvm_args,
                                .program_args = {histogram_file},
                                .streams_to_files = true});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, ITERATION_LINE), source.iterated ? 1u : 0u)
      << outcome.describe();
  const Table table = agent_table(outcome.out);
  expect_well_formed(table);
  std::ifstream in(histogram_file);
  const std::string histogram{std::istreambuf_iterator<char>(in), {}};
  const auto jvm = without_hidden_suffixes(jvm_histogram(histogram));
  // The agent's long table fills what describe() shows; the thread dump says where the watcher
  // was when the kill asked for it.
  ASSERT_TRUE(jvm.contains("PopulationItem"))
      << histogram << "\n"
      << outcome.describe() << "\n--- stdout from the thread dump on ---\n"
      << outcome.out.substr(std::min(outcome.out.find("Full thread dump"), outcome.out.size()));
  EXPECT_EQ(jvm.at("PopulationItem").instances, ITEMS);

  // The allowances, each with its reason:
  // - long[]: the heap's filler, which the program lets go between the two;
  // - what the program's call of the diagnostic bean allocates and still holds while the JVM
  //   counts: a few strings with their bytes, a builder.
  const std::set<std::string> released = {"[J"};
  const std::map<std::string, std::uint64_t> allocated_in_between = {
      {"[B", 8}, {"java.lang.String", 8}, {"java.lang.StringBuilder", 4}};
  const auto agent = by_jvm_name(table);
  std::string differences;
  for (const auto& [name, theirs] : jvm) {
    if (!agent.contains(name) && !released.contains(name)) {
      differences += name + ": none against " + std::to_string(theirs.instances) + "\n";
    }
  }
  for (const auto& [name, ours] : agent) {
    if (released.contains(name)) {
      continue;
    }
    const auto found = jvm.find(name);
    const Row theirs = found == jvm.end() ? Row{} : found->second;
    const auto allowance = allocated_in_between.find(name);
    const std::uint64_t more = allowance == allocated_in_between.end() ? 0 : allowance->second;
    if (theirs.instances < ours.instances || theirs.instances > ours.instances + more ||
        (more == 0 && theirs.bytes != ours.bytes)) {
      differences += name + ": " + std::to_string(ours.instances) + " " +
                     std::to_string(ours.bytes) + " against " + std::to_string(theirs.instances) +
                     " " + std::to_string(theirs.bytes) + "\n";
    }
  }
  EXPECT_EQ(differences, "");
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

struct HeapFullCase {
  const char* collector;
  const char* walk;
  // A SmallNode: a 12-byte header and the reference, 16 bytes with compressed oops; ZGC has no
  // compressed oops, so 20, aligned to 24.
  std::int64_t node_bytes;
};

class HeapFullTest : public ::testing::TestWithParam<HeapFullCase> {};

TEST_P(HeapFullTest, AHeapFullOfSmallObjectsStillGetsItsHistogramAndTheProcessEnds) {
  const HeapFullCase& c = GetParam();
  const auto outcome =
      run_jvm({.main_class = "HeapFullOfSmallObjects",
               .agent_options = std::string("printHeapHistogram=1,heapHistogramWalk=") + c.walk,
               .jvm_args = {"-Xmx32m", c.collector}});

  EXPECT_FALSE(outcome.timed_out) << outcome.describe();
  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_EQ(outcome.err.find(HEAP_EVENT + "ResourceExhausted! (1/0)\n"), 0u) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  const Table table = agent_table(outcome.out);
  expect_well_formed(table);
  ASSERT_FALSE(table.rows.empty()) << outcome.describe();
  // The nodes fill the heap: they are the first row, and there are more than 32 MB can hold
  // of anything else.
  EXPECT_EQ(table.rows.front().first, "LSmallNode;") << outcome.describe();
  EXPECT_GT(table.rows.front().second.instances, 32u * 1024 * 1024 / 24 / 2);
  EXPECT_EQ(table.rows.front().second.bytes,
            static_cast<std::int64_t>(table.rows.front().second.instances) * c.node_bytes);
  EXPECT_EQ(table.rows.size(), 100u);
  EXPECT_EQ(outcome.err.find("ERROR: HeapHistogram"), std::string::npos) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(CollectorsAndWalks, HeapFullTest,
                         ::testing::Values(HeapFullCase{"-XX:+UseSerialGC", "live", 16},
                                           HeapFullCase{"-XX:+UseParallelGC", "live", 16},
                                           HeapFullCase{"-XX:+UseG1GC", "live", 16},
                                           HeapFullCase{"-XX:+UseZGC", "live", 24},
                                           HeapFullCase{"-XX:+UseSerialGC", "reachable", 16},
                                           HeapFullCase{"-XX:+UseParallelGC", "reachable", 16},
                                           HeapFullCase{"-XX:+UseG1GC", "reachable", 16},
                                           HeapFullCase{"-XX:+UseZGC", "reachable", 24}),
                         [](const auto& info) {
                           return std::string(info.param.collector).substr(8) + "_" +
                                  info.param.walk;
                         });

// Metaspace runs out, after the start-up (24m) or during it (8m, maybe before the preparation
// has started the listener), with the memory report on too.
struct MetaspaceCase {
  const char* collector;
  const char* metaspace;
  // Whether the table must be the JVM's own: the preparation was done by the event.
  bool from_the_jvm;
};

class MetaspaceHistogramJvmTest : public ::testing::TestWithParam<MetaspaceCase> {};

TEST_P(MetaspaceHistogramJvmTest, MetaspaceExhaustionStillGetsTheHistogram) {
  const MetaspaceCase& c = GetParam();
  const auto outcome = run_jvm(
      {.main_class = "MetaspaceFiller",
       .agent_options = "printHeapHistogram=1",
       .jvm_args = {"-Xmx256m", std::string("-XX:MaxMetaspaceSize=") + c.metaspace, c.collector}});

  EXPECT_FALSE(outcome.timed_out) << outcome.describe();
  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  const Table table = agent_table(outcome.out);
  expect_well_formed(table);
  EXPECT_EQ(table.rows.size(), 100u) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("\nMemory pool usage:\n")) << outcome.describe();
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), ::testing::IsEmpty()) << outcome.describe();
  if (c.from_the_jvm) {
    EXPECT_THAT(outcome.err, Not(HasSubstr("GC.class_histogram"))) << outcome.describe();
  }
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(Collectors, MetaspaceHistogramJvmTest,
                         ::testing::Values(MetaspaceCase{"-XX:+UseSerialGC", "24m", true},
                                           MetaspaceCase{"-XX:+UseParallelGC", "24m", true},
                                           MetaspaceCase{"-XX:+UseG1GC", "24m", true},
                                           MetaspaceCase{"-XX:+UseZGC", "24m", true},
                                           MetaspaceCase{"-XX:+UseG1GC", "8m", false},
                                           MetaspaceCase{"-XX:+UseZGC", "8m", false}),
                         [](const auto& info) {
                           return std::string(info.param.collector).substr(8) + "_" +
                                  info.param.metaspace;
                         });

// A directory that any user can read, whatever the modes of the build tree.
testing_support::ScratchDir readable_copy(const std::vector<std::string>& files) {
  testing_support::ScratchDir dir(0755);
  for (const auto& file : files) {
    const auto target = std::filesystem::path(dir.path()) / std::filesystem::path(file).filename();
    std::filesystem::copy_file(file, target);
    chmod(target.c_str(), 0755);
  }
  return dir;
}

TEST(HistogramJvmTest, IsPrintedOnAThreadExhaustionToo) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "switching to an unprivileged user needs root";
  }
  const std::string classes = test_classes();
  const auto copy =
      readable_copy({agent_path(), classes + "/ThreadExhaustion.class",
                     classes + "/ThreadExhaustion$Parker.class", classes + "/ThreadTally.class"});
  const std::string& dir = copy.path();
  const std::string agent = dir + "/" + std::filesystem::path(agent_path()).filename().string();
  // The copied program comes from the boot class path: the class path of the build tree may be
  // out of that user's reach.
  const auto outcome = run_jvm(
      {.main_class = "ThreadExhaustion",
       .attach_agent = false,
       .jvm_args = {"-agentpath:" + agent + "=printHeapHistogram=1", "-Xbootclasspath/a:" + dir,
                    "-XX:-UsePerfData", "-XX:+UseSerialGC", "-Xss256k"},
       .working_directory = dir,
       .process_limit = 64,
       .run_as = unprivileged_uid()});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("started ")) << outcome.describe();
  // The first event, with nothing before it but the channel's warning at start-up: /tmp is
  // shared, and a socket that a JVM of another user left at this pid's name is refused with
  // one line (seen once, a pid reused on a busy machine).
  const std::size_t event = outcome.err.find(THREAD_EVENT + "ResourceExhausted! (1/0)\n");
  ASSERT_NE(event, std::string::npos) << outcome.describe();
  const std::string before = outcome.err.substr(0, event);
  EXPECT_TRUE(before.empty() ||
              (before.starts_with("WARNING: tarnvik cannot have the JVM's GC.class_histogram: ") &&
               std::count(before.begin(), before.end(), '\n') == 1))
      << outcome.describe();
  const Table table = agent_table(outcome.out);
  expect_well_formed(table);
  const Row* tallies = table.find("LThreadTally;");
  ASSERT_NE(tallies, nullptr) << outcome.describe();
  EXPECT_EQ(tallies->instances, 5555u);
  EXPECT_EQ(tallies->bytes, 5555 * 16);
  EXPECT_NE(table.find("Ljava/lang/Thread;"), nullptr);
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

}  // namespace
}  // namespace tarnvik::jvmtest
