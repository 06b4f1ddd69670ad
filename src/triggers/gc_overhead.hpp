#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "clock.hpp"
#include "err.hpp"

namespace tarnvik::triggers {

// The window is kept as this many slices of equal length: a fixed ring, so that the GC
// callbacks never allocate, whatever the rate of collections.
inline constexpr std::uint64_t GC_OVERHEAD_SLICES = 100;
// A single pause, however long, never crosses the threshold alone.
inline constexpr std::uint64_t GC_OVERHEAD_MIN_COLLECTIONS = 3;
inline constexpr std::uint64_t GC_OVERHEAD_MAX_WINDOW = 86'400;

// What was measured when the threshold was crossed.
struct GcOverheadReading {
  std::uint64_t gc_ns = 0;      // time spent in collections within the window
  std::uint64_t window_ns = 0;  // the window's length
  std::uint64_t collections = 0;
  std::uint64_t percent = 0;  // the limit the share went past
};

// The share of wall time spent in stop-the-world collections over the last window. It crosses
// when GC took more than `percent` of the window, over at least GC_OVERHEAD_MIN_COLLECTIONS
// collections, and only once a whole window has passed since measuring began.
//
// The slice that the window starts in is already out of the ring, so the share read is never
// above the true one: it can only read low, by at most one slice (1 % of the window). Collections
// are reported by the JVM one at a time (on the thread that runs them, inside the pause), so the
// callbacks need no lock.
class GcOverhead {
 public:
  // A percent from 1 to 99 and a window from 1 to GC_OVERHEAD_MAX_WINDOW seconds, as the
  // options allow.
  GcOverhead(std::uint64_t percent, std::uint64_t window_seconds,
             MonotonicClock& clock = monotonic_clock());

  // The two GC callbacks: they read the clock and add, nothing else.
  void on_gc_start() noexcept;
  // True exactly once: for the collection that makes the share cross.
  bool on_gc_finish() noexcept;

  // The figures of the crossing (all zero before it).
  const GcOverheadReading& reading() const noexcept { return crossing_; }

 private:
  std::uint64_t slice_of(std::uint64_t time_ns) const {
    return (time_ns - started_ns_) / slice_ns_;
  }
  void advance_to(std::uint64_t slice) noexcept;
  void add_pause(std::uint64_t start_ns, std::uint64_t end_ns) noexcept;

  std::uint64_t percent_;
  std::uint64_t window_ns_;
  std::uint64_t slice_ns_;
  MonotonicClock* clock_;
  std::uint64_t started_ns_;
  std::uint64_t pause_start_ns_ = 0;
  bool in_pause_ = false;
  bool crossed_ = false;
  // The newest slice written, counted from started_ns_; the ring holds it and the ones before.
  std::uint64_t newest_slice_ = 0;
  std::array<std::uint64_t, GC_OVERHEAD_SLICES> gc_ns_{};
  std::array<std::uint64_t, GC_OVERHEAD_SLICES> collections_{};
  GcOverheadReading crossing_;
};

}  // namespace tarnvik::triggers
