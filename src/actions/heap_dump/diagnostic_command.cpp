#include "actions/heap_dump/diagnostic_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "output.hpp"
#include "quoted.hpp"

namespace tarnvik::actions {
namespace {

constexpr std::chrono::milliseconds LISTENER_POLL{2};

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A socket connected to the listener, or minus the errno of the step that failed.
int connect_listener(pid_t pid) {
  const std::string path = attach_socket_path(pid);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return -ENAMETOOLONG;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -errno;
  }
  int connected = 0;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

}  // namespace

std::string attach_socket_path(pid_t pid) {
  return "/tmp/.java_pid" + std::to_string(pid);
}

std::string attach_trigger_path(pid_t pid) {
  return "/tmp/.attach_pid" + std::to_string(pid);
}

bool attach_listener_answers(pid_t pid) {
  const Descriptor connection(connect_listener(pid));
  return connection.get() >= 0;
}

Result<void> start_attach_listener(pid_t pid, std::chrono::milliseconds patience) {
  if (attach_listener_answers(pid)) {
    return {};
  }
  const std::string trigger = attach_trigger_path(pid);
  const int fd = ::open(trigger.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(
        Error::io("failed to create the attach trigger file " + quoted_form(trigger), errno));
  }
  ::close(fd);
  // The JVM's signal dispatcher finds the file and starts its listener instead of printing the
  // thread dump.
  (void)::kill(pid, SIGQUIT);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool answers = attach_listener_answers(pid);
  while (!answers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(LISTENER_POLL);
    answers = attach_listener_answers(pid);
  }
  (void)::unlink(trigger.c_str());
  if (!answers) {
    return std::unexpected(
        Error::io_described("the JVM's attach listener did not start",
                            "no answer on " + quoted_form(attach_socket_path(pid)) + " within " +
                                std::to_string(patience.count()) + " ms"));
  }
  return {};
}

Result<std::string> run_diagnostic_command(pid_t pid, std::string_view command_line) {
  const std::string what = "diagnostic command " + quoted_form(command_line);
  const Descriptor connection(connect_listener(pid));
  if (connection.get() < 0) {
    return std::unexpected(
        Error::io(what + " not sent to the JVM's attach listener", -connection.get()));
  }
  // Protocol 1, which every HotSpot listener takes: the version, the operation and three
  // arguments, each ended by a NUL.
  std::string request("1\0jcmd\0", 7);
  request += command_line;
  request.append(3, '\0');
  if (const int error = write_all(connection.get(), request); error != 0) {
    return std::unexpected(Error::io_described(
        what + " not sent to the JVM's attach listener",
        error > 0 ? os_error_text(error) : std::string("the socket took nothing")));
  }
  // The listener answers once the command is done: its status line, then the command's output,
  // then it closes the connection.
  std::string answer;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(connection.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(Error::io(what + " gave no answer", errno));
    }
    if (got == 0) {
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t end_of_status = answer.find('\n');
  const std::string status = answer.substr(0, end_of_status);
  std::string output = end_of_status == std::string::npos ? "" : answer.substr(end_of_status + 1);
  if (status != "0") {
    std::string said = output.substr(0, output.find('\n'));
    return std::unexpected(Error::io_described(
        what + " failed with status " + quoted_form(status),
        said.empty() ? std::string("the JVM said nothing more") : std::move(said)));
  }
  return output;
}

Result<std::string> command_argument(std::string_view path) {
  // The parser ends a quoted text at the first matching quote that no backslash precedes.
  const bool has_double = path.find('"') != std::string_view::npos;
  const bool has_single = path.find('\'') != std::string_view::npos;
  // A backslash at the end would keep the closing quote from ending it, and the JVM takes a
  // line break as the end of one command and the start of another.
  const bool breaks_line = path.find_first_of("\n\r") != std::string_view::npos;
  if ((has_double && has_single) || path.ends_with('\\') || breaks_line) {
    return std::unexpected(Error::io_described(
        "the path " + quoted_form(path) + " cannot be given to the JVM's GC.heap_dump",
        "it holds both kinds of quote, a line break, or ends in a backslash"));
  }
  const char quote = has_double ? '\'' : '"';
  return std::string(1, quote) + std::string(path) + quote;
}

}  // namespace tarnvik::actions
