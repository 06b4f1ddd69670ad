// The histogram's own code on the per-object path, without a JVM: the heap-iteration callback of
// the live count and the heap-reference callback of the reachable walk, each with its visitor over
// synthetic class tags, next to a callback that only marks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "actions/heap_histogram/class_counts.hpp"
#include "actions/heap_histogram/heap_walk.hpp"
#include "env/jvmti_env.hpp"

namespace tarnvik {
namespace {

constexpr jlong CLASSES = 2000;

// Objects as JVMTI reports them: a class tag each (a few classes hold most objects, as in a
// real heap) and a size. JVMTI hands the callback a copy of the object's tag and stores it back
// afterwards; `tags` stands for where it keeps them.
struct SyntheticHeap {
  explicit SyntheticHeap(std::size_t objects) : class_tags(objects), sizes(objects), tags(objects) {
    std::mt19937_64 random(42);
    std::geometric_distribution<jlong> skewed(0.05);
    std::uniform_int_distribution<jlong> words(2, 8);
    for (std::size_t i = 0; i < objects; ++i) {
      class_tags[i] = 1 + skewed(random) % CLASSES;
      sizes[i] = 8 * words(random);
    }
  }
  std::vector<jlong> class_tags;
  std::vector<jlong> sizes;
  std::vector<jlong> tags;
};

// Reports every object of the heap once per round. `start_walk` gives the user data for the
// round's walk.
template <class StartWalk>
void report_all(benchmark::State& state, jvmtiHeapReferenceCallback callback,
                StartWalk start_walk) {
  const auto objects = static_cast<std::size_t>(state.range(0));
  SyntheticHeap heap(objects);
  // JVMTI calls the callback through a pointer, from another library: no inlining here either.
  benchmark::DoNotOptimize(callback);
  std::uint32_t walk = 0;
  for (auto _ : state) {
    void* data = start_walk(walk++);
    for (std::size_t i = 0; i < objects; ++i) {
      jlong tag = heap.tags[i];
      benchmark::DoNotOptimize(callback(JVMTI_HEAP_REFERENCE_FIELD, nullptr, heap.class_tags[i], 0,
                                        heap.sizes[i], &tag, nullptr, -1, data));
      heap.tags[i] = tag;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(objects));
  state.counters["per_object"] = benchmark::Counter(
      static_cast<double>(objects),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

actions::Tagger classes() {
  actions::Tagger tagger;
  for (jlong i = 0; i < CLASSES; ++i) {
    tagger.class_tag("Lbench/Class;");
  }
  return tagger;
}

// What the histogram runs per object: the callback and its visitor counting into the table.
// Each round is a new walk, so the marks of the last one read as none and every object counts.
void BM_HistogramCallback(benchmark::State& state) {
  const actions::Tagger tagger = classes();
  actions::ClassCounts counts(tagger.last_tag());
  auto count_object = [&counts](jlong class_tag, jlong size) noexcept {
    counts.count(class_tag, size);
  };
  actions::ReachableHeapWalk walk{actions::ObjectVisitor(count_object), actions::VisitedMark(0)};
  report_all(state, &actions::heap_reference_callback, [&walk](std::uint32_t number) -> void* {
    walk.mark = actions::VisitedMark(number);
    return &walk;
  });
  benchmark::DoNotOptimize(counts);
}

// Any later reference to an object already counted: the mark test alone.
void BM_HistogramCallbackOnMarkedObjects(benchmark::State& state) {
  const actions::Tagger tagger = classes();
  actions::ClassCounts counts(tagger.last_tag());
  auto count_object = [&counts](jlong class_tag, jlong size) noexcept {
    counts.count(class_tag, size);
  };
  actions::ReachableHeapWalk walk{actions::ObjectVisitor(count_object), actions::VisitedMark(0)};
  report_all(state, &actions::heap_reference_callback,
             [&walk](std::uint32_t) -> void* { return &walk; });
}

// The floor of the method: a callback that only sets the mark.
jint JNICALL mark_only(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong,
                       jlong* tag_ptr, jlong*, jint, void* user_data) {
  const auto& mark = *static_cast<const actions::VisitedMark*>(user_data);
  if (mark.is_on(*tag_ptr)) {
    return 0;
  }
  *tag_ptr = mark.set_on(*tag_ptr);
  return JVMTI_VISIT_OBJECTS;
}

void BM_MarkOnlyCallback(benchmark::State& state) {
  actions::VisitedMark mark(0);
  report_all(state, &mark_only, [&mark](std::uint32_t number) -> void* {
    mark = actions::VisitedMark(number);
    return &mark;
  });
}

// What the default live count runs per object: JVMTI's heap-iteration callback handing the
// class tag and size to the visitor that counts into the table; no tag is read or written.
void BM_IterationCallback(benchmark::State& state) {
  const auto objects = static_cast<std::size_t>(state.range(0));
  SyntheticHeap heap(objects);
  const actions::Tagger tagger = classes();
  actions::ClassCounts counts(tagger.last_tag());
  auto count_object = [&counts](jlong class_tag, jlong size) noexcept {
    counts.count(class_tag, size);
  };
  const actions::ObjectVisitor visitor(count_object);
  jvmtiHeapIterationCallback callback = &actions::heap_iteration_callback;
  benchmark::DoNotOptimize(callback);
  for (auto _ : state) {
    for (std::size_t i = 0; i < objects; ++i) {
      benchmark::DoNotOptimize(callback(heap.class_tags[i], heap.sizes[i], &heap.tags[i], -1,
                                        const_cast<actions::ObjectVisitor*>(&visitor)));
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(counts);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(objects));
  state.counters["per_object"] = benchmark::Counter(
      static_cast<double>(objects),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The harness alone: JVMTI's side of the call, with a callback that does nothing.
jint JNICALL do_nothing(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong,
                        jlong*, jlong*, jint, void*) {
  return 0;
}

void BM_EmptyCallback(benchmark::State& state) {
  report_all(state, &do_nothing, [](std::uint32_t) -> void* { return nullptr; });
}

BENCHMARK(BM_EmptyCallback)->Arg(1'000'000)->Arg(5'000'000);
BENCHMARK(BM_HistogramCallback)->Arg(1'000'000)->Arg(5'000'000);
BENCHMARK(BM_IterationCallback)->Arg(1'000'000)->Arg(5'000'000);
BENCHMARK(BM_MarkOnlyCallback)->Arg(1'000'000)->Arg(5'000'000);
BENCHMARK(BM_HistogramCallbackOnMarkedObjects)->Arg(1'000'000);

}  // namespace
}  // namespace tarnvik

BENCHMARK_MAIN();
