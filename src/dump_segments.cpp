#include "dump_segments.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarnvik {

SegmentRemoval remove_dump_segments(const char* path) noexcept {
  SegmentRemoval removal;
  // Every number is tried: the merge removes the first segments first, so a gap says nothing
  // about the ones after it.
  for (int segment = 0; segment < DUMP_SEGMENTS_TRIED; ++segment) {
    char name[PATH_MAX + 8];
    const int length = std::snprintf(name, sizeof name, "%s.p%d", path, segment);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof name) {
      // A cut name could be another file's.
      return removal;
    }
    if (::unlink(name) == 0) {
      ++removal.removed;
      continue;
    }
    const int error = errno;
    if (error != ENOENT && removal.failed++ == 0) {
      removal.first_error = error;
    }
  }
  return removal;
}

}  // namespace tarnvik
