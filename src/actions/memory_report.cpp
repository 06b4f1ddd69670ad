/*
 * Reports at a resource exhaustion event how full the heap, the non-heap memory and each memory
 * pool are, with advice for entries close to their maximum. resolve_memory_beans does the class
 * and method lookups once and keeps the result in global references, so a prepared event only has
 * to call getters. prepare and on_oom share one walk, report, which reads each entry through
 * print_usage and usage_statistics and prints it through print_stats; a null output makes the walk
 * silent. note_cause has to come before on_oom for the cause to add the section on memory outside
 * the heap.
 */
#include "actions/memory_report.hpp"

#include <jvmti.h>

#include <algorithm>
#include <string>

#include "env/management_classes.hpp"
#include "env/platform_beans.hpp"
#include "env/string_chars.hpp"
#include "quoted.hpp"
#include "utf8.hpp"

namespace tarnvik::actions {
namespace {

// It must stay a float: 95 committed of 100 divides to exactly 0.95F and counts as over the mark,
// while a double 0.95 is slightly larger than that quotient and would turn the case round.
constexpr float MARK = 0.95F;

// A null `out` counts as success, which lets the silent walk of prepare run on to the end.
Result<void> write_line(Output* out, std::string_view line) {
  if (out == nullptr) {
    return {};
  }
  return write_paced(*out, line);
}

}  // namespace

// MemoryUsage gives -1 for an undefined maximum; the quotient is then zero or negative, so such an
// entry gets no hint.
bool is_over_mark(jlong committed, jlong max) {
  const float quotient = static_cast<float>(committed) / static_cast<float>(max);
  return quotient >= MARK;
}

Result<UsageStatistics> usage_statistics(env::JniEnv jni, jobject usage) {
  TARNVIK_TRY(usage_class, jni.get_object_class(usage));
  const env::LocalRef usage_class_ref(jni, *usage_class);
  jmethodID getters[4];
  // The order is that of the fields of UsageStatistics, which the return below fills by position;
  // changing one without the other would swap figures without an error.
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

namespace {

// The pool's name as UTF-8, read once while the beans are resolved.
Result<std::string> pool_name(env::JniEnv jni, jobject name) {
  const auto name_string = static_cast<jstring>(name);
  const env::StringUtfChars chars(jni.raw(), name_string);
  // Null means that the characters could not be had. An error from diagnose_exception is passed
  // on; if it finds none, the same text becomes a plain JNI error, so the caller gets an Error
  // either way.
  if (chars.chars() == nullptr) {
    std::string failure = "characters of pool name " + pointer_text(name_string) + " not found";
    if (auto diagnosed = jni.diagnose_exception(failure); !diagnosed) {
      return std::unexpected(std::move(diagnosed.error()));
    }
    return std::unexpected(Error::jni(std::move(failure)));
  }
  return utf8_lossy(chars.chars());
}

// Fills `beans` in; what it made global stays there for the caller to drop on failure.
Result<void> resolve_into(env::JniEnv jni, MemoryBeans& beans) {
  TARNVIK_TRY(memory_bean, env::memory_bean(jni));
  const env::LocalRef memory_bean_ref(jni, *memory_bean);
  TARNVIK_TRY(memory_bean_class, jni.get_object_class(*memory_bean));
  const env::LocalRef memory_bean_class_ref(jni, *memory_bean_class);
  TARNVIK_TRY(heap_usage, jni.get_method_id(*memory_bean_class, "getHeapMemoryUsage",
                                            env::MEMORY_USAGE_GETTER_SIGNATURE));
  TARNVIK_TRY(non_heap_usage, jni.get_method_id(*memory_bean_class, "getNonHeapMemoryUsage",
                                                env::MEMORY_USAGE_GETTER_SIGNATURE));
  TARNVIK_TRY(memory_bean_global, jni.new_global_ref(*memory_bean));
  // Stored as soon as it exists: if a later step returns early, resolve_memory_beans finds the
  // reference here and can delete it.
  beans.memory_bean = *memory_bean_global;
  beans.heap_usage = *heap_usage;
  beans.non_heap_usage = *non_heap_usage;

  TARNVIK_TRY(pools, env::memory_pool_beans(jni));
  const env::LocalRef pools_ref(jni, *pools);
  TARNVIK_TRY(list_class, jni.find_class(env::LIST));
  const env::LocalRef list_class_ref(jni, *list_class);
  TARNVIK_TRY(size, jni.get_method_id(*list_class, "size", "()I"));
  TARNVIK_TRY(get, jni.get_method_id(*list_class, "get", "(I)Ljava/lang/Object;"));
  TARNVIK_TRY(pool_class, jni.find_class(env::MEMORY_POOL_MX_BEAN));
  const env::LocalRef pool_class_ref(jni, *pool_class);
  TARNVIK_TRY(get_name, jni.get_method_id(*pool_class, "getName", "()Ljava/lang/String;"));
  // Looked up on the interface and not on a pool's class, so that one method ID serves all pools,
  // whatever classes implement them.
  TARNVIK_TRY(get_usage,
              jni.get_method_id(*pool_class, "getUsage", env::MEMORY_USAGE_GETTER_SIGNATURE));
  beans.pool_usage = *get_usage;
  TARNVIK_TRY(usage_class, jni.find_class(env::MEMORY_USAGE));
  const env::LocalRef usage_class_ref(jni, *usage_class);
  TARNVIK_TRY(usage_class_global, jni.new_global_ref(*usage_class));
  beans.usage_class = static_cast<jclass>(*usage_class_global);

  TARNVIK_TRY(count, jni.call_method<jint>(*pools, *size));
  // A negative count would become a huge size in the cast; as 0 it reserves nothing, and the loop
  // below does not run either.
  beans.pools.reserve(static_cast<std::size_t>(std::max<jint>(*count, 0)));
  for (jint i = 0; i < *count; ++i) {
    // Each pool's references are freed at the end of its turn: a JVM with many pools would
    // otherwise hold more local references than the frame is meant to.
    TARNVIK_TRY(pool, jni.call_object_method_with_int(*pools, *get, i));
    const env::LocalRef pool_ref(jni, *pool);
    TARNVIK_TRY(name, jni.call_object_method(*pool, *get_name));
    const env::LocalRef name_ref(jni, *name);
    TARNVIK_TRY(text, pool_name(jni, *name));
    // Made only after the name has been read, so that no early return lies between creating the
    // global reference and recording it in beans.pools.
    TARNVIK_TRY(pool_global, jni.new_global_ref(*pool));
    beans.pools.push_back({*pool_global, std::move(*text)});
  }
  return {};
}

}  // namespace

Result<MemoryBeans> resolve_memory_beans(env::JniEnv jni) {
  MemoryBeans beans;
  // resolve_into may stop halfway. What it recorded is deleted here, members it did not reach are
  // still null, and no partly filled MemoryBeans gets out.
  if (auto resolved = resolve_into(jni, beans); !resolved) {
    jni.delete_global_ref(beans.memory_bean);
    jni.delete_global_ref(beans.usage_class);
    for (const MemoryBeans::Pool& pool : beans.pools) {
      jni.delete_global_ref(pool.bean);
    }
    return std::unexpected(std::move(resolved.error()));
  }
  return beans;
}

// The keys must equal the names that print_stats receives: "Heap memory" is the literal that
// report passes, the other two are names the JVM gives its pools. An entry without a key here gets
// its figures but no hint.
PoolStats::PoolStats(Output& out)
    : hints_{{"Heap memory", "increase the container size"},
             {"Metaspace", "set -XX:MaxMetaspaceSize to a suitable value"},
             {"Compressed Class Space", "set -XX:CompressedClassSpaceSize to a suitable value"}},
      out_(out) {}

Result<void> PoolStats::on_oom(env::JniEnv jni, jint flags) {
  if ((flags & JVMTI_RESOURCE_EXHAUSTED_THREADS) != 0) {
    // The pools are not read (their beans may need a thread), but the memory outside the heap
    // is what thread stacks come from.
    if (auto written = write_outside_heap(out_, outside_heap_.read(jni)); !written) {
      return written;
    }
    // Returned even after the section was written, since the pool figures are still missing from
    // the report.
    return std::unexpected(
        Error::action_unavailable_on_thread_exhaustion("determine memory usage statistics"));
  }
  TARNVIK_TRY(resolved, beans(jni));
  if (auto reported = report(jni, **resolved, &out_); !reported) {
    return reported;
  }
  // Other causes, the initial Event among them, end the report with the pools.
  if (cause_ == controller::EndingCause::ContainerMemory ||
      cause_ == controller::EndingCause::DirectMemory) {
    return write_outside_heap(out_, outside_heap_.read(jni));
  }
  return {};
}

void PoolStats::prepare(env::JniEnv jni) {
  outside_heap_.prepare(jni);
  // A failure here changes nothing: the event tries again.
  if (auto resolved = beans(jni)) {
    (void)report(jni, **resolved, nullptr);
  }
}

// Only a successful lookup is kept, so a failed one is tried again at the next call. The pointer
// stays good as long as this object, since beans_ is not replaced once it is set.
Result<const MemoryBeans*> PoolStats::beans(env::JniEnv jni) {
  if (!beans_) {
    TARNVIK_TRY(resolved, resolve_memory_beans(jni));
    beans_ = std::move(*resolved);
  }
  return &*beans_;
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
  // For example, Metaspace with committed 96 and max 100 is over the mark and gets the line on
  // -XX:MaxMetaspaceSize; with committed 90 the figures line stands alone.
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

Result<void> PoolStats::print_usage(env::JniEnv jni, jobject bean, jmethodID getter,
                                    const std::string& name, Output* out) const {
  TARNVIK_TRY(usage, jni.call_object_method(bean, getter));
  const env::LocalRef usage_ref(jni, *usage);
  TARNVIK_TRY(figures, usage_statistics(jni, *usage));
  // Tested only after the figures were read, so that the silent walk makes the same getter calls
  // as a printed report.
  if (out == nullptr) {
    return {};
  }
  return print_stats(name, *figures, *out);
}

// The first failure ends the report; lines written before it stay in the output.
Result<void> PoolStats::report(env::JniEnv jni, const MemoryBeans& beans, Output* out) const {
  if (auto written = write_line(out, "\nMemory usage:\n"); !written) {
    return written;
  }
  if (auto heap = print_usage(jni, beans.memory_bean, beans.heap_usage, "Heap memory", out);
      !heap) {
    return heap;
  }
  if (auto non_heap =
          print_usage(jni, beans.memory_bean, beans.non_heap_usage, "Non-heap memory", out);
      !non_heap) {
    return non_heap;
  }
  if (auto written = write_line(out, "\nMemory pool usage:\n"); !written) {
    return written;
  }
  for (const MemoryBeans::Pool& pool : beans.pools) {
    // Repeated before each pool, because every getUsage needs a new object and the room may have
    // gone since the last one.
    if (auto room = check_room(jni, beans); !room) {
      return room;
    }
    if (auto printed = print_usage(jni, pool.bean, beans.pool_usage, pool.name, out); !printed) {
      return printed;
    }
  }
  return {};
}

Result<void> PoolStats::check_room(env::JniEnv jni, const MemoryBeans& beans) const {
  // The JDK's MemoryPoolImpl.getUsage0 (17 and 25) throws an InternalError over the
  // OutOfMemoryError of a MemoryUsage it could not allocate: a JNI call with that exception
  // pending, which -Xcheck:jni reports. The memory bean's getters return the error as it is.
  // So this thread allocates one itself first, which fails cleanly on a heap without room.
  TARNVIK_TRY(usage, jni.alloc_object(beans.usage_class));
  // Dropped at once, or the loop in report would gather one local reference per pool.
  jni.delete_local_ref(*usage);
  return {};
}

}  // namespace tarnvik::actions
