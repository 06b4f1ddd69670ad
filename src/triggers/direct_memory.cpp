#include "triggers/direct_memory.hpp"

#include <time.h>

#include <array>
#include <cstring>
#include <string>

#include "env/checked_call.hpp"
#include "env/jvmti_memory.hpp"

namespace tarnvik::triggers {
namespace {

using FillInStackTrace = jobject(JNICALL*)(JNIEnv* jni, jobject throwable, jint dummy);
using CollectGarbage = void(JNICALL*)(JNIEnv* jni, jobject runtime);

// Enough for Throwable's constructor chain of OutOfMemoryError (six frames) below
// Bits.reserveMemory, and for Runtime.gc and System.gc below it.
constexpr jint FILL_FRAMES = 10;
constexpr jint GC_FRAMES = 4;

// What the watch knows, process-wide. Never destroyed: a native bound to a watch function may
// run while the process exits.
struct Watch {
  // The functions the JVM gave for the two natives, which the watch's own call.
  std::atomic<FillInStackTrace> fill_in_stack_trace{nullptr};
  std::atomic<CollectGarbage> collect_garbage{nullptr};
  std::atomic<DirectMemoryHandler> handler{nullptr};
  std::atomic<jvmtiEnv*> jvmti{nullptr};
  RefusalWindow window;
  // Resolved once, then only read; `resolved` publishes them.
  jclass out_of_memory_error = nullptr;
  jclass bits = nullptr;
  jmethodID reserve_memory = nullptr;
  jfieldID max_memory = nullptr;       // static volatile long
  jfieldID reserved_memory = nullptr;  // static final AtomicLong
  jfieldID atomic_long_value = nullptr;
  std::atomic<bool> resolved{false};
};

Watch& WATCH = *new Watch;

std::uint64_t coarse_now_ns() noexcept {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// Whether the calling thread's first `depth` frames include Bits.reserveMemory.
bool called_from_reserve_memory(jint depth) noexcept {
  jvmtiEnv* const jvmti = WATCH.jvmti.load(std::memory_order_acquire);
  if (jvmti == nullptr) {
    return false;
  }
  std::array<jvmtiFrameInfo, FILL_FRAMES> frames{};
  jint count = 0;
  if (TARNVIK_CALL(jvmti, GetStackTrace, nullptr, 0, depth, frames.data(), &count) !=
      JVMTI_ERROR_NONE) {
    return false;
  }
  return has_frame(std::span(frames.data(), static_cast<std::size_t>(count)), WATCH.reserve_memory);
}

DirectMemoryReading read_direct_memory(JNIEnv* jni) noexcept {
  // Static fields of an initialised class and a field of an object: no allocation, no Java
  // code, nothing that can throw.
  DirectMemoryReading reading;
  if (WATCH.max_memory != nullptr) {
    reading.limit_bytes = TARNVIK_CALL(jni, GetStaticLongField, WATCH.bits, WATCH.max_memory);
  }
  if (WATCH.reserved_memory != nullptr && WATCH.atomic_long_value != nullptr) {
    const jobject reserved =
        TARNVIK_CALL(jni, GetStaticObjectField, WATCH.bits, WATCH.reserved_memory);
    if (reserved != nullptr) {
      reading.reserved_bytes = TARNVIK_CALL(jni, GetLongField, reserved, WATCH.atomic_long_value);
      TARNVIK_CALL(jni, DeleteLocalRef, reserved);
    }
  }
  return reading;
}

// Throwable.fillInStackTrace(int), bound to this: the JDK's own, then, while a refusal is under
// way, the check whether this is the OutOfMemoryError of Bits.reserveMemory. Its message is not
// set yet: Throwable's constructor fills the stack trace first.
jobject JNICALL watched_fill_in_stack_trace(JNIEnv* jni, jobject throwable, jint dummy) {
  const jobject filled =
      WATCH.fill_in_stack_trace.load(std::memory_order_acquire)(jni, throwable, dummy);
  if (!WATCH.window.is_open(coarse_now_ns) || !WATCH.resolved.load(std::memory_order_acquire)) {
    return filled;
  }
  // The JDK's function may have failed with an exception (no memory for the trace): no JNI call
  // but this one then.
  if (TARNVIK_CALL(jni, ExceptionCheck) ||
      !TARNVIK_CALL(jni, IsInstanceOf, throwable, WATCH.out_of_memory_error) ||
      !called_from_reserve_memory(FILL_FRAMES)) {
    return filled;
  }
  const DirectMemoryReading reading = read_direct_memory(jni);
  if (const auto handler = WATCH.handler.load(std::memory_order_acquire)) {
    handler(jni, reading);
  }
  return filled;
}

// Runtime.gc(), bound to this: the JDK's own, then, when Bits.reserveMemory asked for it, the
// refusal window opens: that allocation is refused unless the collection freed enough.
void JNICALL watched_collect_garbage(JNIEnv* jni, jobject runtime) {
  WATCH.collect_garbage.load(std::memory_order_acquire)(jni, runtime);
  if (!WATCH.resolved.load(std::memory_order_acquire) || TARNVIK_CALL(jni, ExceptionCheck)) {
    return;
  }
  if (called_from_reserve_memory(GC_FRAMES)) {
    WATCH.window.open(coarse_now_ns());
  }
}

// Which of the two natives the method is, if either.
enum class WatchedNative { None, FillInStackTrace, CollectGarbage };

WatchedNative watched_native(jvmtiEnv* jvmti, jmethodID method) {
  char* name = nullptr;
  char* signature = nullptr;
  // Fails in the primordial phase; prepare_direct_memory_watch binds such natives again.
  if (TARNVIK_CALL(jvmti, GetMethodName, method, &name, &signature, nullptr) != JVMTI_ERROR_NONE) {
    return WatchedNative::None;
  }
  const env::JvmtiMemory<char> owned_name(jvmti, name);
  const env::JvmtiMemory<char> owned_signature(jvmti, signature);
  WatchedNative found = WatchedNative::None;
  const char* declared_by = nullptr;
  if (std::strcmp(name, "fillInStackTrace") == 0 &&
      std::strcmp(signature, "(I)Ljava/lang/Throwable;") == 0) {
    found = WatchedNative::FillInStackTrace;
    declared_by = "Ljava/lang/Throwable;";
  } else if (std::strcmp(name, "gc") == 0 && std::strcmp(signature, "()V") == 0) {
    found = WatchedNative::CollectGarbage;
    declared_by = "Ljava/lang/Runtime;";
  } else {
    return WatchedNative::None;
  }
  jclass declaring = nullptr;
  char* class_signature = nullptr;
  if (TARNVIK_CALL(jvmti, GetMethodDeclaringClass, method, &declaring) != JVMTI_ERROR_NONE ||
      TARNVIK_CALL(jvmti, GetClassSignature, declaring, &class_signature, nullptr) !=
          JVMTI_ERROR_NONE) {
    return WatchedNative::None;
  }
  const env::JvmtiMemory<char> owned_class(jvmti, class_signature);
  return std::strcmp(class_signature, declared_by) == 0 ? found : WatchedNative::None;
}

void on_native_method_bind(jvmtiEnv* jvmti, jmethodID method, void* address,
                           void** new_address) noexcept {
  const auto fill = reinterpret_cast<void*>(&watched_fill_in_stack_trace);
  const auto collect = reinterpret_cast<void*>(&watched_collect_garbage);
  if (address == fill || address == collect) {
    return;
  }
  // The JDK's function is kept before the JVM can call the watch's.
  switch (watched_native(jvmti, method)) {
    case WatchedNative::FillInStackTrace:
      WATCH.fill_in_stack_trace.store(reinterpret_cast<FillInStackTrace>(address),
                                      std::memory_order_release);
      *new_address = fill;
      break;
    case WatchedNative::CollectGarbage:
      WATCH.collect_garbage.store(reinterpret_cast<CollectGarbage>(address),
                                  std::memory_order_release);
      *new_address = collect;
      break;
    case WatchedNative::None:
      break;
  }
}

// Resolves what the watch reads, leaving no exception pending; a part that is missing stays
// null.
void resolve(env::JniEnv jni) {
  auto error_class = jni.find_class("java/lang/OutOfMemoryError");
  auto bits = jni.find_class("java/nio/Bits");
  auto atomic_long = jni.find_class("java/util/concurrent/atomic/AtomicLong");
  if (!error_class || !bits || !atomic_long) {
    return;
  }
  const env::LocalRef error_ref(jni, *error_class);
  const env::LocalRef bits_ref(jni, *bits);
  const env::LocalRef atomic_long_ref(jni, *atomic_long);
  auto reserve = jni.get_static_method_id(*bits, "reserveMemory", "(JJ)V");
  if (!reserve) {
    return;
  }
  JNIEnv* const raw = jni.raw();
  // Missing fields only cost the figures of the line.
  const auto static_field = [&](const char* name, const char* signature) -> jfieldID {
    const jfieldID field = TARNVIK_CALL(raw, GetStaticFieldID, *bits, name, signature);
    return jni.diagnose_exception("GetStaticFieldID") ? field : nullptr;
  };
  WATCH.max_memory = static_field("MAX_MEMORY", "J");
  WATCH.reserved_memory =
      static_field("RESERVED_MEMORY", "Ljava/util/concurrent/atomic/AtomicLong;");
  const jfieldID value = TARNVIK_CALL(raw, GetFieldID, *atomic_long, "value", "J");
  WATCH.atomic_long_value = jni.diagnose_exception("GetFieldID") ? value : nullptr;
  auto error_global = jni.new_global_ref(*error_class);
  auto bits_global = jni.new_global_ref(*bits);
  if (!error_global || !bits_global) {
    return;
  }
  WATCH.out_of_memory_error = static_cast<jclass>(*error_global);
  WATCH.bits = static_cast<jclass>(*bits_global);
  WATCH.reserve_memory = *reserve;
  WATCH.resolved.store(true, std::memory_order_release);
}

// Unbinds the natives of the class, so that the next call looks its function up again and the
// NativeMethodBind handler sees it. RegisterNatives would do it at once, but HotSpot logs a
// warning for a platform class's native registered from outside its loader.
void unbind_natives(env::JniEnv jni, const char* class_name) {
  auto found = jni.find_class(class_name);
  if (!found) {
    return;
  }
  const env::LocalRef ref(jni, *found);
  (void)TARNVIK_CALL(jni.raw(), UnregisterNatives, *found);
}

}  // namespace

bool has_frame(std::span<const jvmtiFrameInfo> frames, jmethodID method) noexcept {
  for (const jvmtiFrameInfo& frame : frames) {
    if (frame.method == method) {
      return true;
    }
  }
  return false;
}

std::string direct_memory_line(const DirectMemoryReading& reading) {
  const auto figure = [](const std::optional<std::int64_t>& bytes) {
    return bytes ? std::to_string(*bytes) : std::string("?");
  };
  return "\nDirect buffer memory event: the JDK was unable to reserve direct buffer memory "
         "(allocated: " +
         figure(reading.reserved_bytes) + ", limit: " + figure(reading.limit_bytes) + " bytes).\n";
}

Result<void> watch_direct_memory(env::JvmTiEnv jvmti, DirectMemoryHandler handler) {
  WATCH.handler.store(handler, std::memory_order_release);
  WATCH.jvmti.store(jvmti.raw(), std::memory_order_release);
  return jvmti.on_native_method_bind(&on_native_method_bind);
}

void stop_direct_memory_watch() {
  WATCH.handler.store(nullptr, std::memory_order_release);
}

void prepare_direct_memory_watch(env::JniEnv jni) {
  if (WATCH.handler.load(std::memory_order_acquire) == nullptr) {
    return;
  }
  if (!WATCH.resolved.load(std::memory_order_acquire)) {
    resolve(jni);
  }
  if (WATCH.fill_in_stack_trace.load(std::memory_order_acquire) == nullptr) {
    unbind_natives(jni, "java/lang/Throwable");
  }
  if (WATCH.collect_garbage.load(std::memory_order_acquire) == nullptr) {
    unbind_natives(jni, "java/lang/Runtime");
  }
}

}  // namespace tarnvik::triggers
