#include "actions/heap_dump/diagnostic_command.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "actions/heap_dump/template_warnings.hpp"
#include "attach_files.hpp"
#include "temp_dir.hpp"

namespace tarnvik::actions {
namespace {

// No process has this id (Linux's pids end at 2^22), and no other test process uses it: ctest
// runs these tests side by side, and each listener's socket must be its own.
const pid_t NO_SUCH_PID = 999'000'000 + ::getpid();

// Serves one connection at the listener's path the way HotSpot's attach listener does: reads
// the request to its last NUL, answers, closes.
class FakeListener {
 public:
  explicit FakeListener(std::string answer) : answer_(std::move(answer)) {
    path_ = attach_socket_path(NO_SUCH_PID);
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 1) == 0;
    server_ = std::thread([this] {
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) {
        return;
      }
      char buffer[1024];
      // Four NULs after the version: the operation and three arguments.
      int nuls = 0;
      while (nuls < 5) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) {
          break;
        }
        request.append(buffer, static_cast<std::size_t>(got));
        nuls = static_cast<int>(std::count(request.begin(), request.end(), '\0'));
      }
      (void)::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  ~FakeListener() {
    ::shutdown(fd_, SHUT_RDWR);
    server_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  std::string request;

 private:
  std::string answer_;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::thread server_;
};

// Short bounds, for the tests whose listener never takes the request.
ChannelBounds short_bounds() {
  ChannelBounds bounds;
  bounds.connect = std::chrono::milliseconds(100);
  bounds.taken = std::chrono::milliseconds(100);
  bounds.answer = std::chrono::milliseconds(100);
  return bounds;
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

TEST(DiagnosticCommandTest, TheCommandGoesAsJcmdSendsItAndItsOutputComesBack) {
  {
    FakeListener listener("");
    ASSERT_TRUE(listener.bound());
    EXPECT_TRUE(reach_attach_listener(NO_SUCH_PID));
    // reach_attach_listener took the one connection the listener serves; a second one
    // gets the answer.
  }
  FakeListener listener(
      "0\nDumping heap to /d/h.hprof.gz ...\nHeap dump file created [42 "
      "bytes in 0.001 secs]\n");
  ASSERT_TRUE(listener.bound());
  const auto output =
      run_diagnostic_command(NO_SUCH_PID, "GC.heap_dump -gz=1 \"/d/h.hprof.gz\"", ChannelBounds{});
  ASSERT_TRUE(output) << output.error().error.text();
  EXPECT_EQ(*output,
            "Dumping heap to /d/h.hprof.gz ...\nHeap dump file created [42 bytes in 0.001 secs]\n");
  EXPECT_EQ(listener.request,
            std::string("1\0jcmd\0GC.heap_dump -gz=1 \"/d/h.hprof.gz\"\0\0\0", 44));
}

TEST(DiagnosticCommandTest, ARefusedRequestIsItsStatusAndFirstWordsAndRanNothing) {
  FakeListener listener("-1\njava.lang.IllegalArgumentException: Unknown argument '-gz'\nmore\n");
  ASSERT_TRUE(listener.bound());
  const auto output = run_diagnostic_command(NO_SUCH_PID, "GC.heap_dump -gz=1 /", ChannelBounds{});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().fault, ChannelFault::NotRun);
  EXPECT_EQ(output.error().error.text(),
            "diagnostic command \"GC.heap_dump -gz=1 /\" failed with status \"-1\": I/O error: "
            "java.lang.IllegalArgumentException: Unknown argument '-gz'");
}

TEST(DiagnosticCommandTest, NoListenerOrADeadOneIsSaidAtOnceAsOneToStartAgain) {
  const std::string path = attach_socket_path(NO_SUCH_PID);
  ::unlink(path.c_str());
  auto reached = reach_attach_listener(NO_SUCH_PID);
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().fault, ChannelFault::NoListener);
  const auto output = run_diagnostic_command(NO_SUCH_PID, "GC.heap_dump /", ChannelBounds{});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().fault, ChannelFault::NoListener);
  EXPECT_EQ(output.error().error.text(),
            "no socket at \"" + path + "\": I/O error: No such file or directory (os error 2)");
  // A socket of this user that nobody serves any more.
  { FakeListener gone(""); }
  const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(dead);
  reached = reach_attach_listener(NO_SUCH_PID);
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().fault, ChannelFault::NoListener);
  EXPECT_EQ(reached.error().error.text(), "no connection to the JVM's attach listener on \"" +
                                              path +
                                              "\": I/O error: Connection refused (os error 111)");
  ::unlink(path.c_str());
}

// A listener that takes connections into its backlog and never serves them, as the JVM's does
// while another client holds it half-way through a request.
TEST(DiagnosticCommandTest, AListenerHeldByAnotherClientRunsNothingWithinTheBound) {
  const std::string path = attach_socket_path(NO_SUCH_PID);
  ::unlink(path.c_str());
  const int held = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto output =
      run_diagnostic_command(NO_SUCH_PID, "GC.heap_dump /d/h.hprof.gz", short_bounds());
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().fault, ChannelFault::NotRun);
  EXPECT_EQ(output.error().error.text(),
            "diagnostic command \"GC.heap_dump /d/h.hprof.gz\" not taken by the JVM's attach "
            "listener: I/O error: it served another client for 100 ms");
  EXPECT_LT(waited, std::chrono::seconds(5));
  // When the listener comes to the connection, it finds the version alone: nothing to run.
  const int connection = ::accept(held, nullptr, nullptr);
  ASSERT_GE(connection, 0);
  std::string request;
  char buffer[256];
  for (ssize_t got; (got = ::read(connection, buffer, sizeof buffer)) > 0;) {
    request.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(request, std::string("1\0", 2));
  ::close(connection);
  // Its backlog full: no connection waits past the bound either.
  const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int filled = 0;
  for (int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
       ::connect(other, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && filled < 16;
       other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    ++filled;
  }
  const auto full = reach_attach_listener(NO_SUCH_PID, std::chrono::milliseconds(100));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().fault, ChannelFault::NotRun);
  EXPECT_EQ(full.error().error.text(),
            "the JVM's attach listener took no connection: I/O error: its backlog stayed full "
            "for 100 ms");
  ::close(filler);
  ::close(held);
  ::unlink(path.c_str());
}

// A listener of the same name served by another process: another JVM's, of another PID
// namespace sharing /tmp. Nothing is sent to it, and the process end leaves its socket.
TEST(DiagnosticCommandTest, AListenerOfAnotherProcessIsNotTalkedTo) {
  const std::string path = attach_socket_path(NO_SUCH_PID);
  ::unlink(path.c_str());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto output = run_diagnostic_command(NO_SUCH_PID, "GC.heap_dump /", short_bounds());
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().fault, ChannelFault::NotRun);
  EXPECT_EQ(output.error().error.text(),
            "the JVM's attach listener cannot be trusted: I/O error: \"" + path +
                "\" is served by process " + std::to_string(other) + ", not by this JVM");
  remove_own_attach_socket();
  EXPECT_TRUE(exists(path));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::unlink(path.c_str());
  ::close(ready[0]);
  ::close(ready[1]);
}

// The JVM would not serve a socket of another user; the agent does not talk to one.
TEST(DiagnosticCommandTest, ASocketOfAnotherUserIsNotTalkedTo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a socket to another user needs root";
  }
  FakeListener listener("0\nHeap dump file created\n");
  ASSERT_TRUE(listener.bound());
  const std::string path = attach_socket_path(NO_SUCH_PID);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  const auto output = run_diagnostic_command(NO_SUCH_PID, "GC.heap_dump /", short_bounds());
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().fault, ChannelFault::NotRun);
  EXPECT_EQ(output.error().error.text(),
            "the JVM's attach listener cannot be trusted: I/O error: a socket of uid 65534 at \"" +
                path + "\", not of this JVM's user");
  EXPECT_TRUE(listener.request.empty());
}

// Once this process served it, the process end removes that socket, and no other of its name.
TEST(DiagnosticCommandTest, TheProcessEndRemovesTheSocketItWasServedOnOnly) {
  const std::string path = attach_socket_path(NO_SUCH_PID);
  {
    FakeListener listener("0\n");
    ASSERT_TRUE(listener.bound());
    ASSERT_TRUE(run_diagnostic_command(NO_SUCH_PID, "VM.version", ChannelBounds{}));
  }
  // Another socket now holds the name.
  FakeListener replaced("0\n");
  ASSERT_TRUE(replaced.bound());
  remove_own_attach_socket();
  EXPECT_TRUE(exists(path));
  ASSERT_TRUE(run_diagnostic_command(NO_SUCH_PID, "VM.version", ChannelBounds{}));
  remove_own_attach_socket();
  EXPECT_FALSE(exists(path));
}

// What is found at the trigger file's name, and what becomes of it: nothing planted there can
// block the open, lead it elsewhere or keep the JVM from starting its listener.
TEST(DiagnosticCommandTest, TheTriggerFileIsCreatedWhateverIsFoundAtItsName) {
  const std::string path = attach_trigger_path(NO_SUCH_PID);
  const unittest::ScratchDir scratch;
  const std::string target = scratch / "target";
  struct Case {
    const char* found;
    std::function<void()> plant;
    bool created;         // a file of this call's own, else the one found is kept
    const char* refusal;  // none: the trigger is there
  };
  const Case cases[] = {
      {"nothing", [] {}, true, nullptr},
      {"a regular file of ours", [&] { std::ofstream(path) << "ours"; }, false, nullptr},
      {"a regular file of another user",
       [&] {
         std::ofstream(path) << "theirs";
         (void)!::chown(path.c_str(), 65534, 65534);
       },
       true, nullptr},
      {"a FIFO", [&] { ::mkfifo(path.c_str(), 0666); }, true, nullptr},
      {"a symbolic link",
       [&] {
         std::ofstream(target) << "target";
         (void)!::symlink(target.c_str(), path.c_str());
       },
       true, nullptr},
      {"a directory", [&] { ::mkdir(path.c_str(), 0700); }, false, "cannot remove a directory"},
      {"a socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         (void)!::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         ::close(fd);
       },
       true, nullptr},
  };
  for (const auto& c : cases) {
    const bool of_another_user = std::string_view(c.found).ends_with("another user");
    if (of_another_user && ::geteuid() != 0) {
      // Giving a file to another user needs root.
      continue;
    }
    std::filesystem::remove_all(path);
    c.plant();
    struct stat before {};
    const bool was_there = ::lstat(path.c_str(), &before) == 0;
    ASSERT_EQ(was_there, std::string_view(c.found) != "nothing") << c.found;
    if (of_another_user) {
      ASSERT_EQ(before.st_uid, 65534u);
    }
    const auto made = create_trigger_file(path);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(made) << c.found;
      EXPECT_THAT(made.error().text(), ::testing::StartsWith(c.refusal)) << c.found;
      continue;
    }
    ASSERT_TRUE(made) << c.found << ": " << made.error().text();
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.found;
    EXPECT_TRUE(S_ISREG(after.st_mode)) << c.found;
    EXPECT_EQ(after.st_uid, ::geteuid()) << c.found;
    EXPECT_EQ(made->has_value(), c.created) << c.found;
    if (c.created) {
      EXPECT_EQ((*made)->st_ino, after.st_ino) << c.found;
      EXPECT_EQ(after.st_mode & 0777, 0600u) << c.found;
      EXPECT_EQ(after.st_size, 0) << c.found;
    } else {
      EXPECT_TRUE(was_there && before.st_ino == after.st_ino) << c.found;
    }
  }
  // The link led nowhere: its target is as it was.
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "target");
  std::filesystem::remove_all(path);
}

// Starting the listener sends no signal where the JVM would answer it with a thread dump, and
// leaves no trigger file behind. No JVM has this pid: nothing starts.
TEST(DiagnosticCommandTest, TheListenerIsStartedOnlyWhereTheSignalCannotPrintAThreadDump) {
  const std::string trigger = attach_trigger_path(NO_SUCH_PID);
  const std::string socket = attach_socket_path(NO_SUCH_PID);
  std::filesystem::remove_all(trigger);
  ::unlink(socket.c_str());
  constexpr std::chrono::milliseconds PATIENCE{50};
  auto started = start_attach_listener(NO_SUCH_PID, PATIENCE);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "the JVM's attach listener did not start: I/O error: no answer "
            "on \"" +
                socket + "\" within 50 ms");
  EXPECT_FALSE(exists(trigger));
  // A dead socket of this user is removed first: the JVM starts again only on a free name.
  {
    const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(dead);
  }
  started = start_attach_listener(NO_SUCH_PID, PATIENCE);
  ASSERT_FALSE(started);
  EXPECT_FALSE(exists(socket));
  // A trigger file of another user in the working directory, which the JVM reads first.
  if (::geteuid() == 0) {
    const unittest::ScratchDir scratch;
    const unittest::ScopedCurrentDirectory in(scratch.path());
    ASSERT_TRUE(in.ok());
    const std::string local = ".attach_pid" + std::to_string(NO_SUCH_PID);
    std::ofstream(local) << "theirs";
    ASSERT_EQ(::chown(local.c_str(), 65534, 65534), 0);
    started = start_attach_listener(NO_SUCH_PID, PATIENCE);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(),
              "the JVM's attach listener cannot be started: I/O error: a file of uid 65534 at \"" +
                  local + "\" in the working directory, which the JVM reads first");
    EXPECT_FALSE(exists(trigger));
  }
  // A listener that this process serves runs already: nothing is created, no signal sent.
  {
    FakeListener ours("");
    ASSERT_TRUE(ours.bound());
    EXPECT_TRUE(start_attach_listener(NO_SUCH_PID, PATIENCE));
    EXPECT_FALSE(exists(trigger));
  }
}

TEST(DiagnosticCommandTest, APathIsQuotedSoThatBlanksAndEqualsSignsStayInIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"/d/heap.hprof.gz", "\"/d/heap.hprof.gz\""},
      {"/d/a b=c/heap.hprof.gz", "\"/d/a b=c/heap.hprof.gz\""},
      {"/d/\"x\"/heap.hprof.gz", "'/d/\"x\"/heap.hprof.gz'"},
      {"/d/it's/heap.hprof.gz", "\"/d/it's/heap.hprof.gz\""},
  };
  for (const auto& [path, argument] : cases) {
    const auto quoted = command_argument(path);
    ASSERT_TRUE(quoted) << path;
    EXPECT_EQ(*quoted, argument);
  }
  for (const char* path : {"/d/it's \"x\".hprof.gz", "/d/heap\\", "/d/a\nGC.run\n.hprof.gz"}) {
    const auto quoted = command_argument(path);
    ASSERT_FALSE(quoted) << path;
    EXPECT_EQ(quoted.error().kind(), ErrorKind::Io);
  }
}

TEST(TemplateWarningTest, PercentPIsNamedAtLoadUnlessItIsALiteral) {
  const std::pair<const char*, bool> cases[] = {
      {"/dumps/%p-%Y%m%d.hprof", true}, {"/dumps/heap-%Y%m%d-%H%M%S.hprof", false},
      {"/dumps/%%p.hprof", false},      {"/dumps/%%%p.hprof", true},
      {"/dumps/%P.hprof", false},       {"/dumps/p%", false},
  };
  for (const auto& [path_template, warned] : cases) {
    const auto warning = template_warning(path_template);
    EXPECT_EQ(warning.has_value(), warned) << path_template;
  }
  EXPECT_EQ(*template_warning("/d/%p.hprof"),
            "WARNING: tarnvik expands %p in heapDumpPath \"/d/%p.hprof\" to AM or PM, as strftime "
            "does, not to the process id: JVMs of the same half-day get the same name, and the "
            "JVM refuses to overwrite a dump; use %s, or the pod's name, to keep them apart\n");
}

}  // namespace
}  // namespace tarnvik::actions
