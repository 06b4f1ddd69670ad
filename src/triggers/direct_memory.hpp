#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "env/jni_env.hpp"
#include "env/jvmti_env.hpp"
#include "err.hpp"

namespace tarnvik::triggers {

// The JDK refuses a direct buffer in Java code (java.nio.Bits.reserveMemory), so the JVM posts
// no ResourceExhausted event. Every refusal first calls System.gc() from there, then retries for
// about half a second, then constructs its OutOfMemoryError. The watch binds two natives of
// the JDK to functions of its own that call the JDK's: Runtime.gc(), which opens the refusal
// window when Bits.reserveMemory called it, and Throwable.fillInStackTrace(int), which while the
// window is open counts each OutOfMemoryError that Bits.reserveMemory constructs. An exception
// costs a healthy program one more native call and one load; JVMTI Exception events would need
// a capability that makes every exception thrown in compiled code deoptimise (about 8 times
// slower measured) and that a running JVM does not grant.

// The JDK's own figures at the refusal (java.nio.Bits): the bytes of direct memory reserved,
// and its limit (-XX:MaxDirectMemorySize, by default the maximum heap); none for a figure that
// cannot be read.
struct DirectMemoryReading {
  std::optional<std::int64_t> reserved_bytes;
  std::optional<std::int64_t> limit_bytes;
};

// Called on the thread whose allocation the JDK refused, inside the constructor of the
// OutOfMemoryError it is about to throw: no exception is pending, and the JVM runs on after it
// returns (or the ending never returns).
using DirectMemoryHandler = void (*)(JNIEnv* jni, const DirectMemoryReading& reading) noexcept;

// How long after a refusal's System.gc() its OutOfMemoryError is looked for: the JDK retries
// for about 0.5 s, longer only while references are being processed.
inline constexpr std::uint64_t REFUSAL_WINDOW_NS = 60'000'000'000u;

// The time until which OutOfMemoryErrors are looked for; while it is closed, a throwable's
// stack trace costs one load more.
class RefusalWindow {
 public:
  void open(std::uint64_t now_ns) noexcept {
    until_ns_.store(now_ns + REFUSAL_WINDOW_NS, std::memory_order_relaxed);
  }
  // Closes it for good once it has passed, so that later exceptions read no clock.
  template <class Clock>
  bool is_open(Clock&& now_ns) noexcept {
    const std::uint64_t until = until_ns_.load(std::memory_order_relaxed);
    if (until == 0) {
      return false;
    }
    if (now_ns() < until) {
      return true;
    }
    std::uint64_t expected = until;
    (void)until_ns_.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
    return false;
  }

 private:
  std::atomic<std::uint64_t> until_ns_{0};
};

// Whether `method` is one of the frames.
bool has_frame(std::span<const jvmtiFrameInfo> frames, jmethodID method) noexcept;

// The event line: "\nDirect buffer memory event: ...\n".
std::string direct_memory_line(const DirectMemoryReading& reading);

// At load or attach, before the callbacks record is installed: the two natives are bound to the
// watch's functions from now on, and each refusal seen goes to `handler`.
Result<void> watch_direct_memory(env::JvmTiEnv jvmti, DirectMemoryHandler handler);

// A later load with countDirectMemory=0: the natives stay bound through the watch, which
// counts nothing any more.
void stop_direct_memory_watch();

// At VMInit, or at attach, once the callbacks record is in place: resolves the JDK's classes,
// methods and fields that the watch uses, and unbinds the two natives that are still bound to
// the JDK's functions (bound before the watch, or in the primordial phase), so that their next
// call binds them through the watch. Prints nothing; without a part, the watch stays off.
void prepare_direct_memory_watch(env::JniEnv jni);

}  // namespace tarnvik::triggers
