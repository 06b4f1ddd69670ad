/*
 * Checks how a configured dump path becomes an absolute template, how its parent is found, and how
 * that parent is created before a dump. The path functions work on text alone, so their tables
 * need no files; the creating functions run in scratch directories, and their results are read
 * back from the filesystem. The current directory and the umask belong to the whole process, so
 * scoped objects change them and put them back. create_directories answers with an errno value, 0
 * for success, which create_dump_directory turns into an error naming the file.
 */
#include "actions/heap_dump/dump_directory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "temp_dir.hpp"

namespace tarnvik::actions {
namespace {

using unittest::permission_bits;
using unittest::ScopedCurrentDirectory;
using unittest::ScopedUmask;
using unittest::ScratchDir;

// The expected text is a plain join: nothing is normalised, percent signs pass through on both
// sides, and an absolute path ignores the directory. An empty path leaves the directory with a
// slash after it, except below the root, where "/" is not doubled.
struct JoinCase {
  const char* path;
  const char* directory;
  const char* joined;
};

TEST(DumpPathTest, JoinsTheConfiguredPathToTheDirectory) {
  const JoinCase cases[] = {
      {"heap.hprof", "/srv/app", "/srv/app/heap.hprof"},
      {"dumps/heap-%s.hprof", "/srv/app", "/srv/app/dumps/heap-%s.hprof"},
      {"/data/heap.hprof", "/srv/app", "/data/heap.hprof"},
      {"", "/srv/app", "/srv/app/"},
      {"heap.hprof", "/", "/heap.hprof"},
      {"", "/", "/"},
      {"/", "/srv/app", "/"},
      {"./x/../heap.hprof", "/srv/app", "/srv/app/./x/../heap.hprof"},
      {"a//b", "/srv/app", "/srv/app/a//b"},
      {"%Y/heap.hprof", "/srv/100%d", "/srv/100%d/%Y/heap.hprof"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolute_template(c.path, c.directory), c.joined) << c.path << " in " << c.directory;
  }
}

// Two results look alike but differ: no value means that there is no parent at all, as for "/",
// while an empty parent means a bare name, which lies in the current directory.
struct ParentCase {
  const char* path;
  std::optional<std::string_view> parent;
};

// Slashes at the end are dropped first, then the last component, then the slashes before it:
// "/srv/app//" becomes "/srv/app" and then "/srv". Dots are ordinary components, so "/srv/.."
// gives "/srv".
TEST(DumpPathTest, TheParentIsThePathWithoutItsLastComponent) {
  const ParentCase cases[] = {
      {"/srv/app/heap.hprof", "/srv/app"},
      {"/srv/app/", "/srv"},
      {"/srv/app//", "/srv"},
      {"/srv//app", "/srv"},
      {"/heap.hprof", "/"},
      {"//heap.hprof", "/"},
      {"/srv/./heap.hprof", "/srv/."},
      {"/srv/..", "/srv"},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"", std::nullopt},
      {"heap.hprof", ""},
      {"dumps/heap.hprof", "dumps"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
  }
}

TEST(DumpPathTest, ReadsTheCurrentDirectory) {
  EXPECT_EQ(current_directory(), std::filesystem::current_path().string());

  const ScratchDir temp;
  // Two names of 200 bytes, since common Linux filesystems allow at most 255 bytes in one name;
  // together they pass 400.
  const std::string deep = temp / (std::string(200, 'd') + "/" + std::string(200, 'e'));
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  {
    // Longer than the first buffer that getcwd is given.
    const ScopedCurrentDirectory inside(deep);
    ASSERT_TRUE(inside.ok());
    EXPECT_EQ(current_directory(), deep);
  }
  {
    const ScopedCurrentDirectory root("/");
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(current_directory(), "/");
  }
}

TEST(DumpPathTest, ARemovedCurrentDirectoryCannotBeRead) {
  const ScratchDir temp;
  const std::string gone = temp / "gone";
  ASSERT_TRUE(std::filesystem::create_directory(gone));
  const ScopedCurrentDirectory inside(gone);
  ASSERT_TRUE(inside.ok());
  // The process still stands in the directory, but it no longer has a path, so getcwd fails.
  ASSERT_TRUE(std::filesystem::remove(gone));
  EXPECT_EQ(current_directory(), std::nullopt);
}

TEST(DumpPathTest, CreatesEveryMissingAncestorWithoutWriteForOthersWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t made;
  };
  // The mode is 0755 less the bits of the umask: 027 takes write from the group and everything
  // from others, giving 0750. A umask of 0 must still not give others write.
  const Case cases[] = {{0, 0755}, {002, 0755}, {022, 0755}, {027, 0750}, {077, 0700}};
  for (const auto& c : cases) {
    const ScratchDir temp;
    const ScopedUmask scoped(c.umask);
    ASSERT_EQ(create_directories(temp / "a/b/c"), 0) << "umask " << c.umask;
    for (const char* made : {"a", "a/b", "a/b/c"}) {
      EXPECT_TRUE(std::filesystem::is_directory(temp / made)) << made;
      EXPECT_EQ(permission_bits(temp / made), c.made) << made << " umask " << c.umask;
    }
    // The temporary directory itself was there and keeps its mode.
    EXPECT_EQ(permission_bits(temp.path()), 0700);
  }
}

TEST(DumpPathTest, AnExistingDirectoryIsSuccess) {
  const ScratchDir temp;
  ASSERT_TRUE(std::filesystem::create_directories(temp / "a/b"));
  // A mode of its own shows at the end that directories found in place are not given a new one.
  std::filesystem::permissions(temp / "a/b", std::filesystem::perms::owner_all);
  EXPECT_EQ(create_directories(temp / "a/b"), 0);
  EXPECT_EQ(create_directories(temp / "a/b/"), 0);
  EXPECT_EQ(create_directories(temp.path()), 0);
  EXPECT_EQ(create_directories("/"), 0);
  EXPECT_EQ(permission_bits(temp / "a/b"), 0700);
}

TEST(DumpPathTest, ARegularFileInTheWayFails) {
  const ScratchDir temp;
  temp.write_file("file");
  // A file in the middle of the path gives ENOTDIR, one at its end EEXIST: something of that name
  // exists, but it is no directory, so it does not count as success.
  EXPECT_EQ(create_directories(temp / "file/b/c"), ENOTDIR);
  EXPECT_EQ(create_directories(temp / "file"), EEXIST);
  EXPECT_FALSE(std::filesystem::exists(temp / "file/b"));
}

struct DumpDirectoryCase {
  const char* what;
  std::string dump_file;
  std::string error;
};

TEST(DumpPathTest, TheDumpDirectoryErrorNamesTheWholeFilePathQuoted) {
  const ScratchDir temp;
  temp.write_file("a");
  // The name holds a two-byte UTF-8 letter, a tab and quotes, so the expected error shows each of
  // the three escapes.
  temp.write_file("caf\xc3\xa9\t\"x\"");
  const DumpDirectoryCase cases[] = {
      {"below a regular file", temp / "a/b/heap.hprof",
       "failed to create heap dump directory \"" + temp.path() +
           "/a/b/heap.hprof\": I/O error: Not a directory (os error 20)"},
      {"the parent is a regular file", temp / "a/heap.hprof",
       "failed to create heap dump directory \"" + temp.path() +
           "/a/heap.hprof\": I/O error: File exists (os error 17)"},
      {"bytes outside printable ASCII", temp / "caf\xc3\xa9\t\"x\"/d/heap.hprof",
       "failed to create heap dump directory \"" + temp.path() +
           "/caf\\xc3\\xa9\\t\\\"x\\\"/d/heap.hprof\": I/O error: Not a directory (os error 20)"},
      {"the root directory", "/",
       "failed to create heap dump directory \"/\": I/O error: heapDumpPath has no parent "
       "directory"},
      {"slashes only", "//",
       "failed to create heap dump directory \"//\": I/O error: heapDumpPath has no parent "
       "directory"},
  };
  for (const auto& c : cases) {
    const auto created = create_dump_directory(c.dump_file);
    ASSERT_FALSE(created) << c.what;
    EXPECT_EQ(created.error().kind(), ErrorKind::Io) << c.what;
    EXPECT_EQ(created.error().text(), c.error) << c.what;
  }
}

TEST(DumpPathTest, TheDumpDirectoryIsCreatedButNotTheFile) {
  const ScratchDir temp;
  // The parent is made with its missing ancestor x, while the last component is left for the dump
  // itself to create.
  EXPECT_TRUE(create_dump_directory(temp / "x/y/heap.hprof"));
  EXPECT_TRUE(std::filesystem::is_directory(temp / "x/y"));
  EXPECT_FALSE(std::filesystem::exists(temp / "x/y/heap.hprof"));
  // A template that expands to a directory name: its parent is made, the name itself is not.
  EXPECT_TRUE(create_dump_directory(temp / "p/q/"));
  EXPECT_TRUE(std::filesystem::is_directory(temp / "p"));
  EXPECT_FALSE(std::filesystem::exists(temp / "p/q"));
}

}  // namespace
}  // namespace tarnvik::actions
