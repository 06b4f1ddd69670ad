/*
 * Runs the heap histogram action against an in-memory JVMTI fake and compares the lines it writes
 * and the calls it makes with expected ones. A scene builds a small object graph, an action made
 * from it tags classes and counts objects, and the results are read back from the recorded output
 * and the fake's call list. JNI frame calls go into that same list, so their order relative to the
 * JVMTI calls can be checked. Parameterised tests hold what the live and reachable counts share;
 * later ones cover the steps peculiar to each, failures, option wiring and the channel to the
 * JVM's own histogram.
 */
#include "actions/heap_histogram/heap_histogram.hpp"
#include "actions/heap_histogram/heap_walk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "fakejvm/fake_jvmti.hpp"
#include "fakejvm/recording_output.hpp"
#include "wiring.hpp"

namespace tarnvik::actions {
namespace {

using actions::HistogramWalk;

using fakejvm::FakeJvmti;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The JNI functions the action uses for its local frame, logging into the JVMTI fake's call
// list so that the order of everything shows.
struct FakeFrames {
  // The handle keeps the addresses of this object and of its table, so a FakeFrames must stay
  // where it was built: a copy would still lead back to the first one. Only the table's address is
  // taken here, which is fine although the table is initialised after the handle.
  explicit FakeFrames(FakeJvmti& jvmti) : handle{{&table}, this}, jvmti(jvmti) {
    // JNI table entries are plain function pointers, so these lambdas cannot capture anything.
    // Each finds its FakeFrames again through the env pointer it is called with.
    table.PushLocalFrame = [](JNIEnv* env, jint capacity) {
      auto& fake = of(env);
      fake.capacity = capacity;
      fake.jvmti.calls.emplace_back("PushLocalFrame");
      return fake.push_result;
    };
    table.PopLocalFrame = [](JNIEnv* env, jobject result) {
      auto& fake = of(env);
      fake.popped_with = result;
      fake.jvmti.calls.emplace_back("PopLocalFrame");
      return jobject{nullptr};
    };
    table.ExceptionClear = [](JNIEnv* env) { of(env).jvmti.calls.emplace_back("ExceptionClear"); };
  }
  static FakeFrames& of(JNIEnv* env) {
    // The cast below turns a pointer to the env into a pointer to the Handle around it. That holds
    // only while env is the first member of a standard-layout struct, so env must stay first.
    static_assert(std::is_standard_layout_v<Handle>);
    return *reinterpret_cast<Handle*>(env)->owner;
  }
  env::JniEnv jni() { return env::JniEnv(&handle.env); }

  struct Handle {
    JNIEnv env;
    FakeFrames* owner;
  } handle;
  JNINativeInterface_ table{};
  FakeJvmti& jvmti;
  jint push_result = JNI_OK;
  jint capacity = -1;
  // Starts as a non-null value that is never dereferenced, so a check for null passes only if
  // PopLocalFrame was really called with null. The -1 in capacity does the same for
  // PushLocalFrame.
  jobject popped_with = reinterpret_cast<jobject>(0x1);
};

// A live heap of a few classes, reachable from the roots, with one class loaded too late to be
// tagged and one object that nothing reaches.
struct HistogramScene {
  // Builds the graph in dependency order, since an object can only name classes and fields that
  // already have an index. The fake's heap functions are installed for both walks, so a test can
  // also show that the other walk's function was not called.
  explicit HistogramScene(HistogramWalk walk = HistogramWalk::Live) : walk(walk) {
    fake.install_class_functions();
    fake.install_heap_walk();
    fake.install_heap_iteration();
    // Must be the first class added: add_class gives index 0 as the class of every class object,
    // and that has to be this one.
    class_class = add_class("Ljava/lang/Class;");
    const int string = add_class("Ljava/lang/String;");
    bytes = add_class("[B");
    // Two classes with one signature, as two class loaders would give. Their instances share a
    // row: 1 + 1 objects and 32 + 32 bytes make the 2 and 64 of the table.
    const int plugin_a = add_class("Lcom/example/Plugin;");
    const int plugin_b = add_class("Lcom/example/Plugin;");
    // Has a class object but no instance, so it adds to the row of Ljava/lang/Class; and gets no
    // row of its own.
    add_class("LNeverInstantiated;");
    // Bypasses add_class to stay out of the loaded list. Its class object is still an instance of
    // a tagged class, so the Class row counts 6 loaded classes plus this one: 7 objects of 480
    // bytes, 3360 in all.
    const int late = fake.add_class_object("LLoadedLate;", class_class, 480);

    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
      const int text = fake.add_instance(bytes, 40);
      held.push_back(fake.add_instance(string, 24, {text}));
    }
    held.push_back(fake.add_instance(plugin_a, 32));
    held.push_back(fake.add_instance(plugin_b, 32));
    // Must be pushed last, because one test takes it away by popping the holder's last field. At
    // 1000 bytes it would be the second row if it were counted.
    held.push_back(fake.add_instance(late, 1000));
    // Itself a byte array, so the [B row is 3 arrays of 40 bytes plus this one of 16: 4 objects
    // and 136 bytes.
    holder = fake.add_instance(bytes, 16, held);
    garbage = fake.add_instance(string, 24);
    fake.roots = loaded;
    fake.roots.push_back(late);
    fake.roots.push_back(holder);
    // The fake gets its own copy of the list. A test that adds a class afterwards must assign or
    // extend the fake's list too, or GetLoadedClasses will not report it.
    fake.loaded_classes = loaded;
  }
  int add_class(const char* signature) {
    const int index = fake.add_class_object(signature, 0, 480);
    loaded.push_back(index);
    return index;
  }
  // The action works on this scene's fake and output, so the scene has to outlive it. The default
  // of 100 rows is far above what the scene can fill, so nothing is cut unless a test asks for it.
  HeapHistogram action(std::uint64_t max_entries = 100) {
    return HeapHistogram(env::JvmTiEnv(fake.env()), max_entries, walk, out);
  }
  std::size_t calls_of(const char* name) const {
    return static_cast<std::size_t>(std::count(fake.calls.begin(), fake.calls.end(), name));
  }

  HistogramWalk walk;
  FakeJvmti fake;
  std::vector<int> loaded;
  int class_class = -1;
  int bytes = -1;
  int holder = -1;
  int garbage = -1;
  fakejvm::RecordingOutput out;
};

// The late class and its instance carry no tag: not counted. Nor is the unreachable String.
const std::vector<std::string> SCENE_TABLE = {
    "| Instance Count | Total Bytes | Class Name           |\n",
    "| 7              | 3360        | Ljava/lang/Class;    |\n",
    "| 4              | 136         | [B                   |\n",
    "| 3              | 72          | Ljava/lang/String;   |\n",
    "| 2              | 64          | Lcom/example/Plugin; |\n",
};

// Googletest needs a distinct name for each parameter. A third walk would fall into the second
// branch and clash with "Reachable", so it needs a name of its own here.
std::string walk_name(const ::testing::TestParamInfo<HistogramWalk>& info) {
  return info.param == HistogramWalk::Live ? "Live" : "Reachable";
}

// What both ways of counting must do alike.
class EitherWalkTest : public ::testing::TestWithParam<HistogramWalk> {};

INSTANTIATE_TEST_SUITE_P(HeapHistogram, EitherWalkTest,
                         ::testing::Values(HistogramWalk::Live, HistogramWalk::Reachable),
                         walk_name);

TEST_P(EitherWalkTest, PrintsTheLiveHeapByClassLargestFirst) {
  HistogramScene scene(GetParam());
  ASSERT_TRUE(scene.action().print(scene.out));
  EXPECT_EQ(scene.out.writes, SCENE_TABLE);
  // Arrays and strings that JVMTI functions hand out belong to the caller until Deallocate. An
  // empty list shows that the action gave them back.
  EXPECT_THAT(scene.fake.allocated, IsEmpty());
}

TEST_P(EitherWalkTest, TheMostRowsAreTheLargestTotals) {
  HistogramScene scene(GetParam());
  // The limit counts class rows only: with 2, the header and two rows are written. The name column
  // also narrows to the longest name still shown, so the cut comes before the widths are worked
  // out.
  ASSERT_TRUE(scene.action(2).print(scene.out));
  EXPECT_THAT(scene.out.writes,
              ElementsAre("| Instance Count | Total Bytes | Class Name        |\n",
                          "| 7              | 3360        | Ljava/lang/Class; |\n",
                          "| 4              | 136         | [B                |\n"));
}

TEST_P(EitherWalkTest, EveryRunStartsAfreshAndCountsTheWholeHeapAgain) {
  HistogramScene scene(GetParam());
  // One action serves both runs, which would show figures carried over: a Class row of 14 instead
  // of 7 in the second table. Clearing the writes in between keeps the first table out of the
  // comparison.
  auto action = scene.action();
  ASSERT_TRUE(action.print(scene.out));
  const auto first = scene.out.writes;
  scene.out.writes.clear();
  ASSERT_TRUE(action.print(scene.out));
  EXPECT_EQ(scene.out.writes, first);
  EXPECT_EQ(first, SCENE_TABLE);
}

TEST_P(EitherWalkTest, RunsOnEveryEventInALocalFrameOfItsOwn) {
  for (const jint flags : {0x3, 0x5}) {
    // A new scene for each flags value, so that the call list and the output start empty and both
    // values must give the whole table by themselves.
    HistogramScene scene(GetParam());
    FakeFrames frames(scene.fake);
    auto action = scene.action();

    ASSERT_TRUE(action.on_oom(frames.jni(), flags)) << flags;

    EXPECT_EQ(scene.out.writes, SCENE_TABLE) << flags;
    // Guarantees that something lies between the push and the pop, and that front and back below
    // are valid on the list.
    ASSERT_GE(scene.fake.calls.size(), 3u);
    EXPECT_EQ(scene.fake.calls.front(), "PushLocalFrame");
    EXPECT_EQ(scene.fake.calls.back(), "PopLocalFrame");
    EXPECT_GT(frames.capacity, 0);
    EXPECT_EQ(frames.popped_with, nullptr);
  }
}

TEST_P(EitherWalkTest, FailedTaggingWritesNothingAndCountsNothing) {
  HistogramScene scene(GetParam());
  FakeFrames frames(scene.fake);
  // Keyed by function name and call number: the third SetTag fails, after two classes have been
  // tagged. A partly tagged heap would give a plausible but wrong table, so no walk may follow.
  scene.fake.results_at[{"SetTag", 3}] = JVMTI_ERROR_WRONG_PHASE;

  const auto done = scene.action().on_oom(frames.jni(), 0x3);

  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "JVMTI SetTag failed: 112");
  EXPECT_THAT(scene.out.writes, IsEmpty());
  EXPECT_EQ(scene.calls_of("FollowReferences"), 0u);
  EXPECT_EQ(scene.calls_of("IterateThroughHeap"), 0u);
  // The frame was pushed before the tagging failed, so it has to be popped on the error path as
  // well.
  EXPECT_EQ(scene.fake.calls.back(), "PopLocalFrame");
  EXPECT_THAT(scene.fake.allocated, IsEmpty());
}

TEST_P(EitherWalkTest, TheJvmsFillerObjectsAreLeftOut) {
  HistogramScene scene(GetParam());
  // As JDK 25 fills the rest of a retired allocation buffer, and a gap of one object.
  const int filler_array = scene.add_class("[Ljdk/internal/vm/FillerElement;");
  const int filler_object = scene.add_class("Ljdk/internal/vm/FillerObject;");
  // The constructor copied the shorter list, so it is assigned again. Without this the two classes
  // would stay untagged and their instances would be skipped for that reason, proving nothing
  // about fillers.
  scene.fake.loaded_classes = scene.loaded;
  // The class objects must be reachable, or neither walk would count them. They raise the Class
  // row from 7 to 9 objects and from 3360 to 4320 bytes.
  scene.fake.roots.insert(scene.fake.roots.end(), {filler_array, filler_object});
  // Large enough to head the table if it were counted, so a filler that slips through cannot go
  // unnoticed.
  scene.fake.roots.push_back(scene.fake.add_instance(filler_array, 1'500'000));
  scene.fake.roots.push_back(scene.fake.add_instance(filler_object, 16));

  ASSERT_TRUE(scene.action().print(scene.out));

  // Their class objects still count as classes.
  EXPECT_THAT(
      scene.out.writes,
      ElementsAre(SCENE_TABLE[0], "| 9              | 4320        | Ljava/lang/Class;    |\n",
                  SCENE_TABLE[2], SCENE_TABLE[3], SCENE_TABLE[4]));
}

TEST_P(EitherWalkTest, AFailedWriteIsTheActionsIoError) {
  HistogramScene scene(GetParam());
  scene.out.fail_with = ENOSPC;
  const auto done = scene.action().print(scene.out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Io);
  EXPECT_EQ(done.error().text(), "write failed: I/O error: No space left on device (os error 28)");
}

TEST_P(EitherWalkTest, AFrameThatCannotBePushedIsAJniErrorWithNothingPendingBehind) {
  HistogramScene scene(GetParam());
  FakeFrames frames(scene.fake);
  frames.push_result = JNI_ENOMEM;

  const auto done = scene.action().on_oom(frames.jni(), 0x3);

  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "JNI call failed: PushLocalFrame failed");
  // The exact list shows two things: no PopLocalFrame follows a push that failed, since there is
  // no frame to pop, and no JVMTI function is called at all. ExceptionClear removes the exception
  // a failed push leaves pending.
  EXPECT_THAT(scene.fake.calls, ElementsAre("PushLocalFrame", "ExceptionClear"));
  EXPECT_THAT(scene.out.writes, IsEmpty());
}

TEST(HeapHistogramTest, TheLiveCountCollectsThenTagsThenIteratesOnceAndWritesNoObjectTag) {
  HistogramScene scene(HistogramWalk::Live);
  // Without this link the collection removes the only instance of an untagged class. The iteration
  // then meets no class tag of 0, so there is no second tagging round and each function is called
  // just once.
  scene.fake.heap[static_cast<std::size_t>(scene.holder)].fields.pop_back();  // the late one
  ASSERT_TRUE(scene.action().print(scene.out));

  ASSERT_GE(scene.fake.calls.size(), 3u);
  EXPECT_EQ(scene.fake.calls[0], "ForceGarbageCollection");
  EXPECT_EQ(scene.fake.calls[1], "GetLoadedClasses");
  EXPECT_EQ(scene.fake.calls.back(), "IterateThroughHeap");
  EXPECT_EQ(scene.calls_of("GetLoadedClasses"), 1u);
  EXPECT_EQ(scene.calls_of("IterateThroughHeap"), 1u);
  EXPECT_EQ(scene.calls_of("FollowReferences"), 0u);
  EXPECT_EQ(scene.calls_of("GetTag"), 0u);
  // Every object in the heap, no filter and no class.
  EXPECT_EQ(scene.fake.heap_filter, 0);
  EXPECT_EQ(scene.fake.walk_class, nullptr);
  jvmtiHeapCallbacks only_iteration{};
  only_iteration.heap_iteration_callback = &actions::heap_iteration_callback;
  // Comparing the whole struct shows that every other callback is null. It works bytewise because
  // the struct holds only function pointers and was zeroed first.
  EXPECT_EQ(std::memcmp(&scene.fake.heap_callbacks, &only_iteration, sizeof only_iteration), 0);
  // The collection took the garbage away before the iteration.
  EXPECT_TRUE(scene.fake.heap[static_cast<std::size_t>(scene.garbage)].collected);
  for (const auto& [object, class_tag] : scene.fake.iterated) {
    EXPECT_NE(object, scene.garbage);
  }
  // Only the classes carry tags.
  for (std::size_t i = 0; i < scene.fake.heap.size(); ++i) {
    const bool is_loaded_class = std::find(scene.loaded.begin(), scene.loaded.end(),
                                           static_cast<int>(i)) != scene.loaded.end();
    // Checks both directions: each loaded class has a tag, and nothing else has one, neither the
    // instances nor the class object of LLoadedLate;.
    EXPECT_EQ(scene.fake.heap[i].tag != 0, is_loaded_class) << i;
  }
}

TEST(HeapHistogramTest, AClassLoadedBeforeTheIterationIsTaggedAndTheHeapCountedOnceMore) {
  HistogramScene scene(HistogramWalk::Live);
  int arrived = -1;
  // Runs inside the iteration call, before the objects are visited. The check for call 1 keeps the
  // second pass from adding yet another class, which would change the figures again.
  scene.fake.before_iteration = [&scene, &arrived](int call) {
    if (call != 1) {
      return;
    }
    // Loaded by another thread between the tagging and the iteration, and used at once.
    arrived = scene.fake.add_class_object("LArrivedLate;", scene.class_class, 480);
    scene.fake.loaded_classes.push_back(arrived);
    for (int i = 0; i < 5; ++i) {
      // Hung on the holder so that the new objects are reachable; the second pass has to find all
      // five, 5 times 200 bytes making 1000.
      scene.fake.heap[static_cast<std::size_t>(scene.holder)].fields.push_back(
          scene.fake.add_instance(arrived, 200));
    }
  };

  ASSERT_TRUE(scene.action().print(scene.out));

  EXPECT_EQ(scene.calls_of("IterateThroughHeap"), 2u);
  EXPECT_EQ(scene.calls_of("GetLoadedClasses"), 2u);
  // Only the new class is named and tagged in the second round, with the next tag.
  EXPECT_EQ(scene.calls_of("GetTag"), scene.fake.loaded_classes.size());
  // Six signatures in the first round and one in the second. Classes already tagged are not named
  // again.
  EXPECT_EQ(scene.calls_of("GetClassSignature"), scene.fake.loaded_classes.size());
  // Tags run on from the first round: 1 to 6 are taken by the scene's loaded classes, so this one
  // gets 7. The scene's own list did not grow, hence the + 1.
  EXPECT_EQ(scene.fake.heap[static_cast<std::size_t>(arrived)].tag,
            static_cast<jlong>(scene.loaded.size()) + 1);
  // Counted once, by the second pass: the first pass's figures are not added to it.
  EXPECT_THAT(scene.out.writes,
              ElementsAre("| Instance Count | Total Bytes | Class Name           |\n",
                          "| 8              | 3840        | Ljava/lang/Class;    |\n",
                          "| 5              | 1000        | LArrivedLate;        |\n",
                          SCENE_TABLE[2], SCENE_TABLE[3], SCENE_TABLE[4]));
  EXPECT_THAT(scene.fake.allocated, IsEmpty());
}

TEST(HeapHistogramTest, WhenTaggingAgainFindsNoNewClassThereIsNoSecondPass) {
  // The instance of LLoadedLate; comes with class tag 0, but its class is not among the loaded
  // classes, so tagging again finds nothing and the first count stands.
  HistogramScene scene(HistogramWalk::Live);
  ASSERT_TRUE(scene.action().print(scene.out));
  EXPECT_EQ(scene.calls_of("GetLoadedClasses"), 2u);
  // The 6 GetTag calls belong to the second round, the 6 GetClassSignature calls to the first.
  // Together they show that the classes were looked at again but none was new.
  EXPECT_EQ(scene.calls_of("GetTag"), scene.loaded.size());
  EXPECT_EQ(scene.calls_of("GetClassSignature"), scene.loaded.size());
  EXPECT_EQ(scene.calls_of("IterateThroughHeap"), 1u);
  EXPECT_EQ(scene.out.writes, SCENE_TABLE);
}

TEST(HeapHistogramTest, TheReachableWalkCountsFromTheRootsWithoutACollection) {
  HistogramScene scene(HistogramWalk::Reachable);
  ASSERT_TRUE(scene.action().print(scene.out));
  EXPECT_EQ(scene.fake.calls.front(), "GetLoadedClasses");
  // The instance of the late class has an untagged class here too, yet nothing follows the walk:
  // tagging again belongs to the live count.
  EXPECT_EQ(scene.fake.calls.back(), "FollowReferences");
  EXPECT_EQ(scene.calls_of("ForceGarbageCollection"), 0u);
  EXPECT_EQ(scene.calls_of("IterateThroughHeap"), 0u);
  // The unreachable String is still in the heap. It is absent from the table only because no path
  // from the roots leads to it.
  EXPECT_FALSE(scene.fake.heap[static_cast<std::size_t>(scene.garbage)].collected);
}

struct FailureCase {
  const char* what;
  std::pair<std::string, int> failing_call;
  jvmtiError code;
  std::string text;
  bool loads_a_class;  // so that the second pass runs
};

TEST(HeapHistogramTest, AFailingStepOfTheLiveCountWritesNothingAndIsTheActionsError) {
  const FailureCase cases[] = {
      {"collection",
       {"ForceGarbageCollection", 1},
       JVMTI_ERROR_UNATTACHED_THREAD,
       "JVMTI ForceGarbageCollection failed: 115",
       false},
      {"iteration",
       {"IterateThroughHeap", 1},
       JVMTI_ERROR_OUT_OF_MEMORY,
       "JVMTI IterateThroughHeap failed: 110",
       false},
      {"tagging again", {"GetTag", 2}, JVMTI_ERROR_INVALID_CLASS, "JVMTI GetTag failed: 21", true},
      {"listing again",
       {"GetLoadedClasses", 2},
       JVMTI_ERROR_WRONG_PHASE,
       "JVMTI GetLoadedClasses failed: 112",
       true},
      {"second iteration",
       {"IterateThroughHeap", 2},
       JVMTI_ERROR_OUT_OF_MEMORY,
       "JVMTI IterateThroughHeap failed: 110",
       true},
  };
  for (const auto& c : cases) {
    HistogramScene scene(HistogramWalk::Live);
    FakeFrames frames(scene.fake);
    if (c.loads_a_class) {
      scene.fake.before_iteration = [&scene](int call) {
        if (call == 1) {
          const int arrived = scene.fake.add_class_object("LArrivedLate;", scene.class_class, 480);
          scene.fake.loaded_classes.push_back(arrived);
          // The new class needs a reachable instance. Only an object whose class has tag 0 makes
          // the action tag again, and only a newly found class makes it iterate again.
          scene.fake.roots.push_back(scene.fake.add_instance(arrived, 200));
        }
      };
    }
    scene.fake.results_at[c.failing_call] = c.code;

    const auto done = scene.action().on_oom(frames.jni(), 0x3);

    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().kind(), ErrorKind::JvmTi) << c.what;
    EXPECT_EQ(done.error().text(), c.text) << c.what;
    EXPECT_THAT(scene.out.writes, IsEmpty()) << c.what;
    // Also holds for the failed collection, which shows that the frame is pushed before the first
    // JVMTI step and popped whichever step fails.
    EXPECT_EQ(scene.fake.calls.back(), "PopLocalFrame") << c.what;
    EXPECT_THAT(scene.fake.allocated, IsEmpty()) << c.what;
  }
}

TEST(HeapHistogramTest, AFailedReachableWalkWritesNothing) {
  HistogramScene scene(HistogramWalk::Reachable);
  scene.fake.results["FollowReferences"] = JVMTI_ERROR_OUT_OF_MEMORY;
  const auto done = scene.action().print(scene.out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "JVMTI FollowReferences failed: 110");
  // The fake walked the heap before it failed: what was counted is dropped.
  EXPECT_FALSE(scene.fake.reports.empty());
  EXPECT_THAT(scene.out.writes, IsEmpty());
}

struct MissingEntry {
  const char* name;
  // A plain function pointer, so the lambdas below cannot capture. They are handed both function
  // tables and the frames, and change just what their case needs.
  void (*clear)(jvmtiInterface_1_&, JNINativeInterface_&, FakeFrames&);
  HistogramWalk walk = HistogramWalk::Live;
};

TEST(HeapHistogramTest, AMissingFunctionIsAFatalStopNamingIt) {
  const MissingEntry entries[] = {
      {"PushLocalFrame", [](auto&, auto& jni, auto&) { jni.PushLocalFrame = nullptr; }},
      {"PopLocalFrame", [](auto&, auto& jni, auto&) { jni.PopLocalFrame = nullptr; }},
      {"ExceptionClear",
       [](auto&, auto& jni, auto& frames) {
         jni.ExceptionClear = nullptr;
         // ExceptionClear is called only after a failed push, so the push has to fail for the null
         // entry to be reached.
         frames.push_result = JNI_ENOMEM;
       }},
      {"GetLoadedClasses", [](auto& jvmti, auto&, auto&) { jvmti.GetLoadedClasses = nullptr; }},
      {"GetClassSignature", [](auto& jvmti, auto&, auto&) { jvmti.GetClassSignature = nullptr; }},
      {"SetTag", [](auto& jvmti, auto&, auto&) { jvmti.SetTag = nullptr; }},
      {"Deallocate", [](auto& jvmti, auto&, auto&) { jvmti.Deallocate = nullptr; }},
      {"FollowReferences", [](auto& jvmti, auto&, auto&) { jvmti.FollowReferences = nullptr; },
       HistogramWalk::Reachable},
      {"ForceGarbageCollection",
       [](auto& jvmti, auto&, auto&) { jvmti.ForceGarbageCollection = nullptr; }},
      {"IterateThroughHeap", [](auto& jvmti, auto&, auto&) { jvmti.IterateThroughHeap = nullptr; }},
      // Asked for only when tagging again: the late class's instance makes that happen.
      {"GetTag", [](auto& jvmti, auto&, auto&) { jvmti.GetTag = nullptr; }},
  };
  for (const auto& entry : entries) {
    HistogramScene scene(entry.walk);
    FakeFrames frames(scene.fake);
    entry.clear(scene.fake.table, frames.table, frames);
    // Built outside the death check, so construction must get by without the cleared function. The
    // stop may come only when the action runs.
    auto action = scene.action();
    // The statement runs in a child process, so the loop goes on after each death. The anchors
    // demand that the message is the whole of the error output, with nothing before or after it.
    EXPECT_DEATH((void)action.on_oom(frames.jni(), 0x3),
                 std::string("^") + entry.name + " function not found\n$")
        << entry.name;
  }
}

TEST(HeapHistogramTest, TheControllerRunsItFirstWhenConfigured) {
  FakeJvmti fake;
  fake.install_capability_functions();
  fakejvm::RecordingOutput out;
  fakejvm::RecordingOutput err;
  const auto wiring =
      wire(fake.env(), "printHeapHistogram=1,heapHistogramMaxEntries=7,printMemoryUsage=0",
           Streams{out, err});
  ASSERT_TRUE(wiring);
  EXPECT_THAT(wiring->controller->action_names(), ElementsAre("HeapHistogram", "Kill", "Kill"));
  // Loading only asks for capabilities. Nothing is tagged or counted until an event arrives.
  EXPECT_THAT(fake.calls, ElementsAre("GetCapabilities", "AddCapabilities"));
}

TEST(HeapHistogramTest, AWalkThatIsNeitherIsRefusedAtLoadLikeAnyOptionsFault) {
  // Also when the histogram is not configured: every option is checked.
  for (const char* options :
       {"printHeapHistogram=1,heapHistogramWalk=all", "heapHistogramWalk=all"}) {
    FakeJvmti fake;
    fake.install_capability_functions();
    fakejvm::RecordingOutput out;
    fakejvm::RecordingOutput err;
    const auto wiring = wire(fake.env(), options, Streams{out, err});
    ASSERT_FALSE(wiring) << options;
    EXPECT_EQ(wiring.error(), Error::options("not live or reachable: heapHistogramWalk=all"))
        << options;
    // The line is agent_on_load's to write.
    EXPECT_THAT(err.writes, IsEmpty());
    EXPECT_THAT(out.writes, IsEmpty());
    EXPECT_THAT(fake.calls, IsEmpty()) << "no capability asked for";
  }
}

// The channel as the action sees it, scripted: what each command gives, in turn.
struct ScriptedChannel {
  // The channel takes plain functions with no context argument, so the script has to be static. It
  // is shared by all tests, which is why settings() resets it.
  static inline std::vector<std::string> commands;
  static inline std::vector<ChannelResult<std::string>> answers;
  static inline std::size_t starts = 0;

  static ChannelResult<std::string> run(pid_t, std::string_view command_line,
                                        const ChannelBounds& bounds) {
    commands.emplace_back(command_line);
    // Once taken, the JVM's histogram may take as long as it needs.
    EXPECT_FALSE(bounds.answer.has_value());
    // Running out of answers is reported as an ordinary channel error instead of reading an empty
    // vector. The action would then fall back to its own count, and the test would fail on its
    // output.
    if (answers.empty()) {
      return std::unexpected(ChannelError{ChannelFault::NotRun, Error::io("unscripted", EIO)});
    }
    auto answer = std::move(answers.front());
    answers.erase(answers.begin());
    return answer;
  }
  static Result<void> start(pid_t, std::chrono::milliseconds) {
    ++starts;
    return {};
  }
  // Call this before scripting any answer, as it empties the list. The warnings output is kept by
  // address and must outlive the channel.
  static HistogramChannel settings(Output& warnings) {
    commands.clear();
    answers.clear();
    starts = 0;
    HistogramChannel channel;
    channel.enabled = true;
    channel.warnings = &warnings;
    channel.run_command = &run;
    channel.start_listener = &start;
    return channel;
  }
};

// The JVM's answer for a heap like the scene's, with a class in two loaders and modules.
const std::string JVM_ANSWER =
    " num     #instances         #bytes  class name (module)\n"
    "-------------------------------------------------------\n"
    "   1:             9           4320  java.lang.Class (java.base@17.0.15)\n"
    "   2:             4            136  [B (java.base@17.0.15)\n"
    "   3:             3             72  java.lang.String (java.base@17.0.15)\n"
    "   4:             1             32  com.example.Plugin\n"
    "   5:             1             32  com.example.Plugin\n"
    "Total            18           4592\n";

const std::string ITERATION_LINE =
    "WARNING: tarnvik counts the histogram itself, by its heap iteration: ";

TEST(HeapHistogramChannelTest, TheLiveTableIsTheJvmsOwnWhenTheChannelAnswers) {
  HistogramScene scene;
  fakejvm::RecordingOutput err;
  // The answer says 9 classes where the scene's own count would give 7, so the table below can
  // only come from the channel. Module suffixes go, names take the signature form, and the two
  // Plugin rows merge into one.
  auto channel = ScriptedChannel::settings(err);
  ScriptedChannel::answers.emplace_back(JVM_ANSWER);
  HeapHistogram action(env::JvmTiEnv(scene.fake.env()), 100, HistogramWalk::Live, scene.out,
                       channel);

  ASSERT_TRUE(action.print(scene.out));

  EXPECT_THAT(scene.out.writes,
              ElementsAre("| Instance Count | Total Bytes | Class Name           |\n",
                          "| 9              | 4320        | Ljava/lang/Class;    |\n",
                          "| 4              | 136         | [B                   |\n",
                          "| 3              | 72          | Ljava/lang/String;   |\n",
                          "| 2              | 64          | Lcom/example/Plugin; |\n"));
  EXPECT_THAT(ScriptedChannel::commands, ElementsAre("GC.class_histogram"));
  // The JVM collected and counted: the agent neither collects nor tags nor iterates.
  EXPECT_THAT(scene.fake.calls, IsEmpty());
  EXPECT_THAT(err.writes, IsEmpty());
}

TEST(HeapHistogramChannelTest, WhatTheChannelCannotGiveIsCountedByTheIterationWithALine) {
  struct Case {
    const char* what;
    std::vector<ChannelResult<std::string>> answers;
    const char* because;
    std::size_t commands;
  };
  const auto failure = [](ChannelFault kind, Error error) -> ChannelResult<std::string> {
    return std::unexpected(ChannelError{kind, std::move(error)});
  };
  const Case cases[] = {
      {"cut", {JVM_ANSWER.substr(0, JVM_ANSWER.find("Total"))}, "it is cut before its total", 1},
      {"garbled",
       {JVM_ANSWER.substr(0, 200) + "\x01\x02\n" + JVM_ANSWER.substr(JVM_ANSWER.find("Total"))},
       "is garbled",
       1},
      {"refused",
       {failure(ChannelFault::NotRun,
                Error::io_described("diagnostic command failed", "Unknown diagnostic command"))},
       "Unknown diagnostic command",
       1},
      {"broken",
       {failure(ChannelFault::Broken, Error::io("gave no answer", ECONNRESET))},
       "gave no answer",
       1},
      // Not prepared: whether SIGQUIT would start the listener or print a thread dump is not
      // known, so no signal is sent.
      {"no listener",
       {failure(ChannelFault::NoListener, Error::io("no socket", ENOENT))},
       "no socket",
       1},
  };
  for (const Case& c : cases) {
    HistogramScene scene;
    fakejvm::RecordingOutput err;
    auto channel = ScriptedChannel::settings(err);
    for (const auto& answer : c.answers) {
      // Has to come after settings(), which would otherwise drop the answers again.
      ScriptedChannel::answers.push_back(answer);
    }
    HeapHistogram action(env::JvmTiEnv(scene.fake.env()), 100, HistogramWalk::Live, scene.out,
                         channel);

    ASSERT_TRUE(action.print(scene.out)) << c.what;

    // The figures are the scene's own, with 7 classes and not 9, so no part of a rejected answer
    // has leaked into the table.
    EXPECT_EQ(scene.out.writes, SCENE_TABLE) << c.what;
    EXPECT_EQ(ScriptedChannel::commands.size(), c.commands) << c.what;
    EXPECT_EQ(ScriptedChannel::starts, 0u) << c.what;
    // One line for each fallback, made of the fixed opening, the channel's reason and a line end.
    ASSERT_EQ(err.writes.size(), 1u) << c.what;
    EXPECT_TRUE(err.writes[0].starts_with(ITERATION_LINE)) << err.writes[0];
    EXPECT_NE(err.writes[0].find(c.because), std::string::npos) << err.writes[0];
    EXPECT_TRUE(err.writes[0].ends_with("\n")) << err.writes[0];
    EXPECT_EQ(scene.calls_of("IterateThroughHeap"), 1u) << c.what;
  }
}

TEST(HeapHistogramChannelTest, TheReachableWalkNeverAsksTheJvm) {
  HistogramScene scene(HistogramWalk::Reachable);
  fakejvm::RecordingOutput err;
  auto channel = ScriptedChannel::settings(err);
  // A usable answer is waiting, so if the channel were asked, the table would show 9 classes and
  // the command would be on record.
  ScriptedChannel::answers.emplace_back(JVM_ANSWER);
  HeapHistogram action(env::JvmTiEnv(scene.fake.env()), 100, HistogramWalk::Reachable, scene.out,
                       channel);

  ASSERT_TRUE(action.print(scene.out));

  EXPECT_EQ(scene.out.writes, SCENE_TABLE);
  EXPECT_THAT(ScriptedChannel::commands, IsEmpty());
  EXPECT_THAT(err.writes, IsEmpty());
}

}  // namespace
}  // namespace tarnvik::actions
