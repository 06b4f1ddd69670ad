#pragma once

#include <jni.h>

#include "env/jni_env.hpp"
#include "env/platform_beans.hpp"
#include "err.hpp"

namespace tarnvik::env {

// Looks up HotSpot's diagnostic bean and hands it with its class to `use` while their local
// references live. A JVM without the bean gives success without calling `use`.
template <class Use>
Result<void> with_diagnostic_bean(JniEnv jni, Use&& use) {
  TARNVIK_TRY(found, diagnostic_bean(jni));
  if (!found->has_value()) {
    return {};
  }
  const LocalRef bean_ref(jni, **found);
  TARNVIK_TRY(bean_class, jni.get_object_class(**found));
  const LocalRef bean_class_ref(jni, *bean_class);
  return use(**found, *bean_class);
}

}  // namespace tarnvik::env
