#pragma once

#include <jni.h>

#include <string_view>

#include "fakejvm/fake_jni.hpp"

namespace tarnvik::fakejvm {

// The four figures of a java.lang.management.MemoryUsage.
struct FakeUsage {
  jlong init = 0;
  jlong used = 0;
  jlong committed = 0;
  jlong max = -1;
};

// The platform memory beans that ManagementFactory hands out, in a FakeJni world: the memory
// bean with its heap and non-heap usage, and the list of memory pool beans.
class FakeManagement {
 public:
  explicit FakeManagement(FakeJni& jni);

  void set_heap(FakeUsage usage);
  void set_non_heap(FakeUsage usage);
  // Appends a pool bean whose name has these modified UTF-8 bytes.
  jobject add_pool(std::string_view name, FakeUsage usage);
  jobject new_usage(FakeUsage usage);

  FakeJni& jni;
  jclass factory;
  jclass memory_bean_class;
  jclass pool_interface;
  jclass pool_class;
  jclass usage_class;
  jobject memory_bean;
  jobject pool_list;
};

}  // namespace tarnvik::fakejvm
