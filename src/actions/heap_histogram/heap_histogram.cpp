#include "actions/heap_histogram/heap_histogram.hpp"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "actions/heap_histogram/class_counts.hpp"
#include "actions/heap_histogram/class_tagger.hpp"
#include "actions/heap_histogram/heap_walk.hpp"
#include "actions/heap_histogram/histogram_table.hpp"
#include "actions/heap_histogram/jvm_histogram.hpp"
#include "env/diagnostic_bean.hpp"
#include "env/local_frame.hpp"
#include "env/vm_option.hpp"
#include "process.hpp"
#include "quoted.hpp"

namespace tarnvik::actions {
namespace {

// Room for the references made on the way; JVMTI adds one per loaded class beyond it.
constexpr jint LOCAL_FRAME_CAPACITY = 16;

// Without -all: only live objects, after the JVM's own full collection. Without -parallel the
// JVM picks its worker count, as for its other parallel work.
constexpr std::string_view CLASS_HISTOGRAM = "GC.class_histogram";
constexpr std::string_view CLASS_HISTOGRAM_HELP = "help GC.class_histogram";

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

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

Result<void> HeapHistogram::on_oom(env::JniEnv jni, jint flags) {
  threads_exhausted_ = (flags & JVMTI_RESOURCE_EXHAUSTED_THREADS) != 0;
  // GetLoadedClasses makes a local reference to every class. In the event's own frame they
  // would stay until the event ends, and the next action's JNI call would meet thousands of
  // them (-Xcheck:jni: "JNI local refs: ..., exceeds capacity").
  auto frame = env::LocalFrame::push(jni.raw(), LOCAL_FRAME_CAPACITY);
  if (!frame) {
    return std::unexpected(std::move(frame.error()));
  }
  return print(out_);
}

Result<Stats> HeapHistogram::counted_histogram() {
  actions::Tagger tagger;
  auto counts = walk_ == HistogramWalk::Live ? count_live_heap(jvmti_, tagger)
                                             : count_reachable_heap(jvmti_, tagger);
  if (!counts) {
    return std::unexpected(std::move(counts.error()));
  }
  Stats stats(max_entries_);
  counts->merge_into(stats, tagger);
  return stats;
}

Result<Stats> HeapHistogram::jvm_histogram() {
  if (attach_disabled_ && unreachable_) {
    return std::unexpected(*unreachable_);
  }
  const pid_t pid = ::getpid();
  // Once the listener has read the command, the answer comes when the JVM has collected and
  // counted, however long that takes: the ending's deadline bounds it. Given up then, the
  // iteration would only wait behind the JVM's own inspection.
  ChannelBounds bounds;
  bounds.answer.reset();
  auto output = channel_.run_command(pid, CLASS_HISTOGRAM, bounds);
  if (!output && output.error().fault == ChannelFault::NoListener) {
    // Its socket removed (a cleaner of /tmp), or never started: started again as at VMInit.
    if (threads_exhausted_) {
      // The JVM ends itself when it cannot create the listener's thread.
      return std::unexpected(
          std::move(output.error().error)
              .with_note("the JVM cannot create the thread of its listener now"));
    }
    if (!restartable_) {
      return std::unexpected(
          unreachable_.value_or(std::move(output.error().error)
                                    .with_note("the JVM does not handle SIGQUIT (-Xrs), or was "
                                               "not asked at VMInit, which starts its listener")));
    }
    if (auto started = channel_.start_listener(pid, channel_.listener_patience); !started) {
      return std::unexpected(std::move(started.error()));
    }
    output = channel_.run_command(pid, CLASS_HISTOGRAM, bounds);
  }
  if (!output) {
    return std::unexpected(std::move(output.error().error));
  }
  return read_jvm_histogram(*output, max_entries_);
}

Result<void> HeapHistogram::print(Output& out) {
  if (channel_.enabled && walk_ == HistogramWalk::Live) {
    auto stats = jvm_histogram();
    if (stats) {
      return stats->print(out);
    }
    if (channel_.warnings != nullptr) {
      std::string line = "WARNING: tarnvik counts the histogram itself, by its heap iteration: ";
      stats.error().write_to(line);
      line += '\n';
      (void)channel_.warnings->write(line);
    }
  }
  auto stats = counted_histogram();
  if (!stats) {
    return std::unexpected(std::move(stats.error()));
  }
  return stats->print(out);
}

Result<void> HeapHistogram::prepare_channel(env::JniEnv jni) {
  TARNVIK_TRY(read,
              env::with_diagnostic_bean(jni, [&](jobject bean, jclass bean_class) -> Result<void> {
                TARNVIK_TRY(value, env::vm_option(jni, bean, bean_class, "DisableAttachMechanism"));
                attach_disabled_ = *value == "true";
                return {};
              }));
  if (attach_disabled_) {
    unreachable_ = Error::io_described("the JVM's GC.class_histogram cannot be reached",
                                       "the JVM runs with -XX:+DisableAttachMechanism");
    return std::unexpected(*unreachable_);
  }
  // SIGQUIT with the trigger file starts the listener instead of printing a thread dump.
  restartable_ = this_process().handles_signal(SIGQUIT);
  if (loaded_late_) {
    // The listener runs: it serves the load, on this very thread.
    return {};
  }
  const pid_t pid = ::getpid();
  const ChannelBounds bounds;
  auto reached = channel_.reach_listener(pid, bounds.connect);
  if (!reached && reached.error().fault == ChannelFault::NoListener && !restartable_) {
    // Under -Xrs the JVM starts its listener itself at start-up, on a thread of its own, and it
    // cannot be started again.
    unreachable_ = Error::io_described("the JVM's GC.class_histogram cannot be reached",
                                       "the JVM does not handle SIGQUIT (-Xrs), which starts its "
                                       "attach listener, and it did not start on its own");
    const auto deadline = std::chrono::steady_clock::now() + channel_.listener_patience;
    while (!reached && reached.error().fault == ChannelFault::NoListener &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      reached = channel_.reach_listener(pid, bounds.connect);
    }
    if (!reached && reached.error().fault == ChannelFault::NoListener) {
      return std::unexpected(*unreachable_);
    }
    unreachable_.reset();
  } else if (!reached && reached.error().fault == ChannelFault::NoListener) {
    if (beside_application_) {
      // The listener is a thread of the JVM's, and one it cannot make ends the JVM
      // (vm_exit_on_osthread_failure): started here, beside an application that ran out of
      // threads as it started, it ended that JVM with status 1. The event starts it, unless
      // threads are what ran out.
      return {};
    }
    TARNVIK_TRY(started, channel_.start_listener(pid, channel_.listener_patience));
  }
  if (!reached && reached.error().fault != ChannelFault::NoListener) {
    return std::unexpected(std::move(reached.error().error));
  }
  // Native text from the listener's own thread: no collection, no Java object; a JVM that does
  // not know the command says so.
  auto output = channel_.run_command(pid, CLASS_HISTOGRAM_HELP, bounds);
  if (!output) {
    return std::unexpected(std::move(output.error().error));
  }
  if (!output->starts_with(CLASS_HISTOGRAM)) {
    return std::unexpected(Error::io_described("the JVM does not offer GC.class_histogram",
                                               quoted_form(first_line(*output))));
  }
  return {};
}

void HeapHistogram::prepare(env::JniEnv jni) {
  if (!channel_.enabled || walk_ != HistogramWalk::Live) {
    return;
  }
  if (auto ready = prepare_channel(jni); !ready && channel_.warnings != nullptr) {
    std::string line = "WARNING: tarnvik cannot have the JVM's GC.class_histogram: ";
    ready.error().write_to(line);
    line += attach_disabled_ ? "; the histogram will count the heap itself\n"
                             : "; the event tries again, and else counts the heap itself\n";
    (void)channel_.warnings->write(line);
  }
}

}  // namespace tarnvik::actions
