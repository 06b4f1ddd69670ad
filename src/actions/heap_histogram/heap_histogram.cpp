#include "actions/heap_histogram/heap_histogram.hpp"

#include "actions/heap_histogram/class_counts.hpp"
#include "actions/heap_histogram/class_tagger.hpp"
#include "actions/heap_histogram/heap_walk.hpp"
#include "actions/heap_histogram/histogram_table.hpp"
#include "env/local_frame.hpp"

namespace tarnvik::actions {
namespace {

// Room for the references made on the way; JVMTI adds one per loaded class beyond it.
constexpr jint LOCAL_FRAME_CAPACITY = 16;

// Counts every object of the heap into the counts, one index and two additions per object.
Result<void> count_heap(env::JvmTiEnv& jvmti, actions::ClassCounts& counts) {
  auto count_object = [&counts](jlong class_tag, jlong size) noexcept {
    counts.count(class_tag, size);
  };
  return actions::iterate_through_heap(jvmti, actions::ObjectVisitor(count_object));
}

// What a full collection leaves in the heap. Iterating without it would count garbage and
// weakly reachable objects too. The classes are tagged after the collection, so that the
// classes it unloads get no tag and few can be loaded before the iteration. Objects of a class
// loaded in between come with class tag 0: the new classes are tagged and the heap is counted
// once more, so that the table is one count at one moment.
Result<actions::ClassCounts> count_live_heap(env::JvmTiEnv& jvmti, actions::Tagger& tagger) {
  if (auto collected = jvmti.force_garbage_collection(); !collected) {
    return std::unexpected(std::move(collected.error()));
  }
  if (auto tagged = actions::tag_loaded_classes(jvmti, tagger); !tagged) {
    return std::unexpected(std::move(tagged.error()));
  }
  actions::ClassCounts counts(tagger.last_tag());
  if (auto counted = count_heap(jvmti, counts); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  if (counts.uncounted() == 0) {
    return counts;
  }
  const jlong tagged_before = tagger.last_tag();
  if (auto tagged = actions::tag_untagged_classes(jvmti, tagger); !tagged) {
    return std::unexpected(std::move(tagged.error()));
  }
  if (tagger.last_tag() == tagged_before) {
    return counts;  // nothing new to tag: another pass would see the same
  }
  actions::ClassCounts recounted(tagger.last_tag());
  if (auto counted = count_heap(jvmti, recounted); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  return recounted;
}

// Every object reachable from the heap roots, each marked in its tag so that it counts once.
Result<actions::ClassCounts> count_reachable_heap(env::JvmTiEnv& jvmti, actions::Tagger& tagger) {
  if (auto tagged = actions::tag_loaded_classes(jvmti, tagger); !tagged) {
    return std::unexpected(std::move(tagged.error()));
  }
  actions::ClassCounts counts(tagger.last_tag());
  auto count_object = [&counts](jlong class_tag, jlong size) noexcept {
    counts.count(class_tag, size);
  };
  if (auto walked = actions::traverse_reachable_heap(jvmti, actions::ObjectVisitor(count_object));
      !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return counts;
}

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
  actions::Tagger tagger;
  auto counts = walk_ == HistogramWalk::Live ? count_live_heap(jvmti_, tagger)
                                             : count_reachable_heap(jvmti_, tagger);
  if (!counts) {
    return std::unexpected(std::move(counts.error()));
  }
  actions::Stats stats(max_entries_);
  counts->merge_into(stats, tagger);
  return stats.print(out);
}

}  // namespace tarnvik::actions
