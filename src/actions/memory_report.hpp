#pragma once

#include <jni.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/outside_heap.hpp"
#include "controller/action.hpp"
#include "env/jni_env.hpp"
#include "err.hpp"
#include "output.hpp"

namespace tarnvik::actions {

// The figures of one java.lang.management.MemoryUsage, passed through unchanged.
struct UsageStatistics {
  jlong init = 0;
  jlong used = 0;
  jlong committed = 0;
  jlong max = 0;

  bool operator==(const UsageStatistics&) const = default;
};

// Reads the four figures of a MemoryUsage object.
Result<UsageStatistics> usage_statistics(env::JniEnv jni, jobject usage);

// Whether committed has reached 95% of max, decided in single precision as the hint has always
// been: 0/0 is not over the mark, anything above 0 over a max of 0 is.
bool is_over_mark(jlong committed, jlong max);

// What the report calls, resolved once: the memory bean and the pool beans under global
// references, with the methods it calls on them and the pools' names. The report itself then
// calls only instance methods that read the figures: no class is looked up (that would go
// through the class loader of the frame that ran out, perhaps the application's own, locked by a
// suspended thread) and no static getter of ManagementFactory is called (synchronized on a
// monitor that a suspended metrics thread may hold). The references live as long as the
// process, like the beans the JVM keeps behind them.
struct MemoryBeans {
  struct Pool {
    jobject bean;
    std::string name;
  };
  jobject memory_bean = nullptr;
  jmethodID heap_usage = nullptr;
  jmethodID non_heap_usage = nullptr;
  jmethodID pool_usage = nullptr;
  // java.lang.management.MemoryUsage, for the room a pool's figures need.
  jclass usage_class = nullptr;
  std::vector<Pool> pools;
};

// Looks the beans up through ManagementFactory.
Result<MemoryBeans> resolve_memory_beans(env::JniEnv jni);

// The memory usage report (PoolStats): prints the heap, non-heap and memory pool usage that the
// platform memory beans report, with
// a hint for the entries that can be enlarged once they are nearly full.
class PoolStats final : public controller::Action {
 public:
  // The report goes to `out`, standard output in the agent.
  explicit PoolStats(Output& out);

  Result<void> on_oom(env::JniEnv jni, jint flags) override;
  std::string_view name() const override { return "PoolStats"; }
  // Resolves the beans, then walks the whole report once without printing, so that the
  // classes behind the figures are loaded and linked before metaspace can run out. When it
  // fails, the first event resolves them itself.
  void prepare(env::JniEnv jni) override;
  // A shortage outside the heap (the container's memory, direct buffer memory) adds the
  // section on the memory outside the heap after the pools; so does a thread that could not be
  // created, whose report then holds that section alone.
  void note_cause(controller::EndingCause cause) override { cause_ = cause; }

  // Writes the entry line and, when due, the hint line.
  Result<void> print_stats(const std::string& name, const UsageStatistics& figures,
                           Output& out) const;

 private:
  // The beans, resolved now unless that was done before.
  Result<const MemoryBeans*> beans(env::JniEnv jni);
  // The report's calls in their order; lines go to `out` unless it is null.
  Result<void> report(env::JniEnv jni, const MemoryBeans& beans, Output* out) const;
  Result<void> print_usage(env::JniEnv jni, jobject bean, jmethodID getter, const std::string& name,
                           Output* out) const;
  // Allocates a MemoryUsage and lets it go, before a pool's getUsage makes the JVM allocate one.
  Result<void> check_room(env::JniEnv jni, const MemoryBeans& beans) const;

  std::map<std::string, std::string, std::less<>> hints_;
  Output& out_;
  std::optional<MemoryBeans> beans_;
  OutsideHeap outside_heap_;
  controller::EndingCause cause_ = controller::EndingCause::Event;
};

}  // namespace tarnvik::actions
