// A benchmark agent, never shipped: on the live heap of the Java program that calls it, it times
// the histogram's two ways of counting step by step with the library's own code, and measures the
// native memory each adds:
//   live       full collection, tagging, heap iteration (a second pass when a class came late),
//              printing: the default, heapHistogramWalk=live;
//   reachable  tagging, FollowReferences walk from the roots, printing:
//   heapHistogramWalk=reachable;
//   channel    the JVM's GC.class_histogram through the in-process channel (its own full
//              collection and parallel inspection), the reading of its rows into the table,
//              printing: the default when the channel serves.
// Loaded with -agentpath:...=table=FILE: the tables go to FILE. The Java program measures the
// JVM's own GC.class_histogram between the two, with the memory natives below.
#include <fcntl.h>
#include <jni.h>
#include <jvmti.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>

#include "actions/heap_histogram/class_counts.hpp"
#include "actions/heap_histogram/class_tagger.hpp"
#include "actions/heap_histogram/heap_walk.hpp"
#include "actions/heap_dump/diagnostic_command.hpp"
#include "actions/heap_histogram/histogram_table.hpp"
#include "actions/heap_histogram/jvm_histogram.hpp"
#include "env/checked_call.hpp"
#include "env/jvmti_env.hpp"
#include "output.hpp"

namespace {

jvmtiEnv* JVMTI = nullptr;
std::string TABLE_PATH = "/dev/null";
constexpr std::uint64_t MAX_ENTRIES = 100;  // the option's default

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// VmRSS and VmHWM of /proc/self/status, in kB.
struct Resident {
  long rss_kb = 0;
  long hwm_kb = 0;
};

Resident resident() {
  Resident now;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      now.rss_kb = std::stol(line.substr(6));
    } else if (line.starts_with("VmHWM:")) {
      now.hwm_kb = std::stol(line.substr(6));
    }
  }
  return now;
}

// Sets VmHWM back to the current VmRSS.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void fail(const char* what, const tarnvik::Result<void>& result) {
  if (!result) {
    std::string line = std::string("bench failed: ") + what + ": " + result.error().text() + "\n";
    (void)tarnvik::write_all(2, line);
    _exit(3);
  }
}

std::string line(const char* name, std::initializer_list<double> values) {
  std::string text = name;
  for (const double value : values) {
    text += " " + std::to_string(value);
  }
  return text + "\n";
}

void count_heap(tarnvik::env::JvmTiEnv& jvmti, tarnvik::actions::ClassCounts& counts) {
  auto count_object = [&counts](jlong class_tag, jlong size) noexcept {
    counts.count(class_tag, size);
  };
  fail("iteration", tarnvik::actions::iterate_through_heap(
                        jvmti, tarnvik::actions::ObjectVisitor(count_object)));
}

// The peak of resident memory during a step over the resident memory before it, in kB: VmHWM
// is reset before the step and read after it.
class StepMemory {
 public:
  StepMemory() {
    reset_peak();
    before_kb_ = resident().rss_kb;
  }
  long peak_kb() const { return resident().hwm_kb - before_kb_; }

 private:
  long before_kb_;
};

// What HeapHistogram::print does by default, one clock reading between the steps:
// "live collection_ms tagging_ms iteration_ms passes printing_ms", then
// "live_memory_kb collection_peak_kb count_peak_kb": the memory that the collection adds (the
// collector's own), and that tagging and iteration add.
std::string live_histogram(tarnvik::Output& table) {
  tarnvik::env::JvmTiEnv jvmti(JVMTI);
  const StepMemory collection_memory;
  auto start = Clock::now();
  fail("collection", jvmti.force_garbage_collection());
  const double collection_ms = milliseconds_since(start);
  const long collection_peak_kb = collection_memory.peak_kb();

  const StepMemory count_memory;
  start = Clock::now();
  tarnvik::actions::Tagger tagger;
  fail("tagging", tarnvik::actions::tag_loaded_classes(jvmti, tagger));
  const double tagging_ms = milliseconds_since(start);

  start = Clock::now();
  tarnvik::actions::ClassCounts counts(tagger.last_tag());
  count_heap(jvmti, counts);
  int passes = 1;
  if (counts.uncounted() != 0) {
    const jlong before = tagger.last_tag();
    fail("tagging again", tarnvik::actions::tag_untagged_classes(jvmti, tagger));
    if (tagger.last_tag() != before) {
      counts = tarnvik::actions::ClassCounts(tagger.last_tag());
      count_heap(jvmti, counts);
      passes = 2;
    }
  }
  const double iteration_ms = milliseconds_since(start);
  const long count_peak_kb = count_memory.peak_kb();

  start = Clock::now();
  tarnvik::actions::Stats stats(MAX_ENTRIES);
  counts.merge_into(stats, tagger);
  fail("printing", stats.print(table));
  const double printing_ms = milliseconds_since(start);
  return line("live",
              {collection_ms, tagging_ms, iteration_ms, static_cast<double>(passes), printing_ms}) +
         line("live_memory_kb",
              {static_cast<double>(collection_peak_kb), static_cast<double>(count_peak_kb)});
}

// What HeapHistogram::print does with heapHistogramWalk=reachable:
// "reachable tagging_ms walk_ms printing_ms", then "reachable_memory_kb peak_kb" for tagging and
// walk. After the first round the tag map has grown already: only that round's figure counts.
std::string reachable_histogram(tarnvik::Output& table) {
  tarnvik::env::JvmTiEnv jvmti(JVMTI);
  const StepMemory memory;
  auto start = Clock::now();
  tarnvik::actions::Tagger tagger;
  fail("tagging", tarnvik::actions::tag_loaded_classes(jvmti, tagger));
  const double tagging_ms = milliseconds_since(start);

  start = Clock::now();
  tarnvik::actions::ClassCounts counts(tagger.last_tag());
  auto count_object = [&counts](jlong class_tag, jlong size) noexcept {
    counts.count(class_tag, size);
  };
  fail("walk", tarnvik::actions::traverse_reachable_heap(
                   jvmti, tarnvik::actions::ObjectVisitor(count_object)));
  const double walk_ms = milliseconds_since(start);
  const long peak_kb = memory.peak_kb();

  start = Clock::now();
  tarnvik::actions::Stats stats(MAX_ENTRIES);
  counts.merge_into(stats, tagger);
  fail("printing", stats.print(table));
  return line("reachable", {tagging_ms, walk_ms, milliseconds_since(start)}) +
         line("reachable_memory_kb", {static_cast<double>(peak_kb)});
}

// What HeapHistogram::print does when the channel serves: "channel command_ms reading_ms
// printing_ms", then "channel_memory_kb peak_kb" for the command and the reading together.
std::string channel_histogram(tarnvik::Output& table) {
  const StepMemory memory;
  auto start = Clock::now();
  tarnvik::actions::ChannelBounds bounds;
  bounds.answer.reset();
  auto output = tarnvik::actions::run_diagnostic_command(getpid(), "GC.class_histogram", bounds);
  if (!output) {
    fail("channel", std::unexpected(output.error().error));
  }
  const double command_ms = milliseconds_since(start);
  start = Clock::now();
  auto stats = tarnvik::actions::read_jvm_histogram(*output, MAX_ENTRIES);
  if (!stats) {
    fail("reading", std::unexpected(stats.error()));
  }
  const double reading_ms = milliseconds_since(start);
  const long peak_kb = memory.peak_kb();
  start = Clock::now();
  fail("printing", stats->print(table));
  return line("channel", {command_ms, reading_ms, milliseconds_since(start)}) +
         line("channel_memory_kb", {static_cast<double>(peak_kb)});
}

// Every tag back to 0, so that each timed walk starts from the same state: JVMTI drops the
// entry of an object whose tag becomes 0.
jint JNICALL clear_tag(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong,
                       jlong* tag_ptr, jlong*, jint, void*) {
  *tag_ptr = 0;
  return JVMTI_VISIT_OBJECTS;
}

void clear_tags() {
  jvmtiHeapCallbacks callbacks{};
  callbacks.heap_reference_callback = &clear_tag;
  fail("clearing walk",
       TARNVIK_JVMTI(JVMTI, FollowReferences, 0, nullptr, nullptr, &callbacks, nullptr));
}

// Runs the histogram `rounds` times, with the tables going to TABLE_PATH.
template <class Histogram>
std::string measure(jint rounds, Histogram histogram, bool clear_after) {
  const int table_fd = open(TABLE_PATH.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  tarnvik::FdOutput table(table_fd);
  std::string report;
  for (jint round = 0; round < rounds; ++round) {
    report += histogram(table);
    if (clear_after) {
      clear_tags();
    }
  }
  close(table_fd);
  return report;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  std::string_view rest = options == nullptr ? "" : options;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (item.starts_with("table=")) {
      TABLE_PATH = item.substr(6);
    }
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  }
  if (TARNVIK_CALL(vm, GetEnv, reinterpret_cast<void**>(&JVMTI), JVMTI_VERSION_1_2) != JNI_OK) {
    return JNI_ERR;
  }
  auto tagging = tarnvik::env::JvmTiEnv(JVMTI).enable_object_tagging();
  return tagging ? JNI_OK : tagging.error().code();
}

// static native String measureLive(int rounds): the "live ..." and "live_memory_kb ..." lines of
// each round.
extern "C" JNIEXPORT jstring JNICALL Java_HistogramBench_measureLive(JNIEnv* jni, jclass,
                                                                     jint rounds) {
  const std::string report = measure(rounds, &live_histogram, false);
  return TARNVIK_CALL(jni, NewStringUTF, report.c_str());
}

// static native String measureReachable(int rounds): the same for the walk from the roots; the
// marks are cleared after each round, so that every round starts from the same tags.
extern "C" JNIEXPORT jstring JNICALL Java_HistogramBench_measureReachable(JNIEnv* jni, jclass,
                                                                          jint rounds) {
  const std::string report = measure(rounds, &reachable_histogram, true);
  return TARNVIK_CALL(jni, NewStringUTF, report.c_str());
}

// static native String measureChannel(int rounds): the "channel ..." lines of each round, the
// listener started first as the preparation does.
extern "C" JNIEXPORT jstring JNICALL Java_HistogramBench_measureChannel(JNIEnv* jni, jclass,
                                                                        jint rounds) {
  fail("listener", tarnvik::actions::start_attach_listener(getpid(), std::chrono::seconds(5)));
  const std::string report = measure(rounds, &channel_histogram, false);
  return TARNVIK_CALL(jni, NewStringUTF, report.c_str());
}

// static native void resetPeak() and static native String resident(): "rss_kb hwm_kb", for the
// program's own measurement of GC.class_histogram.
extern "C" JNIEXPORT void JNICALL Java_HistogramBench_resetPeak(JNIEnv*, jclass) {
  reset_peak();
}

extern "C" JNIEXPORT jstring JNICALL Java_HistogramBench_resident(JNIEnv* jni, jclass) {
  const Resident now = resident();
  const std::string text = std::to_string(now.rss_kb) + " " + std::to_string(now.hwm_kb);
  return TARNVIK_CALL(jni, NewStringUTF, text.c_str());
}
