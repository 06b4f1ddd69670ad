/*
 * Drives PoolStats, the action that reports memory usage when the JVM runs out of memory, against
 * a fake JVM, and checks the exact lines written and the JNI calls made. FakeJni records the calls
 * and can be told to fail one, FakeManagement gives it a memory bean and pools, and an Output
 * collects the lines. A test sets the figures first, may call prepare, then calls on_oom and
 * compares. The fixture shares one fake JVM within a test, while the failure loops build a fresh
 * one per round, because what a script changes stays in the fake.
 */
#include "actions/memory_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <sstream>

#include "fakejvm/fake_jni.hpp"
#include "fakejvm/fake_management.hpp"
#include "fakejvm/recording_output.hpp"

namespace tarnvik::actions {
namespace {

using fakejvm::FakeJni;
using fakejvm::FakeManagement;
using fakejvm::FakeUsage;
using fakejvm::RecordingOutput;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Prints an address the way the error texts do, for instance 0xff for address 255. The cast to an
// integer fixes the format, since the text a stream gives for a pointer is left to the standard
// library.
std::string hex(const void* pointer) {
  std::ostringstream text;
  text << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(pointer);
  return text.str();
}

// Keeps the first `allowed` writes, then fails every one with ENOSPC.
class FillingOutput final : public Output {
 public:
  explicit FillingOutput(std::size_t allowed) : allowed_(allowed) {}
  Result<void> write(std::string_view text) override {
    // The limit is checked before the text is kept, so writes cannot grow past allowed_. With
    // allowed_ 0 the first write fails, with 2 the third does, and a refused text leaves no trace
    // in writes.
    if (writes.size() >= allowed_) {
      return std::unexpected(Error::io("write failed", ENOSPC));
    }
    // The view is copied into a string of its own, because the caller may reuse or free the
    // characters once write returns.
    writes.emplace_back(text);
    return {};
  }
  std::vector<std::string> writes;

 private:
  std::size_t allowed_;
};

// Every test ends with no exception pending and every pool name's characters released.
class PoolStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.install_all(); }
  void TearDown() override { fakejvm::expect_jni_clean(fake); }
  // The default flags lack the bit 0x4, which on_oom answers with a refusal, so a plain run() gets
  // as far as the beans.
  Result<void> run(jint flags = 0x3) { return stats.on_oom(env::JniEnv(fake.env()), flags); }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse, so fake has to stand before management and out before stats, which are built on them.
  FakeJni fake;
  FakeManagement management{fake};
  RecordingOutput out;
  PoolStats stats{out};
};

TEST_F(PoolStatsTest, WritesTheReportLineByLineWithHintsForNearlyFullEntries) {
  // The hint compares committed with max and leaves used aside: used is 75% of max here, yet the
  // heap gets its hint because committed equals max.
  management.set_heap({268435456, 201326592, 268435456, 268435456});
  // A max of -1 is printed as it stands. The ratio 70000000 / -1 is negative and so stays below
  // the mark.
  management.set_non_heap({7667712, 60000000, 70000000, -1});
  // Committed is about 44% of max, so this entry stays without a hint.
  management.add_pool("CodeHeap 'non-nmethods'", {2555904, 1234567, 2555904, 5840896});
  management.add_pool("Metaspace", {0, 1048000, 1048576, 1048576});
  management.add_pool("Compressed Class Space", {0, 90000, 1000000, 1000000});
  // Committed equals max here as well, but no hint follows, because no advice is kept for this
  // name.
  management.add_pool("G1 Eden Space", {27262976, 0, 100, 100});

  ASSERT_TRUE(run());

  // ElementsAre checks number and order too, so each line has to arrive as one write with its line
  // break, and a hint has to follow its own entry directly.
  EXPECT_THAT(
      out.writes,
      ElementsAre("\nMemory usage:\n",
                  "   Heap memory: init 268435456, used 201326592, committed 268435456, "
                  "max 268435456\n",
                  "      Hint: Heap memory is over 95% full. To increase it, increase the "
                  "container size.\n",
                  "   Non-heap memory: init 7667712, used 60000000, committed 70000000, max -1\n",
                  "\nMemory pool usage:\n",
                  "   CodeHeap 'non-nmethods': init 2555904, used 1234567, committed 2555904, "
                  "max 5840896\n",
                  "   Metaspace: init 0, used 1048000, committed 1048576, max 1048576\n",
                  "      Hint: Metaspace is over 95% full. To increase it, set "
                  "-XX:MaxMetaspaceSize to a suitable value.\n",
                  "   Compressed Class Space: init 0, used 90000, committed 1000000, max 1000000\n",
                  "      Hint: Compressed Class Space is over 95% full. To increase it, set "
                  "-XX:CompressedClassSpaceSize to a suitable value.\n",
                  "   G1 Eden Space: init 27262976, used 0, committed 100, max 100\n"));
}

// Once prepared, the event looks nothing up: no FindClass (the class loader of the frame that
// ran out may be locked by a suspended thread), no static getter of ManagementFactory; only the
// beans' instance methods and the figures of what they return.
TEST_F(PoolStatsTest, OncePreparedTheEventOnlyCallsTheBeansItKept) {
  management.add_pool("Eden", {1, 2, 3, 4});
  // Resolves the beans, the pool and its name ahead of the event. The calls expected below leave
  // no place for getName or GetStringUTFChars, so the event has to take the name from what was
  // kept here.
  stats.prepare(env::JniEnv(fake.env()));
  // Drops the calls made by prepare, so that the comparison sees those of the event alone.
  fake.calls.clear();
  ASSERT_TRUE(run());
  // The calls that read one MemoryUsage: its class, the ids of four getters, the four values, then
  // the release of the class reference. The ids are looked up anew on the class of each object,
  // and an exception check follows each step that can throw.
  const std::vector<std::string> figures = {
      "GetObjectClass", "ExceptionCheck", "GetMethodID",    "ExceptionCheck", "GetMethodID",
      "ExceptionCheck", "GetMethodID",    "ExceptionCheck", "GetMethodID",    "ExceptionCheck",
      "CallLongMethod", "ExceptionCheck", "CallLongMethod", "ExceptionCheck", "CallLongMethod",
      "ExceptionCheck", "CallLongMethod", "ExceptionCheck", "DeleteLocalRef"};
  std::vector<std::string> expected;
  // Entry 0 is the heap, 1 the non-heap memory and 2 the pool, in the order of the report.
  for (int entry = 0; entry < 3; ++entry) {
    if (entry == 2) {
      // The pool's getUsage first: room for its MemoryUsage.
      expected.insert(expected.end(), {"AllocObject", "ExceptionCheck", "DeleteLocalRef"});
    }
    // The MemoryUsage that this call returns is held while its figures are read and released right
    // after, so its local reference does not pile up from entry to entry.
    expected.insert(expected.end(), {"CallObjectMethod", "ExceptionCheck"});
    expected.insert(expected.end(), figures.begin(), figures.end());
    expected.push_back("DeleteLocalRef");
  }
  EXPECT_EQ(fake.calls, expected);
  // Two headers, heap, non-heap and one pool. Eden's 3 of 4 is 75%, so no hint adds a sixth line.
  EXPECT_EQ(out.writes.size(), 5u);
}

TEST_F(PoolStatsTest, WithoutPreparationTheEventResolvesTheBeansOnceAndKeepsThem) {
  management.add_pool("Eden", {1, 2, 3, 4});
  ASSERT_TRUE(run());
  // The number of lookups after the first event is taken as the measure, so the test does not
  // depend on how many classes the first resolution needs.
  const auto looked_up = fake.count("FindClass");
  ASSERT_TRUE(run());
  EXPECT_EQ(fake.count("FindClass"), looked_up);
  // One call in two events: the second event works with the bean that the first one kept.
  EXPECT_EQ(
      fake.method(management.factory, "getMemoryMXBean", "()Ljava/lang/management/MemoryMXBean;")
          .calls,
      1);
  // The memory bean, MemoryUsage and the pool.
  EXPECT_EQ(fake.global_refs.size(), 3u);
  // Five lines for each of the two events, so the second report is as complete as the first.
  EXPECT_EQ(out.writes.size(), 10u);
}

struct MarkCase {
  jlong committed;
  jlong max;
  bool over;
};

// The mark itself counts as over: 95 / 100 in single precision is the very value 0.95F. A max of
// -1 or 0 needs no special case in these rows, since a negative ratio and a NaN both fail the
// comparison, while 1 / 0 gives infinity and passes it.
TEST(PoolStatsMarkTest, TheMarkIsNinetyFivePercentInSinglePrecision) {
  // Between 2^26 and 2^27 a float steps by 8. So 94999996 lies halfway between 94999992 and
  // 95000000 and goes to the latter, whose last bit is even, and the ratio is 0.95F. 94999990 goes
  // to 94999992 and stays below. In the last row both figures round to 2^63, which gives 1.
  const MarkCase cases[] = {
      {95, 100, true},
      {94, 100, false},
      {100, 100, true},
      {101, 100, true},
      {0, 100, false},
      {1000000, -1, false},
      {0, -1, false},
      {0, 0, false},  // not a number
      {1, 0, true},   // plus infinity
      // Rounded to 95000000 before the division, so exactly the mark...
      {94999996, 100000000, true},
      // ...which a division in double precision would put below it.
      {94999990, 100000000, false},
      {9223372036854775807, 9223372036854775807, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_over_mark(c.committed, c.max), c.over) << c.committed << "/" << c.max;
  }
  // The double-precision reading of the same figures, to show that the case above tells the
  // two apart.
  EXPECT_LT(94999996.0 / 100000000.0, 0.95F);
}

struct HintCase {
  std::string name;
  UsageStatistics figures;
  const char* hint;  // empty: no hint line
};

// Calls print_stats directly, without a JVM. The name has to match exactly, as the row with a
// small m shows, and a name without advice stays without a hint even at 100 of 100. A max of 0
// with something committed does get one, because the ratio is infinite.
TEST(PoolStatsHintTest, OnlyTheNamesOfTheTableGetAHintAndOnlyOverTheMark) {
  RecordingOutput out;
  const PoolStats stats(out);
  const HintCase cases[] = {
      {"Heap memory", {0, 0, 95, 100}, "increase the container size"},
      {"Heap memory", {0, 0, 94, 100}, ""},
      {"Metaspace", {0, 0, 1, 0}, "set -XX:MaxMetaspaceSize to a suitable value"},
      {"Metaspace", {0, 0, 1000000, -1}, ""},
      {"metaspace", {0, 0, 100, 100}, ""},
      {"Compressed Class Space",
       {0, 0, 100, 100},
       "set -XX:CompressedClassSpaceSize to a suitable value"},
      {"Non-heap memory", {0, 0, 100, 100}, ""},
      {"G1 Old Gen", {0, 0, 100, 100}, ""},
  };
  for (const auto& c : cases) {
    // The rows share one output, so the lines of the row before have to go first.
    out.writes.clear();
    ASSERT_TRUE(stats.print_stats(c.name, c.figures, out));
    std::vector<std::string> lines{"   " + c.name + ": init 0, used 0, committed " +
                                   std::to_string(c.figures.committed) + ", max " +
                                   std::to_string(c.figures.max) + "\n"};
    // An empty hint stands for a row without a second line. The comparison below then also fails
    // if a hint is written where none is due.
    if (*c.hint != '\0') {
      lines.push_back("      Hint: " + c.name + " is over 95% full. To increase it, " + c.hint +
                      ".\n");
    }
    EXPECT_EQ(out.writes, lines) << c.name;
  }
}

// The fake's initial figures are zeros with a max of -1. The pool header is written even if no
// pool follows, so an empty list is a complete report and not an error.
TEST_F(PoolStatsTest, AJvmWithoutPoolsGetsBothHeadersAndNothingMore) {
  ASSERT_TRUE(run());
  EXPECT_THAT(out.writes, ElementsAre("\nMemory usage:\n",
                                      "   Heap memory: init 0, used 0, committed 0, max -1\n",
                                      "   Non-heap memory: init 0, used 0, committed 0, max -1\n",
                                      "\nMemory pool usage:\n"));
}

TEST_F(PoolStatsTest, NonHeapMemoryNeverGetsAHint) {
  management.set_non_heap({0, 100, 100, 100});
  ASSERT_TRUE(run());
  // Index 2 holds because the heap, with its max still -1, has no hint line before it. The pool
  // header at index 3 then proves that nothing was written between the two.
  EXPECT_EQ(out.writes.at(2), "   Non-heap memory: init 0, used 100, committed 100, max 100\n");
  EXPECT_EQ(out.writes.at(3), "\nMemory pool usage:\n");
}

// Each byte that cannot be decoded becomes one U+FFFD, written as ef bf bd: three for the encoded
// surrogate ed a0 80 and two for c0 80, the form in which JNI hands out a NUL character. The space
// between them survives.
TEST_F(PoolStatsTest, APoolNameThatIsNotValidUtf8IsWrittenWithReplacementCharacters) {
  management.add_pool("Pool \xed\xa0\x80 \xc0\x80", {1, 2, 3, 4});
  ASSERT_TRUE(run());
  EXPECT_EQ(out.writes.back(),
            "   Pool \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd: init 1, used "
            "2, committed 3, max 4\n");
}

TEST_F(PoolStatsTest, ThreadExhaustionIsRefusedWithoutLookingAnythingUp) {
  // The four values have the bit 0x4 in common and cover both states of the two lower bits, so
  // that bit alone decides, whatever else is reported with it.
  for (const jint flags : {0x4, 0x5, 0x6, 0x7}) {
    const auto done = run(flags);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::ActionUnavailableOnThreadExhaustion);
    EXPECT_EQ(done.error().text(),
              "cannot determine memory usage statistics since the JVM is unable to create a "
              "thread");
  }
  EXPECT_THAT(fake.calls, IsEmpty());
  // Only the section on the memory outside the heap, which thread stacks come from, read from
  // the process itself: no bean is asked.
  EXPECT_EQ(std::count(out.writes.begin(), out.writes.end(), "\nMemory outside the heap:\n"), 4);
  EXPECT_EQ(std::count(out.writes.begin(), out.writes.end(), "\nMemory usage:\n"), 0);
}

TEST_F(PoolStatsTest, AShortageOutsideTheHeapAddsTheSectionAfterThePools) {
  management.add_pool("Metaspace", {1, 2, 3, 4});
  const struct {
    controller::EndingCause cause;
    bool section;
  } cases[] = {{controller::EndingCause::Event, false},
               {controller::EndingCause::GcOverhead, false},
               {controller::EndingCause::ContainerMemory, true},
               {controller::EndingCause::DirectMemory, true}};
  for (const auto& c : cases) {
    out.writes.clear();
    // The cause has to be noted before the event, because on_oom is given just the environment and
    // the flags. The same action runs for each row, so each call replaces the cause of the row
    // before.
    stats.note_cause(c.cause);
    ASSERT_TRUE(run());
    // The search for the section starts at the pool's line and not at the beginning, so a section
    // written before the pools would not be found. The assertion below makes sure that there is
    // such a starting point.
    const auto pool = std::find(out.writes.begin(), out.writes.end(),
                                "   Metaspace: init 1, used 2, committed 3, max 4\n");
    ASSERT_NE(pool, out.writes.end());
    EXPECT_EQ(std::find(pool, out.writes.end(), "\nMemory outside the heap:\n") != out.writes.end(),
              c.section)
        << static_cast<int>(c.cause);
  }
}

// No prepare here, so the peak covers both the resolution of 200 pools and the report on them. A
// local reference left behind per pool, whether to the element, its name or its usage, would pass
// the limit of 16 within the first few.
TEST_F(PoolStatsTest, ManyPoolsHoldFewLocalReferences) {
  for (int i = 0; i < 200; ++i) {
    management.add_pool("Pool " + std::to_string(i), {1, 2, 3, 4});
  }
  ASSERT_TRUE(run());
  // Two headers, heap and non-heap, then one line per pool. Each pool has 3 of 4 committed, too
  // little for a hint.
  EXPECT_EQ(out.writes.size(), 4u + 200u);
  // The JVM's frame for an event holds 16 local references without asking for more.
  EXPECT_LE(fake.peak_local_refs, 16u);
}

struct FailureCase {
  const char* what;
  // Breaks one thing in a JVM that is already filled, just before the event runs.
  std::function<void(FakeJni&, FakeManagement&)> script;
  // Builds the expected text from the same fakes, because it contains addresses of objects and
  // method ids that differ from run to run.
  std::function<std::string(FakeJni&, FakeManagement&)> error;
  std::size_t lines_kept;  // of the full report
};

const char* const OOM = "java/lang/OutOfMemoryError";

// Takes the FakeJni as an argument because the throwable has to belong to the same fake JVM that
// will raise it.
jthrowable heap_space(FakeJni& f) {
  return f.new_throwable(OOM, "Java heap space");
}

// The full report of these tests' JVM: two headers, heap, non-heap and two pools.
void two_pools(FakeManagement& m) {
  // No entry comes near the mark, with 3, 9 and 12 of 100, so a full report is exactly six lines.
  m.set_heap({1, 2, 3, 100});
  m.set_non_heap({4, 5, 6, -1});
  m.add_pool("Eden", {7, 8, 9, 100});
  m.add_pool("Old", {10, 11, 12, 100});
}

// The part shared by failed calls on an object without arguments. The caller puts the prefix
// before it and, if an exception was raised, its message after it.
std::string call_failed(jmethodID method, jobject object) {
  return "call to method_id " + hex(method) + " on object " + hex(object) + " failed";
}

TEST_F(PoolStatsTest, EachFailureEndsTheReportWithItsErrorAndKeepsTheLinesWritten) {
  // The number of lines kept tells when a step happens. Classes, beans, pools and names are
  // resolved before the first write, so a failure there keeps 0. Later failures keep 1 for the
  // first header, 2 with the heap line, 4 with non-heap and the pool header, and 5 with Eden.
  const FailureCase cases[] = {
      {"ManagementFactory missing",
       [](FakeJni& f, FakeManagement&) {
         f.fail("FindClass", "java/lang/management/ManagementFactory",
                f.new_throwable(OOM, "Metaspace"));
       },
       [](FakeJni&, FakeManagement&) {
         return std::string(
             "JNI call failed: java/lang/management/ManagementFactory class not found: "
             "Metaspace");
       },
       0},
      {"getMemoryMXBean missing",
       [](FakeJni& f, FakeManagement&) { f.fail("GetStaticMethodID", "getMemoryMXBean"); },
       [](FakeJni&, FakeManagement&) {
         // The failure is scripted without a throwable, so the text ends without a colon and a
         // message.
         return std::string(
             "JNI call failed: getMemoryMXBean static method with signature "
             "()Ljava/lang/management/MemoryMXBean; not found");
       },
       0},
      {"getMemoryMXBean throws",
       [](FakeJni& f, FakeManagement& m) {
         f.method(m.factory, "getMemoryMXBean", "()Ljava/lang/management/MemoryMXBean;").body =
             FakeJni::raises(OOM, "Java heap space");
       },
       [](FakeJni& f, FakeManagement& m) {
         return "JNI call failed: call to method_id " +
                hex(f.method_id(m.factory, "getMemoryMXBean",
                                "()Ljava/lang/management/MemoryMXBean;")) +
                " on class " + hex(m.factory) + " failed: Java heap space";
       },
       0},
      {"getHeapMemoryUsage returns null",
       [](FakeJni& f, FakeManagement& m) { f.object(m.memory_bean).fields["heap"].l = nullptr; },
       [](FakeJni& f, FakeManagement& m) {
         // A null result counts as a failure even if no exception is pending, and the text then
         // has no message to add.
         return "JNI call failed: " +
                call_failed(f.method_id(m.memory_bean_class, "getHeapMemoryUsage",
                                        "()Ljava/lang/management/MemoryUsage;"),
                            m.memory_bean);
       },
       1},
      {"getUsed throws",
       [](FakeJni& f, FakeManagement& m) {
         // The getter is broken for the whole class, so the heap's usage, read first, is the one
         // that fails. Its line is absent because the figures are read before the line is written.
         f.method(m.usage_class, "getUsed", "()J").body = FakeJni::raises(OOM, "Java heap space");
       },
       [](FakeJni& f, FakeManagement& m) {
         return "JNI call failed: " +
                call_failed(f.method_id(m.usage_class, "getUsed", "()J"),
                            f.object(m.memory_bean).fields["heap"].l) +
                ": Java heap space";
       },
       1},
      {"getMax missing",
       [](FakeJni& f, FakeManagement&) { f.fail("GetMethodID", "getMax", heap_space(f), 1); },
       [](FakeJni&, FakeManagement&) {
         // The last argument of fail, 1, lets one lookup of getMax pass. The heap line is written
         // and the non-heap entry fails, hence two lines.
         return std::string(
             "JNI call failed: getMax method with signature ()J not found: Java heap space");
       },
       2},
      {"getNonHeapMemoryUsage throws",
       [](FakeJni& f, FakeManagement& m) {
         f.method(m.memory_bean_class, "getNonHeapMemoryUsage",
                  "()Ljava/lang/management/MemoryUsage;")
             .body = FakeJni::raises(OOM, std::nullopt);
       },
       [](FakeJni& f, FakeManagement& m) {
         // Without a message the class name takes its place, with dots instead of the slashes used
         // to raise it.
         return "JNI call failed: " +
                call_failed(f.method_id(m.memory_bean_class, "getNonHeapMemoryUsage",
                                        "()Ljava/lang/management/MemoryUsage;"),
                            m.memory_bean) +
                ": java.lang.OutOfMemoryError (no message)";
       },
       2},
      {"getMemoryPoolMXBeans throws",
       [](FakeJni& f, FakeManagement& m) {
         f.method(m.factory, "getMemoryPoolMXBeans", "()Ljava/util/List;").body =
             FakeJni::raises(OOM, "Java heap space");
       },
       [](FakeJni& f, FakeManagement& m) {
         // Nothing is written although the pools come last in the report, because their list is
         // fetched before the first header.
         return "JNI call failed: call to method_id " +
                hex(f.method_id(m.factory, "getMemoryPoolMXBeans", "()Ljava/util/List;")) +
                " on class " + hex(m.factory) + " failed: Java heap space";
       },
       0},
      {"List missing",
       [](FakeJni& f, FakeManagement&) { f.fail("FindClass", "java/util/List", heap_space(f)); },
       [](FakeJni&, FakeManagement&) {
         return std::string("JNI call failed: java/util/List class not found: Java heap space");
       },
       0},
      {"MemoryPoolMXBean missing",
       [](FakeJni& f, FakeManagement&) {
         f.fail("FindClass", "java/lang/management/MemoryPoolMXBean");
       },
       [](FakeJni&, FakeManagement&) {
         return std::string(
             "JNI call failed: java/lang/management/MemoryPoolMXBean class not found");
       },
       0},
      {"getUsage missing",
       [](FakeJni& f, FakeManagement&) { f.fail("GetMethodID", "getUsage", heap_space(f)); },
       [](FakeJni&, FakeManagement&) {
         return std::string(
             "JNI call failed: getUsage method with signature "
             "()Ljava/lang/management/MemoryUsage; not found: Java heap space");
       },
       0},
      {"size throws",
       [](FakeJni& f, FakeManagement&) {
         f.method(f.class_named("java/util/List"), "size", "()I").body =
             FakeJni::raises(OOM, "Java heap space");
       },
       [](FakeJni& f, FakeManagement& m) {
         return "JNI call failed: " +
                call_failed(f.method_id(f.class_named("java/util/List"), "size", "()I"),
                            m.pool_list) +
                ": Java heap space";
       },
       0},
      {"get returns null for a third element",
       [](FakeJni& f, FakeManagement& m) { f.object(m.pool_list).elements.push_back(nullptr); },
       [](FakeJni& f, FakeManagement& m) {
         // The list holds two pools, so the added null sits at index 2. That index is the variable
         // argument in the text, which is why call_failed does not fit here.
         return "JNI call failed: call to method_id " +
                hex(f.method_id(f.class_named("java/util/List"), "get", "(I)Ljava/lang/Object;")) +
                " on object " + hex(m.pool_list) + " with variable argument 2 failed";
       },
       0},
      {"getName of the second pool returns null",
       [](FakeJni& f, FakeManagement& m) {
         f.object(f.object(m.pool_list).elements[1]).fields["name"].l = nullptr;
       },
       [](FakeJni& f, FakeManagement& m) {
         return "JNI call failed: " +
                call_failed(f.method_id(m.pool_interface, "getName", "()Ljava/lang/String;"),
                            f.object(m.pool_list).elements[1]);
       },
       0},
      {"getUsage throws",
       [](FakeJni& f, FakeManagement& m) {
         f.method(m.pool_interface, "getUsage", "()Ljava/lang/management/MemoryUsage;").body =
             FakeJni::raises("java/lang/IllegalStateException", "pool is invalid");
       },
       [](FakeJni& f, FakeManagement& m) {
         return "JNI call failed: " +
                call_failed(f.method_id(m.pool_interface, "getUsage",
                                        "()Ljava/lang/management/MemoryUsage;"),
                            f.object(m.pool_list).elements[0]) +
                ": pool is invalid";
       },
       4},
      {"no room for a pool's MemoryUsage, whose getUsage would then call JNI with an "
       "OutOfMemoryError pending",
       [](FakeJni& f, FakeManagement& m) {
         // The room for a pool's usage is tried before getUsage is called. The 1 lets the attempt
         // for Eden pass and fails the one for Old.
         f.fail("AllocObject", "java/lang/management/MemoryUsage", heap_space(f), 1);
         f.method(m.pool_interface, "getUsage", "()Ljava/lang/management/MemoryUsage;").body =
             [](FakeJni& jni, jobject self, const std::vector<jvalue>&) {
               // Eden's getUsage runs with one AllocObject counted. A higher count in here means
               // that Old's getUsage was called in spite of the failed attempt. ADD_FAILURE does
               // not leave the function, so a usage is still returned.
               if (jni.count("AllocObject") > 1) {
                 ADD_FAILURE() << "getUsage called on a heap without room for its MemoryUsage";
               }
               return jni.object(self).fields["usage"];
             };
       },
       [](FakeJni&, FakeManagement& m) {
         return "JNI call failed: object of class " + hex(m.usage_class) +
                " not allocated: Java heap space";
       },
       5},
      {"the characters of a pool name cannot be had",
       [](FakeJni& f, FakeManagement&) { f.fail("GetStringUTFChars", "Old", heap_space(f)); },
       [](FakeJni& f, FakeManagement& m) {
         return "JNI call failed: characters of pool name " +
                hex(f.object(f.object(m.pool_list).elements[1]).fields["name"].l) +
                " not found: Java heap space";
       },
       0},
      {"GetStringUTFChars null without an exception",
       [](FakeJni& f, FakeManagement&) { f.fail("GetStringUTFChars", "Eden"); },
       [](FakeJni& f, FakeManagement& m) {
         return "JNI call failed: characters of pool name " +
                hex(f.object(f.object(m.pool_list).elements[0]).fields["name"].l) + " not found";
       },
       0},
      {"a pool's figures fail once its name's characters are held",
       [](FakeJni& f, FakeManagement& m) {
         const jobject pool_usage = f.object(f.object(m.pool_list).elements[1]).fields["usage"].l;
         // Gives Old's usage a class of its own whose getCommitted throws. Eden's usage keeps the
         // ordinary class and succeeds, which works because the getters are looked up on the class
         // of each object.
         f.object(pool_usage).cls =
             &f.object(f.define_class("com/example/BrokenUsage", m.usage_class));
         f.define_method(f.class_named("com/example/BrokenUsage"), "getCommitted", "()J",
                         FakeJni::raises(OOM, "Java heap space"));
       },
       [](FakeJni& f, FakeManagement& m) {
         return "JNI call failed: " +
                call_failed(
                    f.method_id(f.class_named("com/example/BrokenUsage"), "getCommitted", "()J"),
                    f.object(f.object(m.pool_list).elements[1]).fields["usage"].l) +
                ": Java heap space";
       },
       5},
  };
  for (const auto& c : cases) {
    FakeJni world;
    world.install_all();
    FakeManagement beans(world);
    two_pools(beans);
    RecordingOutput report;
    PoolStats action(report);
    // Runs after two_pools, since several scripts change pools that have to be in the list
    // already.
    c.script(world, beans);

    const auto done = action.on_oom(env::JniEnv(world.env()), 0x3);

    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().kind(), ErrorKind::Jni) << c.what;
    EXPECT_EQ(done.error().text(), c.error(world, beans)) << c.what;
    EXPECT_EQ(report.writes.size(), c.lines_kept) << c.what << "\n" << report.text();
    // A failed event may leave local references behind, which the JVM frees when the native call
    // returns. The other checks for a clean state still apply.
    fakejvm::expect_jni_clean(world, fakejvm::LocalRefs::MayRemain, c.what);
  }
}

TEST_F(PoolStatsTest, AFailedWriteEndsTheReportWithItsError) {
  // Seven lines: the heap entry has a hint line.
  for (std::size_t allowed = 0; allowed < 7; ++allowed) {
    FakeJni world;
    world.install_all();
    FakeManagement beans(world);
    two_pools(beans);
    // Replaces the heap figures of two_pools, so that a failing hint line is covered as well.
    beans.set_heap({0, 0, 100, 100});
    FillingOutput filling(allowed);
    PoolStats action(filling);

    const auto done = action.on_oom(env::JniEnv(world.env()), 0x2);

    ASSERT_FALSE(done) << allowed;
    EXPECT_EQ(done.error().text(),
              "write failed: I/O error: No space left on device (os error 28)");
    // The lines written before the failure stay, and the failing one is the next in order.
    EXPECT_EQ(filling.writes.size(), allowed);
    fakejvm::expect_jni_clean(world, fakejvm::LocalRefs::MayRemain, std::to_string(allowed));
  }
}

TEST_F(PoolStatsTest, PreparingWalksTheReportOnceAndWritesNothing) {
  two_pools(management);
  stats.prepare(env::JniEnv(fake.env()));

  EXPECT_THAT(out.writes, IsEmpty());
  EXPECT_EQ(fake.method(management.factory, "getMemoryPoolMXBeans", "()Ljava/util/List;").calls, 1);
  // One call per pool, so preparing goes through the same calls as an event and not just the
  // lookups.
  EXPECT_EQ(
      fake.method(management.pool_interface, "getUsage", "()Ljava/lang/management/MemoryUsage;")
          .calls,
      2);
  // One reading each for heap, non-heap and the two pools.
  EXPECT_EQ(fake.method(management.usage_class, "getMax", "()J").calls, 4);
}

TEST_F(PoolStatsTest, AFailureWhilePreparingLeavesNothingPendingAndTheReportStillWorks) {
  two_pools(management);
  fake.method(management.pool_interface, "getUsage", "()Ljava/lang/management/MemoryUsage;").body =
      FakeJni::raises(OOM, "Metaspace");
  stats.prepare(env::JniEnv(fake.env()));
  EXPECT_THAT(out.writes, IsEmpty());
  // An exception still pending here would disturb the next JNI call, so prepare has to clear what
  // it ran into.
  EXPECT_EQ(fake.pending, nullptr);

  // Repairs the method on the same action. The six lines below show that the failed preparation
  // did not leave it with half a state.
  fake.method(management.pool_interface, "getUsage", "()Ljava/lang/management/MemoryUsage;").body =
      FakeJni::returns_field("usage");
  ASSERT_TRUE(run());
  EXPECT_EQ(out.writes.size(), 6u);
}

}  // namespace
}  // namespace tarnvik::actions
