#include "actions/heap_dump/diagnostic_command.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "attach_files.hpp"
#include "quoted.hpp"

namespace tarnvik::actions {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait on the listener looks again.
constexpr std::chrono::milliseconds LISTENER_POLL{2};
constexpr std::chrono::milliseconds TAKEN_POLL{1};

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<ChannelError> fault(ChannelFault kind, Error error) {
  return std::unexpected(ChannelError{kind, std::move(error)});
}

int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string milliseconds_text(std::chrono::milliseconds duration) {
  return std::to_string(duration.count()) + " ms";
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string kind_of(const struct stat& status) {
  switch (status.st_mode & S_IFMT) {
    case S_IFREG:
      return "file";
    case S_IFIFO:
      return "FIFO";
    case S_IFLNK:
      return "symbolic link";
    case S_IFSOCK:
      return "socket";
    case S_IFDIR:
      return "directory";
    default:
      return "special file";
  }
}

std::string found_text(const struct stat& status, const std::string& path) {
  return "a " + kind_of(status) + " of uid " + std::to_string(status.st_uid) + " at " +
         quoted_form(path);
}

// What is at the socket's name, if it is this user's: a listener of another user (another
// container's JVM as root, say) is never talked to, and the JVM itself would refuse to serve it.
ChannelResult<struct stat> socket_at_name(const std::string& path) {
  struct stat found {};
  if (::lstat(path.c_str(), &found) != 0) {
    const int error = errno;
    return fault(error == ENOENT ? ChannelFault::NoListener : ChannelFault::NotRun,
                 Error::io("no socket at " + quoted_form(path), error));
  }
  if (found.st_uid != ::geteuid()) {
    return fault(ChannelFault::NotRun,
                 Error::io_described("the JVM's attach listener cannot be trusted",
                                     found_text(found, path) + ", not of this JVM's user"));
  }
  if (!S_ISSOCK(found.st_mode)) {
    return fault(ChannelFault::NoListener,
                 Error::io_described("no socket at " + quoted_form(path), found_text(found, path)));
  }
  return found;
}

// A socket connected to the listener that this very process serves. A listener of the same
// name in another PID namespace (a pod's containers sharing /tmp, each JVM process 1) shows
// another pid, or 0.
ChannelResult<Descriptor> connect_own_listener(pid_t pid, std::chrono::milliseconds patience) {
  const std::string path = attach_socket_path(pid);
  auto found = socket_at_name(path);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return fault(ChannelFault::NotRun,
                 Error::io("no socket at " + quoted_form(path), ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Descriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (connection.get() < 0) {
    return fault(ChannelFault::NotRun, Error::io("no socket for the JVM's attach listener", errno));
  }
  // Non-blocking, a connection to a listener whose backlog is full fails at once (EAGAIN)
  // instead of waiting for room.
  const auto deadline = Clock::now() + patience;
  while (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
         0) {
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (error == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(LISTENER_POLL);
      continue;
    }
    if (error == EAGAIN) {
      return fault(
          ChannelFault::NotRun,
          Error::io_described("the JVM's attach listener took no connection",
                              "its backlog stayed full for " + milliseconds_text(patience)));
    }
    return fault(
        error == ECONNREFUSED || error == ENOENT ? ChannelFault::NoListener : ChannelFault::NotRun,
        Error::io("no connection to the JVM's attach listener on " + quoted_form(path), error));
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return fault(
        ChannelFault::NotRun,
        Error::io("the JVM's attach listener cannot be trusted: its process is unknown", errno));
  }
  if (peer.pid != ::getpid()) {
    return fault(
        ChannelFault::NotRun,
        Error::io_described(
            "the JVM's attach listener cannot be trusted",
            quoted_form(path) + " is served by process " + std::to_string(peer.pid) +
                (peer.pid == 0 ? " (one of another PID namespace)" : "") + ", not by this JVM"));
  }
  // The file connected to is the one looked at; the process end removes this one only.
  struct stat after {};
  if (::lstat(path.c_str(), &after) == 0 && same_file(after, *found)) {
    remember_own_attach_socket(pid, after);
  }
  return connection;
}

// Sends all of `data` by the deadline; the peer closing the connection raises no SIGPIPE.
ChannelResult<void> send_by(int fd, std::string_view data, Clock::time_point deadline,
                            std::chrono::milliseconds patience, const std::string& what) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    const int error = sent < 0 ? errno : EAGAIN;
    if (error == EINTR) {
      continue;
    }
    if (error != EAGAIN) {
      return fault(ChannelFault::NotRun,
                   Error::io(what + " not sent to the JVM's attach listener", error));
    }
    const int left = milliseconds_left(deadline);
    pollfd writable{fd, POLLOUT, 0};
    if (left == 0 || (::poll(&writable, 1, left) == 0 && milliseconds_left(deadline) == 0)) {
      return fault(
          ChannelFault::NotRun,
          Error::io_described(what + " not sent to the JVM's attach listener",
                              "the socket took nothing for " + milliseconds_text(patience)));
    }
  }
  return {};
}

// Waits until the listener has read everything sent: the kernel counts the bytes of a UNIX
// socket as unsent until the peer has read them (SIOCOUTQ). The listener reads only the client
// it serves, so this is when it has begun to serve this one.
ChannelResult<void> wait_until_read(int fd, std::chrono::milliseconds patience,
                                    const std::string& what) {
  const auto deadline = Clock::now() + patience;
  while (true) {
    int unread = 0;
    if (::ioctl(fd, SIOCOUTQ, &unread) != 0) {
      return fault(ChannelFault::NotRun,
                   Error::io(what + " not taken by the JVM's attach listener", errno));
    }
    if (unread == 0) {
      return {};
    }
    if (Clock::now() >= deadline) {
      return fault(
          ChannelFault::NotRun,
          Error::io_described(what + " not taken by the JVM's attach listener",
                              "it served another client for " + milliseconds_text(patience)));
    }
    std::this_thread::sleep_for(TAKEN_POLL);
  }
}

}  // namespace

std::string attach_socket_path(pid_t pid) {
  return "/tmp/.java_pid" + std::to_string(pid);
}

std::string attach_trigger_path(pid_t pid) {
  return "/tmp/.attach_pid" + std::to_string(pid);
}

ChannelResult<void> reach_attach_listener(pid_t pid, std::chrono::milliseconds patience) {
  auto connection = connect_own_listener(pid, patience);
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return {};
}

Result<std::optional<struct stat>> create_trigger_file(const std::string& path) {
  struct stat found {};
  if (::lstat(path.c_str(), &found) == 0) {
    if (S_ISREG(found.st_mode) && found.st_uid == ::geteuid()) {
      return std::nullopt;
    }
    // A FIFO would block the open, a symlink lead elsewhere, a file of another user keep the
    // JVM from starting its listener (it prints a thread dump instead).
    if (S_ISDIR(found.st_mode) || ::unlink(path.c_str()) != 0) {
      return std::unexpected(Error::io("cannot remove " + found_text(found, path),
                                       S_ISDIR(found.st_mode) ? EISDIR : errno));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(Error::io("cannot look at " + quoted_form(path), errno));
  }
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        Error::io("failed to create the attach trigger file " + quoted_form(path), errno));
  }
  const Descriptor file(fd);
  struct stat made {};
  if (::fstat(fd, &made) != 0 || !S_ISREG(made.st_mode) || made.st_uid != ::geteuid()) {
    return std::unexpected(
        Error::io_described("failed to create the attach trigger file " + quoted_form(path),
                            "what was opened is not a regular file of this user"));
  }
  return made;
}

Result<void> start_attach_listener(pid_t pid, std::chrono::milliseconds patience) {
  const ChannelBounds bounds;
  auto reached = reach_attach_listener(pid, bounds.connect);
  if (reached) {
    return {};
  }
  if (reached.error().fault != ChannelFault::NoListener) {
    return std::unexpected(std::move(reached.error().error));
  }
  // The JVM starts its listener again only when the socket's name is free: a dead socket of
  // this user there goes first (of another user, socket_at_name refused it).
  const std::string socket = attach_socket_path(pid);
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        Error::io("cannot remove the dead socket " + quoted_form(socket), errno));
  }
  // The JVM reads the trigger file in its working directory first, and one of another user
  // there keeps it from looking in /tmp: the signal would print a thread dump.
  const std::string local = ".attach_pid" + std::to_string(pid);
  struct stat status {};
  if (::stat(local.c_str(), &status) == 0 && status.st_uid != ::geteuid() && status.st_uid != 0) {
    return std::unexpected(Error::io_described(
        "the JVM's attach listener cannot be started",
        found_text(status, local) + " in the working directory, which the JVM reads first"));
  }
  const std::string trigger = attach_trigger_path(pid);
  TARNVIK_TRY(created, create_trigger_file(trigger));
  if (*created) {
    remember_own_trigger_file(pid, **created);
  }
  // The JVM's signal dispatcher finds the file and starts its listener instead of printing the
  // thread dump.
  (void)::kill(pid, SIGQUIT);
  const auto deadline = Clock::now() + patience;
  reached = reach_attach_listener(pid, bounds.connect);
  while (!reached && reached.error().fault == ChannelFault::NoListener && Clock::now() < deadline) {
    std::this_thread::sleep_for(LISTENER_POLL);
    reached = reach_attach_listener(pid, bounds.connect);
  }
  if (*created) {
    remove_own_trigger_file();
  }
  if (!reached && reached.error().fault != ChannelFault::NoListener) {
    return std::unexpected(std::move(reached.error().error));
  }
  if (!reached) {
    return std::unexpected(Error::io_described(
        "the JVM's attach listener did not start",
        "no answer on " + quoted_form(socket) + " within " + milliseconds_text(patience)));
  }
  return {};
}

ChannelResult<std::string> run_diagnostic_command(pid_t pid, std::string_view command_line,
                                                  const ChannelBounds& bounds) {
  const std::string what = "diagnostic command " + quoted_form(command_line);
  auto connection = connect_own_listener(pid, bounds.connect);
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  const int fd = connection->get();
  // Protocol 1, which every HotSpot listener takes: the version, the operation and three
  // arguments, each ended by a NUL. The version goes first, alone: once the listener has read
  // it, it serves this connection. Given up before that, the listener finds only the version
  // when it comes to it, and runs nothing.
  const std::string_view version("1\0", 2);
  std::string rest("jcmd\0", 5);
  rest += command_line;
  rest.append(3, '\0');
  if (auto sent = send_by(fd, version, Clock::now() + bounds.connect, bounds.connect, what);
      !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  if (auto taken = wait_until_read(fd, bounds.taken, what); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  if (auto sent = send_by(fd, rest, Clock::now() + bounds.connect, bounds.connect, what); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  // The listener answers once the command is done: its status line, then the command's output,
  // then it closes the connection.
  const auto deadline = Clock::now() + bounds.answer.value_or(std::chrono::milliseconds(0));
  std::string answer;
  char buffer[4096];
  while (true) {
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, bounds.answer ? milliseconds_left(deadline) : -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      return fault(ChannelFault::Broken,
                   Error::io_described(what + " gave no answer",
                                       "none within " + milliseconds_text(*bounds.answer)));
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return fault(ChannelFault::Broken, Error::io(what + " gave no answer", errno));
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
    return fault(ChannelFault::NotRun,
                 Error::io_described(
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
