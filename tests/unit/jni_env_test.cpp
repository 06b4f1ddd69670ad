/*
 * Tests a C++ wrapper around a JNI environment against a fake JVM that records the JNI functions
 * called and can be scripted to fail. A test defines classes and methods with scripted bodies on
 * the fake, runs an operation through the wrapper, then compares the returned value or error text
 * and often the recorded order of calls. An error names the operation and its arguments, and a
 * pending exception adds a colon and its own message. A test that leaves an exception pending on
 * purpose has to reset fake.pending before tear-down. Missing JNI functions, NUL bytes in names
 * and throwables of the wrong kind end the process, so death tests cover them.
 */
#include "env/jni_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>

#include "fakejvm/fake_jni.hpp"
#include "missing_function.hpp"

namespace tarnvik::env {
namespace {

using fakejvm::FakeJni;
using ::testing::ElementsAre;

// Signature of a method that takes nothing and returns a String. It serves for getMessage and for
// Class.getName alike.
const char* const GET_MESSAGE = "()Ljava/lang/String;";

// Written independently of the code under test: "0x" and lower-case hex digits.
std::string hex(const void* pointer) {
  // Expected messages need this for method ids and classes, whose addresses are known only at run
  // time. Null gives "0x0", because the number 0 is streamed as a single digit.
  std::ostringstream text;
  text << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(pointer);
  return text.str();
}

// Reduces a Result of whatever type to one string, so that a table of cases can compare different
// operations. A call that succeeds where a failure was expected shows up as "(success)" in the
// mismatch, and error() is not asked of a success.
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string("(success)") : result.error().text();
}

// Whatever a test does, the wrapper leaves no exception pending, no characters unreleased
// and no local reference of its own behind.
class JniEnvTest : public ::testing::Test {
 protected:
  // The function table has to be filled before a test body makes its first call through jni.
  void SetUp() override { fake.install_all(); }
  void TearDown() override { fakejvm::expect_jni_clean(fake); }

  FakeJni fake;
  // Declared after fake because its initialiser calls fake.env(), and members are built in the
  // order of their declaration.
  JniEnv jni{fake.env()};
};

TEST_F(JniEnvTest, LookUpsAndCallsGiveTheirValues) {
  // The look-ups below are checked against the handles that these definitions return, so each
  // EXPECT_EQ shows that the wrapper passes the JVM's handle on unchanged.
  const jclass factory = fake.define_class("java/lang/management/ManagementFactory");
  const jobject bean = fake.new_object(fake.define_class("sun/management/MemoryImpl"));
  const jmethodID get_bean =
      fake.define_static_method(factory, "getMemoryMXBean", "()Ljava/lang/management/MemoryMXBean;",
                                FakeJni::returns_object(bean));
  const jobject usage = fake.new_object(fake.define_class("java/lang/management/MemoryUsage"));
  const jmethodID get_usage =
      fake.define_method(fake.class_named("sun/management/MemoryImpl"), "getHeapMemoryUsage",
                         "()Ljava/lang/management/MemoryUsage;", FakeJni::returns_object(usage));

  EXPECT_EQ(jni.find_class("java/lang/management/ManagementFactory"), factory);
  EXPECT_EQ(
      jni.get_static_method_id(factory, "getMemoryMXBean", "()Ljava/lang/management/MemoryMXBean;"),
      get_bean);
  EXPECT_EQ(jni.call_static_object_method(factory, get_bean), bean);
  const auto bean_class = jni.get_object_class(bean);
  ASSERT_TRUE(bean_class);
  EXPECT_EQ(*bean_class, fake.class_named("sun/management/MemoryImpl"));
  EXPECT_EQ(
      jni.get_method_id(*bean_class, "getHeapMemoryUsage", "()Ljava/lang/management/MemoryUsage;"),
      get_usage);
  EXPECT_EQ(jni.call_object_method(bean, get_usage), usage);
  // Twelve entries for six operations: the JNI function, then one ExceptionCheck. The definitions
  // above leave no entry in the record. A check that was dropped, doubled or moved before its call
  // would break this list.
  EXPECT_THAT(fake.calls, ElementsAre("FindClass", "ExceptionCheck", "GetStaticMethodID",
                                      "ExceptionCheck", "CallStaticObjectMethod", "ExceptionCheck",
                                      "GetObjectClass", "ExceptionCheck", "GetMethodID",
                                      "ExceptionCheck", "CallObjectMethod", "ExceptionCheck"));
}

// Operations that take arguments use the JNI functions ending in A, which read an array of jvalue.
// The scripted bodies look into that array to see which slot and which union member the wrapper
// filled.
TEST_F(JniEnvTest, CallsWithArgumentsPassThemInTheArgumentArray) {
  const jobject element = fake.new_object(fake.define_class("sun/management/MemoryPoolImpl"));
  const jobject list = fake.new_list({element});
  const jmethodID get =
      fake.method_id(fake.class_named("java/util/List"), "get", "(I)Ljava/lang/Object;");
  EXPECT_EQ(jni.call_object_method_with_int(list, get, 0), element);

  const jclass factory = fake.define_class("java/lang/management/ManagementFactory");
  const jclass bean_class = fake.define_class("com/sun/management/HotSpotDiagnosticMXBean");
  const jobject diagnostic = fake.new_object(bean_class);
  // Starts as null, so that the comparison with bean_class below can hold only if the body ran and
  // received the class in slot 0.
  jobject passed_class = nullptr;
  const jmethodID platform_bean =
      fake.define_static_method(factory, "getPlatformMXBean",
                                "(Ljava/lang/Class;)Ljava/lang/management/PlatformManagedObject;",
                                [&](FakeJni&, jobject, const std::vector<jvalue>& arguments) {
                                  passed_class = arguments.at(0).l;
                                  jvalue result;
                                  result.l = diagnostic;
                                  return result;
                                });
  EXPECT_EQ(jni.call_static_object_method_with_jclass(factory, platform_bean, bean_class),
            diagnostic);
  EXPECT_EQ(passed_class, bean_class);

  std::string dumped_to;
  // 7 is neither JNI_TRUE nor JNI_FALSE, so a body that did not run, or a flag that was not
  // passed, cannot look like a right answer.
  jboolean live = 7;
  const jmethodID dump_heap =
      fake.define_method(bean_class, "dumpHeap", "(Ljava/lang/String;Z)V",
                         [&](FakeJni& f, jobject, const std::vector<jvalue>& arguments) {
                           dumped_to = f.text_of(arguments.at(0).l);
                           live = arguments.at(1).z;
                           return jvalue{};
                         });
  // Drops the records of the two calls above, so that the list below covers the void call alone.
  fake.calls.clear();
  EXPECT_TRUE(jni.call_void_method_with_cstring_jboolean(diagnostic, dump_heap, "/dumps/heap.hprof",
                                                         JNI_TRUE));
  EXPECT_EQ(dumped_to, "/dumps/heap.hprof");
  EXPECT_EQ(live, JNI_TRUE);
  // The text becomes a Java string first, and that step has its own check. The string is a local
  // reference made by the wrapper, so it is deleted once the method has returned and the exception
  // state has been read.
  EXPECT_THAT(fake.calls, ElementsAre("NewStringUTF", "ExceptionCheck", "CallVoidMethodA",
                                      "ExceptionCheck", "DeleteLocalRef"));
}

// One row of the table below. The run function makes one operation fail and returns its error
// text; expected builds the text to compare it with. Both are functions because they use handles
// made inside the test.
struct NullCase {
  const char* what;
  std::function<std::string(FakeJni&, JniEnv&)> run;
  std::function<std::string(FakeJni&)> expected;
};

// Each operation when the JVM answers null without an exception: the failure message alone.
TEST_F(JniEnvTest, ANullResultWithoutExceptionIsTheFailureMessageAlone) {
  const jclass cls = fake.define_class("java/util/List");
  // A made-up address gives the messages a fixed text, 0xdeadbeef0, and no object needs to exist
  // there. The value takes 36 bits, so the braces compile only where std::uintptr_t is wider than
  // 32 bits.
  const auto object = reinterpret_cast<jobject>(std::uintptr_t{0xdeadbeef0});
  // Four methods return null, one for each way of calling an object method: on an instance or on a
  // class, with or without an argument. A call matches the error text of its own operation only.
  const jmethodID returns_null =
      fake.define_method(cls, "get", "(I)Ljava/lang/Object;", FakeJni::returns_object(nullptr));
  const jmethodID static_null = fake.define_static_method(
      cls, "of", "(Ljava/lang/Class;)Ljava/util/List;", FakeJni::returns_object(nullptr));
  const jmethodID no_args_null = fake.define_method(cls, "iterator", "()Ljava/util/Iterator;",
                                                    FakeJni::returns_object(nullptr));
  const jmethodID static_no_args_null = fake.define_static_method(
      cls, "empty", "()Ljava/util/List;", FakeJni::returns_object(nullptr));

  const NullCase cases[] = {
      {"find_class",
       [](FakeJni& f, JniEnv& j) {
         // Given a function name and no throwable, fail scripts a null answer with no exception.
         // It is needed here because java/util/List is defined above and would otherwise be found.
         f.fail("FindClass");
         return error_text(j.find_class("java/util/List"));
       },
       [](FakeJni&) { return std::string("JNI call failed: java/util/List class not found"); }},
      {"get_object_class",
       [&](FakeJni& f, JniEnv& j) {
         f.fail("GetObjectClass");
         return error_text(j.get_object_class(object));
       },
       [](FakeJni&) {
         return std::string("JNI call failed: class for object 0xdeadbeef0 not found");
       }},
      {"get_object_class of null",
       [](FakeJni& f, JniEnv& j) {
         f.fail("GetObjectClass");
         // A null object still has to give a readable message, with the address printed as 0x0.
         return error_text(j.get_object_class(nullptr));
       },
       [](FakeJni&) { return std::string("JNI call failed: class for object 0x0 not found"); }},
      {"get_method_id",
       [&](FakeJni& f, JniEnv& j) {
         f.fail("GetMethodID");
         return error_text(j.get_method_id(cls, "size", "()I"));
       },
       [](FakeJni&) {
         return std::string("JNI call failed: size method with signature ()I not found");
       }},
      {"get_static_method_id",
       [&](FakeJni& f, JniEnv& j) {
         f.fail("GetStaticMethodID");
         return error_text(j.get_static_method_id(cls, "of", "()Ljava/util/List;"));
       },
       [](FakeJni&) {
         return std::string(
             "JNI call failed: of static method with signature ()Ljava/util/List; not found");
       }},
      {"call_object_method",
       [&](FakeJni&, JniEnv& j) { return error_text(j.call_object_method(object, no_args_null)); },
       [&](FakeJni&) {
         return "JNI call failed: call to method_id " + hex(no_args_null) +
                " on object 0xdeadbeef0 failed";
       }},
      {"call_object_method_with_int",
       [&](FakeJni&, JniEnv& j) {
         // A negative number shows that the argument is printed as signed decimal, not as hex like
         // the pointers around it.
         return error_text(j.call_object_method_with_int(object, returns_null, -7));
       },
       [&](FakeJni&) {
         return "JNI call failed: call to method_id " + hex(returns_null) +
                " on object 0xdeadbeef0 with variable argument -7 failed";
       }},
      {"call_static_object_method",
       [&](FakeJni&, JniEnv& j) {
         return error_text(j.call_static_object_method(cls, static_no_args_null));
       },
       [&](FakeJni&) {
         return "JNI call failed: call to method_id " + hex(static_no_args_null) + " on class " +
                hex(cls) + " failed";
       }},
      {"call_static_object_method_with_jclass",
       [&](FakeJni&, JniEnv& j) {
         // The class argument is printed as a pointer too, so null appears as 0x0 after "variable
         // argument".
         return error_text(j.call_static_object_method_with_jclass(cls, static_null, nullptr));
       },
       [&](FakeJni&) {
         return "JNI call failed: call to method_id " + hex(static_null) + " on class " + hex(cls) +
                " with variable argument 0x0 failed";
       }},
  };
  for (const auto& c : cases) {
    // The cases share one fake, so the record is emptied to make the count below speak of this
    // case alone.
    fake.calls.clear();
    EXPECT_EQ(c.run(fake, jni), c.expected(fake)) << c.what;
    // No exception was pending, so nothing was asked of one.
    EXPECT_EQ(fake.count("ExceptionOccurred"), 0u) << c.what;
  }
}

// The null result is just a way to get a message with two pointers in it, one of a known value and
// one the fake chose.
TEST_F(JniEnvTest, PointersAreLowerCaseHexWithoutLeadingZeros) {
  const jclass cls = fake.define_class("java/util/List");
  const jmethodID method =
      fake.define_method(cls, "get", "(I)Ljava/lang/Object;", FakeJni::returns_object(nullptr));
  // Written with leading zeros and capitals so that the printed form, 0xabcdef, differs from the
  // source text in both respects.
  const auto object = reinterpret_cast<jobject>(std::uintptr_t{0x00ABCDEF});
  const auto failed = jni.call_object_method_with_int(object, method, 3);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr(" on object 0xabcdef with "));
  // The method id's value is not known here, so a pattern stands for it. The first digit may not
  // be 0, and the space after the digits means that a capital anywhere in the number would break
  // the match.
  EXPECT_THAT(failed.error().message(), ::testing::ContainsRegex("method_id 0x[1-9a-f][0-9a-f]* "));
}

// One row of the table below: the text and flag passed in, and the way both should appear in the
// message. The shown part holds the quoted text, a comma, a space and the flag as a number.
struct CstringCase {
  std::string text;
  jboolean flag;
  std::string shown;
};

TEST_F(JniEnvTest, TheTextArgumentIsQuotedAndEscapedAndTheFlagIsANumber) {
  const jclass cls = fake.define_class("com/sun/management/HotSpotDiagnosticMXBean");
  const jobject bean = fake.new_object(cls);
  // The method throws on every call, because the arguments become visible in the error message
  // when the call fails.
  const jmethodID dump_heap =
      fake.define_method(cls, "dumpHeap", "(Ljava/lang/String;Z)V",
                         FakeJni::raises("java/io/IOException", std::string("File exists")));
  // Tab, carriage return and newline get their short escapes, and both kinds of quote and the
  // backslash get a backslash in front. Other bytes outside printable ASCII become \x and two hex
  // digits, byte by byte: the two bytes of a UTF-8 é appear as \xc3\xa9 and are not decoded. A
  // text of /tmp/a, a tab and b with JNI_FALSE is therefore shown as "/tmp/a\tb", 0.
  const CstringCase cases[] = {
      {"/dumps/heap.hprof", JNI_TRUE, "\"/dumps/heap.hprof\", 1"},
      {"/tmp/a\tb", JNI_FALSE, "\"/tmp/a\\tb\", 0"},
      {"q\"s'\\\r\n", JNI_TRUE, "\"q\\\"s\\'\\\\\\r\\n\", 1"},
      {"/d\xc3\xa9j\xe0/\x01\x7f", JNI_TRUE, "\"/d\\xc3\\xa9j\\xe0/\\x01\\x7f\", 1"},
  };
  for (const auto& c : cases) {
    const auto done = jni.call_void_method_with_cstring_jboolean(bean, dump_heap, c.text, c.flag);
    ASSERT_FALSE(done);
    // The kind is compared apart from the message, since message() leaves out the "JNI call
    // failed: " prefix that text() puts in front.
    EXPECT_EQ(done.error().kind(), ErrorKind::Jni);
    EXPECT_EQ(done.error().message(), "call to method_id " + hex(dump_heap) + " on object " +
                                          hex(bean) + " with variable arguments " + c.shown +
                                          " failed: File exists")
        << c.text;
  }
}

// Making the Java string can itself throw. The error then reads as a failure of the whole call,
// with the same method, object and arguments as if the method had thrown.
TEST_F(JniEnvTest, AFailedNewStringUtfEndsTheCallBeforeTheMethodRuns) {
  const jclass cls = fake.define_class("com/sun/management/HotSpotDiagnosticMXBean");
  const jobject bean = fake.new_object(cls);
  const jmethodID dump_heap =
      fake.define_method(cls, "dumpHeap", "(Ljava/lang/String;Z)V", FakeJni::returns_int(0));
  // The third argument is the throwable that becomes pending when the scripted function fails.
  fake.fail("NewStringUTF", "",
            fake.new_throwable("java/lang/OutOfMemoryError", "Java heap space"));

  const auto done = jni.call_void_method_with_cstring_jboolean(bean, dump_heap, "/d/h", JNI_TRUE);

  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(),
              ::testing::EndsWith("with variable arguments \"/d/h\", 1 failed: Java heap space"));
  // Calling the method with the exception still pending would break the JNI rules, and the string
  // argument would be missing, so the count has to stay at zero.
  EXPECT_EQ(fake.count("CallVoidMethodA"), 0u);
}

// A pending exception is folded into the Error; the fake fails the test if any JNI call other
// than the exception functions is made while it is pending.
TEST_F(JniEnvTest, APendingExceptionIsTakenClearedAndThenAskedForItsMessage) {
  // The class has not been defined on this fake, so the look-up raises an exception whose message
  // is the class name. That is why the name appears twice in the text below.
  const auto found = jni.find_class("com/sun/management/HotSpotDiagnosticMXBean");

  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), ErrorKind::Jni);
  EXPECT_EQ(found.error().text(),
            "JNI call failed: com/sun/management/HotSpotDiagnosticMXBean class not found: "
            "com/sun/management/HotSpotDiagnosticMXBean");
  // The first ExceptionCheck belongs to the look-up and the second opens the diagnosis, as it does
  // when diagnose_exception is called directly. The throwable has to be fetched before
  // ExceptionClear, which would lose it, and cleared before GetObjectClass, which JNI does not
  // allow while an exception is pending. The three deletions match the three references obtained
  // on the way: the throwable, its class and the message string.
  EXPECT_THAT(fake.calls,
              ElementsAre("FindClass", "ExceptionCheck", "ExceptionCheck", "ExceptionOccurred",
                          "ExceptionClear", "GetObjectClass", "GetMethodID", "CallObjectMethod",
                          "ExceptionCheck", "GetStringUTFChars", "ReleaseStringUTFChars",
                          "DeleteLocalRef", "DeleteLocalRef", "DeleteLocalRef"));
  EXPECT_EQ(fake.live_local_refs(), 0u);
}

TEST_F(JniEnvTest, AnExceptionWithANonNullResultIsStillAFailure) {
  const jclass cls = fake.define_class("java/util/List");
  const jobject list = fake.new_list({});
  // The body raises an exception and also returns a usable object. A wrapper that tested the
  // result for null alone would report success here and leave the exception pending.
  const jmethodID odd = fake.define_method(
      cls, "odd", "()Ljava/lang/Object;", [](FakeJni& f, jobject self, const std::vector<jvalue>&) {
        f.raise("java/lang/IllegalStateException", "half done");
        jvalue value;
        value.l = self;
        return value;
      });
  const auto called = jni.call_object_method(list, odd);
  ASSERT_FALSE(called);
  EXPECT_THAT(called.error().message(), ::testing::EndsWith(" failed: half done"));
}

TEST_F(JniEnvTest, PrimitiveCallsGiveTheirValueOrTheFailureWithTheException) {
  const jclass cls = fake.define_class("java/util/List");
  const jobject list = fake.new_list({});
  // A negative value is a result, not a sign of failure.
  const jmethodID size = fake.define_method(cls, "size", "()I", FakeJni::returns_int(-4));
  // 1 << 40 has its low 32 bits all zero, so a value cut to the width of a jint on the way would
  // come back as 0. The type given to call_method picks the JNI function, CallIntMethod for jint
  // and CallLongMethod for jlong.
  const jmethodID used = fake.define_method(cls, "used", "()J", FakeJni::returns_long(1LL << 40));
  EXPECT_EQ(jni.call_method<jint>(list, size), -4);
  EXPECT_EQ(jni.call_method<jlong>(list, used), 1LL << 40);
  EXPECT_THAT(fake.calls,
              ElementsAre("CallIntMethod", "ExceptionCheck", "CallLongMethod", "ExceptionCheck"));

  // A zero is a value like any other; only a pending exception fails the call.
  const jmethodID throws =
      fake.define_method(cls, "throws", "()J", [](FakeJni& f, jobject, const std::vector<jvalue>&) {
        f.raise("java/lang/OutOfMemoryError", "Java heap");
        return jvalue{};
      });
  const auto thrown = jni.call_method<jlong>(list, throws);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "JNI call failed: call to method_id " + hex(throws) +
                                       " on object " + hex(list) + " failed: Java heap");
}

// One row of the table below. The throwable function makes the exception to be diagnosed, and
// script prepares further failures in the same world. The script runs first, so it cannot refer to
// that throwable.
struct MessageCase {
  const char* what;
  std::function<jthrowable(FakeJni&)> throwable;
  std::function<void(FakeJni&)> script;
  std::string shown;  // what follows "{failure message}: "
};

TEST_F(JniEnvTest, TheExceptionMessageOrAStandInForIt) {
  // The rows walk down the fallbacks. The exception's message comes first; if it cannot be had,
  // the class name with dots and " (no message)" takes its place; if that fails too, "(no
  // message)" is left alone. A second exception raised on the way must not replace the first one
  // or stay pending.
  const MessageCase cases[] = {
      {"plain message",
       [](FakeJni& f) { return f.new_throwable("java/lang/OutOfMemoryError", "Metaspace"); },
       [](FakeJni&) {}, "Metaspace"},
      {"invalid UTF-8 becomes U+FFFD",
       [](FakeJni& f) {
         // The byte E9 opens a three-byte sequence, but a space follows, so it becomes one U+FFFD
         // and the space survives. C0 80 is how JNI strings encode a NUL character; it is not
         // valid UTF-8, and its two bytes become two U+FFFD.
         return f.new_throwable("java/lang/IllegalArgumentException", "caf\xe9 \xc0\x80!");
       },
       [](FakeJni&) {}, "caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd!"},
      {"no message: the class name stands in",
       [](FakeJni& f) { return f.new_throwable("java/lang/OutOfMemoryError", std::nullopt); },
       [](FakeJni&) {}, "java.lang.OutOfMemoryError (no message)"},
      {"getMessage throws",
       [](FakeJni& f) {
         // The class gets a getMessage of its own that throws. The message "unseen" must not turn
         // up in the result, and neither must that of the second exception.
         const jthrowable t = f.new_throwable("com/example/Grumpy", "unseen");
         f.define_method(f.class_named("com/example/Grumpy"), "getMessage", GET_MESSAGE,
                         FakeJni::raises("java/lang/OutOfMemoryError", "Java heap space"));
         return t;
       },
       [](FakeJni&) {}, "com.example.Grumpy (no message)"},
      {"the characters cannot be had",
       [](FakeJni& f) { return f.new_throwable("java/lang/OutOfMemoryError", "Metaspace"); },
       [](FakeJni& f) {
         // The failure is tied to the text "Metaspace", so it hits the characters of the message
         // while those of the class name can still be read.
         f.fail("GetStringUTFChars", "Metaspace",
                f.new_throwable("java/lang/OutOfMemoryError", std::nullopt));
       },
       "java.lang.OutOfMemoryError (no message)"},
      {"neither the message nor the class name can be had",
       [](FakeJni& f) { return f.new_throwable("java/lang/OutOfMemoryError", std::nullopt); },
       [](FakeJni& f) {
         // This throwable has no message, so the first characters asked for are those of the class
         // name. When they fail, nothing is left to name the exception by.
         f.fail("GetStringUTFChars", "", f.new_throwable("java/lang/OutOfMemoryError", "again"));
       },
       "(no message)"},
      {"Class.getName throws",
       [](FakeJni& f) { return f.new_throwable("java/lang/OutOfMemoryError", std::nullopt); },
       [](FakeJni& f) {
         // Replaces the body of Class.getName in this world, so that the fallback itself throws.
         f.method(f.class_named("java/lang/Class"), "getName", GET_MESSAGE).body =
             FakeJni::raises("java/lang/OutOfMemoryError", "Metaspace");
       },
       "(no message)"},
  };
  for (const auto& c : cases) {
    // A world for each case, because a script may replace a method body or leave a failure set,
    // which would reach the next case. The fixture's tear-down does not look at these worlds, so
    // the loop checks for pending exceptions, unreleased characters and live references itself.
    FakeJni world;
    world.install_all();
    JniEnv env(world.env());
    c.script(world);
    world.raise(c.throwable(world));

    // Called directly, with an exception already raised, the function puts the given failure
    // message before the exception's own.
    const auto diagnosed = env.diagnose_exception("call to getUsage failed");

    ASSERT_FALSE(diagnosed) << c.what;
    EXPECT_EQ(diagnosed.error().kind(), ErrorKind::Jni) << c.what;
    EXPECT_EQ(diagnosed.error().message(), "call to getUsage failed: " + c.shown) << c.what;
    EXPECT_EQ(world.pending, nullptr) << c.what;
    EXPECT_EQ(world.unreleased_chars(), 0u) << c.what;
    EXPECT_EQ(world.live_local_refs(), 0u) << c.what;
  }
}

TEST_F(JniEnvTest, NothingPendingIsNothingToDiagnose) {
  // With no exception the result is a success, the failure message is dropped, and a single
  // ExceptionCheck is the whole cost.
  EXPECT_TRUE(jni.diagnose_exception("unused"));
  EXPECT_THAT(fake.calls, ElementsAre("ExceptionCheck"));
}

TEST_F(JniEnvTest, AMethodLookUpWithTheWrongSignatureNamesBoth) {
  const jclass cls = fake.define_class("java/util/List");
  fake.define_method(cls, "size", "()I", FakeJni::returns_int(0));
  // The method exists with ()I, so asking for ()J fails on the signature alone. The last ": size"
  // of the message below comes from the exception that the look-up raised.
  const auto found = jni.get_method_id(cls, "size", "()J");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "size method with signature ()J not found: size");
  // This variant returns an empty optional in place of an Error and does not touch the exception,
  // so its caller has to clear or diagnose it before the next JNI call.
  EXPECT_EQ(jni.get_method_id_internal(cls, "size", "()J"), std::nullopt);
  // The internal look-up leaves the JVM's NoSuchMethodError for its caller.
  EXPECT_NE(fake.pending, nullptr);
  // Reset by hand, because tear-down counts a pending exception as a failure.
  fake.pending = nullptr;
}

TEST_F(JniEnvTest, DeleteLocalRefIsAllowedWithAnExceptionPendingAndIgnoresNull) {
  const jclass cls = fake.define_class("java/util/List");
  const auto found = jni.find_class("java/util/List");
  ASSERT_TRUE(found);
  // Raised after the look-up, since FindClass may not run with an exception pending. JNI allows
  // DeleteLocalRef in that state, which lets a LocalRef go out of scope on an error path.
  fake.raise("java/lang/OutOfMemoryError", "Java heap space");
  jni.delete_local_ref(nullptr);
  { const LocalRef held(jni, *found); }
  EXPECT_EQ(fake.live_local_refs(), 0u);
  // One DeleteLocalRef for two deletions: the null was dropped without a JNI call, and the other
  // comes from LocalRef at the end of its scope. No ExceptionCheck follows it, so the pending
  // exception is left for whoever raised it.
  EXPECT_THAT(fake.calls, ElementsAre("FindClass", "ExceptionCheck", "DeleteLocalRef"));
  EXPECT_EQ(*found, cls);
  fake.pending = nullptr;
}

// Each of these runs an operation that reaches every function the wrapper uses.
void run_every_operation(FakeJni& fake, JniEnv jni) {
  // The table of missing functions relies on this run, because a function that no call below
  // reaches could be taken out without a stop. A new wrapper operation that uses another JNI
  // function needs a definition and a call here and a row there.
  const jclass cls = fake.define_class("com/example/Thing");
  const jobject thing = fake.new_object(cls);
  const jmethodID method =
      fake.define_method(cls, "get", "(I)Ljava/lang/Object;", FakeJni::returns_object(thing));
  const jmethodID plain =
      fake.define_method(cls, "self", "()Ljava/lang/Object;", FakeJni::returns_object(thing));
  const jmethodID make = fake.define_static_method(cls, "make", "()Ljava/lang/Object;",
                                                   FakeJni::returns_object(thing));
  const jmethodID make_for = fake.define_static_method(
      cls, "makeFor", "(Ljava/lang/Class;)Ljava/lang/Object;", FakeJni::returns_object(thing));
  const jmethodID dump =
      fake.define_method(cls, "dump", "(Ljava/lang/String;Z)V", FakeJni::returns_int(0));
  const jmethodID size = fake.define_method(cls, "size", "()I", FakeJni::returns_int(3));
  const jmethodID used = fake.define_method(cls, "used", "()J", FakeJni::returns_long(7));
  (void)jni.find_class("com/example/Thing");
  (void)jni.get_object_class(thing);
  (void)jni.get_method_id(cls, "get", "(I)Ljava/lang/Object;");
  (void)jni.get_static_method_id(cls, "make", "()Ljava/lang/Object;");
  (void)jni.call_object_method(thing, plain);
  (void)jni.call_object_method_with_int(thing, method, 1);
  (void)jni.call_static_object_method(cls, make);
  (void)jni.call_static_object_method_with_jclass(cls, make_for, cls);
  (void)jni.call_void_method_with_cstring_jboolean(thing, dump, "x", JNI_TRUE);
  (void)jni.call_method<jint>(thing, size);
  (void)jni.call_method<jlong>(thing, used);
  // Raised last, because most JNI functions may not be called while an exception is pending.
  // Diagnosing it reaches ExceptionOccurred, ExceptionClear and the two functions for string
  // characters, which the successful calls above do not need.
  fake.raise("java/lang/OutOfMemoryError", "Metaspace");
  (void)jni.diagnose_exception("diagnosed");
}

// A JNI world with every function present, taken out one at a time.
struct JniScene {
  // The rows below take single entries out of the table, so it has to be complete before they run.
  JniScene() { world.install_all(); }
  FakeJni world;
};

TEST(JniEnvFatalStopTest, AMissingFunctionIsAFatalStopNamingIt) {
  using Row = unittest::MissingFunction<JniScene>;
  // Each row pairs the name that the stop has to give with a function that sets that one table
  // entry to null.
  const Row rows[] = {
      {"FindClass", [](JniScene& s) { s.world.table.FindClass = nullptr; }},
      {"GetObjectClass", [](JniScene& s) { s.world.table.GetObjectClass = nullptr; }},
      {"GetMethodID", [](JniScene& s) { s.world.table.GetMethodID = nullptr; }},
      {"GetStaticMethodID", [](JniScene& s) { s.world.table.GetStaticMethodID = nullptr; }},
      {"CallObjectMethod", [](JniScene& s) { s.world.table.CallObjectMethod = nullptr; }},
      {"CallObjectMethodA", [](JniScene& s) { s.world.table.CallObjectMethodA = nullptr; }},
      {"CallStaticObjectMethod",
       [](JniScene& s) { s.world.table.CallStaticObjectMethod = nullptr; }},
      {"CallStaticObjectMethodA",
       [](JniScene& s) { s.world.table.CallStaticObjectMethodA = nullptr; }},
      {"NewStringUTF", [](JniScene& s) { s.world.table.NewStringUTF = nullptr; }},
      {"CallVoidMethodA", [](JniScene& s) { s.world.table.CallVoidMethodA = nullptr; }},
      {"CallIntMethod", [](JniScene& s) { s.world.table.CallIntMethod = nullptr; }},
      {"CallLongMethod", [](JniScene& s) { s.world.table.CallLongMethod = nullptr; }},
      {"ExceptionCheck", [](JniScene& s) { s.world.table.ExceptionCheck = nullptr; }},
      {"ExceptionOccurred", [](JniScene& s) { s.world.table.ExceptionOccurred = nullptr; }},
      {"ExceptionClear", [](JniScene& s) { s.world.table.ExceptionClear = nullptr; }},
      {"GetStringUTFChars", [](JniScene& s) { s.world.table.GetStringUTFChars = nullptr; }},
      {"ReleaseStringUTFChars", [](JniScene& s) { s.world.table.ReleaseStringUTFChars = nullptr; }},
      {"DeleteLocalRef", [](JniScene& s) { s.world.table.DeleteLocalRef = nullptr; }},
  };
  // The wrapper is built inside this action and not in the scene, so the test does not depend on
  // whether a missing function is noticed when JniEnv is built or when it is first used.
  unittest::expect_each_missing_function_stops(
      rows, [](JniScene& s) { run_every_operation(s.world, JniEnv(s.world.env())); });
}

TEST_F(JniEnvTest, EveryOperationRunsCleanWithAllFunctionsPresent) {
  run_every_operation(fake, jni);
  // The one clear belongs to the diagnosis at the end. A higher count would mean that one of the
  // earlier operations had met an exception, which the dropped results would hide.
  EXPECT_EQ(fake.count("ExceptionClear"), 1u);
}

// One row of the table below: an operation given a text with a NUL byte in it, and the message
// that the process has to stop with.
struct InvalidText {
  const char* what;
  std::function<void(JniEnv&, jclass)> run;
  const char* message;
};

TEST_F(JniEnvTest, ANulByteInANameOrSignatureIsAFatalStop) {
  using namespace std::string_view_literals;
  const jclass cls = fake.define_class("java/util/List");
  // The sv suffix keeps the bytes after the NUL, because a plain literal would end there when it
  // is turned into a string_view. JNI takes C strings, so without the check "java/util\0List"
  // would be looked up as "java/util".
  const InvalidText cases[] = {
      {"class", [](JniEnv& j, jclass) { (void)j.find_class("java/util\0List"sv); },
       "invalid class name"},
      {"method", [](JniEnv& j, jclass c) { (void)j.get_method_id(c, "si\0ze"sv, "()I"); },
       "invalid method name"},
      {"signature", [](JniEnv& j, jclass c) { (void)j.get_method_id(c, "size", "()\0I"sv); },
       "invalid method signature"},
      {"internal method",
       [](JniEnv& j, jclass c) { (void)j.get_method_id_internal(c, "\0"sv, "()I"); },
       "invalid method name"},
      {"internal signature",
       [](JniEnv& j, jclass c) { (void)j.get_method_id_internal(c, "size", "\0"sv); },
       "invalid method signature"},
      {"static method",
       [](JniEnv& j, jclass c) { (void)j.get_static_method_id(c, "of\0"sv, "()I"); },
       "invalid method name"},
      {"static signature",
       [](JniEnv& j, jclass c) { (void)j.get_static_method_id(c, "of", "(\0)I"sv); },
       "invalid method signature"},
  };
  for (const auto& c : cases) {
    // The anchors leave no room for other output: standard error has to hold this message and one
    // newline.
    EXPECT_DEATH(c.run(jni, cls), std::string("^") + c.message + "\n$") << c.what;
  }
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(JniEnvTest, AThrowableWithoutClassOrGetMessageIsAFatalStop) {
  // The statement runs in a child process. The exception it raises stays there, and so tear-down
  // finds nothing pending in this one.
  EXPECT_DEATH(
      {
        fake.raise("java/lang/OutOfMemoryError", "Metaspace");
        fake.fail("GetObjectClass");
        (void)jni.diagnose_exception("x");
      },
      "^exception class not found\n$");
  // The pending object is cast to jthrowable, but its class has no getMessage. The earlier stop
  // does not apply because the class itself can be had.
  EXPECT_DEATH(
      {
        const jobject odd = fake.new_object(fake.define_class("com/example/NotThrowable"));
        fake.raise(static_cast<jthrowable>(odd));
        (void)jni.diagnose_exception("x");
      },
      "^exception getMessage method not found\n$");
}

}  // namespace
}  // namespace tarnvik::env
