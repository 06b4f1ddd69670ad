/*
 * Gives a JavaVM its own function table, whose GetEnv recovers the fake from the bare pointer.
 */
#include "fakejvm/fake_vm.hpp"

#include <cstddef>
#include <type_traits>

namespace tarnvik::fakejvm {

FakeVm::FakeVm() : handle{{&table}, this} {}

FakeVm& FakeVm::of(JavaVM* vm) {
  // The cast needs java_vm first in a standard-layout Handle, so both share one address.
  static_assert(std::is_standard_layout_v<Handle>);
  return *reinterpret_cast<Handle*>(vm)->owner;
}

void FakeVm::install_get_env(jvmtiEnv* env) {
  jvmti = env;
  table.GetEnv = [](JavaVM* vm, void** penv, jint version) {
    auto& fake = of(vm);
    fake.version_asked = version;
    if (fake.get_env_result == JNI_OK) {
      *penv = fake.jvmti;
    }
    return fake.get_env_result;
  };
}

}  // namespace tarnvik::fakejvm
