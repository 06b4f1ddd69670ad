/*
 * Pins the text that each kind of error writes, since operators read it in the log. An Error is
 * built by the factory of its kind, which fixes the pattern around the message; text() returns the
 * result, and write_to appends it to a string that the caller owns.
 */
#include "err.hpp"

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

struct TextCase {
  const char* what;
  Error error;
  const char* text;
};

TEST(ErrorTest, WritesTheTextFormOfEachKind) {
  // An I/O error from errno ends in the system's words and the number, as in 32 for a broken pipe,
  // while one described by the library has its own words and no number. Empty messages, negative
  // codes and line breaks pass through unchanged.
  const TextCase cases[] = {
      {"jni", Error::jni("FindClass failed"), "JNI call failed: FindClass failed"},
      {"jni, empty message", Error::jni(""), "JNI call failed: "},
      {"jvmti", Error::jvmti("JVMTI AddCapabilities failed", 99),
       "JVMTI AddCapabilities failed: 99"},
      {"jvmti, negative code", Error::jvmti("JVMTI SetTag failed", -7), "JVMTI SetTag failed: -7"},
      {"parse",
       Error::parse("failed to resolve heap dump directory /d/%Q", "invalid format specifier: %Q"),
       "failed to resolve heap dump directory /d/%Q: parse error: invalid format specifier: %Q"},
      {"io", Error::io("write failed", 32), "write failed: I/O error: Broken pipe (os error 32)"},
      {"io found by the library",
       Error::io_described("failed to create heap dump directory \"/\"",
                           "heapDumpPath has no parent directory"),
       "failed to create heap dump directory \"/\": I/O error: heapDumpPath has no parent "
       "directory"},
      {"thread exhaustion", Error::action_unavailable_on_thread_exhaustion("generate a heap dump"),
       "cannot generate a heap dump since the JVM is unable to create a thread"},
      {"options fault", Error::options("unknown option: Time"), "unknown option: Time"},
      {"message with a line break", Error::jni("call failed: line one\nline two"),
       "JNI call failed: call failed: line one\nline two"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text) << c.what;
  }
}

TEST(ErrorTest, WritingTwiceGivesTheSameTextAndAppends) {
  const Error error = Error::jvmti("JVMTI GetLoadedClasses failed", 112);
  // The sink starts with text, so a write that replaced it instead of appending would show. No
  // separator is added between two writes.
  std::string sink = "ERROR: ";
  error.write_to(sink);
  error.write_to(sink);
  EXPECT_EQ(sink, "ERROR: JVMTI GetLoadedClasses failed: 112JVMTI GetLoadedClasses failed: 112");
  EXPECT_EQ(error.kind(), ErrorKind::JvmTi);
  EXPECT_EQ(error.code(), 112);
}

}  // namespace
}  // namespace tarnvik
