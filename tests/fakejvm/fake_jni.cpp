/*
 * Simulates a JVM's JNI function table in memory for tests, acting on plain C++ objects and
 * reporting misuse as test failures. Object references, class handles and method IDs are the
 * addresses of FakeObject and FakeMethod, so a table function casts one back and works on it
 * directly. A table function finds its FakeJni from the JNIEnv and logs itself through enter,
 * which checks the exception rules; lookups and creations may then fail by script, while the Call
 * functions run the body registered for the method. The constructor defines the core classes and
 * install_all fills the table. The pending exception, the unchecked call and the live references
 * carry over from one JNI call to the next, and expect_jni_clean checks what is left at the end.
 */
#include "fakejvm/fake_jni.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace tarnvik::fakejvm {
namespace {

jvalue zero() {
  jvalue value;
  // A jlong is as wide as the widest members of the union, so clearing it makes the value read as
  // zero, false or null through whichever member the caller picks.
  value.j = 0;
  return value;
}

jvalue object_value(jobject ref) {
  jvalue value = zero();
  value.l = ref;
  return value;
}

FakeMethod* as_method(jmethodID method) {
  return reinterpret_cast<FakeMethod*>(method);
}

// Turns the internal form of a class name into the one that Class.getName gives:
// "java/lang/String" becomes "java.lang.String".
std::string dotted(std::string name) {
  std::replace(name.begin(), name.end(), '/', '.');
  return name;
}

// The arguments of a variadic Call function, read as the method's signature says.
std::vector<jvalue> read_arguments(jmethodID method, va_list arguments) {
  std::vector<jvalue> values;
  // Without a method there is no signature to say what was passed, so nothing is read;
  // FakeJni::call reports the null method afterwards.
  if (method == nullptr) {
    return values;
  }
  for (const char type : parameter_types(as_method(method)->signature)) {
    jvalue value = zero();
    switch (type) {
      case 'Z':
        // C variadic calls promote types narrower than int to int, so these must be fetched as int
        // and narrowed afterwards; fetching a jboolean directly would be undefined behaviour.
        value.z = static_cast<jboolean>(va_arg(arguments, int));
        break;
      case 'B':
        value.b = static_cast<jbyte>(va_arg(arguments, int));
        break;
      case 'C':
        value.c = static_cast<jchar>(va_arg(arguments, int));
        break;
      case 'S':
        value.s = static_cast<jshort>(va_arg(arguments, int));
        break;
      case 'I':
        value.i = va_arg(arguments, jint);
        break;
      case 'J':
        value.j = va_arg(arguments, jlong);
        break;
      case 'F':
        // A float is promoted to double in a variadic call, for the same reason as the small
        // integers.
        value.f = static_cast<jfloat>(va_arg(arguments, double));
        break;
      case 'D':
        value.d = va_arg(arguments, double);
        break;
      default:
        // Objects and arrays both arrive here, since parameter_types gives 'L' for either.
        value.l = va_arg(arguments, jobject);
    }
    values.push_back(value);
  }
  return values;
}

// The counterpart of read_arguments for the Call functions that take an array. The array carries
// no length, so the signature decides how many values are copied.
std::vector<jvalue> copy_arguments(jmethodID method, const jvalue* arguments) {
  if (method == nullptr) {
    return {};
  }
  const std::size_t count = parameter_types(as_method(method)->signature).size();
  // A null array is accepted for a method without parameters. With parameters it is a test
  // failure, and the body then receives an empty vector.
  if (count > 0 && arguments == nullptr) {
    ADD_FAILURE() << "a null argument array for " << as_method(method)->name;
    return {};
  }
  return std::vector<jvalue>(arguments, arguments + count);
}

// The Call functions that the table takes as C variadic functions cannot be lambdas.
jobject JNICALL call_object_method(JNIEnv* env, jobject object, jmethodID method, ...) {
  // The arguments are collected before the method body runs, so the variadic and the array forms
  // both reach FakeJni::call with the same kind of vector.
  va_list arguments;
  va_start(arguments, method);
  auto values = read_arguments(method, arguments);
  va_end(arguments);
  return FakeJni::of(env).call("CallObjectMethod", object, method, 'L', false, std::move(values)).l;
}

jint JNICALL call_int_method(JNIEnv* env, jobject object, jmethodID method, ...) {
  va_list arguments;
  va_start(arguments, method);
  auto values = read_arguments(method, arguments);
  va_end(arguments);
  return FakeJni::of(env).call("CallIntMethod", object, method, 'I', false, std::move(values)).i;
}

jlong JNICALL call_long_method(JNIEnv* env, jobject object, jmethodID method, ...) {
  va_list arguments;
  va_start(arguments, method);
  auto values = read_arguments(method, arguments);
  va_end(arguments);
  return FakeJni::of(env).call("CallLongMethod", object, method, 'J', false, std::move(values)).j;
}

jboolean JNICALL call_boolean_method(JNIEnv* env, jobject object, jmethodID method, ...) {
  va_list arguments;
  va_start(arguments, method);
  auto values = read_arguments(method, arguments);
  va_end(arguments);
  return FakeJni::of(env)
      .call("CallBooleanMethod", object, method, 'Z', false, std::move(values))
      .z;
}

void JNICALL call_void_method(JNIEnv* env, jobject object, jmethodID method, ...) {
  va_list arguments;
  va_start(arguments, method);
  auto values = read_arguments(method, arguments);
  va_end(arguments);
  // The method still goes through call, whose zero result is dropped; what matters is the recorded
  // call and any exception that the body raises.
  FakeJni::of(env).call("CallVoidMethod", object, method, 'V', false, std::move(values));
}

jobject JNICALL call_static_object_method(JNIEnv* env, jclass cls, jmethodID method, ...) {
  va_list arguments;
  va_start(arguments, method);
  auto values = read_arguments(method, arguments);
  va_end(arguments);
  return FakeJni::of(env)
      .call("CallStaticObjectMethod", cls, method, 'L', true, std::move(values))
      .l;
}

void JNICALL call_static_void_method(JNIEnv* env, jclass cls, jmethodID method, ...) {
  va_list arguments;
  va_start(arguments, method);
  auto values = read_arguments(method, arguments);
  va_end(arguments);
  FakeJni::of(env).call("CallStaticVoidMethod", cls, method, 'V', true, std::move(values));
}

}  // namespace

std::string parameter_types(std::string_view signature) {
  std::string types;
  std::size_t at = signature.find('(');
  if (at == std::string_view::npos) {
    return types;
  }
  // The first increment steps over the opening parenthesis; later ones step over the last
  // character of the parameter just read.
  for (++at; at < signature.size() && signature[at] != ')'; ++at) {
    while (signature[at] == '[') {
      ++at;
    }
    // This test comes before the array test so that an array of objects such as
    // [Ljava/lang/String; also has its class name skipped and counts once.
    if (signature[at] == 'L') {
      at = signature.find(';', at);
      types += 'L';
    } else if (signature[at - 1] == '[') {
      // The character before is a bracket, so this primitive letter is an array's element type and
      // the parameter itself is a reference.
      types += 'L';
    } else {
      types += signature[at];
    }
  }
  return types;
}

// Reduces the return type to one letter in the same way: "()[B" gives 'L' and "(I)J" gives 'J'. A
// signature without a return type gives '?', which matches none of the letters the Call functions
// expect.
char result_type(std::string_view signature) {
  const std::size_t close = signature.find(')');
  if (close == std::string_view::npos || close + 1 >= signature.size()) {
    return '?';
  }
  const char type = signature[close + 1];
  return type == '[' ? 'L' : type;
}

// The order matters. Class is built by hand because define_class looks it up for each class it
// creates, and Object comes next because it is the default superclass. Class gets its own
// superclass only once Object exists. String must be defined before new_string can be used.
FakeJni::FakeJni() : handle_{{&table}, this} {
  FakeObject& class_class = objects_.emplace_back();
  // Class is an instance of itself, so GetObjectClass on a class handle, Class included, gives
  // Class.
  class_class.cls = &class_class;
  class_class.class_name = "java/lang/Class";
  classes_.emplace(class_class.class_name, &class_class);
  const jclass object_class = define_class("java/lang/Object");
  class_class.super = &object(object_class);
  define_class("java/lang/String");
  define_method(reinterpret_cast<jclass>(&class_class), "getName", "()Ljava/lang/String;",
                [](FakeJni& jni, jobject self, const std::vector<jvalue>&) {
                  return object_value(jni.new_string(dotted(jni.object(self).class_name)));
                });
  const jclass throwable = define_class("java/lang/Throwable");
  define_method(throwable, "getMessage", "()Ljava/lang/String;", returns_field("message"));
}

FakeJni::~FakeJni() {
  // Frees the character buffers that the tested code did not release. The leak itself is reported
  // by expect_jni_clean, if the test calls it.
  for (const auto& [chars, string] : chars_) {
    delete[] chars;
  }
}

// The JNIEnv is the first member of Handle, and in a standard-layout type a pointer to the first
// member can be converted to a pointer to the whole. Moving the JNIEnv from first place would
// break this cast.
FakeJni& FakeJni::of(JNIEnv* env) {
  static_assert(std::is_standard_layout_v<Handle>);
  return *reinterpret_cast<Handle*>(env)->owner;
}

// Defining a class twice returns the first definition unchanged, and the superclass given the
// second time is ignored. A class must therefore be defined with its intended superclass before
// anything else defines it under the same name.
jclass FakeJni::define_class(std::string_view internal_name, jclass super) {
  if (const jclass known = class_named(internal_name)) {
    return known;
  }
  FakeObject& cls = objects_.emplace_back();
  cls.cls = classes_.at("java/lang/Class");
  cls.class_name = internal_name;
  if (super != nullptr) {
    // Object keeps a null superclass, which is what ends the walks up the class chain in
    // find_method, method and IsInstanceOf.
    cls.super = &object(super);
  } else if (internal_name != "java/lang/Object") {
    cls.super = classes_.at("java/lang/Object");
  }
  classes_.emplace(cls.class_name, &cls);
  // The address of the element becomes the class handle, so objects_ must keep its elements in
  // place as it grows. The same holds for the method lists, whose element addresses serve as
  // method IDs.
  return reinterpret_cast<jclass>(&cls);
}

jclass FakeJni::class_named(std::string_view internal_name) const {
  const auto found = classes_.find(internal_name);
  return found == classes_.end() ? nullptr : reinterpret_cast<jclass>(found->second);
}

jmethodID FakeJni::define_method(jclass cls, std::string_view name, std::string_view signature,
                                 MethodBody body) {
  auto& method = object(cls).methods.emplace_back(
      FakeMethod{&object(cls), std::string(name), std::string(signature), false, std::move(body)});
  return reinterpret_cast<jmethodID>(&method);
}

jmethodID FakeJni::define_static_method(jclass cls, std::string_view name,
                                        std::string_view signature, MethodBody body) {
  auto& method = object(cls).methods.emplace_back(
      FakeMethod{&object(cls), std::string(name), std::string(signature), true, std::move(body)});
  return reinterpret_cast<jmethodID>(&method);
}

// Gives tests access to a method's record, for example its call count. Unlike find_method it
// ignores whether the method is static, and it throws when nothing matches, since that is a
// mistake in the test rather than a JVM outcome.
FakeMethod& FakeJni::method(jclass cls, std::string_view name, std::string_view signature) {
  for (auto* owner = &object(cls); owner != nullptr; owner = owner->super) {
    for (auto& method : owner->methods) {
      if (method.name == name && method.signature == signature) {
        return method;
      }
    }
  }
  throw std::logic_error("no method " + std::string(name) + std::string(signature));
}

// Runs no constructor and hands out no local reference; table functions that return the object
// pass it through hand_out themselves. Objects made directly by a test thus do not count as
// references the tested code must delete.
jobject FakeJni::new_object(jclass cls) {
  FakeObject& created = objects_.emplace_back();
  created.cls = &object(cls);
  return reinterpret_cast<jobject>(&created);
}

jstring FakeJni::new_string(std::string_view utf_bytes) {
  const jobject string = new_object(class_named("java/lang/String"));
  object(string).utf = std::string(utf_bytes);
  return static_cast<jstring>(string);
}

jobject FakeJni::new_list(std::vector<jobject> elements) {
  // List and its methods are defined on first use; later calls find the class and add only a new
  // ArrayList object.
  jclass list = class_named("java/util/List");
  if (list == nullptr) {
    list = define_class("java/util/List");
    define_method(list, "size", "()I", [](FakeJni& jni, jobject self, const std::vector<jvalue>&) {
      jvalue size = zero();
      size.i = static_cast<jint>(jni.object(self).elements.size());
      return size;
    });
    define_method(list, "get", "(I)Ljava/lang/Object;",
                  [](FakeJni& jni, jobject self, const std::vector<jvalue>& arguments) {
                    const auto& held = jni.object(self).elements;
                    const jint index = arguments.at(0).i;
                    // The sign is checked before the cast to an unsigned type: for a list of 2
                    // elements, index 2 and index -1 both raise the exception.
                    if (index < 0 || static_cast<std::size_t>(index) >= held.size()) {
                      jni.raise("java/lang/IndexOutOfBoundsException",
                                "Index " + std::to_string(index) + " out of bounds");
                      return zero();
                    }
                    return object_value(held[static_cast<std::size_t>(index)]);
                  });
  }
  // An ArrayList finds the List methods through its superclass chain.
  const jobject created = new_object(define_class("java/util/ArrayList", list));
  object(created).elements = std::move(elements);
  return created;
}

// A class name not yet known is defined directly under Throwable. Call define_standard_throwables
// first where the real hierarchy matters, because a class keeps the superclass it got first.
jthrowable FakeJni::new_throwable(std::string_view class_name,
                                  std::optional<std::string_view> message) {
  const jclass cls = define_class(class_name, class_named("java/lang/Throwable"));
  const jobject throwable = new_object(cls);
  // The field is stored even without a message, as a null reference. Otherwise getMessage would
  // report a missing field instead of returning null.
  object(throwable).fields["message"] =
      object_value(message ? new_string(*message) : static_cast<jobject>(nullptr));
  return static_cast<jthrowable>(throwable);
}

// Every access to an object goes through here, so a null reference ends in a C++ exception instead
// of a crash. A non-null reference is taken to be the address of a FakeObject without further
// checks.
FakeObject& FakeJni::object(jobject ref) const {
  if (ref == nullptr) {
    throw std::logic_error("a null reference where the JVM needs an object");
  }
  return *reinterpret_cast<FakeObject*>(ref);
}

// Gives the text of a string, or for an object with a message field, such as a throwable, the text
// of that message. An object with neither gives an empty string.
std::string FakeJni::text_of(jobject string) const {
  const FakeObject& found = object(string);
  if (found.utf) {
    return *found.utf;
  }
  const auto message = found.fields.find("message");
  if (message != found.fields.end() && message->second.l != nullptr) {
    return text_of(message->second.l);
  }
  return {};
}

// Replaces whatever was pending. The throwable becomes a local reference only when the tested code
// fetches it with ExceptionOccurred.
void FakeJni::raise(jthrowable throwable) {
  pending = throwable;
}

void FakeJni::raise(std::string_view class_name, std::optional<std::string_view> message) {
  raise(new_throwable(class_name, message));
}

MethodBody FakeJni::returns_object(jobject value) {
  return [value](FakeJni&, jobject, const std::vector<jvalue>&) { return object_value(value); };
}

MethodBody FakeJni::returns_int(jint value) {
  return [value](FakeJni&, jobject, const std::vector<jvalue>&) {
    jvalue result = zero();
    result.i = value;
    return result;
  };
}

MethodBody FakeJni::returns_long(jlong value) {
  return [value](FakeJni&, jobject, const std::vector<jvalue>&) {
    jvalue result = zero();
    result.j = value;
    return result;
  };
}

MethodBody FakeJni::returns_field(std::string field) {
  return [field](FakeJni& jni, jobject self, const std::vector<jvalue>&) {
    const auto& fields = jni.object(self).fields;
    const auto found = fields.find(field);
    if (found == fields.end()) {
      // A missing field is a gap in the test's setup, so it fails the test; a field that holds
      // null is returned as it is.
      ADD_FAILURE() << "no field " << field;
      return zero();
    }
    return found->second;
  };
}

MethodBody FakeJni::raises(std::string class_name, std::optional<std::string> message) {
  return [class_name, message](FakeJni& jni, jobject, const std::vector<jvalue>&) {
    jni.raise(class_name, message);
    return zero();
  };
}

// Adds a rule that scripted_failure uses up. An empty argument matches any, and skip lets that
// many matching calls through first: with skip 2 the third one fails. Method calls do not consult
// these rules; give the method a body from raises instead.
void FakeJni::fail(std::string function, std::string argument, jthrowable exception, int skip) {
  failures_.push_back(Failure{std::move(function), std::move(argument), exception, skip});
}

std::size_t FakeJni::count(std::string_view function) const {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), function));
}

// The call is recorded before the checks, so count includes misused calls too. Functions marked
// exception_safe may run while an exception is pending or unchecked; for the others either state
// fails the test, though the function still goes on.
void FakeJni::enter(const char* function, bool exception_safe) {
  calls.emplace_back(function);
  if (exception_safe) {
    return;
  }
  if (pending != nullptr) {
    ADD_FAILURE() << function << " called while an exception is pending ("
                  << object(pending).cls->class_name << ")";
  }
  if (!unchecked_call.empty()) {
    ADD_FAILURE() << function << " called after " << unchecked_call
                  << " without checking for an exception";
  }
}

bool FakeJni::scripted_failure(const char* function, std::string_view argument) {
  for (auto failure = failures_.begin(); failure != failures_.end(); ++failure) {
    if (failure->function != function ||
        (!failure->argument.empty() && failure->argument != argument)) {
      continue;
    }
    // The first matching rule decides alone: while it still skips, later rules for the same call
    // are not looked at.
    if (failure->skip > 0) {
      --failure->skip;
      return false;
    }
    // The exception is copied out before the erase, which invalidates the iterator. A rule without
    // an exception makes the function fail with nothing pending. Either way a rule fires once.
    const jthrowable exception = failure->exception;
    failures_.erase(failure);
    if (exception != nullptr) {
      raise(exception);
    }
    return true;
  }
  return false;
}

// Registers what the tested code receives as a local reference and keeps the highest number live
// at one time. Null is not registered, so it needs no deletion.
jobject FakeJni::hand_out(jobject ref) {
  if (ref != nullptr) {
    local_refs_.insert(ref);
    peak_local_refs = std::max(peak_local_refs, local_refs_.size());
  }
  return ref;
}

void FakeJni::delete_local(jobject ref) {
  const auto found = local_refs_.find(ref);
  // Null ends up here as well, since hand_out does not register it.
  if (found == local_refs_.end()) {
    ADD_FAILURE() << "DeleteLocalRef of a reference that is not a live local reference";
    return;
  }
  local_refs_.erase(found);
}

const char* FakeJni::chars_of(jstring string) {
  const FakeObject& found = object(string);
  if (!found.utf) {
    ADD_FAILURE() << "GetStringUTFChars of an object that is not a string";
    return nullptr;
  }
  // Each call gets its own copy, terminator included, so two requests for the same string have
  // different addresses and must be released separately.
  auto* chars = new char[found.utf->size() + 1];
  std::memcpy(chars, found.utf->c_str(), found.utf->size() + 1);
  chars_.emplace(chars, string);
  return chars;
}

void FakeJni::release_chars(jstring string, const char* chars) {
  const auto found = chars_.find(chars);
  if (found == chars_.end()) {
    ADD_FAILURE() << "ReleaseStringUTFChars of characters that were not handed out";
    return;
  }
  // The wrong string fails the test, but the buffer is still freed and forgotten, so one mistake
  // is not also reported as a leak.
  EXPECT_EQ(found->second, string) << "ReleaseStringUTFChars with another string";
  delete[] found->first;
  chars_.erase(found);
}

// Searches the class before its superclasses, so an override is found ahead of the method it
// replaces. A static method does not match a request for an instance one, even with equal name and
// signature.
FakeMethod* FakeJni::find_method(FakeObject* cls, std::string_view name, std::string_view signature,
                                 bool is_static) const {
  for (auto* owner = cls; owner != nullptr; owner = owner->super) {
    for (auto& method : owner->methods) {
      if (method.name == name && method.signature == signature && method.is_static == is_static) {
        return &method;
      }
    }
  }
  return nullptr;
}

// The common path of all Call functions. A null method or receiver stops it with a failure, while
// a wrong kind or return type is reported and the body still runs. For example, CallIntMethod on
// "()J" compares 'J' with 'I' and fails the test.
jvalue FakeJni::call(const char* function, jobject receiver, jmethodID method, char result,
                     bool is_static, std::vector<jvalue> arguments) {
  enter(function);
  FakeMethod* const target = as_method(method);
  if (target == nullptr || receiver == nullptr) {
    ADD_FAILURE() << function << " with a null " << (target == nullptr ? "method" : "receiver");
    return zero();
  }
  EXPECT_EQ(target->is_static, is_static) << function << " of " << target->name;
  EXPECT_EQ(result_type(target->signature), result)
      << function << " of " << target->name << target->signature;
  ++target->calls;
  // Whatever the method did, the caller must look for an exception before going on.
  unchecked_call = function;
  const jvalue value = target->body ? target->body(*this, receiver, arguments) : zero();
  // With an exception pending the result has no meaning, so the body's value is dropped and no
  // local reference is handed out that the caller would have to delete.
  if (pending != nullptr) {
    return zero();
  }
  if (result == 'L') {
    return object_value(hand_out(value.l));
  }
  return value;
}

// Functions that can be made to fail ask scripted_failure right after enter, before they touch any
// state, so a scripted failure leaves no object or reference behind.
void FakeJni::install_all() {
  table.FindClass = [](JNIEnv* env, const char* name) -> jclass {
    auto& fake = of(env);
    fake.enter("FindClass");
    if (fake.scripted_failure("FindClass", name)) {
      return nullptr;
    }
    const jclass cls = fake.class_named(name);
    if (cls == nullptr) {
      fake.raise("java/lang/NoClassDefFoundError", name);
      return nullptr;
    }
    return static_cast<jclass>(fake.hand_out(cls));
  };
  table.GetObjectClass = [](JNIEnv* env, jobject object) -> jclass {
    auto& fake = of(env);
    fake.enter("GetObjectClass");
    // There is no name to match here, so only a rule with an empty argument applies.
    if (fake.scripted_failure("GetObjectClass", "")) {
      return nullptr;
    }
    return static_cast<jclass>(fake.hand_out(reinterpret_cast<jobject>(fake.object(object).cls)));
  };
  table.GetMethodID = [](JNIEnv* env, jclass cls, const char* name,
                         const char* signature) -> jmethodID {
    auto& fake = of(env);
    fake.enter("GetMethodID");
    if (fake.scripted_failure("GetMethodID", name)) {
      return nullptr;
    }
    FakeMethod* method = fake.find_method(&fake.object(cls), name, signature, false);
    if (method == nullptr) {
      fake.raise("java/lang/NoSuchMethodError", name);
      return nullptr;
    }
    return reinterpret_cast<jmethodID>(method);
  };
  table.GetStaticMethodID = [](JNIEnv* env, jclass cls, const char* name,
                               const char* signature) -> jmethodID {
    auto& fake = of(env);
    fake.enter("GetStaticMethodID");
    if (fake.scripted_failure("GetStaticMethodID", name)) {
      return nullptr;
    }
    FakeMethod* method = fake.find_method(&fake.object(cls), name, signature, true);
    if (method == nullptr) {
      fake.raise("java/lang/NoSuchMethodError", name);
      return nullptr;
    }
    return reinterpret_cast<jmethodID>(method);
  };
  table.CallObjectMethod = &call_object_method;
  table.CallIntMethod = &call_int_method;
  table.CallLongMethod = &call_long_method;
  table.CallBooleanMethod = &call_boolean_method;
  table.CallVoidMethod = &call_void_method;
  table.CallStaticObjectMethod = &call_static_object_method;
  table.CallStaticVoidMethod = &call_static_void_method;
  table.CallObjectMethodA = [](JNIEnv* env, jobject object, jmethodID method,
                               const jvalue* arguments) {
    return of(env)
        .call("CallObjectMethodA", object, method, 'L', false, copy_arguments(method, arguments))
        .l;
  };
  table.NewObjectA = [](JNIEnv* env, jclass cls, jmethodID constructor,
                        const jvalue* arguments) -> jobject {
    auto& fake = of(env);
    const jobject made = fake.new_object(cls);
    // A constructor returns void, so call hands nothing out; the new object becomes a local
    // reference only after the constructor ends without an exception.
    fake.call("NewObjectA", made, constructor, 'V', false, copy_arguments(constructor, arguments));
    return fake.pending != nullptr ? nullptr : fake.hand_out(made);
  };
  table.AllocObject = [](JNIEnv* env, jclass cls) -> jobject {
    auto& fake = of(env);
    fake.enter("AllocObject");
    if (fake.scripted_failure("AllocObject", fake.object(cls).class_name)) {
      return nullptr;
    }
    return fake.hand_out(fake.new_object(cls));
  };
  table.IsSameObject = [](JNIEnv* env, jobject one, jobject other) -> jboolean {
    auto& fake = of(env);
    fake.enter("IsSameObject");
    // References are plain addresses, and a global reference has the same address as its object,
    // so comparing pointers is enough.
    return one == other ? JNI_TRUE : JNI_FALSE;
  };
  table.CallVoidMethodA = [](JNIEnv* env, jobject object, jmethodID method,
                             const jvalue* arguments) {
    of(env).call("CallVoidMethodA", object, method, 'V', false, copy_arguments(method, arguments));
  };
  table.CallStaticObjectMethodA = [](JNIEnv* env, jclass cls, jmethodID method,
                                     const jvalue* arguments) {
    return of(env)
        .call("CallStaticObjectMethodA", cls, method, 'L', true, copy_arguments(method, arguments))
        .l;
  };
  table.NewStringUTF = [](JNIEnv* env, const char* bytes) -> jstring {
    auto& fake = of(env);
    fake.enter("NewStringUTF");
    if (fake.scripted_failure("NewStringUTF", bytes)) {
      return nullptr;
    }
    return static_cast<jstring>(fake.hand_out(fake.new_string(bytes)));
  };
  table.GetStringUTFChars = [](JNIEnv* env, jstring string, jboolean* is_copy) -> const char* {
    auto& fake = of(env);
    fake.enter("GetStringUTFChars");
    if (fake.scripted_failure("GetStringUTFChars", fake.text_of(string))) {
      return nullptr;
    }
    if (is_copy != nullptr) {
      *is_copy = JNI_TRUE;
    }
    return fake.chars_of(string);
  };
  table.ReleaseStringUTFChars = [](JNIEnv* env, jstring string, const char* chars) {
    auto& fake = of(env);
    fake.enter("ReleaseStringUTFChars", true);
    fake.release_chars(string, chars);
  };
  table.ExceptionCheck = [](JNIEnv* env) -> jboolean {
    auto& fake = of(env);
    fake.enter("ExceptionCheck", true);
    // ExceptionCheck and ExceptionOccurred are what count as looking for an exception.
    // ExceptionClear drops a pending one but leaves the call marked as unchecked.
    fake.unchecked_call.clear();
    return fake.pending != nullptr ? JNI_TRUE : JNI_FALSE;
  };
  table.ExceptionOccurred = [](JNIEnv* env) -> jthrowable {
    auto& fake = of(env);
    fake.enter("ExceptionOccurred", true);
    fake.unchecked_call.clear();
    // The fetched exception counts as a live local reference, so the tested code has to delete it.
    return static_cast<jthrowable>(fake.hand_out(fake.pending));
  };
  table.ExceptionClear = [](JNIEnv* env) {
    auto& fake = of(env);
    fake.enter("ExceptionClear", true);
    fake.pending = nullptr;
  };
  table.ExceptionDescribe = [](JNIEnv* env) {
    auto& fake = of(env);
    fake.enter("ExceptionDescribe", true);
    // JNI clears the pending exception as a side effect of describing it.
    fake.pending = nullptr;
  };
  table.PushLocalFrame = [](JNIEnv* env, jint /*capacity*/) -> jint {
    auto& fake = of(env);
    fake.enter("PushLocalFrame");
    // Frames are only counted. Local references handed out inside one stay registered after the
    // pop, until DeleteLocalRef removes them.
    ++fake.open_local_frames;
    return JNI_OK;
  };
  table.PopLocalFrame = [](JNIEnv* env, jobject /*result*/) -> jobject {
    auto& fake = of(env);
    fake.enter("PopLocalFrame", true);
    --fake.open_local_frames;
    return nullptr;
  };
  table.NewByteArray = [](JNIEnv* env, jsize length) -> jbyteArray {
    auto& fake = of(env);
    fake.enter("NewByteArray");
    if (fake.scripted_failure("NewByteArray", std::to_string(length))) {
      return nullptr;
    }
    const jobject array = fake.new_object(fake.define_class("[B"));
    jvalue size;
    size.i = length;
    // The array has no storage; its requested length is kept as a field that a test can read.
    fake.object(array).fields["length"] = size;
    return static_cast<jbyteArray>(fake.hand_out(array));
  };
  table.NewGlobalRef = [](JNIEnv* env, jobject ref) -> jobject {
    auto& fake = of(env);
    fake.enter("NewGlobalRef");
    if (ref != nullptr) {
      fake.global_refs.insert(ref);
    }
    // The same address is returned, so global references are told apart from local ones only by
    // their entry in global_refs.
    return ref;
  };
  table.DeleteGlobalRef = [](JNIEnv* env, jobject ref) {
    auto& fake = of(env);
    fake.enter("DeleteGlobalRef", true);
    if (const auto held = fake.global_refs.find(ref); held != fake.global_refs.end()) {
      fake.global_refs.erase(held);
    } else if (ref != nullptr) {
      ADD_FAILURE() << "DeleteGlobalRef of a reference that is not global";
    }
  };
  table.DeleteLocalRef = [](JNIEnv* env, jobject ref) {
    auto& fake = of(env);
    fake.enter("DeleteLocalRef", true);
    fake.delete_local(ref);
  };
  table.UnregisterNatives = [](JNIEnv* env, jclass cls) -> jint {
    auto& fake = of(env);
    fake.enter("UnregisterNatives");
    fake.unbound_natives.push_back(fake.object(cls).class_name);
    return JNI_OK;
  };
  table.IsInstanceOf = [](JNIEnv* env, jobject object, jclass cls) -> jboolean {
    auto& fake = of(env);
    fake.enter("IsInstanceOf");
    if (object == nullptr) {
      // In JNI a null reference can be cast to any class, so it counts as an instance of each.
      return JNI_TRUE;
    }
    for (const FakeObject* type = fake.object(object).cls; type != nullptr; type = type->super) {
      if (type == &fake.object(cls)) {
        return JNI_TRUE;
      }
    }
    return JNI_FALSE;
  };
}

// Builds the chains from the top down, so that IsInstanceOf sees, for example, OutOfMemoryError as
// a VirtualMachineError and as an Error.
void FakeJni::define_standard_throwables() {
  const jclass throwable = define_class("java/lang/Throwable");
  const jclass error = define_class("java/lang/Error", throwable);
  define_class("java/lang/NoClassDefFoundError", define_class("java/lang/LinkageError", error));
  define_class("java/lang/OutOfMemoryError", define_class("java/lang/VirtualMachineError", error));
  const jclass exception = define_class("java/lang/Exception", throwable);
  define_class("java/lang/ClassNotFoundException",
               define_class("java/lang/ReflectiveOperationException", exception));
  define_class("java/io/IOException", exception);
}

// Meant for the end of a test: no exception pending and no string characters unreleased. Local
// references are checked only on request, for code that may leave them for the JVM to free on
// return.
void expect_jni_clean(const FakeJni& fake, LocalRefs local_refs, const std::string& context) {
  EXPECT_EQ(fake.pending, nullptr) << context;
  EXPECT_EQ(fake.unreleased_chars(), 0u) << context;
  if (local_refs == LocalRefs::None) {
    EXPECT_EQ(fake.live_local_refs(), 0u) << context;
  }
}

}  // namespace tarnvik::fakejvm
