// A benchmark agent, never shipped: on the live heap of the Java program that calls it, it
// times the histogram's steps one by one (tagging, walk, printing) with the library's own code,
// the floor of the method (a FollowReferences walk whose callback only sets the mark), and the
// native memory the walk adds. Loaded with -agentpath:...=table=FILE[,first=floor]: the tables
// go to FILE; the first walk, whose memory is measured, is the histogram unless first=floor.
#include <fcntl.h>
#include <jni.h>
#include <jvmti.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>

#include "env/checked_call.hpp"
#include "env/jvmti_env.hpp"
#include "heap/class_counts.hpp"
#include "heap/stats.hpp"
#include "heap/tagger.hpp"
#include "output.hpp"

namespace {

jvmtiEnv* JVMTI = nullptr;
std::string TABLE_PATH = "/dev/null";
bool FLOOR_FIRST = false;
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

struct HistogramTimes {
  double tagging_ms;
  double walk_ms;
  double printing_ms;
  double total() const { return tagging_ms + walk_ms + printing_ms; }
};

// What HeapHistogram::print does, one clock reading between the steps.
HistogramTimes histogram(tarnvik::Output& table) {
  tarnvik::env::JvmTiEnv jvmti(JVMTI);
  HistogramTimes times{};
  auto start = Clock::now();
  tarnvik::heap::Tagger tagger;
  fail("tagging", jvmti.tag_loaded_classes(tagger));
  times.tagging_ms = milliseconds_since(start);

  start = Clock::now();
  tarnvik::heap::ClassCounts counts(tagger.last_tag());
  auto count_object = [&counts](jlong class_tag, jlong size) noexcept {
    counts.count(class_tag, size);
  };
  fail("walk", jvmti.traverse_live_heap(tarnvik::env::ObjectVisitor(count_object)));
  times.walk_ms = milliseconds_since(start);

  start = Clock::now();
  tarnvik::heap::Stats stats(MAX_ENTRIES);
  counts.merge_into(stats, tagger);
  fail("printing", stats.print(table));
  times.printing_ms = milliseconds_since(start);
  return times;
}

jint JNICALL mark_only(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong,
                       jlong* tag_ptr, jlong*, jint, void* user_data) {
  const auto& mark = *static_cast<const tarnvik::env::VisitedMark*>(user_data);
  if (mark.is_on(*tag_ptr)) {
    return 0;
  }
  *tag_ptr = mark.set_on(*tag_ptr);
  return JVMTI_VISIT_OBJECTS;
}

// Every tag back to 0, so that each timed walk starts from the same state: JVMTI drops the
// entry of an object whose tag becomes 0.
jint JNICALL clear_tag(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong,
                       jlong* tag_ptr, jlong*, jint, void*) {
  *tag_ptr = 0;
  return JVMTI_VISIT_OBJECTS;
}

void walk_with(jvmtiHeapReferenceCallback callback, const void* user_data, const char* what) {
  jvmtiHeapCallbacks callbacks{};
  callbacks.heap_reference_callback = callback;
  fail(what, TARNVIK_JVMTI(JVMTI, FollowReferences, 0, nullptr, nullptr, &callbacks, user_data));
}

double floor_walk() {
  const tarnvik::env::VisitedMark mark(0);
  const auto start = Clock::now();
  walk_with(&mark_only, &mark, "floor walk");
  return milliseconds_since(start);
}

void clear_tags() {
  walk_with(&clear_tag, nullptr, "clearing walk");
}

std::string line(const char* name, std::initializer_list<double> values) {
  std::string text = name;
  for (const double value : values) {
    text += " " + std::to_string(value);
  }
  return text + "\n";
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  std::string_view rest = options == nullptr ? "" : options;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (item.starts_with("table=")) {
      TABLE_PATH = item.substr(6);
    } else if (item == "first=floor") {
      FLOOR_FIRST = true;
    }
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  }
  if (TARNVIK_CALL(vm, GetEnv, reinterpret_cast<void**>(&JVMTI), JVMTI_VERSION_1_2) != JNI_OK) {
    return JNI_ERR;
  }
  auto tagging = tarnvik::env::JvmTiEnv(JVMTI).enable_object_tagging();
  return tagging ? JNI_OK : tagging.error().code();
}

// static native String measure(int rounds): the figures, a line "name value..." each.
extern "C" JNIEXPORT jstring JNICALL Java_HistogramBench_measure(JNIEnv* jni, jclass, jint rounds) {
  const int table_fd = open(TABLE_PATH.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  tarnvik::FdOutput table(table_fd);
  std::string report;

  // The first walk of the process, as the histogram is in the product, pays for the tag map
  // growing and for fresh native memory: the memory it adds is measured here.
  reset_peak();
  const Resident before = resident();
  if (FLOOR_FIRST) {
    report += line("first_floor", {floor_walk()});
  } else {
    const HistogramTimes first = histogram(table);
    report += line("first_histogram", {first.tagging_ms, first.walk_ms, first.printing_ms});
  }
  const Resident after = resident();
  report +=
      line("memory_kb", {static_cast<double>(before.rss_kb), static_cast<double>(after.rss_kb),
                         static_cast<double>(after.hwm_kb)});
  clear_tags();

  // Then the floor and the histogram in turn on the same heap, each from cleared tags.
  for (jint round = 0; round < rounds; ++round) {
    const double floor = floor_walk();
    clear_tags();
    const HistogramTimes times = histogram(table);
    clear_tags();
    report += line("round", {floor, times.tagging_ms, times.walk_ms, times.printing_ms});
  }
  close(table_fd);
  return TARNVIK_CALL(jni, NewStringUTF, report.c_str());
}
