#pragma once

#include <jni.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "actions/heap_histogram/class_tagger.hpp"
#include "actions/heap_histogram/histogram_table.hpp"

namespace tarnvik::actions {

// Instances and bytes per class tag, counted during the heap walk. The table is sized once for
// the tags 1 to last_tag, so counting an object is an index and two additions: no look-up by
// name, no allocation, no string.
class ClassCounts {
 public:
  explicit ClassCounts(jlong last_tag);

  // One object of the class with this tag. A tag the tagger did not give out (0 for a class
  // loaded after the tagging) is not counted, only noted in uncounted().
  void count(jlong class_tag, jlong size) noexcept {
    const auto slot = static_cast<std::uint64_t>(class_tag) - 1;
    if (slot < slots_.size()) {
      Slot& counted = slots_[slot];
      ++counted.instances;
      counted.bytes += static_cast<std::uint64_t>(size);
    } else {
      ++uncounted_;
    }
  }

  // Objects seen with a class tag outside the table.
  std::uint64_t uncounted() const { return uncounted_; }

  // Adds every class with a counted object to the statistics under its signature, except the
  // classes of the JVM's filler objects.
  void merge_into(Stats& stats, const Tagger& tagger) const;

 private:
  struct Slot {
    std::uint64_t instances = 0;
    std::uint64_t bytes = 0;  // unsigned: the sum wraps instead of overflowing
  };
  std::vector<Slot> slots_;
  std::uint64_t uncounted_ = 0;
};

// The classes whose instances only fill dead space so that the heap stays parsable (the unused
// rest of an allocation buffer, a gap left by the collector): newer JDKs (25 here) give them
// classes of their own. JDK 17 fills with int[] and java.lang.Object, which cannot be told apart
// from real ones; there the full collection before the count leaves little of them.
bool is_filler_class(std::string_view signature);

}  // namespace tarnvik::actions
