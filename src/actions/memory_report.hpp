#pragma once

#include <jni.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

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

// The memory usage report (PoolStats): prints the heap, non-heap and memory pool usage that the
// platform memory beans report, with
// a hint for the entries that can be enlarged once they are nearly full.
class PoolStats final : public controller::Action {
 public:
  // The report goes to `out`, standard output in the agent.
  explicit PoolStats(Output& out);

  Result<void> on_oom(env::JniEnv jni, jint flags) override;
  std::string_view name() const override { return "PoolStats"; }
  // Walks the whole report once without printing, so that the management classes, the beans
  // and their methods are loaded and linked before metaspace can run out.
  void prepare(env::JniEnv jni) override;

  // Writes the entry line and, when due, the hint line.
  Result<void> print_stats(const std::string& name, const UsageStatistics& figures,
                           Output& out) const;

 private:
  // The report's look-ups and calls in their order; lines go to `out` unless it is null.
  Result<void> report(env::JniEnv jni, Output* out) const;
  Result<void> print_usage(env::JniEnv jni, jobject bean, jclass bean_class,
                           std::string_view getter, const std::string& name, Output* out) const;

  std::map<std::string, std::string, std::less<>> hints_;
  Output& out_;
};

}  // namespace tarnvik::actions
