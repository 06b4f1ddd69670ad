#include "clock.hpp"

#include <time.h>

#include <cerrno>

namespace tarnvik {
namespace {

// CLOCK_MONOTONIC itself.
class SystemMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() override {
    timespec time{};
    (void)clock_gettime(CLOCK_MONOTONIC, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  }
  void sleep_until(std::chrono::nanoseconds when) override {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when);
    const timespec until{static_cast<time_t>(seconds.count()),
                         static_cast<long>((when - seconds).count())};
    // An absolute time: an interruption just sleeps again to the same moment.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
};

}  // namespace

MonotonicClock& monotonic_clock() {
  // Never destroyed: the watchdog's thread may still read it while the process exits.
  static MonotonicClock* const clock = new SystemMonotonicClock();
  return *clock;
}

}  // namespace tarnvik
