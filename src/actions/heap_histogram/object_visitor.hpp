#pragma once

#include <jni.h>

namespace tarnvik::actions {

// A borrowed reference to the function object that the heap walk calls once per object with the
// object's class tag and size. Calling it is one indirect call: nothing is allocated or copied.
class ObjectVisitor {
 public:
  template <class Visitor>
  explicit ObjectVisitor(Visitor& visitor) noexcept
      : visitor_(&visitor), call_([](void* target, jlong class_tag, jlong size) noexcept {
          (*static_cast<Visitor*>(target))(class_tag, size);
        }) {}

  void operator()(jlong class_tag, jlong size) const noexcept { call_(visitor_, class_tag, size); }

 private:
  void* visitor_;
  void (*call_)(void*, jlong, jlong) noexcept;
};

}  // namespace tarnvik::actions
