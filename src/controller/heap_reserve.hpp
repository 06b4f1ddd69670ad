#pragma once

#include <jni.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "env/jni_env.hpp"
#include "env/jvmti_env.hpp"
#include "err.hpp"

namespace tarnvik::controller {

enum class Collector { G1, Parallel, Serial, Z, Other };

// What a step of giving the reserve's pages back leaves: more work now, nothing until a
// collection may have moved the reserve, or nothing ever (no reserve, or pages that stay).
enum class PagesStep { More, Done, Never };

// What the size of the reserve depends on, as the running JVM reports it.
struct HeapLayout {
  Collector collector = Collector::Other;
  std::uint64_t max_heap_bytes = 0;
  std::uint64_t g1_region_bytes = 0;  // G1 only
  // Parallel and Serial: the most that one survivor space can hold, from the young
  // generation's largest size and the collector's survivor ratio.
  std::uint64_t largest_survivor_bytes = 0;
  // Parallel: System.gc() does nothing (DisableExplicitGC).
  bool explicit_gc_disabled = false;

  bool operator==(const HeapLayout&) const = default;
};

// Reads the layout from HotSpot's diagnostic bean (its VM options). A JVM without the bean
// gives Collector::Other.
Result<HeapLayout> read_heap_layout(env::JniEnv jni);

// The lengths of the reserve's byte[]s, by the collector's needs or, when given, the operator's
// size. Freed, they must give back whole units of allocation, or the room goes to no one.
//  - G1: G1_RESERVE_REGIONS regions less the array header. A humongous object of whole regions
//    is freed whole at the next full collection; anything under half a region shares its region
//    with live data, and an array of exactly N regions spans N + 1. More than one region, since
//    a thread caught inside G1's allocation retry loop when the application is suspended takes
//    what that collection frees before it stops. A size given is rounded up to whole regions.
//  - Parallel and Serial: the largest survivor space plus 4 MiB. The failing allocation's last
//    collection compacts fully, sliding the old generation, then eden, then the from-space
//    down: what the released reserve frees lands behind the last live object, in the from-space
//    where no thread allocates, until it is more than the from-space held.
//  - ZGC: 8 MiB, a large object on a page of its own, above every medium-object limit.
//  - Other collectors: 8 MiB.
// By the collector, never more than an eighth of the heap. No array is longer than Java allows.
std::vector<std::uint64_t> reserve_lengths(const HeapLayout& layout,
                                           std::optional<std::uint64_t> size = std::nullopt);
inline constexpr std::uint64_t G1_RESERVE_REGIONS = 4;

// Java heap set aside at start-up for the Java calls that the memory report and the heap dump
// make on the event that ends the JVM, when a leak has left no byte free. Released, it is
// garbage that the next failing allocation collects.
class HeapReserve {
 public:
  HeapReserve() = default;
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

  // Allocates the reserve, sized for the layout or to the operator's size; a second call keeps
  // the first reserve. A failure leaves none.
  Result<void> set_aside(env::JniEnv jni, const HeapLayout& layout,
                         std::optional<std::uint64_t> size = std::nullopt);
  // Drops the global references; the bytes become garbage that the next collection frees.
  void release(env::JniEnv jni);
  // Takes over what `other` holds, unless this reserve holds something already.
  void take_from(HeapReserve& other) {
    if (arrays_.empty()) {
      arrays_.swap(other.arrays_);
      collector_ = other.collector_;
      system_class_ = other.system_class_;
      system_gc_ = other.system_gc_;
      pages_stay_ = other.pages_stay_;
      tagging_ = other.tagging_;
    }
  }

  std::uint64_t bytes() const;
  // Whether threads may still be inside the collector's allocation slow path when the
  // application has been suspended, and would take the released room before the actions: on G1
  // an array larger than a TLAB, but under half a region, is allocated and retried inside the
  // JVM, which a suspension stops only once the thread is back in Java. A full collection while
  // the reserve is still held lets them fail there and leave.
  bool wants_drained_allocations() const { return !arrays_.empty() && collector_ == Collector::G1; }
  // Whether the released room reaches the actions only after a full collection: Parallel's
  // next failing allocation does not always collect the old generation in full.
  bool wants_collection_after_release() const {
    return !arrays_.empty() && collector_ == Collector::Parallel;
  }
  // That collection: System.gc(), whose collection on Parallel compacts fully
  // (UseMaximumCompactionOnSystemGC), which JVMTI's ForceGarbageCollection does not; that one
  // where System.gc() is disabled. Both were looked up when the reserve was set aside.
  void collect_after_release(env::JniEnv jni, std::optional<env::JvmTiEnv> jvmti) const;

  // One step of giving the reserve's resident pages back (see reserve_pages.hpp): a look at each
  // array, at a safepoint, dropping at most PAGES_PER_LOOK_BYTES of one. Done once every array
  // lies where its pages were given back; Never without arrays, or where the pages cannot be
  // given back (ZGC's shared memory, a collector not measured, a look that failed).
  PagesStep give_back_pages(env::JvmTiEnv jvmti);

 private:
  struct Array {
    jobject ref;
    std::uint64_t length;
    // Where its elements lie as last seen, and how much of its body (from its first whole
    // page) has been dropped there.
    std::uintptr_t seen_at = 0;
    std::uint64_t dropped = 0;
    bool given_back = false;
  };
  std::vector<Array> arrays_;
  // Set when the pages cannot be given back in this JVM: nothing is tried again.
  bool pages_stay_ = false;
  bool tagging_ = false;
  Collector collector_ = Collector::Other;
  // java.lang.System and its gc(), for Parallel where System.gc() collects.
  jclass system_class_ = nullptr;
  jmethodID system_gc_ = nullptr;
};

}  // namespace tarnvik::controller
