#pragma once

#include <string_view>

namespace tarnvik::env {

// The Java management classes that the reports and the dump reach through JNI.
inline constexpr std::string_view MANAGEMENT_FACTORY = "java/lang/management/ManagementFactory";
inline constexpr std::string_view DIAGNOSTIC_BEAN = "com/sun/management/HotSpotDiagnosticMXBean";

}  // namespace tarnvik::env
