#include "fakejvm/fake_jvmti.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace tarnvik::fakejvm {

FakeJvmti::FakeJvmti() : handle{{&table}, this} {}

FakeJvmti& FakeJvmti::of(jvmtiEnv* env) {
  static_assert(std::is_standard_layout_v<Handle>);
  return *reinterpret_cast<Handle*>(env)->owner;
}

jvmtiError FakeJvmti::record(const char* name) {
  calls.emplace_back(name);
  const auto scripted = results.find(name);
  return scripted == results.end() ? JVMTI_ERROR_NONE : scripted->second;
}

namespace {

// A variadic function: lambdas cannot stand in for it.
jvmtiError JNICALL set_event_notification_mode(jvmtiEnv* env, jvmtiEventMode mode, jvmtiEvent event,
                                               jthread thread, ...) {
  auto& fake = FakeJvmti::of(env);
  fake.mode = mode;
  fake.event = event;
  fake.thread = thread;
  if (mode == JVMTI_ENABLE) {
    fake.enabled_events.push_back(event);
  }
  return fake.record("SetEventNotificationMode");
}

}  // namespace

void FakeJvmti::install_event_functions() {
  table.SetEventCallbacks = [](jvmtiEnv* env, const jvmtiEventCallbacks* callbacks, jint size) {
    auto& fake = of(env);
    fake.callbacks = jvmtiEventCallbacks{};
    std::memcpy(&fake.callbacks, callbacks,
                std::min<std::size_t>(static_cast<std::size_t>(size), sizeof fake.callbacks));
    fake.callbacks_size = size;
    return fake.record("SetEventCallbacks");
  };
  table.SetEventNotificationMode = &set_event_notification_mode;
}

void FakeJvmti::install_capability_functions() {
  table.GetCapabilities = [](jvmtiEnv* env, jvmtiCapabilities* capabilities) {
    auto& fake = of(env);
    *capabilities = fake.held;
    return fake.record("GetCapabilities");
  };
  table.AddCapabilities = [](jvmtiEnv* env, const jvmtiCapabilities* capabilities) {
    auto& fake = of(env);
    fake.requested = *capabilities;
    return fake.record("AddCapabilities");
  };
}

}  // namespace tarnvik::fakejvm
