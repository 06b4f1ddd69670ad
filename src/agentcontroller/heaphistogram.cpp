#include "agentcontroller/heaphistogram.hpp"

#include "env/local_frame.hpp"
#include "heap/class_counts.hpp"
#include "heap/stats.hpp"
#include "heap/tagger.hpp"

namespace tarnvik::agentcontroller {
namespace {

// Room for the references made on the way; JVMTI adds one per loaded class beyond it.
constexpr jint LOCAL_FRAME_CAPACITY = 16;

}  // namespace

Result<void> HeapHistogram::on_oom(env::JniEnv jni, jint /*flags*/) {
  // GetLoadedClasses makes a local reference to every class. In the event's own frame they
  // would stay until the event ends, and the next action's JNI call would meet thousands of
  // them (-Xcheck:jni: "JNI local refs: ..., exceeds capacity").
  auto frame = env::LocalFrame::push(jni.raw(), LOCAL_FRAME_CAPACITY);
  if (!frame) {
    return std::unexpected(std::move(frame.error()));
  }
  return print(out_);
}

Result<void> HeapHistogram::print(Output& out) {
  heap::Tagger tagger;
  if (auto tagged = jvmti_.tag_loaded_classes(tagger); !tagged) {
    return tagged;
  }
  heap::ClassCounts counts(tagger.last_tag());
  auto count_object = [&counts](jlong class_tag, jlong size) noexcept {
    counts.count(class_tag, size);
  };
  if (auto walked = jvmti_.traverse_live_heap(env::ObjectVisitor(count_object)); !walked) {
    return walked;
  }
  heap::Stats stats(max_entries_);
  counts.merge_into(stats, tagger);
  return stats.print(out);
}

}  // namespace tarnvik::agentcontroller
