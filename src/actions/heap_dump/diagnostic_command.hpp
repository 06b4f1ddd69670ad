#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "err.hpp"

namespace tarnvik::actions {

// HotSpot's diagnostic commands as jcmd runs them, from inside the process: through the JVM's
// own attach listener, a thread of the JVM that serves the UNIX socket /tmp/.java_pid<pid>.
// GC.heap_dump, the one dumper that compresses (-gz), is not offered through the
// DiagnosticCommand MBean, and HotSpotDiagnosticMXBean.dumpHeap writes plain HPROF only.

// The listener's socket, where HotSpot puts it whatever java.io.tmpdir says.
std::string attach_socket_path(pid_t pid);
// The file whose presence makes the JVM answer SIGQUIT by starting the listener.
std::string attach_trigger_path(pid_t pid);

// Whether the listener takes a connection now.
bool attach_listener_answers(pid_t pid);

// Starts the JVM's attach listener as jcmd does, unless it runs already: creates the trigger
// file, sends SIGQUIT (which the JVM then does not answer with a thread dump) and waits up to
// `patience` for the socket to take a connection; the trigger file is removed again. Only for a
// JVM that handles SIGQUIT and allows attaching (-XX:+DisableAttachMechanism not set): otherwise
// the signal would print a thread dump, or end the process.
Result<void> start_attach_listener(pid_t pid, std::chrono::milliseconds patience);

// Runs one command line ("GC.heap_dump -gz=6 /dumps/heap.hprof.gz") and returns what the
// command printed. The answer comes when the command has finished, however long a dump takes:
// the ending's deadline bounds the wait. A request the listener refuses is an Error with its
// words.
Result<std::string> run_diagnostic_command(pid_t pid, std::string_view command_line);

// A path as one argument of a command line: the command's parser splits at blanks and at "=",
// except inside quotes, which it takes off. A path holding both kinds of quote cannot be passed.
Result<std::string> command_argument(std::string_view path);

}  // namespace tarnvik::actions
