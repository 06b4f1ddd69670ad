/*
 * Drives an AgentController through events and compares the exact lines that come out, in order. A
 * shortage goes through on_oom to the heuristic's count line and, if it crosses, on to the actions
 * in list order; GC overhead and a thread's death reach the actions even when the heuristic says
 * no. ScriptedHeuristic and ScriptedAction stand in where only order and flags matter, and a real
 * Threshold where the tally does. A controller begins its ending once, so a case that needs a
 * fresh ending builds a new controller. Fakes hold the report by reference, so it is declared
 * before them.
 */
#include "controller/agent_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "fakejvm/fake_jvmti.hpp"
#include "fakejvm/recording_output.hpp"
#include "temp_dir.hpp"
#include "triggers/threshold.hpp"

namespace tarnvik::controller {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both fakes write into the one report, so the order of everything is visible.
class ScriptedHeuristic final : public Heuristic {
 public:
  explicit ScriptedHeuristic(bool answer) : answer_(answer) {}
  // The answer stays the same however often it is asked, so a test picks crossing or not crossing
  // without setting up a count and a time window.
  bool on_oom() override { return answer_; }
  std::string count_line() override { return "[heuristic]\n"; }

 private:
  bool answer_;
};

// Logs its name, the flags it was given and whether it got a JNI environment, so that one line
// such as "[First 3 jni]" proves that it ran, when, and with what.
class ScriptedAction final : public Action {
 public:
  // Without a third argument the action succeeds. The report is kept by reference and has to
  // outlive the action.
  ScriptedAction(Output& report, std::string name, std::optional<Error> failure = std::nullopt)
      : report_(report), name_(std::move(name)), failure_(std::move(failure)) {}
  // The line is written before the scripted failure is returned, so a failing action still shows
  // in the report that it was run.
  Result<void> on_oom(env::JniEnv jni, jint flags) override {
    (void)report_.write("[" + name_ + " " + std::to_string(flags) + " " +
                        (jni.raw() == nullptr ? "null" : "jni") + "]\n");
    if (failure_) {
      // The stored error is copied out, not moved, so a second run would fail in the same way.
      return std::unexpected(*failure_);
    }
    return {};
  }
  std::string_view name() const override { return name_; }

 private:
  Output& report_;
  std::string name_;
  std::optional<Error> failure_;
};

// One row of the table: the event's flags, the heuristic's answer and the complete list of writes
// expected, so an extra line fails the case as much as a missing one.
struct FlagsCase {
  jint flags;
  bool triggers;
  std::vector<std::string> lines;
};

TEST(AgentControllerTest, WritesItsLinesInOrderForEveryFlagCombination) {
  const std::string heap = ": the JVM was unable to allocate memory from the heap";
  const std::string thread = ": the JVM was unable to create a thread";
  const std::string both =
      ": the JVM was unable to allocate memory from the heap and create a thread";
  const std::string oom = "\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n";
  // The detail brings its own colon, so an empty one gives "Resource exhaustion event." with
  // nothing between the words and the full stop.
  const auto event = [](const std::string& detail) {
    return "\nResource exhaustion event" + detail + ".\n";
  };
  // Bit 0x1 announces the OutOfMemoryError, 0x2 is the heap and 0x4 is threads. 0x5 thus gives the
  // thread text and, while the count is not crossed, the announcement. Once it is crossed the
  // announcement is dropped and the actions follow, each with the flags unchanged. 0x8 matches
  // none of the three and gives the plain event line.
  const FlagsCase cases[] = {
      {0x0, false, {event(""), "[heuristic]\n"}},
      {0x1, false, {event(""), "[heuristic]\n", oom}},
      {0x2, false, {event(heap), "[heuristic]\n"}},
      {0x3, false, {event(heap), "[heuristic]\n", oom}},
      {0x4, false, {event(thread), "[heuristic]\n"}},
      {0x5, false, {event(thread), "[heuristic]\n", oom}},
      {0x6, false, {event(both), "[heuristic]\n"}},
      {0x7, false, {event(both), "[heuristic]\n", oom}},
      {0x8, false, {event(""), "[heuristic]\n"}},
      {0x0, true, {event(""), "[heuristic]\n", "[First 0 jni]\n", "[Second 0 jni]\n"}},
      {0x3, true, {event(heap), "[heuristic]\n", "[First 3 jni]\n", "[Second 3 jni]\n"}},
      {0x5, true, {event(thread), "[heuristic]\n", "[First 5 jni]\n", "[Second 5 jni]\n"}},
      {0x7, true, {event(both), "[heuristic]\n", "[First 7 jni]\n", "[Second 7 jni]\n"}},
  };
  for (const auto& c : cases) {
    fakejvm::RecordingOutput report;
    std::vector<std::unique_ptr<Action>> actions;
    // Two actions that differ in name only, so the expected lines also fix that they run in list
    // order.
    actions.push_back(std::make_unique<ScriptedAction>(report, "First"));
    actions.push_back(std::make_unique<ScriptedAction>(report, "Second"));
    AgentController controller(std::make_unique<ScriptedHeuristic>(c.triggers), std::move(actions),
                               report);
    // The address is made up: ScriptedAction only compares it with null, which is what turns
    // "null" into "jni" in its line. An action that called through it would crash.
    controller.on_oom(env::JniEnv(reinterpret_cast<JNIEnv*>(0x10)), c.flags);
    EXPECT_EQ(report.writes, c.lines) << "flags " << c.flags << " triggers " << c.triggers;
  }
}

TEST(AgentControllerTest, AFailingActionIsReportedAndTheNextOneStillRuns) {
  fakejvm::RecordingOutput report;
  std::vector<std::unique_ptr<Action>> actions;
  // The failing action stands first, so that the second one's line proves the failure did not stop
  // the list.
  actions.push_back(std::make_unique<ScriptedAction>(
      report, "PoolStats",
      Error::action_unavailable_on_thread_exhaustion("determine memory usage statistics")));
  actions.push_back(std::make_unique<ScriptedAction>(report, "Kill"));
  AgentController controller(std::make_unique<ScriptedHeuristic>(true), std::move(actions), report);

  // 0x5 is a thread shortage with the error bit set. The null environment has to reach both
  // actions as it is, hence "null" in their lines.
  controller.on_oom(env::JniEnv(nullptr), 0x5);

  EXPECT_THAT(report.writes,
              ElementsAre("\nResource exhaustion event: the JVM was unable to create a thread.\n",
                          "[heuristic]\n", "[PoolStats 5 null]\n",
                          "ERROR: PoolStats action failed: cannot determine memory usage "
                          "statistics since the JVM is unable to create a thread\n",
                          "[Kill 5 null]\n"));
}

// The GC overhead trigger: its line, then the ending, with the heap flag and no OOM line.
TEST(AgentControllerTest, AGcOverheadEventSaysWhatWasMeasuredThenRunsTheEnding) {
  fakejvm::RecordingOutput report;
  std::vector<std::unique_ptr<Action>> actions;
  actions.push_back(std::make_unique<ScriptedAction>(report, "Kill"));
  AgentController controller(std::make_unique<ScriptedHeuristic>(true), std::move(actions), report);
  // 9.345 s of collections in a window of 10 s is 93.45%, and the line expected below shows 93.4,
  // not 93.5: the share is cut to one decimal, so it does not overstate what was measured.
  const triggers::GcOverheadReading reading{9'345'000'000, 10'000'000'000, 312, 90};

  controller.on_gc_overhead(env::JniEnv(reinterpret_cast<JNIEnv*>(0x10)), reading);

  // The heuristic's count line is absent: this event has a limit of its own and is not tallied.
  // The action gets flag 2, the heap bit without the error bit, as no OutOfMemoryError is being
  // thrown.
  EXPECT_THAT(report.writes,
              ElementsAre("\nGC overhead event: the JVM spent 93.4% of the last 10 s in garbage "
                          "collection (312 collections), more than gcOverheadPercent=90.\n",
                          "[Kill 2 jni]\n"));
}

// The container-memory trigger: its line, the cause told to every action before the first runs,
// then the ending with no flag (neither the heap nor a thread is short); once only.
TEST(AgentControllerTest, AContainerMemoryEventSaysWhatWasMeasuredThenRunsTheEnding) {
  fakejvm::RecordingOutput report;
  // Overrides note_cause, which ScriptedAction leaves at its default, and logs it beside its own
  // run, so the report shows which of the two came first.
  struct NotedCause final : Action {
    NotedCause(fakejvm::RecordingOutput& out) : out_(out) {}
    Result<void> on_oom(env::JniEnv, jint flags) override {
      (void)out_.write("[Noting " + std::to_string(flags) + "]\n");
      return {};
    }
    void note_cause(EndingCause cause) override {
      (void)out_.write("[cause " + std::to_string(static_cast<int>(cause)) + "]\n");
    }
    std::string_view name() const override { return "Noting"; }
    fakejvm::RecordingOutput& out_;
  };
  std::vector<std::unique_ptr<Action>> actions;
  actions.push_back(std::make_unique<NotedCause>(report));
  actions.push_back(std::make_unique<ScriptedAction>(report, "Kill"));
  AgentController controller(std::make_unique<ScriptedHeuristic>(true), std::move(actions), report);
  constexpr std::uint64_t MIB = 1024 * 1024;
  // 300 MiB in use less 13 MiB that can be reclaimed leaves 287. Of a limit of 300 that is 95.66%,
  // shown as 95.6, which is over 95.
  const triggers::ContainerMemoryCrossing crossing{{300 * MIB, 13 * MIB, 300 * MIB}, 95};

  controller.on_container_memory(env::JniEnv(nullptr), crossing);
  // The repeat adds nothing to the report, not even its event line. A shortage differs here: it
  // still writes its lines after the ending has begun.
  controller.on_container_memory(env::JniEnv(nullptr), crossing);

  EXPECT_THAT(
      report.writes,
      ElementsAre(
          "\nContainer memory event: the container uses 287 of its 300 MiB "
          "(95.6%) that cannot be reclaimed, more than containerMemoryPercent=95.\n",
          "[cause " + std::to_string(static_cast<int>(EndingCause::ContainerMemory)) + "]\n",
          "[Noting 0]\n", "[Kill 0 null]\n"));
}

// The termination message says which trigger began the ending, before the first action runs.
TEST(AgentControllerTest, TheTerminationMessageNamesTheTriggerBeforeTheActionsRun) {
  const unittest::ScratchDir temp;
  // The same path serves each case, and the content is compared whole, so a message has to replace
  // the one before it; appended text would fail from the second case on.
  const std::string path = temp / "termination-log";
  const env::JniEnv jni(reinterpret_cast<JNIEnv*>(0x10));
  struct Case {
    const char* what;
    // Takes the controller as an argument because each case gets a new one, built later in the
    // loop.
    std::function<void(AgentController&)> trigger;
    std::string message;
  };
  const Case cases[] = {
      {"heap", [&](AgentController& c) { c.on_oom(jni, 0x3); },
       "tarnvik ended the JVM: resource exhaustion: the JVM was unable to allocate memory from "
       "the heap (1 of count=0 within 30 s)\n"},
      {"threads", [&](AgentController& c) { c.on_oom(jni, 0x4); },
       "tarnvik ended the JVM: resource exhaustion: the JVM was unable to create a thread (1 of "
       "count=0 within 30 s)\n"},
      {"GC overhead",
       [&](AgentController& c) {
         c.on_gc_overhead(jni, {9'345'000'000, 10'000'000'000, 312, 90});
       },
       "tarnvik ended the JVM: GC overhead: the JVM spent 93.4% of the last 10 s in garbage "
       "collection (312 collections), more than gcOverheadPercent=90\n"},
      {"container memory",
       [&](AgentController& c) {
         // Nothing is reclaimable here, so the 287 MiB in use count in full and give the same
         // 95.6% as 300 less 13 would.
         c.on_container_memory(jni, {{287u << 20, 0, 300u << 20}, 95});
       },
       "tarnvik ended the JVM: container memory: the container uses 287 of its 300 MiB (95.6%) "
       "that cannot be reclaimed, more than containerMemoryPercent=95\n"},
      {"direct buffer memory",
       [&](AgentController& c) {
         c.on_direct_memory(jni, {16'777'216, 16'777'216});
       },
       "tarnvik ended the JVM: direct buffer memory: the JDK was unable to reserve direct buffer "
       "memory (allocated: 16777216, limit: 16777216 bytes) (1 of count=0 within 30 s)\n"},
      {"thread death", [&](AgentController& c) { c.on_thread_death(jni, "acceptor", 0x3); },
       "tarnvik ended the JVM: thread \"acceptor\" ended by an OutOfMemoryError (0 of count=0 "
       "within 30 s)\n"},
  };
  for (const auto& c : cases) {
    fakejvm::RecordingOutput report;
    // With a count of 0 the first shortage already crosses, which the messages show as "1 of
    // count=0". A thread's death is not tallied itself, so its message says "0 of count=0".
    auto threshold = triggers::Threshold::create(30, 0);
    ASSERT_TRUE(threshold);
    std::string seen_by_action;
    // Reads the message file at the moment the action runs. Had the message been written only
    // afterwards, the stream would find no text of this case and the comparison would fail.
    struct Reading final : Action {
      Reading(std::string path, std::string& seen) : path_(std::move(path)), seen_(seen) {}
      Result<void> on_oom(env::JniEnv, jint) override {
        std::ifstream in(path_);
        seen_.assign(std::istreambuf_iterator<char>(in), {});
        return {};
      }
      std::string_view name() const override { return "Reading"; }
      std::string path_;
      std::string& seen_;
    };
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::make_unique<Reading>(path, seen_by_action));
    AgentController controller(std::move(*threshold), std::move(actions), report);
    // Has to be set before the trigger, since the message is written while the event is being
    // handled.
    controller.set_termination_message(std::make_unique<TerminationMessage>(path, report));
    c.trigger(controller);
    EXPECT_EQ(seen_by_action, c.message) << c.what;
  }
}

// Whichever trigger begins the ending, the other one finds it begun and runs nothing.
TEST(AgentControllerTest, TheEndingRunsOnceWhicheverTriggerComesFirst) {
  // A full second of collection in a window of one second is 100%, well over the limit of 50.
  const triggers::GcOverheadReading reading{1'000'000'000, 1'000'000'000, 3, 50};
  for (const bool gc_first : {true, false}) {
    fakejvm::RecordingOutput report;
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::make_unique<ScriptedAction>(report, "Kill"));
    AgentController controller(std::make_unique<ScriptedHeuristic>(true), std::move(actions),
                               report);
    if (gc_first) {
      controller.on_gc_overhead(env::JniEnv(nullptr), reading);
      controller.on_oom(env::JniEnv(nullptr), 0x3);
    } else {
      controller.on_oom(env::JniEnv(nullptr), 0x3);
      controller.on_gc_overhead(env::JniEnv(nullptr), reading);
    }
    // A shortage hands on its own flags, 3, and the GC event hands on 2, so the two possible lines
    // are counted together and must come to exactly one.
    EXPECT_EQ(std::count(report.writes.begin(), report.writes.end(), "[Kill 3 null]\n") +
                  std::count(report.writes.begin(), report.writes.end(), "[Kill 2 null]\n"),
              1)
        << gc_first;
    // After a GC ending the shortage still writes its event and count lines, so the count line is
    // last. After a shortage's ending the GC event writes nothing, so the action's line stays
    // last.
    EXPECT_EQ(report.writes.back(), gc_first ? "[heuristic]\n" : "[Kill 3 null]\n");
  }
}

// A thread that an OutOfMemoryError ended: its line, with the threshold's tally, then the ending
// with the flags of its shortage, once; the ending already begun runs nothing more.
TEST(AgentControllerTest, AThreadEndedByItsShortageBeginsTheEndingWhateverTheCount) {
  fakejvm::RecordingOutput report;
  // A count of 2 tolerates two shortages: the two below reach 1/2 and 2/2 without an ending, and
  // only a third would cross. The death that follows therefore cannot owe its ending to the count.
  auto threshold = triggers::Threshold::create(30, 2);
  ASSERT_TRUE(threshold);
  std::vector<std::unique_ptr<Action>> actions;
  actions.push_back(std::make_unique<ScriptedAction>(report, "Kill"));
  AgentController controller(std::move(*threshold), std::move(actions), report);
  controller.on_oom(env::JniEnv(nullptr), 0x3);
  controller.on_oom(env::JniEnv(nullptr), 0x3);
  report.writes.clear();

  controller.on_thread_death(env::JniEnv(nullptr), "http-nio-8080-Acceptor", 0x3);
  // A second death after the ending has begun leaves no line at all.
  controller.on_thread_death(env::JniEnv(nullptr), "another", 0x3);
  // The tally goes on and reaches 3/2, but the action does not run again. The announcement of the
  // OutOfMemoryError is missing as well, because the count was crossed.
  controller.on_oom(env::JniEnv(nullptr), 0x3);

  EXPECT_THAT(report.writes,
              ElementsAre("\nThread \"http-nio-8080-Acceptor\" ended by an OutOfMemoryError (2 of "
                          "count=2 within 30 s)\n",
                          "[Kill 3 null]\n",
                          "\nResource exhaustion event: the JVM was unable to allocate memory "
                          "from the heap.\n",
                          "ResourceExhausted! (3/2)\n"));
}

// Records, with each line, whether the watchdog was armed when the line was written.
class ArmedAtEachLine final : public Output {
 public:
  explicit ArmedAtEachLine(const Watchdog& watchdog) : watchdog_(watchdog) {}
  // The watchdog is asked inside the write, so a line written just before the arming is recorded
  // as false even if the arming follows at once.
  Result<void> write(std::string_view text) override {
    lines.emplace_back(text);
    armed.push_back(watchdog_.armed());
    return {};
  }
  // The two lists grow together: armed[i] belongs to lines[i].
  std::vector<std::string> lines;
  std::vector<bool> armed;

 private:
  const Watchdog& watchdog_;
};

// Whatever begins the ending arms the watchdog before the event's first line: a write that
// blocks (a stream that polled writable and then took nothing) cannot hold the ending past the
// deadline. An event that does not cross leaves it alone.
TEST(AgentControllerTest, AnEndingArmsTheWatchdogBeforeItsFirstLine) {
  const env::JniEnv jni(nullptr);
  struct Case {
    const char* what;
    bool triggers;  // the heuristic's answer
    // Kept apart from the heuristic's answer because GC overhead and a thread's death begin the
    // ending although that answer is no.
    bool ends;
    std::function<void(AgentController&)> event;
  };
  const Case cases[] = {
      {"a shortage that crosses", true, true, [&](AgentController& c) { c.on_oom(jni, 0x3); }},
      {"a shortage that does not cross", false, false,
       [&](AgentController& c) { c.on_oom(jni, 0x3); }},
      {"GC overhead", false, true,
       [&](AgentController& c) {
         // 9 s of 10 s is exactly 90%, not more than the limit, and the ending is still expected:
         // the controller acts on the reading it is handed and does not judge it again.
         c.on_gc_overhead(jni, {9'000'000'000, 10'000'000'000, 5, 90});
       }},
      {"thread death", false, true,
       [&](AgentController& c) { c.on_thread_death(jni, "acceptor", 0x3); }},
  };
  for (const auto& c : cases) {
    // A new watchdog for each case, because one armed by an earlier case would make the case that
    // must not arm it fail.
    Watchdog watchdog(monotonic_clock(), this_process());
    ArmedAtEachLine report(watchdog);
    std::vector<std::unique_ptr<Action>> actions;
    actions.push_back(std::make_unique<ScriptedAction>(report, "Kill"));
    AgentController controller(std::make_unique<ScriptedHeuristic>(c.triggers), std::move(actions),
                               report, {}, &watchdog);
    c.event(controller);
    // Without a line the comparison of the two empty lists would pass without testing anything,
    // and back() on an empty vector is undefined.
    ASSERT_FALSE(report.lines.empty()) << c.what;
    // One value has to hold for all the lines: true from the first when the event ends the JVM,
    // false to the last when it does not.
    EXPECT_EQ(report.armed, std::vector<bool>(report.lines.size(), c.ends)) << c.what;
    EXPECT_EQ(report.lines.back() == "[Kill 3 null]\n" || report.lines.back() == "[Kill 2 null]\n",
              c.ends)
        << c.what;
  }
}

// The report's stream failing changes nothing of what the event decides and does.
TEST(AgentControllerTest, AFailedWriteDoesNotChangeTheAnswer) {
  fakejvm::RecordingOutput report;
  report.fail_with = 5;
  auto threshold = triggers::Threshold::create(30, 0);
  ASSERT_TRUE(threshold);
  bool ran = false;
  // Notes its run in a variable of the test instead of the report, whose writes are the thing that
  // fails here.
  struct Running final : Action {
    explicit Running(bool& ran) : ran_(ran) {}
    Result<void> on_oom(env::JniEnv, jint) override {
      ran_ = true;
      return {};
    }
    std::string_view name() const override { return "Running"; }
    bool& ran_;
  };
  std::vector<std::unique_ptr<Action>> actions;
  actions.push_back(std::make_unique<Running>(ran));
  AgentController controller(std::move(*threshold), std::move(actions), report);
  controller.on_oom(env::JniEnv(nullptr), 0x3);
  EXPECT_TRUE(ran);
}

// An action whose preparation waits until the test lets it go, as one stuck on a file, a socket
// or a lock of the JVM would.
class StuckPreparation final : public Action {
 public:
  explicit StuckPreparation(Output& report) : report_(report) {}
  Result<void> on_oom(env::JniEnv, jint) override {
    (void)report_.write("[Stuck ran]\n");
    return {};
  }
  std::string_view name() const override { return "Stuck"; }
  void prepare(env::JniEnv) override {
    std::unique_lock held(lock_);
    entered_ = true;
    changed_.notify_all();
    // Waiting gives up the mutex, which lets wait_until_entered and release take it meanwhile. The
    // flag is tested first, so a release that came earlier is not missed.
    changed_.wait(held, [&] { return released_; });
  }
  void wait_until_entered() {
    std::unique_lock held(lock_);
    // Returns at once if prepare has already been entered, so it does not matter which thread gets
    // there first.
    changed_.wait(held, [&] { return entered_; });
  }
  void release() {
    const std::lock_guard held(lock_);
    released_ = true;
    // Both waits share one condition variable, each with a flag of its own, so all waiters are
    // woken and each checks its own.
    changed_.notify_all();
  }

 private:
  Output& report_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

class CountingPreparation final : public Action {
 public:
  Result<void> on_oom(env::JniEnv, jint) override { return {}; }
  std::string_view name() const override { return "Counting"; }
  void prepare(env::JniEnv) override { ++prepared; }
  // Atomic because the preparation's thread would be the one to raise it while the test's thread
  // reads it.
  std::atomic<int> prepared{0};
};

// An event that goes on without a stuck preparation says so once, leaves the action at work
// alone while it is stuck, and runs the others; the preparation, once it returns, does nothing
// more.
TEST(AgentControllerTest, AnEventGoesOnWithoutAStuckPreparationAndLeavesItsActionAlone) {
  fakejvm::RecordingOutput report;
  std::vector<std::unique_ptr<Action>> actions;
  // Prepared last action first: the stuck one comes before the counting one.
  auto counting = std::make_unique<CountingPreparation>();
  // Ownership goes to the list and then to the controller, so the raw pointer is good for as long
  // as the controller lives.
  auto* const counted = counting.get();
  actions.push_back(std::move(counting));
  auto stuck = std::make_unique<StuckPreparation>(report);
  auto* const stuck_action = stuck.get();
  actions.push_back(std::move(stuck));
  actions.push_back(std::make_unique<ScriptedAction>(report, "Kill"));
  AgentController controller(std::make_unique<ScriptedHeuristic>(true), std::move(actions), report);
  // On a thread of its own because the call blocks in the stuck action until the test releases it.
  std::thread preparation([&] { controller.prepare(env::JniEnv(nullptr)); });
  // Needed before going on: otherwise the preparation might not have reached the stuck action yet,
  // and the warning could not be relied on to name it.
  stuck_action->wait_until_entered();

  controller.go_on_without_preparation(std::chrono::milliseconds(10'000));
  // The warning has been given, so this call adds no line; the one expected says 10 s, from the
  // first call.
  controller.go_on_without_preparation(std::chrono::milliseconds(12'000));
  controller.on_oom(env::JniEnv(nullptr), 0x3);

  // An EXPECT and not an ASSERT: returning here would destroy a thread still joinable, which
  // terminates the process.
  EXPECT_THAT(report.writes,
              ElementsAre("WARNING: tarnvik's preparation did not finish within 10 s (at Stuck); "
                          "the events go on without it\n",
                          "\nResource exhaustion event: the JVM was unable to allocate memory "
                          "from the heap.\n",
                          "[heuristic]\n",
                          "ERROR: Stuck action skipped: its preparation has not returned\n",
                          "[Kill 3 null]\n"));
  // Must come before the join, which would otherwise wait for ever.
  stuck_action->release();
  preparation.join();
  // Read after the join, so the value is final. Zero means that the preparation, once let go, did
  // not move on to the action next in turn.
  EXPECT_EQ(counted->prepared, 0);
}

// A thread that a pool stood in for: one line, no action, and the count goes on as it was.
TEST(AgentControllerTest, AThreadThatAPoolStoodInForIsOneLineAndNoEnding) {
  fakejvm::RecordingOutput report;
  // The shortage below makes 1/1, which is still tolerated, so the next one counted will cross.
  auto threshold = triggers::Threshold::create(30, 1);
  ASSERT_TRUE(threshold);
  std::vector<std::unique_ptr<Action>> actions;
  actions.push_back(std::make_unique<ScriptedAction>(report, "Kill"));
  AgentController controller(std::move(*threshold), std::move(actions), report);
  controller.on_oom(env::JniEnv(nullptr), 0x3);
  report.writes.clear();

  controller.on_thread_stood_in("pool-1-thread-1", "pool-1-thread-5");
  controller.on_oom(env::JniEnv(nullptr), 0x3);

  EXPECT_THAT(report.writes,
              ElementsAre("\nThread \"pool-1-thread-1\" ended by an OutOfMemoryError; "
                          "\"pool-1-thread-5\" took its place\n",
                          "\nResource exhaustion event: the JVM was unable to allocate memory "
                          "from the heap.\n",
                          "ResourceExhausted! (2/1)\n", "[Kill 3 null]\n"));
}

// A refused direct buffer is an event of its own line against the same count as the JVM's
// events; below the count the JDK's OutOfMemoryError is announced, past it the ending runs with
// neither the heap nor the threads flagged.
TEST(AgentControllerTest, DirectBufferRefusalsCountAgainstTheSameThreshold) {
  fakejvm::RecordingOutput report;
  auto threshold = triggers::Threshold::create(30, 2);
  ASSERT_TRUE(threshold);
  std::vector<std::unique_ptr<Action>> actions;
  actions.push_back(std::make_unique<ScriptedAction>(report, "Kill"));
  AgentController controller(std::move(*threshold), std::move(actions), report);

  controller.on_direct_memory(env::JniEnv(nullptr), {16'777'216, 16'777'216});
  controller.on_oom(env::JniEnv(nullptr), 0x3);
  // The third event on the shared tally, after 1/2 and 2/2, so it crosses. Amounts that are not
  // known are printed as "?", and the action gets flag 1, the error bit alone.
  controller.on_direct_memory(env::JniEnv(nullptr), {std::nullopt, std::nullopt});

  const std::string refused =
      "\nDirect buffer memory event: the JDK was unable to reserve direct buffer memory ";
  const std::string about_to_throw = "\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n";
  EXPECT_THAT(report.writes,
              ElementsAre(refused + "(allocated: 16777216, limit: 16777216 bytes).\n",
                          "ResourceExhausted! (1/2)\n", about_to_throw,
                          "\nResource exhaustion event: the JVM was unable to allocate memory "
                          "from the heap.\n",
                          "ResourceExhausted! (2/2)\n", about_to_throw,
                          refused + "(allocated: ?, limit: ? bytes).\n",
                          "ResourceExhausted! (3/2)\n", "[Kill 1 null]\n"));
}

}  // namespace
}  // namespace tarnvik::controller
