#pragma once

#include <jni.h>

#include <cstdint>
#include <string_view>

#include "env/jvmti_env.hpp"
#include "err.hpp"

namespace tarnvik::controller {

// Gives the resident memory of the reserve's arrays back to the system while the JVM keeps them.
// The JVM zeroes an array when it allocates it, so every page of it is resident from then on; a
// private anonymous page dropped with MADV_DONTNEED reads as zeros again, which is all the
// array ever holds. Dropped only where the JVM says the array's elements lie at that moment, at
// a safepoint, where no collection can move it: from FollowReferences with the array as its
// initial object, whose primitive array callback HotSpot calls on the VM thread with the
// elements' address in the heap. A collection that moves the array writes it whole at its new
// place, which a later look finds and gives back again.

// The whole pages that [address, address + bytes) covers; empty (begin == end) when none.
struct PageRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool operator==(const PageRange&) const = default;
};
PageRange whole_pages_inside(std::uintptr_t address, std::uint64_t bytes, std::uint64_t page_bytes);

// Whether [begin, end) lies wholly in private anonymous mappings that can be read and written, as
// /proc/self/maps lists them. Only there does a dropped page read as zeros: a shared mapping
// (ZGC's heap is a memfd) keeps its pages and its memory, a file mapping reads the file again.
bool in_private_anonymous_memory(std::string_view maps, std::uintptr_t begin, std::uintptr_t end);

// Where an array's elements lay when the JVM was asked, and how many bytes they take.
struct ArrayPlace {
  std::uintptr_t elements = 0;
  std::uint64_t bytes = 0;
  // Whether the pages asked for were dropped.
  bool dropped = false;
};

// What to drop in one look: the pages of the array's body from `offset` (counted from its first
// whole page) for `bytes`, only if its elements are still at `expected`.
struct PagesToDrop {
  std::uintptr_t expected = 0;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

// One look at a primitive array where it lies (one safepoint), dropping `drop` when given. Needs
// can_tag_objects.
Result<ArrayPlace> look_at_array(env::JvmTiEnv jvmti, jobject array, const PagesToDrop* drop);

// At most this much is dropped in one look: the safepoint lasts as long as the madvise (about
// 3 ms for 32 MiB of 4 KiB pages, measured).
inline constexpr std::uint64_t PAGES_PER_LOOK_BYTES = 32u * 1024 * 1024;

}  // namespace tarnvik::controller
