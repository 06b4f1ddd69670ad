/*
 * Runs JvmTiEnv against a fake JVMTI function table that logs call names, keeps the arguments and
 * returns an error where a test sets one. Two paths are followed: setup, where capabilities are
 * added, the callback record is installed and events are enabled, and delivery, where a trampoline
 * is called directly and must reach the handler stored in EVENT_CALLBACKS. EVENT_CALLBACKS and the
 * recorders in this namespace are globals that outlive a test, so the fixture resets the recorders
 * and tests that depend on a missing handler null it themselves.
 */
#include "env/jvmti_env.hpp"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakejvm/fake_jvmti.hpp"
#include "missing_function.hpp"

namespace tarnvik::env {
namespace {

using fakejvm::FakeJvmti;
using ::testing::ElementsAre;

// What a handler received last, and how often it ran. The flags start at -1 so that an event
// carrying flags 0 differs from no event.
struct Seen {
  jvmtiEnv* jvmti = nullptr;
  JNIEnv* jni = nullptr;
  jint flags = -1;
  int calls = 0;
};
Seen seen;
void record_handler(jvmtiEnv* jvmti, JNIEnv* jni, jint flags) noexcept {
  // The old count is read before the assignment replaces the record, so the first event turns
  // calls from 0 into 1.
  seen = Seen{jvmti, jni, flags, seen.calls + 1};
}
Seen seen_vm_init;
void record_vm_init(jvmtiEnv* jvmti, JNIEnv* jni) noexcept {
  // VMInit carries no flags, so 0 fills that field.
  seen_vm_init = Seen{jvmti, jni, 0, seen_vm_init.calls + 1};
}

class JvmTiEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is filled after jvmti was constructed from the same environment.
    fake.install_event_functions();
    fake.install_capability_functions();
    seen = {};
    seen_vm_init = {};
  }
  FakeJvmti fake;
  // Declared after fake because its initializer calls fake.env(); members are constructed in
  // declaration order.
  JvmTiEnv jvmti{fake.env()};
};

TEST_F(JvmTiEnvTest, RegistersTheTrampolinesForResourceExhaustedAndVmInitOnAllThreads) {
  ASSERT_TRUE(jvmti.register_event_handlers(&record_handler, &record_vm_init));

  // The callback record goes in before the first event is enabled, so no event can arrive while
  // its entry is still null. SetEventNotificationMode takes one event per call, hence twice.
  EXPECT_THAT(fake.calls, ElementsAre("SetEventCallbacks", "SetEventNotificationMode",
                                      "SetEventNotificationMode"));
  // 280 bytes are 35 function pointers of eight bytes each.
  EXPECT_EQ(fake.callbacks_size, 280);
  EXPECT_EQ(fake.callbacks.ResourceExhausted, &resource_exhausted);
  EXPECT_EQ(fake.callbacks.VMInit, &vm_init);
  // Every other entry of the record stays null.
  jvmtiEventCallbacks only_these{};
  only_these.VMInit = &vm_init;
  only_these.ResourceExhausted = &resource_exhausted;
  // Comparing the raw bytes also catches an entry that no expectation names.
  EXPECT_EQ(std::memcmp(&fake.callbacks, &only_these, 280), 0);
  EXPECT_EQ(fake.mode, JVMTI_ENABLE);
  // 80 is ResourceExhausted and 50 is VMInit, in the order they are enabled.
  EXPECT_THAT(fake.enabled_events, ElementsAre(80, 50));
  // A null thread makes JVMTI enable the event globally instead of for one thread.
  EXPECT_EQ(fake.thread, nullptr);
  // The JVM sees the trampolines alone; the handlers they forward to are kept in EVENT_CALLBACKS.
  EXPECT_EQ(EVENT_CALLBACKS.resource_exhausted.load(), &record_handler);
  EXPECT_EQ(EVENT_CALLBACKS.vm_init.load(), &record_vm_init);
}

int gc_starts = 0;
int gc_finishes = 0;
void count_gc_start(jvmtiEnv*) noexcept {
  ++gc_starts;
}
void count_gc_finish(jvmtiEnv*) noexcept {
  ++gc_finishes;
}

TEST_F(JvmTiEnvTest, GarbageCollectionEventsAddTheirCapabilityAndGoIntoTheRecord) {
  // A capability held beforehand must reappear in the request, as the check of can_tag_objects
  // below shows.
  fake.held.can_tag_objects = 1;
  ASSERT_TRUE(jvmti.on_garbage_collection(&count_gc_start, &count_gc_finish));
  // SetEventCallbacks is absent: this call enables the events but installs no record. The
  // trampolines reach the JVM with the later register_event_handlers, so that call has to follow
  // this one.
  EXPECT_THAT(fake.calls, ElementsAre("GetCapabilities", "AddCapabilities",
                                      "SetEventNotificationMode", "SetEventNotificationMode"));
  EXPECT_EQ(fake.requested.can_generate_garbage_collection_events, 1u);
  EXPECT_EQ(fake.requested.can_tag_objects, 1u);
  // 81 is the start of a collection and 82 its finish.
  EXPECT_THAT(fake.enabled_events, ElementsAre(81, 82));
  EXPECT_EQ(fake.thread, nullptr);

  ASSERT_TRUE(jvmti.register_event_handlers(&record_handler, &record_vm_init));
  ASSERT_EQ(fake.callbacks.GarbageCollectionStart, &garbage_collection_start);
  ASSERT_EQ(fake.callbacks.GarbageCollectionFinish, &garbage_collection_finish);
  gc_starts = gc_finishes = 0;
  // Called through the installed record, as the JVM would, so both the entry and the forwarding
  // are tested.
  fake.callbacks.GarbageCollectionStart(fake.env());
  fake.callbacks.GarbageCollectionFinish(fake.env());
  EXPECT_EQ(gc_starts, 1);
  EXPECT_EQ(gc_finishes, 1);
  // An environment of an earlier load is not heard: each collection counts once.
  FakeJvmti earlier;
  fake.callbacks.GarbageCollectionStart(earlier.env());
  fake.callbacks.GarbageCollectionFinish(earlier.env());
  EXPECT_EQ(gc_starts, 1);
  EXPECT_EQ(gc_finishes, 1);
  // EVENT_CALLBACKS outlives the fixture's fake, so the environment is cleared before a later test
  // could meet a pointer to a destroyed one.
  EVENT_CALLBACKS.gc_env.store(nullptr);
}

TEST_F(JvmTiEnvTest, AFailedGarbageCollectionCapabilityEnablesNothing) {
  // GetCapabilities still succeeds, so the failure comes at the second step, before any event is
  // enabled.
  fake.results["AddCapabilities"] = JVMTI_ERROR_NOT_AVAILABLE;
  const auto registered = jvmti.on_garbage_collection(&count_gc_start, &count_gc_finish);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().code(), JVMTI_ERROR_NOT_AVAILABLE);
  EXPECT_TRUE(fake.enabled_events.empty());
}

TEST_F(JvmTiEnvTest, AFailingSetEventCallbacksMakesNoFurtherCallButKeepsTheHandler) {
  fake.results["SetEventCallbacks"] = JVMTI_ERROR_INVALID_ENVIRONMENT;
  // Nulled first, so the handler found at the end must have been stored by this call and not by an
  // earlier test.
  EVENT_CALLBACKS.resource_exhausted = nullptr;

  const auto registered = jvmti.register_event_handlers(&record_handler, &record_vm_init);

  ASSERT_FALSE(registered);
  // text() is the message followed by the numeric code; 116 is JVMTI_ERROR_INVALID_ENVIRONMENT.
  EXPECT_EQ(registered.error().text(), "JVMTI SetEventCallbacks failed: 116");
  EXPECT_THAT(fake.calls, ElementsAre("SetEventCallbacks"));
  // The handlers are stored before the JVM is asked for anything, so a trampoline can't become
  // reachable ahead of its handler.
  EXPECT_EQ(EVENT_CALLBACKS.resource_exhausted.load(), &record_handler);
  EXPECT_EQ(EVENT_CALLBACKS.vm_init.load(), &record_vm_init);
}

TEST_F(JvmTiEnvTest, AFailingSetEventNotificationModeIsItsError) {
  fake.results["SetEventNotificationMode"] = JVMTI_ERROR_ILLEGAL_ARGUMENT;
  const auto registered = jvmti.register_event_handlers(&record_handler, &record_vm_init);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().code(), JVMTI_ERROR_ILLEGAL_ARGUMENT);
  // message() leaves out the code that text() appends.
  EXPECT_EQ(registered.error().message(), "JVMTI SetEventNotificationMode failed");
  // The first enabling failed: VMInit is not enabled either.
  EXPECT_THAT(fake.calls, ElementsAre("SetEventCallbacks", "SetEventNotificationMode"));
}

TEST_F(JvmTiEnvTest, ObjectTaggingKeepsTheCapabilitiesAlreadyHeld) {
  fake.held.can_get_source_file_name = 1;
  fake.held.can_generate_garbage_collection_events = 1;

  ASSERT_TRUE(jvmti.enable_object_tagging());

  EXPECT_THAT(fake.calls, ElementsAre("GetCapabilities", "AddCapabilities"));
  // The expected request is what was held plus tagging, three bits in all; a request for tagging
  // alone would fail the comparison.
  jvmtiCapabilities expected = fake.held;
  expected.can_tag_objects = 1;
  EXPECT_EQ(std::memcmp(&fake.requested, &expected, sizeof expected), 0);
  // can_tag_objects is the first bit-field of jvmtiCapabilities, which is the lowest bit of the
  // first byte in this layout.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&fake.requested)[0] & 1, 1);
}

TEST_F(JvmTiEnvTest, AFailingGetCapabilitiesAddsNothing) {
  fake.results["GetCapabilities"] = JVMTI_ERROR_NULL_POINTER;
  const auto tagging = jvmti.enable_object_tagging();
  ASSERT_FALSE(tagging);
  EXPECT_EQ(tagging.error().text(), "JVMTI GetCapabilities failed: 100");
  // The request is built on the capabilities read, so without them AddCapabilities is not
  // attempted.
  EXPECT_THAT(fake.calls, ElementsAre("GetCapabilities"));
}

TEST_F(JvmTiEnvTest, AFailingAddCapabilitiesIsItsError) {
  fake.results["AddCapabilities"] = JVMTI_ERROR_NOT_AVAILABLE;
  const auto tagging = jvmti.enable_object_tagging();
  ASSERT_FALSE(tagging);
  EXPECT_EQ(tagging.error().text(), "JVMTI AddCapabilities failed: 98");
}

// The registration's and the tagging's functions, taken out one at a time.
struct JvmtiScene {
  // Starts from a complete table, so a row that nulls one entry leaves exactly that one missing.
  JvmtiScene() {
    fake.install_event_functions();
    fake.install_capability_functions();
  }
  FakeJvmti fake;
};

TEST(JvmTiEnvFatalStopTest, AMissingFunctionIsAFatalStopNamingIt) {
  using Row = unittest::MissingFunction<JvmtiScene>;
  const Row rows[] = {
      {"SetEventCallbacks", [](JvmtiScene& s) { s.fake.table.SetEventCallbacks = nullptr; }},
      {"SetEventNotificationMode",
       [](JvmtiScene& s) { s.fake.table.SetEventNotificationMode = nullptr; }},
      {"GetCapabilities", [](JvmtiScene& s) { s.fake.table.GetCapabilities = nullptr; }},
      {"AddCapabilities", [](JvmtiScene& s) { s.fake.table.AddCapabilities = nullptr; }},
  };
  unittest::expect_each_missing_function_stops(rows, [](JvmtiScene& s) {
    // Both calls are needed to reach all four entries: tagging uses the two capability functions,
    // registration the two event functions.
    JvmTiEnv jvmti(s.fake.env());
    (void)jvmti.enable_object_tagging();
    (void)jvmti.register_event_handlers(&record_handler, &record_vm_init);
  });
}

TEST_F(JvmTiEnvTest, TheTrampolinePassesTheEventOnUnchanged) {
  ASSERT_TRUE(jvmti.register_event_handlers(&record_handler, &record_vm_init));
  // An arbitrary address that is compared and never dereferenced.
  auto* jni = reinterpret_cast<JNIEnv*>(0x1234);
  // The handler takes three of the five arguments; the reserved pointer and the description end
  // here. 0x5 has two separate bits set, so losing either would show.
  resource_exhausted(fake.env(), jni, 0x5, nullptr, "description");
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.jvmti, fake.env());
  EXPECT_EQ(seen.jni, jni);
  EXPECT_EQ(seen.flags, 0x5);
}

TEST_F(JvmTiEnvTest, TheTrampolineWithoutHandlerSaysSoOnStandardOutput) {
  // Earlier tests leave their handler in EVENT_CALLBACKS, so the empty state has to be made
  // explicitly.
  EVENT_CALLBACKS.resource_exhausted = nullptr;
  ::testing::internal::CaptureStdout();
  resource_exhausted(fake.env(), nullptr, 0x3, nullptr, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No resource exhaustion exit registered\n");
  EXPECT_EQ(seen.calls, 0);
}

TEST_F(JvmTiEnvTest, TheVmInitTrampolineReachesItsHandlerOrDoesNothing) {
  ASSERT_TRUE(jvmti.register_event_handlers(&record_handler, &record_vm_init));
  auto* jni = reinterpret_cast<JNIEnv*>(0x4321);
  vm_init(fake.env(), jni, nullptr);
  EXPECT_EQ(seen_vm_init.calls, 1);
  EXPECT_EQ(seen_vm_init.jvmti, fake.env());
  EXPECT_EQ(seen_vm_init.jni, jni);
  // Shows that the two handlers are not mixed up.
  EXPECT_EQ(seen.calls, 0);

  // Without a handler this trampoline stays silent, whereas resource_exhausted prints a line.
  EVENT_CALLBACKS.vm_init = nullptr;
  ::testing::internal::CaptureStdout();
  vm_init(fake.env(), jni, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(seen_vm_init.calls, 1);
}

}  // namespace
}  // namespace tarnvik::env
