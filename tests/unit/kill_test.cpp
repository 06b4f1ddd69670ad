#include "agentcontroller/kill.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "fakejvm/recording_output.hpp"

namespace tarnvik::agentcontroller {
namespace {

struct Exited {
  int status;
};

// Records what the action does to the process instead of doing it.
class RecordingProcess final : public Process {
 public:
  void send_signal(int signal) override { steps.push_back("signal " + std::to_string(signal)); }
  void pause(std::chrono::nanoseconds duration) override {
    steps.push_back("pause " + std::to_string(duration.count()) + "ns");
  }
  [[noreturn]] void exit_now(int status) override { throw Exited{status}; }
  std::vector<std::string> steps;
};

TEST(KillTest, AnnouncesSignalsAndPausesFiveSeconds) {
  fakejvm::RecordingOutput err;
  RecordingProcess process;
  Kill quit(SIGQUIT, err, process);

  for (const jint flags : {0x0, 0x3, 0x4}) {
    EXPECT_TRUE(quit.on_oom(env::JniEnv(nullptr), flags));
  }
  EXPECT_EQ(err.writes, std::vector<std::string>(3, "\ntarnvik killing current process\n"));
  EXPECT_EQ(process.steps[0], "signal 3");
  EXPECT_EQ(process.steps[1], "pause 5000000000ns");
  EXPECT_EQ(process.steps.size(), 6u);
}

TEST(KillTest, ASigkillThatDidNotEndTheProcessEndsItWithStatus137) {
  fakejvm::RecordingOutput err;
  RecordingProcess process;
  Kill kill(SIGKILL, err, process);
  try {
    (void)kill.on_oom(env::JniEnv(nullptr), 0x3);
    ADD_FAILURE() << "the action returned";
  } catch (const Exited& exited) {
    EXPECT_EQ(exited.status, 137);
  }
  EXPECT_EQ(process.steps, (std::vector<std::string>{"signal 9", "pause 5000000000ns"}));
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
}  // namespace tarnvik::agentcontroller
