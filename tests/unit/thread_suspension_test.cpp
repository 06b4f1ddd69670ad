#include "env/thread_suspension.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/agent_controller.hpp"
#include "fakejvm/fake_jni.hpp"
#include "fakejvm/fake_jvmti.hpp"
#include "fakejvm/recording_output.hpp"

namespace tarnvik::env {
namespace {

using fakejvm::FakeJvmti;

// HotSpot's groups: system at the top, main and the JDK's own groups below it.
class ThreadSuspensionTest : public ::testing::Test {
 public:
  ThreadSuspensionTest() {
    fake.install_thread_functions();
    jni.install_all();
    fake.thread_groups = {
        {"system", -1}, {"main", 0}, {"InnocuousThreadGroup", 0}, {"pool", 1}, {"main", 2}};
    fake.threads = {{"Signal Dispatcher", 0}, {"main", 1},    {"worker", 3},
                    {"Common-Cleaner", 2},    {"handler", 1}, {"impostor", 4}};
  }
  ~ThreadSuspensionTest() override {
    EXPECT_TRUE(fake.allocated.empty());
    EXPECT_EQ(jni.pending, nullptr);
    EXPECT_EQ(jni.open_local_frames, 0);
  }
  std::vector<std::string> suspended() const {
    std::vector<std::string> names;
    for (const auto& thread : fake.threads) {
      if (thread.suspended) {
        names.push_back(thread.name);
      }
    }
    return names;
  }

  FakeJvmti fake;
  fakejvm::FakeJni jni;
};

TEST_F(ThreadSuspensionTest, SuspendsTheApplicationButNotTheCallerNorTheJvmsOwnThreads) {
  fake.current_thread = 4;  // "handler" met the shortage
  const auto done = suspend_application_threads(JvmTiEnv(fake.env()), jni.env());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, 2);
  // "impostor" is in a group named main, but not the one below the top group.
  EXPECT_THAT(suspended(), ::testing::ElementsAre("main", "worker"));
  // The caller's own storage is as it was.
  EXPECT_EQ(fake.threads[4].storage, nullptr);
}

TEST_F(ThreadSuspensionTest, AThreadAlreadySuspendedIsNotCounted) {
  fake.threads[2].suspended = true;
  fake.current_thread = 0;
  const auto done = suspend_application_threads(JvmTiEnv(fake.env()), jni.env());
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 2);  // main and handler
}

TEST_F(ThreadSuspensionTest, AFailedListingIsItsErrorAndSuspendsNothing) {
  fake.results["GetAllThreads"] = JVMTI_ERROR_OUT_OF_MEMORY;
  const auto done = suspend_application_threads(JvmTiEnv(fake.env()), jni.env());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code(), JVMTI_ERROR_OUT_OF_MEMORY);
  EXPECT_THAT(suspended(), ::testing::IsEmpty());
  EXPECT_EQ(fake.threads[0].storage, nullptr);
}

// The ending asks for can_suspend only when it begins, and goes on without the suspension when
// another environment (a debugger) holds it.
TEST_F(ThreadSuspensionTest, TheEndingTakesCanSuspendWhenItBeginsAndGoesOnWithoutIt) {
  class Always final : public controller::Heuristic {
   public:
    bool on_oom() override { return true; }
  };
  class Probe final : public controller::Action {
   public:
    explicit Probe(ThreadSuspensionTest& test) : test_(test) {}
    Result<void> on_oom(env::JniEnv, jint) override {
      suspended_when_run = test_.suspended();
      return {};
    }
    std::string_view name() const override { return "Probe"; }
    std::vector<std::string> suspended_when_run{"not run"};

   private:
    ThreadSuspensionTest& test_;
  };
  fake.install_capability_functions();
  fake.current_thread = 4;
  for (const bool held_elsewhere : {false, true}) {
    for (auto& thread : fake.threads) {
      thread.suspended = false;
    }
    fake.results["AddCapabilities"] = held_elsewhere ? JVMTI_ERROR_NOT_AVAILABLE : JVMTI_ERROR_NONE;
    fakejvm::RecordingOutput report;
    std::vector<std::unique_ptr<controller::Action>> actions;
    auto probe = std::make_unique<Probe>(*this);
    Probe& seen = *probe;
    actions.push_back(std::move(probe));
    controller::AgentController controller(std::make_unique<Always>(), std::move(actions), report,
                                           controller::EndingRoom{JvmTiEnv(fake.env())});
    fake.requested = {};
    controller.on_oom(JniEnv(jni.env()), 0x3);
    EXPECT_EQ(fake.requested.can_suspend, 1u);
    const std::vector<std::string> expected =
        held_elsewhere ? std::vector<std::string>{} : std::vector<std::string>{"main", "worker"};
    EXPECT_EQ(seen.suspended_when_run, expected) << held_elsewhere;
  }
}

}  // namespace
}  // namespace tarnvik::env
