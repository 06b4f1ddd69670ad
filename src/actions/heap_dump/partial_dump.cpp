#include "actions/heap_dump/partial_dump.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "dump_segments.hpp"
#include "quoted.hpp"

namespace tarnvik::actions {
namespace {

Error not_moved(const std::string& partial, const std::string& final_path, int error) {
  return Error::io("heap dump not moved into place from " + quoted_form(partial) + " to " +
                       quoted_form(final_path),
                   error);
}

// The answers of a filesystem (or a kernel) that has no rename refusing an existing target.
bool lacks_noreplace(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

std::string segments_text(int count) {
  return count == 1 ? "1 segment file beside it"
                    : std::to_string(count) + " segment files beside it";
}

}  // namespace

std::string partial_dump_path(const std::string& final_path, pid_t pid) {
  return final_path + "." + std::to_string(pid) + ".partial.hprof";
}

Result<void> move_into_place(const std::string& partial, const std::string& final_path) {
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  const int error = errno;
  if (!lacks_noreplace(error)) {
    return std::unexpected(not_moved(partial, final_path, error));
  }
  return link_into_place(partial, final_path);
}

Result<void> link_into_place(const std::string& partial, const std::string& final_path) {
  // link(2) refuses an existing target, like the rename.
  if (::link(partial.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(not_moved(partial, final_path, errno));
  }
  // The dump is whole under its final name now. An unlink that fails here (the link needed the
  // same directory's write permission) leaves a second name of the whole dump, not a partial one.
  (void)::unlink(partial.c_str());
  return {};
}

std::string remove_partial_dump_files(const std::string& partial) {
  const int error = ::unlink(partial.c_str()) == 0 ? 0 : errno;
  std::string note;
  if (error == 0) {
    note = "the partial file " + quoted_form(partial) + " was removed";
  } else if (error == ENOENT) {
    note = "no partial file was left at " + quoted_form(partial);
  } else {
    note = "the partial file " + quoted_form(partial) +
           " could not be removed: " + os_error_text(error);
  }
  const SegmentRemoval segments = remove_dump_segments(partial.c_str());
  if (segments.removed > 0) {
    note += "; " + segments_text(segments.removed) +
            (segments.removed == 1 ? " was removed" : " were removed");
  }
  if (segments.failed > 0) {
    note += "; " + segments_text(segments.failed) +
            " could not be removed: " + os_error_text(segments.first_error);
  }
  return note;
}

}  // namespace tarnvik::actions
