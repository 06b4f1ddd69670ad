/*
 * Turns the text of the JVM's class histogram into a Stats table, and accepts it only when it is
 * complete. The reader goes through it once, line by line: header, rule, rows numbered from 1,
 * then a total that must equal the sums of the rows. Any departure from that gives an Error
 * instead of a partial table. Class names are rewritten as signatures before they are recorded,
 * the form in which the table is keyed.
 */
#include "actions/heap_histogram/jvm_histogram.hpp"

#include <charconv>

#include "actions/heap_histogram/class_counts.hpp"
#include "quoted.hpp"
#include "utf8.hpp"

namespace tarnvik::actions {
namespace {

constexpr std::string_view HEADER = " num     #instances         #bytes  class name (module)";
constexpr std::string_view RULE = "-------------------------------------------------------";
constexpr std::string_view TOTAL = "Total";

Error unreadable(std::string_view why) {
  return Error::io_described("the JVM's GC.class_histogram cannot be read", std::string(why));
}

void skip_blanks(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
}

// A decimal number at the start of `text`, taken off it.
bool take_number(std::string_view& text, std::uint64_t& number) {
  // For an unsigned type from_chars takes neither a sign nor leading blanks, and a value beyond 64
  // bits is an error; hence callers skip blanks first. On failure the text stays as it was.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) {
    return false;
  }
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool is_module_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '$' || c == '-' || c == '+' || c == '@';
}

// The class name without the module the JVM appends to a class of a named module:
// " (java.base@17.0.15)", " (jdk.internal.vm.ci)".
std::string_view without_module(std::string_view name) {
  if (!name.ends_with(')')) {
    return name;
  }
  const std::size_t open = name.rfind(" (");
  // An opening at 0 would leave no class name at all.
  if (open == std::string_view::npos || open == 0) {
    return name;
  }
  const std::string_view module = name.substr(open + 2, name.size() - open - 3);
  if (module.empty()) {
    return name;
  }
  for (const char c : module) {
    if (!is_module_character(c)) {
      // A character outside the module's set means the parentheses belong to the name, which is
      // then kept whole.
      return name;
    }
  }
  return name.substr(0, open);
}

// One row, "   3:          7370         176880  java.lang.String (java.base@17.0.15)".
bool read_row(std::string_view line, std::uint64_t expected_number, std::uint64_t& instances,
              std::uint64_t& bytes, std::string_view& name) {
  skip_blanks(line);
  std::uint64_t number = 0;
  // The row number must be the next one in sequence, so a lost or repeated row is noticed. The
  // total line fails here too, having no number, and is left to read_total.
  if (!take_number(line, number) || number != expected_number || !line.starts_with(':')) {
    return false;
  }
  line.remove_prefix(1);
  skip_blanks(line);
  if (!take_number(line, instances) || !line.starts_with(' ')) {
    return false;
  }
  skip_blanks(line);
  if (!take_number(line, bytes) || !line.starts_with("  ")) {
    return false;
  }
  line.remove_prefix(2);
  name = without_module(line);
  // Exactly two blanks were taken off, so a third one makes the row unreadable rather than part of
  // the name.
  return !name.empty() && name.front() != ' ';
}

// The last line, "Total         26084        1178872".
bool read_total(std::string_view line, std::uint64_t& instances, std::uint64_t& bytes) {
  if (!line.starts_with(TOTAL)) {
    return false;
  }
  line.remove_prefix(TOTAL.size());
  if (!line.starts_with(' ')) {
    return false;
  }
  skip_blanks(line);
  if (!take_number(line, instances) || !line.starts_with(' ')) {
    return false;
  }
  skip_blanks(line);
  return take_number(line, bytes) && line.empty();
}

}  // namespace

std::string signature_of_jvm_class_name(std::string_view name) {
  // The table writes the packages' '/' as '.', and a hidden class's '+' (the '.' of its
  // signature) as '/'.
  std::string signature = utf8_lossy(name);
  for (char& c : signature) {
    // Both characters are swapped in one pass; two replacements in turn would merge them.
    // "java.lang.String" ends up as "Ljava/lang/String;".
    c = c == '.' ? '/' : c == '/' ? '.' : c;
  }
  // An array's name, such as "[I" or "[Ljava.lang.String;", already has the shape of a signature
  // and gets no further wrapping.
  if (!signature.starts_with('[')) {
    signature = "L" + signature + ";";
  }
  return signature;
}

Result<Stats> read_jvm_histogram(std::string_view output, std::uint64_t max_entries) {
  Stats stats(max_entries);
  std::uint64_t row = 0;
  std::uint64_t instances_sum = 0;
  std::uint64_t bytes_sum = 0;
  bool header_seen = false;
  bool rule_seen = false;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    // Every line must end in a newline, the total included: a number cut short would still parse
    // as a smaller one.
    if (end == std::string_view::npos) {
      return std::unexpected(unreadable("it ends in the middle of a line"));
    }
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end + 1);
    if (!header_seen) {
      // Anything before the header is the JVM saying the table is incomplete ("WARNING: Ran
      // out of C-heap; undercounted ...").
      if (line != HEADER) {
        return std::unexpected(unreadable("it begins with " + quoted_form(line.substr(0, 80))));
      }
      header_seen = true;
      continue;
    }
    if (!rule_seen) {
      if (line != RULE) {
        return std::unexpected(unreadable("no rule under its header"));
      }
      rule_seen = true;
      continue;
    }
    std::uint64_t instances = 0;
    std::uint64_t bytes = 0;
    std::string_view name;
    if (read_row(line, row + 1, instances, bytes, name)) {
      ++row;
      // Summed before filler classes are left out, because the JVM's total is checked against
      // every row it printed.
      instances_sum += instances;
      bytes_sum += bytes;
      const std::string signature = signature_of_jvm_class_name(name);
      if (!is_filler_class(signature)) {
        stats.record_objects(signature, instances, static_cast<std::int64_t>(bytes));
      }
      continue;
    }
    std::uint64_t total_instances = 0;
    std::uint64_t total_bytes = 0;
    if (!read_total(line, total_instances, total_bytes)) {
      return std::unexpected(unreadable("row " + std::to_string(row + 1) +
                                        " is garbled: " + quoted_form(line.substr(0, 120))));
    }
    if (total_instances != instances_sum || total_bytes != bytes_sum) {
      return std::unexpected(
          unreadable("its " + std::to_string(row) + " rows do not add up to its total"));
    }
    if (!output.empty()) {
      return std::unexpected(unreadable("more follows its total"));
    }
    return stats;
  }
  // Reached only when the text runs out before a total. A first line other than the header has
  // already returned, so no header here means there was no text.
  return std::unexpected(unreadable(header_seen ? "it is cut before its total" : "it is empty"));
}

}  // namespace tarnvik::actions
