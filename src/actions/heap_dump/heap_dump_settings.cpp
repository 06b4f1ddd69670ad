/*
 * Builds the settings of a heap dump and checks a requested gzip level against the JVM's release.
 * Only a nonzero level queries JVMTI, so a plain dump is not refused over the version.
 */
#include "actions/heap_dump/heap_dump_settings.hpp"

#include "env/checked_call.hpp"

namespace tarnvik::actions {

Result<int> jdk_release(env::JvmTiEnv jvmti) {
  jint version = 0;
  TARNVIK_TRY(got, TARNVIK_JVMTI(jvmti.raw(), GetVersionNumber, &version));
  // The major field holds the release: 0x30110000 masks to 0x00110000 and shifts to 17, while JDK
  // 8's 0x30010200 gives 1, below the minimum of 15.
  return static_cast<int>((version & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR);
}

Result<HeapDumpSettings> heap_dump_settings(env::JvmTiEnv jvmti, std::uint64_t gzip_level,
                                            Output& err, TerminationMessage* termination_message) {
  HeapDumpSettings settings;
  settings.gzip_level = gzip_level;
  settings.termination_message = termination_message;
  settings.warnings = &err;
  settings.used_heap = env::runtime_used_heap();
  if (settings.gzip_level > 0) {
    TARNVIK_TRY(release, jdk_release(jvmti));
    if (*release < FIRST_JDK_WITH_COMPRESSED_DUMPS) {
      return std::unexpected(Error::options(
          "heapDumpGzipLevel needs JDK " + std::to_string(FIRST_JDK_WITH_COMPRESSED_DUMPS) +
          " or later, whose GC.heap_dump compresses; this JVM's JVMTI is of release " +
          std::to_string(*release)));
    }
  }
  return settings;
}

}  // namespace tarnvik::actions
