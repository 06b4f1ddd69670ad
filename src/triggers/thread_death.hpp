#pragma once

#include <jni.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnvik::triggers {

// What a platform thread's own last shortage left behind: when it came and the event's flags.
// Kept by the thread itself, from one ResourceExhausted event to its end.
struct ThreadShortage {
  bool seen = false;
  std::uint64_t at_ns = 0;  // monotonic clock
  jint flags = 0;
};

// How long after its shortage a thread may end and still count as ended by it. An uncaught error
// unwinds and prints its trace in a few milliseconds; an uncaught-exception handler that writes
// a crash report takes up to a second. A pool's idle worker that times out after a shortage its
// task caught ends a keep-alive later: 60 s by default for cached pools, the common pool and
// servlet containers' request pools, rarely under 2 s.
inline constexpr std::uint64_t DEATH_GRACE_NS = 1'500'000'000;

// Whether a thread that ends now was ended by an OutOfMemoryError: its own last shortage, one
// after which the JVM throws the error, came at most DEATH_GRACE_NS before its end.
bool ended_by_shortage(const ThreadShortage& last, std::uint64_t now_ns);

// How long after such an end a new thread of its family may start and stand in for it: a pool
// starts the replacement before the worker ends, a supervisor that joins the dead thread right
// after.
inline constexpr std::uint64_t STAND_IN_GRACE_NS = 1'000'000'000;

// A thread's name family: its name with every run of digits taken as one, so that the workers
// of one pool share it ("pool-1-thread-1" and "pool-1-thread-5", "http-nio-8080-exec-3" and
// "http-nio-8080-exec-11").
std::string name_family(std::string_view name);

// The wait after a thread that an OutOfMemoryError ended for another thread of its family, alive
// then or started within STAND_IN_GRACE_NS of the end: a pool that stood in for it, not a dead
// service. A thread alone in its family that nobody replaces (an acceptor, a consumer loop) is.
class StandInWatch {
 public:
  enum class Verdict { Waiting, StoodIn, Alone };

  StandInWatch(std::string_view dead_name, std::uint64_t ended_ns,
               std::uint64_t grace_ns = STAND_IN_GRACE_NS);

  // One look at the names of the threads alive at `now_ns`, the dead one left out. A look that
  // finds one of the family settles it, however late it was taken: that thread lives on. One
  // that finds none after the grace settles it the other way.
  Verdict look(std::span<const std::string> live_names, std::uint64_t now_ns);

  Verdict verdict() const { return verdict_; }
  // The thread that stood in, once the verdict is StoodIn.
  const std::string& stand_in() const { return stand_in_; }

 private:
  std::string family_;
  std::uint64_t deadline_ns_;
  Verdict verdict_ = Verdict::Waiting;
  std::string stand_in_;
};

}  // namespace tarnvik::triggers
