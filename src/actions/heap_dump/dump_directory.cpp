/*
 * Turns a configured dump path into an absolute one and makes the directory that will hold the
 * dump. Paths are split as plain text, while mkdir and stat alone decide what exists. Creation
 * tries the deepest directory first and climbs to the parents only on ENOENT, so an existing tree
 * costs one failed mkdir and one stat.
 */
#include "actions/heap_dump/dump_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quoted.hpp"

namespace tarnvik::actions {
namespace {

bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The directory exists afterwards, made now or before (also by a racing process). Dumps hold
// the heap's secrets: whatever the umask, no other user may add, remove or rename names in it.
int make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), CREATED_DIRECTORY_MODE) == 0) {
    return 0;
  }
  // Saved before is_directory, whose stat may overwrite errno. A regular file at the path keeps
  // EEXIST as the error; a symlink to a directory counts as success, since stat follows it.
  const int error = errno;
  return is_directory(path) ? 0 : error;
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  return path;
}

}  // namespace

std::optional<std::string> current_directory() {
  std::string buffer(256, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return std::nullopt;
    }
    // ERANGE means only that the buffer is too short, so it doubles: 256, 512, 1024.
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

std::string absolute_template(std::string path, std::string_view directory) {
  if (path.starts_with('/')) {
    return path;
  }
  std::string joined(directory);
  if (!joined.ends_with('/')) {
    joined += '/';
  }
  joined += path;
  return joined;
}

std::optional<std::string_view> parent_directory(std::string_view path) {
  const std::string_view trimmed = without_trailing_slashes(path);
  const std::size_t slash = trimmed.rfind('/');
  if (trimmed.empty() || trimmed == "/") {
    return std::nullopt;
  }
  // A bare name such as "a.hprof" gives an empty parent, which create_directories accepts without
  // making anything.
  if (slash == std::string_view::npos) {
    return std::string_view{};
  }
  // "/a" keeps its slash and gives "/"; "/dumps//a" is cut to "/dumps/", then trimmed to "/dumps".
  return without_trailing_slashes(trimmed.substr(0, slash == 0 ? 1 : slash));
}

int create_directories(std::string_view directory) {
  if (directory.empty()) {
    return 0;
  }
  const std::string path(directory);
  const int error = make_directory(path);
  if (error != ENOENT) {
    return error;
  }
  // An ancestor is missing: make the ancestors first, then this one.
  const auto parent = parent_directory(directory);
  // Ends the recursion when no shorter path is left to try.
  if (!parent || *parent == directory) {
    return error;
  }
  if (const int ancestor_error = create_directories(*parent); ancestor_error != 0) {
    return ancestor_error;
  }
  return make_directory(path);
}

Result<void> create_dump_directory(std::string_view dump_file) {
  const auto parent = parent_directory(dump_file);
  if (!parent) {
    return std::unexpected(
        Error::io_described("failed to create heap dump directory " + quoted_form(dump_file),
                            "heapDumpPath has no parent directory"));
  }
  if (const int error = create_directories(*parent); error != 0) {
    return std::unexpected(
        Error::io("failed to create heap dump directory " + quoted_form(dump_file), error));
  }
  return {};
}

}  // namespace tarnvik::actions
