#pragma once

#include <jni.h>

#include <cstdint>

namespace tarnvik::controller {

// What a thread's own last shortage left behind: when it came, the thread's CPU time then, and
// the event's flags. Kept by the thread itself, from one ResourceExhausted event to its end.
struct ThreadShortage {
  bool seen = false;
  std::uint64_t at_ns = 0;   // monotonic clock
  std::uint64_t cpu_ns = 0;  // the thread's own CPU time
  jint flags = 0;
};

// CPU time a thread may use between its shortage and its end and still count as ended by it:
// unwinding and printing the stack trace of an uncaught error take a few milliseconds; a thread
// that went back to its work uses more.
inline constexpr std::uint64_t WORK_CPU_NS = 100'000'000;

// Whether a thread that ends now was ended by an OutOfMemoryError: its own last shortage, one
// after which the JVM throws the error, came within the window before its end, and it has done
// no work since (under WORK_CPU_NS of CPU time). A thread that caught the error and went on is
// not; nor is one whose shortage lies further back than the window.
bool ended_by_shortage(const ThreadShortage& last, std::uint64_t now_ns, std::uint64_t cpu_now_ns,
                       std::uint64_t window_ns);

}  // namespace tarnvik::controller
