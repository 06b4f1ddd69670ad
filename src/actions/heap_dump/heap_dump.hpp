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
  // Loads ManagementFactory and the diagnostic bean with its class and dumpHeap, so that the
  // dump needs no class loading when metaspace runs out.
  void prepare(env::JniEnv jni) override;

  const std::string& path_template() const { return path_template_; }

 private:
  HeapDump(std::string path_template, Output& out, LocalTimeSource now)
      : path_template_(std::move(path_template)), out_(out), now_(now) {}
  // Expands the template, creates the directory, has the bean dump and writes the notice.
  Result<void> dump_to_expanded_path(env::JniEnv jni, jobject bean, jmethodID dump_heap);

  std::string path_template_;
  Output& out_;
  LocalTimeSource now_;
};

}  // namespace tarnvik::actions
