#pragma once

#include "actions/heap_dump/heap_dump.hpp"
#include "env/jvmti_env.hpp"
#include "output.hpp"
#include "termination_message.hpp"

namespace tarnvik::actions {

// The first JDK whose GC.heap_dump compresses (-gz).
inline constexpr int FIRST_JDK_WITH_COMPRESSED_DUMPS = 15;

// The JDK's feature release as its JVMTI version tells it (9 and later give their own number;
// 8 and older give 1).
Result<int> jdk_release(env::JvmTiEnv jvmti);

// The dump's settings: the gzip level (0 for plain HPROF), the termination message to tell, the
// free-space check on the used heap, and `err` for the lines about the configuration. A gzip
// level on a JDK whose GC.heap_dump cannot compress is refused, like any options fault.
Result<HeapDumpSettings> heap_dump_settings(env::JvmTiEnv jvmti, std::uint64_t gzip_level,
                                            Output& err, TerminationMessage* termination_message);

}  // namespace tarnvik::actions
