#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "err.hpp"
#include "output.hpp"

namespace tarnvik::actions {

struct StatsEntry {
  std::uint64_t instances = 0;
  std::int64_t bytes = 0;
};

// The histogram table (Stats): the live heap by class signature, printed as a table of the
// largest totals; one row per signature, so two classes of one name (two class loaders) share a
// row.
class Stats final {
 public:
  explicit Stats(std::uint64_t max_entries) : max_entries_(max_entries) {}

  // Adds objects counted for one class. The sums wrap around like plain 64-bit additions.
  void record_objects(std::string_view signature, std::uint64_t instances, std::int64_t bytes);

  // The header, then at most max_entries rows, largest total first (then most instances, then
  // by signature), each line one paced write.
  // The first failed write ends the table with its Error.
  Result<void> print(Output& out) const;

  const StatsEntry* find(std::string_view signature) const;
  std::size_t size() const { return entries_.size(); }
  std::uint64_t max_entries() const { return max_entries_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, StatsEntry, Hash, std::equal_to<>> entries_;
  std::uint64_t max_entries_;
};

}  // namespace tarnvik::actions
