/*
 * Builds, inside a FakeJni world, the objects behind ManagementFactory: its static getters are
 * given one memory bean and one pool list, and the beans' getters are bound to field names. The
 * constructor does that wiring, and the later setters fill fields under the same names, so a key
 * must be spelled alike in both places.
 */
#include "fakejvm/fake_management.hpp"

namespace tarnvik::fakejvm {
namespace {

jvalue long_value(jlong value) {
  jvalue result;
  result.j = value;
  return result;
}

jvalue object_value(jobject value) {
  jvalue result;
  // Clears all 64 bits first, so none stays indeterminate where a jobject is narrower than a
  // jlong.
  result.j = 0;
  result.l = value;
  return result;
}

}  // namespace

// Members initialise in the header's declaration order, which must keep each class ahead of the
// object or subclass made from it.
FakeManagement::FakeManagement(FakeJni& fake)
    : jni(fake),
      factory(fake.define_class("java/lang/management/ManagementFactory")),
      memory_bean_class(fake.define_class("sun/management/MemoryImpl")),
      pool_interface(fake.define_class("java/lang/management/MemoryPoolMXBean")),
      pool_class(fake.define_class("sun/management/MemoryPoolImpl", pool_interface)),
      usage_class(fake.define_class("java/lang/management/MemoryUsage")),
      memory_bean(fake.new_object(memory_bean_class)),
      pool_list(fake.new_list({})) {
  jni.define_static_method(factory, "getMemoryMXBean", "()Ljava/lang/management/MemoryMXBean;",
                           FakeJni::returns_object(memory_bean));
  jni.define_static_method(factory, "getMemoryPoolMXBeans", "()Ljava/util/List;",
                           FakeJni::returns_object(pool_list));
  jni.define_method(memory_bean_class, "getHeapMemoryUsage", "()Ljava/lang/management/MemoryUsage;",
                    FakeJni::returns_field("heap"));
  jni.define_method(memory_bean_class, "getNonHeapMemoryUsage",
                    "()Ljava/lang/management/MemoryUsage;", FakeJni::returns_field("nonHeap"));
  jni.define_method(pool_interface, "getName", "()Ljava/lang/String;",
                    FakeJni::returns_field("name"));
  jni.define_method(pool_interface, "getUsage", "()Ljava/lang/management/MemoryUsage;",
                    FakeJni::returns_field("usage"));
  // Each getter's own name doubles as its field key; new_usage must store the figures under these
  // four names.
  for (const char* figure : {"getInit", "getUsed", "getCommitted", "getMax"}) {
    jni.define_method(usage_class, figure, "()J", FakeJni::returns_field(figure));
  }
  // Both fields exist from the start, with figures 0, 0, 0 and -1, for tests that set no usage.
  set_heap({});
  set_non_heap({});
}

jobject FakeManagement::new_usage(FakeUsage usage) {
  const jobject created = jni.new_object(usage_class);
  auto& fields = jni.object(created).fields;
  fields["getInit"] = long_value(usage.init);
  fields["getUsed"] = long_value(usage.used);
  fields["getCommitted"] = long_value(usage.committed);
  fields["getMax"] = long_value(usage.max);
  return created;
}

void FakeManagement::set_heap(FakeUsage usage) {
  jni.object(memory_bean).fields["heap"] = object_value(new_usage(usage));
}

void FakeManagement::set_non_heap(FakeUsage usage) {
  jni.object(memory_bean).fields["nonHeap"] = object_value(new_usage(usage));
}

jobject FakeManagement::add_pool(std::string_view name, FakeUsage usage) {
  const jobject pool = jni.new_object(pool_class);
  // This reference stays in use while new_string and new_usage run, so creating objects must not
  // move existing ones.
  auto& fields = jni.object(pool).fields;
  fields["name"] = object_value(jni.new_string(name));
  fields["usage"] = object_value(new_usage(usage));
  jni.object(pool_list).elements.push_back(pool);
  return pool;
}

}  // namespace tarnvik::fakejvm
