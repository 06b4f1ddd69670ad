/*
 * Asks the bean for the named option's object through JNI, then that object for its value; the
 * first call that fails ends the read with its Error.
 */
#include "env/vm_option.hpp"

#include "env/management_classes.hpp"

namespace tarnvik::env {

Result<std::string> vm_option(JniEnv jni, jobject bean, jclass bean_class, std::string_view name) {
  TARNVIK_TRY(get_option, jni.get_method_id(bean_class, "getVMOption", GET_VM_OPTION_SIGNATURE));
  TARNVIK_TRY(option, jni.call_object_method_with_cstring(bean, *get_option, std::string(name)));
  const LocalRef option_ref(jni, *option);
  // getValue is looked up on the returned object's own class, so that class is never named here.
  TARNVIK_TRY(option_class, jni.get_object_class(*option));
  const LocalRef option_class_ref(jni, *option_class);
  TARNVIK_TRY(get_value, jni.get_method_id(*option_class, "getValue", "()Ljava/lang/String;"));
  TARNVIK_TRY(value, jni.call_object_method(*option, *get_value));
  const LocalRef value_ref(jni, *value);
  return jni.string_utf8(static_cast<jstring>(*value));
}

}  // namespace tarnvik::env
