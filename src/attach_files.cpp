#include "attach_files.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tarnvik {
namespace {

std::uint64_t change_time_ns(const struct stat& status) noexcept {
  return static_cast<std::uint64_t>(status.st_ctim.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(status.st_ctim.tv_nsec);
}

// A file's device, inode and change time (a freed inode's number is given to the next file),
// and the pid its name holds; an inode of 0 is none.
struct FileId {
  std::atomic<std::uint64_t> device{0};
  std::atomic<std::uint64_t> inode{0};
  std::atomic<std::uint64_t> changed{0};
  std::atomic<int> pid{0};

  void set(pid_t of, const struct stat& status) noexcept {
    inode.store(0, std::memory_order_release);
    pid.store(static_cast<int>(of), std::memory_order_release);
    device.store(status.st_dev, std::memory_order_release);
    changed.store(change_time_ns(status), std::memory_order_release);
    inode.store(status.st_ino, std::memory_order_release);
  }
  bool matches(const struct stat& status) const noexcept {
    const std::uint64_t known = inode.load(std::memory_order_acquire);
    return known != 0 && known == status.st_ino &&
           device.load(std::memory_order_acquire) == status.st_dev &&
           changed.load(std::memory_order_acquire) == change_time_ns(status);
  }
};

FileId own_socket;
FileId own_trigger;

// Unlinks the file `id` names if it is still at its name, `format` with its pid.
void unlink_if_same(const char* format, const FileId& id, mode_t type) noexcept {
  if (id.inode.load(std::memory_order_acquire) == 0) {
    return;
  }
  char path[64];
  (void)std::snprintf(path, sizeof path, format, id.pid.load(std::memory_order_acquire));
  struct stat found {};
  if (::lstat(path, &found) == 0 && (found.st_mode & S_IFMT) == type && id.matches(found)) {
    (void)::unlink(path);
  }
}

void remove_trigger_at_exit() {
  remove_own_trigger_file();
}

}  // namespace

void remember_own_attach_socket(pid_t pid, const struct stat& socket) noexcept {
  own_socket.set(pid, socket);
}

void remove_own_attach_socket() noexcept {
  unlink_if_same("/tmp/.java_pid%d", own_socket, S_IFSOCK);
}

void remember_own_trigger_file(pid_t pid, const struct stat& trigger) noexcept {
  // The JVM may exit before the file is removed: its exit removes it then.
  static const bool registered = std::atexit(&remove_trigger_at_exit) == 0;
  (void)registered;
  own_trigger.set(pid, trigger);
}

void remove_own_trigger_file() noexcept {
  unlink_if_same("/tmp/.attach_pid%d", own_trigger, S_IFREG);
  own_trigger.inode.store(0, std::memory_order_release);
}

}  // namespace tarnvik
