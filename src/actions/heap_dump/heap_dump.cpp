#include "actions/heap_dump/heap_dump.hpp"

#include <jvmti.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "actions/heap_dump/dump_directory.hpp"
#include "actions/heap_dump/partial_dump.hpp"
#include "env/diagnostic_bean.hpp"
#include "fatal.hpp"
#include "quoted.hpp"
#include "unfinished_file.hpp"
#include "utf8.hpp"

namespace tarnvik::actions {
namespace {

constexpr std::string_view DUMP_HEAP = "dumpHeap";
constexpr std::string_view DUMP_HEAP_SIGNATURE = "(Ljava/lang/String;Z)V";

bool path_exists(const std::string& path) {
  struct stat status {};
  // Anything but "no such file" counts as there: better to keep a file than to remove another's.
  return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

}  // namespace

Result<std::unique_ptr<HeapDump>> HeapDump::create(std::string path, Output& out,
                                                   LocalTimeSource now) {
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
  return std::unique_ptr<HeapDump>(new HeapDump(std::move(path_template), out, now));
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
  const std::string notice = "\nHeapdump written to " + quoted_form(*path) + "\n";
  if (path_exists(*path)) {
    // Not this attempt's file, and it stays: the JVM refuses to overwrite it, in its own words.
    TARNVIK_TRY(overwritten,
                jni.call_void_method_with_cstring_jboolean(bean_, dump_heap_, *path, JNI_TRUE));
    return write_paced(out_, notice);
  }
  // Written under a name of its own until it is whole, so that no file under the final name is
  // ever partial, and published, so that an ending cut short (killDeadline) removes it first.
  const std::string partial = partial_dump_path(*path, ::getpid());
  (void)publish_unfinished_file(partial);
  // JNI_TRUE: only live objects, after a full collection.
  auto dumped = jni.call_void_method_with_cstring_jboolean(bean_, dump_heap_, partial, JNI_TRUE);
  if (dumped) {
    dumped = move_into_place(partial, *path);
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
  return write_paced(out_, notice);
}

void HeapDump::prepare(env::JniEnv jni) {
  // A failure only means that the event will try again on its own.
  if (!resolve(jni) || bean_ == nullptr) {
    return;
  }
  // A call that dumpHeap refuses before it dumps anything: "/" lacks the .hprof suffix, and
  // where any suffix is allowed the JVM cannot create a file there. It runs the Java side of
  // the call once, so that on a full heap the event's own call needs almost nothing.
  (void)jni.call_void_method_with_cstring_jboolean(bean_, dump_heap_, "/", JNI_TRUE);
}

}  // namespace tarnvik::actions
