#pragma once

#include <sys/types.h>

#include <string>

#include "err.hpp"

namespace tarnvik::actions {

// The name a dump is written under until it is complete: in the same directory, so that the
// move is a rename, unique to the process, and still ending in ".hprof", the one suffix that
// some JDKs' dumpHeap accepts: "<final>.<pid>.partial.hprof".
std::string partial_dump_path(const std::string& final_path, pid_t pid);

// Gives the complete dump its final name without ever replacing a file there: a rename that
// refuses an existing target, or on a filesystem that has no such rename, a hard link and the
// removal of the partial name. On failure the partial file is still there, for the caller to
// remove.
Result<void> move_into_place(const std::string& partial, const std::string& final_path);

// The fallback of move_into_place on its own: link(2), then unlink(2) of the partial name.
Result<void> link_into_place(const std::string& partial, const std::string& final_path);

// Removes what a failed dump left at the partial name, the segment files beside it included;
// says what became of them, for the failure's note.
std::string remove_partial_dump_files(const std::string& partial);

}  // namespace tarnvik::actions
