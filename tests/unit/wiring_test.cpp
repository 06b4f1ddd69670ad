/*
 * Passes option strings to wire() with a fake JVMTI environment and recording output streams, then
 * looks at what was built: the order of the controller's actions, the GC overhead measurement and
 * the handling of a thread's end. Options that cannot work must come back as an Error value with
 * nothing written to either stream. The fake also records the JVMTI calls made on the way, so a
 * test can tell whether an option asked for a capability.
 */
#include "wiring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakejvm/fake_jvmti.hpp"
#include "fakejvm/recording_output.hpp"
#include "temp_dir.hpp"

namespace tarnvik {
namespace {

using ::testing::ElementsAre;

class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.install_capability_functions(); }
  // The streams are the fixture's own recordings, which lets a test assert that nothing was
  // written. Null `options` are accepted and give the defaults.
  Result<Wiring> create(const char* options) {
    return wire(fake.env(), options, Streams{out, err});
  }
  fakejvm::FakeJvmti fake;
  fakejvm::RecordingOutput out;
  fakejvm::RecordingOutput err;
};

TEST_F(WiringTest, WithoutOptionalActionsTheListHoldsTheTwoKills) {
  // The memory report is on by default and would add PoolStats, so it is turned off to leave the
  // kills alone in the list.
  auto controller = create("printMemoryUsage=0");
  ASSERT_TRUE(controller);
  EXPECT_THAT(controller->controller->action_names(), ElementsAre("Kill", "Kill"));
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(err.writes.empty());
}

TEST_F(WiringTest, AHeapDumpPathAddsTheDumpBeforeTheKills) {
  // A bare / counts as a path as well: wiring adds the dump for it just as for a full file name.
  for (const char* options : {"heapDumpPath=/dumps/heap.hprof", "heapDumpPath=/"}) {
    auto controller = create(options);
    ASSERT_TRUE(controller) << options;
    EXPECT_THAT(controller->controller->action_names(),
                ElementsAre("HeapDump", "PoolStats", "Kill", "Kill"))
        << options;
  }
  auto without_report = create("printMemoryUsage=0,heapDumpPath=heap.hprof");
  ASSERT_TRUE(without_report);
  EXPECT_THAT(without_report->controller->action_names(), ElementsAre("HeapDump", "Kill", "Kill"));
  // Empty is no path: a dump into the current directory's name could never be written.
  auto empty = create("heapDumpPath=");
  ASSERT_TRUE(empty);
  EXPECT_THAT(empty->controller->action_names(), ElementsAre("PoolStats", "Kill", "Kill"));
  EXPECT_TRUE(err.writes.empty());
}

TEST_F(WiringTest, AHeapDumpThatCannotBeBuiltIsRefusedLikeAnOptionsFault) {
  const unittest::ScratchDir temp;
  const std::string gone = temp / "gone";
  ASSERT_TRUE(std::filesystem::create_directory(gone));
  // Only a value to assign to: the result is made inside the block below but checked after it.
  Result<Wiring> controller = Wiring{};
  {
    const unittest::ScopedCurrentDirectory inside(gone);
    ASSERT_TRUE(inside.ok());
    // Removes the directory the process stands in. The relative heap.hprof then has no current
    // directory to be completed from, and that makes building the dump fail.
    ASSERT_TRUE(std::filesystem::remove(gone));
    controller = create("heapDumpPath=heap.hprof");
  }
  ASSERT_FALSE(controller);
  EXPECT_EQ(controller.error(), Error::options("current directory not found"));
  EXPECT_TRUE(err.writes.empty());
  EXPECT_TRUE(out.writes.empty());
}

TEST_F(WiringTest, ByDefaultTheMemoryReportRunsBeforeTheKills) {
  auto controller = create(nullptr);
  ASSERT_TRUE(controller);
  EXPECT_THAT(controller->controller->action_names(), ElementsAre("PoolStats", "Kill", "Kill"));
}

// The refusals come back as options Errors; Agent_OnLoad writes their line. Every range is the
// options table's (options_test.cpp); here one fault of the parser's and one of the dump's own.
TEST_F(WiringTest, OptionsThatCannotWorkAreRefusedWithAnOptionsErrorAndNoLine) {
  struct Case {
    const char* options;
    const char* message;
  };
  // The upper bound for time is UINT64_MAX / 1000 rounded down, the most seconds whose count in
  // milliseconds still fits 64 bits. The %Q fault shows that the dump's path is parsed during
  // wiring, not first when a dump is due.
  const Case cases[] = {
      {"count=2,frequency=3", "unknown option: frequency"},
      {"time=0", "time must be from 1 to 18446744073709551 seconds"},
      {"heapDumpPath=/d/%Q",
       "failed to resolve heap dump directory /d/%Q: parse error: "
       "invalid format specifier: %Q"},
  };
  for (const auto& c : cases) {
    const auto controller = create(c.options);
    ASSERT_FALSE(controller) << c.options;
    EXPECT_EQ(controller.error(), Error::options(c.message)) << c.options;
  }
  EXPECT_TRUE(err.writes.empty());
  EXPECT_TRUE(out.writes.empty());
}

TEST_F(WiringTest, TheGcOverheadMeasurementIsBuiltUnlessTurnedOff) {
  auto plain = create(nullptr);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->gc_overhead.has_value());
  auto off = create("gcOverheadPercent=0");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->gc_overhead.has_value());
  // Neither wiring, with the measurement or without it, made a JVMTI call.
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(err.writes.empty());
}

TEST_F(WiringTest, AThreadsEndIsWatchedUnlessTurnedOff) {
  // Only `time` is given, so this also shows that watching for a thread's end is the default.
  const auto on = create("time=30");
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->controller->ends_on_thread_death());
  const auto off = create("time=30,endOnThreadDeath=0");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->controller->ends_on_thread_death());
}

TEST_F(WiringTest, TheHistogramOptionEnablesObjectTagging) {
  ASSERT_TRUE(create("printHeapHistogram=1"));
  // The capabilities are read before any are added, and `requested` keeps what was asked for, so
  // the checks below see the request itself.
  EXPECT_THAT(fake.calls, ElementsAre("GetCapabilities", "AddCapabilities"));
  EXPECT_EQ(fake.requested.can_tag_objects, 1u);
  // can_suspend waits for the ending: a debugger may need it until then.
  EXPECT_EQ(fake.requested.can_suspend, 0u);
}

TEST_F(WiringTest, AFailedTaggingRequestRefusesWithItsCodeAndNoLine) {
  // Makes the fake answer AddCapabilities with this code, which must reach the caller inside the
  // Error, along with the name of the function that failed.
  fake.results["AddCapabilities"] = JVMTI_ERROR_NOT_AVAILABLE;
  const auto controller = create("printHeapHistogram=1");
  ASSERT_FALSE(controller);
  EXPECT_EQ(controller.error(),
            Error::jvmti("JVMTI AddCapabilities failed", JVMTI_ERROR_NOT_AVAILABLE));
  EXPECT_TRUE(err.writes.empty());
  EXPECT_TRUE(out.writes.empty());
}

}  // namespace
}  // namespace tarnvik
