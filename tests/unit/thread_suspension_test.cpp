#include "env/thread_suspension.hpp"

#include <cstdint>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/agent_controller.hpp"
#include "env/virtual_threads.hpp"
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
    fake.install_capability_functions();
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

// JDK 21 and later: virtual threads are suspended all at once where the JVM grants their
// capability, the caller aside only when it is virtual itself (HotSpot refuses an except list
// with a platform thread in it); an older JVM is not asked for it.
TEST_F(ThreadSuspensionTest, VirtualThreadsAreSuspendedWhereTheJvmOffersTheirCapability) {
  struct Case {
    const char* name;
    jint version;
    bool offered;
    std::size_t caller;
    bool suspended;
  };
  fake.threads.push_back({.name = "virtual worker", .group = 1, .virtual_thread = true});
  fake.threads.push_back({.name = "virtual caller", .group = 1, .virtual_thread = true});
  const Case cases[] = {
      {"JDK 17", 0x30110000, true, 4, false},
      {"JDK 21, not offered", 0x30150000, false, 4, false},
      {"JDK 25, a platform thread calls", 0x30190000, true, 4, true},
      {"JDK 25, a virtual thread calls", 0x30190000, true, 7, true},
  };
  for (const auto& c : cases) {
    for (auto& thread : fake.threads) {
      thread.suspended = false;
    }
    fake.current_thread = c.caller;
    fake.held = {};
    fake.potential = {};
    fake.virtual_threads_suspended_except.reset();
    fake.version_number = c.version;
    if (c.offered) {
      set_can_support_virtual_threads(fake.potential);
    }
    ASSERT_TRUE(enable_thread_suspension(JvmTiEnv(fake.env()))) << c.name;
    EXPECT_EQ(fake.held.can_suspend, 1u) << c.name;
    EXPECT_EQ(can_support_virtual_threads(fake.held), c.suspended) << c.name;
    const auto done = suspend_application_threads(JvmTiEnv(fake.env()), jni.env());
    ASSERT_TRUE(done) << c.name << ": " << done.error().text();
    EXPECT_EQ(fake.threads[6].suspended, c.suspended) << c.name;
    EXPECT_FALSE(fake.threads[c.caller].suspended) << c.name;
    if (c.suspended) {
      ASSERT_TRUE(fake.virtual_threads_suspended_except.has_value()) << c.name;
      EXPECT_EQ(fake.virtual_threads_suspended_except->size(), c.caller == 7 ? 1u : 0u) << c.name;
    } else {
      EXPECT_FALSE(fake.virtual_threads_suspended_except.has_value()) << c.name;
    }
  }
}

TEST_F(ThreadSuspensionTest, AFailedVirtualSuspensionIsItsErrorAfterThePlatformThreadsStop) {
  fake.current_thread = 4;
  fake.version_number = 0x30190000;
  set_can_support_virtual_threads(fake.potential);
  ASSERT_TRUE(enable_thread_suspension(JvmTiEnv(fake.env())));
  fake.results["SuspendAllVirtualThreads"] = JVMTI_ERROR_OUT_OF_MEMORY;
  const auto done = suspend_application_threads(JvmTiEnv(fake.env()), jni.env());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "JVMTI SuspendAllVirtualThreads failed: 110");
  EXPECT_THAT(suspended(), ::testing::ElementsAre("main", "worker"));
}

// A thread suspended while it runs a native method stops when it calls back into the JVM, inside
// a JNI critical region perhaps (every Inflater and Deflater call), where it would keep every
// collection from running. It is let go, and suspended once it is back in Java code; one still
// in native code after the patience is left running. Waiting threads (Object.wait and
// Thread.sleep are native methods too) stay suspended throughout.
TEST_F(ThreadSuspensionTest, AThreadInNativeCodeIsSuspendedOnlyOnceItIsBackInJava) {
  fake.current_thread = 4;
  fake.threads.push_back(
      {.name = "inflater", .group = 1, .in_native_method = true, .leaves_native_after = 3});
  fake.threads.push_back({.name = "reader", .group = 1, .in_native_method = true});
  fake.threads.push_back({.name = "sleeper",
                          .group = 1,
                          .in_native_method = true,
                          .state = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_SLEEPING});
  // The patience outlasts the inflater's three looks on a busy machine under the sanitizers
  // (20 ms did not, once); the reader, which never leaves, takes all of it.
  const auto done = suspend_application_threads(JvmTiEnv(fake.env()), jni.env(),
                                                std::chrono::milliseconds(1000));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_THAT(suspended(), ::testing::ElementsAre("main", "worker", "inflater", "sleeper"));
  EXPECT_EQ(*done, 4);
  // Suspended only once it had left its native method.
  EXPECT_FALSE(fake.threads[6].in_native_method);
  EXPECT_TRUE(fake.threads[7].in_native_method);
}

// The capability is the bit that JDK 21's headers name after the sampled allocation events.
TEST(VirtualThreadsTest, TheCapabilityIsTheBitAfterSampledAllocationEvents) {
  jvmtiCapabilities capabilities{};
  set_can_support_virtual_threads(capabilities);
  jvmtiCapabilities before{};
  before.can_generate_sampled_object_alloc_events = 1;
  std::uint64_t bits[2]{};
  std::uint64_t before_bits[2]{};
  static_assert(sizeof bits == sizeof capabilities);
  std::memcpy(bits, &capabilities, sizeof bits);
  std::memcpy(before_bits, &before, sizeof before_bits);
  EXPECT_EQ(bits[1], 0u);
  EXPECT_EQ(before_bits[1], 0u);
  EXPECT_EQ(bits[0], before_bits[0] << 1);
  // The 45th capability of JDK 21's list, as its jvmti.h lays it out.
  EXPECT_EQ(bits[0], std::uint64_t{1} << 44);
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
    controller::AgentController controller(
        std::make_unique<Always>(), std::move(actions), report,
        controller::EndingRoom{JvmTiEnv(fake.env()), false, {}, nullptr});
    fake.requested = {};
    controller.on_oom(JniEnv(jni.env()), 0x3);
    EXPECT_EQ(fake.requested.can_suspend, 1u);
    const std::vector<std::string> expected =
        held_elsewhere ? std::vector<std::string>{} : std::vector<std::string>{"main", "worker"};
    EXPECT_EQ(seen.suspended_when_run, expected) << held_elsewhere;
    const std::vector<std::string> lines =
        held_elsewhere ? std::vector<std::string>{"WARNING: tarnvik could not suspend the "
                                                  "application's threads: JVMTI AddCapabilities "
                                                  "failed: 98; the diagnostics are taken while "
                                                  "they run\n"}
                       : std::vector<std::string>{};
    std::vector<std::string> warnings;
    for (const auto& line : report.writes) {
      if (line.starts_with("WARNING")) {
        warnings.push_back(line);
      }
    }
    EXPECT_EQ(warnings, lines) << held_elsewhere;
  }
}

}  // namespace
}  // namespace tarnvik::env
