#pragma once

#include <jni.h>

#include <string>
#include <string_view>

#include "env/jni_env.hpp"
#include "err.hpp"

namespace tarnvik::env {

// The value of one of the JVM's options (-XX flags), as the diagnostic bean's
// getVMOption(name).getValue() gives it: "true", "false", a number or a text.
Result<std::string> vm_option(JniEnv jni, jobject bean, jclass bean_class, std::string_view name);

}  // namespace tarnvik::env
