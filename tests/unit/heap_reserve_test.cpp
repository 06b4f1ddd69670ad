/*
 * Tests the heap reserve on a simulated JVM from three sides: the sizing of its arrays, the
 * reading of the collector's options through the diagnostic bean, and the holding and releasing of
 * the memory. VM options become a HeapLayout, the layout and an optional operator's size become
 * array lengths, and those become byte arrays behind global references. The later tests run the
 * same path through AgentController, where prepare must come before on_oom, and look at what is
 * still held when an action or a collection runs. Cases that need a JVM build their own, so counts
 * and references start from nothing.
 */
#include "controller/heap_reserve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "controller/agent_controller.hpp"
#include "fakejvm/fake_jni.hpp"
#include "fakejvm/fake_jvmti.hpp"
#include "fakejvm/fake_management.hpp"
#include "fakejvm/recording_output.hpp"

namespace tarnvik::controller {
namespace {

using fakejvm::FakeJni;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t MIB = 1024 * 1024;

TEST(HeapReserveTest, TheLengthsFreeWholeUnitsOfAllocationOnEveryCollector) {
  struct Case {
    // The initialisers give the collector, maximum heap, G1 region size, largest survivor space
    // and whether explicit collections are disabled, in that order; what is left out keeps the
    // default of HeapLayout.
    HeapLayout layout;
    // Empty lets the collector's rule choose. 0 is a choice too, and gives no arrays at all.
    std::optional<std::uint64_t> size;
    std::vector<std::uint64_t> lengths;
  };
  // The longest array the sizing asks for, 2147483632 bytes. 2 GiB less 24 is 2147483624 and just
  // fits, so 3 GiB on G1 splits into 2 GiB and 1 GiB, 64 and 32 regions of 32 MiB. Parallel's 7282
  // + 8 = 7290 MiB is below an eighth of its heap (8192 MiB) but needs four arrays, each of 1822.5
  // MiB.
  const std::uint64_t most = 0x7FFF'FFF0;
  // On G1 the default is four regions, at most an eighth of the heap: 64 MiB with 1 MiB regions
  // would allow 8 MiB and takes 4, while 16 MiB allows only 2. Each G1 length stays 24 bytes short
  // of whole regions. Elsewhere 8 MiB is the base: Parallel at 64 MiB wants 7 + 8 = 15 MiB but
  // gets 64 / 8 = 8. An operator's size is not held to the eighth, as 40 MiB of a 64 MiB heap
  // shows; the limit of half the heap belongs to the controller and is tested further down.
  const Case cases[] = {
      {{Collector::G1, 64 * MIB, 1 * MIB}, {}, {4 * MIB - 24}},
      {{Collector::G1, 16384 * MIB, 8 * MIB}, {}, {32 * MIB - 24}},
      // An eighth of a small heap, in whole regions.
      {{Collector::G1, 16 * MIB, 1 * MIB}, {}, {2 * MIB - 24}},
      {{Collector::G1, 8 * MIB, 1 * MIB}, {}, {1 * MIB - 24}},
      {{Collector::Z, 512 * MIB}, {}, {8 * MIB}},
      {{Collector::Other, 2048 * MIB}, {}, {8 * MIB}},
      // The largest survivor space and 8 MiB, at most an eighth of the heap.
      {{Collector::Serial, 512 * MIB, 0, 17 * MIB}, {}, {25 * MIB}},
      {{Collector::Parallel, 2048 * MIB, 0, 227 * MIB}, {}, {235 * MIB}},
      {{Collector::Parallel, 64 * MIB, 0, 7 * MIB}, {}, {8 * MIB}},
      {{Collector::Serial, 20 * MIB, 0, 1 * MIB}, {}, {20 * MIB / 8}},
      // No survivor space read: the general rule.
      {{Collector::Serial, 512 * MIB}, {}, {8 * MIB}},
      {{Collector::Z, 32 * MIB}, {}, {4 * MIB}},
      // No region size read: the general rule.
      {{Collector::G1, 1024 * MIB, 0}, {}, {8 * MIB}},
      // More than one array holds: arrays of equal length, whole regions on G1.
      {{Collector::Parallel, 65536 * MIB, 0, 7282 * MIB},
       {},
       std::vector<std::uint64_t>(4, 7290 * MIB / 4)},
      {{Collector::G1, 65536 * MIB, 32 * MIB},
       {3 * 1024 * MIB},
       {2048 * MIB - 24, 1024 * MIB - 24}},
      // The operator's size: as given, on G1 rounded up to whole regions.
      {{Collector::Parallel, 2048 * MIB, 0, 227 * MIB}, {16 * MIB}, {16 * MIB}},
      {{Collector::G1, 2048 * MIB, 1 * MIB}, {1 * MIB + 1}, {2 * MIB - 24}},
      {{Collector::Z, 64 * MIB}, {40 * MIB}, {40 * MIB}},
      {{Collector::Serial, 64 * MIB}, {3 * most}, {most, most, most}},
      {{Collector::G1, 64 * MIB, 1 * MIB}, {0}, {}},
  };
  for (const auto& c : cases) {
    // An absent size prints as the largest 64-bit number, so a failure message cannot be mistaken
    // for the case whose size is 0.
    EXPECT_EQ(reserve_lengths(c.layout, c.size), c.lengths)
        << static_cast<int>(c.layout.collector) << " " << c.layout.max_heap_bytes << " "
        << c.size.value_or(-1);
  }
}

// A HotSpot diagnostic bean whose getVMOption answers from a table.
class DiagnosticBeanWorld {
 public:
  // getPlatformMXBean hands out the one bean, getVMOption makes a VMOption for each call and
  // getValue reads its field back, so a lookup passes through all three. The getVMOption handler
  // captures this, so a world must stay where it was built.
  explicit DiagnosticBeanWorld(std::map<std::string, std::string> options)
      : options_(std::move(options)) {
    fake.install_all();
    const jclass throwable = fake.class_named("java/lang/Throwable");
    fake.define_class("java/lang/NoClassDefFoundError", throwable);
    const jclass bean_class = fake.define_class("com/sun/management/HotSpotDiagnosticMXBean");
    const jclass option_class = fake.define_class("com/sun/management/VMOption");
    const jobject bean = fake.new_object(bean_class);
    fake.define_static_method(management.factory, "getPlatformMXBean",
                              "(Ljava/lang/Class;)Ljava/lang/management/PlatformManagedObject;",
                              FakeJni::returns_object(bean));
    fake.define_method(option_class, "getValue", "()Ljava/lang/String;",
                       FakeJni::returns_field("value"));
    fake.define_method(
        bean_class, "getVMOption", "(Ljava/lang/String;)Lcom/sun/management/VMOption;",
        [this, option_class](FakeJni& jni, jobject, const std::vector<jvalue>& arguments) {
          // The table is the whole set of known options. A name outside it raises
          // IllegalArgumentException, as HotSpot does, and returns null, which lets a test show
          // what a missing option leads to.
          const auto found = options_.find(jni.text_of(arguments.at(0).l));
          jvalue result{};
          if (found == options_.end()) {
            jni.raise("java/lang/IllegalArgumentException", "no such option");
            return result;
          }
          result.l = jni.new_object(option_class);
          jvalue value{};
          value.l = jni.new_string(found->second);
          // getValue, defined above, returns this field, so the text has to be stored under the
          // same key.
          jni.object(result.l).fields["value"] = value;
          return result;
        });
  }
  // Runs while the members are still alive, so a test that uses a world ends with a check of its
  // JNI state, with no local references allowed, on error paths too.
  ~DiagnosticBeanWorld() { fakejvm::expect_jni_clean(fake, fakejvm::LocalRefs::None); }

  // Declared before management and jni because both are built from it, and members are initialised
  // in the order of their declaration.
  FakeJni fake;
  fakejvm::FakeManagement management{fake};
  env::JniEnv jni{fake.env()};

 private:
  std::map<std::string, std::string> options_;
};

// The world knows just the options listed and raises on another name, so a case also shows which
// options are enough for its collector; DisableExplicitGC, for one, is listed for Parallel only.
TEST(HeapReserveTest, TheLayoutIsReadFromTheVmOptions) {
  const std::map<std::string, std::string> off = {{"UseG1GC", "false"},
                                                  {"UseParallelGC", "false"},
                                                  {"UseSerialGC", "false"},
                                                  {"UseZGC", "false"}};
  // Lays a case's options over a copy of the four flags, so a case names only what differs and a
  // flag given as true replaces its false entry.
  auto with = [&](std::map<std::string, std::string> changed) {
    auto options = off;
    for (auto& [name, value] : changed) {
      options[name] = value;
    }
    return options;
  };
  struct Case {
    std::map<std::string, std::string> options;
    HeapLayout layout;
  };
  // The fourth layout value is the largest survivor space, taken from MaxNewSize by whole-number
  // division. Parallel divides by MinSurvivorRatio while sizes adapt (178782208 / 3 = 59594069)
  // and by InitialSurvivorRatio when they do not (178782208 / 8 = 22347776). On Serial,
  // SurvivorRatio compares eden with one of two survivor spaces, so 8 means tenths: 178913280 / (8
  // + 2) = 17891328.
  const Case cases[] = {
      {with({{"MaxHeapSize", "67108864"}, {"UseG1GC", "true"}, {"G1HeapRegionSize", "1048576"}}),
       {Collector::G1, 64 * MIB, 1 * MIB}},
      {with({{"MaxHeapSize", "536870912"},
             {"UseParallelGC", "true"},
             {"MaxNewSize", "178782208"},
             {"UseAdaptiveSizePolicy", "true"},
             {"MinSurvivorRatio", "3"},
             {"DisableExplicitGC", "false"}}),
       {Collector::Parallel, 512 * MIB, 0, 178782208 / 3, false}},
      {with({{"MaxHeapSize", "536870912"},
             {"UseParallelGC", "true"},
             {"MaxNewSize", "178782208"},
             {"UseAdaptiveSizePolicy", "false"},
             {"InitialSurvivorRatio", "8"},
             {"DisableExplicitGC", "true"}}),
       {Collector::Parallel, 512 * MIB, 0, 178782208 / 8, true}},
      {with({{"MaxHeapSize", "536870912"},
             {"UseSerialGC", "true"},
             {"MaxNewSize", "178913280"},
             {"SurvivorRatio", "8"}}),
       {Collector::Serial, 512 * MIB, 0, 178913280 / 10}},
      {with({{"MaxHeapSize", "536870912"}, {"UseZGC", "true"}}), {Collector::Z, 512 * MIB}},
      // Shenandoah, Epsilon: none of the four.
      {with({{"MaxHeapSize", "1073741824"}}), {Collector::Other, 1024 * MIB}},
  };
  for (const auto& c : cases) {
    DiagnosticBeanWorld world(c.options);
    const auto layout = read_heap_layout(world.jni);
    ASSERT_TRUE(layout) << layout.error().text();
    EXPECT_EQ(*layout, c.layout) << c.options.size();
  }
}

// Only the error that JNI throws for a class it cannot find is defined here, not the bean's class.
// The reader takes that as an answer and not as a failure: it succeeds with the default layout and
// leaves no exception pending, which most JNI functions do not permit.
TEST(HeapReserveTest, AJvmWithoutTheDiagnosticBeanGetsTheGeneralRule) {
  FakeJni fake;
  fake.install_all();
  fake.define_class("java/lang/NoClassDefFoundError", fake.class_named("java/lang/Throwable"));
  const fakejvm::FakeManagement management(fake);
  const auto layout = read_heap_layout(env::JniEnv(fake.env()));
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(*layout, HeapLayout{});
  EXPECT_EQ(fake.pending, nullptr);
}

// Once the bean exists, an unknown option is an error, unlike the missing bean above. Only
// MaxHeapSize is known here, so the first lookup of another name raises, and its message must end
// the error's text.
TEST(HeapReserveTest, AMissingOptionIsTheLookUpsError) {
  DiagnosticBeanWorld world(std::map<std::string, std::string>{{"MaxHeapSize", "67108864"}});
  const auto layout = read_heap_layout(world.jni);
  ASSERT_FALSE(layout);
  EXPECT_THAT(layout.error().text(), ::testing::EndsWith("failed: no such option"));
}

// This layout gives a single array, hence exactly one global reference. That reference has to keep
// the array alive by itself: a local one would end with the native call, so none may be left
// behind.
TEST(HeapReserveTest, IsHeldByAGlobalReferenceUntilReleasedAndSetAsideOnce) {
  FakeJni fake;
  fake.install_all();
  const env::JniEnv jni(fake.env());
  HeapReserve reserve;
  const HeapLayout layout{Collector::G1, 64 * MIB, 1 * MIB};
  ASSERT_TRUE(reserve.set_aside(jni, layout));
  ASSERT_EQ(fake.global_refs.size(), 1u);
  const jobject array = *fake.global_refs.begin();
  EXPECT_EQ(fake.object(array).fields.at("length").i, static_cast<jint>(4 * MIB - 24));
  EXPECT_EQ(reserve.bytes(), 4 * MIB - 24);
  EXPECT_EQ(fake.live_local_refs(), 0u);

  // Setting aside again succeeds without a second array. A second global reference would hold
  // memory beyond the size that was worked out.
  ASSERT_TRUE(reserve.set_aside(jni, layout));
  EXPECT_EQ(fake.global_refs.size(), 1u);

  reserve.release(jni);
  EXPECT_THAT(fake.global_refs, IsEmpty());
  EXPECT_EQ(reserve.bytes(), 0u);
  reserve.release(jni);  // nothing held: nothing deleted twice
}

// The failed allocation raises a Java exception. The reserve turns it into an error that carries
// its message and clears it, since a pending exception would surface in whatever Java code runs
// next.
TEST(HeapReserveTest, AHeapTooSmallForTheReserveLeavesNoneAndNoException) {
  FakeJni fake;
  fake.install_all();
  fake.fail("NewByteArray", "",
            fake.new_throwable("java/lang/OutOfMemoryError", "Java heap space"));
  HeapReserve reserve;
  const auto set = reserve.set_aside(env::JniEnv(fake.env()), HeapLayout{});
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().text(), ::testing::HasSubstr("Java heap space"));
  EXPECT_EQ(reserve.bytes(), 0u);
  EXPECT_THAT(fake.global_refs, IsEmpty());
  EXPECT_EQ(fake.pending, nullptr);
}

// The controller sets the reserve aside at VMInit, keeps it on an event that does not trigger
// and lets it go on the one that does, before its first action.
TEST(HeapReserveTest, TheControllerReleasesItOnlyWhenTheEndingBegins) {
  FakeJni fake;
  fake.install_all();
  fake.define_class("java/lang/NoClassDefFoundError", fake.class_named("java/lang/Throwable"));
  const fakejvm::FakeManagement management(fake);
  fakejvm::RecordingOutput report;

  class Answers final : public controller::Heuristic {
   public:
    // False on the first event and true on the second, so one instance shows both a kept and a
    // released reserve.
    bool on_oom() override { return ++events_ == 2; }

   private:
    int events_ = 0;
  };
  class HeldWhenRun final : public controller::Action {
   public:
    explicit HeldWhenRun(FakeJni& fake) : fake_(fake) {}
    Result<void> on_oom(env::JniEnv, jint) override {
      // Counted inside the action, because afterwards nothing would tell whether the release came
      // before or after it.
      held_at_run.push_back(fake_.global_refs.size());
      return {};
    }
    std::string_view name() const override { return "Probe"; }
    std::vector<std::size_t> held_at_run;

   private:
    FakeJni& fake_;
  };
  std::vector<std::unique_ptr<controller::Action>> actions;
  auto probe = std::make_unique<HeldWhenRun>(fake);
  // Taken before the move. The object stays in place on the heap and the controller owns it, so
  // the reference is good for as long as the controller lives.
  HeldWhenRun& seen = *probe;
  actions.push_back(std::move(probe));
  // No JVMTI environment is given here, so this test looks at the release alone. With no bean
  // defined the layout falls to the general rule, hence the 8 MiB below.
  controller::AgentController controller(std::make_unique<Answers>(), std::move(actions), report,
                                         controller::EndingRoom{{}, true, {}, nullptr});
  const env::JniEnv jni(fake.env());
  controller.prepare(jni);
  EXPECT_EQ(controller.reserved_heap_bytes(), 8 * MIB);
  controller.on_oom(jni, 0x3);
  EXPECT_EQ(fake.global_refs.size(), 1u);
  controller.on_oom(jni, 0x3);
  // The single element shows that the action ran for the second event only, and its value that the
  // reserve was gone by then.
  EXPECT_THAT(seen.held_at_run, ElementsAre(0u));
  EXPECT_EQ(controller.reserved_heap_bytes(), 0u);
}

// On G1, threads caught in the allocation slow path when the application is suspended would take
// the released room; a full collection while the reserve is still held lets them fail there
// first. On Parallel the room comes back with a full collection after the release. The other
// collectors need none.
TEST(HeapReserveTest, TheEndingCollectsOnceOnG1BeforeTheReleaseAndOnParallelAfterIt) {
  // Holds the options of all the collectors at once, so that switching on one flag is enough for
  // each case.
  const std::map<std::string, std::string> off = {
      {"UseG1GC", "false"},       {"UseParallelGC", "false"},   {"UseSerialGC", "false"},
      {"UseZGC", "false"},        {"MaxHeapSize", "268435456"}, {"G1HeapRegionSize", "1048576"},
      {"MaxNewSize", "89128960"}, {"SurvivorRatio", "8"},       {"UseAdaptiveSizePolicy", "true"},
      {"MinSurvivorRatio", "3"}};
  struct Case {
    const char* flag;
    bool explicit_gc_disabled;
    int collections_when_the_actions_run;  // JVMTI's, or System.gc()
    // Whether the reserve is already gone when the collection runs; not looked at in the rows
    // without a collection.
    bool released_at_the_collection;
  };
  const Case cases[] = {{"UseG1GC", false, 1, false},
                        {"UseParallelGC", false, 1, true},
                        {"UseParallelGC", true, 1, true},
                        {"UseSerialGC", false, 0, true},
                        {"UseZGC", false, 0, true}};
  for (const auto& c : cases) {
    auto options = off;
    options[c.flag] = "true";
    options["DisableExplicitGC"] = c.explicit_gc_disabled ? "true" : "false";
    DiagnosticBeanWorld world(options);
    // System.gc() compacts fully on Parallel, JVMTI's collection does not: the ending calls it
    // unless DisableExplicitGC makes it do nothing.
    int system_gcs = 0;
    const jclass system = world.fake.define_class("java/lang/System");
    world.fake.define_static_method(system, "gc", "()V",
                                    [&](FakeJni&, jobject, const std::vector<jvalue>&) {
                                      ++system_gcs;
                                      return jvalue{};
                                    });
    fakejvm::FakeJvmti jvmti;
    jvmti.install_capability_functions();
    jvmti.install_thread_functions();
    jvmti.install_heap_iteration();
    jvmti.thread_groups = {{"system", -1}, {"main", 0}};
    jvmti.threads = {{"main", 1}, {"worker", 1}};
    class Always final : public Heuristic {
     public:
      bool on_oom() override { return true; }
    };
    class Probe final : public Action {
     public:
      explicit Probe(fakejvm::FakeJvmti& jvmti) : jvmti_(jvmti) {}
      Result<void> on_oom(env::JniEnv, jint) override {
        jvmti_collections = jvmti_.call_counts["ForceGarbageCollection"];
        // Added up at the moment the action runs, so a collection made only after it would not
        // count.
        collections_when_run = jvmti_collections + *system_gcs;
        return {};
      }
      std::string_view name() const override { return "Probe"; }
      // -1 tells an action that never ran from one that ran after no collection, the 0 expected on
      // Serial and ZGC.
      int collections_when_run = -1;
      int jvmti_collections = -1;
      const int* system_gcs = nullptr;

     private:
      fakejvm::FakeJvmti& jvmti_;
    };
    std::vector<std::unique_ptr<Action>> actions;
    auto probe = std::make_unique<Probe>(jvmti);
    Probe& seen = *probe;
    probe->system_gcs = &system_gcs;
    actions.push_back(std::move(probe));
    fakejvm::RecordingOutput report;
    AgentController controller(std::make_unique<Always>(), std::move(actions), report,
                               EndingRoom{env::JvmTiEnv(jvmti.env()), true, {}, nullptr});
    controller.prepare(world.jni);
    // Without this, the last check for 0 would also pass for a reserve that never existed.
    ASSERT_GT(controller.reserved_heap_bytes(), 0u) << c.flag;
    bool reserve_held_at_collection = false;
    // Filled at JVMTI's collection. The gc method above only counts, so where System.gc() does the
    // work the flag keeps its initial false.
    jvmti.on_collection = [&] {
      reserve_held_at_collection = controller.reserved_heap_bytes() > 0;
    };
    controller.on_oom(world.jni, 0x3);
    EXPECT_EQ(seen.collections_when_run, c.collections_when_the_actions_run) << c.flag;
    // Parallel expects one System.gc() and 1 - 1 = 0 JVMTI collections when explicit ones are
    // allowed, and none and 1 - 0 = 1 when they are disabled: one or the other, not both.
    const bool by_system_gc = std::string(c.flag) == "UseParallelGC" && !c.explicit_gc_disabled;
    EXPECT_EQ(system_gcs, by_system_gc ? 1 : 0) << c.flag;
    EXPECT_EQ(seen.jvmti_collections, c.collections_when_the_actions_run - system_gcs) << c.flag;
    if (c.collections_when_the_actions_run > 0) {
      EXPECT_EQ(reserve_held_at_collection, !c.released_at_the_collection) << c.flag;
    }
    EXPECT_EQ(controller.reserved_heap_bytes(), 0u) << c.flag;
  }
}

}  // namespace
}  // namespace tarnvik::controller

namespace tarnvik::controller {
namespace {

// A size the operator chose that cannot be had is one line at start-up, and no reserve; the
// collector's own size, when the heap is already too full for it, goes unsaid.
TEST(HeapReserveTest, AnOperatorsSizeThatCannotBeHadIsOneLineAndNoReserve) {
  struct Case {
    std::optional<std::uint64_t> size;
    bool allocation_fails;
    std::vector<std::string> lines;
    std::uint64_t reserved;
  };
  // Half of the 256 MiB heap is 134217728 bytes. 129 MiB is 135266304 and is refused, while
  // exactly 128 MiB is accepted and, on ZGC, reserved as given with no 24 bytes taken off.
  const Case cases[] = {
      {129 * MIB,
       false,
       {"WARNING: tarnvik sets no heap reserve: heapReserve=135266304 is more than half of the "
        "maximum heap (268435456 bytes)\n"},
       0},
      {128 * MIB, false, {}, 128 * MIB},
      {16 * MIB,
       true,
       {"WARNING: tarnvik could not set aside heapReserve=16777216: JNI call failed: byte array "
        "of length 16777216 not allocated: Java heap space\n"},
       0},
      {{}, true, {}, 0},
  };
  for (const auto& c : cases) {
    DiagnosticBeanWorld world({{"UseG1GC", "false"},
                               {"UseParallelGC", "false"},
                               {"UseSerialGC", "false"},
                               {"UseZGC", "true"},
                               {"MaxHeapSize", "268435456"}});
    if (c.allocation_fails) {
      world.fake.fail("NewByteArray", "",
                      world.fake.new_throwable("java/lang/OutOfMemoryError", "Java heap space"));
    }
    fakejvm::RecordingOutput report;
    // A null heuristic is enough because only prepare runs; no event is sent that would have to
    // ask it.
    AgentController controller(nullptr, {}, report, EndingRoom{{}, true, c.size, nullptr});
    controller.prepare(world.jni);
    EXPECT_EQ(report.writes, c.lines) << c.size.value_or(0);
    EXPECT_EQ(controller.reserved_heap_bytes(), c.reserved) << c.size.value_or(0);
  }
}

}  // namespace
}  // namespace tarnvik::controller
