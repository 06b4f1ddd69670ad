#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "err.hpp"

namespace tarnvik::actions {

// The process's current directory; nothing when it cannot be read (it was removed, or lies
// outside the process's root).
std::optional<std::string> current_directory();

// The configured path joined to the directory: an absolute path stands alone, any other one (the
// empty one included) follows a "/" that is left out after the root. Nothing is normalised.
std::string absolute_template(std::string path, std::string_view directory);

// The path without its last component, a trailing "/" not counting as one; nothing for the root
// directory, which has no parent.
std::optional<std::string_view> parent_directory(std::string_view path);

// The mode of the directories made for dumps, less the umask: never writable by group or other.
inline constexpr mode_t CREATED_DIRECTORY_MODE = 0755;

// Creates the directory and every missing ancestor with CREATED_DIRECTORY_MODE less the umask; an
// existing directory is success. Returns 0 or the errno of the step that failed.
int create_directories(std::string_view directory);

// Creates the directory that is to hold the dump file. The Error names the whole file path.
Result<void> create_dump_directory(std::string_view dump_file);

}  // namespace tarnvik::actions
