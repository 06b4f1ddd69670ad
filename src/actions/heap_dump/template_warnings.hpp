#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnvik::actions {

// A line for a template that will not do what an operator who knows HotSpot's HeapDumpPath
// expects: there %p is the process id, here it is AM or PM, as in strftime, so every JVM of a
// half-day gets the same name and the JVM refuses the later dumps ("File exists").
std::optional<std::string> template_warning(std::string_view path_template);

}  // namespace tarnvik::actions
