/*
 * Turns the per-tag counts of a heap walk into statistics by class signature, leaving out empty
 * slots, unknown tags and filler classes.
 */
#include "actions/heap_histogram/class_counts.hpp"

namespace tarnvik::actions {

bool is_filler_class(std::string_view signature) {
  return signature == "Ljdk/internal/vm/FillerObject;" ||
         signature == "[Ljdk/internal/vm/FillerElement;";
}

// A last_tag of zero or less gives an empty table, so count() puts every object in uncounted_.
ClassCounts::ClassCounts(jlong last_tag)
    : slots_(last_tag > 0 ? static_cast<std::size_t>(last_tag) : 0) {}

void ClassCounts::merge_into(Stats& stats, const Tagger& tagger) const {
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    const Slot& counted = slots_[slot];
    if (counted.instances == 0) {
      continue;
    }
    // Undoes the minus one in count(): slot 0 is tag 1.
    if (const auto signature = tagger.class_signature(static_cast<jlong>(slot + 1));
        signature && !is_filler_class(*signature)) {
      stats.record_objects(*signature, counted.instances, static_cast<std::int64_t>(counted.bytes));
    }
  }
}

}  // namespace tarnvik::actions
