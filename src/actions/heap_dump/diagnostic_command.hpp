#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "err.hpp"

namespace tarnvik::actions {

// HotSpot's diagnostic commands as jcmd runs them, from inside the process: through the JVM's
// own attach listener, a thread of the JVM that serves the UNIX socket /tmp/.java_pid<pid>.
// GC.heap_dump, the one dumper that compresses (-gz), is not offered through the
// DiagnosticCommand MBean, and HotSpotDiagnosticMXBean.dumpHeap writes plain HPROF only.
// /tmp is shared: whatever is found there may be another user's or another JVM's (one of
// another PID namespace has the same pid), so only a socket of this user served by this very
// process is talked to, and every wait has a bound.

// The listener's socket, where HotSpot puts it whatever java.io.tmpdir says.
std::string attach_socket_path(pid_t pid);
// The file whose presence makes the JVM answer SIGQUIT by starting the listener.
std::string attach_trigger_path(pid_t pid);

// Why the channel did not give a command's answer.
enum class ChannelFault {
  // No listener at the socket's name: nothing there, or a socket of this user that nobody
  // serves. Starting the listener may help.
  NoListener,
  // The JVM did not run the command: the name is another's (another user's file, another
  // process's listener), the listener did not take the request in time (another client holds
  // it), or it refused the command.
  NotRun,
  // The listener took the command, then the connection failed before the whole answer.
  Broken,
};

struct ChannelError {
  ChannelFault fault;
  Error error;
};

template <class T = void>
using ChannelResult = std::expected<T, ChannelError>;

// How long each step on the channel may wait. The listener serves one client at a time: one
// that stalls half-way through its request holds it, and later clients wait in its backlog.
struct ChannelBounds {
  // For a connection while the backlog is full, and for each write.
  std::chrono::milliseconds connect{2000};
  // For the listener to read the request: it does so only once it serves this client.
  std::chrono::milliseconds taken{3000};
  // For the answer once the request is read; none: as long as the command runs (a dump).
  std::optional<std::chrono::milliseconds> answer = std::chrono::milliseconds(5000);
};

// Connects to the listener and checks that this process serves it, then disconnects.
ChannelResult<void> reach_attach_listener(
    pid_t pid, std::chrono::milliseconds patience = ChannelBounds{}.connect);

// Creates the trigger file at `path` so that nothing found at the name can block, redirect or
// keep it: whatever is there goes (a FIFO, a symlink, a socket, a file of another user), except
// a directory or what cannot be removed, which is an Error; a regular file of this user is one
// already, kept as it is. Returns the file created, to remove afterwards; none when one was kept.
Result<std::optional<struct stat>> create_trigger_file(const std::string& path);

// Starts the JVM's attach listener as jcmd does, unless it runs already: makes room at the
// socket's name when a dead socket of this user is there, creates the trigger file, sends
// SIGQUIT (which the JVM then does not answer with a thread dump) and waits up to `patience` for
// the socket to be served by this process; the trigger file is removed again. Refused, sending
// no signal, when the name is another's or a trigger file the JVM would read first is not of
// this user. Only for a JVM that handles SIGQUIT and allows attaching
// (-XX:+DisableAttachMechanism not set): otherwise the signal would print a thread dump, or end
// the process.
Result<void> start_attach_listener(pid_t pid, std::chrono::milliseconds patience);

// Runs one command line ("GC.heap_dump -gz=6 /dumps/heap.hprof.gz") and returns what the
// command printed, each step within its bound. A request the listener refuses is NotRun with
// its words.
ChannelResult<std::string> run_diagnostic_command(pid_t pid, std::string_view command_line,
                                                  const ChannelBounds& bounds);

// How an action reaches the channel; tests give their own.
using DiagnosticCommandCall = ChannelResult<std::string> (*)(pid_t pid,
                                                             std::string_view command_line,
                                                             const ChannelBounds& bounds);
using AttachListenerStart = Result<void> (*)(pid_t pid, std::chrono::milliseconds patience);
using AttachListenerReach = ChannelResult<void> (*)(pid_t pid, std::chrono::milliseconds patience);

// How long the listener may take to start, at VMInit and at the event (2-3 ms measured).
inline constexpr std::chrono::milliseconds ATTACH_LISTENER_PATIENCE{5000};

// A path as one argument of a command line: the command's parser splits at blanks and at "=",
// except inside quotes, which it takes off. A path holding both kinds of quote cannot be passed.
Result<std::string> command_argument(std::string_view path);

}  // namespace tarnvik::actions
