#pragma once

#include <string>
#include <string_view>

#include "err.hpp"

namespace tarnvik {

// The path that `path` names now, every symbolic link on the way replaced by where it leads,
// "." and ".." taken as the kernel takes them, and a relative path joined to the current
// directory. A link is followed only where the kernel's fs.protected_symlinks would follow it,
// whatever that setting is: outside a sticky directory that anyone may write, or when the link
// belongs to this process's user or to the directory's owner. A link of /proc (/dev/stderr leads
// through one) is not followed either: what it leads to is the file of an open descriptor, not a
// name that stays. From the first name that cannot be read (one that is missing, most often), the
// rest stays as it is named. The Error's cause says which link is refused, and why.
Result<std::string> resolve_trusted_path(std::string_view path);

// Opens the directory, as O_PATH, for openat(2) and its kin, following no symbolic link on the
// way (ELOOP when one is found); "" is the current directory. Returns the descriptor, or -1 with
// errno set.
int open_directory_no_follow(std::string_view directory);

}  // namespace tarnvik
