#include "actions/heap_histogram/heap_walk.hpp"

#include <string_view>

#include "env/checked_call.hpp"
#include "env/jvmti_memory.hpp"
#include "utf8.hpp"

namespace tarnvik::actions {

std::atomic<std::uint32_t> REACHABLE_HEAP_WALKS{0};

namespace {

Result<void> tag_classes(jvmtiEnv* env_, Tagger& tagger, bool only_untagged) {
  jint count = 0;
  jclass* loaded = nullptr;
  if (auto listed = TARNVIK_JVMTI(env_, GetLoadedClasses, &count, &loaded); !listed) {
    return listed;
  }
  // The class references are local references of the calling thread, freed with its local
  // frame. A jint count keeps the tags of a fresh tagger at or below 0x7FFFFFFF, clear of the
  // visited mark.
  env::JvmtiMemory<jclass> classes(env_, loaded);
  for (jint i = 0; i < count; ++i) {
    if (only_untagged) {
      jlong held = 0;
      if (auto read = TARNVIK_JVMTI(env_, GetTag, classes.get()[i], &held); !read) {
        return read;
      }
      if (held != 0) {
        continue;
      }
    }
    char* text = nullptr;
    if (auto named = TARNVIK_JVMTI(env_, GetClassSignature, classes.get()[i], &text, nullptr);
        !named) {
      return named;
    }
    env::JvmtiMemory<char> signature(env_, text);
    // Modified UTF-8 writes a character beyond U+FFFF as two surrogates, which UTF-8 forbids:
    // they become U+FFFD and the class is still counted.
    const jlong tag =
        tagger.class_tag(utf8_lossy(text == nullptr ? std::string_view() : std::string_view(text)));
    if (auto tagged = TARNVIK_JVMTI(env_, SetTag, classes.get()[i], tag); !tagged) {
      return tagged;
    }
    if (auto released = signature.release(); !released) {
      return released;
    }
  }
  return classes.release();
}

}  // namespace

Result<void> tag_loaded_classes(env::JvmTiEnv jvmti, Tagger& tagger) {
  return tag_classes(jvmti.raw(), tagger, false);
}

Result<void> tag_untagged_classes(env::JvmTiEnv jvmti, Tagger& tagger) {
  return tag_classes(jvmti.raw(), tagger, true);
}

Result<void> traverse_reachable_heap(env::JvmTiEnv jvmti, ObjectVisitor visitor) {
  ReachableHeapWalk walk{visitor, VisitedMark(REACHABLE_HEAP_WALKS.fetch_add(1))};
  jvmtiHeapCallbacks callbacks{};
  callbacks.heap_reference_callback = &heap_reference_callback;
  // Filter 0, no class and no initial object: every object reachable from the heap roots.
  return TARNVIK_JVMTI(jvmti.raw(), FollowReferences, 0, nullptr, nullptr, &callbacks, &walk);
}

Result<void> iterate_through_heap(env::JvmTiEnv jvmti, ObjectVisitor visitor) {
  jvmtiHeapCallbacks callbacks{};
  callbacks.heap_iteration_callback = &heap_iteration_callback;
  // Filter 0 and no class: every object in the heap.
  return TARNVIK_JVMTI(jvmti.raw(), IterateThroughHeap, 0, nullptr, &callbacks, &visitor);
}

jint JNICALL heap_iteration_callback(jlong class_tag, jlong size, jlong* /*tag_ptr*/,
                                     jint /*length*/, void* user_data) noexcept {
  (*static_cast<const ObjectVisitor*>(user_data))(class_tag, size);
  return 0;
}

jint JNICALL heap_reference_callback(jvmtiHeapReferenceKind /*reference_kind*/,
                                     const jvmtiHeapReferenceInfo* /*reference_info*/,
                                     jlong class_tag, jlong /*referrer_class_tag*/, jlong size,
                                     jlong* tag_ptr, jlong* /*referrer_tag_ptr*/, jint /*length*/,
                                     void* user_data) noexcept {
  const auto& walk = *static_cast<const ReachableHeapWalk*>(user_data);
  const jlong tag = *tag_ptr;
  if (walk.mark.is_on(tag)) {
    return 0;
  }
  *tag_ptr = walk.mark.set_on(tag);
  // A class object reached before its instances reports its tag with the mark in it.
  walk.visitor(VisitedMark::class_tag_of(class_tag), size);
  return JVMTI_VISIT_OBJECTS;
}

}  // namespace tarnvik::actions
