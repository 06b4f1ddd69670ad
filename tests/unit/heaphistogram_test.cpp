/*
 * Runs the heap histogram action on a simulated heap with known totals and checks the printed
 * table, the order of the JVMTI and JNI calls and what each failure leaves behind. HistogramScene
 * builds the heap and lends its output to the action. FakeFrames supplies the JNI local frame and
 * logs into the same call list, so that order can be compared across both interfaces. A full run
 * opens a frame, lists and tags the loaded classes, walks the heap, prints and closes the frame; a
 * failure before the printing leaves the output empty.
 */
#include "agentcontroller/heaphistogram.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

#include "agentcontroller/controller.hpp"
#include "fakejvm/fake_jvmti.hpp"
#include "fakejvm/recording_output.hpp"

namespace tarnvik::agentcontroller {
namespace {

using fakejvm::FakeJvmti;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The JNI functions the action uses for its local frame, logging into the JVMTI fake's call
// list so that the order of everything shows.
struct FakeFrames {
  // handle points at this object and at its own table, so a FakeFrames must stay where it was
  // built; a copy would still lead back to the first one.
  explicit FakeFrames(FakeJvmti& jvmti) : handle{{&table}, this}, jvmti(jvmti) {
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
  // JNI callbacks get only the JNIEnv pointer. It is the address of Handle's first member, and for
  // a standard-layout type that is also the address of the Handle, so the cast leads back to the
  // owner. Another member placed before env would break this.
  static FakeFrames& of(JNIEnv* env) {
    static_assert(std::is_standard_layout_v<Handle>);
    return *reinterpret_cast<Handle*>(env)->owner;
  }
  env::JniEnv jni() { return env::JniEnv(&handle.env); }

  struct Handle {
    JNIEnv env;
    FakeFrames* owner;
  } handle;
  // Zeroed, so the JNI functions that the constructor does not set are null pointers.
  JNINativeInterface_ table{};
  FakeJvmti& jvmti;
  jint push_result = JNI_OK;
  jint capacity = -1;
  // Starts non-null, so that a pop with null can be told from no pop at all; capacity starts at -1
  // for the same reason.
  jobject popped_with = reinterpret_cast<jobject>(0x1);
};

// A live heap of a few classes, reachable from two roots, with one class loaded too late to be
// tagged and one object that nothing reaches.
struct HistogramScene {
  HistogramScene() {
    fake.install_class_functions();
    fake.install_heap_walk();
    // Has to be the first object added: add_class passes 0 as the class of its class objects, in
    // the place where the late class passes class_class.
    const int class_class = add_class("Ljava/lang/Class;");
    const int string = add_class("Ljava/lang/String;");
    const int bytes = add_class("[B");
    const int plugin_a = add_class("Lcom/example/Plugin;");
    // A second class with the same signature, as two class loaders can produce. Both go into one
    // row: 2 instances, 2 x 32 = 64 bytes.
    const int plugin_b = add_class("Lcom/example/Plugin;");
    add_class("LNeverInstantiated;");
    // Added without add_class, so it stays out of loaded_classes and the action has no chance to
    // tag it.
    const int late = fake.add_class_object("LLoadedLate;", class_class, 480);

    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
      const int text = fake.add_instance(bytes, 40);
      held.push_back(fake.add_instance(string, 24, {text}));
    }
    held.push_back(fake.add_instance(plugin_a, 32));
    held.push_back(fake.add_instance(plugin_b, 32));
    held.push_back(fake.add_instance(late, 1000));
    // This one array refers to all the held instances, so making it a root keeps them alive. It is
    // also the fourth [B in the table.
    const int holder = fake.add_instance(bytes, 16, held);
    fake.add_instance(string, 24);  // garbage
    fake.roots = loaded;
    fake.roots.push_back(holder);
    fake.loaded_classes = loaded;
  }
  int add_class(const char* signature) {
    const int index = fake.add_class_object(signature, 0, 480);
    loaded.push_back(index);
    return index;
  }
  // The action works on the scene's JVMTI environment and output, so it must not outlive the
  // scene.
  HeapHistogram action(std::uint64_t max_entries = 100) {
    return HeapHistogram(env::JvmTiEnv(fake.env()), max_entries, out);
  }

  FakeJvmti fake;
  std::vector<int> loaded;
  fakejvm::RecordingOutput out;
};

// One string for each expected write. The six loaded classes make 6 x 480 = 2880 bytes, the byte
// arrays 3 x 40 + 16 = 136 and the reachable Strings 3 x 24 = 72. A class without instances gets
// no row.
const std::vector<std::string> SCENE_TABLE = {
    "| Instance Count | Total Bytes | Class Name           |\n",
    "| 6              | 2880        | Ljava/lang/Class;    |\n",
    "| 4              | 136         | [B                   |\n",
    "| 3              | 72          | Ljava/lang/String;   |\n",
    "| 2              | 64          | Lcom/example/Plugin; |\n",
};

TEST(HeapHistogramTest, PrintsTheLiveHeapByClassLargestFirst) {
  HistogramScene scene;
  ASSERT_TRUE(scene.action().print(scene.out));

  // The late class and its instance carry no tag: not counted. Nor is the unreachable String.
  EXPECT_EQ(scene.out.writes, SCENE_TABLE);
  EXPECT_THAT(scene.fake.allocated, IsEmpty());
}

// The name column fits the printed rows only: it is 17 wide for Ljava/lang/Class; and not 20 for
// the Plugin row that was cut.
TEST(HeapHistogramTest, TheMostRowsAreTheLargestTotals) {
  HistogramScene scene;
  ASSERT_TRUE(scene.action(2).print(scene.out));
  EXPECT_THAT(scene.out.writes,
              ElementsAre("| Instance Count | Total Bytes | Class Name        |\n",
                          "| 6              | 2880        | Ljava/lang/Class; |\n",
                          "| 4              | 136         | [B                |\n"));
}

TEST(HeapHistogramTest, EveryRunStartsAfreshAndCountsTheWholeHeapAgain) {
  HistogramScene scene;
  // The same action runs twice, since counts or tags left from the first run are what could change
  // the second table.
  auto action = scene.action();
  ASSERT_TRUE(action.print(scene.out));
  const auto first = scene.out.writes;
  scene.out.writes.clear();
  ASSERT_TRUE(action.print(scene.out));
  EXPECT_EQ(scene.out.writes, first);
  EXPECT_EQ(first, SCENE_TABLE);
}

TEST(HeapHistogramTest, RunsOnEveryEventInALocalFrameOfItsOwn) {
  for (const jint flags : {0x3, 0x5}) {
    HistogramScene scene;
    FakeFrames frames(scene.fake);
    auto action = scene.action();

    ASSERT_TRUE(action.on_oom(frames.jni(), flags)) << flags;

    EXPECT_EQ(scene.out.writes, SCENE_TABLE) << flags;
    // Keeps the index below within the list even if the run stopped early.
    ASSERT_GE(scene.fake.calls.size(), 3u);
    EXPECT_EQ(scene.fake.calls.front(), "PushLocalFrame");
    EXPECT_EQ(scene.fake.calls[1], "GetLoadedClasses");
    EXPECT_EQ(scene.fake.calls.back(), "PopLocalFrame");
    EXPECT_GT(frames.capacity, 0);
    // A null result means that no local reference is carried out of the frame.
    EXPECT_EQ(frames.popped_with, nullptr);
  }
}

TEST(HeapHistogramTest, FailedTaggingWritesNothingAndStartsNoWalk) {
  HistogramScene scene;
  FakeFrames frames(scene.fake);
  // Tagging stops part way through the classes. A walk over half-tagged classes would give a table
  // that looks complete but is not, so the error has to end the run, with the frame still popped
  // and the JVMTI memory given back.
  scene.fake.results_at[{"SetTag", 3}] = JVMTI_ERROR_WRONG_PHASE;

  const auto done = scene.action().on_oom(frames.jni(), 0x3);

  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "JVMTI SetTag failed: 112");
  EXPECT_THAT(scene.out.writes, IsEmpty());
  EXPECT_EQ(std::count(scene.fake.calls.begin(), scene.fake.calls.end(), "FollowReferences"), 0);
  EXPECT_EQ(scene.fake.calls.back(), "PopLocalFrame");
  EXPECT_THAT(scene.fake.allocated, IsEmpty());
}

TEST(HeapHistogramTest, AFailedWalkWritesNothing) {
  HistogramScene scene;
  scene.fake.results["FollowReferences"] = JVMTI_ERROR_OUT_OF_MEMORY;
  const auto done = scene.action().print(scene.out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "JVMTI FollowReferences failed: 110");
  // The fake walked the heap before it failed: what was counted is dropped.
  EXPECT_FALSE(scene.fake.reports.empty());
  EXPECT_THAT(scene.out.writes, IsEmpty());
}

TEST(HeapHistogramTest, AFailedWriteIsTheActionsIoError) {
  HistogramScene scene;
  scene.out.fail_with = ENOSPC;
  const auto done = scene.action().print(scene.out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Io);
  EXPECT_EQ(done.error().text(), "write failed: I/O error: No space left on device (os error 28)");
}

TEST(HeapHistogramTest, AFrameThatCannotBePushedIsAJniErrorWithNothingPendingBehind) {
  HistogramScene scene;
  FakeFrames frames(scene.fake);
  // A PushLocalFrame that fails leaves an OutOfMemoryError pending, so it must be cleared. No
  // frame was opened, so none may be popped: that would end a frame of the caller.
  frames.push_result = JNI_ENOMEM;

  const auto done = scene.action().on_oom(frames.jni(), 0x3);

  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "JNI call failed: PushLocalFrame failed");
  EXPECT_THAT(scene.fake.calls, ElementsAre("PushLocalFrame", "ExceptionClear"));
  EXPECT_THAT(scene.out.writes, IsEmpty());
}

TEST(HeapHistogramTest, ItsNameIsHeapHistogram) {
  HistogramScene scene;
  EXPECT_EQ(scene.action().name(), "HeapHistogram");
}

struct MissingEntry {
  const char* name;
  // Gets the fakes as well as the tables, because one entry is reached only after another call
  // fails.
  void (*clear)(jvmtiInterface_1_&, JNINativeInterface_&, FakeFrames&);
};

TEST(HeapHistogramTest, AMissingFunctionIsAFatalStopNamingIt) {
  const MissingEntry entries[] = {
      {"PushLocalFrame", [](auto&, auto& jni, auto&) { jni.PushLocalFrame = nullptr; }},
      {"PopLocalFrame", [](auto&, auto& jni, auto&) { jni.PopLocalFrame = nullptr; }},
      {"ExceptionClear",
       [](auto&, auto& jni, auto& frames) {
         // ExceptionClear is called only after a failed push, so the push is made to fail as well;
         // otherwise the run would not come to the missing entry.
         jni.ExceptionClear = nullptr;
         frames.push_result = JNI_ENOMEM;
       }},
      {"GetLoadedClasses", [](auto& jvmti, auto&, auto&) { jvmti.GetLoadedClasses = nullptr; }},
      {"GetClassSignature", [](auto& jvmti, auto&, auto&) { jvmti.GetClassSignature = nullptr; }},
      {"SetTag", [](auto& jvmti, auto&, auto&) { jvmti.SetTag = nullptr; }},
      {"Deallocate", [](auto& jvmti, auto&, auto&) { jvmti.Deallocate = nullptr; }},
      {"FollowReferences", [](auto& jvmti, auto&, auto&) { jvmti.FollowReferences = nullptr; }},
  };
  for (const auto& entry : entries) {
    HistogramScene scene;
    FakeFrames frames(scene.fake);
    entry.clear(scene.fake.table, frames.table, frames);
    auto action = scene.action();
    // The statement runs in a child process, so the stop does not end the test program. The
    // anchors at both ends require the message to be all that is written to stderr.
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
  // Creating the controller only asks for capabilities: the exact call list shows that no class is
  // listed and no heap walked until an event comes.
  const auto controller = AgentController::create(
      fake.env(), "printHeapHistogram=1,heapHistogramMaxEntries=7,printMemoryUsage=0",
      Streams{out, err});
  ASSERT_TRUE(controller);
  EXPECT_THAT((*controller)->action_names(), ElementsAre("HeapHistogram", "Kill", "Kill"));
  EXPECT_THAT(fake.calls, ElementsAre("GetCapabilities", "AddCapabilities", "AddCapabilities"));
}

}  // namespace
}  // namespace tarnvik::agentcontroller
