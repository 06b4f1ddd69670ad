#include "termination_message.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "fakejvm/recording_output.hpp"
#include "quoted.hpp"
#include "temp_dir.hpp"

namespace tarnvik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using unittest::ScratchDir;

std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TerminationMessageTest, EachWriteReplacesTheWholeFileAndLeavesNothingBeside) {
  const ScratchDir temp;
  const std::string path = temp / "termination-log";
  // A previous run's message, longer than this one's.
  std::ofstream(path) << std::string(5000, 'x');
  fakejvm::RecordingOutput err;
  TerminationMessage message(path, err);

  message.begin(termination_cause("resource exhaustion (3 of count=2 within 10 s)"));
  EXPECT_EQ(content(path),
            "tarnvik ended the JVM: resource exhaustion (3 of count=2 within 10 s)\n");
  message.add("heap dump: \"/dumps/heap.hprof.gz\"\n");
  EXPECT_EQ(content(path),
            "tarnvik ended the JVM: resource exhaustion (3 of count=2 within 10 s)\n"
            "heap dump: \"/dumps/heap.hprof.gz\"\n");
  EXPECT_EQ(temp.entries(), std::vector<std::string>{"termination-log"});
  EXPECT_THAT(err.writes, IsEmpty());
}

TEST(TerminationMessageTest, AtMostTheBytesThePlatformReadsAreWritten) {
  const ScratchDir temp;
  fakejvm::RecordingOutput err;
  TerminationMessage message(temp / "message", err);
  message.begin(std::string(4000, 'a') + "\n");
  message.add(std::string(200, 'b') + "\n");
  const std::string written = content(temp / "message");
  EXPECT_EQ(written.size(), TERMINATION_MESSAGE_MOST_BYTES);
  EXPECT_EQ(written, std::string(4000, 'a') + "\n" + std::string(95, 'b'));
  // Cut between characters, never inside one.
  message.begin(std::string(4095, 'a') + "\xc3\xa9");
  EXPECT_EQ(content(temp / "message"), std::string(4095, 'a'));
  message.begin(std::string(4094, 'a') + "\xc3\xa9" + "z");
  EXPECT_EQ(content(temp / "message"), std::string(4094, 'a') + "\xc3\xa9");
  // Nor inside an escape of the dump's quoted path.
  message.begin(std::string(4075, 'a') + "\n");
  message.add("heap dump: " + quoted_form("/d/caf\xc3\xa9.hprof") + "\n");
  EXPECT_EQ(content(temp / "message"), std::string(4075, 'a') + "\nheap dump: \"/d/caf");
}

// Each unit that may not be split, ending at every byte around the most that is written: a unit
// that would end past it is left out whole.
TEST(TerminationMessageTest, TheCutFallsBetweenCharactersAndEscapes) {
  const char* units[] = {
      "\\xc3", "\\n", "\\\\", "\\\"", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x93\xa6", "b"};
  for (const std::string unit : units) {
    for (std::size_t before = TERMINATION_MESSAGE_MOST_BYTES - unit.size() - 1;
         before < TERMINATION_MESSAGE_MOST_BYTES; ++before) {
      const std::string text = std::string(before, 'a') + unit + "tail";
      const bool fits = before + unit.size() <= TERMINATION_MESSAGE_MOST_BYTES;
      // The text after the unit fills what is left when the unit fits.
      EXPECT_EQ(cut_termination_message(text),
                fits ? text.substr(0, TERMINATION_MESSAGE_MOST_BYTES) : std::string(before, 'a'))
          << quoted_form(unit) << " after " << before;
    }
  }
  // Text within the most is never cut, whatever it ends with.
  for (const std::string& whole : {std::string(4096, 'a'), std::string(4095, 'a') + "\\",
                                   std::string(4094, 'a') + "\xe2\x82", std::string()}) {
    EXPECT_EQ(cut_termination_message(whole), whole);
  }
}

TEST(TerminationMessageTest, AFileThatCannotBeWrittenIsSaidOnceAndTheRestGoesOn) {
  const ScratchDir temp;
  fakejvm::RecordingOutput err;
  TerminationMessage message(temp / "missing/termination-log", err);
  message.begin(termination_cause("GC overhead"));
  message.add("heap dump: \"/d/h.hprof\"\n");
  EXPECT_THAT(
      err.writes,
      ElementsAre("ERROR: tarnvik could not write the termination message to \"" + temp.path() +
                  "/missing/termination-log\": write failed: I/O error: its directory \"" +
                  temp.path() + "/missing\" does not exist\n"));
  EXPECT_THAT(temp.entries(), IsEmpty());
}

TEST(TerminationMessageTest, AFifoWithoutAReaderIsAnErrorNotAWait) {
  const ScratchDir temp;
  const std::string fifo = temp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto written = replace_file_content(fifo, "tarnvik ended the JVM\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(),
            "write failed: I/O error: No such device or address (os error 6)");
}

struct MountCase {
  const char* what;
  bool read_only;
  bool second_name;   // the host file has another name besides
  std::string error;  // empty: written in place
};

// Kubernetes mounts a file of the host over /dev/termination-log: no rename can replace it
// (EBUSY), and the file itself is what is written, or what says why it cannot be.
TEST(TerminationMessageTest, AFileMountedOverThePathIsWrittenInPlace) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "a mount namespace of its own is not allowed here: " << std::strerror(errno);
  }
  const MountCase cases[] = {
      {"writable", false, false, ""},
      {"read-only", true, false, "write failed: I/O error: Read-only file system (os error 30)"},
      {"with a second name", false, true,
       "write failed: I/O error: the file has 2 names, and a write in place would change it "
       "under each of them"},
  };
  const std::string previous = "a previous run's message, longer than the next\n";
  const std::string text = "tarnvik ended the JVM: GC overhead\n";
  for (const auto& c : cases) {
    const ScratchDir temp;
    const std::string host_file = temp / "host-file";
    const std::string path = temp / "termination-log";
    std::ofstream(host_file) << previous;
    std::ofstream(path) << "";
    if (c.second_name) {
      ASSERT_EQ(::link(host_file.c_str(), (temp / "second-name").c_str()), 0);
    }
    ASSERT_EQ(::mount(host_file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    if (c.read_only) {
      ASSERT_EQ(::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                0)
          << std::strerror(errno);
    }

    const auto written = replace_file_content(path, text);
    if (c.error.empty()) {
      ASSERT_TRUE(written) << c.what << ": " << written.error().text();
    } else {
      ASSERT_FALSE(written) << c.what;
      EXPECT_EQ(written.error().text(), c.error) << c.what;
    }
    EXPECT_EQ(::umount(path.c_str()), 0) << c.what;
    EXPECT_EQ(content(host_file), c.error.empty() ? text : previous) << c.what;
    // The new file made for the rename is gone again.
    std::vector<std::string> left{"host-file", "termination-log"};
    if (c.second_name) {
      left.insert(left.begin() + 1, "second-name");
    }
    EXPECT_EQ(temp.entries(), left) << c.what;
  }
}

// Another user than this process's, for files that someone else planted.
constexpr uid_t OTHER_USER = 65534;

// What is found at a name, planted below `directory`; `outside` holds a file "victim" that links
// lead to and a name "not-yet" that dangling links lead to. Returns a descriptor to keep, or -1.
using Plant = std::function<int(const std::string& at, const std::string& outside)>;

int plant_file(const std::string& at, std::optional<uid_t> owner) {
  std::ofstream(at) << "previous\n";
  if (owner) {
    EXPECT_EQ(::chown(at.c_str(), *owner, *owner), 0) << at;
  }
  return -1;
}

int plant_socket(const std::string& at) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_LT(at.size(), sizeof address.sun_path);
  std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  ::close(fd);
  return -1;
}

std::string read_all(int fd) {
  std::string text(8192, '\0');
  const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

std::string read_fifo(int fd) {
  std::string text(8192, '\0');
  const ssize_t got = ::read(fd, text.data(), text.size());
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

struct FoundCase {
  const char* what;
  Plant plant;
  std::string error;  // empty: the path holds the message afterwards, as a file of ours
  // More to check, with the descriptor that `plant` kept and the outside directory.
  std::function<void(int kept, const std::string& outside)> check = {};
  bool needs_root = false;
};

struct Planted {
  mode_t mode = 0;
  ino_t inode = 0;
  off_t size = 0;
};

std::optional<Planted> planted_at(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return Planted{status.st_mode, status.st_ino, status.st_size};
}

bool operator==(const Planted& a, const Planted& b) {
  return a.mode == b.mode && a.inode == b.inode && a.size == b.size;
}

// Whatever the path holds, no write lands outside it: the file a link leads to, and the name a
// dangling one leads to, are left as they were.
void expect_outside_untouched(const std::string& outside, const std::string& what) {
  EXPECT_EQ(content(outside + "/victim"), "victim\n") << what;
  EXPECT_FALSE(planted_at(outside + "/not-yet")) << what;
}

const std::vector<FoundCase>& found_cases() {
  static const std::vector<FoundCase> cases = {
      {"nothing", [](const std::string&, const std::string&) { return -1; }, ""},
      {"a regular file of ours",
       [](const std::string& at, const std::string&) { return plant_file(at, std::nullopt); }, ""},
      {"another user's regular file",
       [](const std::string& at, const std::string&) {
         plant_file(at, OTHER_USER);
         return ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
       },
       "",
       // Replaced, not written: the file that was there keeps its text.
       [](int kept, const std::string&) { EXPECT_EQ(read_all(kept), "previous\n"); }, true},
      {"a regular file with a second name",
       [](const std::string& at, const std::string& outside) {
         plant_file(at, std::nullopt);
         EXPECT_EQ(::link(at.c_str(), (outside + "/second-name").c_str()), 0);
         return -1;
       },
       "",
       [](int, const std::string& outside) {
         EXPECT_EQ(content(outside + "/second-name"), "previous\n");
       }},
      {"a FIFO without a reader",
       [](const std::string& at, const std::string&) {
         EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
         return -1;
       },
       "write failed: I/O error: No such device or address (os error 6)"},
      {"a FIFO with a reader",
       [](const std::string& at, const std::string&) {
         EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
         return ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       },
       "written in place",
       [](int kept, const std::string&) { EXPECT_EQ(read_fifo(kept), "tarnvik ended the JVM\n"); }},
      {"a symbolic link",
       [](const std::string& at, const std::string& outside) {
         EXPECT_EQ(::symlink((outside + "/victim").c_str(), at.c_str()), 0);
         return -1;
       },
       ""},
      {"a dangling symbolic link",
       [](const std::string& at, const std::string& outside) {
         EXPECT_EQ(::symlink((outside + "/not-yet").c_str(), at.c_str()), 0);
         return -1;
       },
       ""},
      {"a directory",
       [](const std::string& at, const std::string&) {
         EXPECT_EQ(::mkdir(at.c_str(), 0700), 0);
         return -1;
       },
       "write failed: I/O error: Is a directory (os error 21)"},
      {"a socket", [](const std::string& at, const std::string&) { return plant_socket(at); },
       "write failed: I/O error: a socket is at that path"},
  };
  return cases;
}

// At the ending, the path's links are not followed any more (those on it at load were resolved
// then): what is found there is replaced, written in place, or refused, never written through.
TEST(TerminationMessageTest, WhatIsFoundAtThePathIsReplacedOrRefusedNeverWrittenThrough) {
  const std::string text = "tarnvik ended the JVM\n";
  for (const auto& c : found_cases()) {
    if (c.needs_root && ::geteuid() != 0) {
      continue;
    }
    const ScratchDir temp;
    ASSERT_EQ(::mkdir((temp / "dir").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((temp / "outside").c_str(), 0700), 0);
    std::ofstream(temp / "outside/victim") << "victim\n";
    const std::string path = temp / "dir/termination-log";
    const int kept = c.plant(path, temp / "outside");
    const auto before = planted_at(path);

    const auto written = replace_file_content(path, text);
    if (c.error.empty()) {
      ASSERT_TRUE(written) << c.what << ": " << written.error().text();
      const auto after = planted_at(path);
      ASSERT_TRUE(after) << c.what;
      EXPECT_TRUE(S_ISREG(after->mode)) << c.what;
      EXPECT_EQ(content(path), text) << c.what;
    } else if (c.error == "written in place") {
      ASSERT_TRUE(written) << c.what << ": " << written.error().text();
      EXPECT_EQ(planted_at(path), before) << c.what;
    } else {
      ASSERT_FALSE(written) << c.what;
      EXPECT_EQ(written.error().text(), c.error) << c.what;
      EXPECT_EQ(planted_at(path), before) << c.what;
    }
    if (c.check) {
      c.check(kept, temp / "outside");
    }
    if (kept >= 0) {
      ::close(kept);
    }
    expect_outside_untouched(temp / "outside", c.what);
    // Nothing left beside it: the new file was renamed or removed.
    EXPECT_EQ(temp.entries().size(),
              4u + (c.what == std::string("a regular file with a second name")))
        << c.what << ": " << ::testing::PrintToString(temp.entries());
  }
}

// A directory on the way that is a link at the ending (the path was resolved at load, or its
// directory did not exist then) is not followed: the write would land where the link leads.
TEST(TerminationMessageTest, ALinkOnTheWayToTheDirectoryIsNotFollowed) {
  const ScratchDir temp;
  ASSERT_EQ(::mkdir((temp / "outside").c_str(), 0700), 0);
  std::ofstream(temp / "outside/victim") << "victim\n";
  ASSERT_EQ(::symlink((temp / "outside").c_str(), (temp / "dir").c_str()), 0);
  const auto written = replace_file_content(temp / "dir/victim", "tarnvik ended the JVM\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(),
            "write failed: I/O error: a symbolic link is on the way to its directory \"" +
                temp.path() + "/dir\", and none found after load is followed");
  expect_outside_untouched(temp / "outside", "a linked directory");
  EXPECT_EQ(temp.entries().size(), 3u);
}

// Whatever is planted at a temporary name is passed over for another name, never opened: not a
// link (that would lead the write elsewhere), not a FIFO (that would hold it), not a file.
TEST(TerminationMessageTest, WhatIsFoundAtATemporaryNameIsLeftAlone) {
  const std::string text = "tarnvik ended the JVM\n";
  for (const auto& c : found_cases()) {
    if (c.needs_root && ::geteuid() != 0) {
      continue;
    }
    if (c.what == std::string("nothing") || c.what == std::string("a FIFO with a reader")) {
      continue;
    }
    const ScratchDir temp;
    ASSERT_EQ(::mkdir((temp / "dir").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((temp / "outside").c_str(), 0700), 0);
    std::ofstream(temp / "outside/victim") << "victim\n";
    const std::string path = temp / "dir/termination-log";
    const std::string planted = temp / "dir/termination-log.planted";
    const int kept = c.plant(planted, temp / "outside");
    const auto before = planted_at(planted);
    int asked = 0;
    const auto names = [&](std::string_view name) {
      return ++asked == 1 ? std::string(name) + ".planted" : random_temporary_name(name);
    };

    const auto written = replace_file_content(path, text, names);
    ASSERT_TRUE(written) << c.what << ": " << written.error().text();
    EXPECT_EQ(content(path), text) << c.what;
    EXPECT_EQ(asked, 2) << c.what;
    EXPECT_EQ(planted_at(planted), before) << c.what;
    if (kept >= 0) {
      EXPECT_EQ(read_all(kept), "previous\n") << c.what;
      ::close(kept);
    }
    expect_outside_untouched(temp / "outside", c.what);
    std::vector<std::string> in_dir;
    for (const auto& entry : std::filesystem::directory_iterator(temp / "dir")) {
      in_dir.push_back(entry.path().filename().string());
    }
    std::sort(in_dir.begin(), in_dir.end());
    EXPECT_EQ(in_dir, (std::vector<std::string>{"termination-log", "termination-log.planted"}))
        << c.what;
  }
}

// Every name taken (only on purpose): no new file, and no planted link followed. A regular file
// already at the path is written in place then, as where the directory takes no new name.
TEST(TerminationMessageTest, WhenEveryTemporaryNameIsTakenNoLinkIsFollowed) {
  for (const bool file_there : {false, true}) {
    const ScratchDir temp;
    const std::string path = temp / "termination-log";
    if (file_there) {
      std::ofstream(path) << "previous\n";
    }
    int asked = 0;
    const auto names = [&](std::string_view name) {
      const std::string taken = std::string(name) + ".taken-" + std::to_string(++asked);
      EXPECT_EQ(::symlink((temp / "victim").c_str(), (temp / taken).c_str()), 0);
      return taken;
    };
    const auto written = replace_file_content(path, "tarnvik ended the JVM\n", names);
    EXPECT_EQ(asked, 8) << file_there;
    if (file_there) {
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_EQ(content(path), "tarnvik ended the JVM\n");
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text(), "write failed: I/O error: File exists (os error 17)");
      EXPECT_FALSE(planted_at(path));
    }
    EXPECT_FALSE(planted_at(temp / "victim")) << file_there;
  }
}

TEST(TerminationMessageTest, TemporaryNamesAreUnpredictable) {
  const std::string first = random_temporary_name("termination-log");
  EXPECT_THAT(first, ::testing::MatchesRegex("termination-log\\.tarnvik-[0-9a-f]{16}"));
  // Not the pid, which is 1 in every container: each name is new.
  std::set<std::string> names{first};
  for (int i = 0; i < 1000; ++i) {
    names.insert(random_temporary_name("termination-log"));
  }
  EXPECT_EQ(names.size(), 1001u);
}

// A link at the path when the agent loads is resolved then: the message goes where it leads,
// and the link stays a link.
TEST(TerminationMessageTest, ALinkAtThePathAtLoadIsWrittenWhereItLeads) {
  const ScratchDir temp;
  char real[PATH_MAX];
  ASSERT_NE(::realpath(temp.path().c_str(), real), nullptr);
  const std::string scratch = real;
  ASSERT_EQ(::mkdir((scratch + "/platform").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("platform/termination-log", (scratch + "/link").c_str()), 0);
  fakejvm::RecordingOutput err;
  auto message = TerminationMessage::resolved_at_load(scratch + "/link", err);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->target(), scratch + "/platform/termination-log");
  // Replaced after load by a link elsewhere: not followed, the link is replaced.
  ASSERT_EQ(::mkdir((scratch + "/elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../elsewhere/file", (scratch + "/platform/termination-log").c_str()), 0);
  message->begin(termination_cause("GC overhead"));
  EXPECT_EQ(content(scratch + "/link"), "tarnvik ended the JVM: GC overhead\n");
  EXPECT_FALSE(planted_at(scratch + "/elsewhere/file"));
  ASSERT_TRUE(planted_at(scratch + "/link"));
  EXPECT_TRUE(S_ISLNK(planted_at(scratch + "/link")->mode));
  EXPECT_THAT(err.writes, IsEmpty());

  // The directory it led to is gone at the ending: the line names both paths.
  std::filesystem::remove_all(scratch + "/platform");
  message->add("heap dump: \"/d/h.hprof\"\n");
  EXPECT_THAT(
      err.writes,
      ElementsAre("ERROR: tarnvik could not write the termination message to \"" + scratch +
                  "/link\" (its link leads to \"" + scratch +
                  "/platform/termination-log\"): write failed: I/O error: its directory \"" +
                  scratch + "/platform\" does not exist\n"));
}

TEST(TerminationMessageTest, ALinkThatIsNotToBeFollowedIsRefusedAtLoadInOneLine) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a link of another user needs root here";
  }
  const ScratchDir temp;
  char real[PATH_MAX];
  ASSERT_NE(::realpath(temp.path().c_str(), real), nullptr);
  const std::string shared = std::string(real) + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::ofstream(std::string(real) + "/victim") << "victim\n";
  ASSERT_EQ(::symlink((std::string(real) + "/victim").c_str(), (shared + "/msg").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/msg").c_str(), OTHER_USER, OTHER_USER), 0);
  fakejvm::RecordingOutput err;
  EXPECT_EQ(TerminationMessage::resolved_at_load(shared + "/msg", err), nullptr);
  EXPECT_THAT(err.writes,
              ElementsAre("ERROR: tarnvik will not write the termination message to \"" + shared +
                          "/msg\": the symbolic link \"" + shared +
                          "/msg\" belongs to uid 65534, in the sticky directory \"" + shared +
                          "\" that anyone may write: a link there is followed only when it "
                          "belongs to this process's user or to the directory's owner\n"));
  EXPECT_EQ(content(std::string(real) + "/victim"), "victim\n");
}

TEST(TerminationMessageTest, AnEmptyCauseStillSaysWhoEndedTheJvm) {
  EXPECT_EQ(termination_cause(""), "tarnvik ended the JVM: its threshold was crossed\n");
}

}  // namespace
}  // namespace tarnvik
