#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/jni_env.hpp"
#include "err.hpp"
#include "output.hpp"
#include "triggers/memory_cgroup.hpp"

namespace tarnvik::actions {

// The memory report's section on the memory outside the Java heap: what the kernel counts
// against the container besides the heap. Everything but the buffer pools is read without the
// Java heap, which may be full too.

// The process's resident memory and threads, from /proc/self/status (bytes).
struct ResidentMemory {
  std::uint64_t anon = 0;
  std::uint64_t file = 0;
  std::uint64_t shmem = 0;
  std::uint64_t threads = 0;
};
std::optional<ResidentMemory> parse_process_status(std::string_view status);

// One of the JDK's buffer pools ("direct", "mapped") as its BufferPoolMXBean tells it.
struct BufferPool {
  std::string name;
  std::int64_t count = 0;
  std::int64_t used = 0;
  std::int64_t capacity = 0;
};

// glibc's malloc, over all its arenas (mallinfo2).
struct MallocTotals {
  std::uint64_t in_use = 0;     // handed out, mmapped chunks included
  std::uint64_t held_free = 0;  // freed but kept by the allocator
};

// What the section shows; a figure that could not be read is left out, or says so.
struct OutsideHeapFigures {
  std::optional<ResidentMemory> resident;
  std::optional<triggers::ContainerMemory> container;
  std::string cgroup;  // "cgroup v1 /sys/fs/cgroup/memory/...", or why there is none
  std::vector<BufferPool> buffer_pools;
  std::optional<std::uint64_t> direct_limit;  // the JDK's limit of direct buffer memory
  std::optional<std::uint64_t> stack_size;    // the JVM's thread stack size, in bytes
  std::optional<MallocTotals> malloc;
  // The JVM's native memory tracking: its summary, or none when tracking is off.
  bool native_memory_tracking = false;
  std::string native_memory_summary;
};

// Writes the section: a header, one line per figure and one hint naming the largest part
// outside the heap; each line paced as the report's are.
Result<void> write_outside_heap(Output& out, const OutsideHeapFigures& figures);

// The largest part outside the heap and its hint line, none when nothing was measured.
std::optional<std::string> outside_heap_hint(const OutsideHeapFigures& figures);

// What the section needs of the JVM, resolved once before any shortage: the buffer pool beans
// and the options that do not change while the JVM runs. The event then reads the figures.
class OutsideHeap {
 public:
  // Looks up the beans and reads the options; a failure leaves those figures out.
  void prepare(env::JniEnv jni);
  // Reads every figure now.
  OutsideHeapFigures read(env::JniEnv jni) const;

 private:
  struct Pool {
    jobject bean = nullptr;
    std::string name;
  };
  Result<void> resolve_pools(env::JniEnv jni);
  bool prepared_ = false;
  std::vector<Pool> pools_;
  jmethodID get_count_ = nullptr;
  jmethodID get_used_ = nullptr;
  jmethodID get_capacity_ = nullptr;
  std::optional<std::uint64_t> direct_limit_;
  std::optional<std::uint64_t> stack_size_;
  bool native_memory_tracking_ = false;
};

}  // namespace tarnvik::actions
