#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "actions/heap_histogram/histogram_table.hpp"
#include "err.hpp"

namespace tarnvik::actions {

// The signature GetClassSignature gives the class that the JVM's GC.class_histogram names:
// "java.lang.String" is "Ljava/lang/String;", "[Ljava.lang.Object;" is "[Ljava/lang/Object;",
// "[I" stays, and a hidden class, "Main$$Lambda/0x000000000b040210" in the table, is
// "LMain$$Lambda.0x000000000b040210;". Invalid UTF-8 becomes U+FFFD, as in the signatures.
std::string signature_of_jvm_class_name(std::string_view name);

// Reads what GC.class_histogram printed (its header, one row per class and class loader, the
// total) into a table: rows of one signature added up, the JVM's filler classes left out, module
// suffixes (" (java.base@17.0.15)") dropped. Output that is cut, garbled, undercounted by the
// JVM's own warning, or whose rows do not add up to its total is an Error.
Result<Stats> read_jvm_histogram(std::string_view output, std::uint64_t max_entries);

}  // namespace tarnvik::actions
