#include "controller/watchdog.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "output.hpp"
#include "process.hpp"

namespace tarnvik::controller {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A clock that stands still until the watchdog sleeps; each sleep moves it on by at most `step`
// (an early wake-up), so that the watchdog must look again.
class FakeClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() override {
    const std::lock_guard held(lock);
    return time;
  }
  void sleep_until(std::chrono::nanoseconds when) override {
    const std::lock_guard held(lock);
    sleeps.push_back(when);
    time = std::min(when, time + step);
  }
  std::mutex lock;
  std::chrono::nanoseconds time = 1000s;
  std::chrono::nanoseconds step = 1000000s;
  std::vector<std::chrono::nanoseconds> sleeps;
};

struct Exited {
  int status;
};

// Records what the watchdog does to the process instead of doing it. Like the real end, its end
// never returns: it throws, or on the watchdog's own thread stops that thread for good.
class RecordingProcess final : public Process {
 public:
  void send_signal(int signal) override { record("signal " + std::to_string(signal)); }
  bool handles_signal(int signal) override {
    record("asks " + std::to_string(signal));
    return true;
  }
  void pause(std::chrono::nanoseconds duration) override {
    record("pause " + std::to_string(duration.count()) + "ns");
  }
  bool is_namespace_init() override {
    record("asks for process 1");
    return false;
  }
  void say(std::string_view text) override { record("says " + std::string(text)); }
  [[noreturn]] void exit_now(int status) override {
    record("exit " + std::to_string(status));
    ended.set_value(status);
    if (!on_own_thread) {
      throw Exited{status};
    }
    while (true) {
      std::this_thread::sleep_for(1h);
    }
  }
  std::vector<std::string> recorded() {
    const std::lock_guard held(lock);
    return steps;
  }

  bool on_own_thread = false;
  std::promise<int> ended;

 private:
  void record(std::string step) {
    const std::lock_guard held(lock);
    steps.push_back(std::move(step));
  }
  std::mutex lock;
  std::vector<std::string> steps;
};

TEST(WatchdogTest, EndsTheProcessWith137WhenTheDeadlinePassesAfterArming) {
  // Outlive the test: the detached thread stays in the process's end.
  static FakeClock clock;
  static RecordingProcess process;
  process.on_own_thread = true;
  static Watchdog watchdog(clock, process);
  watchdog.set_deadline(10s);
  ASSERT_TRUE(watchdog.start());
  ASSERT_TRUE(watchdog.start());  // once only

  auto ended = process.ended.get_future();
  // Not armed: the thread waits with nothing to wake it, whatever the time.
  EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);
  {
    const std::lock_guard held(clock.lock);
    EXPECT_TRUE(clock.sleeps.empty());
    clock.time = 5000s;
  }
  EXPECT_FALSE(watchdog.armed());

  watchdog.arm();
  EXPECT_TRUE(watchdog.armed());
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended.get(), 137);
  EXPECT_THAT(
      process.recorded(),
      ElementsAre("says \ntarnvik ending current process: killDeadline of 10 seconds passed\n",
                  "exit 137"));
  // Counted from the arming, not from the start of the thread.
  const std::lock_guard held(clock.lock);
  EXPECT_THAT(clock.sleeps, ElementsAre(5010s));
}

TEST(WatchdogTest, AnEarlyWakeUpSleepsAgainUntilTheDeadline) {
  FakeClock clock;
  clock.step = 3s;
  RecordingProcess process;
  Watchdog watchdog(clock, process);
  watchdog.set_deadline(10s);
  watchdog.arm();
  EXPECT_THROW(watchdog.watch(), Exited);

  EXPECT_THAT(clock.sleeps, ElementsAre(1010s, 1010s, 1010s, 1010s));
  EXPECT_EQ(clock.time, 1010s);
  EXPECT_THAT(
      process.recorded(),
      ElementsAre("says \ntarnvik ending current process: killDeadline of 10 seconds passed\n",
                  "exit 137"));
}

TEST(WatchdogTest, ASecondArmingKeepsTheFirstDeadline) {
  FakeClock clock;
  RecordingProcess process;
  Watchdog watchdog(clock, process);
  watchdog.set_deadline(60s);
  watchdog.arm();
  clock.time = 1030s;
  watchdog.arm();
  EXPECT_THROW(watchdog.watch(), Exited);

  EXPECT_THAT(clock.sleeps, ElementsAre(1060s));
  EXPECT_THAT(
      process.recorded(),
      ElementsAre("says \ntarnvik ending current process: killDeadline of 60 seconds passed\n",
                  "exit 137"));
}

TEST(WatchdogTest, ADeadlineOfZeroNeverEndsTheProcess) {
  FakeClock clock;
  RecordingProcess process;
  Watchdog watchdog(clock, process);
  watchdog.set_deadline(0s);
  watchdog.arm();
  watchdog.watch();

  EXPECT_TRUE(watchdog.armed());
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(process.recorded().empty());
}

// In death-test children: the real thread, the real clock and the real _exit.
class ProcessWatchdogDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessWatchdogDeathTest, TheRealWatchdogEndsTheProcessAfterItsDeadline) {
  EXPECT_EXIT(
      {
        process_watchdog().set_deadline(1s);
        if (!start_process_watchdog()) {
          std::_Exit(1);
        }
        process_watchdog().arm();
        // Whatever the ending does, it never finishes by itself here.
        while (true) {
          std::this_thread::sleep_for(1s);
        }
      },
      ::testing::ExitedWithCode(137), "killDeadline of 1 seconds passed");
}

TEST_F(ProcessWatchdogDeathTest, AnExitOnceArmedEndsWith137) {
  EXPECT_EXIT(
      {
        process_watchdog().set_deadline(0s);
        if (!start_process_watchdog()) {
          std::_Exit(1);
        }
        process_watchdog().arm();
        std::exit(42);
      },
      ::testing::ExitedWithCode(137), "");
}

// The JVM's VMDeath comes on the exiting thread: held there, the exit lets the ending write its
// last line and end the process itself.
TEST_F(ProcessWatchdogDeathTest, AnExitDuringTheEndingWaitsForTheEnding) {
  EXPECT_EXIT(
      {
        process_watchdog().set_deadline(0s);
        if (!start_process_watchdog()) {
          std::_Exit(1);
        }
        process_watchdog().arm();
        std::thread ending([] {
          std::this_thread::sleep_for(300ms);
          write_without_waiting(STDERR_FILENO, "the ending's last line\n");
          ::_exit(137);
        });
        hold_exit_during_ending();
        std::_Exit(42);
      },
      ::testing::ExitedWithCode(137), "the ending's last line");
}

TEST_F(ProcessWatchdogDeathTest, AnExitBeforeTheEndingIsNotHeld) {
  EXPECT_EXIT(
      {
        hold_exit_during_ending();
        std::_Exit(42);
      },
      ::testing::ExitedWithCode(42), "");
}

TEST_F(ProcessWatchdogDeathTest, AnExitBeforeArmingKeepsItsStatus) {
  EXPECT_EXIT(
      {
        process_watchdog().set_deadline(1s);
        if (!start_process_watchdog()) {
          std::_Exit(1);
        }
        std::exit(42);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace tarnvik::controller
