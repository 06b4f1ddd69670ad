#pragma once

#include <jni.h>

#include <cstdint>

namespace tarnvik::actions {

// The mark that a live-heap walk leaves in the tag of every object it reaches. Bit 31 is the
// mark; the low 31 bits keep the object's class tag, if it is a class object. Bits 32 to 62 hold
// the number of the walk, so the marks that an earlier walk left behind (nothing removes them)
// read as unmarked to a later one and its objects are counted again. The first walk of a process
// has number 0: its mark is bit 31 alone.
class VisitedMark {
 public:
  static constexpr jlong MARK_BIT = 0x80000000;
  static constexpr jlong CLASS_TAG_BITS = 0x7FFFFFFF;

  constexpr explicit VisitedMark(std::uint32_t walk)
      : word_(MARK_BIT | static_cast<jlong>(walk & 0x7FFFFFFFu) << 32) {}

  constexpr bool is_on(jlong tag) const { return (tag & ~CLASS_TAG_BITS) == word_; }
  constexpr jlong set_on(jlong tag) const { return (tag & CLASS_TAG_BITS) | word_; }
  constexpr jlong word() const { return word_; }

  // The class tag that the tagger gave out, without the mark of any walk.
  static constexpr jlong class_tag_of(jlong tag) { return tag & CLASS_TAG_BITS; }

 private:
  jlong word_;
};

}  // namespace tarnvik::actions
