#include "controller/heap_reserve.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "env/diagnostic_bean.hpp"
#include "env/management_classes.hpp"

namespace tarnvik::controller {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
// A byte[] header: mark word, class pointer and length, aligned. 24 covers uncompressed class
// pointers too.
constexpr std::uint64_t ARRAY_HEADER_BYTES = 24;

// The value of one VM option, as VMOption.getValue() gives it.
Result<std::string> vm_option(env::JniEnv jni, jobject bean, jclass bean_class,
                              std::string_view name) {
  TARNVIK_TRY(get_option,
              jni.get_method_id(bean_class, "getVMOption", env::GET_VM_OPTION_SIGNATURE));
  TARNVIK_TRY(option, jni.call_object_method_with_cstring(bean, *get_option, std::string(name)));
  const env::LocalRef option_ref(jni, *option);
  TARNVIK_TRY(option_class, jni.get_object_class(*option));
  const env::LocalRef option_class_ref(jni, *option_class);
  TARNVIK_TRY(get_value, jni.get_method_id(*option_class, "getValue", "()Ljava/lang/String;"));
  TARNVIK_TRY(value, jni.call_object_method(*option, *get_value));
  const env::LocalRef value_ref(jni, *value);
  return jni.string_utf8(static_cast<jstring>(*value));
}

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
    TARNVIK_TRY(value, vm_option(jni, bean, bean_class, name));
    return *value == "true";
  };
  const auto number = [&](std::string_view name) -> Result<std::uint64_t> {
    TARNVIK_TRY(value, vm_option(jni, bean, bean_class, name));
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

std::uint64_t reserve_length(const HeapLayout& layout) {
  std::uint64_t bytes = 8 * MIB;
  switch (layout.collector) {
    case Collector::G1:
      if (layout.g1_region_bytes > ARRAY_HEADER_BYTES) {
        // Whole regions, within the eighth of the heap below.
        std::uint64_t regions = G1_RESERVE_REGIONS;
        if (layout.max_heap_bytes != 0) {
          regions = std::clamp<std::uint64_t>(layout.max_heap_bytes / 8 / layout.g1_region_bytes, 1,
                                              G1_RESERVE_REGIONS);
        }
        bytes = regions * layout.g1_region_bytes - ARRAY_HEADER_BYTES;
      }
      break;
    case Collector::Parallel:
    case Collector::Serial:
      bytes = std::max(2 * MIB, layout.max_heap_bytes / 100 * 6);
      break;
    case Collector::Z:
    case Collector::Other:
      break;
  }
  if (layout.max_heap_bytes != 0) {
    bytes = std::min(bytes, layout.max_heap_bytes / 8);
  }
  // A Java array holds at most 2^31 - 1 elements.
  return std::min<std::uint64_t>(bytes, 0x7FFF'FFF0);
}

Result<void> HeapReserve::set_aside(env::JniEnv jni, const HeapLayout& layout) {
  if (array_ != nullptr) {
    return {};
  }
  const std::uint64_t length = reserve_length(layout);
  TARNVIK_TRY(array, jni.new_global_byte_array(static_cast<jsize>(length)));
  array_ = *array;
  length_ = length;
  collector_ = layout.collector;
  return {};
}

void HeapReserve::release(env::JniEnv jni) {
  jni.delete_global_ref(array_);
  array_ = nullptr;
}

}  // namespace tarnvik::controller
