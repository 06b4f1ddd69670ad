#include "env/thread_suspension.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakejvm/fake_jni.hpp"
#include "fakejvm/fake_jvmti.hpp"

namespace tarnvik::env {
namespace {

using fakejvm::FakeJvmti;

// HotSpot's groups: system at the top, main and the JDK's own groups below it.
class ThreadSuspensionTest : public ::testing::Test {
 protected:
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

}  // namespace
}  // namespace tarnvik::env
