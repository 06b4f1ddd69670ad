/*
 * Starts a JVM with the agent under test, feeds or starves its output streams as the test asks,
 * and gathers what it wrote and how it ended. run_jvm builds the command line, forks, and lets the
 * child set its limits and user before exec, while the parent reads the pipes against one deadline
 * and then reaps the child. The arrival times noted during reading let JvmOutcome tell when a
 * given text came out. The remaining helpers prepare runs under another user and limit, through
 * lock files in /tmp, how many big heaps run at once.
 */
#include "jvm_runner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace tarnvik::jvmtest {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The order matters: a wrapper comes first because it is what gets executed, JVM options must
// precede the main class, and whatever follows the main class goes to the program. -Xcheck:jni
// makes the JVM print the warnings that has_jni_warning looks for.
std::vector<std::string> command_line(const JvmRun& run) {
  std::vector<std::string> args = run.wrapper;
  args.push_back(java_path());
  args.push_back("-Xcheck:jni");
  if (run.attach_agent) {
    std::string agent = "-agentpath:" + run.agent_file.value_or(agent_path());
    if (run.agent_options) {
      agent += "=" + *run.agent_options;
    }
    args.push_back(agent);
  }
  args.insert(args.end(), run.jvm_args.begin(), run.jvm_args.end());
  args.push_back("-cp");
  args.push_back(run.classes_dir.value_or(test_classes()));
  args.push_back(run.main_class);
  args.insert(args.end(), run.program_args.begin(), run.program_args.end());
  return args;
}

// Runs in the forked child and never returns. Exit code 126 means that a setup step failed, 127
// that the program could not be executed.
[[noreturn]] void exec_child(const JvmRun& run, const std::vector<std::string>& args, int out_fd,
                             int err_fd) {
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  if (run.working_directory && chdir(run.working_directory->c_str()) != 0) {
    _exit(126);
  }
  for (const auto& item : run.environment) {
    // putenv keeps the pointer instead of copying, which is fine here because run stays in place
    // until exec replaces the process.
    putenv(const_cast<char*>(item.c_str()));
  }
  if (run.unlimited_core) {
    // Limits are set before the user changes, since raising a hard limit takes privileges that
    // setuid gives away.
    const rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &limit) != 0) {
      _exit(126);
    }
  }
  if (run.process_limit) {
    const rlimit limit{*run.process_limit, *run.process_limit};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
      _exit(126);
    }
  }
  if (run.run_as) {
    // Groups go first and the user last: once setuid has dropped root, the other two calls would
    // be refused.
    if (setgroups(0, nullptr) != 0 || setgid(*run.run_as) != 0 || setuid(*run.run_as) != 0) {
      _exit(126);
    }
  }
  std::vector<char*> argv;
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// Fills the pipe through a description of its own, so that the JVM's end keeps its flags, and
// leaves `room` bytes free.
void fill_pipe(int write_end, int read_end, std::size_t room) {
  const int filler = open(("/proc/self/fd/" + std::to_string(write_end)).c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  const std::string chunk(4096, '#');
  // A non-blocking write of a whole chunk fails when the pipe lacks room for all of it, so single
  // bytes then fill what is left.
  while (write(filler, chunk.data(), chunk.size()) > 0) {
  }
  while (write(filler, "#", 1) > 0) {
  }
  close(filler);
  std::string taken(room, '\0');
  for (std::size_t done = 0; done < room;) {
    const ssize_t got = read(read_end, taken.data(), room - done);
    if (got <= 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
}

// One read of this size per pause drains a slow stream at about 8 KiB a second.
constexpr std::size_t SLOW_READ_BYTES = 4096;
constexpr std::chrono::milliseconds SLOW_READ_PAUSE{500};
// How often the child is looked for while its streams are read.
constexpr std::chrono::milliseconds REAP_INTERVAL{20};

}  // namespace

std::string agent_path() {
  return TARNVIK_AGENT_PATH;
}
// The environment variable overrides the built-in path; when set but empty it counts as unset.
std::string java_path() {
  const char* java_home = getenv("TARNVIK_TEST_JAVA_HOME");
  return java_home != nullptr && *java_home != '\0' ? std::string(java_home) + "/bin/java"
                                                    : TARNVIK_JAVA;
}
std::string test_classes() {
  return TARNVIK_TEST_CLASSES;
}

// The clock starts before the pipes are made and the child is forked, so the timeout and all
// reported times include that setup. If a pipe cannot be made, no child is started and the reason
// is returned in err.
JvmOutcome run_jvm(const JvmRun& run) {
  const auto args = command_line(run);
  JvmOutcome outcome;
  const auto start = std::chrono::steady_clock::now();

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  std::string out_file;
  std::string err_file;
  // Holds the two files until the outcome has read them.
  std::optional<ScratchDir> streams_dir;
  if (run.streams_to_files) {
    streams_dir.emplace();
    out_file = *streams_dir / "stdout";
    err_file = *streams_dir / "stderr";
    out_pipe[1] = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    err_pipe[1] = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    outcome.err = std::string("pipe: ") + strerror(errno);
    return outcome;
  }

  if (!run.streams_to_files) {
    // Filled before the fork, so that the JVM meets the full pipe from its very first write.
    if (run.out_reader == Reader::Stuck) {
      fill_pipe(out_pipe[1], out_pipe[0], run.out_room);
    }
    if (run.err_reader == Reader::Stuck) {
      fill_pipe(err_pipe[1], err_pipe[0], run.err_room);
    }
  }
  const pid_t child = fork();
  if (child == 0) {
    exec_child(run, args, out_pipe[1], err_pipe[1]);
  }
  // The parent must give up its copies of the write ends, or reading would never reach end of file
  // after the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);

  const auto deadline = start + run.timeout;
  int status = 0;
  bool reaped = false;
  // Reaps the child if it has ended, noting when: a slow reader may drain its pipes long after.
  const auto reap = [&](int options) {
    // The flag keeps waitpid from being called again for a child that is already collected, and
    // keeps the first end time.
    if (!reaped && waitpid(child, &status, options) == child) {
      reaped = true;
      outcome.ended = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
  };
  if (!run.streams_to_files) {
    const Reader readers[2] = {run.out_reader, run.err_reader};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    ArrivalTimes* times[2] = {&outcome.out_times, &outcome.err_times};
    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::chrono::steady_clock::time_point next_read[2] = {start, start};
    int open_streams = 0;
    for (const Reader reader : readers) {
      // Stuck streams are not counted. If both are stuck the reading loop is skipped, and the loop
      // further down enforces the deadline alone.
      open_streams += reader == Reader::Stuck ? 0 : 1;
    }
    while (open_streams > 0) {
      reap(WNOHANG);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        outcome.timed_out = true;
        kill(child, SIGKILL);
        break;
      }
      // Waking at least every interval lets the child's end be noted soon after it happens, even
      // while no output arrives.
      auto wake = std::min(deadline, now + REAP_INTERVAL);
      pollfd polled[2];
      int polled_streams[2];
      nfds_t count = 0;
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || readers[i] == Reader::Stuck) {
          continue;
        }
        // A slow stream that is not due yet stays out of the poll. Its waiting data would
        // otherwise make poll return at once, over and over.
        if (readers[i] == Reader::Slow && now < next_read[i]) {
          wake = std::min(wake, next_read[i]);
          continue;
        }
        polled[count] = {fds[i], POLLIN, 0};
        // Remembers which stream each poll entry stands for: with stdout stuck, entry 0 is stderr,
        // so polled_streams[0] is 1.
        polled_streams[count++] = i;
      }
      // Rounded up, because a remainder of 0.4 ms cut down to 0 would make the loop spin until the
      // time is reached.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      // After an interrupted poll the revents fields are still the zeros set above, so the loop
      // below handles nothing and the next round polls again.
      if (poll(polled, count, static_cast<int>(wait)) < 0 && errno != EINTR) {
        break;
      }
      for (nfds_t p = 0; p < count; ++p) {
        const int i = polled_streams[p];
        // A writer that closed an empty pipe is reported as POLLHUP without POLLIN; the read then
        // returns 0 and the stream is closed.
        if ((polled[p].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        char buffer[65536];
        const std::size_t want = readers[i] == Reader::Slow ? SLOW_READ_BYTES : sizeof buffer;
        const ssize_t got = read(fds[i], buffer, want);
        if (got > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(got));
          const auto read_at = std::chrono::steady_clock::now();
          // Stores the total length after this chunk, which is what ArrivalTimes::at searches by.
          times[i]->record(sinks[i]->size(),
                           std::chrono::duration_cast<std::chrono::milliseconds>(read_at - start));
          next_read[i] = read_at + SLOW_READ_PAUSE;
        } else if (got == 0 || errno != EINTR) {
          close(fds[i]);
          fds[i] = -1;
          --open_streams;
        }
      }
    }
    // A stuck pipe is never read; its end stays open until the JVM is gone.
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0 && readers[i] != Reader::Stuck) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    out_pipe[0] = fds[0];
    err_pipe[0] = fds[1];
  }

  // The child may outlive its streams, or have none that are read. The timed_out flag makes the
  // kill happen once; the loop then goes on until the child is reaped.
  while (true) {
    reap(WNOHANG);
    if (reaped) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline && !outcome.timed_out) {
      outcome.timed_out = true;
      kill(child, SIGKILL);
    }
    usleep(10'000);
  }
  // Only now may a stuck pipe's read end go: closed earlier, it would turn the JVM's blocked write
  // into a broken pipe.
  for (const int fd : {out_pipe[0], err_pipe[0]}) {
    if (!run.streams_to_files && fd >= 0) {
      close(fd);
    }
  }
  outcome.exited = WIFEXITED(status);
  // A child killed at the deadline shows exited false, exit code -1 and signal 9; one that
  // returned normally shows signal 0.
  outcome.exit_code = outcome.exited ? WEXITSTATUS(status) : -1;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (run.streams_to_files) {
    outcome.out = read_file(out_file);
    outcome.err = read_file(err_file);
  }
  // Includes the time spent draining the streams, so with a slow reader it can be far greater than
  // ended.
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return outcome;
}

// Lengths must be passed in growing order, as at returns the first entry that is long enough.
void ArrivalTimes::record(std::size_t length_after, std::chrono::milliseconds when) {
  chunks_.emplace_back(length_after, when);
}

// Gives the time at which the first end bytes had all arrived. With entries (10, 5 ms) and (25, 40
// ms), at(10) is 5 ms, at(12) is 40 ms and at(26) is empty.
std::optional<std::chrono::milliseconds> ArrivalTimes::at(std::size_t end) const {
  for (const auto& [length, when] : chunks_) {
    if (length >= end) {
      return when;
    }
  }
  return std::nullopt;
}

namespace {
std::optional<std::chrono::milliseconds> arrival(const std::string& text, const ArrivalTimes& times,
                                                 const std::string& needle) {
  // Looks at the first occurrence only and times its last byte: a 5-character needle found at 7
  // asks for at(12). Streams sent to files have no recorded times, so the result is then empty
  // even if the text is there.
  const auto at = text.find(needle);
  return at == std::string::npos ? std::nullopt : times.at(at + needle.size());
}
}  // namespace

std::optional<std::chrono::milliseconds> JvmOutcome::out_arrival(const std::string& needle) const {
  return arrival(out, out_times, needle);
}

std::optional<std::chrono::milliseconds> JvmOutcome::err_arrival(const std::string& needle) const {
  return arrival(err, err_times, needle);
}

std::vector<std::string> JvmOutcome::err_lines_starting(const std::string& prefix) const {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Each stream is cut to its first 20000 characters to keep a failure message readable.
std::string JvmOutcome::describe() const {
  std::ostringstream text;
  text << "exited " << exited << " code " << exit_code << " signal " << signal << " timed out "
       << timed_out << " after " << elapsed.count() << " ms\n--- stdout ---\n"
       << out.substr(0, 20000) << "\n--- stderr ---\n"
       << err.substr(0, 20000);
  return text.str();
}

// Counts without overlap, as the search resumes after each match: "aa" occurs once in "aaa". The
// needle must not be empty, or the search would not advance.
std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

bool has_jni_warning(const JvmOutcome& outcome) {
  for (const auto* stream : {&outcome.out, &outcome.err}) {
    if (stream->find("WARNING in native method") != std::string::npos ||
        stream->find("WARNING: JNI") != std::string::npos ||
        stream->find("FATAL ERROR in native method") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A directory that any user can read, holding a copy of the agent and of the program's classes.
ScratchDir readable_copy(const std::string& main_class) {
  namespace fs = std::filesystem;
  ScratchDir scratch;
  const fs::path dir = scratch.path();
  // Replaces the directory's mode with 0755. Other users need the execute bit to reach the files
  // inside, not only the read bit to list them.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(agent_path(), dir / "libtarnvik.so");
  fs::permissions(dir / "libtarnvik.so", fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  for (const auto& file : fs::directory_iterator(test_classes())) {
    // Matching by prefix brings nested classes along, such as Main$Inner.class for Main, and also
    // any other class whose name begins the same way.
    if (file.path().filename().string().starts_with(main_class)) {
      fs::copy_file(file.path(), dir / file.path().filename());
      fs::permissions(dir / file.path().filename(), fs::perms::others_read, fs::perm_options::add);
    }
  }
  return scratch;
}

// Tasks that the user already runs count against its process limit.
long tasks_of_user(uid_t uid) {
  namespace fs = std::filesystem;
  long tasks = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Entries that are not processes, and processes that ended meanwhile, have no status to open;
    // their loop reads no line and they add nothing.
    std::ifstream status(entry.path() / "status");
    bool owned = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Uid:")) {
        // The Uid line lists several ids and the first is the real one, which is the id that the
        // process limit is counted against.
        std::istringstream fields(line.substr(4));
        uid_t real = 0;
        fields >> real;
        owned = real == uid;
      } else if (owned && line.starts_with("Threads:")) {
        tasks += std::stol(line.substr(8));
      }
    }
  }
  return tasks;
}

// The result lies between 40000 and 59999: process 123456 gives 40000 + 3456 = 43456.
uid_t unprivileged_uid() {
  // Unknown to /etc/passwd, which does not matter to setuid; one per test process, so that
  // tests running side by side never share a process limit.
  return static_cast<uid_t>(40000 + getpid() % 20000);
}

// Takes whichever slot is free and otherwise tries them all again every 200 ms, with no time
// limit.
BigHeapSlot::BigHeapSlot() {
  // Three at once leave room for everything else the suite runs beside them.
  for (;;) {
    for (int slot = 0; slot < SLOTS; ++slot) {
      const std::string path = "/tmp/tarnvik-big-heap-slot-" + std::to_string(slot);
      // Close-on-exec keeps a JVM started meanwhile from inheriting the descriptor and holding the
      // lock past this object's life.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
        continue;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        return;
      }
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Waits for one particular slot. The lock call blocks, and is repeated when a signal interrupts
// it.
BigHeapSlot::BigHeapSlot(int slot) {
  const std::string path = "/tmp/tarnvik-big-heap-slot-" + std::to_string(slot);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Closing the descriptor releases the lock. The file stays in /tmp, which does no harm, because
// the lock and not the file's existence marks a slot as taken.
BigHeapSlot::~BigHeapSlot() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace tarnvik::jvmtest
