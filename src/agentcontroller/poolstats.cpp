/*
 * Reports the JVM's memory use through the java.lang.management beans, reached over JNI: first
 * heap and non-heap totals, then one line per memory pool, with a hint where a known area is
 * nearly full. One routine, report, serves both the event and the preparation; a null output makes
 * it do the same look-ups and calls without writing. Each step depends on the one before, so the
 * first failure ends the report and goes back to the caller, while lines already written stay.
 */
#include "agentcontroller/poolstats.hpp"

#include <jvmti.h>

#include <string>

#include "env/checked_call.hpp"
#include "env/management_classes.hpp"
#include "env/string_chars.hpp"
#include "quoted.hpp"
#include "utf8.hpp"

namespace tarnvik::agentcontroller {
namespace {

// JNI descriptor of a method without parameters that returns a MemoryUsage; the two getters of the
// memory bean and getUsage of a pool share it.
constexpr std::string_view MEMORY_USAGE_SIGNATURE = "()Ljava/lang/management/MemoryUsage;";
constexpr float MARK = 0.95F;

// The failure message of a direct call, in the form of the JniEnv call failures.
std::string direct_call_failure(jmethodID method, jobject object) {
  return "call to method_id " + pointer_text(method) + " on object " + pointer_text(object) +
         " failed";
}

// A pending exception after a direct call ends the action like a failed JniEnv call.
Result<void> check_direct_call(env::JniEnv jni, jmethodID method, jobject object) {
  // A primitive result such as a long or an int has no value that marks a failure, so the pending
  // exception is the only sign. It has to be dealt with before the next JNI call, as most JNI
  // functions must not be called while one is pending.
  return jni.diagnose_exception(direct_call_failure(method, object));
}

// A null stream counts as success, which lets the preparation pass through the headings in
// silence.
Result<void> write_line(Output* out, std::string_view line) {
  if (out == nullptr) {
    return {};
  }
  return write_paced(*out, line);
}

}  // namespace

// Compares committed with max, not used with max. For example, 96 of 100 gives 0.96 and passes,
// while 94 of 100 gives 0.94 and does not. A max of -1, which MemoryUsage gives for an undefined
// limit, makes the quotient zero or negative, so such an area is not over the mark. Zero of zero
// is NaN, which also compares false.
bool is_over_mark(jlong committed, jlong max) {
  const float quotient = static_cast<float>(committed) / static_cast<float>(max);
  return quotient >= MARK;
}

// Looks up all four getters before calling the first, then reads the figures one by one. They come
// from a single MemoryUsage object, which is an immutable snapshot, so they belong together.
Result<UsageStatistics> usage_statistics(env::JniEnv jni, jobject usage) {
  const auto usage_class = jni.get_object_class(usage);
  if (!usage_class) {
    return std::unexpected(usage_class.error());
  }
  const env::LocalRef usage_class_ref(jni, *usage_class);
  jmethodID getters[4];
  // The order must match the fields of UsageStatistics, which is filled by position below;
  // swapping two names would swap their figures without any error.
  const char* const names[4] = {"getInit", "getUsed", "getCommitted", "getMax"};
  for (int i = 0; i < 4; ++i) {
    const auto getter = jni.get_method_id(*usage_class, names[i], "()J");
    if (!getter) {
      return std::unexpected(getter.error());
    }
    getters[i] = *getter;
  }
  jlong figures[4];
  for (int i = 0; i < 4; ++i) {
    figures[i] = TARNVIK_CALL(jni.raw(), CallLongMethod, usage, getters[i]);
    if (auto checked = check_direct_call(jni, getters[i], usage); !checked) {
      return std::unexpected(checked.error());
    }
  }
  return UsageStatistics{figures[0], figures[1], figures[2], figures[3]};
}

// The keys must equal the printed names exactly. "Heap memory" is the label that report passes in;
// the other two are pool names as HotSpot gives them.
PoolStats::PoolStats(Output& out)
    : hints_{{"Heap memory", "increase the container size"},
             {"Metaspace", "set -XX:MaxMetaspaceSize to a suitable value"},
             {"Compressed Class Space", "set -XX:CompressedClassSpaceSize to a suitable value"}},
      out_(out) {}

Result<void> PoolStats::on_oom(env::JniEnv jni, jint flags) {
  // The thread bit alone decides, so an event that also carries the heap bit is refused too. The
  // refusal comes back as an error, which the controller writes before it goes on to the next
  // action.
  if ((flags & JVMTI_RESOURCE_EXHAUSTED_THREADS) != 0) {
    return std::unexpected(
        Error::action_unavailable_on_thread_exhaustion("determine memory usage statistics"));
  }
  return report(jni, &out_);
}

// Runs the whole report with no stream, so the management classes are loaded and the beans created
// by the same path that the event will take.
void PoolStats::prepare(env::JniEnv jni) {
  // A failure here changes nothing: the event does its own look-ups.
  (void)report(jni, nullptr);
}

// With committed 96 and max 100, "Metaspace" gets its figures and then the hint line. An area
// without an entry in the hints, such as "Non-heap memory", gets the figures alone, however full
// it is.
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
  const auto method = jni.get_method_id(bean_class, getter, MEMORY_USAGE_SIGNATURE);
  if (!method) {
    return std::unexpected(method.error());
  }
  const auto usage = jni.call_object_method(bean, *method);
  if (!usage) {
    return std::unexpected(usage.error());
  }
  const env::LocalRef usage_ref(jni, *usage);
  const auto figures = usage_statistics(jni, *usage);
  if (!figures) {
    return std::unexpected(figures.error());
  }
  // Tested only after the figures are read, so that the preparation also exercises the MemoryUsage
  // getters.
  if (out == nullptr) {
    return {};
  }
  return print_stats(name, *figures, *out);
}

// The references made before the loop are few and fixed in number, so they are left to the
// caller's local frame; only those made per pool are freed here.
Result<void> PoolStats::report(env::JniEnv jni, Output* out) const {
  const auto factory = jni.find_class(env::MANAGEMENT_FACTORY);
  if (!factory) {
    return std::unexpected(factory.error());
  }
  if (auto written = write_line(out, "\nMemory usage:\n"); !written) {
    return written;
  }

  const auto get_memory_bean = jni.get_static_method_id(*factory, "getMemoryMXBean",
                                                        "()Ljava/lang/management/MemoryMXBean;");
  if (!get_memory_bean) {
    return std::unexpected(get_memory_bean.error());
  }
  const auto memory_bean = jni.call_static_object_method(*factory, *get_memory_bean);
  if (!memory_bean) {
    return std::unexpected(memory_bean.error());
  }
  const auto memory_bean_class = jni.get_object_class(*memory_bean);
  if (!memory_bean_class) {
    return std::unexpected(memory_bean_class.error());
  }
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

  const auto get_pools =
      jni.get_static_method_id(*factory, "getMemoryPoolMXBeans", "()Ljava/util/List;");
  if (!get_pools) {
    return std::unexpected(get_pools.error());
  }
  const auto pools = jni.call_static_object_method(*factory, *get_pools);
  if (!pools) {
    return std::unexpected(pools.error());
  }
  // The methods are looked up on the interfaces List and MemoryPoolMXBean, so one method ID serves
  // whatever class the JVM's list or pool really has, and the look-ups stay outside the loop.
  const auto list_class = jni.find_class("java/util/List");
  if (!list_class) {
    return std::unexpected(list_class.error());
  }
  const auto size = jni.get_method_id(*list_class, "size", "()I");
  if (!size) {
    return std::unexpected(size.error());
  }
  const auto get = jni.get_method_id(*list_class, "get", "(I)Ljava/lang/Object;");
  if (!get) {
    return std::unexpected(get.error());
  }
  const auto pool_class = jni.find_class("java/lang/management/MemoryPoolMXBean");
  if (!pool_class) {
    return std::unexpected(pool_class.error());
  }
  const auto get_name = jni.get_method_id(*pool_class, "getName", "()Ljava/lang/String;");
  if (!get_name) {
    return std::unexpected(get_name.error());
  }
  const auto get_usage = jni.get_method_id(*pool_class, "getUsage", MEMORY_USAGE_SIGNATURE);
  if (!get_usage) {
    return std::unexpected(get_usage.error());
  }

  // The list is read once and its size taken once, so the indexes below run from 0 to count - 1;
  // an empty list leaves just the heading.
  const jint count = TARNVIK_CALL(jni.raw(), CallIntMethod, *pools, *size);
  if (auto checked = check_direct_call(jni, *size, *pools); !checked) {
    return checked;
  }
  for (jint i = 0; i < count; ++i) {
    // Each pool's references are freed at the end of its turn: a JVM with many pools would
    // otherwise hold more local references than the event's frame is meant to.
    const auto pool = jni.call_object_method_with_int(*pools, *get, i);
    if (!pool) {
      return std::unexpected(pool.error());
    }
    const env::LocalRef pool_ref(jni, *pool);
    const auto name = jni.call_object_method(*pool, *get_name);
    if (!name) {
      return std::unexpected(name.error());
    }
    const env::LocalRef name_ref(jni, *name);
    const auto usage = jni.call_object_method(*pool, *get_usage);
    if (!usage) {
      return std::unexpected(usage.error());
    }
    const env::LocalRef usage_ref(jni, *usage);

    // The cast holds because getName was looked up with a signature that returns a String.
    const auto name_string = static_cast<jstring>(*name);
    const env::StringUtfChars chars(jni.raw(), name_string);
    // GetStringUTFChars gives null when it fails, usually with an exception pending. If there is
    // one, its diagnosis is returned; if not, the plain failure text still ends the report.
    if (chars.chars() == nullptr) {
      std::string failure = "characters of pool name " + pointer_text(name_string) + " not found";
      if (auto diagnosed = jni.diagnose_exception(failure); !diagnosed) {
        return diagnosed;
      }
      return std::unexpected(Error::jni(std::move(failure)));
    }
    const std::string pool_name = utf8_lossy(chars.chars());
    const auto figures = usage_statistics(jni, *usage);
    if (!figures) {
      return std::unexpected(figures.error());
    }
    // In the preparation the figures have been fetched by now and are simply dropped.
    if (out != nullptr) {
      if (auto printed = print_stats(pool_name, *figures, *out); !printed) {
        return printed;
      }
    }
  }
  return {};
}

}  // namespace tarnvik::agentcontroller
