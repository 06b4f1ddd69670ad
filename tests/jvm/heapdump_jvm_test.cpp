/*
 * Drives real JVMs into heap, thread and metaspace exhaustion and checks what becomes of the heap
 * dump asked for with heapDumpPath. Each test hands run_jvm a program that uses up one resource,
 * with a fresh scratch directory as the dump's target, and then reads the outcome: the signal, the
 * two output streams and what lies in the directory. Positions within one stream prove the order
 * of the actions: dump, memory report, kills. A dump that fails or is refused must leave one error
 * line and no new file, and must not stop the kills.
 */
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>

#include "jvm_runner.hpp"
#include "scratch_dir.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string MEMORY_REPORT = "\nMemory usage:\n";
// Stops before the quoted path, so it finds a notice for whatever path; the tests use its absence
// to show that no dump was announced.
const std::string NOTICE = "\nHeapdump written to ";
std::vector<std::string> heap_args() {
  return {"-Xmx32m", "-XX:+UseSerialGC"};
}

// The text in the test process's own time zone. strftime returns the length it wrote, or 0 when
// the result does not fit, so an oversized format gives an empty string.
std::string local_time_text(const char* format) {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[64];
  return std::string(text, strftime(text, sizeof text, format, &local));
}

// Puts a backslash before each character that is special in a regular expression, so that a path
// matches only itself: "/tmp/a.b" becomes "/tmp/a\.b". In the replacement, $& stands for the
// matched character.
std::string regex_escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

TEST(HeapDumpJvmTest, DumpsToTheExpandedTemplateBeforeTheMemoryReport) {
  const ScratchDir scratch;
  // Taken before and after the run, the two stamps enclose the one in the file name. The fields
  // have fixed widths and go from year to second, so comparing the strings compares the times: a
  // stamp ending in 095959 sorts before one ending in 100000 on the same day.
  const std::string before = local_time_text("%Y%m%d-%H%M%S");
  const auto outcome = run_jvm(
      {.main_class = "HeapExhaustion",
       .agent_options = "heapDumpPath=" + scratch.path() + "/dumps/app/heap-%Y%m%d-%H%M%S.hprof",
       .jvm_args = heap_args()});
  const std::string after = local_time_text("%Y%m%d-%H%M%S");

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  // Group 1 is the whole path, used to open the dump; group 2 is the time stamp alone.
  const std::regex notice("\nHeapdump written to \"(" + regex_escaped(scratch.path()) +
                          "/dumps/app/heap-(\\d{8}-\\d{6})\\.hprof)\"\n");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(outcome.out, found, notice)) << outcome.describe();
  EXPECT_GE(found[2].str(), before);
  EXPECT_LE(found[2].str(), after);
  EXPECT_TRUE(is_heap_dump(found[1].str())) << found[1].str();
  // The full listing shows that the missing directories were created and that nothing else was
  // left beside the dump.
  EXPECT_THAT(scratch.entries(),
              ElementsAre("dumps", "dumps/app", "dumps/app/heap-" + found[2].str() + ".hprof"));
  // The dump comes before the memory report, which comes before the kills' thread dump.
  const auto report = outcome.out.find(MEMORY_REPORT);
  ASSERT_NE(report, std::string::npos) << outcome.describe();
  EXPECT_LT(static_cast<std::size_t>(found.position(0)), report);
  EXPECT_EQ(occurrences(outcome.out, NOTICE), 1u);
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), IsEmpty()) << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// The JVM is started in the scratch directory, and the notice must give the path in its absolute
// form.
TEST(HeapDumpJvmTest, ARelativePathLandsInTheStartUpDirectory) {
  const ScratchDir scratch;
  const auto outcome = run_jvm({.main_class = "HeapExhaustion",
                                .agent_options = "heapDumpPath=relative/heap.hprof",
                                .jvm_args = heap_args(),
                                .working_directory = scratch.path()});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr(NOTICE + "\"" + scratch.path() + "/relative/heap.hprof\"\n"));
  EXPECT_TRUE(is_heap_dump(scratch / "relative/heap.hprof"));
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), IsEmpty()) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

struct FailureCase {
  // Becomes part of the gtest test name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* what;
  const char* path;         // below the scratch directory
  const char* file_before;  // a regular file made first, or null
  std::string line;         // a regular expression, with @ for the scratch directory
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase.
void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.what;
}

class HeapDumpFailureJvmTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HeapDumpFailureJvmTest, AFailedDumpIsOneLineAndTheLaterActionsStillRun) {
  const FailureCase& c = GetParam();
  const ScratchDir scratch;
  if (c.file_before != nullptr) {
    std::ofstream(scratch / c.file_before) << "already here\n";
  }
  // Listed after the prepared file is made, so that the comparison below finds only what the
  // failed dump left behind, such as a directory created on the way.
  const auto entries_before = scratch.entries();
  const auto outcome = run_jvm({.main_class = "HeapExhaustion",
                                .agent_options = "heapDumpPath=" + scratch / c.path,
                                .jvm_args = heap_args()});

  EXPECT_EQ(outcome.signal, SIGKILL) << c.what << "\n" << outcome.describe();
  // The path is escaped before it replaces the @, because the result is used as a regular
  // expression.
  const std::string line =
      std::regex_replace(c.line, std::regex("@"), regex_escaped(scratch.path()));
  // One matcher in ElementsAre means exactly one error line, and MatchesRegex has to match all of
  // it.
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), ElementsAre(MatchesRegex(line)))
      << c.what << "\n"
      << outcome.describe();
  EXPECT_THAT(outcome.out, Not(HasSubstr(NOTICE))) << c.what;
  EXPECT_EQ(scratch.entries(), entries_before) << c.what;
  // The listing compares names alone; this looks into the file, which must not have been replaced
  // by a dump.
  if (c.file_before != nullptr) {
    EXPECT_FALSE(is_heap_dump(scratch / c.file_before)) << c.what;
  }
  // The memory report and both kills ran after the failure.
  EXPECT_THAT(outcome.out, HasSubstr(MEMORY_REPORT)) << c.what;
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << c.what;
  // A missing kill notice would give npos and pass here, so this relies on the count just above.
  EXPECT_LT(outcome.err.find("ERROR: HeapDump"), outcome.err.find(KILL_NOTICE)) << c.what;
  EXPECT_FALSE(has_jni_warning(outcome)) << c.what << "\n" << outcome.describe();
}

// The rows fail at different stages. In the first, "file" is a regular file, so no directory can
// be made below it; in the second the directory exists, and the JVM's own dumpHeap call refuses to
// overwrite the file.
INSTANTIATE_TEST_SUITE_P(
    Failures, HeapDumpFailureJvmTest,
    ::testing::Values(
        FailureCase{"BelowARegularFile", "a path below a regular file", "file/sub/heap.hprof",
                    "file",
                    "ERROR: HeapDump action failed: failed to create heap dump directory "
                    "\"@/file/sub/heap\\.hprof\": I/O error: Not a directory \\(os error "
                    "20\\)"},
        FailureCase{"AnExistingDumpFile", "an existing dump file", "heap.hprof", "heap.hprof",
                    "ERROR: HeapDump action failed: JNI call failed: "
                    "HotSpotDiagnosticMXBean\\.dumpHeap\\(\"@/heap\\.hprof\", true\\) "
                    "failed: File exists"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeapDumpJvmTest, ThreadExhaustionRefusesTheDumpAndCreatesNothing) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "switching to an unprivileged user needs root";
  }
  const ScratchDir scratch;
  // The other user loads both the agent library and the classes from this copy.
  const ScratchDir programs = readable_copy("NativeThreadExhaustion");
  const uid_t user = unprivileged_uid();
  const auto outcome = run_jvm({.main_class = "NativeThreadExhaustion",
                                .agent_options = "heapDumpPath=" + scratch / "dumps/heap.hprof",
                                .jvm_args = {"-Xmx64m", "-XX:+UseSerialGC", "-XX:-UsePerfData"},
                                .working_directory = scratch.path(),
                                .process_limit = 80,
                                .run_as = user,
                                .agent_file = programs / "libtarnvik.so",
                                .classes_dir = programs.path()});

  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.describe();
  // Position 0 means that the event is the first thing on standard error.
  EXPECT_EQ(outcome.err.find("\nResource exhaustion event: the JVM was unable to create a "
                             "thread.\nResourceExhausted! (1/0)\n"),
            0u)
      << outcome.describe();
  // Both actions are refused, in the order in which they run, and each reports its own line.
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"),
              ElementsAre("ERROR: HeapDump action failed: cannot generate a heap dump since the "
                          "JVM is unable to create a thread",
                          "ERROR: PoolStats action failed: cannot determine memory usage "
                          "statistics since the JVM is unable to create a thread"))
      << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("starting threads\n"));
  EXPECT_THAT(outcome.out, Not(HasSubstr(MEMORY_REPORT)));
  EXPECT_THAT(outcome.out, Not(HasSubstr(NOTICE)));
  // Not even the "dumps" directory exists: the refusal comes before anything is created.
  EXPECT_THAT(scratch.entries(), IsEmpty());
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// Alone, the dump gets ready by itself; with the memory report, after it.
class MetaspaceDumpJvmTest : public ::testing::TestWithParam<std::string> {};

TEST_P(MetaspaceDumpJvmTest, MetaspaceExhaustionStillGetsItsDump) {
  // Either empty or an option with its trailing comma, so that it can be put straight before
  // heapDumpPath.
  const std::string& extra = GetParam();
  const ScratchDir scratch;
  const auto outcome =
      run_jvm({.main_class = "MetaspaceFiller",
               .agent_options = extra + "heapDumpPath=" + scratch / "meta-%s.hprof",
               .jvm_args = {"-XX:MaxMetaspaceSize=24m", "-XX:+UseSerialGC"}});

  EXPECT_EQ(outcome.signal, SIGKILL) << extra << "\n" << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("defining classes\n"));
  EXPECT_EQ(outcome.err.find("\nResource exhaustion event.\nResourceExhausted! (1/0)\n"), 0u)
      << extra << "\n"
      << outcome.describe();
  // %s in the template expands to a plain number, the seconds since the epoch, hence the \d+.
  const std::regex notice("\nHeapdump written to \"(" + regex_escaped(scratch.path()) +
                          "/meta-\\d+\\.hprof)\"\n");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(outcome.out, found, notice)) << extra << "\n" << outcome.describe();
  EXPECT_TRUE(is_heap_dump(found[1].str()));
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), IsEmpty()) << extra << "\n"
                                                               << outcome.describe();
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << extra;
  EXPECT_FALSE(has_jni_warning(outcome)) << extra << "\n" << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(Reports, MetaspaceDumpJvmTest,
                         ::testing::Values("printMemoryUsage=0,", ""), [](const auto& info) {
                           // An empty parameter cannot serve as a test name. It leaves the memory
                           // report at its default, which is on, while "printMemoryUsage=0,"
                           // leaves the dump alone.
                           return std::string(info.param.empty() ? "WithTheMemoryReport"
                                                                 : "DumpAlone");
                         });

}  // namespace
}  // namespace tarnvik::jvmtest
