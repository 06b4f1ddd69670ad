/*
 * Checks that a thread waiting on the trigger gets the reading once collections fill enough of the
 * window. The GC side calls on_gc_start and on_gc_finish, the waiter blocks in wait_for_crossing
 * on a thread of its own, and a clock set by hand decides how long each pause was. The crossing is
 * remembered, so it does not matter whether the wait begins before or after it.
 */
#include "triggers/gc_overhead_trigger.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>

namespace tarnvik::triggers {
namespace {

// A clock that the test sets.
class SetClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() override { return std::chrono::nanoseconds(at_ns.load()); }
  void sleep_until(std::chrono::nanoseconds /*when*/) override {
    ADD_FAILURE() << "the GC callbacks slept";
  }
  // Atomic because the tests run the two sides of the trigger on different threads.
  std::atomic<std::uint64_t> at_ns = 0;
};

constexpr std::uint64_t MS = 1'000'000;

// 50 % of a window of 1 s. The clock must outlive the result, so each test declares it before its
// trigger.
GcOverhead half_of_one_second(SetClock& clock) {
  return GcOverhead(50, 1, clock);
}

// Collections of 90 ms every 100 ms from `from_ms`, `count` of them.
void collect(GcOverheadTrigger& trigger, SetClock& clock, std::uint64_t from_ms, int count) {
  for (int i = 0; i < count; ++i) {
    clock.at_ns = (from_ms + 100 * static_cast<std::uint64_t>(i)) * MS;
    trigger.on_gc_start();
    clock.at_ns += 90 * MS;
    trigger.on_gc_finish();
  }
}

// Whether the kernel reports the thread as asleep.
bool is_sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or a parenthesis, so the
  // last one is sought; the state letter follows after a space. With an empty line the sum wraps
  // from npos to 1, which fails the bound below.
  const auto state_at = line.rfind(')') + 2;
  return state_at < line.size() && line[state_at] == 'S';
}

TEST(GcOverheadTriggerTest, TheCrossingWakesTheWaitingThreadWithItsFigures) {
  SetClock clock;
  GcOverheadTrigger trigger(half_of_one_second(clock));
  auto woken = std::async(std::launch::async, [&] { return trigger.wait_for_crossing(); });
  collect(trigger, clock, 0, 10);  // the first second: not yet a whole window
  // The first finish after a whole window comes at 1090 ms. The window from 90 ms on holds the
  // collections begun at 100, 200 and so on to 1000 ms: ten.
  collect(trigger, clock, 1'000, 5);
  const auto reading = woken.get();
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->collections, 10u);
  // The configured limit, not the share measured, which is about 90 %.
  EXPECT_EQ(reading->percent, 50u);
}

TEST(GcOverheadTriggerTest, AWaitAfterTheCrossingReturnsAtOnce) {
  SetClock clock;
  GcOverheadTrigger trigger(half_of_one_second(clock));
  collect(trigger, clock, 0, 15);
  const auto reading = trigger.wait_for_crossing();
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->window_ns, 1'000 * MS);
}

// A signal handled on the waiting thread interrupts sem_wait, whatever SA_RESTART says.
TEST(GcOverheadTriggerTest, ASignalDoesNotStopTheWatch) {
  struct sigaction handled {};
  // Without a handler, SIGUSR1 would end the process.
  handled.sa_handler = [](int) {};
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &handled, &before), 0);

  SetClock clock;
  GcOverheadTrigger trigger(half_of_one_second(clock));
  std::atomic<pid_t> tid = 0;
  std::atomic<pthread_t> thread{};
  auto woken = std::async(std::launch::async, [&] {
    // Stored before tid: the loop below waits for tid, so the handle is set by the time
    // pthread_kill uses it.
    thread = pthread_self();
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    return trigger.wait_for_crossing();
  });
  // The signal must arrive while the thread is blocked; sent earlier, it would interrupt nothing.
  while (tid == 0 || !is_sleeping(tid)) {
    usleep(1'000);
  }
  ASSERT_EQ(pthread_kill(thread, SIGUSR1), 0);
  collect(trigger, clock, 0, 15);
  EXPECT_TRUE(woken.get().has_value());
  sigaction(SIGUSR1, &before, nullptr);
}

}  // namespace
}  // namespace tarnvik::triggers
