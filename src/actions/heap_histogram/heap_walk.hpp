#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>

#include "actions/heap_histogram/class_tagger.hpp"
#include "actions/heap_histogram/object_visitor.hpp"
#include "actions/heap_histogram/visited_mark.hpp"
#include "env/jvmti_env.hpp"
#include "err.hpp"

namespace tarnvik::actions {

// Gives every loaded class a tag from the tagger, in the order JVMTI lists the classes.
Result<void> tag_loaded_classes(env::JvmTiEnv jvmti, Tagger& tagger);
// Gives a tag from the tagger to each loaded class that has none (tag 0): the classes loaded
// since tag_loaded_classes.
Result<void> tag_untagged_classes(env::JvmTiEnv jvmti, Tagger& tagger);
// Calls the visitor once for each object reachable from the heap roots, with the class tag of
// its class and its size, and leaves the walk's visited mark on it.
Result<void> traverse_reachable_heap(env::JvmTiEnv jvmti, ObjectVisitor visitor);
// Calls the visitor once for each object in the heap, with the class tag of its class and its
// size, garbage not yet collected included. No object tag is read or written.
Result<void> iterate_through_heap(env::JvmTiEnv jvmti, ObjectVisitor visitor);

// The walks started in this process: the next one marks with VisitedMark(REACHABLE_HEAP_WALKS).
extern std::atomic<std::uint32_t> REACHABLE_HEAP_WALKS;

// What a walk hands to its heap-reference callback as user data.
struct ReachableHeapWalk {
  ObjectVisitor visitor;
  VisitedMark mark;
};

// The heap-reference callback of the walk: JVMTI reports each reference to an object, so the
// first report counts and marks the object and asks JVMTI to follow its references; every later
// one, and any object already carrying this walk's mark, is passed over. Like every heap
// callback it makes no JNI or JVMTI call.
jint JNICALL heap_reference_callback(jvmtiHeapReferenceKind reference_kind,
                                     const jvmtiHeapReferenceInfo* reference_info, jlong class_tag,
                                     jlong referrer_class_tag, jlong size, jlong* tag_ptr,
                                     jlong* referrer_tag_ptr, jint length,
                                     void* user_data) noexcept;

// The heap-iteration callback of iterate_through_heap: hands the class tag and the size to the
// visitor and leaves the object's tag alone. Like every heap callback it makes no JNI or JVMTI
// call.
jint JNICALL heap_iteration_callback(jlong class_tag, jlong size, jlong* tag_ptr, jint length,
                                     void* user_data) noexcept;

}  // namespace tarnvik::actions
