/*
 * Makes JNI calls and turns their outcomes into Result values. Calls that give a reference or a
 * method id mostly pass through checked_result, where a pending exception or a null is a failure;
 * calls that give a number or nothing ask ExceptionCheck alone. Both ways lead to failure and from
 * there to diagnose_exception, which clears the exception and adds its text to the message, so a
 * caller that receives such an Error can go on making JNI calls. The private helpers under
 * exception_message stay off this path, since an error inside them would lead back into it.
 */
#include "env/jni_env.hpp"

#include <string>
#include <type_traits>

#include "env/checked_call.hpp"
#include "env/string_chars.hpp"
#include "fatal.hpp"
#include "quoted.hpp"
#include "utf8.hpp"

namespace tarnvik::env {
namespace {

// Used when a throwable is null or yields no readable message.
constexpr std::string_view NO_MESSAGE = "(no message)";

// A NUL-terminated copy for the JNI call; a NUL inside would silently cut the name short.
std::string c_text(std::string_view text, std::string_view invalid) {
  // Stops the process instead of returning an Error, so a caller must not pass a name that could
  // hold a NUL.
  if (text.find('\0') != std::string_view::npos) {
    fatal(invalid);
  }
  return std::string(text);
}

// Built from the pointers alone: the message is formed while the exception may still be pending,
// when JNI would not allow a Java call to describe the receiver.
std::string call_failure(jmethodID method, std::string_view target, const void* receiver) {
  return "call to method_id " + pointer_text(method) + " on " + std::string(target) + " " +
         pointer_text(receiver);
}

// The failure of a look-up or call: the pending exception folded into the message, or the
// message alone when the JVM just returned null.
Error failure(const JniEnv& jni, std::string message) {
  // diagnose_exception only views the message, so it is still whole for the move below when
  // nothing was pending.
  if (auto diagnosed = jni.diagnose_exception(message); !diagnosed) {
    return std::move(diagnosed.error());
  }
  return Error::jni(std::move(message));
}

// Fits only calls where null means failure: a Java method that may rightly return null would be
// reported as failed. The message comes as a callable, so its text is put together only when
// something went wrong.
template <class T, class Message>
Result<T> checked_result(const JniEnv& jni, T value, Message&& failure_message) {
  // Asked straight after the call and before the value is looked at: with an exception pending,
  // the returned value means nothing, even when it is not null.
  const bool pending = TARNVIK_CALL(jni.raw(), ExceptionCheck) == JNI_TRUE;
  if (!pending && value != nullptr) {
    return value;
  }
  return std::unexpected(failure(jni, failure_message()));
}

// A Java string of the text for a call to take. A failed NewStringUTF is reported here, before a
// call that would be made with its OutOfMemoryError pending.
template <class Message>
Result<jobject> argument_string(const JniEnv& jni, const std::string& text,
                                Message&& failure_message) {
  // The message is that of the call the string is meant for, so running out of memory here reads
  // as a failure of that call.
  return checked_result(jni,
                        static_cast<jobject>(TARNVIK_CALL(jni.raw(), NewStringUTF, text.c_str())),
                        failure_message);
}

// Makes the call with a Java string of the text as its one argument, and checks its result.
template <class Message, class Call>
Result<jobject> call_with_string(const JniEnv& jni, const std::string& text,
                                 Message&& failure_message, Call&& call) {
  // On failure this returns at once, and call is never run.
  TARNVIK_TRY(string, argument_string(jni, text, failure_message));
  const LocalRef string_ref(jni, *string);
  jvalue arguments[1];
  arguments[0].l = *string;
  // Evaluated while string_ref still holds the argument. The result is a reference of its own, so
  // releasing the string on return does not touch it.
  return checked_result(jni, static_cast<jobject>(call(arguments)), failure_message);
}

}  // namespace

// The name takes JNI's slash form, such as java/lang/String. The class comes back as a local
// reference, which the caller has to release or leave to its JNI frame.
Result<jclass> JniEnv::find_class(std::string_view name) const {
  const std::string text = c_text(name, "invalid class name");
  const jclass cls = TARNVIK_CALL(env_, FindClass, text.c_str());
  return checked_result(*this, cls, [&] { return std::string(name) + " class not found"; });
}

Result<jclass> JniEnv::get_object_class(jobject object) const {
  const jclass cls = TARNVIK_CALL(env_, GetObjectClass, object);
  return checked_result(*this, cls,
                        [&] { return "class for object " + pointer_text(object) + " not found"; });
}

// On a miss this returns nullopt with the JVM's exception still pending, and the caller must clear
// it. It cannot report through checked_result: that leads to exception_message, which looks up its
// own methods here, and a miss could then recurse.
std::optional<jmethodID> JniEnv::get_method_id_internal(jclass cls, std::string_view name,
                                                        std::string_view signature) const {
  const std::string name_text = c_text(name, "invalid method name");
  const std::string signature_text = c_text(signature, "invalid method signature");
  const jmethodID method =
      TARNVIK_CALL(env_, GetMethodID, cls, name_text.c_str(), signature_text.c_str());
  if (method == nullptr) {
    return std::nullopt;
  }
  return method;
}

Result<jmethodID> JniEnv::get_method_id(jclass cls, std::string_view name,
                                        std::string_view signature) const {
  // A miss becomes null again, and checked_result then picks up the exception that the inner
  // look-up left pending.
  const jmethodID method = get_method_id_internal(cls, name, signature).value_or(nullptr);
  return checked_result(*this, method, [&] {
    return std::string(name) + " method with signature " + std::string(signature) + " not found";
  });
}

// Static methods need their own look-up, as GetMethodID finds instance methods only.
Result<jmethodID> JniEnv::get_static_method_id(jclass cls, std::string_view name,
                                               std::string_view signature) const {
  const std::string name_text = c_text(name, "invalid method name");
  const std::string signature_text = c_text(signature, "invalid method signature");
  const jmethodID method =
      TARNVIK_CALL(env_, GetStaticMethodID, cls, name_text.c_str(), signature_text.c_str());
  return checked_result(*this, method, [&] {
    return std::string(name) + " static method with signature " + std::string(signature) +
           " not found";
  });
}

// The object branch counts a null result as a failure; the number branch cannot, because no jint
// or jlong value is set apart to mean one.
template <class T>
Result<T> JniEnv::call_method(jobject object, jmethodID method) const {
  const auto failure_message = [&] { return call_failure(method, "object", object) + " failed"; };
  if constexpr (std::is_same_v<T, jobject>) {
    return checked_result(*this, TARNVIK_CALL(env_, CallObjectMethod, object, method),
                          failure_message);
  } else {
    T result;
    if constexpr (std::is_same_v<T, jint>) {
      result = TARNVIK_CALL(env_, CallIntMethod, object, method);
    } else {
      static_assert(std::is_same_v<T, jlong>, "no Call<Type>Method for this result type");
      result = TARNVIK_CALL(env_, CallLongMethod, object, method);
    }
    // 0 is a valid result, so only the pending exception tells a failed call, and the number is
    // then dropped.
    if (TARNVIK_CALL(env_, ExceptionCheck) == JNI_TRUE) {
      return std::unexpected(failure(*this, failure_message()));
    }
    return result;
  }
}

// The template's body is in this .cpp, so other files can link only to the instantiations named
// here. A new result type needs a branch in call_method and a line here.
template Result<jobject> JniEnv::call_method<jobject>(jobject, jmethodID) const;
template Result<jint> JniEnv::call_method<jint>(jobject, jmethodID) const;
template Result<jlong> JniEnv::call_method<jlong>(jobject, jmethodID) const;

Result<jobject> JniEnv::call_object_method_with_int(jobject object, jmethodID method,
                                                    jint value) const {
  // The A form of a call reads its arguments from a jvalue array. The member that is set has to
  // match the method's signature, here i for an int, since the union does not record which one was
  // filled.
  jvalue arguments[1];
  arguments[0].i = value;
  const jobject result = TARNVIK_CALL(env_, CallObjectMethodA, object, method, arguments);
  return checked_result(*this, result, [&] {
    return call_failure(method, "object", object) + " with variable argument " +
           std::to_string(value) + " failed";
  });
}

// The method must take a String and a boolean and return void. call_with_string does not fit, as
// it passes one argument and demands a result that is not null.
Result<void> JniEnv::call_void_method_with_cstring_jboolean(jobject object, jmethodID method,
                                                            std::string text, jboolean flag,
                                                            std::string_view described_as) const {
  const auto failure_message = [&] {
    // With described_as "dumpHeap" and a true flag, the message is dumpHeap(, the quoted text,
    // then ", true) failed". Without a description, the method id and the object's pointer have to
    // do.
    if (!described_as.empty()) {
      return std::string(described_as) + "(" + quoted_form(text) + ", " +
             (flag == JNI_FALSE ? "false" : "true") + ") failed";
    }
    // to_string sees the jboolean as a number, so JNI_TRUE is printed as 1 here and not as the
    // word used above.
    return call_failure(method, "object", object) + " with variable arguments " +
           quoted_form(text) + ", " + std::to_string(flag) + " failed";
  };
  TARNVIK_TRY(string, argument_string(*this, text, failure_message));
  const LocalRef string_ref(*this, *string);
  jvalue arguments[2];
  arguments[0].l = *string;
  arguments[1].z = flag;
  TARNVIK_CALL(env_, CallVoidMethodA, object, method, arguments);
  // A void call returns nothing to test, so the pending exception is the only sign of failure.
  if (TARNVIK_CALL(env_, ExceptionCheck) == JNI_TRUE) {
    return std::unexpected(failure(*this, failure_message()));
  }
  return {};
}

Result<jobject> JniEnv::call_object_method_with_cstring(jobject object, jmethodID method,
                                                        std::string text) const {
  const auto failure_message = [&] {
    return call_failure(method, "object", object) + " with variable argument " + quoted_form(text) +
           " failed";
  };
  // Both lambdas capture by reference, which holds because call_with_string runs them before it
  // returns.
  return call_with_string(*this, text, failure_message, [&](const jvalue* arguments) {
    return TARNVIK_CALL(env_, CallObjectMethodA, object, method, arguments);
  });
}

Result<void> JniEnv::call_static_void_method(jclass cls, jmethodID method) const {
  TARNVIK_CALL(env_, CallStaticVoidMethod, cls, method);
  if (TARNVIK_CALL(env_, ExceptionCheck) == JNI_TRUE) {
    return std::unexpected(failure(*this, call_failure(method, "class", cls) + " failed"));
  }
  return {};
}

Result<void> JniEnv::call_void_method_with_object(jobject object, jmethodID method,
                                                  jobject argument) const {
  jvalue arguments[1];
  arguments[0].l = argument;
  TARNVIK_CALL(env_, CallVoidMethodA, object, method, arguments);
  if (TARNVIK_CALL(env_, ExceptionCheck) == JNI_TRUE) {
    // The arguments are evaluated first, so the whole message exists before failure clears the
    // exception.
    return std::unexpected(failure(*this, call_failure(method, "object", object) +
                                              " with argument " + pointer_text(argument) +
                                              " failed"));
  }
  return {};
}

// Comparing the pointers would not do: a local and a global reference to one object differ as
// pointers. Two null references count as the same object.
bool JniEnv::is_same_object(jobject one, jobject other) const {
  return TARNVIK_CALL(env_, IsSameObject, one, other) == JNI_TRUE;
}

// The constructor must be one that takes a single String.
Result<jobject> JniEnv::new_object_with_string(jclass cls, jmethodID constructor,
                                               std::string text) const {
  const auto failure_message = [&] {
    return "construction with method_id " + pointer_text(constructor) + " of class " +
           pointer_text(cls) + " with variable argument " + quoted_form(text) + " failed";
  };
  return call_with_string(*this, text, failure_message, [&](const jvalue* arguments) {
    return TARNVIK_CALL(env_, NewObjectA, cls, constructor, arguments);
  });
}

Result<jobject> JniEnv::call_static_object_method(jclass cls, jmethodID method) const {
  const jobject result = TARNVIK_CALL(env_, CallStaticObjectMethod, cls, method);
  return checked_result(*this, result,
                        [&] { return call_failure(method, "class", cls) + " failed"; });
}

Result<jobject> JniEnv::call_static_object_method_with_jclass(jclass cls, jmethodID method,
                                                              jclass argument) const {
  jvalue arguments[1];
  // A class is itself a Java object, so it travels in the l member like other references.
  arguments[0].l = argument;
  const jobject result = TARNVIK_CALL(env_, CallStaticObjectMethodA, cls, method, arguments);
  return checked_result(*this, result, [&] {
    return call_failure(method, "class", cls) + " with variable argument " +
           pointer_text(argument) + " failed";
  });
}

// Success means that nothing was pending. Otherwise the message and the exception's text are
// joined: "a/B class not found" and an exception saying "a/B" give "a/B class not found: a/B".
Result<void> JniEnv::diagnose_exception(std::string_view failure_message) const {
  if (TARNVIK_CALL(env_, ExceptionCheck) != JNI_TRUE) {
    return {};
  }
  // Fetched before the clear below, after which the JVM no longer hands the throwable out.
  const jthrowable throwable = TARNVIK_CALL(env_, ExceptionOccurred);
  // Cleared before the throwable is asked for its message: with an exception pending, JNI
  // allows only the exception and release functions.
  TARNVIK_CALL(env_, ExceptionClear);
  const LocalRef throwable_ref(*this, throwable);
  std::string message(failure_message);
  message += ": ";
  message += exception_message(throwable);
  return std::unexpected(Error::jni(std::move(message)));
}

// string_text has already cleared an exception by the time it returns nullopt, so the Error can
// name only the string's pointer.
Result<std::string> JniEnv::string_utf8(jstring string) const {
  if (auto text = string_text(string)) {
    return std::move(*text);
  }
  return std::unexpected(Error::jni("characters of string " + pointer_text(string) + " not found"));
}

// AllocObject runs no constructor: the fields hold their default zero, false or null values,
// whatever the class normally sets up.
Result<jobject> JniEnv::alloc_object(jclass cls) const {
  return checked_result(*this, TARNVIK_CALL(env_, AllocObject, cls),
                        [&] { return "object of class " + pointer_text(cls) + " not allocated"; });
}

Result<jobject> JniEnv::new_global_byte_array(jsize length) const {
  const jbyteArray array = TARNVIK_CALL(env_, NewByteArray, length);
  auto local = checked_result(*this, static_cast<jobject>(array), [&] {
    return "byte array of length " + std::to_string(length) + " not allocated";
  });
  if (!local) {
    return local;
  }
  // The local reference is needed only until the global one exists. If making the global one
  // fails, dropping the local one leaves the array free to be collected.
  const LocalRef local_ref(*this, *local);
  return new_global_ref(*local);
}

// The object stays alive until delete_global_ref is called on the result. A null object gives a
// null reference, which comes back as an Error.
Result<jobject> JniEnv::new_global_ref(jobject object) const {
  const jobject global = TARNVIK_CALL(env_, NewGlobalRef, object);
  return checked_result(
      *this, global, [&] { return "global reference to " + pointer_text(object) + " not made"; });
}

void JniEnv::delete_global_ref(jobject ref) const {
  if (ref != nullptr) {
    TARNVIK_CALL(env_, DeleteGlobalRef, ref);
  }
}

// JNI allows DeleteLocalRef while an exception is pending, so a reference can be released on a
// failure path before the exception is dealt with.
void JniEnv::delete_local_ref(jobject ref) const {
  if (ref != nullptr) {
    TARNVIK_CALL(env_, DeleteLocalRef, ref);
  }
}

// Must be entered with no exception pending, and leaves none behind. It tries getMessage, then
// falls back to the class name: an OutOfMemoryError without a message gives
// "java.lang.OutOfMemoryError (no message)".
std::string JniEnv::exception_message(jthrowable throwable) const {
  if (throwable == nullptr) {
    return std::string(NO_MESSAGE);
  }
  const jclass cls = TARNVIK_CALL(env_, GetObjectClass, throwable);
  if (cls == nullptr) {
    fatal("exception class not found");
  }
  const LocalRef class_ref(*this, cls);
  // Every throwable inherits getMessage from Throwable, so a miss is treated as fatal and not as
  // one more Error to report.
  const auto get_message = get_method_id_internal(cls, "getMessage", "()Ljava/lang/String;");
  if (!get_message) {
    fatal("exception getMessage method not found");
  }
  // Called directly and not through call_method: an overridden getMessage that throws would
  // otherwise bring the failure path back here, and could do so without end.
  const jobject text = TARNVIK_CALL(env_, CallObjectMethod, throwable, *get_message);
  // Drops an exception thrown by getMessage itself, so the report stays about the first one and
  // the JNI calls that follow are allowed.
  const bool threw = clear_if_pending();
  const LocalRef text_ref(*this, text);
  if (!threw && text != nullptr) {
    // A message whose characters cannot be read is treated like a missing one, and control goes on
    // to the class name.
    if (auto decoded = string_text(static_cast<jstring>(text))) {
      return std::move(*decoded);
    }
  }

  // No message to show: the exception's class name says at least what happened.
  std::string stand_in;
  // cls is an object too, and its class is java.lang.Class, where getName is declared. From here
  // on a failure only shortens the text; it does not stop the process.
  const jclass class_class = TARNVIK_CALL(env_, GetObjectClass, cls);
  const LocalRef class_class_ref(*this, class_class);
  if (class_class != nullptr) {
    if (const auto get_name =
            get_method_id_internal(class_class, "getName", "()Ljava/lang/String;")) {
      const jobject name = TARNVIK_CALL(env_, CallObjectMethod, cls, *get_name);
      const bool name_threw = clear_if_pending();
      const LocalRef name_ref(*this, name);
      if (!name_threw && name != nullptr) {
        if (auto decoded = string_text(static_cast<jstring>(name))) {
          // The space belongs to the name, so the result has no leading blank when no name was
          // found.
          stand_in = std::move(*decoded) + " ";
        }
      }
    } else {
      (void)clear_if_pending();
    }
  }
  return stand_in + std::string(NO_MESSAGE);
}

// Returns nullopt when the JVM gives no characters, with no exception left pending, which lets
// exception_message carry on to its next attempt.
std::optional<std::string> JniEnv::string_text(jstring string) const {
  const StringUtfChars chars(env_, string);
  if (chars.chars() == nullptr) {
    // HotSpot throws an OutOfMemoryError when it cannot copy the characters.
    (void)clear_if_pending();
    return std::nullopt;
  }
  // The result is built before chars is destroyed, so the returned string does not depend on the
  // JVM's buffer.
  return utf8_lossy(chars.chars());
}

// The exception is discarded unread. The answer tells the caller whether the value it has just
// received from a call may be used.
bool JniEnv::clear_if_pending() const {
  if (TARNVIK_CALL(env_, ExceptionCheck) != JNI_TRUE) {
    return false;
  }
  TARNVIK_CALL(env_, ExceptionClear);
  return true;
}

}  // namespace tarnvik::env
