/*
 * Tests the look-up of a class that may be absent, against the same kind of fake JVM. The result
 * has two levels: the Result tells whether the question could be answered, and the optional inside
 * it whether the class is there. Absence is accepted only when the pending exception is an
 * instance of the JVM's missing-class errors, which takes further class look-ups of its own. Other
 * failures become errors that carry the text of the first exception. The fixture needs the
 * standard throwables defined for this, and it checks on tear-down that no exception or reference
 * is left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "env/jni_env.hpp"
#include "fakejvm/fake_jni.hpp"
#include "missing_function.hpp"

namespace tarnvik::env {
namespace {

using fakejvm::FakeJni;
using ::testing::ElementsAre;

// Written with slashes, the form that FindClass expects.
const char* const BEAN = "com/sun/management/HotSpotDiagnosticMXBean";

class FindOptionalClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.install_all();
    // Telling what kind of exception is pending means looking up classes such as
    // NoClassDefFoundError, so they have to exist in the fake world.
    fake.define_standard_throwables();
  }
  void TearDown() override { fakejvm::expect_jni_clean(fake); }

  // The next FindClass of the bean fails with a new throwable of the class.
  void bean_lookup_throws(const char* class_name, const char* message) {
    // The failure is tied to the bean's name, so the look-ups that classify the exception still
    // work. A null message makes a throwable that has no message.
    fake.fail("FindClass", BEAN,
              fake.new_throwable(class_name, message == nullptr
                                                 ? std::nullopt
                                                 : std::optional<std::string_view>(message)));
  }

  FakeJni fake;
  JniEnv jni{fake.env()};
};

TEST_F(FindOptionalClassTest, APresentClassIsFound) {
  const jclass bean = fake.define_class(BEAN);
  const auto found = jni.find_optional_class(BEAN);
  ASSERT_TRUE(found);
  // The outer value says that the look-up was decided, the inner one holds the class. A caller has
  // to test both before using the handle.
  EXPECT_EQ(*found, std::optional<jclass>(bean));
  EXPECT_THAT(fake.calls, ElementsAre("FindClass", "ExceptionOccurred"));
  // Only the class itself is left to the caller.
  EXPECT_EQ(fake.live_local_refs(), 1u);
}

// One exception that counts as absence. A null message means that the throwable has none.
struct MissingCase {
  const char* exception;
  const char* message;
};

TEST_F(FindOptionalClassTest, AClassTheJvmReportsMissingIsAbsent) {
  // The messages give the name with slashes, with dots or not at all, so absence has to be decided
  // by the exception's class and not by its text.
  const MissingCase cases[] = {
      {"java/lang/NoClassDefFoundError", BEAN},
      {"java/lang/ClassNotFoundException", "com.sun.management.HotSpotDiagnosticMXBean"},
      {"java/lang/NoClassDefFoundError", nullptr},
  };
  for (const auto& c : cases) {
    bean_lookup_throws(c.exception, c.message);
    const auto found = jni.find_optional_class(BEAN);
    ASSERT_TRUE(found) << c.exception << ": " << found.error().text();
    EXPECT_EQ(*found, std::nullopt) << c.exception;
    // Checked after each case because they share one fake, and a leftover would otherwise show up
    // only at tear-down without telling which case made it.
    fakejvm::expect_jni_clean(fake, fakejvm::LocalRefs::None, c.exception);
  }
  // And for a class the fake world simply does not have.
  const auto found = jni.find_optional_class("com/ibm/lang/management/Missing");
  // No failure is scripted here; the fake raises its own exception for an unknown class.
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);
}

TEST_F(FindOptionalClassTest, ASubclassOfTheMissingClassErrorsIsAbsenceToo) {
  // An instance check accepts subclasses, whereas a comparison of class names would turn this
  // exception into an error.
  fake.define_class("java/lang/ExoticNoClassDefFoundError",
                    fake.class_named("java/lang/NoClassDefFoundError"));
  bean_lookup_throws("java/lang/ExoticNoClassDefFoundError", "gone");
  const auto found = jni.find_optional_class(BEAN);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);
}

struct FailureCase {
  const char* exception;
  const char* message;
  const char* error;
};

TEST_F(FindOptionalClassTest, AnyOtherFailureIsAnError) {
  // LinkageError is a superclass of NoClassDefFoundError, so its row shows that the check does not
  // reach upwards: a class that is there but fails to link must not pass for absent.
  const FailureCase cases[] = {
      {"java/lang/OutOfMemoryError", "Metaspace",
       "JNI call failed: com/sun/management/HotSpotDiagnosticMXBean class not found: Metaspace"},
      {"java/lang/OutOfMemoryError", "Java heap space",
       "JNI call failed: com/sun/management/HotSpotDiagnosticMXBean class not found: Java heap "
       "space"},
      {"java/lang/LinkageError", "loader constraint violation",
       "JNI call failed: com/sun/management/HotSpotDiagnosticMXBean class not found: loader "
       "constraint violation"},
  };
  for (const auto& c : cases) {
    bean_lookup_throws(c.exception, c.message);
    const auto found = jni.find_optional_class(BEAN);
    ASSERT_FALSE(found) << c.exception;
    EXPECT_EQ(found.error().text(), c.error);
    fakejvm::expect_jni_clean(fake, fakejvm::LocalRefs::None);
  }
}

TEST_F(FindOptionalClassTest, ANullWithoutExceptionIsAnError) {
  // Null without an exception gives no reason, so it cannot count as absence.
  fake.fail("FindClass", BEAN);
  const auto found = jni.find_optional_class(BEAN);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(),
            "JNI call failed: com/sun/management/HotSpotDiagnosticMXBean class not found");
}

TEST_F(FindOptionalClassTest, AbsenceThatCannotBeProvedIsAnError) {
  bean_lookup_throws("java/lang/NoClassDefFoundError", BEAN);
  // Telling the exception's class needs NoClassDefFoundError itself, which now fails to load.
  fake.fail("FindClass", "java/lang/NoClassDefFoundError",
            fake.new_throwable("java/lang/OutOfMemoryError", "Metaspace"));
  const auto found = jni.find_optional_class(BEAN);
  ASSERT_FALSE(found);
  // The text comes from the first exception; the "Metaspace" of the second, raised while
  // classifying it, does not appear.
  EXPECT_EQ(found.error().text(),
            "JNI call failed: com/sun/management/HotSpotDiagnosticMXBean class not found: "
            "com/sun/management/HotSpotDiagnosticMXBean");
  EXPECT_EQ(fake.live_local_refs(), 0u);
}

TEST_F(FindOptionalClassTest, ANulInTheNameStopsTheProcess) {
  // The length is given because a string_view made from the bare literal would end at the NUL and
  // hold just "a".
  EXPECT_DEATH((void)jni.find_optional_class(std::string_view("a\0b", 3)), "invalid class name");
}

// A JNI world with the standard throwables, taken out one function at a time.
struct OptionalClassScene {
  // The standard throwables are needed here too, since the path to IsInstanceOf leads through
  // their look-up.
  OptionalClassScene() {
    fake.install_all();
    fake.define_standard_throwables();
  }
  FakeJni fake;
};

TEST(FindOptionalClassFatalStopTest, AMissingFunctionIsAFatalStopNamingIt) {
  using Row = unittest::MissingFunction<OptionalClassScene>;
  const Row rows[] = {
      {"FindClass", [](OptionalClassScene& s) { s.fake.table.FindClass = nullptr; }},
      {"ExceptionOccurred",
       [](OptionalClassScene& s) { s.fake.table.ExceptionOccurred = nullptr; }},
      {"IsInstanceOf", [](OptionalClassScene& s) { s.fake.table.IsInstanceOf = nullptr; }},
  };
  // The class is not defined in the scene. For a class that is found there would be no exception
  // to classify, and the IsInstanceOf row would not stop.
  unittest::expect_each_missing_function_stops(rows, [](OptionalClassScene& s) {
    (void)JniEnv(s.fake.env()).find_optional_class("com/example/Missing");
  });
}

}  // namespace
}  // namespace tarnvik::env
