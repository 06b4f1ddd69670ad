#pragma once

#include <jni.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnvik::actions {

// Gives out class tags, 1, 2, 3, ... in the order asked for, and turns them back into class
// signatures. One tagger serves one histogram run.
class Tagger final {
 public:
  // A new tag for a class with this signature, also for a signature seen before.
  jlong class_tag(std::string_view signature);
  // The signature recorded for the tag, as a copy of its own; nothing for 0 or a tag not given
  // out.
  std::optional<std::string> class_signature(jlong tag) const;

  // The last tag given out, and so the number of tags given out: the tags are 1 to last_tag().
  jlong last_tag() const { return last_tag_; }

 private:
  jlong last_tag_ = 0;
  std::unordered_map<jlong, std::string> signatures_;
};

}  // namespace tarnvik::actions
