/*
 * Scans a path template for the first %p conversion and returns a warning line, or nothing when
 * there is none.
 */
#include "actions/heap_dump/template_warnings.hpp"

#include "quoted.hpp"

namespace tarnvik::actions {

std::optional<std::string> template_warning(std::string_view path_template) {
  for (std::size_t at = 0; at + 1 < path_template.size(); ++at) {
    if (path_template[at] != '%') {
      continue;
    }
    // "%%" is a literal percent sign: what follows it is no conversion.
    if (path_template[at + 1] == 'p') {
      return "WARNING: tarnvik expands %p in heapDumpPath " + quoted_form(path_template) +
             " to AM or PM, as strftime does, not to the process id: JVMs of the same half-day "
             "get the same name, and the JVM refuses to overwrite a dump; use %s, or the pod's "
             "name, to keep them apart\n";
    }
    // Steps over the pair's second character: in "%%%p" the scan goes from 0 to 2 and warns there,
    // while "%%p" passes.
    ++at;
  }
  return std::nullopt;
}

}  // namespace tarnvik::actions
