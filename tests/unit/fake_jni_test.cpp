#include "fakejvm/fake_jni.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace tarnvik::fakejvm {
namespace {

// The fake's own rules must be able to fail a test, or the JNI tests would prove nothing.
TEST(FakeJniTest, AJniCallWithAnExceptionPendingFailsTheTest) {
  FakeJni fake;
  fake.install_all();
  fake.define_class("java/util/List");
  JNIEnv* env = fake.env();
  fake.raise("java/lang/OutOfMemoryError", "Java heap space");
  EXPECT_NONFATAL_FAILURE((void)env->FindClass("java/util/List"),
                          "FindClass called while an exception is pending "
                          "(java/lang/OutOfMemoryError)");
  // The exception functions, the release functions and DeleteLocalRef are allowed.
  const jthrowable pending = env->ExceptionOccurred();
  env->DeleteLocalRef(pending);
  EXPECT_EQ(env->ExceptionCheck(), JNI_TRUE);
  env->ExceptionClear();
  EXPECT_EQ(env->ExceptionCheck(), JNI_FALSE);
  EXPECT_NE(env->FindClass("java/util/List"), nullptr);
}

// The table's variadic Call functions are called directly: the C++ members of JNIEnv go
// through the va_list variants, which the agent never uses.
TEST(FakeJniTest, ACallNotFollowedByAnExceptionCheckFailsTheTest) {
  FakeJni fake;
  fake.install_all();
  JNIEnv* env = fake.env();
  const jobject list = fake.new_list({});
  const jclass list_class = fake.class_named("java/util/List");
  const jmethodID size = fake.method_id(list_class, "size", "()I");
  EXPECT_EQ(env->functions->CallIntMethod(env, list, size), 0);
  EXPECT_NONFATAL_FAILURE((void)env->functions->CallIntMethod(env, list, size),
                          "CallIntMethod called after CallIntMethod without checking");
  EXPECT_EQ(env->ExceptionCheck(), JNI_FALSE);
  EXPECT_EQ(env->functions->CallIntMethod(env, list, size), 0);
  env->ExceptionCheck();
}

TEST(FakeJniTest, TheJavaWorldBehavesAsTheJvmDoes) {
  FakeJni fake;
  fake.install_all();
  JNIEnv* env = fake.env();
  // A missing class throws NoClassDefFoundError with the name as its message.
  EXPECT_EQ(env->FindClass("com/example/Missing"), nullptr);
  ASSERT_NE(fake.pending, nullptr);
  EXPECT_EQ(fake.object(fake.pending).cls->class_name, "java/lang/NoClassDefFoundError");
  EXPECT_EQ(fake.text_of(fake.pending), "com/example/Missing");
  env->ExceptionClear();

  const jstring name = fake.new_string("G1 Eden Space");
  const jobject list = fake.new_list({name});
  const jmethodID get =
      fake.method_id(fake.class_named("java/util/List"), "get", "(I)Ljava/lang/Object;");
  jvalue index;
  index.i = 0;
  EXPECT_EQ(env->CallObjectMethodA(list, get, &index), name);
  EXPECT_EQ(env->ExceptionCheck(), JNI_FALSE);
  index.i = 1;
  EXPECT_EQ(env->CallObjectMethodA(list, get, &index), nullptr);
  EXPECT_EQ(env->ExceptionCheck(), JNI_TRUE);
  env->ExceptionClear();

  const char* chars = env->GetStringUTFChars(name, nullptr);
  EXPECT_STREQ(chars, "G1 Eden Space");
  EXPECT_EQ(fake.unreleased_chars(), 1u);
  env->ReleaseStringUTFChars(name, chars);
  EXPECT_EQ(fake.unreleased_chars(), 0u);

  const jclass cls = env->GetObjectClass(name);
  EXPECT_EQ(cls, fake.class_named("java/lang/String"));
  EXPECT_EQ(fake.live_local_refs(), 2u);
  env->DeleteLocalRef(cls);
  EXPECT_NONFATAL_FAILURE(env->DeleteLocalRef(cls), "not a live local reference");
}

}  // namespace
}  // namespace tarnvik::fakejvm
