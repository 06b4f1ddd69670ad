#include "actions/memory_report.hpp"

#include <jvmti.h>

#include <string>

#include "env/management_classes.hpp"
#include "env/string_chars.hpp"
#include "quoted.hpp"
#include "utf8.hpp"

namespace tarnvik::actions {
namespace {

constexpr float MARK = 0.95F;

Result<void> write_line(Output* out, std::string_view line) {
  if (out == nullptr) {
    return {};
  }
  return write_paced(*out, line);
}

}  // namespace

bool is_over_mark(jlong committed, jlong max) {
  const float quotient = static_cast<float>(committed) / static_cast<float>(max);
  return quotient >= MARK;
}

Result<UsageStatistics> usage_statistics(env::JniEnv jni, jobject usage) {
  TARNVIK_TRY(usage_class, jni.get_object_class(usage));
  const env::LocalRef usage_class_ref(jni, *usage_class);
  jmethodID getters[4];
  const char* const names[4] = {"getInit", "getUsed", "getCommitted", "getMax"};
  for (int i = 0; i < 4; ++i) {
    TARNVIK_TRY(getter, jni.get_method_id(*usage_class, names[i], "()J"));
    getters[i] = *getter;
  }
  jlong figures[4];
  for (int i = 0; i < 4; ++i) {
    TARNVIK_TRY(figure, jni.call_method<jlong>(usage, getters[i]));
    figures[i] = *figure;
  }
  return UsageStatistics{figures[0], figures[1], figures[2], figures[3]};
}

PoolStats::PoolStats(Output& out)
    : hints_{{"Heap memory", "increase the container size"},
             {"Metaspace", "set -XX:MaxMetaspaceSize to a suitable value"},
             {"Compressed Class Space", "set -XX:CompressedClassSpaceSize to a suitable value"}},
      out_(out) {}

Result<void> PoolStats::on_oom(env::JniEnv jni, jint flags) {
  if ((flags & JVMTI_RESOURCE_EXHAUSTED_THREADS) != 0) {
    return std::unexpected(
        Error::action_unavailable_on_thread_exhaustion("determine memory usage statistics"));
  }
  return report(jni, &out_);
}

void PoolStats::prepare(env::JniEnv jni) {
  // A failure here changes nothing: the event does its own look-ups.
  (void)report(jni, nullptr);
}

Result<void> PoolStats::print_stats(const std::string& name, const UsageStatistics& figures,
                                    Output& out) const {
  std::string line = "   " + name + ": init " + std::to_string(figures.init) + ", used " +
                     std::to_string(figures.used) + ", committed " +
                     std::to_string(figures.committed) + ", max " + std::to_string(figures.max) +
                     "\n";
  if (auto written = write_paced(out, line); !written) {
    return written;
  }
  if (!is_over_mark(figures.committed, figures.max)) {
    return {};
  }
  const auto hint = hints_.find(name);
  if (hint == hints_.end()) {
    return {};
  }
  return write_paced(
      out, "      Hint: " + name + " is over 95% full. To increase it, " + hint->second + ".\n");
}

Result<void> PoolStats::print_usage(env::JniEnv jni, jobject bean, jclass bean_class,
                                    std::string_view getter, const std::string& name,
                                    Output* out) const {
  TARNVIK_TRY(method, jni.get_method_id(bean_class, getter, env::MEMORY_USAGE_GETTER_SIGNATURE));
  TARNVIK_TRY(usage, jni.call_object_method(bean, *method));
  const env::LocalRef usage_ref(jni, *usage);
  TARNVIK_TRY(figures, usage_statistics(jni, *usage));
  if (out == nullptr) {
    return {};
  }
  return print_stats(name, *figures, *out);
}

Result<void> PoolStats::report(env::JniEnv jni, Output* out) const {
  TARNVIK_TRY(factory, jni.find_class(env::MANAGEMENT_FACTORY));
  if (auto written = write_line(out, "\nMemory usage:\n"); !written) {
    return written;
  }

  TARNVIK_TRY(get_memory_bean, jni.get_static_method_id(*factory, "getMemoryMXBean",
                                                        env::GET_MEMORY_MX_BEAN_SIGNATURE));
  TARNVIK_TRY(memory_bean, jni.call_static_object_method(*factory, *get_memory_bean));
  TARNVIK_TRY(memory_bean_class, jni.get_object_class(*memory_bean));
  if (auto heap = print_usage(jni, *memory_bean, *memory_bean_class, "getHeapMemoryUsage",
                              "Heap memory", out);
      !heap) {
    return heap;
  }
  if (auto non_heap = print_usage(jni, *memory_bean, *memory_bean_class, "getNonHeapMemoryUsage",
                                  "Non-heap memory", out);
      !non_heap) {
    return non_heap;
  }
  if (auto written = write_line(out, "\nMemory pool usage:\n"); !written) {
    return written;
  }

  TARNVIK_TRY(get_pools, jni.get_static_method_id(*factory, "getMemoryPoolMXBeans",
                                                  env::GET_MEMORY_POOL_MX_BEANS_SIGNATURE));
  TARNVIK_TRY(pools, jni.call_static_object_method(*factory, *get_pools));
  TARNVIK_TRY(list_class, jni.find_class(env::LIST));
  TARNVIK_TRY(size, jni.get_method_id(*list_class, "size", "()I"));
  TARNVIK_TRY(get, jni.get_method_id(*list_class, "get", "(I)Ljava/lang/Object;"));
  TARNVIK_TRY(pool_class, jni.find_class(env::MEMORY_POOL_MX_BEAN));
  TARNVIK_TRY(get_name, jni.get_method_id(*pool_class, "getName", "()Ljava/lang/String;"));
  TARNVIK_TRY(get_usage,
              jni.get_method_id(*pool_class, "getUsage", env::MEMORY_USAGE_GETTER_SIGNATURE));

  TARNVIK_TRY(count, jni.call_method<jint>(*pools, *size));
  for (jint i = 0; i < *count; ++i) {
    // Each pool's references are freed at the end of its turn: a JVM with many pools would
    // otherwise hold more local references than the event's frame is meant to.
    TARNVIK_TRY(pool, jni.call_object_method_with_int(*pools, *get, i));
    const env::LocalRef pool_ref(jni, *pool);
    TARNVIK_TRY(name, jni.call_object_method(*pool, *get_name));
    const env::LocalRef name_ref(jni, *name);
    TARNVIK_TRY(usage, jni.call_object_method(*pool, *get_usage));
    const env::LocalRef usage_ref(jni, *usage);

    const auto name_string = static_cast<jstring>(*name);
    const env::StringUtfChars chars(jni.raw(), name_string);
    if (chars.chars() == nullptr) {
      std::string failure = "characters of pool name " + pointer_text(name_string) + " not found";
      if (auto diagnosed = jni.diagnose_exception(failure); !diagnosed) {
        return diagnosed;
      }
      return std::unexpected(Error::jni(std::move(failure)));
    }
    const std::string pool_name = utf8_lossy(chars.chars());
    TARNVIK_TRY(figures, usage_statistics(jni, *usage));
    if (out != nullptr) {
      if (auto printed = print_stats(pool_name, *figures, *out); !printed) {
        return printed;
      }
    }
  }
  return {};
}

}  // namespace tarnvik::actions
