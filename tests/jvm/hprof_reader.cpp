/*
 * Turns a Java heap dump, plain or gzip-compressed, into a count of its records and of the
 * instances of each named class. dump_bytes loads the file into memory, and read_hprof walks those
 * bytes record by record and, inside heap dump records, sub-record by sub-record. Names, class ids
 * and instance counts go into maps during the walk and are joined only after the last record. A
 * heap dump sub-record that is cut short or has an unknown tag ends the parse with a reason and a
 * byte offset.
 */
#include "hprof_reader.hpp"

#include <stdio.h>

#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace tarnvik::jvmtest {
namespace {

// Reads numbers from a window of the bytes. Offsets count from the start of the whole string, so a
// cursor over one record still reports file positions. number and skip do not check the window
// themselves; that is what has is for. The string is borrowed and must outlive the cursor.
class Cursor {
 public:
  Cursor(const std::string& bytes, std::size_t at, std::size_t end)
      : bytes_(bytes), at_(at), end_(end) {}
  // The subtraction is unsigned, so it means something only while at_ is not past end_. Where a
  // failed check is followed by a skip, the parser tests ok before it calls this again.
  bool has(std::size_t n) const { return end_ - at_ >= n; }
  std::uint64_t number(std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Big-endian: the bytes 0x01 0x02 give 1 << 8 | 2 = 258. The cast keeps bytes from 0x80 up
      // from being sign-extended where char is signed.
      value = value << 8 | static_cast<unsigned char>(bytes_[at_ + i]);
    }
    at_ += n;
    return value;
  }
  void skip(std::size_t n) { at_ += n; }
  std::size_t at() const { return at_; }
  std::size_t end() const { return end_; }

 private:
  const std::string& bytes_;
  std::size_t at_;
  std::size_t end_;
};

// The size in the dump of a value of the basic type (HPROF's type codes).
std::size_t value_size(std::uint64_t type, std::size_t id_size) {
  switch (type) {
    case 2:
      return id_size;  // object
    case 4:            // boolean
    case 8:            // byte
      return 1;
    case 5:  // char
    case 9:  // short
      return 2;
    case 6:   // float
    case 10:  // int
      return 4;
    case 7:   // double
    case 11:  // long
      return 8;
    default:
      // Zero marks an unknown code. The callers reject it, because without a size they cannot step
      // over the value.
      return 0;
  }
}

}  // namespace

std::optional<HprofSummary> read_hprof(const std::string& bytes, std::string& fault) {
  // The explicit length keeps the terminating NUL, which is part of the header: 18 visible
  // characters plus one.
  const std::string header("JAVA PROFILE 1.0.2\0", 19);
  if (bytes.compare(0, header.size(), header) != 0) {
    fault = "no HPROF header";
    return std::nullopt;
  }
  Cursor file(bytes, header.size(), bytes.size());
  if (!file.has(12)) {
    fault = "no identifier size";
    return std::nullopt;
  }
  const std::size_t id = file.number(4);
  file.skip(8);
  std::unordered_map<std::uint64_t, std::string> strings;
  // Maps a class object's id to the id of the string that holds its name, not to the name itself.
  std::unordered_map<std::uint64_t, std::uint64_t> class_name_ids;
  std::unordered_map<std::uint64_t, std::uint64_t> instance_counts;
  HprofSummary summary;
  const auto bad = [&](const std::string& why, std::size_t at) {
    fault = why + " at byte " + std::to_string(at);
    return std::nullopt;
  };
  while (file.has(1)) {
    if (!file.has(9)) {
      return bad("a record header cut short", file.at());
    }
    const std::uint64_t tag = file.number(1);
    file.skip(4);
    const std::size_t length = file.number(4);
    if (!file.has(length)) {
      return bad("a record longer than the file", file.at());
    }
    // The body gets a window of its own and the file cursor moves on at once, so a record with any
    // other tag is counted and passed over unread.
    Cursor body(bytes, file.at(), file.at() + length);
    file.skip(length);
    ++summary.records;
    if (tag == 0x01) {  // UTF8
      const std::uint64_t string_id = body.number(id);
      // The text has no terminator or length of its own; it is whatever follows the id up to the
      // end of the record.
      strings[string_id] = bytes.substr(body.at(), body.end() - body.at());
    } else if (tag == 0x02) {  // LOAD CLASS
      body.skip(4);
      const std::uint64_t class_id = body.number(id);
      body.skip(4);
      class_name_ids[class_id] = body.number(id);
    } else if (tag == 0x0C || tag == 0x1C) {  // HEAP DUMP, HEAP DUMP SEGMENT
      while (body.has(1)) {
        const std::uint64_t sub = body.number(1);
        // One past the sub-record's tag, hence the start - 1 in the faults, which then point at
        // the tag.
        const std::size_t start = body.at();
        bool ok = true;
        switch (sub) {
          case 0xFF:  // ROOT UNKNOWN
          case 0x05:  // ROOT STICKY CLASS
          case 0x07:  // ROOT MONITOR USED
            ok = body.has(id);
            body.skip(id);
            break;
          case 0x01:  // ROOT JNI GLOBAL
            ok = body.has(2 * id);
            body.skip(2 * id);
            break;
          case 0x02:  // ROOT JNI LOCAL
          case 0x03:  // ROOT JAVA FRAME
            ok = body.has(id + 8);
            body.skip(id + 8);
            break;
          case 0x04:  // ROOT NATIVE STACK
          case 0x06:  // ROOT THREAD BLOCK
            ok = body.has(id + 4);
            body.skip(id + 4);
            break;
          case 0x08:  // ROOT THREAD OBJECT
            ok = body.has(id + 8);
            body.skip(id + 8);
            break;
          case 0x20: {  // CLASS DUMP
            // Class, super, loader, signers, domain, two reserved; the stack serial; the size.
            if (!body.has(7 * id + 8 + 2)) {
              ok = false;
              break;
            }
            body.skip(7 * id + 8);
            const std::size_t constants = body.number(2);
            for (std::size_t i = 0; ok && i < constants; ++i) {
              ok = body.has(3);
              if (!ok) {
                break;
              }
              body.skip(2);
              const std::size_t size = value_size(body.number(1), id);
              ok = size != 0 && body.has(size);
              body.skip(size);
            }
            if (!ok || !body.has(2)) {
              ok = false;
              break;
            }
            const std::size_t statics = body.number(2);
            for (std::size_t i = 0; ok && i < statics; ++i) {
              ok = body.has(id + 1);
              if (!ok) {
                break;
              }
              body.skip(id);
              const std::size_t size = value_size(body.number(1), id);
              ok = size != 0 && body.has(size);
              body.skip(size);
            }
            if (!ok || !body.has(2)) {
              ok = false;
              break;
            }
            const std::size_t fields = body.number(2);
            // Instance fields are only declared here, each as a name id and a type byte, with no
            // value: three fields with 8-byte ids take 27 bytes.
            ok = body.has(fields * (id + 1));
            body.skip(fields * (id + 1));
            break;
          }
          case 0x21: {  // INSTANCE DUMP
            if (!body.has(2 * id + 8)) {
              ok = false;
              break;
            }
            body.skip(id + 4);
            const std::uint64_t class_id = body.number(id);
            const std::size_t size = body.number(4);
            ok = body.has(size);
            body.skip(size);
            ++instance_counts[class_id];
            ++summary.instances;
            break;
          }
          case 0x22: {  // OBJECT ARRAY DUMP
            if (!body.has(2 * id + 8)) {
              ok = false;
              break;
            }
            body.skip(id + 4);
            // The element count comes before the id of the array's class, so that id is skipped
            // after the count is read.
            const std::size_t count = body.number(4);
            body.skip(id);
            ok = body.has(count * id);
            body.skip(count * id);
            break;
          }
          case 0x23: {  // PRIMITIVE ARRAY DUMP
            if (!body.has(id + 9)) {
              ok = false;
              break;
            }
            body.skip(id + 4);
            const std::size_t count = body.number(4);
            const std::size_t size = value_size(body.number(1), id);
            ok = size != 0 && body.has(count * size);
            body.skip(count * size);
            break;
          }
          default:
            // Sub-records carry no length, so the start of the next one cannot be found after an
            // unknown tag.
            return bad("an unknown heap dump sub-record " + std::to_string(sub), start - 1);
        }
        if (!ok) {
          return bad("a heap dump sub-record cut short", start - 1);
        }
      }
    }
  }
  // Joined after the walk, so the order of name, class and heap records does not matter. Classes
  // that share a name are added together. One without a LOAD CLASS record still counts in
  // summary.instances but gets no entry here.
  for (const auto& [class_id, count] : instance_counts) {
    const auto name = class_name_ids.find(class_id);
    if (name != class_name_ids.end()) {
      std::string text = strings[name->second];
      for (char& c : text) {
        // The dump holds names in the JVM's internal form: java/lang/String becomes
        // java.lang.String.
        c = c == '/' ? '.' : c;
      }
      summary.instances_of[text] += count;
    }
  }
  return summary;
}

std::string dump_bytes(const std::string& path, bool& was_gzip) {
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {};
  in.read(magic, 2);
  was_gzip = in && magic[0] == '\x1f' && magic[1] == '\x8b';
  if (!was_gzip) {
    std::ostringstream text;
    // The check for the magic number consumed two bytes that belong to the dump.
    in.seekg(0);
    text << in.rdbuf();
    return text.str();
  }
  // gzip reads the concatenated members that the JVM's parallel compression writes.
  FILE* pipe = ::popen(("gzip -dc '" + path + "'").c_str(), "r");
  std::string bytes;
  if (pipe == nullptr) {
    return bytes;
  }
  std::vector<char> buffer(1 << 20);
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    bytes.append(buffer.data(), got);
  }
  // When gzip fails, what it wrote so far is dropped. The caller gets an empty string, which
  // read_hprof refuses for its missing header.
  if (::pclose(pipe) != 0) {
    bytes.clear();
  }
  return bytes;
}

}  // namespace tarnvik::jvmtest
