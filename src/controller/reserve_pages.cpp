#include "controller/reserve_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "env/checked_call.hpp"

namespace tarnvik::controller {

PageRange whole_pages_inside(std::uintptr_t address, std::uint64_t bytes,
                             std::uint64_t page_bytes) {
  if (page_bytes == 0 || bytes == 0 || address > UINTPTR_MAX - bytes) {
    return {};
  }
  const std::uintptr_t mask = page_bytes - 1;
  if (address > UINTPTR_MAX - mask) {
    return {};
  }
  const std::uintptr_t begin = (address + mask) & ~mask;
  const std::uintptr_t end = (address + bytes) & ~mask;
  if (begin >= end) {
    return {};
  }
  return {begin, end};
}

namespace {

// The next field of a maps line, spaces skipped; empty at the end.
std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto stop = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, stop);
  line.remove_prefix(stop);
  return field;
}

bool hex(std::string_view text, std::uintptr_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

bool in_private_anonymous_memory(std::string_view maps, std::uintptr_t begin, std::uintptr_t end) {
  if (begin >= end) {
    return false;
  }
  std::uintptr_t covered = begin;
  while (!maps.empty() && covered < end) {
    const auto newline = std::min(maps.find('\n'), maps.size());
    std::string_view line = maps.substr(0, newline);
    maps.remove_prefix(std::min(newline + 1, maps.size()));
    const std::string_view range = next_field(line);
    const auto dash = range.find('-');
    std::uintptr_t start = 0;
    std::uintptr_t stop = 0;
    if (dash == std::string_view::npos || !hex(range.substr(0, dash), start) ||
        !hex(range.substr(dash + 1), stop)) {
      return false;
    }
    if (stop <= covered) {
      continue;
    }
    if (start > covered) {
      // A hole in the range: not mapped at all.
      return false;
    }
    const std::string_view perms = next_field(line);
    (void)next_field(line);  // offset
    (void)next_field(line);  // device
    const std::string_view inode = next_field(line);
    const std::string_view name = next_field(line);
    const bool anonymous = inode == "0" && (name.empty() || name.starts_with("[anon:"));
    if (perms != "rw-p" || !anonymous) {
      return false;
    }
    covered = stop;
  }
  return covered >= end;
}

namespace {

struct Look {
  const PagesToDrop* drop;
  ArrayPlace place;
};

// On the VM thread, at the safepoint of the heap walk: nothing can move the array meanwhile.
jint JNICALL array_values(jlong /*class_tag*/, jlong /*size*/, jlong* /*tag_ptr*/,
                          jint element_count, jvmtiPrimitiveType element_type, const void* elements,
                          void* user_data) noexcept {
  auto& look = *static_cast<Look*>(user_data);
  if (element_type != JVMTI_PRIMITIVE_TYPE_BYTE || element_count < 0) {
    return JVMTI_VISIT_ABORT;
  }
  look.place.elements = reinterpret_cast<std::uintptr_t>(elements);
  look.place.bytes = static_cast<std::uint64_t>(element_count);
  const PagesToDrop* const drop = look.drop;
  if (drop == nullptr || drop->expected != look.place.elements) {
    return JVMTI_VISIT_ABORT;
  }
  const PageRange body = whole_pages_inside(look.place.elements, look.place.bytes,
                                            static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
  const std::uint64_t body_bytes = body.end - body.begin;
  if (drop->offset >= body_bytes) {
    look.place.dropped = true;
    return JVMTI_VISIT_ABORT;
  }
  const std::uint64_t bytes = std::min(drop->bytes, body_bytes - drop->offset);
  // Page-aligned, inside the elements: no other object and no header shares these pages.
  look.place.dropped =
      madvise(reinterpret_cast<void*>(body.begin + drop->offset), bytes, MADV_DONTNEED) == 0;
  return JVMTI_VISIT_ABORT;
}

// The array's reference to its class: not followed, so the walk visits the array alone.
jint JNICALL no_reference(jvmtiHeapReferenceKind /*kind*/, const jvmtiHeapReferenceInfo* /*info*/,
                          jlong /*class_tag*/, jlong /*referrer_class_tag*/, jlong /*size*/,
                          jlong* /*tag_ptr*/, jlong* /*referrer_tag_ptr*/, jint /*length*/,
                          void* /*user_data*/) noexcept {
  return 0;
}

}  // namespace

Result<ArrayPlace> look_at_array(env::JvmTiEnv jvmti, jobject array, const PagesToDrop* drop) {
  Look look{drop, {}};
  jvmtiHeapCallbacks callbacks{};
  // Without a reference callback every referenced object is visited: the class, and from it
  // the heap.
  callbacks.heap_reference_callback = &no_reference;
  callbacks.array_primitive_value_callback = &array_values;
  TARNVIK_TRY(walked,
              TARNVIK_JVMTI(jvmti.raw(), FollowReferences, 0, nullptr, array, &callbacks, &look));
  return look.place;
}

}  // namespace tarnvik::controller
