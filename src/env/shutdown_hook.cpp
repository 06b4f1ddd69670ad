/*
 * Builds a named java.lang.Thread through JNI and hands it to Runtime.addShutdownHook; the first
 * step that fails ends the work with its Error.
 */
#include "env/shutdown_hook.hpp"

#include <string>

namespace tarnvik::env {

Result<jobject> add_shutdown_hook(JniEnv jni, std::string_view name) {
  TARNVIK_TRY(thread_class, jni.find_class("java/lang/Thread"));
  const LocalRef thread_class_ref(jni, *thread_class);
  TARNVIK_TRY(constructor, jni.get_method_id(*thread_class, "<init>", "(Ljava/lang/String;)V"));
  TARNVIK_TRY(hook, jni.new_object_with_string(*thread_class, *constructor, std::string(name)));
  const LocalRef hook_ref(jni, *hook);
  TARNVIK_TRY(runtime_class, jni.find_class("java/lang/Runtime"));
  const LocalRef runtime_class_ref(jni, *runtime_class);
  TARNVIK_TRY(get_runtime,
              jni.get_static_method_id(*runtime_class, "getRuntime", "()Ljava/lang/Runtime;"));
  TARNVIK_TRY(runtime, jni.call_static_object_method(*runtime_class, *get_runtime));
  const LocalRef runtime_ref(jni, *runtime);
  TARNVIK_TRY(add, jni.get_method_id(*runtime_class, "addShutdownHook", "(Ljava/lang/Thread;)V"));
  // Made before the registration: if it fails, no hook has been registered that the caller could
  // not refer to.
  TARNVIK_TRY(global, jni.new_global_ref(*hook));
  if (auto added = jni.call_void_method_with_object(*runtime, *add, *hook); !added) {
    // The caller gets only the Error, so the global reference has to be freed here.
    jni.delete_global_ref(*global);
    return std::unexpected(std::move(added.error()));
  }
  return *global;
}

}  // namespace tarnvik::env
