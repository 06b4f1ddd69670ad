#pragma once

#include <jni.h>

#include <string_view>
#include <utility>

#include "env/jni_env.hpp"
#include "env/management_classes.hpp"
#include "err.hpp"

namespace tarnvik::env {

// Looks up HotSpot's diagnostic bean and hands it with its class to `use` while their local
// references live. A JVM without the bean's class gives success without calling `use`.
template <class Use>
Result<void> with_diagnostic_bean(JniEnv jni, Use&& use) {
  TARNVIK_TRY(factory, jni.find_class(MANAGEMENT_FACTORY));
  const LocalRef factory_ref(jni, *factory);
  TARNVIK_TRY(found_bean_class, jni.find_optional_class(DIAGNOSTIC_BEAN));
  const jclass bean_class = found_bean_class->value_or(nullptr);
  if (bean_class == nullptr) {
    // Not a HotSpot JVM.
    return {};
  }
  const LocalRef bean_class_ref(jni, bean_class);
  TARNVIK_TRY(get_bean, jni.get_static_method_id(*factory, "getPlatformMXBean",
                                                 GET_PLATFORM_MX_BEAN_SIGNATURE));
  TARNVIK_TRY(bean, jni.call_static_object_method_with_jclass(*factory, *get_bean, bean_class));
  const LocalRef bean_ref(jni, *bean);
  return use(*bean, bean_class);
}

}  // namespace tarnvik::env
