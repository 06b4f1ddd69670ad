/*
 * Walks paths one name at a time, judging symbolic links itself instead of leaving them to the
 * kernel. resolve_trusted_path keeps two stacks: the names still to walk and the names resolved so
 * far. A link that link_refusal lets pass is replaced by the names of its target, which go back on
 * the first stack and are walked in turn. open_directory_no_follow opens each name relative to the
 * descriptor of the one before, and accepts no link at all.
 */
#include "trusted_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "quoted.hpp"

namespace tarnvik {
namespace {

// As the kernel's MAXSYMLINKS.
constexpr int MOST_LINKS = 40;
// statfs(2)'s f_type of procfs.
constexpr long PROC_FILESYSTEM = 0x9fa0;

std::string joined(const std::vector<std::string>& components) {
  if (components.empty()) {
    return "/";
  }
  std::string path;
  for (const std::string& component : components) {
    path += '/';
    path += component;
  }
  return path;
}

// Pushes the components of `path` so that the first is popped first.
void push_components(std::vector<std::string>& pending, std::string_view path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    // After the last slash find returns npos, which min turns into the end of the path. Empty
    // names are skipped, so "/a//b/" gives a and b.
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) {
      components.emplace_back(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  pending.insert(pending.end(), components.rbegin(), components.rend());
}

std::string current_directory() {
  std::string buffer(256, '\0');
  // ERANGE means that the path and its NUL do not fit, so the buffer doubles and getcwd is asked
  // again.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

// Why the link may not be followed; empty when it may.
std::string link_refusal(const std::string& link, const struct stat& link_status,
                         const std::string& directory) {
  struct statfs filesystem {};
  if (::statfs(directory.c_str(), &filesystem) == 0 && filesystem.f_type == PROC_FILESYSTEM) {
    return "the symbolic link " + quoted_form(link) +
           " is one of /proc, which leads to an open descriptor's file rather than to a name";
  }
  struct stat directory_status {};
  if (::stat(directory.c_str(), &directory_status) != 0) {
    return {};
  }
  // Both bits are needed, as in a directory of mode 1777; one that anyone may write but that is
  // not sticky does not count.
  const bool shared =
      (directory_status.st_mode & S_ISVTX) != 0 && (directory_status.st_mode & S_IWOTH) != 0;
  if (!shared || link_status.st_uid == ::geteuid() ||
      link_status.st_uid == directory_status.st_uid) {
    return {};
  }
  return "the symbolic link " + quoted_form(link) + " belongs to uid " +
         std::to_string(link_status.st_uid) + ", in the sticky directory " +
         quoted_form(directory) +
         " that anyone may write: a link there is followed only when it belongs to this "
         "process's user or to the directory's owner";
}

// readlink cuts a long target without an error and adds no NUL. Only a result shorter than the
// buffer is known to be whole; one that fills it is read again into twice the room. An empty
// result means that readlink failed.
std::string read_link(const std::string& link, std::size_t size_hint) {
  std::string target(size_hint + 1, '\0');
  while (true) {
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) {
      return {};
    }
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

Result<std::string> resolve_trusted_path(std::string_view path) {
  std::vector<std::string> resolved;
  std::vector<std::string> pending;
  push_components(pending, path);
  if (!path.starts_with('/')) {
    // Pushed last, so the current directory's names are popped before those of the relative path.
    push_components(pending, current_directory());
  }
  int links = 0;
  bool unread = false;  // a name could not be read: the rest stays as named
  while (!pending.empty()) {
    std::string component = std::move(pending.back());
    pending.pop_back();
    if (component == ".") {
      continue;
    }
    // Past an unreadable name even ".." is kept as text: that name could not be checked for being
    // a link, so its parent is unknown.
    if (unread) {
      resolved.push_back(std::move(component));
      continue;
    }
    if (component == "..") {
      // At the root ".." stays at the root. Elsewhere the last resolved name is no link, so
      // dropping it gives the real parent.
      if (!resolved.empty()) {
        resolved.pop_back();
      }
      continue;
    }
    const std::string directory = joined(resolved);
    resolved.push_back(std::move(component));
    const std::string candidate = joined(resolved);
    struct stat status {};
    if (::lstat(candidate.c_str(), &status) != 0) {
      unread = true;
      continue;
    }
    if (!S_ISLNK(status.st_mode)) {
      continue;
    }
    // Counted over the whole path, since two links that lead to each other would refill pending
    // without end. The 40th link is still followed, the 41st is an error.
    if (++links > MOST_LINKS) {
      return std::unexpected(
          Error::io_described("cannot resolve the symbolic links of " + quoted_form(path),
                              "more than " + std::to_string(MOST_LINKS) +
                                  " symbolic links on the way, a loop most likely"));
    }
    if (std::string refusal = link_refusal(candidate, status, directory); !refusal.empty()) {
      return std::unexpected(Error::io_described(
          "cannot resolve the symbolic links of " + quoted_form(path), std::move(refusal)));
    }
    const std::string target = read_link(candidate, static_cast<std::size_t>(status.st_size));
    if (target.empty()) {
      // Gone between lstat and readlink: the name stays as named, for the write to find.
      unread = true;
      continue;
    }
    // The target takes the link's place: if /a/l leads to ../b, l is popped here, the ".." then
    // pops a, and the result is /b. An absolute target starts again from the root.
    resolved.pop_back();
    if (target.starts_with('/')) {
      resolved.clear();
    }
    push_components(pending, target);
  }
  return joined(resolved);
}

int open_directory_no_follow(std::string_view directory) {
  int fd = ::open(directory.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::size_t start = 0;
  while (fd >= 0 && start < directory.size()) {
    const std::size_t slash = std::min(directory.find('/', start), directory.size());
    const std::string component(directory.substr(start, slash - start));
    start = slash + 1;
    if (component.empty() || component == ".") {
      continue;
    }
    // O_PATH|O_NOFOLLOW opens a link itself rather than failing: fstat tells.
    const int next = ::openat(fd, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    // Saved before the parent is closed, as close may change errno.
    int error = next < 0 ? errno : 0;
    struct stat status {};
    if (next >= 0 && ::fstat(next, &status) != 0) {
      error = errno;
    } else if (next >= 0 && !S_ISDIR(status.st_mode)) {
      error = S_ISLNK(status.st_mode) ? ELOOP : ENOTDIR;
    }
    ::close(fd);
    fd = next;
    if (error != 0) {
      if (next >= 0) {
        ::close(next);
      }
      // Set after the last close for the same reason, so the caller sees why the walk stopped.
      errno = error;
      return -1;
    }
  }
  return fd;
}

}  // namespace tarnvik
