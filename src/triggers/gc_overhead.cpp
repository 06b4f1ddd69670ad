#include "triggers/gc_overhead.hpp"

#include <algorithm>

namespace tarnvik::triggers {

GcOverhead::GcOverhead(std::uint64_t percent, std::uint64_t window_seconds, MonotonicClock& clock)
    : percent_(percent),
      window_ns_(window_seconds * 1'000'000'000u),
      slice_ns_(window_ns_ / GC_OVERHEAD_SLICES),
      clock_(&clock),
      started_ns_(clock.now_ns()) {}

void GcOverhead::on_gc_start() noexcept {
  pause_start_ns_ = std::max(clock_->now_ns(), started_ns_);
  in_pause_ = true;
}

bool GcOverhead::on_gc_finish() noexcept {
  const std::uint64_t now = std::max(clock_->now_ns(), started_ns_);
  if (!in_pause_ || crossed_) {
    // A finish without its start (enabled in the middle of a pause) has no length to add.
    in_pause_ = false;
    return false;
  }
  in_pause_ = false;
  add_pause(std::min(pause_start_ns_, now), now);
  if (now - started_ns_ < window_ns_) {
    return false;
  }
  // The slices held start after the window does (the one it starts in was cleared to make room
  // for the current one) and end now.
  std::uint64_t gc_ns = 0;
  std::uint64_t collections = 0;
  for (std::uint64_t i = 0; i < GC_OVERHEAD_SLICES; ++i) {
    gc_ns += gc_ns_[i];
    collections += collections_[i];
  }
  if (collections < GC_OVERHEAD_MIN_COLLECTIONS || gc_ns * 100 <= percent_ * window_ns_) {
    return false;
  }
  crossed_ = true;
  crossing_ = {gc_ns, window_ns_, collections, percent_};
  return true;
}

void GcOverhead::advance_to(std::uint64_t slice) noexcept {
  if (slice <= newest_slice_) {
    return;
  }
  const std::uint64_t cleared = std::min(slice - newest_slice_, GC_OVERHEAD_SLICES);
  for (std::uint64_t k = 1; k <= cleared; ++k) {
    const std::uint64_t index = (newest_slice_ + k) % GC_OVERHEAD_SLICES;
    gc_ns_[index] = 0;
    collections_[index] = 0;
  }
  newest_slice_ = slice;
}

void GcOverhead::add_pause(std::uint64_t start_ns, std::uint64_t end_ns) noexcept {
  const std::uint64_t last = slice_of(end_ns);
  advance_to(last);
  // What lies before the slices held is outside any window still to be judged.
  const std::uint64_t first_held =
      last >= GC_OVERHEAD_SLICES - 1 ? last - (GC_OVERHEAD_SLICES - 1) : 0;
  std::uint64_t slice = std::max(slice_of(start_ns), first_held);
  std::uint64_t from = std::max(start_ns, started_ns_ + slice * slice_ns_);
  for (; slice <= last; ++slice) {
    const std::uint64_t slice_end = started_ns_ + (slice + 1) * slice_ns_;
    const std::uint64_t to = std::min(end_ns, slice_end);
    gc_ns_[slice % GC_OVERHEAD_SLICES] += to - from;
    from = to;
  }
  collections_[last % GC_OVERHEAD_SLICES] += 1;
}

}  // namespace tarnvik::triggers
