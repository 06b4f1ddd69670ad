#include "actions/heap_dump/heap_dump.hpp"

#include <jvmti.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "actions/heap_dump/dump_directory.hpp"
#include "actions/heap_dump/partial_dump.hpp"
#include "actions/heap_dump/template_warnings.hpp"
#include "env/diagnostic_bean.hpp"
#include "env/vm_option.hpp"
#include "fatal.hpp"
#include "process.hpp"
#include "quoted.hpp"
#include "unfinished_file.hpp"
#include "utf8.hpp"

namespace tarnvik::actions {
namespace {

constexpr std::string_view DUMP_HEAP = "dumpHeap";
constexpr std::string_view DUMP_HEAP_SIGNATURE = "(Ljava/lang/String;Z)V";
constexpr std::string_view DUMP_HEAP_DESCRIBED = "HotSpotDiagnosticMXBean.dumpHeap";
// What GC.heap_dump prints once the whole file is written, and, for a file it cannot create,
// before it dumps anything.
constexpr std::string_view DUMP_CREATED = "Heap dump file created";
constexpr std::string_view DUMP_REFUSED = "Unable to create";

bool path_exists(const std::string& path) {
  struct stat status {};
  // Anything but "no such file" counts as there: better to keep a file than to remove another's.
  return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// The command's last line that says something: its verdict.
std::string last_line(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
    output.remove_suffix(1);
  }
  const std::size_t start = output.rfind('\n');
  return std::string(start == std::string_view::npos ? output : output.substr(start + 1));
}

}  // namespace

Result<std::unique_ptr<HeapDump>> HeapDump::create(std::string path, Output& out,
                                                   LocalTimeSource now, HeapDumpSettings settings) {
  const auto directory = current_directory();
  if (!directory) {
    return std::unexpected(Error::options("current directory not found"));
  }
  std::string path_template = absolute_template(std::move(path), *directory);
  if (!is_valid_utf8(path_template)) {
    return std::unexpected(Error::options("heapDumpPath is invalid UTF-8"));
  }
  // A template that no moment can expand is refused now, not when the JVM is dying, with the
  // line the event would give.
  if (auto expanded = expand_path_template(path_template, now()); !expanded) {
    return std::unexpected(Error::options(expanded.error().text()));
  }
  if (settings.warnings != nullptr) {
    if (const auto warning = template_warning(path_template)) {
      (void)settings.warnings->write(*warning);
    }
  }
  return std::unique_ptr<HeapDump>(
      new HeapDump(std::move(path_template), out, now, std::move(settings)));
}

Result<void> HeapDump::on_oom(env::JniEnv jni, jint flags) {
  if ((flags & JVMTI_RESOURCE_EXHAUSTED_THREADS) != 0) {
    // Writing a dump needs the VM thread and the management machinery; neither can be had
    // while the JVM cannot create a thread.
    return std::unexpected(Error::action_unavailable_on_thread_exhaustion("generate a heap dump"));
  }
  if (auto resolved = resolve(jni); !resolved) {
    return resolved;
  }
  if (bean_ == nullptr) {
    // Not a HotSpot JVM.
    return {};
  }
  return dump_to_expanded_path(jni);
}

Result<void> HeapDump::resolve(env::JniEnv jni) {
  if (resolved_) {
    return {};
  }
  TARNVIK_TRY(
      found, env::with_diagnostic_bean(jni, [&](jobject bean, jclass bean_class) -> Result<void> {
        TARNVIK_TRY(dump_heap, jni.get_method_id(bean_class, DUMP_HEAP, DUMP_HEAP_SIGNATURE));
        TARNVIK_TRY(global, jni.new_global_ref(bean));
        bean_ = *global;
        dump_heap_ = *dump_heap;
        return {};
      }));
  resolved_ = true;
  return {};
}

Result<void> HeapDump::dump_to_expanded_path(env::JniEnv jni) {
  TARNVIK_TRY(path, expand_path_template(path_template_, now_()));
  if (path->find('\0') != std::string::npos) {
    fatal("invalid resolved heap dump path");
  }
  if (auto created = create_dump_directory(*path); !created) {
    return created;
  }
  if (settings_.gzip_level == 0) {
    return dump_to(jni, *path, false);
  }
  fallback_.reset();
  auto dumped = dump_to(jni, *path, true);
  if (dumped || !fallback_) {
    return dumped;
  }
  // The JVM ran nothing: the operator still gets the heap, plain, under a name that says so.
  const std::string plain = path->ends_with(".gz")
                                ? path->substr(0, path->size() - std::string_view(".gz").size())
                                : *path;
  if (settings_.warnings != nullptr) {
    std::string line = "WARNING: tarnvik cannot write the compressed heap dump: ";
    fallback_->write_to(line);
    line += "; writing it uncompressed to " + quoted_form(plain) + "\n";
    (void)settings_.warnings->write(line);
  }
  return dump_to(jni, plain, false);
}

Result<void> HeapDump::dump_to(env::JniEnv jni, const std::string& path, bool compressed) {
  const std::string notice = "\nHeapdump written to " + quoted_form(path) + "\n";
  if (path_exists(path)) {
    // Not this attempt's file, and it stays: the JVM refuses to overwrite it, in its own words.
    TARNVIK_TRY(overwritten, write_dump(jni, path, compressed));
    return write_paced(out_, notice);
  }
  if (settings_.used_heap) {
    // A dump that plainly cannot fit would fill the filesystem for every other writer first.
    if (const auto used = settings_.used_heap->read(jni)) {
      if (auto room = check_dump_room(path, *used, compressed, settings_.free_space); !room) {
        return room;
      }
    }
  }
  // Written under a name of its own until it is whole, so that no file under the final name is
  // ever partial, and published, so that an ending cut short (killDeadline) removes it first.
  const std::string partial = partial_dump_path(path, ::getpid());
  (void)publish_unfinished_file(partial);
  auto dumped = write_dump(jni, partial, compressed);
  if (dumped) {
    dumped = move_into_place(partial, path);
  }
  if (!dumped) {
    // A dump that failed part-way (a full disk) leaves a file that is no dump.
    const bool left_something = path_exists(partial);
    std::string note = remove_partial_dump_files(partial);
    clear_unfinished_file();
    if (!left_something) {
      return dumped;
    }
    return std::unexpected(std::move(dumped.error()).with_note(std::move(note)));
  }
  clear_unfinished_file();
  if (settings_.termination_message != nullptr) {
    settings_.termination_message->add("heap dump: " + quoted_form(path) + "\n");
  }
  return write_paced(out_, notice);
}

Result<void> HeapDump::write_dump(env::JniEnv jni, const std::string& target, bool compressed) {
  if (compressed) {
    return write_compressed_dump(target);
  }
  // JNI_TRUE: only live objects, after a full collection.
  return jni.call_void_method_with_cstring_jboolean(bean_, dump_heap_, target, JNI_TRUE,
                                                    DUMP_HEAP_DESCRIBED);
}

std::string HeapDump::heap_dump_command(std::string_view argument) const {
  // Without -all: only live objects, after a full collection, as dumpHeap does.
  return "GC.heap_dump -gz=" + std::to_string(settings_.gzip_level) + " " + std::string(argument);
}

Result<void> HeapDump::write_compressed_dump(const std::string& target) {
  if (attach_disabled_ && unreachable_) {
    fallback_ = *unreachable_;
    return std::unexpected(*unreachable_);
  }
  auto argument = command_argument(target);
  if (!argument) {
    fallback_ = argument.error();
    return std::unexpected(std::move(argument.error()));
  }
  const std::string command = heap_dump_command(*argument);
  const pid_t pid = ::getpid();
  // Once the listener has read the command, the answer comes when the dump is written, however
  // long that takes: the ending's deadline bounds it, as it bounds a plain dump.
  ChannelBounds bounds;
  bounds.answer.reset();
  auto output = settings_.run_command(pid, command, bounds);
  if (!output && output.error().fault == ChannelFault::NoListener) {
    // Its socket removed (a cleaner of /tmp), or never started: started again as at VMInit.
    if (!restartable_) {
      fallback_ = unreachable_.value_or(std::move(output.error().error)
                                            .with_note("the JVM does not handle SIGQUIT (-Xrs), "
                                                       "which would start its listener again"));
      return std::unexpected(*fallback_);
    }
    if (auto started = settings_.start_listener(pid, settings_.listener_patience); !started) {
      fallback_ = started.error();
      return std::unexpected(std::move(started.error()));
    }
    output = settings_.run_command(pid, command, bounds);
  }
  if (!output) {
    if (output.error().fault != ChannelFault::Broken) {
      fallback_ = output.error().error;
    }
    return std::unexpected(std::move(output.error().error));
  }
  if (output->find(DUMP_CREATED) == std::string::npos) {
    return std::unexpected(
        Error::io_described("the JVM's " + quoted_form(command) + " failed", last_line(*output)));
  }
  return {};
}

Result<void> HeapDump::prepare_compressed(env::JniEnv jni) {
  TARNVIK_TRY(read,
              env::with_diagnostic_bean(jni, [&](jobject bean, jclass bean_class) -> Result<void> {
                TARNVIK_TRY(value, env::vm_option(jni, bean, bean_class, "DisableAttachMechanism"));
                attach_disabled_ = *value == "true";
                return {};
              }));
  if (attach_disabled_) {
    unreachable_ = Error::io_described("the JVM's GC.heap_dump cannot be reached",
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
  auto reached = settings_.reach_listener(pid, bounds.connect);
  if (!reached && reached.error().fault == ChannelFault::NoListener && !restartable_) {
    // Under -Xrs the JVM starts its listener itself at start-up, on a thread of its own, and it
    // cannot be started again.
    unreachable_ = Error::io_described("the JVM's GC.heap_dump cannot be reached",
                                       "the JVM does not handle SIGQUIT (-Xrs), which starts its "
                                       "attach listener, and it did not start on its own");
    const auto deadline = std::chrono::steady_clock::now() + settings_.listener_patience;
    while (!reached && reached.error().fault == ChannelFault::NoListener &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      reached = settings_.reach_listener(pid, bounds.connect);
    }
    if (!reached && reached.error().fault == ChannelFault::NoListener) {
      return std::unexpected(*unreachable_);
    }
  } else if (!reached && reached.error().fault == ChannelFault::NoListener) {
    TARNVIK_TRY(started, settings_.start_listener(pid, settings_.listener_patience));
  }
  if (!reached && reached.error().fault != ChannelFault::NoListener) {
    return std::unexpected(std::move(reached.error().error));
  }
  // "/" exists, so the JVM refuses it before it collects or dumps anything; a JVM that does not
  // know -gz, or this level, says so instead.
  const std::string command = heap_dump_command("/");
  auto output = settings_.run_command(pid, command, bounds);
  if (!output) {
    return std::unexpected(std::move(output.error().error));
  }
  if (output->find(DUMP_REFUSED) == std::string::npos) {
    return std::unexpected(
        Error::io_described("the JVM's " + quoted_form(command) + " failed", last_line(*output)));
  }
  return {};
}

void HeapDump::prepare(env::JniEnv jni) {
  // A failure only means that the event will try again on its own.
  if (!resolve(jni) || bean_ == nullptr) {
    return;
  }
  if (settings_.used_heap) {
    settings_.used_heap->prepare(jni);
  }
  if (settings_.gzip_level > 0) {
    if (auto ready = prepare_compressed(jni); !ready && settings_.warnings != nullptr) {
      std::string line = "WARNING: tarnvik cannot write the compressed heap dump: ";
      ready.error().write_to(line);
      line += unreachable_ ? "; it will be written uncompressed\n"
                           : "; the event tries again, and else writes it uncompressed\n";
      (void)settings_.warnings->write(line);
    }
  }
  // A call that dumpHeap refuses before it dumps anything: "/" lacks the .hprof suffix, and
  // where any suffix is allowed the JVM cannot create a file there. It runs the Java side of
  // the call once, so that on a full heap the event's own call needs almost nothing; a
  // compressed dump falls back to it.
  (void)jni.call_void_method_with_cstring_jboolean(bean_, dump_heap_, "/", JNI_TRUE);
}

}  // namespace tarnvik::actions
