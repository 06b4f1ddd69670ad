/*
 * Keeps the times of the latest events in a ring one slot longer than the allowed count, and
 * counts those still inside the window. Only a full ring of recent events can exceed the count.
 * on_oom keeps its result for count_line, while recent_events counts afresh by the clock.
 */
#include "triggers/threshold.hpp"

#include <new>

namespace tarnvik::triggers {
Result<std::unique_ptr<Threshold>> Threshold::create(std::uint64_t time, std::uint64_t count,
                                                     MonotonicClock& clock) {
  try {
    return std::unique_ptr<Threshold>(new Threshold(time * 1000, count, clock));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::options("count is too large: its ring of " +
                                          std::to_string(count + 1) +
                                          " slots cannot be allocated"));
  }
}

Threshold::Threshold(std::uint64_t window_ms, std::uint64_t count, MonotonicClock& clock)
    : window_ms_(window_ms), count_(count), event_times_(count + 1, 0), clock_(clock) {}

bool Threshold::on_oom() {
  event_times_[next_slot_] = now_ms();
  // With a count of 2 the ring has three slots, written 0, 1, 2 and then 0 again, so the oldest
  // time is the one lost.
  next_slot_ = next_slot_ == count_ ? 0 : next_slot_ + 1;
  if (written_slots_ < event_times_.size()) {
    ++written_slots_;
  }

  last_in_window_ = events_in_window();
  return last_in_window_ > count_;
}

std::string Threshold::count_line() {
  return "ResourceExhausted! (" + std::to_string(last_in_window_) + "/" + std::to_string(count_) +
         ")\n";
}

std::uint64_t Threshold::events_in_window() {
  const std::uint64_t now = now_ms();
  // Held at 0, as the unsigned subtraction would wrap while the clock reads less than the window.
  const std::uint64_t lower_bound = now >= window_ms_ ? now - window_ms_ : 0;
  std::uint64_t in_window = 0;
  for (std::uint64_t slot = 0; slot < written_slots_; ++slot) {
    if (event_times_[slot] >= lower_bound) {
      ++in_window;
    }
  }
  return in_window;
}

std::string Threshold::recent_events() {
  return std::to_string(events_in_window()) + " of count=" + std::to_string(count_) + " within " +
         std::to_string(window_ms_ / 1000) + " s";
}

}  // namespace tarnvik::triggers
