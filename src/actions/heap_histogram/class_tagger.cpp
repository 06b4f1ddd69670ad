/*
 * Numbers classes from 1 and keeps each signature under its tag.
 */
#include "actions/heap_histogram/class_tagger.hpp"

namespace tarnvik::actions {

jlong Tagger::class_tag(std::string_view signature) {
  const jlong tag = last_tag_ + 1;
  signatures_.emplace(tag, signature);
  // Advanced after the insertion, so a throwing emplace uses up no tag.
  last_tag_ = tag;
  return tag;
}

std::optional<std::string> Tagger::class_signature(jlong tag) const {
  const auto found = signatures_.find(tag);
  if (found == signatures_.end()) {
    return std::nullopt;
  }
  return found->second;
}

}  // namespace tarnvik::actions
