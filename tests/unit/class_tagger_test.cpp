/*
 * Checks the two-way link between tags and class signatures: class_tag() gives out the next number
 * and stores the text, class_signature() looks it up again. Tags run from 1 without gaps, so
 * last_tag() is also the number of classes tagged, and 0 stays free to mean no tag.
 */
#include "actions/heap_histogram/class_tagger.hpp"

#include <gtest/gtest.h>

namespace tarnvik::actions {
namespace {

TEST(TaggerTest, GivesOutConsecutiveTagsFromOne) {
  Tagger tagger;
  EXPECT_EQ(tagger.last_tag(), 0);
  const char* signatures[] = {"Ljava/lang/String;", "[I", "LA;", "LB;"};
  jlong expected = 1;
  for (const char* signature : signatures) {
    EXPECT_EQ(tagger.class_tag(signature), expected);
    EXPECT_EQ(tagger.class_signature(expected), signature);
    ++expected;
  }
  EXPECT_EQ(tagger.last_tag(), 4);
}

// Tags stand for classes, not for names: two class loaders can each define a class of the same
// name, so equal texts must not be folded into one tag.
TEST(TaggerTest, OneSignatureTwiceGetsTwoTagsForEqualTexts) {
  Tagger tagger;
  const jlong first = tagger.class_tag("Lcom/example/Plugin;");
  const jlong second = tagger.class_tag("Lcom/example/Plugin;");
  EXPECT_NE(first, second);
  EXPECT_EQ(tagger.class_signature(first), "Lcom/example/Plugin;");
  EXPECT_EQ(tagger.class_signature(second), "Lcom/example/Plugin;");
}

TEST(TaggerTest, TagsNotGivenOutHaveNoSignature) {
  Tagger fresh;
  EXPECT_EQ(fresh.class_signature(0), std::nullopt);
  EXPECT_EQ(fresh.class_signature(1), std::nullopt);

  Tagger tagger;
  tagger.class_tag("LA;");
  tagger.class_tag("LB;");
  for (const jlong tag : {jlong{0}, jlong{3}, jlong{-1}, jlong{0x80000001}}) {
    EXPECT_EQ(tagger.class_signature(tag), std::nullopt) << tag;
  }
}

TEST(TaggerTest, TheSignatureGivenBackIsACopyOfItsOwn) {
  Tagger tagger;
  const jlong tag = tagger.class_tag("Ljava/util/HashMap;");
  {
    auto copy = tagger.class_signature(tag);
    ASSERT_TRUE(copy);
    copy->assign("changed");
  }
  EXPECT_EQ(tagger.class_signature(tag), "Ljava/util/HashMap;");

  // The tagger keeps its own copy of the text it was given, too.
  std::string given = "LGiven;";
  const jlong other = tagger.class_tag(given);
  // Changes the caller's string to "LXiven;" after tagging; a tagger that held a view of it would
  // now return that.
  given[1] = 'X';
  EXPECT_EQ(tagger.class_signature(other), "LGiven;");
}

}  // namespace
}  // namespace tarnvik::actions
