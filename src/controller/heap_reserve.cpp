#include "controller/heap_reserve.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "controller/reserve_pages.hpp"
#include "env/diagnostic_bean.hpp"
#include "env/management_classes.hpp"
#include "env/vm_option.hpp"

namespace tarnvik::controller {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
// A byte[] header: mark word, class pointer and length, aligned. 24 covers uncompressed class
// pointers too.
constexpr std::uint64_t ARRAY_HEADER_BYTES = 24;
// Beyond the survivor space on Parallel and Serial: the report's and the dump's own calls, and
// what the threads of a storm take that are still inside an allocation when suspended (4 MiB
// lost the dump in storms of 32 threads on JDK 17's Serial and Parallel at -Xmx256m).
constexpr std::uint64_t SURVIVOR_HEADROOM = 8 * MIB;

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

Result<HeapLayout> layout_from_bean(env::JniEnv jni, jobject bean, jclass bean_class) {
  const auto flag = [&](std::string_view name) -> Result<bool> {
    TARNVIK_TRY(value, env::vm_option(jni, bean, bean_class, name));
    return *value == "true";
  };
  const auto number = [&](std::string_view name) -> Result<std::uint64_t> {
    TARNVIK_TRY(value, env::vm_option(jni, bean, bean_class, name));
    return decimal(*value).value_or(0);
  };

  HeapLayout layout;
  TARNVIK_TRY(max_heap, number("MaxHeapSize"));
  layout.max_heap_bytes = *max_heap;
  constexpr std::pair<std::string_view, Collector> COLLECTORS[] = {
      {"UseG1GC", Collector::G1},
      {"UseParallelGC", Collector::Parallel},
      {"UseSerialGC", Collector::Serial},
      {"UseZGC", Collector::Z}};
  for (const auto& [name, collector] : COLLECTORS) {
    TARNVIK_TRY(used, flag(name));
    if (*used) {
      layout.collector = collector;
      break;
    }
  }
  if (layout.collector == Collector::G1) {
    TARNVIK_TRY(region, number("G1HeapRegionSize"));
    layout.g1_region_bytes = *region;
  }
  if (layout.collector == Collector::Serial || layout.collector == Collector::Parallel) {
    TARNVIK_TRY(max_new, number("MaxNewSize"));
    // How many times the largest survivor space fits in the young generation. Serial's eden is
    // SurvivorRatio survivor spaces, beside two. Parallel's adaptive sizing may grow a survivor
    // space to MinSurvivorRatio's share, and without it keeps the initial one.
    std::uint64_t divisor = 0;
    if (layout.collector == Collector::Serial) {
      TARNVIK_TRY(ratio, number("SurvivorRatio"));
      divisor = *ratio + 2;
    } else {
      TARNVIK_TRY(adaptive, flag("UseAdaptiveSizePolicy"));
      TARNVIK_TRY(ratio, number(*adaptive ? "MinSurvivorRatio" : "InitialSurvivorRatio"));
      divisor = *ratio;
    }
    layout.largest_survivor_bytes = divisor == 0 ? *max_new : *max_new / divisor;
    if (layout.collector == Collector::Parallel) {
      TARNVIK_TRY(disabled, flag("DisableExplicitGC"));
      layout.explicit_gc_disabled = *disabled;
    }
  }
  return layout;
}

}  // namespace

Result<HeapLayout> read_heap_layout(env::JniEnv jni) {
  HeapLayout layout;
  TARNVIK_TRY(read,
              env::with_diagnostic_bean(jni, [&](jobject bean, jclass bean_class) -> Result<void> {
                TARNVIK_TRY(found, layout_from_bean(jni, bean, bean_class));
                layout = *found;
                return {};
              }));
  return layout;
}

namespace {

// A Java array holds at most 2^31 - 1 elements; HotSpot allows a little less.
constexpr std::uint64_t MAX_ARRAY_LENGTH = 0x7FFF'FFF0;

// G1: whole regions, each array less than its last region's worth of header.
std::vector<std::uint64_t> g1_lengths(std::uint64_t regions, std::uint64_t region_bytes) {
  const std::uint64_t per_array =
      std::max<std::uint64_t>(1, (MAX_ARRAY_LENGTH + ARRAY_HEADER_BYTES) / region_bytes);
  std::vector<std::uint64_t> lengths;
  for (std::uint64_t left = regions; left > 0;) {
    const std::uint64_t taken = std::min(left, per_array);
    lengths.push_back(taken * region_bytes - ARRAY_HEADER_BYTES);
    left -= taken;
  }
  return lengths;
}

// As few arrays of equal length as hold the bytes.
std::vector<std::uint64_t> even_lengths(std::uint64_t bytes) {
  if (bytes == 0) {
    return {};
  }
  const std::uint64_t arrays = (bytes + MAX_ARRAY_LENGTH - 1) / MAX_ARRAY_LENGTH;
  return std::vector<std::uint64_t>(arrays, bytes / arrays);
}

}  // namespace

std::vector<std::uint64_t> reserve_lengths(const HeapLayout& layout,
                                           std::optional<std::uint64_t> size) {
  const bool regions =
      layout.collector == Collector::G1 && layout.g1_region_bytes > ARRAY_HEADER_BYTES;
  if (size) {
    if (regions && *size != 0) {
      return g1_lengths((*size + layout.g1_region_bytes - 1) / layout.g1_region_bytes,
                        layout.g1_region_bytes);
    }
    return even_lengths(*size);
  }
  const std::uint64_t eighth = layout.max_heap_bytes == 0 ? UINT64_MAX : layout.max_heap_bytes / 8;
  if (regions) {
    // Whole regions, within the eighth of the heap.
    const std::uint64_t count =
        std::clamp<std::uint64_t>(eighth / layout.g1_region_bytes, 1, G1_RESERVE_REGIONS);
    return g1_lengths(count, layout.g1_region_bytes);
  }
  std::uint64_t bytes = 8 * MIB;
  if ((layout.collector == Collector::Parallel || layout.collector == Collector::Serial) &&
      layout.largest_survivor_bytes != 0) {
    bytes = layout.largest_survivor_bytes + SURVIVOR_HEADROOM;
  }
  return even_lengths(std::min(bytes, eighth));
}

Result<void> HeapReserve::set_aside(env::JniEnv jni, const HeapLayout& layout,
                                    std::optional<std::uint64_t> size) {
  if (!arrays_.empty()) {
    return {};
  }
  for (const std::uint64_t length : reserve_lengths(layout, size)) {
    auto array = jni.new_global_byte_array(static_cast<jsize>(length));
    if (!array) {
      release(jni);
      return std::unexpected(std::move(array.error()));
    }
    arrays_.push_back({*array, length});
  }
  collector_ = layout.collector;
  if (collector_ == Collector::Parallel && !layout.explicit_gc_disabled) {
    // Looked up now: the ending calls no static getter it would have to find first.
    if (auto system = jni.find_class("java/lang/System")) {
      const env::LocalRef system_ref(jni, *system);
      auto gc = jni.get_static_method_id(*system, "gc", "()V");
      auto global = gc ? jni.new_global_ref(*system) : Result<jobject>(nullptr);
      if (gc && global && *global != nullptr) {
        system_class_ = static_cast<jclass>(*global);
        system_gc_ = *gc;
      }
    }
  }
  return {};
}

void HeapReserve::collect_after_release(env::JniEnv jni, std::optional<env::JvmTiEnv> jvmti) const {
  // Without either the actions run all the same, with what the failing allocation collects.
  if (system_gc_ != nullptr && jni.call_static_void_method(system_class_, system_gc_)) {
    return;
  }
  if (jvmti) {
    (void)jvmti->force_garbage_collection();
  }
}

namespace {

// Whether [begin, end) is private anonymous memory, as the process's maps say now.
bool private_anonymous(std::uintptr_t begin, std::uintptr_t end) {
  std::ifstream file("/proc/self/maps");
  const std::string maps((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return file.good() || file.eof() ? in_private_anonymous_memory(maps, begin, end) : false;
}

}  // namespace

PagesStep HeapReserve::give_back_pages(env::JvmTiEnv jvmti) {
  // Only where it was measured: on G1, Parallel and Serial the heap is private anonymous memory
  // and nothing moves an object outside a collection's pause. ZGC's heap is shared memory,
  // whose pages a madvise would unmap and keep.
  if (arrays_.empty() || pages_stay_ ||
      (collector_ != Collector::G1 && collector_ != Collector::Parallel &&
       collector_ != Collector::Serial)) {
    return PagesStep::Never;
  }
  if (!tagging_) {
    // FollowReferences needs it; HotSpot grants it in a running JVM.
    if (!jvmti.enable_object_tagging()) {
      pages_stay_ = true;
      return PagesStep::Never;
    }
    tagging_ = true;
  }
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  for (Array& array : arrays_) {
    // Given back: still there? A collection may have moved it, resident again at its new place.
    const PagesToDrop drop{array.seen_at, array.dropped, PAGES_PER_LOOK_BYTES};
    const bool asks_drop = !array.given_back && array.seen_at != 0;
    auto place = look_at_array(jvmti, array.ref, asks_drop ? &drop : nullptr);
    if (!place) {
      pages_stay_ = true;
      return PagesStep::Never;
    }
    if (array.given_back && place->elements == array.seen_at) {
      continue;
    }
    const PageRange body = whole_pages_inside(place->elements, place->bytes, page);
    if (place->elements != array.seen_at) {
      // First seen, or moved: start again where it lies now.
      array.given_back = false;
      if (body.begin == body.end) {
        array.given_back = true;
        array.seen_at = place->elements;
        continue;
      }
      if (!private_anonymous(body.begin, body.end)) {
        pages_stay_ = true;
        return PagesStep::Never;
      }
      array.seen_at = place->elements;
      array.dropped = 0;
      return PagesStep::More;
    }
    if (!place->dropped) {
      pages_stay_ = true;
      return PagesStep::Never;
    }
    array.dropped += PAGES_PER_LOOK_BYTES;
    if (array.dropped >= body.end - body.begin) {
      array.given_back = true;
      continue;
    }
    return PagesStep::More;
  }
  return PagesStep::Done;
}

std::uint64_t HeapReserve::bytes() const {
  std::uint64_t total = 0;
  for (const Array& array : arrays_) {
    total += array.length;
  }
  return total;
}

void HeapReserve::release(env::JniEnv jni) {
  for (const Array& array : arrays_) {
    jni.delete_global_ref(array.ref);
  }
  arrays_.clear();
}

}  // namespace tarnvik::controller
