/*
 * Runs resolve_trusted_path and open_directory_no_follow against real files, links and owners in
 * scratch directories. In the resolve table each case plants a small tree, names one path in it
 * and gives either the path it must resolve to or the cause of the refusal. Expected texts are
 * written with @ and completed once the scratch directory is known, so that directory's own name
 * has to be free of links. The walk test then opens directories by name and checks the errno left
 * by a link, a missing name or a plain file. Cases that need another user's links run only as
 * root.
 */
#include "trusted_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "temp_dir.hpp"

namespace tarnvik {
namespace {

using unittest::ScopedCurrentDirectory;
using unittest::ScratchDir;

// Another user than this process's, for links that someone else planted.
constexpr uid_t OTHER_USER = 65534;

// Results are compared as text, so a scratch directory that lies behind a link would make each
// expectation differ from the resolved path. If realpath fails, the path comes back unchanged.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// Uses lchown because chown would follow the link: it would change the target's owner, or fail
// where the target does not exist. The ownership rule looks at the link's own uid. The ASSERTs end
// only this helper, not the test that called it.
void link_as(const std::string& target, const std::string& link, uid_t owner) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
}

struct ResolveCase {
  const char* what;
  // Makes the files below the scratch directory `s`; returns the path to resolve.
  std::function<std::string(const std::string& s)> plant;
  // The path it resolves to, or the cause of the refusal; @ stands for the scratch directory.
  std::string resolved;
  bool refused = false;
  // Giving a link or a directory to another uid takes root, so without it the case is skipped, not
  // failed.
  bool needs_root = false;  // for links of another user
};

// Fills in each @ of an expected text. With the scratch directory /tmp/x, "@/a" becomes "/tmp/x/a"
// and the search goes on from index 6.
std::string with_scratch(std::string text, const std::string& scratch) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, scratch);
    // Steps over the text just inserted: an @ in the scratch path itself would otherwise be found
    // and replaced again without end.
    at += scratch.size();
  }
  return text;
}

TEST(TrustedPathTest, FollowsTheLinksThatTheKernelsProtectionWouldFollowAndNoOthers) {
  const uid_t me = ::geteuid();
  const auto mkdir = [](const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    // The umask takes bits away from what mkdir is given: under 022, mode 0777 would become 0755
    // and the directory would no longer be one that anyone may write. chmod sets the mode exactly.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  const ResolveCase cases[] = {
      {"a file",
       [](const std::string& s) {
         std::ofstream(s + "/f") << "x";
         return s + "/f";
       },
       "@/f"},
      {"nothing at the name", [](const std::string& s) { return s + "/none"; }, "@/none"},
      {"missing directories, kept as named",
       [](const std::string& s) { return s + "/no/./such/../dir/f"; }, "@/no/such/../dir/f"},
      {"dots and doubled slashes",
       [&](const std::string& s) {
         mkdir(s + "/a", 0755);
         // Here `a` exists, so `a/./..` leads back to the scratch directory and the rest gives
         // @/a/f. In the case of missing directories above there is nothing to step back from, and
         // the .. stays in the result.
         return s + "//a/./../a//f";
       },
       "@/a/f"},
      {"a link of ours, absolute",
       [&](const std::string& s) {
         std::ofstream(s + "/target") << "x";
         link_as(s + "/target", s + "/link", me);
         return s + "/link";
       },
       "@/target"},
      {"a relative link into another directory",
       [&](const std::string& s) {
         mkdir(s + "/a", 0755);
         mkdir(s + "/b", 0755);
         // A relative target counts from the directory that holds the link: @/a and ../b/target
         // give @/b/target, whatever the current directory is.
         link_as("../b/target", s + "/a/link", me);
         return s + "/a/link";
       },
       "@/b/target"},
      {"a chain of links, the last one dangling",
       [&](const std::string& s) {
         link_as("second", s + "/first", me);
         // Nothing exists at not-yet. A link whose target is missing still resolves to that
         // target's name, as for a file that is about to be created.
         link_as(s + "/not-yet", s + "/second", me);
         return s + "/first";
       },
       "@/not-yet"},
      {"a linked directory on the way",
       [&](const std::string& s) {
         mkdir(s + "/real", 0755);
         link_as("real", s + "/dir", me);
         return s + "/dir/f";
       },
       "@/real/f"},
      {"a link and .. after it",
       [&](const std::string& s) {
         mkdir(s + "/a", 0755);
         mkdir(s + "/a/b", 0755);
         // The link has to be followed before the .. is applied: dir leads to @/a/b, whose parent
         // is @/a, hence @/a/f. Folding `dir/..` as text would give @/f instead.
         link_as("a/b", s + "/dir", me);
         return s + "/dir/../f";
       },
       "@/a/f"},
      {"a loop",
       [&](const std::string& s) {
         link_as("two", s + "/one", me);
         link_as("one", s + "/two", me);
         return s + "/one";
       },
       "more than 40 symbolic links on the way, a loop most likely", true},
      {"another user's link in a sticky directory that anyone may write",
       [&](const std::string& s) {
         mkdir(s + "/shared", 01777);
         // The directory belongs to this process's user and the link to uid 65534, so neither of
         // the two owners that would allow it matches.
         link_as("/etc/passwd", s + "/shared/msg", OTHER_USER);
         return s + "/shared/msg";
       },
       "the symbolic link \"@/shared/msg\" belongs to uid 65534, in the sticky directory "
       "\"@/shared\" that anyone may write: a link there is followed only when it belongs to "
       "this process's user or to the directory's owner",
       true, true},
      {"another user's linked directory in a sticky directory that anyone may write",
       [&](const std::string& s) {
         mkdir(s + "/shared", 01777);
         // The link is in the middle of the path, not at its end: the rule holds for directories
         // on the way too, and the refusal names the link, not the whole path.
         link_as("/etc", s + "/shared/app", OTHER_USER);
         return s + "/shared/app/msg";
       },
       "the symbolic link \"@/shared/app\" belongs to uid 65534, in the sticky directory "
       "\"@/shared\" that anyone may write: a link there is followed only when it belongs to "
       "this process's user or to the directory's owner",
       true, true},
      {"the directory owner's link in a sticky directory that anyone may write",
       [&](const std::string& s) {
         mkdir(s + "/shared", 01777);
         EXPECT_EQ(::chown((s + "/shared").c_str(), OTHER_USER, OTHER_USER), 0);
         // The link's owner is not this process's user but is the directory's owner, which is
         // enough for it to be followed.
         link_as(s + "/target", s + "/shared/msg", OTHER_USER);
         return s + "/shared/msg";
       },
       "@/target", false, true},
      {"our own link in a sticky directory that anyone may write",
       [&](const std::string& s) {
         mkdir(s + "/shared", 01777);
         link_as(s + "/target", s + "/shared/msg", me);
         return s + "/shared/msg";
       },
       "@/target"},
      {"another user's link in a directory that is not sticky",
       [&](const std::string& s) {
         // Anyone may write here as well, but without the sticky bit the ownership rule does not
         // apply, so another user's link is followed.
         mkdir(s + "/open", 0777);
         link_as(s + "/target", s + "/open/msg", OTHER_USER);
         return s + "/open/msg";
       },
       "@/target", false, true},
      {"a link of /proc", [](const std::string&) { return std::string("/dev/stderr"); },
       "the symbolic link \"/proc/self\" is one of /proc, which leads to an open descriptor's "
       "file rather than to a name",
       true},
      {"the root", [](const std::string&) { return std::string("/"); }, "/"},
  };
  for (const auto& c : cases) {
    if (c.needs_root && me != 0) {
      continue;
    }
    // A new directory for each case, since names such as a, shared and target are used by several
    // of them.
    const ScratchDir temp;
    const std::string scratch = real_path(temp.path());
    const std::string path = c.plant(scratch);
    const auto resolved = resolve_trusted_path(path);
    if (c.refused) {
      // The text after << is evaluated only when the assertion fails, so `*resolved` is read only
      // when there is a value, and error() below only when there is none.
      ASSERT_FALSE(resolved) << c.what << ": " << *resolved;
      EXPECT_EQ(resolved.error().cause(), with_scratch(c.resolved, scratch)) << c.what;
    } else {
      ASSERT_TRUE(resolved) << c.what << ": " << resolved.error().text();
      EXPECT_EQ(*resolved, with_scratch(c.resolved, scratch)) << c.what;
    }
  }
}

TEST(TrustedPathTest, ARelativePathIsTakenInTheCurrentDirectory) {
  const ScratchDir temp;
  const std::string scratch = real_path(temp.path());
  ASSERT_EQ(::mkdir((scratch + "/d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("d", (scratch + "/link").c_str()), 0);
  const ScopedCurrentDirectory inside(scratch);
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(resolve_trusted_path("link/msg"), scratch + "/d/msg");
  // Goes up out of the scratch directory and back in by its own name, so the .. must be applied to
  // the current directory's path.
  EXPECT_EQ(
      resolve_trusted_path("../" + std::filesystem::path(scratch).filename().string() + "/msg"),
      scratch + "/msg");
}

struct WalkCase {
  const char* what;
  std::string directory;  // below the scratch directory
  int error;              // 0: opened
};

TEST(TrustedPathTest, TheDirectoryIsOpenedWithoutFollowingAnyLink) {
  const ScratchDir temp;
  const std::string scratch = real_path(temp.path());
  ASSERT_EQ(::mkdir((scratch + "/d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((scratch + "/d/e").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("d", (scratch + "/link").c_str()), 0);
  std::ofstream(scratch + "/file") << "x";
  // A file that exists only in d/e, so finding it through a descriptor proves which directory was
  // opened.
  std::ofstream(scratch + "/d/e/mark") << "x";
  // /link/e and /link lead to directories that exist and would open if links were followed, so
  // ELOOP shows that the walk stopped at the link itself.
  const WalkCase cases[] = {
      {"a directory", "/d/e", 0},
      {"with dots and doubled slashes", "//d/./e/../e/", 0},
      {"a link on the way", "/link/e", ELOOP},
      {"a link at the end", "/link", ELOOP},
      {"a missing directory", "/d/none", ENOENT},
      {"a file on the way", "/file/e", ENOTDIR},
  };
  for (const auto& c : cases) {
    // Cleared so that a value left by the case before cannot satisfy the check below.
    errno = 0;
    const int fd = open_directory_no_follow(scratch + c.directory);
    if (c.error != 0) {
      EXPECT_EQ(fd, -1) << c.what;
      EXPECT_EQ(errno, c.error) << c.what;
      continue;
    }
    ASSERT_GE(fd, 0) << c.what << ": " << std::strerror(errno);
    // The descriptor is the directory: its file is there.
    struct stat status {};
    EXPECT_EQ(::fstatat(fd, "mark", &status, 0), 0) << c.what;
    ::close(fd);
  }
  // From inside d, the first descriptor must see the planted file as e/mark, and the second,
  // opened as e, must see the same file as mark.
  const ScopedCurrentDirectory inside(scratch + "/d");
  ASSERT_TRUE(inside.ok());
  const int here = open_directory_no_follow("");
  ASSERT_GE(here, 0);
  struct stat status {};
  EXPECT_EQ(::fstatat(here, "e/mark", &status, 0), 0);
  ::close(here);
  const int relative = open_directory_no_follow("e");
  ASSERT_GE(relative, 0);
  EXPECT_EQ(::fstatat(relative, "mark", &status, 0), 0);
  ::close(relative);
}

}  // namespace
}  // namespace tarnvik
