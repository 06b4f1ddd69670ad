#pragma once

#include <string_view>

namespace tarnvik::env {

// The Java management classes that the memory report, the heap dump and the heap reserve reach
// through JNI, and the signatures of the methods that hand out their beans.
inline constexpr std::string_view MANAGEMENT_FACTORY = "java/lang/management/ManagementFactory";
inline constexpr std::string_view MEMORY_POOL_MX_BEAN = "java/lang/management/MemoryPoolMXBean";
inline constexpr std::string_view MEMORY_USAGE = "java/lang/management/MemoryUsage";
inline constexpr std::string_view DIAGNOSTIC_BEAN = "com/sun/management/HotSpotDiagnosticMXBean";
inline constexpr std::string_view LIST = "java/util/List";

inline constexpr std::string_view GET_MEMORY_MX_BEAN_SIGNATURE =
    "()Ljava/lang/management/MemoryMXBean;";
inline constexpr std::string_view GET_MEMORY_POOL_MX_BEANS_SIGNATURE = "()Ljava/util/List;";
inline constexpr std::string_view GET_PLATFORM_MX_BEAN_SIGNATURE =
    "(Ljava/lang/Class;)Ljava/lang/management/PlatformManagedObject;";
inline constexpr std::string_view GET_VM_OPTION_SIGNATURE =
    "(Ljava/lang/String;)Lcom/sun/management/VMOption;";
inline constexpr std::string_view MEMORY_USAGE_GETTER_SIGNATURE =
    "()Ljava/lang/management/MemoryUsage;";

}  // namespace tarnvik::env
