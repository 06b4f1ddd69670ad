/*
 * Checks the kill action by replacing the process it acts on with a recorder, so that the order of
 * asking, signalling, pausing and exiting can be compared as a list of strings. An exit becomes an
 * exception that the test catches. The last two tests use the real process instead: one changes
 * the SIGQUIT disposition and restores it, the other lets a child process be killed.
 */
#include "actions/kill.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "fakejvm/recording_output.hpp"
#include "process.hpp"

namespace tarnvik::actions {
namespace {

// Thrown in place of ending the process; carries the exit status to the test.
struct Exited {
  int status;
};

// Records what the action does to the process instead of doing it.
class RecordingProcess final : public Process {
 public:
  void send_signal(int signal) override { steps.push_back("signal " + std::to_string(signal)); }
  bool handles_signal(int signal) override {
    steps.push_back("asks " + std::to_string(signal));
    return handled;
  }
  void pause(std::chrono::nanoseconds duration) override {
    steps.push_back("pause " + std::to_string(duration.count()) + "ns");
  }
  bool is_namespace_init() override { return namespace_init; }
  void say(std::string_view text) override { steps.push_back("says " + std::string(text)); }
  // The function may not return, so it throws: control leaves the action just as an exit would,
  // and the test goes on in its catch block.
  [[noreturn]] void exit_now(int status) override { throw Exited{status}; }
  std::vector<std::string> steps;
  // By default a SIGQUIT handler exists and the process is not process 1; tests change these
  // before calling the action.
  bool handled = true;
  bool namespace_init = false;
};

TEST(KillTest, AnnouncesSignalsAndPausesFiveSeconds) {
  fakejvm::RecordingOutput err;
  RecordingProcess process;
  Kill quit(SIGQUIT, err, process);

  for (const jint flags : {0x0, 0x3, 0x4}) {
    EXPECT_TRUE(quit.on_oom(env::JniEnv(nullptr), flags));
  }
  // The text is written once per call, whatever the flags are.
  EXPECT_EQ(err.writes, std::vector<std::string>(3, "\ntarnvik killing current process\n"));
  // Signal 3 is SIGQUIT. The question precedes the signal because the answer decides whether it is
  // sent.
  EXPECT_EQ(process.steps[0], "asks 3");
  EXPECT_EQ(process.steps[1], "signal 3");
  EXPECT_EQ(process.steps[2], "pause 5000000000ns");
  // Three calls with three steps each make nine.
  EXPECT_EQ(process.steps.size(), 9u);
}

TEST(KillTest, ASigkillThatDidNotEndTheProcessEndsItWithStatus137) {
  fakejvm::RecordingOutput err;
  RecordingProcess process;
  Kill kill(SIGKILL, err, process);
  try {
    (void)kill.on_oom(env::JniEnv(nullptr), 0x3);
    ADD_FAILURE() << "the action returned";
  } catch (const Exited& exited) {
    // 137 is 128 + 9, the status a shell reports for a process ended by SIGKILL.
    EXPECT_EQ(exited.status, 137);
  }
  // No "asks 9" appears: SIGKILL can't be handled, so there is nothing to ask. The exit follows
  // the pause.
  EXPECT_EQ(process.steps, (std::vector<std::string>{"signal 9", "pause 5000000000ns"}));
}

TEST(KillTest, AsProcessOneTheSigkillIsFollowedAtOnceByStatus137) {
  fakejvm::RecordingOutput err;
  RecordingProcess process;
  process.namespace_init = true;
  Kill kill(SIGKILL, err, process);
  try {
    (void)kill.on_oom(env::JniEnv(nullptr), 0x3);
    ADD_FAILURE() << "the action returned";
  } catch (const Exited& exited) {
    EXPECT_EQ(exited.status, 137);
  }
  // No pause: the kernel dropped the signal, nothing would come of waiting.
  EXPECT_EQ(process.steps, (std::vector<std::string>{"signal 9"}));
  EXPECT_EQ(err.writes, std::vector<std::string>{"\ntarnvik killing current process\n"});

  // SIGQUIT is the JVM's to handle: its pause stays, process 1 or not.
  process.steps.clear();
  // Shares the recorder, whose namespace_init is still true.
  Kill quit(SIGQUIT, err, process);
  EXPECT_TRUE(quit.on_oom(env::JniEnv(nullptr), 0x3));
  EXPECT_EQ(process.steps, (std::vector<std::string>{"asks 3", "signal 3", "pause 5000000000ns"}));
}

TEST(KillTest, WithoutAHandlerForSigquitItSaysSoAndOnlyPauses) {
  fakejvm::RecordingOutput err;
  RecordingProcess process;
  process.handled = false;
  Kill quit(SIGQUIT, err, process);

  // SIGQUIT's default action would end the process, so it is not sent; the action still returns
  // true after its pause.
  EXPECT_TRUE(quit.on_oom(env::JniEnv(nullptr), 0x3));
  EXPECT_EQ(err.writes, (std::vector<std::string>{"\ntarnvik killing current process\n",
                                                  std::string(NO_SIGQUIT_HANDLER)}));
  EXPECT_EQ(process.steps, (std::vector<std::string>{"asks 3", "pause 5000000000ns"}));
}

struct DispositionCase {
  const char* name;
  void (*handler)(int);
};

extern "C" void quit_handler(int) {}

TEST(KillTest, TheRealProcessKnowsWhetherSigquitHasAHandler) {
  // Neither the default nor ignoring counts as a handler; a function does.
  const DispositionCase cases[] = {
      {"default", SIG_DFL}, {"ignored", SIG_IGN}, {"a handler", &quit_handler}};
  // The disposition belongs to the whole test process, so it is saved here and put back after the
  // loop.
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGQUIT, nullptr, &saved), 0);
  for (const auto& c : cases) {
    struct sigaction action {};
    action.sa_handler = c.handler;
    ASSERT_EQ(sigaction(SIGQUIT, &action, nullptr), 0);
    EXPECT_EQ(this_process().handles_signal(SIGQUIT), c.handler == &quit_handler) << c.name;
  }
  ASSERT_EQ(sigaction(SIGQUIT, &saved, nullptr), 0);
}

TEST(KillTest, TheRealProcessReceivesTheSignal) {
  // In a death-test child: the action signals its own process, which ends during the pause.
  EXPECT_EXIT(
      {
        fakejvm::RecordingOutput err;
        Kill kill(SIGTERM, err);
        (void)kill.on_oom(env::JniEnv(nullptr), 0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace tarnvik::actions
