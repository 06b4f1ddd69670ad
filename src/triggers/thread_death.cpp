#include "triggers/thread_death.hpp"

#include <jvmti.h>

namespace tarnvik::triggers {

bool ended_by_shortage(const ThreadShortage& last, std::uint64_t now_ns) {
  if (!last.seen || (last.flags & JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR) == 0) {
    return false;
  }
  return now_ns >= last.at_ns && now_ns - last.at_ns <= DEATH_GRACE_NS;
}

std::string name_family(std::string_view name) {
  std::string family;
  family.reserve(name.size());
  bool in_digits = false;
  for (const char c : name) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && !in_digits) {
      // A mark no thread name holds by chance: a byte that is never valid UTF-8.
      family += '\xff';
    } else if (!digit) {
      family += c;
    }
    in_digits = digit;
  }
  return family;
}

StandInWatch::StandInWatch(std::string_view dead_name, std::uint64_t ended_ns,
                           std::uint64_t grace_ns)
    : family_(name_family(dead_name)), deadline_ns_(ended_ns + grace_ns) {}

StandInWatch::Verdict StandInWatch::look(std::span<const std::string> live_names,
                                         std::uint64_t now_ns) {
  if (verdict_ != Verdict::Waiting) {
    return verdict_;
  }
  // The last listed of the family is the newest: the JVM lists threads in the order they
  // started.
  for (auto name = live_names.rbegin(); name != live_names.rend(); ++name) {
    if (name_family(*name) == family_) {
      stand_in_ = *name;
      verdict_ = Verdict::StoodIn;
      return verdict_;
    }
  }
  if (now_ns >= deadline_ns_) {
    verdict_ = Verdict::Alone;
  }
  return verdict_;
}

}  // namespace tarnvik::triggers
