#pragma once

#include <chrono>
#include <cstdint>

namespace tarnvik {

// The monotonic clock (CLOCK_MONOTONIC, from boot) that every timing of the agent reads and
// sleeps on; tests drive their own.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::nanoseconds now() = 0;
  // Returns once now() has reached `when`, or earlier; the caller checks again.
  virtual void sleep_until(std::chrono::nanoseconds when) = 0;

  // The same reading as a count, for unsigned arithmetic: it is never negative.
  std::uint64_t now_ns() { return static_cast<std::uint64_t>(now().count()); }
};

// The real clock: readings from clock_gettime, sleeps that an interruption does not cut short.
MonotonicClock& monotonic_clock();

}  // namespace tarnvik
