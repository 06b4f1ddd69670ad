#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "actions/heap_dump/path_template.hpp"
#include "controller/action.hpp"
#include "output.hpp"

namespace tarnvik::actions {

// Where the expansion takes its time from; tests fix it.
using LocalTimeSource = TemplateTime (*)();

// Has the JVM's HotSpot diagnostic bean dump the live heap to the path template, expanded with
// the time of the event, and reports the file on standard output.
class HeapDump final : public controller::Action {
 public:
  // Makes the configured path absolute against the current directory, read now. A fault comes
  // back as an options Error, refused like any other.
  static Result<std::unique_ptr<HeapDump>> create(std::string path, Output& out,
                                                  LocalTimeSource now = &local_time_now);

  Result<void> on_oom(env::JniEnv jni, jint flags) override;
  std::string_view name() const override { return "HeapDump"; }
  // Resolves the diagnostic bean and dumpHeap and runs the Java side of the call once, so that
  // the event calls one instance method and loads no class. When it fails, the first event
  // resolves them itself.
  void prepare(env::JniEnv jni) override;

  const std::string& path_template() const { return path_template_; }

 private:
  HeapDump(std::string path_template, Output& out, LocalTimeSource now)
      : path_template_(std::move(path_template)), out_(out), now_(now) {}
  // Looks the bean up unless that was done before; a JVM without it leaves bean_ null.
  Result<void> resolve(env::JniEnv jni);
  // Expands the template, creates the directory, has the bean dump and writes the notice.
  Result<void> dump_to_expanded_path(env::JniEnv jni);

  std::string path_template_;
  Output& out_;
  LocalTimeSource now_;
  // The diagnostic bean under a global reference, kept as long as the process, and its
  // dumpHeap; looked up through the class loader at VMInit, never at the event.
  bool resolved_ = false;
  jobject bean_ = nullptr;
  jmethodID dump_heap_ = nullptr;
};

}  // namespace tarnvik::actions
