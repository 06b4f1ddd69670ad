#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace tarnvik {

// The files of the JVM's attach mechanism in /tmp that the agent made or found to be its own
// JVM's, so that the process end removes those and no other: in a shared /tmp another JVM (of
// another PID namespace, with the same pid) may own a file of the same name.

// The listener's socket, once it was seen to be served by this process.
void remember_own_attach_socket(pid_t pid, const struct stat& socket) noexcept;
// Removes the socket at its name (/tmp/.java_pid<pid>) if it is the one remembered.
// Allocation-free, for the end.
void remove_own_attach_socket() noexcept;

// The trigger file this process created, until it removes it: should the JVM exit before that,
// its exit removes it.
void remember_own_trigger_file(pid_t pid, const struct stat& trigger) noexcept;
// Removes the trigger file at its name if it is the one remembered, and forgets it.
void remove_own_trigger_file() noexcept;

}  // namespace tarnvik
