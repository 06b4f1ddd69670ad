#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clock.hpp"
#include "controller/action.hpp"
#include "err.hpp"

namespace tarnvik::triggers {

// Beyond this the ring scan on every event would cost more than any operator can want.
inline constexpr std::uint64_t MAX_COUNT = 1'000'000;

// Answers yes when more than `count` events, the current one included, fall within the last
// `time` seconds. The ring holds the times of the last count + 1 events.
class Threshold final : public controller::Heuristic {
 public:
  // A time of at most UINT64_MAX / 1000 seconds and a count of at most MAX_COUNT, as the options
  // allow; a ring that cannot be allocated is refused with an options Error.
  static Result<std::unique_ptr<Threshold>> create(std::uint64_t time, std::uint64_t count,
                                                   MonotonicClock& clock = monotonic_clock());

  bool on_oom() override;
  // "ResourceExhausted! ({events in the window}/{count})\n"
  std::string count_line() override;
  std::string recent_events() override;

 private:
  // The recorded events that fall within the window ending now.
  std::uint64_t events_in_window();
  Threshold(std::uint64_t window_ms, std::uint64_t count, MonotonicClock& clock);

  std::uint64_t now_ms() { return clock_.now_ns() / 1'000'000; }

  std::uint64_t window_ms_;
  std::uint64_t count_;
  std::vector<std::uint64_t> event_times_;
  std::uint64_t next_slot_ = 0;
  // Slots below this index hold a real event; the others were never written and, soon after
  // boot, could otherwise pass for events at time 0.
  std::uint64_t written_slots_ = 0;
  // The events in the window when the last event was recorded.
  std::uint64_t last_in_window_ = 0;
  MonotonicClock& clock_;
};

}  // namespace tarnvik::triggers
