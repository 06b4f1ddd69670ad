#pragma once

#include <string_view>

namespace tarnvik {

// The one file of the process that is being written and must not outlive an ending cut short:
// a heap dump under its temporary name, which the process end removes with its segment files.
// One writer publishes and clears it; any thread may remove it.

// Publishes the path in place of the one published before; publish it before the file is
// created. A path that is empty, holds a NUL or is longer than PATH_MAX publishes nothing, and
// neither does a call while the file is being removed. Returns whether the path was published.
bool publish_unfinished_file(std::string_view path) noexcept;

// The file is finished or gone: nothing is removed any more.
void clear_unfinished_file() noexcept;

// Removes the published file and its dump segment files, and clears it. Allocates nothing and
// touches nothing of the JVM, so the thread that ends the process calls it right before it does;
// a second call, or a call with nothing published, does nothing.
void remove_unfinished_file() noexcept;

}  // namespace tarnvik
