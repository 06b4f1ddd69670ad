#pragma once

#include <jni.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik::fakejvm {

class FakeJni;

// What a scripted Java method does: it gets its receiver (the class for a static method) and
// its arguments, and returns its value (ignored for void). It may raise an exception instead.
using MethodBody =
    std::function<jvalue(FakeJni& jni, jobject self, const std::vector<jvalue>& arguments)>;

struct FakeObject;

struct FakeMethod {
  FakeObject* owner = nullptr;
  std::string name;
  std::string signature;
  bool is_static = false;
  MethodBody body;
  int calls = 0;
};

// One object of the fake Java world. Classes, strings and throwables are objects too.
struct FakeObject {
  FakeObject* cls = nullptr;
  // For a class: its internal name, superclass and methods.
  std::string class_name;
  FakeObject* super = nullptr;
  std::deque<FakeMethod> methods;
  // For a string: its modified UTF-8 bytes.
  std::optional<std::string> utf;
  // What method bodies read: fields by name, and a list's elements.
  std::map<std::string, jvalue> fields;
  std::vector<jobject> elements;
};

// A JNI environment whose function table tests fill, with a small Java world behind it.
//
// It keeps a pending exception the way a JVM does, and, like -Xcheck:jni, fails the test when a
// JNI function other than the exception and release functions and DeleteLocalRef is called
// while an exception is pending, or right after a Call…Method without an exception check.
// Every call is logged by name in `calls`.
class FakeJni {
 public:
  FakeJni();
  FakeJni(const FakeJni&) = delete;
  FakeJni& operator=(const FakeJni&) = delete;
  ~FakeJni();

  JNIEnv* env() { return &handle_.environment; }
  static FakeJni& of(JNIEnv* env);

  // Fills every entry of the table that the agent uses; a test may then null one out.
  void install_all();
  JNINativeInterface_ table{};

  // --- the Java world ---
  // Finds the class, or defines it (with Object as its superclass when none is given).
  jclass define_class(std::string_view internal_name, jclass super = nullptr);
  jclass class_named(std::string_view internal_name) const;  // null when not defined
  jmethodID define_method(jclass cls, std::string_view name, std::string_view signature,
                          MethodBody body);
  jmethodID define_static_method(jclass cls, std::string_view name, std::string_view signature,
                                 MethodBody body);
  // A method of the class or its superclasses, to script or inspect it.
  FakeMethod& method(jclass cls, std::string_view name, std::string_view signature);
  jmethodID method_id(jclass cls, std::string_view name, std::string_view signature) {
    return reinterpret_cast<jmethodID>(&method(cls, name, signature));
  }
  jobject new_object(jclass cls);
  jstring new_string(std::string_view utf_bytes);
  // A java/util/ArrayList holding the elements, with size and get of java/util/List.
  jobject new_list(std::vector<jobject> elements);
  // A throwable of the class (defined below java/lang/Throwable if new) whose getMessage
  // returns the message, or null for none.
  jthrowable new_throwable(std::string_view class_name, std::optional<std::string_view> message);
  // The throwables a JVM has, with their real superclasses: Error, LinkageError,
  // NoClassDefFoundError, VirtualMachineError, OutOfMemoryError, Exception,
  // ReflectiveOperationException, ClassNotFoundException and java/io/IOException.
  void define_standard_throwables();
  FakeObject& object(jobject ref) const;
  // The text of a string object, or of a throwable's message.
  std::string text_of(jobject string) const;

  // Makes the throwable the pending exception, as a Java throw does.
  void raise(jthrowable throwable);
  // Raises a new throwable of the class with the message.
  void raise(std::string_view class_name, std::optional<std::string_view> message);

  // Ready-made bodies.
  static MethodBody returns_object(jobject value);
  static MethodBody returns_int(jint value);
  static MethodBody returns_long(jlong value);
  static MethodBody returns_field(std::string field);  // the receiver's field
  static MethodBody raises(std::string class_name, std::optional<std::string> message);

  // --- scripted failures of the look-up and string functions ---
  // The next calls of `function` (FindClass, GetObjectClass, GetMethodID, GetStaticMethodID,
  // NewStringUTF, GetStringUTFChars, and AllocObject by its class's name) whose name argument is
  // `argument` (any when empty) return null, after raising `exception` when one is given. `skip`
  // matching calls succeed first.
  void fail(std::string function, std::string argument = {}, jthrowable exception = nullptr,
            int skip = 0);

  // --- what the agent did ---
  std::vector<std::string> calls;
  // The classes whose natives UnregisterNatives unbound, in order.
  std::vector<std::string> unbound_natives;
  jthrowable pending = nullptr;
  // Characters from GetStringUTFChars not yet released.
  std::size_t unreleased_chars() const { return chars_.size(); }
  // Local references handed out and not deleted, and the most that were live at once.
  std::size_t live_local_refs() const { return local_refs_.size(); }
  std::size_t peak_local_refs = 0;
  // Local frames pushed and not yet popped (their references are not tracked).
  int open_local_frames = 0;
  // Global references made and not yet deleted.
  std::multiset<jobject> global_refs;
  std::size_t count(std::string_view function) const;

  // --- used by the table's functions ---
  // Logs the call and checks the JNI rules for exception pending or unchecked.
  void enter(const char* function, bool exception_safe = false);
  // The scripted failure for this call, if one applies (raising its exception).
  bool scripted_failure(const char* function, std::string_view argument);
  jobject hand_out(jobject ref);  // a new local reference to ref (null stays null)
  void delete_local(jobject ref);
  const char* chars_of(jstring string);
  void release_chars(jstring string, const char* chars);
  FakeMethod* find_method(FakeObject* cls, std::string_view name, std::string_view signature,
                          bool is_static) const;
  // Runs a method for one of the Call functions, checking what the JVM would check.
  jvalue call(const char* function, jobject receiver, jmethodID method, char result_type,
              bool is_static, std::vector<jvalue> arguments);
  // A Call…Method ran: until ExceptionCheck or ExceptionOccurred, only the exception-safe
  // functions may follow.
  std::string unchecked_call;

 private:
  struct Handle {
    JNIEnv_ environment;
    FakeJni* owner;
  } handle_;

  struct Failure {
    std::string function;
    std::string argument;
    jthrowable exception;
    int skip;
  };
  std::vector<Failure> failures_;
  std::deque<FakeObject> objects_;
  std::map<std::string, FakeObject*, std::less<>> classes_;
  std::map<const char*, jstring> chars_;
  std::multiset<jobject> local_refs_;
};

// The parameter types of a method signature, one character each ('L' for any reference).
std::string parameter_types(std::string_view signature);
char result_type(std::string_view signature);

// Whether the code under test left JNI as it found it: no exception pending, every string's
// characters released and, unless the caller is handed some, no local reference alive.
enum class LocalRefs { MayRemain, None };
void expect_jni_clean(const FakeJni& fake, LocalRefs local_refs = LocalRefs::MayRemain,
                      const std::string& context = {});

}  // namespace tarnvik::fakejvm
