/*
 * Computes the used heap as the total minus the free memory of java.lang.Runtime. prepare has to
 * come first: it looks up the object and its methods once, and read then makes just two calls.
 */
#include "env/used_heap.hpp"

namespace tarnvik::env {
namespace {

class RuntimeUsedHeap final : public UsedHeap {
 public:
  void prepare(JniEnv jni) override {
    if (runtime_ != nullptr) {
      return;
    }
    (void)resolve(jni);
  }

  std::optional<std::uint64_t> read(JniEnv jni) override {
    if (runtime_ == nullptr) {
      return std::nullopt;
    }
    const auto total = jni.call_method<jlong>(runtime_, total_memory_);
    if (!total) {
      return std::nullopt;
    }
    const auto free = jni.call_method<jlong>(runtime_, free_memory_);
    // The two values are read one after the other, and the heap can change in between. A total of
    // 100 with 120 free would wrap to a huge unsigned number, so such a reading is dropped.
    if (!free || *free < 0 || *total < *free) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(*total - *free);
  }

 private:
  Result<void> resolve(JniEnv jni) {
    TARNVIK_TRY(runtime_class, jni.find_class("java/lang/Runtime"));
    const env::LocalRef class_ref(jni, *runtime_class);
    TARNVIK_TRY(get_runtime,
                jni.get_static_method_id(*runtime_class, "getRuntime", "()Ljava/lang/Runtime;"));
    TARNVIK_TRY(total_memory, jni.get_method_id(*runtime_class, "totalMemory", "()J"));
    TARNVIK_TRY(free_memory, jni.get_method_id(*runtime_class, "freeMemory", "()J"));
    TARNVIK_TRY(runtime, jni.call_static_object_method(*runtime_class, *get_runtime));
    const env::LocalRef runtime_ref(jni, *runtime);
    TARNVIK_TRY(global, jni.new_global_ref(*runtime));
    // Stored after the last step that can fail, so a non-null runtime_ means that both method IDs
    // are set.
    runtime_ = *global;
    total_memory_ = *total_memory;
    free_memory_ = *free_memory;
    return {};
  }

  // Kept as long as the process.
  jobject runtime_ = nullptr;
  jmethodID total_memory_ = nullptr;
  jmethodID free_memory_ = nullptr;
};

}  // namespace

std::unique_ptr<UsedHeap> runtime_used_heap() {
  return std::make_unique<RuntimeUsedHeap>();
}

}  // namespace tarnvik::env
