#include "unfinished_file.hpp"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "dump_segments.hpp"

namespace tarnvik {
namespace {

// What the path buffer holds. Above PUBLISHED, the number of removers reading it: while any is,
// the publisher leaves the buffer alone.
constexpr int EMPTY = 0;
constexpr int WRITING = 1;
constexpr int PUBLISHED = 2;

// Static: the remover runs when native memory may be what ran out.
char unfinished_path[PATH_MAX + 1];
std::atomic<int> state{EMPTY};

}  // namespace

bool publish_unfinished_file(std::string_view path) noexcept {
  int seen = state.load(std::memory_order_relaxed);
  do {
    if (seen != EMPTY && seen != PUBLISHED) {
      return false;
    }
  } while (!state.compare_exchange_weak(seen, WRITING, std::memory_order_acq_rel,
                                        std::memory_order_relaxed));
  if (path.empty() || path.size() > PATH_MAX || path.find('\0') != std::string_view::npos) {
    state.store(EMPTY, std::memory_order_release);
    return false;
  }
  std::memcpy(unfinished_path, path.data(), path.size());
  unfinished_path[path.size()] = '\0';
  state.store(PUBLISHED, std::memory_order_release);
  return true;
}

void clear_unfinished_file() noexcept {
  int published = PUBLISHED;
  (void)state.compare_exchange_strong(published, EMPTY, std::memory_order_acq_rel,
                                      std::memory_order_relaxed);
}

void remove_unfinished_file() noexcept {
  int seen = state.load(std::memory_order_acquire);
  do {
    if (seen < PUBLISHED) {
      return;
    }
  } while (!state.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire));
  // A second thread that ends the process at the same moment removes the same names instead of
  // waiting: whichever ends it first, the files are gone by then.
  (void)::unlink(unfinished_path);
  (void)remove_dump_segments(unfinished_path);
  // The last remover out clears the path.
  seen = state.load(std::memory_order_relaxed);
  while (!state.compare_exchange_weak(seen, seen == PUBLISHED + 1 ? EMPTY : seen - 1,
                                      std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

}  // namespace tarnvik
