/*
 * Judges a thread's end by plain numbers passed in, reading no clock itself.
 */
#include "controller/thread_death.hpp"

#include <jvmti.h>

namespace tarnvik::controller {

bool ended_by_shortage(const ThreadShortage& last, std::uint64_t now_ns, std::uint64_t cpu_now_ns,
                       std::uint64_t window_ns) {
  if (!last.seen || (last.flags & JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR) == 0) {
    return false;
  }
  // Compared first because the subtraction is unsigned: a now_ns before at_ns would wrap round.
  const bool within_window = now_ns >= last.at_ns && now_ns - last.at_ns <= window_ns;
  const bool no_work_since = cpu_now_ns >= last.cpu_ns && cpu_now_ns - last.cpu_ns < WORK_CPU_NS;
  return within_window && no_work_since;
}

}  // namespace tarnvik::controller
