/*
 * Sums instances and bytes per class signature in a hash map and prints the sums as a table with
 * aligned columns. Recording adds to the signature's entry, made on first sight. Printing leaves
 * the map as it is: it sorts a vector of rows that view the map's keys, cuts it to the limit, fits
 * the name column to what remains and writes line by line.
 */
#include "actions/heap_histogram/histogram_table.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace tarnvik::actions {
namespace {

constexpr std::string_view COUNT_HEADING = "Instance Count";
constexpr std::string_view BYTES_HEADING = "Total Bytes";
constexpr std::string_view NAME_HEADING = "Class Name";

// Appends the text, then spaces up to the width; a longer text is kept whole.
void append_padded(std::string& line, std::string_view text, std::size_t width) {
  line += text;
  if (text.size() < width) {
    line.append(width - text.size(), ' ');
  }
}

template <class Number>
std::string decimal(Number number) {
  // 24 characters hold every 64-bit value: 20 digits for the largest unsigned one, a sign and 19
  // digits for the smallest signed one. So the conversion cannot run out of room, and its error
  // code is not looked at.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  return std::string(digits, end);
}

std::string table_line(std::string_view count, std::string_view bytes, std::string_view name,
                       std::size_t name_width) {
  std::string line = "| ";
  append_padded(line, count, COUNT_HEADING.size());
  line += " | ";
  append_padded(line, bytes, BYTES_HEADING.size());
  line += " | ";
  append_padded(line, name, name_width);
  line += " |\n";
  return line;
}

// The signature views a key of the map, so a row must not outlive its entry.
struct Row {
  std::string_view signature;
  StatsEntry entry;
};

}  // namespace

void Stats::record_objects(std::string_view signature, std::uint64_t instances,
                           std::int64_t bytes) {
  auto found = entries_.find(signature);
  if (found == entries_.end()) {
    found = entries_.emplace(std::string(signature), StatsEntry{}).first;
  }
  StatsEntry& entry = found->second;
  entry.instances += instances;
  // Added as unsigned, since signed overflow is undefined behaviour.
  entry.bytes = static_cast<std::int64_t>(static_cast<std::uint64_t>(entry.bytes) +
                                          static_cast<std::uint64_t>(bytes));
}

const StatsEntry* Stats::find(std::string_view signature) const {
  const auto found = entries_.find(signature);
  return found == entries_.end() ? nullptr : &found->second;
}

Result<void> Stats::print(Output& out) const {
  std::vector<Row> rows;
  rows.reserve(entries_.size());
  for (const auto& [signature, entry] : entries_) {
    rows.push_back(Row{signature, entry});
  }
  // Largest total first, then most instances, then by name: one order, whatever the map's.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.entry.bytes != b.entry.bytes) {
      return a.entry.bytes > b.entry.bytes;
    }
    if (a.entry.instances != b.entry.instances) {
      return a.entry.instances > b.entry.instances;
    }
    return a.signature < b.signature;
  });
  // The cut comes before the width is measured, so a long name that is dropped does not widen the
  // column. A limit of 0 leaves only the heading line. The cast loses nothing, as the limit is
  // below the row count here.
  if (rows.size() > max_entries_) {
    rows.resize(static_cast<std::size_t>(max_entries_));
  }

  std::size_t name_width = NAME_HEADING.size();
  for (const Row& row : rows) {
    name_width = std::max(name_width, row.signature.size());
  }

  if (auto written =
          write_paced(out, table_line(COUNT_HEADING, BYTES_HEADING, NAME_HEADING, name_width));
      !written) {
    return written;
  }
  for (const Row& row : rows) {
    const std::string line = table_line(decimal(row.entry.instances), decimal(row.entry.bytes),
                                        row.signature, name_width);
    if (auto written = write_paced(out, line); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace tarnvik::actions
