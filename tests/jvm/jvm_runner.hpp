#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.hpp"

namespace tarnvik::jvmtest {

// The agent's lines that every test looks for.
inline const std::string HEAP_EVENT =
    "\nResource exhaustion event: the JVM was unable to allocate memory from the heap.\n";
inline const std::string THREAD_EVENT =
    "\nResource exhaustion event: the JVM was unable to create a thread.\n";
inline const std::string KILL_NOTICE = "\ntarnvik killing current process\n";

// How the runner treats one of the JVM's output pipes.
enum class Reader {
  Reads,  // reads everything at once
  Stuck,  // the pipe is full before the JVM starts and is never read, like a stuck log shipper
  Slow,   // reads 4 KiB every half second
};

// One run of a real JVM with the built agent, started from tests/jvm/java.
struct JvmRun {
  std::string main_class;
  std::optional<std::string> agent_options;  // text after "=", or none for a bare -agentpath
  bool attach_agent = true;
  std::vector<std::string> jvm_args;  // besides -Xcheck:jni and the class path
  std::vector<std::string> program_args;
  std::vector<std::string> wrapper;  // a command the JVM runs under, such as unshare
  std::optional<std::string> working_directory;
  bool streams_to_files = false;           // stdout and stderr go to files instead of pipes
  std::optional<rlim_t> process_limit;     // RLIMIT_NPROC for the JVM
  std::optional<uid_t> run_as;             // uid (and same-numbered gid) to switch to before exec
  std::optional<std::string> agent_file;   // instead of the built agent, e.g. a readable copy
  std::optional<std::string> classes_dir;  // instead of the compiled test classes
  std::vector<std::string> environment;    // NAME=VALUE items added to the JVM's environment
  Reader out_reader = Reader::Reads;       // with pipes, how stdout is read
  Reader err_reader = Reader::Reads;       // with pipes, how stderr is read
  std::size_t out_room = 0;                // bytes a stuck stdout still takes
  std::size_t err_room = 0;                // bytes a stuck stderr still takes
  bool unlimited_core = false;             // RLIMIT_CORE unlimited, so a crash leaves a core file
  std::chrono::seconds timeout{120};
};

// When the bytes of one stream reached the runner, counted from the start of the run.
class ArrivalTimes {
 public:
  void record(std::size_t length_after, std::chrono::milliseconds when);
  // When the byte before `end` had arrived; none for a stream read from a file.
  std::optional<std::chrono::milliseconds> at(std::size_t end) const;

 private:
  std::vector<std::pair<std::size_t, std::chrono::milliseconds>> chunks_;
};

struct JvmOutcome {
  std::string out;
  std::string err;
  ArrivalTimes out_times;
  ArrivalTimes err_times;
  bool exited = false;
  int exit_code = -1;
  int signal = 0;  // the signal that ended the process, if one did
  bool timed_out = false;
  std::chrono::milliseconds elapsed{};  // until both streams were read to their end
  std::chrono::milliseconds ended{};    // until the process ended

  // When the first `needle` on stdout or stderr had arrived whole.
  std::optional<std::chrono::milliseconds> out_arrival(const std::string& needle) const;
  std::optional<std::chrono::milliseconds> err_arrival(const std::string& needle) const;
  // Lines of `err` that start with `prefix`, in order.
  std::vector<std::string> err_lines_starting(const std::string& prefix) const;
  // A summary for failure messages.
  std::string describe() const;
};

JvmOutcome run_jvm(const JvmRun& run);

// The status an orchestrator sees: killed by SIGKILL, or exited with 137 by the agent itself;
// under a shell wrapper that waits for the JVM, 137 either way.
inline bool ended_with_137(const JvmOutcome& outcome) {
  return (outcome.signal == SIGKILL) || (outcome.exited && outcome.exit_code == 137);
}

std::string agent_path();
std::string java_path();
std::string test_classes();

// How often `needle` occurs in `haystack`.
std::size_t occurrences(const std::string& haystack, const std::string& needle);

// -Xcheck:jni reports a JNI misuse as a warning on one of the streams; any is a failure.
bool has_jni_warning(const JvmOutcome& outcome);

// Running the JVM as a user with few processes left makes thread creation fail for real.
uid_t unprivileged_uid();
// Tasks that the user already runs count against its process limit.
long tasks_of_user(uid_t uid);
// A fresh directory that any user can read, holding a copy of the agent and of the classes
// whose names start with `main_class`; removed when the owner goes.
ScratchDir readable_copy(const std::string& main_class);

// One of a few places for a JVM whose heap fills gigabytes, held while it lives: the suite
// runs its tests side by side, and a handful of such JVMs at once is all the machine's memory.
class BigHeapSlot {
 public:
  BigHeapSlot();
  // That slot, waiting for it. A JVM that fills most of the machine's memory takes every slot,
  // one after the other in their order, so that two such never wait on each other.
  explicit BigHeapSlot(int slot);
  static constexpr int SLOTS = 3;
  BigHeapSlot(const BigHeapSlot&) = delete;
  BigHeapSlot& operator=(const BigHeapSlot&) = delete;
  ~BigHeapSlot();

 private:
  int fd_ = -1;
};

}  // namespace tarnvik::jvmtest
