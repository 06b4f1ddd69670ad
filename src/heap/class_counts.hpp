#pragma once

#include <jni.h>

#include <cstdint>
#include <vector>

#include "heap/stats.hpp"
#include "heap/tagger.hpp"

namespace tarnvik::heap {

// Instances and bytes per class tag, counted during the heap walk. The table is sized once for
// the tags 1 to last_tag, so counting an object is an index and two additions: no look-up by
// name, no allocation, no string.
class ClassCounts {
 public:
  explicit ClassCounts(jlong last_tag);

  // One object of the class with this tag. A tag the tagger did not give out (0 for a class
  // loaded after the tagging) is not counted.
  void count(jlong class_tag, jlong size) noexcept {
    const auto slot = static_cast<std::uint64_t>(class_tag) - 1;
    if (slot < slots_.size()) {
      Slot& counted = slots_[slot];
      ++counted.instances;
      counted.bytes += static_cast<std::uint64_t>(size);
    }
  }

  // Adds every class with a counted object to the statistics under its signature.
  void merge_into(Stats& stats, const Tag& tagger) const;

 private:
  struct Slot {
    std::uint64_t instances = 0;
    std::uint64_t bytes = 0;  // unsigned: the sum wraps instead of overflowing
  };
  std::vector<Slot> slots_;
};

}  // namespace tarnvik::heap
