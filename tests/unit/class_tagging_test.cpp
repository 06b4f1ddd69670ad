/*
 * Runs tag_loaded_classes() against a fake JVMTI environment and checks the tags set on the
 * classes, the signatures kept by the Tagger, and the exact sequence of JVMTI calls. For each
 * class in the list the code fetches the signature, takes a tag from the Tagger, sets it on the
 * class and releases the signature; the class array is released last. Success and failure paths
 * alike must leave no JVMTI memory allocated.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/heap_histogram/class_tagger.hpp"
#include "actions/heap_histogram/heap_walk.hpp"
#include "fakejvm/fake_jvmti.hpp"
#include "missing_function.hpp"

namespace tarnvik::actions {
namespace {

using fakejvm::FakeJvmti;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Four loaded classes, listed in an order other than the heap's, as JVMTI may.
struct LoadedClasses {
  LoadedClasses() {
    fake.install_class_functions();
    const int class_class = fake.add_class_object("Ljava/lang/Class;", 0, 96);
    for (const char* signature : {"LA;", "[LB;", "Ljava/lang/Class;", "LD;"}) {
      classes.push_back(fake.add_class_object(signature, class_class, 96));
    }
    // Heap indices in listing order, giving Class, A, D, [B. The signatures member repeats this
    // order, so the class with tag n has its text at signatures[n - 1]; change both together.
    fake.loaded_classes = {classes[2], classes[0], classes[3], classes[1]};
  }

  std::vector<jlong> tags_of_listed_classes() const {
    std::vector<jlong> tags;
    for (const int index : fake.loaded_classes) {
      tags.push_back(fake.heap[static_cast<std::size_t>(index)].tag);
    }
    return tags;
  }

  FakeJvmti fake;
  // Built from fake.env(), so fake must stay declared above it: members are initialised in order
  // of declaration.
  env::JvmTiEnv jvmti{fake.env()};
  actions::Tagger tagger;
  std::vector<int> classes;
  const std::vector<std::string> signatures = {"Ljava/lang/Class;", "LA;", "LD;", "[LB;"};
};

// The calls that tagging `count` classes completely makes after GetLoadedClasses.
std::vector<std::string> complete_calls(std::size_t count) {
  // The list begins with GetLoadedClasses itself and leaves out the final Deallocate of the class
  // array, which callers add. Two classes give 1 + 2 * 3 = 7 entries.
  std::vector<std::string> calls = {"GetLoadedClasses"};
  for (std::size_t i = 0; i < count; ++i) {
    calls.insert(calls.end(), {"GetClassSignature", "SetTag", "Deallocate"});
  }
  return calls;
}

TEST(ClassTaggingTest, TagsTheClassesOneToNInTheOrderListed) {
  LoadedClasses scene;
  ASSERT_TRUE(actions::tag_loaded_classes(scene.jvmti, scene.tagger));

  EXPECT_EQ(scene.tags_of_listed_classes(), (std::vector<jlong>{1, 2, 3, 4}));
  EXPECT_EQ(scene.tagger.last_tag(), 4);
  for (jlong tag = 1; tag <= 4; ++tag) {
    EXPECT_EQ(scene.tagger.class_signature(tag),
              scene.signatures[static_cast<std::size_t>(tag - 1)]);
  }
  auto calls = complete_calls(4);
  calls.push_back("Deallocate");
  EXPECT_THAT(scene.fake.calls, ElementsAreArray(calls));
  // A generic signature would be one more JVMTI allocation to release for each class.
  EXPECT_FALSE(scene.fake.generic_signature_requested);
  EXPECT_THAT(scene.fake.allocated, IsEmpty());
  // 4 signatures, then the class array.
  EXPECT_EQ(scene.fake.deallocated.size(), 5u);
}

TEST(ClassTaggingTest, NoClassesListedTagsNothingAndReleasesTheArray) {
  // A count of zero or below is a success with nothing to do, but the array was still handed over
  // and has to be released.
  for (const jint count : {0, -1}) {
    LoadedClasses scene;
    scene.fake.reported_class_count = count;

    ASSERT_TRUE(actions::tag_loaded_classes(scene.jvmti, scene.tagger)) << count;

    EXPECT_THAT(scene.fake.calls, ElementsAreArray({"GetLoadedClasses", "Deallocate"})) << count;
    EXPECT_EQ(scene.tagger.last_tag(), 0);
    EXPECT_EQ(scene.tagger.class_signature(1), std::nullopt);
    EXPECT_EQ(scene.tags_of_listed_classes(), (std::vector<jlong>{0, 0, 0, 0}));
    EXPECT_THAT(scene.fake.allocated, IsEmpty());
  }
}

TEST(ClassTaggingTest, ModifiedUtf8SignaturesAreConvertedAndStillTagged) {
  LoadedClasses scene;
  // U+10400 as modified UTF-8 writes it: two encoded surrogates, which UTF-8 forbids.
  scene.fake.heap[static_cast<std::size_t>(scene.classes[0])].signature =
      "LGlyph\xED\xA0\x81\xED\xB0\x80;";

  ASSERT_TRUE(actions::tag_loaded_classes(scene.jvmti, scene.tagger));

  std::string expected = "LGlyph";
  // The text holds six bytes between "LGlyph" and ";". In UTF-8, ED may not be followed by A0 or
  // B0, so none of the six belongs to a valid sequence and each becomes its own U+FFFD, written EF
  // BF BD.
  for (int i = 0; i < 6; ++i) {
    expected += "\xEF\xBF\xBD";
  }
  expected += ";";
  // classes[0] is second in the listing, hence tag 2.
  EXPECT_EQ(scene.tagger.class_signature(2), expected);
  EXPECT_EQ(scene.fake.heap[static_cast<std::size_t>(scene.classes[0])].tag, 2);
}

// One row of the failure table: the call that fails, and the state and call sequence it must leave
// behind.
struct FailingCall {
  const char* function;
  int nth;                        // which call of the function fails
  jlong last_tag;                 // what the tagger gave out
  std::vector<jlong> class_tags;  // the listed classes' tags afterwards
  std::size_t complete_classes;   // classes handled before the failing one
  std::vector<std::string> rest;  // the calls after those
};

TEST(ClassTaggingTest, AFailingCallEndsTheTaggingWithItsErrorAndReleasesTheMemory) {
  // The calls for a class whose SetTag or signature release fails: its signature is still
  // released, or at least tried, and the second Deallocate is for the class array.
  const std::vector<std::string> failed_class = {"GetClassSignature", "SetTag", "Deallocate",
                                                 "Deallocate"};
  // When GetClassSignature fails there is no signature to release, so one Deallocate follows, for
  // the array. Deallocate number n releases the nth signature, and number 5 the array after all
  // four. In the row for SetTag 4, three classes are complete and the fourth has used up tag 4 but
  // still reads 0.
  const FailingCall cases[] = {
      {"GetLoadedClasses", 1, 0, {0, 0, 0, 0}, 0, {}},
      {"GetClassSignature", 1, 0, {0, 0, 0, 0}, 0, {"GetClassSignature", "Deallocate"}},
      {"GetClassSignature", 3, 2, {1, 2, 0, 0}, 2, {"GetClassSignature", "Deallocate"}},
      // The tag is given out before SetTag: the tagger keeps it, the class does not get it.
      {"SetTag", 1, 1, {0, 0, 0, 0}, 0, failed_class},
      {"SetTag", 4, 4, {1, 2, 3, 0}, 3, failed_class},
      // The second signature cannot be released; the class array still is.
      {"Deallocate", 2, 2, {1, 2, 0, 0}, 1, failed_class},
      // The class array itself, when every class is tagged.
      {"Deallocate", 5, 4, {1, 2, 3, 4}, 4, {"Deallocate"}},
  };
  for (const auto& c : cases) {
    LoadedClasses scene;
    scene.fake.results_at[{c.function, c.nth}] = JVMTI_ERROR_INVALID_CLASS;

    const auto tagged = actions::tag_loaded_classes(scene.jvmti, scene.tagger);

    const std::string label = std::string(c.function) + " #" + std::to_string(c.nth);
    ASSERT_FALSE(tagged) << label;
    // 21 is the numeric value of JVMTI_ERROR_INVALID_CLASS; the text must name the function that
    // failed first.
    EXPECT_EQ(tagged.error().text(), std::string("JVMTI ") + c.function + " failed: 21") << label;
    EXPECT_EQ(scene.tagger.last_tag(), c.last_tag) << label;
    EXPECT_EQ(scene.tags_of_listed_classes(), c.class_tags) << label;
    // Every tag given out keeps its signature, including one whose SetTag failed. With last_tag 0
    // the loop does not run.
    for (jlong tag = 1; tag <= c.last_tag; ++tag) {
      EXPECT_EQ(scene.tagger.class_signature(tag),
                scene.signatures[static_cast<std::size_t>(tag - 1)])
          << label;
    }
    auto calls = complete_calls(c.complete_classes);
    calls.insert(calls.end(), c.rest.begin(), c.rest.end());
    EXPECT_THAT(scene.fake.calls, ElementsAreArray(calls)) << label;
    EXPECT_THAT(scene.fake.allocated, IsEmpty()) << label;
  }
}

TEST(ClassTaggingTest, AMissingFunctionIsAFatalStopNamingIt) {
  using Missing = unittest::MissingFunction<LoadedClasses>;
  // Each row clears one entry of the fake's function table after the scene is built. The later
  // functions are reached only once the earlier calls have succeeded, so those stops come in the
  // middle of the tagging.
  const Missing rows[] = {
      {"GetLoadedClasses", [](LoadedClasses& s) { s.fake.table.GetLoadedClasses = nullptr; }},
      {"GetClassSignature", [](LoadedClasses& s) { s.fake.table.GetClassSignature = nullptr; }},
      {"SetTag", [](LoadedClasses& s) { s.fake.table.SetTag = nullptr; }},
      {"Deallocate", [](LoadedClasses& s) { s.fake.table.Deallocate = nullptr; }},
  };
  unittest::expect_each_missing_function_stops(rows, [](LoadedClasses& scene) {
    (void)actions::tag_loaded_classes(scene.jvmti, scene.tagger);
  });
}

}  // namespace
}  // namespace tarnvik::actions
