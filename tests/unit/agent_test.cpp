#include "agent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <thread>

#include "controller/watchdog.hpp"
#include "env/jvmti_env.hpp"
#include "fakejvm/fake_jni.hpp"
#include "fakejvm/fake_jvmti.hpp"
#include "fakejvm/fake_management.hpp"
#include "fakejvm/fake_vm.hpp"
#include "fakejvm/recording_output.hpp"

namespace tarnvik {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class AgentOnLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_loads();
    jvmti.install_event_functions();
    jvmti.install_capability_functions();
    vm.install_get_env(jvmti.env());
  }
  jint load(const char* options) {
    std::string text = options == nullptr ? "" : options;
    return agent_on_load(vm.vm(), options == nullptr ? nullptr : text.data(), Streams{out, err});
  }
  // Delivers an event the way the JVM does: through the record handed to SetEventCallbacks.
  void deliver(jint flags) {
    ASSERT_NE(jvmti.callbacks.ResourceExhausted, nullptr);
    jvmti.callbacks.ResourceExhausted(jvmti.env(), nullptr, flags, nullptr, "Java heap space");
  }

  fakejvm::FakeJvmti jvmti;
  fakejvm::FakeVm vm;
  fakejvm::RecordingOutput out;
  fakejvm::RecordingOutput err;
};

TEST_F(AgentOnLoadTest, LoadsWithDefaultsAndRegistersTheHandlerLast) {
  EXPECT_EQ(load(nullptr), JNI_OK);
  EXPECT_EQ(vm.version_asked, 0x30010201);
  // The GC overhead measurement and the direct memory watch are on by default: their events
  // come before the record, which carries their trampolines.
  EXPECT_THAT(
      jvmti.calls,
      ElementsAre("GetCapabilities", "AddCapabilities", "SetEventNotificationMode",
                  "SetEventNotificationMode", "GetCapabilities", "AddCapabilities",
                  "SetEventNotificationMode", "SetEventCallbacks", "SetEventNotificationMode",
                  "SetEventNotificationMode", "SetEventNotificationMode"));
  EXPECT_THAT(
      jvmti.enabled_events,
      ElementsAre(JVMTI_EVENT_GARBAGE_COLLECTION_START, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH,
                  JVMTI_EVENT_NATIVE_METHOD_BIND, JVMTI_EVENT_RESOURCE_EXHAUSTED,
                  JVMTI_EVENT_VM_INIT, JVMTI_EVENT_VM_DEATH));
  EXPECT_EQ(jvmti.requested.can_generate_garbage_collection_events, 1u);
  EXPECT_EQ(jvmti.requested.can_generate_native_method_bind_events, 1u);
  EXPECT_NE(jvmti.callbacks.NativeMethodBind, nullptr);
  EXPECT_EQ(env::EVENT_CALLBACKS.resource_exhausted.load(), &resource_exhausted);
  EXPECT_EQ(env::EVENT_CALLBACKS.vm_init.load(), &vm_init);
  EXPECT_EQ(env::EVENT_CALLBACKS.vm_death.load(), &vm_death);
  EXPECT_TRUE(err.writes.empty());
}

TEST_F(AgentOnLoadTest, CountDirectMemoryOffAsksForNoBindEvents) {
  EXPECT_EQ(load("countDirectMemory=0,gcOverheadPercent=0,printMemoryUsage=0"), JNI_OK);
  EXPECT_THAT(jvmti.calls, ElementsAre("SetEventCallbacks", "SetEventNotificationMode",
                                       "SetEventNotificationMode", "SetEventNotificationMode"));
  EXPECT_THAT(jvmti.enabled_events, ElementsAre(80, 50, 51));
}

TEST_F(AgentOnLoadTest, AFailedBindCapabilityRefusesTheLoadWithItsCode) {
  jvmti.results["AddCapabilities"] = JVMTI_ERROR_NOT_AVAILABLE;
  EXPECT_EQ(load(nullptr), JVMTI_ERROR_NOT_AVAILABLE);
  EXPECT_TRUE(err.writes.empty());
}

TEST_F(AgentOnLoadTest, TheGcOverheadOptionsRegisterTheGcEventsBeforeTheRecord) {
  EXPECT_EQ(load("gcOverheadPercent=90,gcOverheadWindow=30"), JNI_OK);
  EXPECT_THAT(
      jvmti.calls,
      ElementsAre("GetCapabilities", "AddCapabilities", "SetEventNotificationMode",
                  "SetEventNotificationMode", "GetCapabilities", "AddCapabilities",
                  "SetEventNotificationMode", "SetEventCallbacks", "SetEventNotificationMode",
                  "SetEventNotificationMode", "SetEventNotificationMode"));
  EXPECT_THAT(jvmti.enabled_events, ElementsAre(81, 82, 67, 80, 50, 51));
  EXPECT_EQ(jvmti.requested.can_generate_garbage_collection_events, 1u);
  EXPECT_NE(jvmti.callbacks.GarbageCollectionStart, nullptr);
  EXPECT_NE(jvmti.callbacks.GarbageCollectionFinish, nullptr);
  EXPECT_TRUE(err.writes.empty());

  // A later load that turns it off stops the measuring: its record has no GC entries, and the
  // earlier environment has no callbacks left at all.
  jvmti.calls.clear();
  fakejvm::FakeJvmti second;
  second.install_event_functions();
  second.install_capability_functions();
  vm.install_get_env(second.env());
  EXPECT_EQ(load("gcOverheadPercent=0,printMemoryUsage=0"), JNI_OK);
  EXPECT_EQ(second.callbacks.GarbageCollectionStart, nullptr);
  EXPECT_THAT(jvmti.calls, ElementsAre("SetEventCallbacks"));
  EXPECT_EQ(jvmti.callbacks.GarbageCollectionStart, nullptr);
  EXPECT_EQ(jvmti.callbacks.GarbageCollectionFinish, nullptr);
  env::EVENT_CALLBACKS.gc_env.store(nullptr);
}

TEST_F(AgentOnLoadTest, AFailedGcCapabilityRefusesTheLoadWithItsCode) {
  jvmti.results["AddCapabilities"] = JVMTI_ERROR_NOT_AVAILABLE;
  EXPECT_EQ(load("gcOverheadPercent=90"), JVMTI_ERROR_NOT_AVAILABLE);
  EXPECT_TRUE(err.writes.empty());
}

// java.lang.Thread and java.lang.Runtime as far as the exit hook needs them: the hooks added
// are kept in `hooks`.
struct FakeRuntime {
  explicit FakeRuntime(fakejvm::FakeJni& jni)
      : thread_class(jni.define_class("java/lang/Thread")),
        runtime_class(jni.define_class("java/lang/Runtime")),
        runtime(jni.new_object(runtime_class)) {
    jni.define_method(
        thread_class, "<init>", "(Ljava/lang/String;)V",
        [](fakejvm::FakeJni&, jobject, const std::vector<jvalue>&) { return jvalue{}; });
    jni.define_static_method(runtime_class, "getRuntime", "()Ljava/lang/Runtime;",
                             fakejvm::FakeJni::returns_object(runtime));
    jni.define_method(runtime_class, "maxMemory", "()J",
                      [this](fakejvm::FakeJni&, jobject, const std::vector<jvalue>&) {
                        jvalue result{};
                        result.j = max_memory;
                        return result;
                      });
    jni.define_method(runtime_class, "addShutdownHook", "(Ljava/lang/Thread;)V",
                      [this](fakejvm::FakeJni&, jobject, const std::vector<jvalue>& arguments) {
                        hooks.push_back(arguments.at(0).l);
                        return jvalue{};
                      });
  }
  jclass thread_class;
  jclass runtime_class;
  jobject runtime;
  std::vector<jobject> hooks;
  jlong max_memory = jlong{1} << 30;
};

// VMInit through the record handed to SetEventCallbacks, on a JNI world with memory beans. The
// GC overhead thread and the one that judges threads' deaths, on by default, would wait for
// their work on the test's own thread when run_agent_threads runs them: these tests, of the
// preparation, turn them off.
constexpr const char* NO_GC_THREAD = "gcOverheadPercent=0,endOnThreadDeath=0";

class AgentVmInitTest : public AgentOnLoadTest {
 protected:
  void SetUp() override {
    AgentOnLoadTest::SetUp();
    jni.install_all();
    jvmti.install_agent_threads();
    jvmti.install_thread_functions();
    management.add_pool("Metaspace", {0, 1, 2, 3});
  }
  // VMInit, then the threads it started.
  void deliver_vm_init() {
    ASSERT_NE(jvmti.callbacks.VMInit, nullptr);
    jvmti.callbacks.VMInit(jvmti.env(), jni.env(), nullptr);
    jvmti.run_agent_threads(jni.env());
  }
  void TearDown() override { fakejvm::expect_jni_clean(jni); }

  fakejvm::FakeJni jni;
  fakejvm::FakeManagement management{jni};
  FakeRuntime runtime{jni};
};

TEST_F(AgentVmInitTest, VmInitPreparesTheActionsOnceAndPrintsNothing) {
  ASSERT_EQ(load(NO_GC_THREAD), JNI_OK);
  deliver_vm_init();
  auto& get_pools = jni.method(management.factory, "getMemoryPoolMXBeans", "()Ljava/util/List;");
  auto& get_max = jni.method(management.usage_class, "getMax", "()J");
  EXPECT_EQ(get_pools.calls, 1);
  EXPECT_EQ(get_max.calls, 3);

  deliver_vm_init();

  EXPECT_EQ(get_pools.calls, 1);
  EXPECT_EQ(get_max.calls, 3);
  EXPECT_TRUE(out.writes.empty());
  EXPECT_TRUE(err.writes.empty());
}

// The application's start-up does not wait for the classes and the reserve: VMInit only starts
// the thread that prepares them. Where the JVM cannot start it, VMInit prepares them itself.
TEST_F(AgentVmInitTest, ThePreparationRunsOnAThreadOfItsOwnOrElseInVmInit) {
  ASSERT_EQ(load(NO_GC_THREAD), JNI_OK);
  auto& get_pools = jni.method(management.factory, "getMemoryPoolMXBeans", "()Ljava/util/List;");
  jvmti.callbacks.VMInit(jvmti.env(), jni.env(), nullptr);
  EXPECT_EQ(get_pools.calls, 0);
  ASSERT_EQ(jvmti.agent_threads.size(), 1u);
  jvmti.run_agent_threads(jni.env());
  EXPECT_EQ(get_pools.calls, 1);
  EXPECT_EQ(runtime.hooks.size(), 1u);
  // The reserve's thread, which the first preparation in the process starts; not run here.
  EXPECT_LE(jvmti.agent_threads.size(), 1u);
  jvmti.agent_threads.clear();

  // A heap small enough to be filled before the preparation is done, or no thread to be had.
  for (const bool small_heap : {true, false}) {
    forget_loads();
    runtime.hooks.clear();
    runtime.max_memory = small_heap ? jlong{64} << 20 : jlong{1} << 30;
    jvmti.results["RunAgentThread"] = small_heap ? JVMTI_ERROR_NONE : JVMTI_ERROR_OUT_OF_MEMORY;
    const int pools_before = get_pools.calls;
    ASSERT_EQ(load(NO_GC_THREAD), JNI_OK);
    jvmti.callbacks.VMInit(jvmti.env(), jni.env(), nullptr);
    EXPECT_TRUE(jvmti.agent_threads.empty()) << small_heap;
    EXPECT_EQ(get_pools.calls, pools_before + 1) << small_heap;
    EXPECT_EQ(runtime.hooks.size(), 1u) << small_heap;
  }
  EXPECT_TRUE(err.writes.empty());
}

// The exit hook is there whatever the actions: an exit asked for during any ending waits for it.
TEST_F(AgentVmInitTest, VmInitRegistersOneExitHookAndListensForItsStart) {
  ASSERT_EQ(load("printMemoryUsage=0,gcOverheadPercent=0,endOnThreadDeath=0"), JNI_OK);
  deliver_vm_init();
  deliver_vm_init();
  ASSERT_EQ(runtime.hooks.size(), 1u);
  EXPECT_THAT(jvmti.enabled_events, ::testing::Contains(JVMTI_EVENT_THREAD_START));
  // Before any ending, the hook's start, or any other thread's, goes on at once.
  ASSERT_NE(jvmti.callbacks.ThreadStart, nullptr);
  jvmti.callbacks.ThreadStart(jvmti.env(), jni.env(), static_cast<jthread>(runtime.hooks[0]));
  jvmti.callbacks.ThreadStart(jvmti.env(), jni.env(), static_cast<jthread>(runtime.runtime));
}

TEST_F(AgentVmInitTest, WithoutTheExitHookVmInitPrintsNothingAndLeavesNothingPending) {
  // Registered once the JVM has begun to exit.
  jni.method(runtime.runtime_class, "addShutdownHook", "(Ljava/lang/Thread;)V").body =
      fakejvm::FakeJni::raises("java/lang/IllegalStateException", "Shutdown in progress");
  ASSERT_EQ(load("printMemoryUsage=0,gcOverheadPercent=0,endOnThreadDeath=0"), JNI_OK);
  deliver_vm_init();
  EXPECT_TRUE(runtime.hooks.empty());
  EXPECT_THAT(jvmti.enabled_events, ::testing::Not(::testing::Contains(JVMTI_EVENT_THREAD_START)));
  EXPECT_TRUE(err.writes.empty());
}

using AgentVmInitDeathTest = AgentVmInitTest;

// Once the ending has begun, the hook's thread, which the JVM starts and waits for on exit,
// waits for the ending; here the watchdog ends the process.
TEST_F(AgentVmInitDeathTest, TheExitHookStartedDuringTheEndingWaitsForIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (load("printMemoryUsage=0,killDeadline=1,gcOverheadPercent=0,endOnThreadDeath=0") !=
            JNI_OK) {
          std::_Exit(1);
        }
        deliver_vm_init();
        controller::process_watchdog().arm();
        jvmti.callbacks.ThreadStart(jvmti.env(), jni.env(),
                                    static_cast<jthread>(runtime.hooks.at(0)));
        std::_Exit(42);
      },
      ::testing::ExitedWithCode(137), "killDeadline of 1 seconds passed");
}

// Natives bound before the watch could see them (none here) are unbound at VMInit, so that
// their next call binds them through it; without the watch nothing is unbound.
TEST_F(AgentVmInitTest, VmInitUnbindsTheNativesTheDirectMemoryWatchHasNotBound) {
  ASSERT_EQ(load("printMemoryUsage=0,gcOverheadPercent=0,endOnThreadDeath=0"), JNI_OK);
  deliver_vm_init();
  EXPECT_THAT(jni.unbound_natives, ElementsAre("java/lang/Throwable", "java/lang/Runtime"));
  EXPECT_TRUE(err.writes.empty());
}

TEST_F(AgentVmInitTest, AShortageRaisedWhilePreparingReturnsAtOnce) {
  ASSERT_EQ(load("count=5,gcOverheadPercent=0,endOnThreadDeath=0"), JNI_OK);
  // The preparation's own Java call runs out of heap: the JVM posts the event on this thread
  // while the handler holds the lock, then throws.
  jni.method(management.factory, "getMemoryPoolMXBeans", "()Ljava/util/List;").body =
      [this](fakejvm::FakeJni& world, jobject, const std::vector<jvalue>&) {
        deliver(0x3);
        world.raise("java/lang/OutOfMemoryError", "Java heap space");
        return jvalue{};
      };
  deliver_vm_init();  // would wait for ever on its own lock if the nested event took it
  EXPECT_TRUE(err.writes.empty());
  EXPECT_TRUE(out.writes.empty());

  // The thread handles its later events as usual.
  deliver(0x3);
  EXPECT_EQ(err.writes.at(1), "ResourceExhausted! (1/5)\n");
}

// A preparation stuck on its own thread (a FIFO it opens, a listener that never answers, a lock
// an application thread holds) holds an event no longer than the patience: the event goes on
// without it, says so once, and later events do not wait again.
TEST_F(AgentVmInitTest, AnEventWaitsForAStuckPreparationNoLongerThanThePatience) {
  set_preparation_patience(std::chrono::milliseconds(200));
  ASSERT_EQ(load("count=5,heapReserve=0,gcOverheadPercent=0,endOnThreadDeath=0"), JNI_OK);
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  jni.method(management.factory, "getMemoryPoolMXBeans", "()Ljava/util/List;").body =
      [&](fakejvm::FakeJni&, jobject, const std::vector<jvalue>&) {
        std::unique_lock held(lock);
        entered = true;
        changed.notify_all();
        changed.wait(held, [&] { return released; });
        return jvalue{.l = management.pool_list};
      };
  jvmti.callbacks.VMInit(jvmti.env(), jni.env(), nullptr);
  std::thread preparation([&] { jvmti.run_agent_threads(jni.env()); });
  {
    std::unique_lock held(lock);
    changed.wait(held, [&] { return entered; });
  }
  // Events come on threads of their own, as on the JVM's.
  const auto event = [&] {
    auto handled = std::async(std::launch::async, [&] { deliver(0x3); });
    return handled.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  const bool first = event();
  const bool second = event();

  {
    const std::lock_guard held(lock);
    released = true;
    changed.notify_all();
  }
  preparation.join();
  set_preparation_patience(PREPARATION_PATIENCE);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  const std::string heap_event =
      "\nResource exhaustion event: the JVM was unable to allocate memory from the heap.\n";
  EXPECT_THAT(
      err.writes,
      ElementsAre("WARNING: tarnvik's preparation did not finish within 1 s (at PoolStats); "
                  "the events go on without it\n",
                  heap_event, "ResourceExhausted! (1/5)\n",
                  "\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n", heap_event,
                  "ResourceExhausted! (2/5)\n",
                  "\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n"));
  // The preparation returned and let the lock go: the next event takes it as usual.
  err.writes.clear();
  EXPECT_TRUE(event());
  EXPECT_EQ(err.writes.at(1), "ResourceExhausted! (3/5)\n");
}

TEST_F(AgentOnLoadTest, AFailedGetEnvIsOneLineAndMinusOne) {
  vm.get_env_result = JNI_EVERSION;
  EXPECT_EQ(load("count=1"), JNI_ERR);
  EXPECT_THAT(err.writes, ElementsAre("ERROR: GetEnv failed: -3\n"));
  EXPECT_TRUE(jvmti.calls.empty());
}

TEST_F(AgentOnLoadTest, AnOptionsFaultRefusesTheLoadWithOneLineBeforeAnyRegistration) {
  const std::pair<const char*, const char*> cases[] = {
      {"time=soon", "ERROR: not a number: time=soon\n"},
      {"count=18446744073709551615", "ERROR: count is too large: at most 1000000\n"},
      {"gcOverheadPercent=100", "ERROR: gcOverheadPercent is too large: at most 99\n"},
      {"heapDumpPath=/d/%Q",
       "ERROR: failed to resolve heap dump directory /d/%Q: parse error: invalid format "
       "specifier: %Q\n"},
  };
  for (const auto& [options, line] : cases) {
    err.writes.clear();
    EXPECT_EQ(load(options), JNI_ERR) << options;
    EXPECT_THAT(err.writes, ElementsAre(line)) << options;
    EXPECT_TRUE(jvmti.calls.empty()) << options;
  }
}

TEST_F(AgentOnLoadTest, AFailedJvmtiCallReturnsItsCodeAndWritesNothing) {
  // The first of the record's events; the bind events came before.
  jvmti.results_at[{"SetEventNotificationMode", 2}] = JVMTI_ERROR_WRONG_PHASE;
  EXPECT_EQ(load("count=9,gcOverheadPercent=0,printMemoryUsage=0"), JVMTI_ERROR_WRONG_PHASE);
  EXPECT_TRUE(err.writes.empty());
  // The controller stays stored and the handler recorded: a later event still reaches it.
  EXPECT_EQ(env::EVENT_CALLBACKS.resource_exhausted.load(), &resource_exhausted);
  deliver(0x3);
  EXPECT_EQ(err.writes.at(1), "ResourceExhausted! (1/9)\n");
}

TEST_F(AgentOnLoadTest, ASecondLoadReplacesTheControllerAndSilencesTheFirstEnvironment) {
  ASSERT_EQ(load("count=5,gcOverheadPercent=0,printMemoryUsage=0"), JNI_OK);
  fakejvm::FakeJvmti second;
  second.install_event_functions();
  second.install_capability_functions();
  vm.install_get_env(second.env());
  ASSERT_EQ(load("count=7,gcOverheadPercent=0,printMemoryUsage=0"), JNI_OK);

  // The first environment has no callbacks left: the JVM posts to the second only.
  EXPECT_THAT(jvmti.calls, ElementsAre("GetCapabilities", "AddCapabilities",
                                       "SetEventNotificationMode", "SetEventCallbacks",
                                       "SetEventNotificationMode", "SetEventNotificationMode",
                                       "SetEventNotificationMode", "SetEventCallbacks"));
  EXPECT_EQ(jvmti.callbacks.ResourceExhausted, nullptr);
  EXPECT_EQ(jvmti.callbacks.VMInit, nullptr);
  ASSERT_NE(second.callbacks.ResourceExhausted, nullptr);
  second.callbacks.ResourceExhausted(second.env(), nullptr, 0x3, nullptr, "Java heap space");
  EXPECT_THAT(err.writes,
              ElementsAre(std::string(LOADED_TWICE),
                          "\nResource exhaustion event: the JVM was unable to allocate memory "
                          "from the heap.\n",
                          "ResourceExhausted! (1/7)\n",
                          "\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n"));
}

TEST_F(AgentOnLoadTest, AMissingGetEnvIsAFatalStop) {
  vm.table.GetEnv = nullptr;
  EXPECT_DEATH((void)load(nullptr), "^GetEnv function not found\n$");
}

// Raises a nested event on the handling thread from inside the first one, as an action whose
// own Java call runs out of heap would.
class ReenteringOutput final : public Output {
 public:
  explicit ReenteringOutput(jvmtiEventResourceExhausted* trampoline) : trampoline_(trampoline) {}
  Result<void> write(std::string_view text) override {
    writes.emplace_back(text);
    if (!nested_) {
      nested_ = true;
      (*trampoline_)(nullptr, nullptr, 0x3, nullptr, nullptr);
    }
    return {};
  }
  std::vector<std::string> writes;

 private:
  jvmtiEventResourceExhausted* trampoline_;
  bool nested_ = false;
};

TEST_F(AgentOnLoadTest, ANestedEventOnTheHandlingThreadReturnsAtOnce) {
  ReenteringOutput reentering(&jvmti.callbacks.ResourceExhausted);
  std::string options = "count=3";
  ASSERT_EQ(agent_on_load(vm.vm(), options.data(), Streams{out, reentering}), JNI_OK);
  deliver(0x2);  // would wait for ever on its own lock if the nested event took it
  EXPECT_THAT(reentering.writes,
              ElementsAre(StartsWith("\nResource exhaustion event"), "ResourceExhausted! (1/3)\n"));
}

// Throws on its first write, as only native memory running out could, then records.
class ThrowingOnceOutput final : public Output {
 public:
  Result<void> write(std::string_view text) override {
    if (!thrown_) {
      thrown_ = true;
      throw std::bad_alloc();
    }
    writes.emplace_back(text);
    return {};
  }
  std::vector<std::string> writes;

 private:
  bool thrown_ = false;
};

TEST_F(AgentOnLoadTest, AnEventThatThrowsGivesOneLineOnTheInjectedStreamAndNoUnwinding) {
  ThrowingOnceOutput throwing;
  std::string options = "count=3";
  ASSERT_EQ(agent_on_load(vm.vm(), options.data(), Streams{out, throwing}), JNI_OK);
  deliver(0x2);
  EXPECT_THAT(throwing.writes,
              ElementsAre("ERROR: tarnvik could not handle a resource exhaustion event\n"));
  // The next event is handled as usual; the one that threw was counted, since the count comes
  // before the event's first line.
  deliver(0x2);
  EXPECT_EQ(throwing.writes.back(), "ResourceExhausted! (2/3)\n");
}

// Records whole writes from any thread, to see whether two events interleave.
class SharedOutput final : public Output {
 public:
  Result<void> write(std::string_view text) override {
    std::this_thread::yield();
    const std::scoped_lock held(lock_);
    writes.emplace_back(text);
    return {};
  }
  std::vector<std::string> writes;

 private:
  std::mutex lock_;
};

TEST_F(AgentOnLoadTest, EventsFromManyThreadsAreHandledOneAtATime) {
  SharedOutput shared;
  std::string options = "count=1000";
  ASSERT_EQ(agent_on_load(vm.vm(), options.data(), Streams{out, shared}), JNI_OK);
  constexpr int THREADS = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([this] { deliver(0x2); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  ASSERT_EQ(shared.writes.size(), 2u * THREADS);
  for (int i = 0; i < THREADS; ++i) {
    EXPECT_THAT(shared.writes[2 * i], StartsWith("\nResource exhaustion event"));
    EXPECT_EQ(shared.writes[2 * i + 1],
              "ResourceExhausted! (" + std::to_string(i + 1) + "/1000)\n");
  }
}

}  // namespace
}  // namespace tarnvik
