/*
 * Runs is_valid_utf8 and utf8_lossy over the same byte strings: valid input must come back
 * unchanged, and invalid input with U+FFFD in place of the bad bytes.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

struct Utf8Case {
  const char* what;
  std::string bytes;
  bool valid;
  std::string lossy;
};

TEST(Utf8Test, ValidatesAndReplacesEachInvalidSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  // E2 82 is a correct beginning cut short, so it gets one replacement. C0, ED A0 and F4 90 cannot
  // begin any character, so each byte is replaced by itself: six bytes of surrogates give six.
  const Utf8Case cases[] = {
      {"ascii", "java/lang/String", true, "java/lang/String"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation byte",
       "a\x80"
       "b",
       false, "a" + fffd + "b"},
      {"truncated three-byte sequence is one replacement", "a\xE2\x82", false, "a" + fffd},
      {"overlong encoding", "\xC0\xAF", false, fffd + fffd},
      {"encoded surrogates of modified UTF-8", "\xED\xA0\xBD\xED\xB8\x80", false,
       fffd + fffd + fffd + fffd + fffd + fffd},
      {"NUL written as two bytes in modified UTF-8", "\xC0\x80", false, fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
      {"empty", "", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.what;
  }
}

}  // namespace
}  // namespace tarnvik
