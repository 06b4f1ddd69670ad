/*
 * Runs Java programs in JVMs with the agent loaded and checks what a run leaves behind: its exit
 * status, its two output streams and the files in a scratch directory. Runs that exhaust the heap
 * should end with status 137 and the agent's diagnostics, unless a JVM flag ends them first; runs
 * that end by themselves check the lines printed at start-up. Tests about files prepare a
 * directory, pass its paths to run_jvm in the agent's options, then compare the directory with
 * what is expected. Tests that need a mount, a new PID namespace or another user's link skip where
 * those are not to be had.
 */
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>

#include "hprof_reader.hpp"
#include "jvm_runner.hpp"
#include "scratch_dir.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// The newlines at both ends make this match a whole line, not the same words inside a longer one.
const std::string MEMORY_REPORT = "\nMemory usage:\n";
const std::string NOTICE = "\nHeapdump written to ";

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// for a missing file just as for an empty one.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// In the replacement, $& stands for the matched character and the backslash is literal, so
// "/tmp/a.b" becomes "/tmp/a\.b". Paths go through here before they join a pattern; otherwise
// their dots would match any character.
std::string regex_escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The line that says why the agent did not get the dump it asked for; none expected here.
void expect_clean_ending(const JvmOutcome& outcome, const std::string& what) {
  // These are EXPECTs, so one run reports every broken rule together. KILL_NOTICE must come
  // exactly twice: a missing second notice fails, and so does a third.
  EXPECT_TRUE(ended_with_137(outcome)) << what << "\n" << outcome.describe();
  // The report is required here, so a run with printMemoryUsage=0 cannot use this helper and has
  // to check its status by itself.
  EXPECT_THAT(outcome.out, HasSubstr(MEMORY_REPORT)) << what;
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << what << "\n" << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << what << "\n" << outcome.describe();
}

class ContainerGzipJvmTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ContainerGzipJvmTest, ACompressedDumpIsGzipOfAWholeHprof) {
  // The parameter is the middle of the flag's name: "G1" gives -XX:+UseG1GC and "Parallel" gives
  // -XX:+UseParallelGC.
  const std::string collector = std::string("-XX:+Use") + GetParam() + "GC";
  const ScratchDir scratch;
  // The template's %s becomes digits in the file name, matched below. The "dumps" directory is not
  // created here, so the run also shows that the agent makes it.
  const std::string dump = scratch / "dumps/heap-%s.hprof.gz";
  const auto outcome = run_jvm({.main_class = "LeakingService",
                                .agent_options = "heapDumpGzipLevel=1,heapDumpPath=" + dump,
                                .jvm_args = {"-Xmx48m", collector},
                                .program_args = {"nodes"}});
  expect_clean_ending(outcome, collector);
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), IsEmpty()) << collector;
  EXPECT_THAT(outcome.err_lines_starting("WARNING:"), IsEmpty()) << collector;
  // The JVM's thread dump at the kill is the only one: starting the listener printed none.
  EXPECT_EQ(occurrences(outcome.out, "Full thread dump"), 1u) << collector;
  // The group captures the path between the quotes, and the test opens that very file. A notice
  // that names another place than the file written therefore fails.
  const std::regex notice("\nHeapdump written to \"(" + regex_escaped(scratch.path()) +
                          "/dumps/heap-\\d+\\.hprof\\.gz)\"\n");
  // The match holds iterators into outcome.out, not copies, so that string must stay alive and
  // unchanged while found is in use.
  std::smatch found;
  ASSERT_TRUE(std::regex_search(outcome.out, found, notice)) << outcome.describe();
  // The list must match completely and in order, so a temporary file left beside the dump fails.
  // The pattern uses [0-9] rather than \d because gMock may use POSIX regular expressions, which
  // have no \d.
  EXPECT_THAT(scratch.entries(),
              ElementsAre("dumps", MatchesRegex("dumps/heap-[0-9]+\\.hprof\\.gz")))
      << collector;
  bool was_gzip = false;
  const std::string bytes = dump_bytes(found[1].str(), was_gzip);
  // The .gz ending of the name proves nothing about the content; this flag, set while the bytes
  // are read, does.
  EXPECT_TRUE(was_gzip) << collector;
  std::string fault;
  const auto summary = read_hprof(bytes, fault);
  // An ASSERT, since the summary is dereferenced next; the count of "Node" is asserted for the
  // same reason, as at() throws on a missing key.
  ASSERT_TRUE(summary) << collector << ": " << fault;
  // The leak of 16-byte nodes fills most of the 48 MiB.
  ASSERT_EQ(summary->instances_of.count("Node"), 1u) << collector;
  // 48 MiB is 50,331,648 bytes, room for at most 3,145,728 nodes of 16 bytes. A million nodes take
  // about 15 MiB, so the bound leaves a wide margin and still fails on a dump cut short.
  EXPECT_GT(summary->instances_of.at("Node"), 1'000'000u) << collector;
}

INSTANTIATE_TEST_SUITE_P(Collectors, ContainerGzipJvmTest, ::testing::Values("G1", "Parallel"),
                         [](const auto& info) { return std::string(info.param); });

// Mounts a tmpfs of `size` on the directory, in a mount namespace of this test's own (each
// test runs in a process of its own), which the JVM it starts shares.
std::string mount_small_tmpfs(const std::string& directory, const std::string& size) {
  // Comes first, so that the mounts below change only this process's view. It needs privileges
  // that a container often lacks; the caller turns the returned text into a skip.
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  }
  // A new mount namespace starts with the propagation settings of the old one. Where / is shared,
  // the tmpfs would also appear outside, so the whole tree is made private before anything is
  // mounted.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + std::strerror(errno);
  }
  // A size of "2m" gives the mount option "size=2m", the cap that makes the dump too large.
  if (::mount("tmpfs", directory.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
    return std::string("mounting a tmpfs: ") + std::strerror(errno);
  }
  // An empty string means success; any other value names the step that was refused and the
  // system's reason.
  return {};
}

// One tmpfs size with the error line it must cause. name becomes part of the test's name, so it
// may hold only letters and digits; what goes into failure messages.
struct TmpfsCase {
  const char* name;
  const char* what;
  const char* tmpfs_size;
  // Placed directly before "heapDumpPath=", so it must be empty or end with a comma.
  std::string options;
  std::string line;  // a regular expression, @ for the directory
};

// GoogleTest finds this overload by the argument's type; without it a failing case would be
// printed as raw bytes.
void PrintTo(const TmpfsCase& c, std::ostream* out) {
  *out << c.what;
}

class ContainerTmpfsJvmTest : public ::testing::TestWithParam<TmpfsCase> {};

TEST_P(ContainerTmpfsJvmTest, ADumpThatCannotFitOnASmallTmpfsIsNotStarted) {
  const TmpfsCase& c = GetParam();
  const ScratchDir scratch;
  const std::string volume = scratch / "volume";
  std::filesystem::create_directory(volume);
  // The directory has to exist before this, as a mount needs a mount point.
  if (const std::string refused = mount_small_tmpfs(volume, c.tmpfs_size); !refused.empty()) {
    GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << refused;
  }
  const auto outcome =
      run_jvm({.main_class = "LeakingService",
               .agent_options = c.options + "heapDumpPath=" + volume + "/heap.hprof",
               .jvm_args = {"-Xmx64m", "-XX:+UseG1GC"},
               .program_args = {"nodes"}});
  // The directory's name is known only at run time, so the @ in the pattern is filled in here,
  // escaped so that the path matches literally.
  const std::string line = std::regex_replace(c.line, std::regex("@"), regex_escaped(volume));
  // One matcher in the list means exactly one ERROR line; a second error from the same refusal
  // would fail.
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), ElementsAre(MatchesRegex(line)))
      << c.what << "\n"
      << outcome.describe();
  EXPECT_THAT(outcome.out, Not(HasSubstr(NOTICE))) << c.what;
  // Listed while the tmpfs is still mounted. After the umount the same path shows the directory
  // beneath it, which would look empty whatever the agent had written.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(volume)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, IsEmpty()) << c.what;
  expect_clean_ending(outcome, c.what);
  // The refusal must be printed before the first kill notice. If the error is missing, find
  // returns npos, the largest value, and the comparison fails as well.
  EXPECT_LT(outcome.err.find("ERROR: HeapDump"), outcome.err.find(KILL_NOTICE)) << c.what;
  // A directory cannot be removed while something is mounted on it, so this comes before scratch
  // goes out of scope.
  EXPECT_EQ(::umount(volume.c_str()), 0) << std::strerror(errno);
}

// The estimate in the message is a share of the used heap. At a full 64 MiB the plain dump needs
// 0.375 of it, 24 MiB against 2 free; the compressed one needs 0.0015, about 98 KiB against 4
// free. That is why the second pattern expects KiB and needs a far smaller tmpfs.
INSTANTIATE_TEST_SUITE_P(
    Dumps, ContainerTmpfsJvmTest,
    ::testing::Values(TmpfsCase{"Plain", "plain", "2m", "",
                                "ERROR: HeapDump action failed: no room for the heap dump "
                                "\"@/heap\\.hprof\": I/O error: "
                                "2\\.0 MiB free on its filesystem, at least [0-9.]+ MiB needed "
                                "\\(0\\.375 of [0-9.]+ MiB of "
                                "used heap\\); not started"},
                      TmpfsCase{"Compressed", "compressed", "4k", "heapDumpGzipLevel=1,",
                                "ERROR: HeapDump action failed: no room for the heap dump "
                                "\"@/heap\\.hprof\": I/O error: "
                                "4\\.0 KiB free on its filesystem, at least [0-9.]+ KiB needed "
                                "\\(0\\.0015 of [0-9.]+ MiB "
                                "of used heap, compressed\\); not started"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContainerJvmTest, TheTerminationMessageSaysWhyAndWhereTheDumpIsAndIsReplacedNextTime) {
  const ScratchDir scratch;
  const std::string message = scratch / "termination-log";
  // What an earlier container left, longer than what comes.
  std::ofstream(message) << std::string(6000, '#');
  const auto first = run_jvm({.main_class = "HeapExhaustion",
                              .agent_options = "terminationMessagePath=" + message +
                                               ",heapDumpPath=" + scratch / "heap.hprof",
                              .jvm_args = {"-Xmx32m", "-XX:+UseSerialGC"}});
  // The run shares its message file with the second one below, so the order of the two runs
  // matters.
  expect_clean_ending(first, "first run");
  EXPECT_THAT(first.err_lines_starting("ERROR:"), IsEmpty()) << first.describe();
  // Compared as a whole: a write that did not cut the file to its new length would leave some of
  // the 6000 # characters after the text.
  EXPECT_EQ(file_text(message),
            "tarnvik ended the JVM: resource exhaustion: the JVM was unable to allocate memory "
            "from the heap (1 of count=0 within 1 s)\nheap dump: \"" +
                scratch.path() + "/heap.hprof\"\n");

  // No dump this time: the message is the cause alone, nothing of the first run's left.
  const auto second =
      run_jvm({.main_class = "HeapExhaustion",
               .agent_options = "terminationMessagePath=" + message + ",printMemoryUsage=0",
               .jvm_args = {"-Xmx32m", "-XX:+UseSerialGC"}});
  // Only the status is checked, because expect_clean_ending would demand the memory report that
  // this run turns off.
  EXPECT_TRUE(ended_with_137(second)) << second.describe();
  EXPECT_EQ(file_text(message),
            "tarnvik ended the JVM: resource exhaustion: the JVM was unable to allocate memory "
            "from the heap (1 of count=0 within 1 s)\n");
  // The dump is the first run's, and the second adds nothing; a leftover temporary file from
  // either run would show here.
  EXPECT_THAT(scratch.entries(), ElementsAre("heap.hprof", "termination-log"));
}

TEST(ContainerJvmTest, ATerminationMessageThatCannotBeWrittenIsOneLineAndTheEndingGoesOn) {
  const ScratchDir scratch;
  const auto outcome =
      run_jvm({.main_class = "HeapExhaustion",
               .agent_options = "terminationMessagePath=" + scratch / "missing/termination-log",
               .jvm_args = {"-Xmx32m", "-XX:+UseSerialGC"}});
  // Unlike the dump's directory, the message's directory is not created: the error names it as the
  // cause, and the scratch directory must still be empty at the end.
  EXPECT_THAT(
      outcome.err_lines_starting("ERROR:"),
      ElementsAre("ERROR: tarnvik could not write the termination message to \"" + scratch.path() +
                  "/missing/termination-log\": write failed: I/O error: its directory \"" +
                  scratch.path() + "/missing\" does not exist"))
      << outcome.describe();
  expect_clean_ending(outcome, "missing directory");
  EXPECT_THAT(scratch.entries(), IsEmpty());
}

// Another user than the tests', for a link that someone else planted.
constexpr uid_t OTHER_USER = 65534;

// symlink_status looks at the link itself, where status would follow it. A missing path gives
// false, so a caller that expects false must show in another way that the file exists.
bool is_symlink(const std::string& path) {
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path));
}

// Gives the target as stored, so a relative one stays relative. The error_code overload yields an
// empty path for a missing file or one that is no link, which fails a comparison instead of
// throwing.
std::string link_target(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

// The names below the directory, links named as links (entries() names where they lead).
std::vector<std::string> names_below(const ScratchDir& scratch) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path())) {
    // lexically_relative works on the text alone; std::filesystem::relative would resolve the
    // links and lose their names.
    names.push_back(entry.path().lexically_relative(scratch.path()).string());
  }
  // Directory iteration has no fixed order, while ElementsAre compares in order.
  std::sort(names.begin(), names.end());
  return names;
}

// The operator points the path at the platform's file through a link on purpose, and someone
// has planted links at the names of the new file that an agent of process 1 might pick (as
// process 1 of its own PID namespace, as in a container): the message goes where the operator's
// link leads, and nothing else is written.
TEST(ContainerJvmTest, ALinkAtTheTerminationMessagePathLeadsItAndLinksAtGuessableNamesLeadNowhere) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a new PID namespace needs root here";
  }
  const ScratchDir scratch;
  const std::string link = scratch / "termination-log";
  const std::string platform = scratch / "platform/termination-log";
  const std::string victim = scratch / "victim";
  std::filesystem::create_directory(scratch / "platform");
  std::ofstream(victim) << "victim\n";
  // The target is relative and resolves from the link's own directory, so it leads to the platform
  // path above. The file there does not exist yet; only its directory does.
  std::filesystem::create_symlink("platform/termination-log", link);
  // The names beside the link and beside where it leads, as a process 1 would have named them.
  for (const std::string& planted : {link + ".tarnvik-1", platform + ".tarnvik-1"}) {
    std::filesystem::create_symlink(victim, planted);
  }
  // unshare --pid puts only its children in the new namespace, so --fork is needed for the JVM to
  // become process 1 there and meet the planted names that end in -1.
  const auto outcome = run_jvm({.main_class = "HeapExhaustion",
                                .agent_options = "terminationMessagePath=" + link,
                                .jvm_args = {"-Xmx32m", "-XX:+UseSerialGC"},
                                .wrapper = {"unshare", "--pid", "--fork"}});
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"), IsEmpty()) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
  EXPECT_EQ(file_text(platform),
            "tarnvik ended the JVM: resource exhaustion: the JVM was unable to allocate memory "
            "from the heap (1 of count=0 within 1 s)\n");
  // The planted links lead here, so unchanged text shows that no write went through them.
  EXPECT_EQ(file_text(victim), "victim\n");
  // The operator's link must survive as a link with its old target: renaming a new file over it
  // would deliver the text to the wrong place and cut off the platform's file.
  EXPECT_TRUE(is_symlink(link));
  EXPECT_EQ(link_target(link), "platform/termination-log");
  // The text read above shows that the file exists; this shows that it is a file of its own and
  // not a planted link moved into place.
  EXPECT_FALSE(is_symlink(platform));
  EXPECT_EQ(link_target(link + ".tarnvik-1"), victim);
  EXPECT_EQ(link_target(platform + ".tarnvik-1"), victim);
  EXPECT_THAT(
      names_below(scratch),
      ElementsAre("platform", "platform/termination-log", "platform/termination-log.tarnvik-1",
                  "termination-log", "termination-log.tarnvik-1", "victim"));
}

// A link that another user planted in a directory that anyone may write (/tmp): the agent says at
// load that it will not follow it, the JVM runs, and its ending writes nothing through it.
TEST(ContainerJvmTest, AnotherUsersLinkAtTheTerminationMessagePathIsRefusedAtLoad) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a link of another user needs root here";
  }
  const ScratchDir scratch;
  const std::string shared = scratch / "shared";
  std::filesystem::create_directory(shared);
  // Sets mode 1777, like /tmp. It is a separate step because the umask limits the mode that
  // create_directory gives.
  std::filesystem::permissions(shared,
                               std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const std::string victim = scratch / "victim";
  std::ofstream(victim) << "victim\n";
  const std::string link = shared + "/termination-log";
  std::filesystem::create_symlink(victim, link);
  // lchown changes the owner of the link itself, where chown would follow it and change the
  // victim. The rest of the test means nothing if the link still belongs to this user, hence the
  // ASSERT.
  ASSERT_EQ(::lchown(link.c_str(), OTHER_USER, OTHER_USER), 0) << std::strerror(errno);
  const auto outcome = run_jvm({.main_class = "HeapExhaustion",
                                .agent_options = "terminationMessagePath=" + link,
                                .jvm_args = {"-Xmx32m", "-XX:+UseSerialGC"}});
  // Neither exception in the message applies: the link belongs to OTHER_USER, while the JVM and
  // the directory belong to the test's user. The uid in the text is that constant's value, so the
  // two must change together.
  EXPECT_THAT(outcome.err_lines_starting("ERROR:"),
              ElementsAre("ERROR: tarnvik will not write the termination message to \"" + link +
                          "\": the symbolic link \"" + link +
                          "\" belongs to uid 65534, in the sticky directory \"" + shared +
                          "\" that anyone may write: a link there is followed only when it "
                          "belongs to this process's user or to the directory's owner"))
      << outcome.describe();
  // Said at load, long before the first event.
  EXPECT_LT(outcome.err.find("ERROR: tarnvik will not write"), outcome.err.find(HEAP_EVENT));
  expect_clean_ending(outcome, "another user's link");
  EXPECT_EQ(file_text(victim), "victim\n");
  // The refused link is left as it was, neither removed nor replaced by a file.
  EXPECT_EQ(link_target(link), victim);
  EXPECT_THAT(names_below(scratch), ElementsAre("shared", "shared/termination-log", "victim"));
}

// flags go to the JVM and options to the agent; lines is the full list expected in return, so an
// empty list demands silence.
struct DefeatCase {
  const char* name;
  std::vector<std::string> flags;
  std::string options;
  std::vector<std::string> lines;  // lines on standard error that start with "tarnvik:"
};

void PrintTo(const DefeatCase& c, std::ostream* out) {
  *out << c.name;
}

// The directory need not exist: the cases that use this run a program that ends normally, so only
// the presence of the option counts.
const std::string DUMP_OPTION = "heapDumpPath=/nonexistent/heap.hprof";

class ContainerFlagsJvmTest : public ::testing::TestWithParam<DefeatCase> {};

TEST_P(ContainerFlagsJvmTest, FlagsThatDefeatTheAgentAreNamedAtStartUp) {
  const DefeatCase& c = GetParam();
  // The flags are read on the agent's preparation thread, which a JVM that ends within its
  // first milliseconds may outrun; a service runs longer.
  const auto outcome = run_jvm({.main_class = "StartsAndEnds",
                                .agent_options = c.options,
                                .jvm_args = c.flags,
                                .program_args = {"1000"}});
  EXPECT_TRUE(outcome.exited) << outcome.describe();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.describe();
  // Exact equality keeps standard output to the program's own line; the agent's remarks belong on
  // standard error.
  EXPECT_EQ(outcome.out, "started\n");
  EXPECT_EQ(outcome.err_lines_starting("tarnvik:"), c.lines) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// Two cases share -XX:+HeapDumpOnOutOfMemoryError: with heapDumpPath it brings a line, alone it
// brings none, since only the pair writes two dumps. The kill command must come back as it was
// given, with %p not expanded.
INSTANTIATE_TEST_SUITE_P(
    Flags, ContainerFlagsJvmTest,
    ::testing::Values(
        DefeatCase{"NoSuchFlag", {}, DUMP_OPTION, {}},
        DefeatCase{"ExitOnOutOfMemoryError",
                   {"-XX:+ExitOnOutOfMemoryError"},
                   "",
                   {"tarnvik: -XX:+ExitOnOutOfMemoryError ends the JVM with status 3 on the first "
                    "OutOfMemoryError, before tarnvik sees it; remove it to get tarnvik's "
                    "diagnostics and status 137"}},
        DefeatCase{"CrashOnOutOfMemoryError",
                   {"-XX:+CrashOnOutOfMemoryError"},
                   "",
                   {"tarnvik: -XX:+CrashOnOutOfMemoryError aborts the JVM with an hs_err file on "
                    "the first OutOfMemoryError, before tarnvik sees it; remove it to get "
                    "tarnvik's diagnostics"}},
        DefeatCase{"HeapDumpOnOutOfMemoryErrorWithHeapDumpPath",
                   {"-XX:+HeapDumpOnOutOfMemoryError"},
                   DUMP_OPTION,
                   {"tarnvik: -XX:+HeapDumpOnOutOfMemoryError and heapDumpPath write two dumps of "
                    "the same heap, the JVM's first, which doubles the disk space and the time; "
                    "remove one of them"}},
        DefeatCase{"HeapDumpOnOutOfMemoryErrorAlone", {"-XX:+HeapDumpOnOutOfMemoryError"}, "", {}},
        DefeatCase{"OnOutOfMemoryError",
                   {"-XX:OnOutOfMemoryError=kill -9 %p"},
                   "",
                   {"tarnvik: -XX:OnOutOfMemoryError=\"kill -9 %p\" runs on the first "
                    "OutOfMemoryError, before tarnvik sees it; a command that ends the JVM leaves "
                    "no diagnostics of tarnvik's: remove it"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContainerJvmTest, WithExitOnOutOfMemoryErrorTheLineComesAndTheJvmExitsWithThree) {
  const auto outcome =
      run_jvm({.main_class = "StartsAndEnds",
               .jvm_args = {"-Xmx32m", "-XX:+UseSerialGC", "-XX:+ExitOnOutOfMemoryError"},
               .program_args = {"1000", "exhaust"}});
  // Only the start is compared, as the flag's full line is checked in the suite above.
  EXPECT_THAT(outcome.err_lines_starting("tarnvik:"),
              ElementsAre(::testing::StartsWith("tarnvik: -XX:+ExitOnOutOfMemoryError ends")))
      << outcome.describe();
  EXPECT_TRUE(outcome.exited) << outcome.describe();
  EXPECT_EQ(outcome.exit_code, 3) << outcome.describe();
  // The flag ends the JVM before the agent sees the error, so the agent's event must be absent and
  // the status is 3, not 137.
  EXPECT_THAT(outcome.err, Not(HasSubstr("Resource exhaustion event")));
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

TEST(ContainerJvmTest, APercentPInTheDumpTemplateIsSaidAtLoad) {
  const ScratchDir scratch;
  const auto outcome = run_jvm({.main_class = "StartsAndEnds",
                                .agent_options = "heapDumpPath=" + scratch / "%p-%Y%m%d.hprof"});
  // The warning quotes the template as given, before any expansion, so %Y%m%d appears unchanged.
  EXPECT_THAT(outcome.err_lines_starting("WARNING:"),
              ElementsAre("WARNING: tarnvik expands %p in heapDumpPath \"" + scratch.path() +
                          "/%p-%Y%m%d.hprof\" to AM or PM, as strftime does, not to the process "
                          "id: JVMs of the same half-day get the same name, and the JVM refuses "
                          "to overwrite a dump; use %s, or the pod's name, to keep them apart"))
      << outcome.describe();
  // The warning is advice only: the program still runs to its normal end.
  EXPECT_EQ(outcome.exit_code, 0) << outcome.describe();
}

TEST(ContainerJvmTest, AsProcessOneTheJvmEndsRightAfterTheDroppedSigkill) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a new PID namespace needs root here";
  }
  // Linux drops a SIGKILL that process 1 of a PID namespace sends from inside it, so the JVM
  // outlives its own kill and has to exit by itself.
  const auto outcome = run_jvm({.main_class = "HeapExhaustion",
                                .jvm_args = {"-Xmx32m", "-XX:+UseSerialGC"},
                                .wrapper = {"unshare", "--pid", "--fork"}});
  EXPECT_TRUE(outcome.exited) << outcome.describe();
  // 137 is 128 + 9, the status a shell reports for SIGKILL, so the ending looks the same from
  // outside although no signal took effect.
  EXPECT_EQ(outcome.exit_code, 137) << outcome.describe();
  // Must hold before the lookup below, where a notice that was not found would make rfind return
  // npos and the sum wrap around.
  ASSERT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  // The notice comes twice, so rfind picks the second, and the time is taken at the position just
  // after it.
  const auto second = outcome.err_times.at(outcome.err.rfind(KILL_NOTICE) + KILL_NOTICE.size());
  ASSERT_TRUE(second.has_value());
  // Not the five seconds of the kill's pause: the signal was dropped, nothing is waited for.
  EXPECT_LT(outcome.ended - *second, std::chrono::milliseconds(1000)) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

}  // namespace
}  // namespace tarnvik::jvmtest
