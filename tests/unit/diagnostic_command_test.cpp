#include "actions/heap_dump/diagnostic_command.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "actions/heap_dump/template_warnings.hpp"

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

TEST(DiagnosticCommandTest, TheCommandGoesAsJcmdSendsItAndItsOutputComesBack) {
  std::string answer;
  {
    FakeListener listener(
        "0\nDumping heap to /d/h.hprof.gz ...\nHeap dump file created [42 "
        "bytes in 0.001 secs]\n");
    ASSERT_TRUE(listener.bound());
    EXPECT_TRUE(attach_listener_answers(NO_SUCH_PID));
    // attach_listener_answers took the one connection the listener serves; a second one
    // gets the answer.
  }
  FakeListener listener(
      "0\nDumping heap to /d/h.hprof.gz ...\nHeap dump file created [42 "
      "bytes in 0.001 secs]\n");
  ASSERT_TRUE(listener.bound());
  const auto output = run_diagnostic_command(NO_SUCH_PID, "GC.heap_dump -gz=1 \"/d/h.hprof.gz\"");
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(*output,
            "Dumping heap to /d/h.hprof.gz ...\nHeap dump file created [42 bytes in 0.001 secs]\n");
  EXPECT_EQ(listener.request,
            std::string("1\0jcmd\0GC.heap_dump -gz=1 \"/d/h.hprof.gz\"\0\0\0", 44));
}

TEST(DiagnosticCommandTest, ARefusedRequestIsItsStatusAndFirstWords) {
  FakeListener listener("-1\njava.lang.IllegalArgumentException: Unknown argument '-gz'\nmore\n");
  ASSERT_TRUE(listener.bound());
  const auto output = run_diagnostic_command(NO_SUCH_PID, "GC.heap_dump -gz=1 /");
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().text(),
            "diagnostic command \"GC.heap_dump -gz=1 /\" failed with status \"-1\": I/O error: "
            "java.lang.IllegalArgumentException: Unknown argument '-gz'");
}

TEST(DiagnosticCommandTest, NoListenerIsAnErrorAtOnce) {
  ::unlink(attach_socket_path(NO_SUCH_PID).c_str());
  EXPECT_FALSE(attach_listener_answers(NO_SUCH_PID));
  const auto output = run_diagnostic_command(NO_SUCH_PID, "GC.heap_dump /");
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().text(),
            "diagnostic command \"GC.heap_dump /\" not sent to the JVM's attach listener: I/O "
            "error: No such file or directory (os error 2)");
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
