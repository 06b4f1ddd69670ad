// The cases leave the fields they do not need to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "triggers/memory_cgroup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "temp_dir.hpp"
#include "triggers/container_memory_watch.hpp"

namespace tarnvik::triggers {
namespace {

using ::testing::HasSubstr;

// 1,048,576 bytes; the tables below count in this unit.
constexpr std::uint64_t MIB = 1024 * 1024;
// How cgroup v1 writes "no limit": 2^63 - 4096, the largest signed 64-bit value rounded down to a
// 4096-byte page. A reader has to treat this number as unlimited, where v2 has the word max.
const std::string V1_NONE = "9223372036854771712\n";

// Lines in the format of /proc/self/mountinfo: the fourth field is the directory of the hierarchy
// that is mounted, the fifth is the mount point, and the filesystem type and its options follow
// the lone dash. The memory hierarchy is recognised by the option "memory"; the ext4 and cpuset
// lines have to be passed over.
const std::string V1_MOUNTS =
    "25 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
// The field "shared:4" is optional and stands before the dash, so the filesystem type can't be
// found by counting fields from the left; the memory line of V1_MOUNTS has no such field.
const std::string V2_MOUNTS =
    "25 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

// v1's memory.stat, with the cgroup's own file pages beside the hierarchical totals: `inactive`
// and `active` MiB of them.
std::string v1_stat(std::uint64_t inactive_mib, std::uint64_t active_mib = 0) {
  // The values 7 and 9 under the unprefixed names are there to be ignored: v1 counts descendants
  // in the total_ fields alone. v1_stat(30) yields total_inactive_file 31457280 and
  // total_active_file 0, and a reader that took the unprefixed names would report 16 bytes.
  return "cache 1\nrss 2\ninactive_file 7\nactive_file 9\nhierarchical_memory_limit 1\n"
         "total_cache 3\ntotal_inactive_file " +
         std::to_string(inactive_mib * MIB) + "\ntotal_active_file " +
         std::to_string(active_mib * MIB) + "\n";
}
// In v2 the unprefixed fields already include descendants. "active_file" is also the tail of
// "inactive_file", which comes first here, so a name has to match from the start of its line.
std::string v2_stat(std::uint64_t inactive_mib, std::uint64_t active_mib = 0) {
  return "anon 4096\nfile 8192\nactive_anon 0\ninactive_file " +
         std::to_string(inactive_mib * MIB) + "\nactive_file " + std::to_string(active_mib * MIB) +
         "\n";
}
// The content of a one-number cgroup file, with its newline: mib(300) is "314572800\n".
std::string mib(std::uint64_t count) {
  return std::to_string(count * MIB) + "\n";
}

// One file tree and the outcome expected of it. There are three outcomes: a non-empty missing
// means that no cgroup is found, a non-empty read_error that one is found but not readable, and
// with both empty the numbers are compared. Designated initializers must follow the order of these
// fields.
struct CgroupCase {
  std::string name;
  // An empty text under a path ending in "/x" creates the parent directory but no file.
  std::map<std::string, std::string> files;  // relative to the fixture's root
  // Found: the version, the process's own directory, the limiting one and the reading.
  CgroupVersion version = CgroupVersion::V2;
  // Written as the process would see it, with a leading slash; the test puts the scratch root in
  // front.
  std::string directory;
  // The directory whose limit is the lowest on the way up from the process's own, or the own one
  // if there is no limit. Usage and file cache are expected from here.
  std::string limiting_directory;
  std::uint64_t usage_mib = 0;
  std::uint64_t file_cache_mib = 0;  // inactive and active file pages
  // In bytes, unlike the two fields above, so that UINT64_MAX can stand for no limit.
  std::uint64_t limit = 0;
  // Not found: why; or found, but the reading fails with this.
  std::string missing;
  // Matched as a part of the error text, while missing is compared as a whole.
  std::string read_error;
};

// Lets GoogleTest print a failing case by its name.
std::ostream& operator<<(std::ostream& out, const CgroupCase& c) {
  return out << c.name;
}

// Without a leading slash because it serves as a key relative to the root; expected directories
// put "/" in front.
const std::string K8S_V1 = "sys/fs/cgroup/memory/kubepods/pod1/c1";
const std::string K8S_V2 = "sys/fs/cgroup/kubepods/pod1/c1";

// The limit is the lowest found from the process's cgroup up to the mount point. In the nested v1
// case c1 has none and pod1 has 400 MiB, so the usage is pod1's 390 MiB and not c1's 50. For v2
// the lower of memory.max and memory.high counts: 256 and 200 give 200. A missing memory.high, or
// a parent without limit files, sets no limit. If the mount's root equals the process's path, as
// with /docker/abc, the directory is the mount point itself.
const CgroupCase CASES[] = {
    {.name = "v1, the nested path of a host without a cgroup namespace",
     .files = {{"proc/self/cgroup", "5:cpuset:/\n4:memory:/kubepods/pod1/c1\n0::/\n"},
               {"proc/self/mountinfo", V1_MOUNTS},
               {K8S_V1 + "/memory.limit_in_bytes", mib(300)},
               {K8S_V1 + "/memory.usage_in_bytes", mib(280)},
               {K8S_V1 + "/memory.stat", v1_stat(30)},
               {"sys/fs/cgroup/memory/memory.limit_in_bytes", V1_NONE}},
     .version = CgroupVersion::V1,
     .directory = "/" + K8S_V1,
     .limiting_directory = "/" + K8S_V1,
     .usage_mib = 280,
     .file_cache_mib = 30,
     .limit = 300 * MIB},
    {.name = "v1 in a cgroup namespace: the process's cgroup is / and the mount's root its own",
     .files = {{"proc/self/cgroup", "4:memory:/\n"},
               {"proc/self/mountinfo",
                "36 32 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
               {"sys/fs/cgroup/memory/memory.limit_in_bytes", mib(512)},
               {"sys/fs/cgroup/memory/memory.usage_in_bytes", mib(100)},
               {"sys/fs/cgroup/memory/memory.stat", v1_stat(10)}},
     .version = CgroupVersion::V1,
     .directory = "/sys/fs/cgroup/memory",
     .limiting_directory = "/sys/fs/cgroup/memory",
     .usage_mib = 100,
     .file_cache_mib = 10,
     .limit = 512 * MIB},
    {.name = "v1 mounted at the process's own cgroup (docker without a namespace)",
     .files = {{"proc/self/cgroup", "4:memory:/docker/abc\n"},
               {"proc/self/mountinfo",
                "36 32 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
               {"sys/fs/cgroup/memory/memory.limit_in_bytes", mib(512)},
               {"sys/fs/cgroup/memory/memory.usage_in_bytes", mib(100)},
               {"sys/fs/cgroup/memory/memory.stat", v1_stat(10)}},
     .version = CgroupVersion::V1,
     .directory = "/sys/fs/cgroup/memory",
     .limiting_directory = "/sys/fs/cgroup/memory",
     .usage_mib = 100,
     .file_cache_mib = 10,
     .limit = 512 * MIB},
    {.name = "v1 nested: the JVM's child has no limit, its parent (the pod) has",
     .files = {{"proc/self/cgroup", "4:memory:/kubepods/pod1/c1\n"},
               {"proc/self/mountinfo", V1_MOUNTS},
               {K8S_V1 + "/memory.limit_in_bytes", V1_NONE},
               {K8S_V1 + "/memory.usage_in_bytes", mib(50)},
               {K8S_V1 + "/memory.stat", v1_stat(1)},
               {"sys/fs/cgroup/memory/kubepods/pod1/memory.limit_in_bytes", mib(400)},
               {"sys/fs/cgroup/memory/kubepods/pod1/memory.usage_in_bytes", mib(390)},
               {"sys/fs/cgroup/memory/kubepods/pod1/memory.stat", v1_stat(20)},
               {"sys/fs/cgroup/memory/kubepods/memory.limit_in_bytes", V1_NONE},
               {"sys/fs/cgroup/memory/memory.limit_in_bytes", V1_NONE}},
     .version = CgroupVersion::V1,
     .directory = "/" + K8S_V1,
     .limiting_directory = "/sys/fs/cgroup/memory/kubepods/pod1",
     .usage_mib = 390,
     .file_cache_mib = 20,
     .limit = 400 * MIB},
    {.name = "v1 and an empty v2 hierarchy beside it (hybrid): v1 holds the memory controller",
     .files = {{"proc/self/cgroup", "4:memory:/a\n0::/a\n"},
               {"proc/self/mountinfo",
                V1_MOUNTS + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
               {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", mib(64)},
               {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", mib(8)},
               {"sys/fs/cgroup/memory/a/memory.stat", v1_stat(1)}},
     .version = CgroupVersion::V1,
     .directory = "/sys/fs/cgroup/memory/a",
     .limiting_directory = "/sys/fs/cgroup/memory/a",
     .usage_mib = 8,
     .file_cache_mib = 1,
     .limit = 64 * MIB},
    {.name = "v2, the nested path of a host without a cgroup namespace",
     .files = {{"proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
               {"proc/self/mountinfo", V2_MOUNTS},
               {K8S_V2 + "/memory.current", mib(290)},
               {K8S_V2 + "/memory.max", mib(300)},
               {K8S_V2 + "/memory.high", "max\n"},
               {K8S_V2 + "/memory.stat", v2_stat(40)}},
     .version = CgroupVersion::V2,
     .directory = "/" + K8S_V2,
     .limiting_directory = "/" + K8S_V2,
     .usage_mib = 290,
     .file_cache_mib = 40,
     .limit = 300 * MIB},
    {.name = "v2 in a cgroup namespace: the process's cgroup is / at the mount point",
     .files = {{"proc/self/cgroup", "0::/\n"},
               {"proc/self/mountinfo", V2_MOUNTS},
               {"sys/fs/cgroup/memory.current", mib(10)},
               {"sys/fs/cgroup/memory.max", mib(256)},
               {"sys/fs/cgroup/memory.stat", v2_stat(2)}},
     .version = CgroupVersion::V2,
     .directory = "/sys/fs/cgroup",
     .limiting_directory = "/sys/fs/cgroup",
     .usage_mib = 10,
     .file_cache_mib = 2,
     .limit = 256 * MIB},
    {.name = "v2 whose page cache is mostly active (a file read twice): all of it is dropped",
     .files = {{"proc/self/cgroup", "0::/\n"},
               {"proc/self/mountinfo", V2_MOUNTS},
               {"sys/fs/cgroup/memory.current", mib(290)},
               {"sys/fs/cgroup/memory.max", mib(300)},
               {"sys/fs/cgroup/memory.stat", v2_stat(5, 250)}},
     .version = CgroupVersion::V2,
     .directory = "/sys/fs/cgroup",
     .limiting_directory = "/sys/fs/cgroup",
     .usage_mib = 290,
     .file_cache_mib = 255,
     .limit = 300 * MIB},
    {.name = "v1 whose page cache is mostly active",
     .files = {{"proc/self/cgroup", "4:memory:/\n"},
               {"proc/self/mountinfo", V1_MOUNTS},
               {"sys/fs/cgroup/memory/memory.usage_in_bytes", mib(290)},
               {"sys/fs/cgroup/memory/memory.limit_in_bytes", mib(300)},
               {"sys/fs/cgroup/memory/memory.stat", v1_stat(5, 250)}},
     .version = CgroupVersion::V1,
     .directory = "/sys/fs/cgroup/memory",
     .limiting_directory = "/sys/fs/cgroup/memory",
     .usage_mib = 290,
     .file_cache_mib = 255,
     .limit = 300 * MIB},
    {.name = "v2 with memory.high below memory.max: the lower one",
     .files = {{"proc/self/cgroup", "0::/svc\n"},
               {"proc/self/mountinfo", V2_MOUNTS},
               {"sys/fs/cgroup/svc/memory.current", mib(10)},
               {"sys/fs/cgroup/svc/memory.max", mib(256)},
               {"sys/fs/cgroup/svc/memory.high", mib(200)},
               {"sys/fs/cgroup/svc/memory.stat", v2_stat(2)}},
     .version = CgroupVersion::V2,
     .directory = "/sys/fs/cgroup/svc",
     .limiting_directory = "/sys/fs/cgroup/svc",
     .usage_mib = 10,
     .file_cache_mib = 2,
     .limit = 200 * MIB},
    {.name = "v2 nested: the parent's limit is the lower",
     .files = {{"proc/self/cgroup", "0::/pod/app\n"},
               {"proc/self/mountinfo", V2_MOUNTS},
               {"sys/fs/cgroup/pod/app/memory.current", mib(10)},
               {"sys/fs/cgroup/pod/app/memory.max", "max\n"},
               {"sys/fs/cgroup/pod/app/memory.stat", v2_stat(1)},
               {"sys/fs/cgroup/pod/memory.current", mib(100)},
               {"sys/fs/cgroup/pod/memory.max", mib(128)},
               {"sys/fs/cgroup/pod/memory.stat", v2_stat(5)}},
     .version = CgroupVersion::V2,
     .directory = "/sys/fs/cgroup/pod/app",
     .limiting_directory = "/sys/fs/cgroup/pod",
     .usage_mib = 100,
     .file_cache_mib = 5,
     .limit = 128 * MIB},
    {.name = "v2 without a limit: the reading says none",
     .files = {{"proc/self/cgroup", "0::/svc\n"},
               {"proc/self/mountinfo", V2_MOUNTS},
               {"sys/fs/cgroup/svc/memory.current", mib(10)},
               {"sys/fs/cgroup/svc/memory.max", "max\n"},
               {"sys/fs/cgroup/svc/memory.high", "max\n"},
               {"sys/fs/cgroup/svc/memory.stat", v2_stat(2)}},
     .version = CgroupVersion::V2,
     .directory = "/sys/fs/cgroup/svc",
     .limiting_directory = "/sys/fs/cgroup/svc",
     .usage_mib = 10,
     .file_cache_mib = 2,
     .limit = UINT64_MAX},
    {.name = "a mount point with a blank, written as \\040",
     .files = {{"proc/self/cgroup", "0::/\n"},
               {"proc/self/mountinfo", "30 25 0:26 / /cg\\040two rw - cgroup2 cgroup2 rw\n"},
               {"cg two/memory.current", mib(1)},
               {"cg two/memory.max", mib(2)},
               {"cg two/memory.stat", v2_stat(0)}},
     .version = CgroupVersion::V2,
     .directory = "/cg two",
     .limiting_directory = "/cg two",
     .usage_mib = 1,
     .file_cache_mib = 0,
     .limit = 2 * MIB},
    {.name = "v2 whose memory.stat is missing: the reading names the file",
     .files = {{"proc/self/cgroup", "0::/svc\n"},
               {"proc/self/mountinfo", V2_MOUNTS},
               {"sys/fs/cgroup/svc/memory.current", mib(10)},
               {"sys/fs/cgroup/svc/memory.max", mib(20)}},
     .version = CgroupVersion::V2,
     .directory = "/sys/fs/cgroup/svc",
     .limiting_directory = "/sys/fs/cgroup/svc",
     .read_error = "svc/memory.stat"},
    {.name = "v1 whose limit cannot be read (a directory in its place)",
     .files = {{"proc/self/cgroup", "4:memory:/a\n"},
               {"proc/self/mountinfo", V1_MOUNTS},
               {"sys/fs/cgroup/memory/a/memory.limit_in_bytes/x", ""},
               {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", mib(8)},
               {"sys/fs/cgroup/memory/a/memory.stat", v1_stat(1)}},
     .version = CgroupVersion::V1,
     .directory = "/sys/fs/cgroup/memory/a",
     .limiting_directory = "/sys/fs/cgroup/memory/a",
     .read_error = "a/memory.limit_in_bytes"},
    {.name = "v1 whose memory.stat has no total_inactive_file",
     .files = {{"proc/self/cgroup", "4:memory:/a\n"},
               {"proc/self/mountinfo", V1_MOUNTS},
               {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", mib(64)},
               {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", mib(8)},
               {"sys/fs/cgroup/memory/a/memory.stat", "inactive_file 5\n"}},
     .version = CgroupVersion::V1,
     .directory = "/sys/fs/cgroup/memory/a",
     .limiting_directory = "/sys/fs/cgroup/memory/a",
     .read_error = "no total_inactive_file"},
    {.name = "v2 whose memory controller does not account the cgroup",
     .files = {{"proc/self/cgroup", "0::/svc\n"},
               {"proc/self/mountinfo", V2_MOUNTS},
               {"sys/fs/cgroup/svc/cgroup.procs", "1\n"}},
     .missing = "the memory controller does not account the cgroup /sys/fs/cgroup/svc"},
    {.name = "v1 memory in /proc/self/cgroup, but its hierarchy not mounted",
     .files = {{"proc/self/cgroup", "4:memory:/a\n"},
               {"proc/self/mountinfo", "25 1 8:1 / / rw - ext4 /dev/sda1 rw\n"}},
     .missing = "the memory controller's cgroup v1 hierarchy is not mounted"},
    {.name = "no /proc/self/cgroup",
     .files = {{"proc/self/mountinfo", V2_MOUNTS}},
     .missing = "/proc/self/cgroup cannot be read"},
};

// Has no state of its own; a case builds its tree inside the test body.
class MemoryCgroupTest : public ::testing::TestWithParam<CgroupCase> {};

// Builds the case's files below the scratch root, so a search started there sees them in place of
// the machine's own.
void write_tree(const unittest::ScratchDir& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, text] : files) {
    const std::filesystem::path file = root / path;
    // Opening an output stream doesn't create directories, so they have to exist first.
    std::filesystem::create_directories(file.parent_path());
    // Skips a file only if its text is empty and its path ends in "/x". For
    // "a/memory.limit_in_bytes/x" this leaves memory.limit_in_bytes as a directory, which can't be
    // read as a number whatever rights the tests run with.
    if (!text.empty() || !path.ends_with("/x")) {
      // The temporary stream is closed at the end of the statement, so the text is on disk before
      // the search starts.
      std::ofstream(file) << text;
    }
  }
}

TEST_P(MemoryCgroupTest, FindsAndReadsTheCgroupAsTheTreeHasIt) {
  const CgroupCase& c = GetParam();
  // A new directory per case, so no file of one tree shows up in another.
  const unittest::ScratchDir root;
  write_tree(root, c.files);
  // The given root takes the place of "/", both for the proc files and for the mount points they
  // name.
  const CgroupSearch found = find_memory_cgroup(root.path());
  // Nothing was found, so there is no cgroup to read and the test ends here.
  if (!c.missing.empty()) {
    EXPECT_FALSE(found.cgroup);
    EXPECT_EQ(found.missing, c.missing);
    return;
  }
  // Has to stop the test on failure, because the lines below dereference the result; the reason is
  // printed with it.
  ASSERT_TRUE(found.cgroup) << found.missing;
  EXPECT_EQ(found.cgroup->version, c.version);
  EXPECT_EQ(found.cgroup->directory, root.path() + c.directory);
  // Differs from directory in the two nested cases, where a parent holds the limit.
  EXPECT_EQ(found.cgroup->limiting_directory, root.path() + c.limiting_directory);
  // The search succeeds even for trees whose files can't be read in full; such faults surface
  // here.
  const auto memory = read_container_memory(*found.cgroup);
  if (!c.read_error.empty()) {
    ASSERT_FALSE(memory);
    // A partial match, so a case needn't know the scratch directory or the rest of the wording.
    EXPECT_THAT(memory.error().text(), HasSubstr(c.read_error));
    return;
  }
  ASSERT_TRUE(memory) << memory.error().text();
  EXPECT_EQ(memory->usage, c.usage_mib * MIB);
  // The sum of inactive and active file pages: the cases with 5 and 250 MiB expect 255.
  EXPECT_EQ(memory->file_cache, c.file_cache_mib * MIB);
  // Usage less the whole file cache, active pages included. In the first case 280 - 30 leaves 250
  // MiB; with a mostly active cache 290 - 255 leaves 35 MiB, although the usage is close to the
  // limit of 300.
  EXPECT_EQ(memory->working_set(), (c.usage_mib - c.file_cache_mib) * MIB);
  EXPECT_EQ(memory->limit, c.limit);
}

// The prefix makes these tests Trees/MemoryCgroupTest, apart from the plain MemoryCgroupTest at
// the end.
INSTANTIATE_TEST_SUITE_P(Trees, MemoryCgroupTest, ::testing::ValuesIn(CASES));

// The setup's one line when there is nothing to watch, and the cgroup when there is.
TEST(ContainerWatchSetupTest, SaysInOneLineWhyNothingIsWatched) {
  // One tree serves three situations; between them just memory.max is rewritten, and every setup
  // call has to read it anew.
  const unittest::ScratchDir root;
  write_tree(root, {{"proc/self/cgroup", "0::/svc\n"},
                    {"proc/self/mountinfo", V2_MOUNTS},
                    {"sys/fs/cgroup/svc/memory.current", mib(10)},
                    {"sys/fs/cgroup/svc/memory.max", "max\n"},
                    {"sys/fs/cgroup/svc/memory.stat", v2_stat(2)}});
  // The arguments are the configured percentage, the root to search and the machine's memory, here
  // 1024 MiB.
  const auto unlimited = container_watch_setup(95, root.path(), 1024 * MIB);
  EXPECT_FALSE(unlimited.cgroup);
  // The line gives the cgroup's path without the scratch root, as it reads on the real system. It
  // ends with the setting that has no effect, including its value.
  EXPECT_EQ(unlimited.not_watched_line,
            "WARNING: tarnvik does not watch the container's memory: its cgroup v2 "
            "/sys/fs/cgroup/svc has no memory limit; containerMemoryPercent=95 is off\n");

  // Opening the stream truncates the file, so the number replaces "max". A limit of 2048 MiB on a
  // machine with 1024 MiB could never be reached, so it is turned down like a missing one, but
  // with both sizes in the line.
  std::ofstream(root / "sys/fs/cgroup/svc/memory.max") << mib(2048);
  const auto above = container_watch_setup(90, root.path(), 1024 * MIB);
  EXPECT_FALSE(above.cgroup);
  EXPECT_EQ(above.not_watched_line,
            "WARNING: tarnvik does not watch the container's memory: the limit of 2048 MiB of "
            "its cgroup v2 /sys/fs/cgroup/svc is not below the machine's 1024 MiB; "
            "containerMemoryPercent=90 is off\n");

  // 512 MiB is below the machine's 1024, so the cgroup is handed back.
  std::ofstream(root / "sys/fs/cgroup/svc/memory.max") << mib(512);
  const auto watched = container_watch_setup(90, root.path(), 1024 * MIB);
  ASSERT_TRUE(watched.cgroup);
  EXPECT_EQ(watched.percent, 90u);
  // An empty line means there is nothing to report; it goes together with a cgroup being set.
  EXPECT_EQ(watched.not_watched_line, "");

  // A root without any proc files: the reason found by the search is passed on in the same
  // sentence.
  const unittest::ScratchDir empty;
  EXPECT_EQ(container_watch_setup(95, empty.path(), 1024 * MIB).not_watched_line,
            "WARNING: tarnvik does not watch the container's memory: /proc/self/cgroup cannot "
            "be read; containerMemoryPercent=95 is off\n");
}

// The process's own cgroup, on whatever machine runs the tests: found and read, or a reason.
TEST(MemoryCgroupTest, ThisProcessesCgroupIsFoundOrSaysWhyNot) {
  // Without an argument the search uses the machine's real files.
  const CgroupSearch found = find_memory_cgroup();
  if (!found.cgroup) {
    // Finding none is acceptable, for example on a machine without a memory controller, provided
    // that a reason is given.
    EXPECT_FALSE(found.missing.empty());
    return;
  }
  const auto memory = read_container_memory(*found.cgroup);
  // Once a cgroup has been found, its files must be readable too.
  ASSERT_TRUE(memory) << memory.error().text();
  // The exact figure depends on the machine, so the check asks for no more than a usage above
  // zero.
  EXPECT_GT(memory->usage, 0u);
}

}  // namespace
}  // namespace tarnvik::triggers
