/*
 * Fetches management beans over JNI by way of static getters. A lookup goes through from_helper
 * first; an empty optional from there means that the class or the getter does not exist, and sends
 * it on to ManagementFactory, while an Error ends it at once. The class references made on the way
 * are held by LocalRef objects, and the bean itself goes to the caller as a bare local reference.
 * max_memory stands apart and asks java.lang.Runtime instead.
 */
#include "env/platform_beans.hpp"

#include <string_view>

#include "env/management_classes.hpp"

namespace tarnvik::env {
namespace {

// A static getter without parameters: from_helper passes no arguments, so the signature has to
// begin with "()". The class name is in JNI's form, with slashes.
struct StaticGetter {
  std::string_view class_name;
  std::string_view method;
  std::string_view signature;
};

constexpr StaticGetter HELPER_MEMORY_BEAN = {"sun/management/ManagementFactoryHelper",
                                             "getMemoryMXBean", GET_MEMORY_MX_BEAN_SIGNATURE};
constexpr StaticGetter HELPER_POOL_BEANS = {"sun/management/ManagementFactoryHelper",
                                            "getMemoryPoolMXBeans",
                                            GET_MEMORY_POOL_MX_BEANS_SIGNATURE};
constexpr StaticGetter HELPER_BUFFER_POOL_BEANS = {"sun/management/ManagementFactoryHelper",
                                                   "getBufferPoolMXBeans", "()Ljava/util/List;"};
// Initialising the provider loads the native library that the bean's methods need.
constexpr StaticGetter HELPER_DIAGNOSTIC_BEAN = {
    "com/sun/management/internal/PlatformMBeanProviderImpl", "getDiagnosticMXBean",
    "()Lcom/sun/management/HotSpotDiagnosticMXBean;"};

// The helper's bean, or nothing when this JDK lacks the helper class or its method.
Result<std::optional<jobject>> from_helper(JniEnv jni, const StaticGetter& getter) {
  TARNVIK_TRY(found, jni.find_optional_class(getter.class_name));
  if (!found->has_value()) {
    return std::optional<jobject>{};
  }
  const LocalRef class_ref(jni, **found);
  // An optional lookup like the one for the class: a helper class that exists but lacks the getter
  // also gives an empty result, not an Error.
  TARNVIK_TRY(method, jni.get_optional_static_method_id(**found, getter.method, getter.signature));
  if (!method->has_value()) {
    return std::optional<jobject>{};
  }
  TARNVIK_TRY(bean, jni.call_static_object_method(**found, **method));
  return std::optional<jobject>{*bean};
}

// Calls from_factory with the ManagementFactory class, and only when the helper gave nothing. The
// class reference is valid for the length of that call, since factory_ref is destroyed after it;
// from_factory must not keep it.
template <class FromFactory>
Result<jobject> from_helper_or_factory(JniEnv jni, const StaticGetter& helper,
                                       FromFactory&& from_factory) {
  TARNVIK_TRY(bean, from_helper(jni, helper));
  if (bean->has_value()) {
    return **bean;
  }
  TARNVIK_TRY(factory, jni.find_class(MANAGEMENT_FACTORY));
  const LocalRef factory_ref(jni, *factory);
  return from_factory(*factory);
}

// Serves the factory getters that take no argument; those that take a Class go through
// call_static_object_method_with_jclass.
Result<jobject> call_factory(JniEnv jni, jclass factory, std::string_view method,
                             std::string_view signature) {
  TARNVIK_TRY(getter, jni.get_static_method_id(factory, method, signature));
  return jni.call_static_object_method(factory, *getter);
}

}  // namespace

Result<jobject> memory_bean(JniEnv jni) {
  return from_helper_or_factory(jni, HELPER_MEMORY_BEAN, [&](jclass factory) {
    return call_factory(jni, factory, "getMemoryMXBean", GET_MEMORY_MX_BEAN_SIGNATURE);
  });
}

Result<jobject> memory_pool_beans(JniEnv jni) {
  return from_helper_or_factory(jni, HELPER_POOL_BEANS, [&](jclass factory) {
    return call_factory(jni, factory, "getMemoryPoolMXBeans", GET_MEMORY_POOL_MX_BEANS_SIGNATURE);
  });
}

Result<jobject> buffer_pool_beans(JniEnv jni) {
  return from_helper_or_factory(
      jni, HELPER_BUFFER_POOL_BEANS, [&](jclass factory) -> Result<jobject> {
        // ManagementFactory has no getter of its own for buffer pools, so the general one is asked
        // with the bean's interface as its argument.
        TARNVIK_TRY(pool_class, jni.find_class("java/lang/management/BufferPoolMXBean"));
        const LocalRef pool_class_ref(jni, *pool_class);
        TARNVIK_TRY(getter, jni.get_static_method_id(factory, "getPlatformMXBeans",
                                                     "(Ljava/lang/Class;)Ljava/util/List;"));
        return jni.call_static_object_method_with_jclass(factory, *getter, *pool_class);
      });
}

Result<std::optional<jobject>> diagnostic_bean(JniEnv jni) {
  TARNVIK_TRY(bean, from_helper(jni, HELPER_DIAGNOSTIC_BEAN));
  if (bean->has_value()) {
    return bean;
  }
  // The interface is looked up before ManagementFactory, so that a JVM without it gets the empty
  // result and not an Error from a getter that cannot serve it.
  TARNVIK_TRY(found_bean_class, jni.find_optional_class(DIAGNOSTIC_BEAN));
  if (!found_bean_class->has_value()) {
    // Not a HotSpot JVM.
    return std::optional<jobject>{};
  }
  const LocalRef bean_class_ref(jni, **found_bean_class);
  TARNVIK_TRY(factory, jni.find_class(MANAGEMENT_FACTORY));
  const LocalRef factory_ref(jni, *factory);
  TARNVIK_TRY(get_bean, jni.get_static_method_id(*factory, "getPlatformMXBean",
                                                 GET_PLATFORM_MX_BEAN_SIGNATURE));
  TARNVIK_TRY(found,
              jni.call_static_object_method_with_jclass(*factory, *get_bean, **found_bean_class));
  return std::optional<jobject>{*found};
}

Result<std::uint64_t> max_memory(JniEnv jni) {
  TARNVIK_TRY(runtime_class, jni.find_class("java/lang/Runtime"));
  const LocalRef runtime_class_ref(jni, *runtime_class);
  TARNVIK_TRY(get_runtime,
              jni.get_static_method_id(*runtime_class, "getRuntime", "()Ljava/lang/Runtime;"));
  TARNVIK_TRY(runtime, jni.call_static_object_method(*runtime_class, *get_runtime));
  const LocalRef runtime_ref(jni, *runtime);
  TARNVIK_TRY(get_max, jni.get_method_id(*runtime_class, "maxMemory", "()J"));
  TARNVIK_TRY(max, jni.call_method<jlong>(*runtime, *get_max));
  // A negative jlong would become a huge unsigned number, -1 for instance 18446744073709551615, so
  // it is given as 0.
  return static_cast<std::uint64_t>(*max < 0 ? 0 : *max);
}

}  // namespace tarnvik::env
