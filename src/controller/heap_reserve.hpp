#pragma once

#include <jni.h>

#include <cstdint>
#include <string>

#include "env/jni_env.hpp"
#include "err.hpp"

namespace tarnvik::controller {

enum class Collector { G1, Parallel, Serial, Z, Other };

// What the size of the reserve depends on, as the running JVM reports it.
struct HeapLayout {
  Collector collector = Collector::Other;
  std::uint64_t max_heap_bytes = 0;
  std::uint64_t g1_region_bytes = 0;  // G1 only

  bool operator==(const HeapLayout&) const = default;
};

// Reads the layout from HotSpot's diagnostic bean (its VM options). A JVM without the bean
// gives Collector::Other.
Result<HeapLayout> read_heap_layout(env::JniEnv jni);

// The length of the reserve's byte[]: freed, it must give back whole units of allocation, or the
// room goes to no one.
//  - G1: G1_RESERVE_REGIONS regions less the array header. A humongous object of whole regions
//    is freed whole at the next full collection; anything under half a region shares its region
//    with live data, and an array of exactly N regions spans N + 1. More than one region, since
//    a thread caught inside G1's allocation retry loop when the application is suspended takes
//    what that collection frees before it stops.
//  - ZGC: 8 MiB, a large object on a page of its own, above every medium-object limit.
//  - Parallel and Serial: 6 % of the heap. Allocated at start-up, the reserve lies at the
//    bottom of the old generation, where their full collections leave dead space in place up
//    to MarkSweepDeadRatio (5 %) of the old generation instead of compacting it; only what lies
//    beyond that allowance comes back (4 % of a 2 GiB heap still gave nothing on JDK 25).
//  - Other collectors: 8 MiB.
// Never more than an eighth of the heap.
std::uint64_t reserve_length(const HeapLayout& layout);
inline constexpr std::uint64_t G1_RESERVE_REGIONS = 4;

// Java heap set aside at start-up for the Java calls that the memory report and the heap dump
// make on the event that ends the JVM, when a leak has left no byte free. Released, it is
// garbage that the next failing allocation collects.
class HeapReserve {
 public:
  HeapReserve() = default;
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

  // Allocates the reserve, sized for the layout; a second call keeps the first reserve.
  Result<void> set_aside(env::JniEnv jni, const HeapLayout& layout);
  // Drops the global reference; the bytes become garbage that the next collection frees.
  void release(env::JniEnv jni);

  std::uint64_t bytes() const { return array_ == nullptr ? 0 : length_; }
  // Whether threads may still be inside the collector's allocation slow path when the
  // application has been suspended, and would take the released room before the actions: on G1
  // an array larger than a TLAB, but under half a region, is allocated and retried inside the
  // JVM, which a suspension stops only once the thread is back in Java. A full collection while
  // the reserve is still held lets them fail there and leave.
  bool wants_drained_allocations() const {
    return array_ != nullptr && collector_ == Collector::G1;
  }

 private:
  jobject array_ = nullptr;
  std::uint64_t length_ = 0;
  Collector collector_ = Collector::Other;
};

}  // namespace tarnvik::controller
