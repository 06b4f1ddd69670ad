/*
 * Checks how objects are counted by class tag and how those counts become rows keyed by class
 * signature. The usual path is to tag the classes with a Tagger, build ClassCounts from its
 * last_tag(), count objects, then merge into a Stats with the same Tagger, which turns tags back
 * into signatures. The order matters: last_tag() fixes the range of tags that can be counted, so
 * classes must be tagged before ClassCounts is built.
 */
#include "actions/heap_histogram/class_counts.hpp"

#include <gtest/gtest.h>

namespace tarnvik::actions {
namespace {

struct Counted {
  jlong class_tag;
  jlong size;
};

TEST(ClassCountsTest, CountsPerClassAndMergesByClassSignature) {
  Tagger tagger;
  const jlong string_tag = tagger.class_tag("Ljava/lang/String;");
  const jlong int_array_tag = tagger.class_tag("[I");
  const jlong plugin_a = tagger.class_tag("Lcom/example/Plugin;");
  const jlong plugin_b = tagger.class_tag("Lcom/example/Plugin;");  // a second class loader
  // Takes a tag inside the table but gets no objects, so its count stays zero at the merge.
  tagger.class_tag("LNeverInstantiated;");

  ClassCounts counts(tagger.last_tag());
  const Counted objects[] = {
      {string_tag, 24}, {int_array_tag, 16}, {string_tag, 24},      {plugin_a, 32},
      {plugin_b, 40},   {string_tag, 24},    {int_array_tag, 1040},
  };
  // The two plugin tags are counted apart and only meet in the merge: 32 + 40 = 72 bytes in 2
  // instances. The sum equals that of the strings, 3 * 24 = 72, so the instance counts are what
  // tells the rows apart.
  for (const auto& object : objects) {
    counts.count(object.class_tag, object.size);
  }
  Stats stats(100);
  counts.merge_into(stats, tagger);

  EXPECT_EQ(stats.size(), 3u);
  ASSERT_NE(stats.find("Ljava/lang/String;"), nullptr);
  EXPECT_EQ(stats.find("Ljava/lang/String;")->instances, 3u);
  EXPECT_EQ(stats.find("Ljava/lang/String;")->bytes, 72);
  ASSERT_NE(stats.find("[I"), nullptr);
  EXPECT_EQ(stats.find("[I")->instances, 2u);
  EXPECT_EQ(stats.find("[I")->bytes, 1056);
  // Two classes of one name share their row.
  ASSERT_NE(stats.find("Lcom/example/Plugin;"), nullptr);
  EXPECT_EQ(stats.find("Lcom/example/Plugin;")->instances, 2u);
  EXPECT_EQ(stats.find("Lcom/example/Plugin;")->bytes, 72);
  // A class without a live instance has no row.
  EXPECT_EQ(stats.find("LNeverInstantiated;"), nullptr);
}

TEST(ClassCountsTest, ObjectsOfClassesTheTaggerDidNotTagAreNotCounted) {
  Tagger tagger;
  tagger.class_tag("LA;");
  tagger.class_tag("LB;");
  ClassCounts counts(tagger.last_tag());
  // Valid tags here are 1 and 2. Zero is what JVMTI reports for an untagged class, and 3 is one
  // past the end. 0x80000001 is positive as a jlong but turns negative if cut to a signed 32-bit
  // integer, and its low 31 bits equal the valid tag 1, so the range check must use the full
  // width.
  for (const jlong tag : {jlong{0}, jlong{3}, jlong{-1}, jlong{0x7FFFFFFF}, jlong{0x80000001}}) {
    counts.count(tag, 16);
  }
  Stats stats(100);
  counts.merge_into(stats, tagger);
  EXPECT_EQ(stats.size(), 0u);
  // Noted, so that the histogram knows to tag the classes loaded since.
  EXPECT_EQ(counts.uncounted(), 5u);
}

TEST(ClassCountsTest, OnlyObjectsOutsideTheTableAreNotedAsUncounted) {
  Tagger tagger;
  const jlong tag = tagger.class_tag("LA;");
  ClassCounts counts(tagger.last_tag());
  counts.count(tag, 16);
  counts.count(tag, 16);
  EXPECT_EQ(counts.uncounted(), 0u);
  counts.count(0, 16);
  EXPECT_EQ(counts.uncounted(), 1u);
}

TEST(ClassCountsTest, TheFillerClassesOfTheJvmHaveNoRow) {
  Tagger tagger;
  const jlong filler_array = tagger.class_tag("[Ljdk/internal/vm/FillerElement;");
  const jlong filler_object = tagger.class_tag("Ljdk/internal/vm/FillerObject;");
  const jlong ints = tagger.class_tag("[I");
  ClassCounts counts(tagger.last_tag());
  // Filler objects have a tag within the table, so they do not raise uncounted(), yet they must
  // not reach the rows however large they are.
  counts.count(filler_array, 2'000'000);
  counts.count(filler_object, 16);
  counts.count(ints, 16);
  Stats stats(100);
  counts.merge_into(stats, tagger);
  EXPECT_EQ(stats.size(), 1u);
  ASSERT_NE(stats.find("[I"), nullptr);
  EXPECT_EQ(counts.uncounted(), 0u);
}

TEST(ClassCountsTest, FillerClassesAreKnownByTheirExactSignature) {
  // Near misses guard against a looser match: another array depth, the bare element type, and a
  // signature that merely ends like a filler's.
  const std::pair<const char*, bool> cases[] = {
      {"[Ljdk/internal/vm/FillerElement;", true},
      {"Ljdk/internal/vm/FillerObject;", true},
      {"Ljdk/internal/vm/FillerElement;", false},  // only ever the element type
      {"[[Ljdk/internal/vm/FillerElement;", false},
      {"Lcom/example/jdk/internal/vm/FillerObject;", false},
      {"[I", false},
      {"Ljava/lang/Object;", false},
  };
  for (const auto& [signature, filler] : cases) {
    EXPECT_EQ(is_filler_class(signature), filler) << signature;
  }
}

TEST(ClassCountsTest, AnEmptyTaggerCountsNothing) {
  Tagger tagger;
  // With last_tag() at 0 the table has no valid tag, so even 1, the first tag a Tagger gives out,
  // is out of range.
  ClassCounts counts(tagger.last_tag());
  counts.count(1, 16);
  counts.count(0, 16);
  Stats stats(100);
  counts.merge_into(stats, tagger);
  EXPECT_EQ(stats.size(), 0u);
}

TEST(ClassCountsTest, OneObjectMakesOneInstanceOfItsSizeAndASecondAddsItsOwn) {
  Tagger tagger;
  const jlong tag = tagger.class_tag("LNode;");
  ClassCounts one(tagger.last_tag());
  one.count(tag, 24);
  Stats after_one(100);
  one.merge_into(after_one, tagger);
  ASSERT_NE(after_one.find("LNode;"), nullptr);
  EXPECT_EQ(after_one.find("LNode;")->instances, 1u);
  EXPECT_EQ(after_one.find("LNode;")->bytes, 24);

  // A new ClassCounts starts from zero although the Tagger is shared, so the total is 24 + 40 =
  // 64, without the 24 counted before.
  ClassCounts two(tagger.last_tag());
  two.count(tag, 24);
  two.count(tag, 40);
  Stats after_two(100);
  two.merge_into(after_two, tagger);
  EXPECT_EQ(after_two.find("LNode;")->instances, 2u);
  EXPECT_EQ(after_two.find("LNode;")->bytes, 64);
}

}  // namespace
}  // namespace tarnvik::actions
