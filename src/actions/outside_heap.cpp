/*
 * Collects and prints what the process uses besides the Java heap: resident memory, the
 * container's count, buffer pools, thread stacks, malloc and the JVM's native memory tracking.
 * prepare runs once, ahead of any shortage, and stores the bean references and option values; read
 * combines these with figures taken at that moment into an OutsideHeapFigures; write_outside_heap
 * turns that into lines and adds the hint from outside_heap_hint. Without prepare, read still
 * works, but has no buffer pools, direct limit or stack size and takes native memory tracking to
 * be off. A figure that cannot be read does not stop the others.
 */
#include "actions/outside_heap.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "actions/heap_dump/diagnostic_command.hpp"
#include "env/diagnostic_bean.hpp"
#include "env/local_frame.hpp"
#include "env/management_classes.hpp"
#include "env/platform_beans.hpp"
#include "env/vm_option.hpp"
#include "process.hpp"
#include "triggers/container_memory_watch.hpp"

namespace tarnvik::actions {
namespace {

constexpr std::string_view BUFFER_POOL_MX_BEAN = "java/lang/management/BufferPoolMXBean";
// How long the preparation waits for the JVM's attach listener to start.
constexpr std::chrono::milliseconds LISTENER_PATIENCE{5000};

// The value of a "Key:   1234 kB" line of /proc/self/status, in bytes ("kB" is KiB there).
std::optional<std::uint64_t> status_value(std::string_view status, std::string_view key,
                                          std::uint64_t unit) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) {
      // A last line without a newline runs to the end of the text; `at` then passes the size and
      // the loop ends.
      end = status.size();
    }
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    // The colon must follow the key directly, so a key does not match a longer one that merely
    // starts with it.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') {
      continue;
    }
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      line.remove_prefix(1);
    }
    // Reading stops at the first character that is no digit, so the "kB" is not looked at and the
    // caller's unit stands for it: "RssAnon:   1234 kB" with unit 1024 gives 1263616.
    std::uint64_t value = 0;
    bool digits = false;
    while (!line.empty() && line.front() >= '0' && line.front() <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(line.front() - '0');
      line.remove_prefix(1);
      digits = true;
    }
    // Tells a line without a number from one whose value really is 0.
    if (!digits) {
      return std::nullopt;
    }
    return value * unit;
  }
  return std::nullopt;
}

std::optional<ResidentMemory> read_process_status() {
  // On the stack, so reading the file needs no heap allocation while memory is short. Text beyond
  // this size is not read.
  char buffer[8192];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::size_t length = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer + length, sizeof buffer - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // The length grows inside this condition. The loop ends at end of file, on an error other than
    // EINTR, or when the buffer is full; whatever was read by then is parsed.
    if (got <= 0 || (length += static_cast<std::size_t>(got)) == sizeof buffer) {
      break;
    }
  }
  (void)::close(fd);
  return parse_process_status(std::string_view(buffer, length));
}

MallocTotals read_malloc_totals() {
  const struct mallinfo2 info = ::mallinfo2();
  // uordblks leaves out the chunks that malloc mapped on their own, which hblkhd counts: 30 MiB
  // and 10 MiB make 40 MiB in use.
  return {info.uordblks + info.hblkhd, info.fordblks};
}

std::string number(std::uint64_t value) {
  return std::to_string(value);
}

// A buffer pool bean answers -1 when it has no estimate. Cast directly, that would be an enormous
// unsigned number and would win the comparison in outside_heap_hint.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::uint64_t pool_used(const OutsideHeapFigures& figures, std::string_view name) {
  for (const BufferPool& pool : figures.buffer_pools) {
    if (pool.name == name) {
      return non_negative(pool.used);
    }
  }
  return 0;
}

}  // namespace

std::optional<ResidentMemory> parse_process_status(std::string_view status) {
  const auto anon = status_value(status, "RssAnon", 1024);
  const auto file = status_value(status, "RssFile", 1024);
  const auto shmem = status_value(status, "RssShmem", 1024);
  // A plain count and not a size, hence the unit 1.
  const auto threads = status_value(status, "Threads", 1);
  // All four or nothing: one missing line drops the whole result, so a ResidentMemory never shows
  // 0 for a figure that was not found.
  if (!anon || !file || !shmem || !threads) {
    return std::nullopt;
  }
  return ResidentMemory{*anon, *file, *shmem, *threads};
}

std::optional<std::string> outside_heap_hint(const OutsideHeapFigures& figures) {
  struct Part {
    std::uint64_t bytes;
    const char* text;
  };
  const std::uint64_t direct = pool_used(figures, "direct");
  const std::uint64_t mapped = pool_used(figures, "mapped");
  // An upper estimate: each thread is taken to use its full stack size, though a stack occupies
  // memory only where it was touched. That is why the hint for stacks says "may".
  const std::uint64_t stacks =
      figures.resident && figures.stack_size ? figures.resident->threads * *figures.stack_size : 0;
  // Direct buffers are malloc'ed by the JDK: what malloc holds besides them is the rest of the
  // native allocations (the JVM's own, JNI libraries, zip's Inflaters and Deflaters).
  const std::uint64_t malloc_in_use = figures.malloc ? figures.malloc->in_use : 0;
  // The comparison guards the unsigned subtraction, which would wrap round if the direct pool
  // reports more than malloc holds.
  const std::uint64_t native = malloc_in_use > direct ? malloc_in_use - direct : 0;
  const Part parts[] = {
      {direct,
       "Direct buffers hold the most memory outside the heap. To limit them, set "
       "-XX:MaxDirectMemorySize to a suitable value."},
      {native,
       "Native allocations (malloc) hold the most memory outside the heap. To find them, look "
       "for native libraries and for Inflaters or Deflaters that are never ended, and run with "
       "-XX:NativeMemoryTracking=summary."},
      {stacks,
       "Thread stacks may hold the most memory outside the heap. To reduce it, use fewer "
       "threads or set -Xss to a suitable value."},
      {mapped,
       "Mapped buffers hold the most memory outside the heap. To reduce it, release the "
       "MappedByteBuffers that are no longer used."},
  };
  // With 100 MiB direct, 130 MiB in malloc, 50 threads of 1 MiB and nothing mapped, the parts are
  // 100, 30, 50 and 0 MiB, and direct buffers are named. On a tie the part listed first stays.
  const Part* largest = &parts[0];
  for (const Part& part : parts) {
    if (part.bytes > largest->bytes) {
      largest = &part;
    }
  }
  if (largest->bytes == 0) {
    return std::nullopt;
  }
  return "      Hint: " + std::string(largest->text) + "\n";
}

// All lines are built before the first is written; a failed write ends the section and leaves the
// earlier lines in place.
Result<void> write_outside_heap(Output& out, const OutsideHeapFigures& figures) {
  std::vector<std::string> lines;
  lines.push_back("\nMemory outside the heap:\n");
  if (figures.resident) {
    lines.push_back("   Resident memory: anon " + number(figures.resident->anon) + ", file " +
                    number(figures.resident->file) + ", shmem " + number(figures.resident->shmem) +
                    "\n");
  }
  if (figures.container) {
    lines.push_back("   Container memory: " + number(figures.container->working_set()) +
                    " that cannot be reclaimed (usage " + number(figures.container->usage) +
                    ", file pages " + number(figures.container->file_cache) + "), limit " +
                    (figures.container->limit == UINT64_MAX ? std::string("none")
                                                            : number(figures.container->limit)) +
                    ", " + figures.cgroup + "\n");
  } else {
    lines.push_back("   Container memory: unknown, " + figures.cgroup + "\n");
  }
  for (const BufferPool& pool : figures.buffer_pools) {
    std::string line = "   Buffer pool " + pool.name + ": count " + std::to_string(pool.count) +
                       ", used " + std::to_string(pool.used) + ", capacity " +
                       std::to_string(pool.capacity);
    // The limit applies to direct buffers alone, so other pools are shown without one.
    if (pool.name == "direct" && figures.direct_limit) {
      line += ", limit " + number(*figures.direct_limit);
    }
    lines.push_back(line + "\n");
  }
  if (figures.resident) {
    lines.push_back("   Threads: " + number(figures.resident->threads) +
                    (figures.stack_size ? ", stack size " + number(*figures.stack_size) : "") +
                    "\n");
  }
  if (figures.malloc) {
    lines.push_back("   malloc: in use " + number(figures.malloc->in_use) + ", held free " +
                    number(figures.malloc->held_free) + "\n");
  }
  // Also taken when prepare could not read the option, as the flag then keeps its initial false.
  if (!figures.native_memory_tracking) {
    lines.push_back(
        "   Native memory tracking: off; -XX:NativeMemoryTracking=summary shows the JVM's own "
        "native memory\n");
  } else {
    lines.push_back("   Native memory tracking:\n");
    std::size_t at = 0;
    const std::string& summary = figures.native_memory_summary;
    while (at < summary.size()) {
      // Each line of the summary is indented to stand under the heading. The last one may lack a
      // newline and then ends with the text.
      std::size_t end = summary.find('\n', at);
      end = end == std::string::npos ? summary.size() : end;
      // An empty line stays empty, without trailing blanks.
      lines.push_back(end == at ? std::string("\n")
                                : "      " + summary.substr(at, end - at) + "\n");
      at = end + 1;
    }
  }
  if (auto hint = outside_heap_hint(figures)) {
    lines.push_back(std::move(*hint));
  }
  for (const std::string& line : lines) {
    if (auto written = write_paced(out, line); !written) {
      return written;
    }
  }
  return {};
}

Result<void> OutsideHeap::resolve_pools(env::JniEnv jni) {
  // The getters come from the interface, so the same three IDs work on every pool bean.
  TARNVIK_TRY(pool_class, jni.find_class(BUFFER_POOL_MX_BEAN));
  const env::LocalRef pool_class_ref(jni, *pool_class);
  TARNVIK_TRY(get_name, jni.get_method_id(*pool_class, "getName", "()Ljava/lang/String;"));
  TARNVIK_TRY(get_count, jni.get_method_id(*pool_class, "getCount", "()J"));
  TARNVIK_TRY(get_used, jni.get_method_id(*pool_class, "getMemoryUsed", "()J"));
  TARNVIK_TRY(get_capacity, jni.get_method_id(*pool_class, "getTotalCapacity", "()J"));
  TARNVIK_TRY(list, env::buffer_pool_beans(jni));
  const env::LocalRef list_ref(jni, *list);
  TARNVIK_TRY(list_class, jni.find_class(env::LIST));
  const env::LocalRef list_class_ref(jni, *list_class);
  TARNVIK_TRY(size, jni.get_method_id(*list_class, "size", "()I"));
  TARNVIK_TRY(get, jni.get_method_id(*list_class, "get", "(I)Ljava/lang/Object;"));
  TARNVIK_TRY(count, jni.call_method<jint>(*list, *size));
  for (jint i = 0; i < *count; ++i) {
    TARNVIK_TRY(bean, jni.call_object_method_with_int(*list, *get, i));
    const env::LocalRef bean_ref(jni, *bean);
    TARNVIK_TRY(name, jni.call_object_method(*bean, *get_name));
    const env::LocalRef name_ref(jni, *name);
    TARNVIK_TRY(text, jni.string_utf8(static_cast<jstring>(*name)));
    TARNVIK_TRY(global, jni.new_global_ref(*bean));
    // Recorded while the loop runs, so a failure can leave some pools here; prepare clears the
    // list in that case.
    pools_.push_back({*global, std::move(*text)});
  }
  // Set only once every pool is in the list. As prepare empties the list on failure, read never
  // meets a pool without its getter IDs.
  get_count_ = *get_count;
  get_used_ = *get_used;
  get_capacity_ = *get_capacity;
  return {};
}

void OutsideHeap::prepare(env::JniEnv jni) {
  if (prepared_) {
    return;
  }
  // Set before the work, so a failed attempt is not repeated; the figures it could not resolve
  // stay out for the life of this object.
  prepared_ = true;
  if (!resolve_pools(jni)) {
    // The section then goes without the buffer pools; what was made global stays, harmless.
    pools_.clear();
  }
  bool attach_disabled = false;
  (void)env::with_diagnostic_bean(jni, [&](jobject bean, jclass bean_class) -> Result<void> {
    if (auto direct = env::vm_option(jni, bean, bean_class, "MaxDirectMemorySize")) {
      const std::uint64_t bytes = std::strtoull(direct->c_str(), nullptr, 10);
      // 0 means that no limit was set on the command line; strtoull also gives 0 for text without
      // a number.
      if (bytes != 0) {
        direct_limit_ = bytes;
      } else if (auto heap = env::max_memory(jni)) {
        // The JDK's default: as much as the maximum heap.
        direct_limit_ = *heap;
      }
    }
    if (auto stack = env::vm_option(jni, bean, bean_class, "ThreadStackSize")) {
      // The JVM states this option in KiB: 1024 becomes 1048576 bytes. With 0 the size stays
      // unknown, so the threads line omits it and the hint counts no stacks.
      const std::uint64_t kib = std::strtoull(stack->c_str(), nullptr, 10);
      if (kib != 0) {
        stack_size_ = kib * 1024;
      }
    }
    if (auto tracking = env::vm_option(jni, bean, bean_class, "NativeMemoryTracking")) {
      // Any value but "off", such as "summary" or "detail", counts as on.
      native_memory_tracking_ = *tracking != "off";
    }
    if (auto disabled = env::vm_option(jni, bean, bean_class, "DisableAttachMechanism")) {
      attach_disabled = *disabled == "true";
    }
    return {};
  });
  // The summary comes through the JVM's diagnostic command channel, whose listener SIGQUIT
  // starts; started now, not while memory is short.
  const pid_t pid = ::getpid();
  // The order matters: SIGQUIT is considered only when the JVM handles it, because its default
  // action would end the process, and the listener is started only if it cannot be reached
  // already.
  if (native_memory_tracking_ && !attach_disabled && this_process().handles_signal(SIGQUIT) &&
      !reach_attach_listener(pid)) {
    (void)start_attach_listener(pid, LISTENER_PATIENCE);
  }
}

OutsideHeapFigures OutsideHeap::read(env::JniEnv jni) const {
  OutsideHeapFigures figures;
  figures.resident = read_process_status();
  // The watch's own cgroup when it runs; otherwise found now, from the same files.
  std::optional<triggers::MemoryCgroup> cgroup;
  if (const auto* trigger = triggers::container_memory_trigger()) {
    cgroup = trigger->cgroup();
  } else {
    triggers::CgroupSearch found = triggers::find_memory_cgroup();
    cgroup = std::move(found.cgroup);
    // Kept as the explanation when no cgroup was found; otherwise the text of the cgroup replaces
    // it below.
    figures.cgroup = found.missing;
  }
  if (cgroup) {
    figures.cgroup = triggers::cgroup_text(*cgroup);
    if (auto memory = triggers::read_container_memory(*cgroup)) {
      figures.container = *memory;
    } else {
      // The cgroup is known but its figures are not: the container stays empty, and the section
      // prints "unknown" with this text.
      figures.cgroup += " (" + memory.error().text() + ")";
    }
  }
  for (const Pool& pool : pools_) {
    const auto count = jni.call_method<jlong>(pool.bean, get_count_);
    const auto used = jni.call_method<jlong>(pool.bean, get_used_);
    const auto capacity = jni.call_method<jlong>(pool.bean, get_capacity_);
    // A pool is shown only if all three calls succeeded, so no line mixes real figures with
    // missing ones.
    if (count && used && capacity) {
      figures.buffer_pools.push_back({pool.name, *count, *used, *capacity});
    }
  }
  figures.direct_limit = direct_limit_;
  figures.stack_size = stack_size_;
  figures.malloc = read_malloc_totals();
  figures.native_memory_tracking = native_memory_tracking_;
  if (native_memory_tracking_) {
    if (auto summary =
            run_diagnostic_command(::getpid(), "VM.native_memory summary", ChannelBounds{})) {
      figures.native_memory_summary = std::move(*summary);
      // Trailing newlines would otherwise come out as blank lines between the summary and the
      // hint.
      while (!figures.native_memory_summary.empty() &&
             figures.native_memory_summary.back() == '\n') {
        figures.native_memory_summary.pop_back();
      }
    } else {
      // The reason takes the place of the summary and is printed under the same heading, so
      // tracking that is on but could not be read does not look switched off.
      figures.native_memory_summary = "not read: " + summary.error().error.text();
    }
  }
  return figures;
}

}  // namespace tarnvik::actions
