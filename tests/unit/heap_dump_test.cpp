/*
 * Runs the heap dump action against a scripted JVM and a real scratch directory, from the path
 * template to the notice. An event checks the flags, finds the diagnostic bean, makes the
 * directory, has the JVM write a partial file, renames it and writes the notice; a failure on the
 * way comes back as the result. The first half covers the plain dump through dumpHeap, with
 * JavaWorld recording what is asked. The second covers the compressed dump through the attach
 * channel, whose functions are replaced by ones that follow a global script, and its fallback to
 * the plain dump.
 */
#include "actions/heap_dump/heap_dump.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <signal.h>

#include <unistd.h>

#include "actions/heap_dump/partial_dump.hpp"
#include "fakejvm/fake_jni.hpp"
#include "fakejvm/recording_output.hpp"
#include "temp_dir.hpp"
#include "unfinished_file.hpp"

namespace tarnvik::actions {
namespace {

using fakejvm::FakeJni;
using fakejvm::FakeMethod;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using unittest::ScopedCurrentDirectory;
using unittest::ScratchDir;

const char* const FACTORY = "java/lang/management/ManagementFactory";
const char* const BEAN = "com/sun/management/HotSpotDiagnosticMXBean";
const char* const GET_PLATFORM_BEAN = "getPlatformMXBean";
const char* const GET_PLATFORM_BEAN_SIGNATURE =
    "(Ljava/lang/Class;)Ljava/lang/management/PlatformManagedObject;";
const char* const DUMP_HEAP_SIGNATURE = "(Ljava/lang/String;Z)V";
const char* const PROVIDER = "com/sun/management/internal/PlatformMBeanProviderImpl";
const char* const GET_PROVIDED_BEAN = "getDiagnosticMXBean";
// Unlike getPlatformMXBean, the provider's getter takes no class and declares the bean's own type
// as its result.
const char* const GET_PROVIDED_BEAN_SIGNATURE = "()Lcom/sun/management/HotSpotDiagnosticMXBean;";
const char* const THREADS_REFUSAL =
    "cannot generate a heap dump since the JVM is unable to create a thread";

// 2024-07-04T13:05:09.000012345 in UTC, whatever TZ the tests run with.
TemplateTime fixed_time() {
  TemplateTime time;
  time.seconds = 1720098309;
  // %f writes nine digits, so this reads 000012345 in an expanded path.
  time.nanoseconds = 12345;
  const time_t clock = time.seconds;
  (void)gmtime_r(&clock, &time.local);
  return time;
}

// Writes a pointer the way the error texts for failed calls do, so that expectations can name the
// fake's own ids and classes.
std::string hex(const void* pointer) {
  std::ostringstream text;
  text << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(pointer);
  return text.str();
}

std::size_t occurrences_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // The search goes on one character after each match, so overlapping matches count too.
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Turns a result into one string, so that a comparison with "(success)" prints the error when it
// fails.
std::string error_text(const Result<void>& result) {
  return result ? std::string("(success)") : result.error().text();
}

// Every file and directory below the root, relative to it.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    entries.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  // Directory iteration has no fixed order, and the expectations compare element by element.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The name the dump is written under until it is whole.
std::string partial_of(const std::string& path) {
  // The partial name depends on the process id. The fake JVM lives in the test's own process, so
  // this is the same id that the dump uses.
  return partial_dump_path(path, ::getpid());
}

// One accepted call of dumpHeap. Whether the directory existed is noted at the time of the call,
// since a look afterwards could not tell if it had been made in time.
struct Dump {
  std::string path;
  jboolean live;
  bool directory_existed;
};

// A HotSpot JVM as the dump sees it: ManagementFactory, the diagnostic bean, and a dumpHeap
// that writes a file and, like the JVM, refuses to overwrite one.
struct JavaWorld {
  JavaWorld() {
    fake.install_all();
    fake.define_standard_throwables();
    factory = fake.define_class(FACTORY);
    bean_class = fake.define_class(BEAN);
    // The bean's class is a subclass of the interface, so dumpHeap, defined on the interface
    // below, has to be found by way of the superclass.
    bean = fake.new_object(
        fake.define_class("com/sun/management/internal/HotSpotDiagnostic", bean_class));
    get_platform_bean = fake.define_static_method(
        factory, GET_PLATFORM_BEAN, GET_PLATFORM_BEAN_SIGNATURE,
        [this](FakeJni& jni, jobject, const std::vector<jvalue>& arguments) {
          jvalue result{};
          // A caller that asks for another class gets an exception rather than the bean, so
          // passing the wrong one cannot go unnoticed.
          if (arguments.at(0).l != bean_class) {
            jni.raise("java/lang/IllegalArgumentException", "not a platform interface");
          } else {
            result.l = bean;
          }
          return result;
        });
    dump_heap = fake.define_method(
        bean_class, "dumpHeap", DUMP_HEAP_SIGNATURE,
        [this](FakeJni& jni, jobject, const std::vector<jvalue>& arguments) {
          const std::string path = jni.text_of(arguments.at(0).l);
          // Nothing is recorded on this path. The preparation relies on it: its trial call with a
          // refused name must leave dumps empty.
          if (!path.ends_with(".hprof")) {
            // HotSpot's own check, before anything is dumped.
            jni.raise("java/lang/IllegalArgumentException",
                      "heapdump file must have .hprof extension");
            return jvalue{};
          }
          const auto parent = std::filesystem::path(path).parent_path();
          // Recorded before the check for an existing file, so a dump refused for that reason is
          // counted as well.
          dumps.push_back({path, arguments.at(1).z, std::filesystem::is_directory(parent)});
          if (std::filesystem::exists(path)) {
            jni.raise("java/io/IOException", "File exists");
          } else {
            // The length is given because the text ends in a NUL that counts: 18 characters and
            // the NUL make 19. A plain literal would stop before it.
            std::ofstream(path, std::ios::binary) << std::string("JAVA PROFILE 1.0.2\0", 19);
          }
          return jvalue{};
        });
  }
  // The lambdas registered above captured this, so a copy's fake would record into the original.
  JavaWorld(const JavaWorld&) = delete;
  JavaWorld& operator=(const JavaWorld&) = delete;

  // The JDK's own provider of the bean, which is asked before ManagementFactory.
  FakeMethod& add_provider() {
    // Has to be called before the bean is first looked up. The method is returned so that a test
    // can count its calls.
    const jclass provider = fake.define_class(PROVIDER);
    fake.define_static_method(provider, GET_PROVIDED_BEAN, GET_PROVIDED_BEAN_SIGNATURE,
                              FakeJni::returns_object(bean));
    return fake.method(provider, GET_PROVIDED_BEAN, GET_PROVIDED_BEAN_SIGNATURE);
  }

  // Gives the method itself, not a copy, so a test can replace its body to make the look-up throw
  // or return null.
  FakeMethod& platform_bean_method() {
    return fake.method(factory, GET_PLATFORM_BEAN, GET_PLATFORM_BEAN_SIGNATURE);
  }

  // The calls that do something, without the exception checks and reference housekeeping.
  std::vector<std::string> working_calls() const {
    // The order of the calls is kept, so tests can check the sequence and not just the set.
    std::vector<std::string> working;
    for (const auto& call : fake.calls) {
      if (!call.starts_with("Exception") && call != "DeleteLocalRef") {
        working.push_back(call);
      }
    }
    return working;
  }

  // Nothing pending, released or left referenced: the event's later actions have a clean
  // thread and the whole local frame.
  void expect_clean(const std::string& context = {}) const {
    fakejvm::expect_jni_clean(fake, fakejvm::LocalRefs::None, context);
  }

  FakeJni fake;
  // Built from fake, so fake has to be declared above it.
  env::JniEnv jni{fake.env()};
  jclass factory = nullptr;
  jclass bean_class = nullptr;
  jobject bean = nullptr;
  jmethodID get_platform_bean = nullptr;
  jmethodID dump_heap = nullptr;
  std::vector<Dump> dumps;
};

class HeapDumpTest : public ::testing::Test {
 protected:
  // Covers the fixture's own world. A test that builds a JavaWorld of its own has to call
  // expect_clean on it.
  void TearDown() override { world.expect_clean(); }

  // Creates the dump with the fixed clock, so that expanded names are known in advance. A refused
  // template fails the test and gives a null pointer.
  std::unique_ptr<HeapDump> make(std::string path) {
    auto dump = HeapDump::create(std::move(path), out, &fixed_time);
    EXPECT_TRUE(dump) << dump.error().text();
    return dump ? std::move(*dump) : nullptr;
  }

  JavaWorld world;
  // This reference and the ones below point into world or are built from it, so world must stay
  // the first member.
  FakeJni& fake = world.fake;
  env::JniEnv jni = world.jni;
  std::vector<Dump>& dumps = world.dumps;
  fakejvm::RecordingOutput out;
  ScratchDir temp;
};

TEST_F(HeapDumpTest, DumpsLiveObjectsToTheExpandedPathAndWritesTheNotice) {
  FakeMethod& provided = world.add_provider();
  // Neither dumps nor app exists yet, so the event has to create both before it calls dumpHeap.
  const auto dump = make(temp / "dumps/app/heap-%Y%m%d-%H%M%S.hprof");
  const std::string expanded = temp / "dumps/app/heap-20240704-130509.hprof";

  EXPECT_EQ(error_text(dump->on_oom(jni, 0x3)), "(success)");

  ASSERT_EQ(dumps.size(), 1u);
  // Under a name of its own, then moved into place whole.
  EXPECT_EQ(dumps[0].path, partial_of(expanded));
  EXPECT_TRUE(std::filesystem::exists(expanded));
  EXPECT_FALSE(std::filesystem::exists(partial_of(expanded)));
  EXPECT_EQ(dumps[0].live, JNI_TRUE);
  EXPECT_TRUE(dumps[0].directory_existed);
  // The notice names the final path: it is written after the rename, when a reader can open the
  // file under that name.
  EXPECT_THAT(out.writes, ElementsAre("\nHeapdump written to \"" + expanded + "\"\n"));
  // This dump was not prepared, so the event looks up the bean itself: class, static getter, then
  // dumpHeap on the class of the object it got. Only then is the path turned into a Java string
  // and the dump made.
  EXPECT_THAT(
      world.working_calls(),
      ElementsAre("FindClass", "GetStaticMethodID", "CallStaticObjectMethod", "GetObjectClass",
                  "GetMethodID", "NewGlobalRef", "NewStringUTF", "CallVoidMethodA"));
  EXPECT_EQ(provided.calls, 1);
  // With the provider's answer in hand, ManagementFactory is not asked at all.
  EXPECT_EQ(world.platform_bean_method().calls, 0);
}

// A JDK without the provider, or whose provider lacks the getter, is served by ManagementFactory.
TEST_F(HeapDumpTest, WithoutTheProvidersGetterManagementFactoryGivesTheBean) {
  for (const bool provider_class : {false, true}) {
    JavaWorld w;
    if (provider_class) {
      // The class alone, without its getter: FindClass succeeds and the look-up of the static
      // method fails. That exception has to be cleared before ManagementFactory is tried, which
      // expect_clean confirms.
      w.fake.define_class(PROVIDER);
    }
    const auto dump = make(temp / "heap.hprof");
    EXPECT_EQ(error_text(dump->on_oom(w.jni, 0x3)), "(success)") << provider_class;
    EXPECT_EQ(w.platform_bean_method().calls, 1) << provider_class;
    EXPECT_EQ(w.dumps.size(), 1u) << provider_class;
    // Both rounds use one name, and the second dump would be refused if the first file were still
    // there.
    std::filesystem::remove(temp / "heap.hprof");
    w.expect_clean();
  }
}

// Once prepared, the event calls dumpHeap on the bean it kept, and looks nothing up: no class
// loader (perhaps the application's, locked by a suspended thread), no static getter.
TEST_F(HeapDumpTest, OncePreparedTheEventOnlyCallsDumpHeapOnTheBeanItKept) {
  const auto dump = make(temp / "heap.hprof");
  dump->prepare(jni);
  // Forgets the calls made by the preparation, so the list below is the event's alone.
  fake.calls.clear();
  EXPECT_EQ(error_text(dump->on_oom(jni, 0x3)), "(success)");
  EXPECT_THAT(world.working_calls(), ElementsAre("NewStringUTF", "CallVoidMethodA"));
  EXPECT_EQ(world.platform_bean_method().calls, 1);
  // The bean outlives the call that found it, which a local reference would not; it is held as a
  // global one.
  EXPECT_EQ(fake.global_refs.size(), 1u);
}

TEST_F(HeapDumpTest, EveryFlagCombinationWithoutThreadExhaustionDumps) {
  const auto dump = make(temp / "heap-%f-%s.hprof");
  for (const jint flags : {0x0, 0x1, 0x2, 0x3, 0x8}) {
    // The clock stands still, so each dump expands to the same name. Without the removal the
    // second would fail with "File exists".
    std::filesystem::remove(temp / "heap-000012345-1720098309.hprof");
    EXPECT_EQ(error_text(dump->on_oom(jni, flags)), "(success)") << flags;
  }
  EXPECT_EQ(dumps.size(), 5u);
  EXPECT_EQ(out.writes.size(), 5u);
}

TEST_F(HeapDumpTest, ThreadExhaustionIsRefusedBeforeAnythingIsDone) {
  const auto dump = make(temp / "dumps/heap.hprof");
  // In JVMTI's flags 0x4 reports that threads are exhausted. The values 0x4 to 0x7 are the ways to
  // combine it with 0x1 and 0x2, and the refusal holds whatever else is set.
  for (const jint flags : {0x4, 0x5, 0x6, 0x7}) {
    const auto done = dump->on_oom(jni, flags);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::ActionUnavailableOnThreadExhaustion);
    EXPECT_EQ(done.error().text(), THREADS_REFUSAL);
  }
  // The empty lists show that the flags are checked first: no JNI call, no output, and the dumps
  // directory not created.
  EXPECT_THAT(fake.calls, IsEmpty());
  EXPECT_THAT(out.writes, IsEmpty());
  EXPECT_THAT(tree(temp.path()), IsEmpty());
}

TEST_F(HeapDumpTest, AJvmWithoutTheDiagnosticBeanIsLeftAlone) {
  for (const char* exception :
       {"java/lang/NoClassDefFoundError", "java/lang/ClassNotFoundException"}) {
    // Both exceptions say that the class does not exist, as in a JVM that lacks this bean. There
    // is nothing to dump with, so the event counts as a success and does nothing.
    fake.fail("FindClass", BEAN, fake.new_throwable(exception, BEAN));
    const auto dump = make(temp / "dumps/heap.hprof");
    EXPECT_EQ(error_text(dump->on_oom(jni, 0x3)), "(success)") << exception;
  }
  EXPECT_THAT(dumps, IsEmpty());
  EXPECT_THAT(out.writes, IsEmpty());
  EXPECT_THAT(tree(temp.path()), IsEmpty());
  // It stops at the missing class and does not go on to ask for the bean.
  EXPECT_EQ(fake.count("GetStaticMethodID"), 0u);
}

TEST_F(HeapDumpTest, AShortageWhileLookingUpTheBeanIsAnError) {
  // The same call fails as in the test above, but the exception decides: a class that could not be
  // loaded for want of memory is not an absent one, so the error is reported.
  fake.fail("FindClass", BEAN, fake.new_throwable("java/lang/OutOfMemoryError", "Metaspace"));
  const auto dump = make(temp / "dumps/heap.hprof");
  const auto done = dump->on_oom(jni, 0x1);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Jni);
  EXPECT_EQ(done.error().text(),
            "JNI call failed: com/sun/management/HotSpotDiagnosticMXBean class not found: "
            "Metaspace");
  EXPECT_THAT(dumps, IsEmpty());
  EXPECT_THAT(out.writes, IsEmpty());
  EXPECT_THAT(tree(temp.path()), IsEmpty());
}

// The expected error is a function because some texts hold the addresses of ids and classes, which
// exist only once the world has been built. For the same reason break_it gets the world as an
// argument.
struct LookupCase {
  const char* what;
  std::function<void(JavaWorld&)> break_it;
  std::function<std::string(const JavaWorld&)> error;
};

TEST_F(HeapDumpTest, AFailedLookUpOrCallIsItsErrorAndNothingIsCreated) {
  const LookupCase cases[] = {
      {"ManagementFactory missing", [](JavaWorld& w) { w.fake.fail("FindClass", FACTORY); },
       [](const JavaWorld&) {
         return std::string(
             "JNI call failed: java/lang/management/ManagementFactory class not found");
       }},
      {"ManagementFactory out of metaspace",
       [](JavaWorld& w) {
         w.fake.fail("FindClass", FACTORY,
                     w.fake.new_throwable("java/lang/OutOfMemoryError", "Metaspace"));
       },
       [](const JavaWorld&) {
         return std::string(
             "JNI call failed: java/lang/management/ManagementFactory class not found: "
             "Metaspace");
       }},
      {"getPlatformMXBean missing",
       [](JavaWorld& w) {
         // The exception's message follows the fixed text after a colon. Here it is the method's
         // name, so the name appears twice.
         w.fake.fail("GetStaticMethodID", GET_PLATFORM_BEAN,
                     w.fake.new_throwable("java/lang/NoSuchMethodError", GET_PLATFORM_BEAN));
       },
       [](const JavaWorld&) {
         return std::string(
             "JNI call failed: getPlatformMXBean static method with signature "
             "(Ljava/lang/Class;)Ljava/lang/management/PlatformManagedObject; not found: "
             "getPlatformMXBean");
       }},
      {"getPlatformMXBean throws",
       [](JavaWorld& w) {
         // The look-up succeeds and the call itself throws. The expected text then names the
         // method, the class and the argument by their addresses.
         w.platform_bean_method().body =
             FakeJni::raises("java/lang/OutOfMemoryError", "Java heap space");
       },
       [](const JavaWorld& w) {
         return "JNI call failed: call to method_id " + hex(w.get_platform_bean) + " on class " +
                hex(w.factory) + " with variable argument " + hex(w.bean_class) +
                " failed: Java heap space";
       }},
      {"getPlatformMXBean returns null",
       [](JavaWorld& w) { w.platform_bean_method().body = FakeJni::returns_object(nullptr); },
       [](const JavaWorld& w) {
         // A null result comes without an exception, so the text ends at "failed" with no cause
         // after it. It must still be an error, as there is no object to call dumpHeap on.
         return "JNI call failed: call to method_id " + hex(w.get_platform_bean) + " on class " +
                hex(w.factory) + " with variable argument " + hex(w.bean_class) + " failed";
       }},
      {"dumpHeap missing",
       [](JavaWorld& w) {
         w.fake.fail("GetMethodID", "dumpHeap",
                     w.fake.new_throwable("java/lang/NoSuchMethodError", "dumpHeap"));
       },
       [](const JavaWorld&) {
         return std::string(
             "JNI call failed: dumpHeap method with signature (Ljava/lang/String;Z)V not found: "
             "dumpHeap");
       }},
  };
  for (const auto& c : cases) {
    // A new world for each case, so that an injected failure does not reach the next one.
    JavaWorld w;
    c.break_it(w);
    const auto dump = make(temp / "dumps/heap.hprof");
    const auto done = dump->on_oom(w.jni, 0x3);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().kind(), ErrorKind::Jni) << c.what;
    EXPECT_EQ(done.error().text(), c.error(w)) << c.what;
    // The template lies below a directory that does not exist. An empty tree means that the bean
    // was looked up before any directory was made, so a failed look-up leaves no trace on disk.
    EXPECT_THAT(tree(temp.path()), IsEmpty()) << c.what;
    EXPECT_THAT(w.dumps, IsEmpty()) << c.what;
    w.expect_clean(c.what);
  }
  EXPECT_THAT(out.writes, IsEmpty());
}

TEST_F(HeapDumpTest, ATemplateThatCanNeverExpandIsRefusedAtCreation) {
  // The error names the character right after the percent sign: "%-d" is reported as "%-". A
  // percent sign at the very end has no character to name and gets a text of its own.
  const std::pair<std::string, std::string> cases[] = {
      {temp / "new/%Y/heap-%Q.hprof", "invalid format specifier: %Q"},
      {temp / "new/heap.hprof%", "missing format converter after `%`"},
      {temp / "new/heap-%-d.hprof", "invalid format specifier: %-"},
  };
  for (const auto& [path_template, cause] : cases) {
    // Called directly, not through make, which would fail the test on the error expected here.
    const auto dump = HeapDump::create(path_template, out, &fixed_time);
    ASSERT_FALSE(dump) << path_template;
    EXPECT_EQ(dump.error().text(),
              "failed to resolve heap dump directory " + path_template + ": parse error: " + cause);
  }
  EXPECT_THAT(tree(temp.path()), IsEmpty());
  EXPECT_THAT(out.writes, IsEmpty());
}

TEST_F(HeapDumpTest, ADirectoryThatCannotBeCreatedIsAnIoErrorNamingTheFile) {
  // A regular file stands where the template needs a directory, so creating a/b fails with
  // ENOTDIR. The error names the expanded path, with %Y already replaced by 2024.
  temp.write_file("a");
  const auto dump = make(temp / "a/b/heap-%Y.hprof");
  const auto done = dump->on_oom(jni, 0x3);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Io);
  EXPECT_EQ(done.error().text(), "failed to create heap dump directory \"" + temp.path() +
                                     "/a/b/heap-2024.hprof\": I/O error: Not a directory (os "
                                     "error 20)");
  EXPECT_THAT(dumps, IsEmpty());
  EXPECT_THAT(out.writes, IsEmpty());
}

TEST_F(HeapDumpTest, TheRootDirectoryHasNoParentAndNothingIsRequested) {
  // Two ways to the same template: "/" given as it is, and an empty path joined to the root as
  // current directory. Both must come out as "/" and not as "//".
  std::vector<std::unique_ptr<HeapDump>> dumps_of_root;
  dumps_of_root.push_back(make("/"));
  {
    // The block puts the old directory back before the events run; they work from the stored
    // template.
    const ScopedCurrentDirectory root("/");
    ASSERT_TRUE(root.ok());
    dumps_of_root.push_back(make(""));
  }
  for (const auto& dump : dumps_of_root) {
    EXPECT_EQ(dump->path_template(), "/");
    const auto done = dump->on_oom(jni, 0x3);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::Io);
    EXPECT_EQ(done.error().text(),
              "failed to create heap dump directory \"/\": I/O error: heapDumpPath has no parent "
              "directory");
  }
  EXPECT_THAT(dumps, IsEmpty());
  EXPECT_THAT(out.writes, IsEmpty());
}

TEST_F(HeapDumpTest, AThrowingDumpHeapIsItsErrorWithoutANotice) {
  const auto dump = make(temp / "heap.hprof");
  ASSERT_TRUE(dump->on_oom(jni, 0x3));
  // Drops the first dump's notice, so that the check at the end sees the second attempt alone.
  out.writes.clear();

  // The second dump of the same name: the JVM does not overwrite a file.
  const auto done = dump->on_oom(jni, 0x3);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Jni);
  // The method by its name, not by pointers that say nothing to an operator.
  EXPECT_EQ(done.error().text(), "JNI call failed: HotSpotDiagnosticMXBean.dumpHeap(\"" +
                                     temp.path() + "/heap.hprof\", true) failed: File exists");
  // The second attempt reached the JVM too. As the target already exists, the call names
  // heap.hprof itself instead of a partial name, which leaves the refusal, and its wording, to the
  // JVM.
  EXPECT_EQ(dumps.size(), 2u);
  EXPECT_THAT(out.writes, IsEmpty());
}

TEST_F(HeapDumpTest, ADumpThatFailsPartWayRemovesOnlyTheFileItCreated) {
  // Like a full disk: the JVM has created the file and written part of it when it throws.
  fake.method(world.bean_class, "dumpHeap", DUMP_HEAP_SIGNATURE).body =
      [](FakeJni& jni, jobject, const std::vector<jvalue>& arguments) {
        // The stream is a temporary, so the file is closed, and its bytes are written, before the
        // exception is raised.
        std::ofstream(jni.text_of(arguments.at(0).l), std::ios::binary) << "JAVA PROF";
        jni.raise("java/io/IOException", "No space left on device");
        return jvalue{};
      };
  const auto dump = make(temp / "heap.hprof");
  const auto done = dump->on_oom(jni, 0x3);
  ASSERT_FALSE(done);
  // The error adds what became of the partial file, so a reader does not search for it.
  EXPECT_THAT(done.error().text(),
              ::testing::EndsWith("true) failed: No space left on device; the partial file \"" +
                                  partial_of(temp / "heap.hprof") + "\" was removed"));
  EXPECT_FALSE(std::filesystem::exists(temp / "heap.hprof"));
  EXPECT_FALSE(std::filesystem::exists(partial_of(temp / "heap.hprof")));
  EXPECT_THAT(out.writes, IsEmpty());

  // A file that was there before the attempt is not this attempt's: it stays.
  std::ofstream(temp / "heap.hprof") << "an earlier dump";
  const auto again = dump->on_oom(jni, 0x3);
  ASSERT_FALSE(again);
  // No word of a removed file this time: the target existed beforehand, so this attempt may not
  // claim it or delete it, even though the call failed in the same way.
  EXPECT_THAT(again.error().text(), ::testing::EndsWith("true) failed: No space left on device"));
  EXPECT_TRUE(std::filesystem::exists(temp / "heap.hprof"));
}

// The watchdog ends the process in the middle of a dump (killDeadline): what it removes is the
// file being written, with the segments JDK 21's parallel dumper writes beside it.
TEST_F(HeapDumpTest, AnEndingCutShortDuringTheDumpLeavesNoFileBehind) {
  fake.method(world.bean_class, "dumpHeap", DUMP_HEAP_SIGNATURE).body =
      [](FakeJni& jni, jobject, const std::vector<jvalue>& arguments) {
        const std::string path = jni.text_of(arguments.at(0).l);
        std::ofstream(path, std::ios::binary) << "JAVA PROF";
        std::ofstream(path + ".p0", std::ios::binary) << "segment";
        // Called from inside dumpHeap, at the point where a watchdog would cut in. It has to know
        // the path by then, so the file must have been registered before the JVM was called.
        remove_unfinished_file();
        return jvalue{};
      };
  const auto dump = make(temp / "heap.hprof");
  // dumpHeap returned without an exception, yet the event fails: the partial file is gone and
  // nothing can be moved into place. A notice here would name a dump that does not exist.
  EXPECT_FALSE(dump->on_oom(jni, 0x3));
  EXPECT_THAT(temp.entries(), IsEmpty());
  EXPECT_THAT(out.writes, IsEmpty());
}

TEST_F(HeapDumpTest, AnEmptyPathNamesTheCurrentDirectoryWhichTheJvmCannotWrite) {
  const std::string app = temp / "srv/app";
  ASSERT_TRUE(std::filesystem::create_directories(app));
  const ScopedCurrentDirectory inside(app);
  ASSERT_TRUE(inside.ok());
  // Replaces the world's dumpHeap, which writes files, by one that throws for whatever path it is
  // given.
  fake.method(world.bean_class, "dumpHeap", DUMP_HEAP_SIGNATURE).body = FakeJni::raises(
      "java/lang/IllegalArgumentException", "heapdump file must have .hprof extention");
  const auto dump = make("");
  // The empty path is joined like a bare name, which leaves the slash at the end. The event then
  // passes on a directory's name, and the JVM's exception becomes the error.
  EXPECT_EQ(dump->path_template(), app + "/");
  const auto done = dump->on_oom(jni, 0x3);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().text(),
              ::testing::EndsWith("\"" + app +
                                  "/\", true) failed: heapdump file must have .hprof "
                                  "extention"));
  EXPECT_THAT(out.writes, IsEmpty());
}

TEST_F(HeapDumpTest, AFailedNoticeIsTheWriteError) {
  // Makes the notice fail after the dump itself has worked. The event returns the write error
  // although dumpHeap was called once, so an error does not prove that no dump was made.
  out.fail_with = EPIPE;
  const auto dump = make(temp / "heap.hprof");
  const auto done = dump->on_oom(jni, 0x3);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Io);
  EXPECT_EQ(done.error().text(), "write failed: I/O error: Broken pipe (os error 32)");
  EXPECT_EQ(dumps.size(), 1u);
}

TEST_F(HeapDumpTest, ThePathIsQuotedInTheNotice) {
  // Quoting belongs to the notice alone. The file's name keeps its raw bytes, with %% expanded to
  // one percent sign, while the notice writes the UTF-8 bytes as \xNN, the tab as \t and puts a
  // backslash before the quotes.
  const auto dump = make(temp / "d\xc3\xa9j\xc3\xa0 vu/\"x\"\t%%.hprof");
  ASSERT_TRUE(dump->on_oom(jni, 0x3));
  EXPECT_THAT(out.writes, ElementsAre("\nHeapdump written to \"" + temp.path() +
                                      "/d\\xc3\\xa9j\\xc3\\xa0 vu/\\\"x\\\"\\t%.hprof\"\n"));
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].path, partial_of(temp / "d\xc3\xa9j\xc3\xa0 vu/\"x\"\t%.hprof"));
}

struct CreateCase {
  const char* path;
  std::string path_template;
};

TEST_F(HeapDumpTest, TheTemplateIsMadeAbsoluteAtCreation) {
  const std::string app = temp / "srv/app";
  ASSERT_TRUE(std::filesystem::create_directories(app));
  // The current directory is read when a dump is created, so every creation in the loop has to
  // happen while this object lives.
  const ScopedCurrentDirectory inside(app);
  ASSERT_TRUE(inside.ok());
  // Joining is all that happens: "../x/./" stays as written, conversions wait for the event, and
  // an absolute path is taken without the directory.
  const CreateCase cases[] = {
      {"heap.hprof", app + "/heap.hprof"},
      {"dumps/%Y/heap.hprof", app + "/dumps/%Y/heap.hprof"},
      {"/var/dumps/heap.hprof", "/var/dumps/heap.hprof"},
      {"", app + "/"},
      {"../x/./heap.hprof", app + "/../x/./heap.hprof"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make(c.path)->path_template(), c.path_template) << c.path;
  }
}

TEST_F(HeapDumpTest, ThePercentSignsOfTheCurrentDirectoryAreConversionsToo) {
  // The directory's real name holds "%Y". Joined into the template it is expanded like the rest,
  // so the dump goes to run-2024, a second directory, and not to the one the process stood in.
  const std::string run = temp / "run-%Y";
  ASSERT_TRUE(std::filesystem::create_directories(run));
  std::unique_ptr<HeapDump> dump;
  {
    const ScopedCurrentDirectory inside(run);
    ASSERT_TRUE(inside.ok());
    // Created inside the block and used after it: the event must work from the path stored here,
    // since the process has left the directory by then.
    dump = make("heap.hprof");
  }
  // The directory is not read again at the event.
  ASSERT_TRUE(dump->on_oom(jni, 0x3));
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].path, partial_of(temp / "run-2024/heap.hprof"));
  EXPECT_TRUE(std::filesystem::is_directory(temp / "run-2024"));
}

TEST_F(HeapDumpTest, CreationFailsWithoutAReadableUtf8CurrentDirectory) {
  const std::string gone = temp / "gone";
  ASSERT_TRUE(std::filesystem::create_directory(gone));
  {
    const ScopedCurrentDirectory inside(gone);
    ASSERT_TRUE(inside.ok());
    ASSERT_TRUE(std::filesystem::remove(gone));
    // Even an absolute path fails, though it does not need the directory: the current directory is
    // read before the path is looked at.
    for (const char* path : {"heap.hprof", "/var/dumps/heap.hprof"}) {
      const auto dump = HeapDump::create(path, out, &fixed_time);
      ASSERT_FALSE(dump) << path;
      EXPECT_EQ(dump.error(), Error::options("current directory not found")) << path;
    }
  }
  // The single byte 0xE9 is no complete UTF-8 sequence, so a template that includes this directory
  // is invalid, though the system has no trouble with the name.
  const std::string latin1 = temp / "caf\xe9";
  ASSERT_TRUE(std::filesystem::create_directory(latin1));
  const ScopedCurrentDirectory inside(latin1);
  ASSERT_TRUE(inside.ok());
  const auto relative = HeapDump::create("heap.hprof", out, &fixed_time);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), Error::options("heapDumpPath is invalid UTF-8"));
  // An absolute path does not take the directory in.
  const auto absolute = HeapDump::create("/var/dumps/heap.hprof", out, &fixed_time);
  ASSERT_TRUE(absolute);
  EXPECT_EQ((*absolute)->path_template(), "/var/dumps/heap.hprof");
}

TEST_F(HeapDumpTest, PrepareLoadsTheBeanOnceAndLeavesNoTrace) {
  const auto dump = make(temp / "heap.hprof");
  dump->prepare(jni);
  // dumpHeap runs once with a name it refuses before it dumps, and its exception is cleared.
  EXPECT_THAT(world.working_calls(),
              testing::IsSupersetOf({"FindClass", "GetStaticMethodID", "CallStaticObjectMethodA",
                                     "GetMethodID", "NewStringUTF", "CallVoidMethodA"}));
  EXPECT_EQ(world.platform_bean_method().calls, 1);
  // The trial call reaches dumpHeap, but the world refuses the name before it records anything, so
  // the call count is 1 and dumps stays empty.
  EXPECT_EQ(fake.method(world.bean_class, "dumpHeap", DUMP_HEAP_SIGNATURE).calls, 1);
  EXPECT_THAT(dumps, IsEmpty());
  EXPECT_THAT(out.writes, IsEmpty());
  EXPECT_THAT(tree(temp.path()), IsEmpty());
}

TEST_F(HeapDumpTest, PrepareGivesUpQuietlyAtTheFirstFailure) {
  // One failure for each step of the look-up: the factory's class, the bean's class, the call of
  // the getter and the method dumpHeap.
  const std::function<void(JavaWorld&)> failures[] = {
      [](JavaWorld& w) {
        w.fake.fail("FindClass", FACTORY,
                    w.fake.new_throwable("java/lang/OutOfMemoryError", "Metaspace"));
      },
      [](JavaWorld& w) { w.fake.fail("FindClass", BEAN); },
      [](JavaWorld& w) {
        w.platform_bean_method().body = FakeJni::raises("java/lang/SecurityException", "denied");
      },
      [](JavaWorld& w) { w.fake.fail("GetMethodID", "dumpHeap"); },
  };
  for (const auto& fail : failures) {
    JavaWorld w;
    fail(w);
    make(temp / "heap.hprof")->prepare(w.jni);
    // Giving up quietly includes the exception: one left pending would surface in whatever the
    // thread does next.
    w.expect_clean();
    EXPECT_THAT(w.dumps, IsEmpty());
  }
  EXPECT_THAT(out.writes, IsEmpty());
}

TEST_F(HeapDumpTest, ANulInTheExpandedPathStopsTheProcess) {
  // The length of 9 keeps the NUL inside the string; without it the constructor would stop after
  // "a". C functions would do the same with the path and name another file, so the process stops
  // instead.
  const auto dump = make(temp / std::string("a\0b.hprof", 9));
  EXPECT_DEATH((void)dump->on_oom(jni, 0x3), "invalid resolved heap dump path");
}

TEST_F(HeapDumpTest, AMissingJniFunctionStopsTheProcess) {
  const auto dump = make(temp / "heap.hprof");
  fake.table.CallVoidMethodA = nullptr;
  // The death happens in a child process, so the parent's dump and fake are as before and the next
  // check can go on with them.
  EXPECT_DEATH((void)dump->on_oom(jni, 0x3), "CallVoidMethodA function not found");
  fake.table.IsInstanceOf = nullptr;
  // The bean's class has to fail for IsInstanceOf to be needed: it tells a missing class from
  // other failures. Were the class found, the event would not get to it this way.
  fake.fail("FindClass", BEAN, fake.new_throwable("java/lang/NoClassDefFoundError", BEAN));
  EXPECT_DEATH((void)dump->on_oom(jni, 0x3), "IsInstanceOf function not found");
}

// --- the compressed dump, through the JVM's GC.heap_dump ---

// What the scripted GC.heap_dump was asked, and what it does: writes the file it names, like
// the JVM, unless it is told to fail part-way, or the channel fails (once, or every time).
struct ScriptedCommand {
  // Every command is noted, also one that the channel then fails, so the length of the list is the
  // number of attempts.
  std::vector<std::string> command_lines;
  std::string failure;  // a verdict line instead of success; the file is written part-way
  // Set, it makes the command fail before any file is written. With fault_once it is dropped after
  // the first use, so a second attempt is served.
  std::optional<ChannelFault> fault;
  bool fault_once = false;
  // What each command was given as its limit for the answer; no value means that it waits without
  // one.
  std::vector<std::optional<std::chrono::milliseconds>> answer_bounds;
  // The listener's start: how often, and whether it fails.
  int starts = 0;
  bool start_fails = false;
  int reaches = 0;
  bool unreached = false;  // no listener at the socket's name
};
// A global, because the settings take plain functions, which cannot carry a test's state. SetUp
// resets it, and tests that loop over cases reset it for each of them.
ScriptedCommand scripted;

ChannelResult<std::string> scripted_heap_dump(pid_t pid, std::string_view command_line,
                                              const ChannelBounds& bounds) {
  EXPECT_EQ(pid, ::getpid());
  scripted.command_lines.emplace_back(command_line);
  scripted.answer_bounds.push_back(bounds.answer);
  if (scripted.fault) {
    // Copied out first, since the reset below would empty the optional before the error is built.
    const ChannelFault fault = *scripted.fault;
    if (scripted.fault_once) {
      scripted.fault.reset();
    }
    return std::unexpected(ChannelError{fault, Error::io("not run", ECONNREFUSED)});
  }
  // The path between the quotes at the end, or the last word.
  const std::string line(command_line);
  const std::size_t open = line.find('"');
  // From GC.heap_dump -gz=6 "/d/h.gz" this takes what stands between the quotes: the length leaves
  // out everything up to the opening quote and the closing one. A path without quotes is the last
  // word.
  const std::string path = open == std::string::npos
                               ? line.substr(line.rfind(' ') + 1)
                               : line.substr(open + 1, line.size() - open - 2);
  // A refusal by the JVM is an ordinary answer, not a channel error: the command ran, and its text
  // says that it failed. The caller therefore has to read the verdict in the answer.
  if (std::filesystem::exists(path)) {
    return "Dumping heap to " + path + " ...\nUnable to create " + path + ": File exists\n";
  }
  // Two bytes, as the success line below reports. They are written before the scripted failure is
  // looked at, so a failing command leaves a partial file behind.
  std::ofstream(path, std::ios::binary) << "\x1f\x8b";
  if (!scripted.failure.empty()) {
    return "Dumping heap to " + path + " ...\n" + scripted.failure + "\n";
  }
  return "Dumping heap to " + path + " ...\nHeap dump file created [2 bytes in 0.001 secs]\n";
}

Result<void> scripted_start(pid_t pid, std::chrono::milliseconds) {
  EXPECT_EQ(pid, ::getpid());
  // Counted before the failure is decided, so a start that fails is counted too.
  ++scripted.starts;
  if (scripted.start_fails) {
    return std::unexpected(Error::io_described("the JVM's attach listener did not start", "none"));
  }
  return {};
}

// Stands for the probe that looks for the listener without sending it a command. It is counted
// apart, so a test can tell a probe from a command.
ChannelResult<void> scripted_reach(pid_t, std::chrono::milliseconds) {
  ++scripted.reaches;
  if (scripted.unreached) {
    return std::unexpected(ChannelError{ChannelFault::NoListener, Error::io("no socket", ENOENT)});
  }
  return {};
}

// The used heap a test's JVM reports.
class FixedUsedHeap final : public env::UsedHeap {
 public:
  // No value stands for a heap whose size cannot be read.
  explicit FixedUsedHeap(std::optional<std::uint64_t> used) : used_(used) {}
  void prepare(env::JniEnv) override { ++prepared; }
  std::optional<std::uint64_t> read(env::JniEnv) override { return used_; }
  int prepared = 0;

 private:
  std::optional<std::uint64_t> used_;
};

std::uint64_t free_space_left = 0;
// Leaves the error alone, since this probe gives a figure each time it is asked.
std::optional<std::uint64_t> scripted_free_space(const std::string&, int&) {
  return free_space_left;
}

class CompressedDumpTest : public HeapDumpTest {
 protected:
  // The script is global and would carry over from one test to the next. TearDown is still the
  // base class's, so the fixture's world is checked here too.
  void SetUp() override { scripted = {}; }

  std::unique_ptr<HeapDump> make_with(std::string path, HeapDumpSettings settings) {
    // The three channel functions are replaced whatever the caller set, so no test in this class
    // can signal or attach to its own process.
    settings.run_command = &scripted_heap_dump;
    settings.start_listener = &scripted_start;
    settings.reach_listener = &scripted_reach;
    auto dump = HeapDump::create(std::move(path), out, &fixed_time, std::move(settings));
    EXPECT_TRUE(dump) << dump.error().text();
    return dump ? std::move(*dump) : nullptr;
  }
  // Level 6 unless a test names another; the level shows up as -gz=N in the command.
  std::unique_ptr<HeapDump> make_compressed(std::string path, int level = 6) {
    HeapDumpSettings settings;
    settings.gzip_level = static_cast<std::uint64_t>(level);
    return make_with(std::move(path), std::move(settings));
  }
};

TEST_F(CompressedDumpTest, TheJvmsGcHeapDumpWritesItUnderThePartialNameThenItIsMovedIntoPlace) {
  const auto dump = make_compressed(temp / "dumps/heap-%Y.hprof.gz", 6);
  EXPECT_EQ(error_text(dump->on_oom(jni, 0x3)), "(success)");
  const std::string expanded = temp / "dumps/heap-2024.hprof.gz";
  EXPECT_THAT(scripted.command_lines,
              ElementsAre("GC.heap_dump -gz=6 \"" + partial_of(expanded) + "\""));
  // Listing the whole tree shows both that the final file is there and that no partial one is
  // left.
  EXPECT_THAT(tree(temp.path()), ElementsAre("dumps", "dumps/heap-2024.hprof.gz"));
  EXPECT_THAT(out.writes, ElementsAre("\nHeapdump written to \"" + expanded + "\"\n"));
  // No dumpHeap, and on the event nothing but the bean's look-up, which prepare would have done.
  EXPECT_THAT(dumps, IsEmpty());
  // The compressed dump goes through the channel, so the bean's dumpHeap must not run as well.
  EXPECT_EQ(fake.count("CallVoidMethodA"), 0u);
}

TEST_F(CompressedDumpTest, ADumpThatFailsPartWayIsTheJvmsVerdictAndItsFileIsRemoved) {
  scripted.failure = "Dump file is incomplete: No space left on device";
  const auto dump = make_compressed(temp / "heap.hprof.gz", 1);
  const auto done = dump->on_oom(jni, 0x3);
  ASSERT_FALSE(done);
  const std::string partial = partial_of(temp / "heap.hprof.gz");
  // The error quotes the command line, which itself holds a quoted path, so the inner quotes carry
  // backslashes.
  EXPECT_EQ(done.error().text(), "the JVM's \"GC.heap_dump -gz=1 \\\"" + partial +
                                     "\\\"\" failed: I/O error: Dump file is incomplete: No space "
                                     "left on device; the partial file \"" +
                                     partial + "\" was removed");
  EXPECT_THAT(tree(temp.path()), IsEmpty());
  EXPECT_THAT(out.writes, IsEmpty());
}

TEST_F(CompressedDumpTest, AnExistingFileIsRefusedByTheJvmAndStays) {
  // With the target already there, the command names the final path, not a partial one, and the
  // JVM's own refusal is the error. The earlier file is nobody's partial file and must survive.
  std::ofstream(temp / "heap.hprof.gz") << "an earlier dump";
  const auto dump = make_compressed(temp / "heap.hprof.gz");
  const auto done = dump->on_oom(jni, 0x3);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().text(),
              ::testing::EndsWith("failed: I/O error: Unable to create " + temp.path() +
                                  "/heap.hprof.gz: File exists"));
  EXPECT_THAT(scripted.command_lines,
              ElementsAre("GC.heap_dump -gz=6 \"" + temp.path() + "/heap.hprof.gz\""));
  EXPECT_THAT(tree(temp.path()), ElementsAre("heap.hprof.gz"));
}

// getVMOption on the world's bean, answering DisableAttachMechanism.
void add_attach_flag(JavaWorld& world, const char* value) {
  const jclass option_class = world.fake.define_class("com/sun/management/VMOption");
  // getValue hands back the field "value", which the getVMOption below fills on the object it
  // returns.
  world.fake.define_method(option_class, "getValue", "()Ljava/lang/String;",
                           FakeJni::returns_field("value"));
  world.fake.define_method(
      world.bean_class, "getVMOption", "(Ljava/lang/String;)Lcom/sun/management/VMOption;",
      [option_class, value](FakeJni& jni, jobject, const std::vector<jvalue>& arguments) {
        EXPECT_EQ(jni.text_of(arguments.at(0).l), "DisableAttachMechanism");
        jvalue result{};
        // Each call makes a new option object, held by the fake JVM; the text goes into the field
        // that getValue reads.
        result.l = jni.new_object(option_class);
        jvalue text{};
        text.l = jni.new_string(value);
        jni.object(result.l).fields["value"] = text;
        return result;
      });
}

// What the channel does, and what becomes of the dump: a command the JVM did not run gives the
// plain dump under the name without ".gz", with a line; a listener found missing is started
// again; a connection that broke once the JVM had the command is its failure.
TEST_F(CompressedDumpTest, AChannelThatRunsNothingGivesThePlainDumpUnderTheNameWithoutGz) {
  // The two counts cover the event alone, since the script is reset after the preparation. A null
  // name in written means that the event fails and leaves no file.
  struct Case {
    const char* what;
    std::optional<ChannelFault> fault;
    bool fault_once;
    bool start_fails;
    int commands;
    int starts;
    const char* written;  // none: the failure
  };
  // A missing listener is started once and the command sent again: with the fault gone that makes
  // 2 commands, 1 start and a .gz file; with the fault still there, the same counts and the plain
  // dump. If the start fails, no second command is sent. NotRun falls back without a start, as a
  // restart would not help. Broken does neither, because the JVM may already be writing.
  const Case cases[] = {
      {"served", std::nullopt, false, false, 1, 0, "heap.hprof.gz"},
      {"another's listener", ChannelFault::NotRun, false, false, 1, 0, "heap.hprof"},
      {"socket removed", ChannelFault::NoListener, true, false, 2, 1, "heap.hprof.gz"},
      {"cannot be started", ChannelFault::NoListener, false, true, 1, 1, "heap.hprof"},
      {"dead after the restart", ChannelFault::NoListener, false, false, 2, 1, "heap.hprof"},
      {"broken mid-dump", ChannelFault::Broken, false, false, 1, 0, nullptr},
  };
  for (const auto& c : cases) {
    const ScratchDir scratch;
    JavaWorld w;
    add_attach_flag(w, "false");
    // A JVM that handles SIGQUIT, as every one without -Xrs does.
    struct sigaction handler {};
    // prepare looks at how SIGQUIT is handled, so the handler has to be in place for that call. It
    // is taken away right after it.
    handler.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGQUIT, &handler, &previous), 0);
    fakejvm::RecordingOutput err;
    HeapDumpSettings settings;
    settings.gzip_level = 1;
    settings.warnings = &err;
    const auto dump = make_with(scratch / "heap.hprof.gz", std::move(settings));
    scripted = {};
    dump->prepare(w.jni);
    ::sigaction(SIGQUIT, &previous, nullptr);
    // The channel answers normally during the preparation, so there is nothing to warn of; the
    // faults are set afterwards and belong to the event.
    ASSERT_THAT(err.writes, IsEmpty()) << c.what;
    w.dumps.clear();
    scripted = {};
    // Set after the reset above, which would otherwise wipe it.
    scripted.fault = c.fault;
    scripted.fault_once = c.fault_once;
    scripted.start_fails = c.start_fails;
    const auto done = dump->on_oom(w.jni, 0x3);
    EXPECT_EQ(static_cast<int>(scripted.command_lines.size()), c.commands) << c.what;
    EXPECT_EQ(scripted.starts, c.starts) << c.what;
    // The dump's answer is waited for as long as it takes: the deadline bounds it.
    for (const auto& bound : scripted.answer_bounds) {
      EXPECT_FALSE(bound.has_value()) << c.what;
    }
    if (c.written == nullptr) {
      EXPECT_EQ(error_text(done), "not run: I/O error: Connection refused (os error 111)")
          << c.what;
      // No plain dump is written beside the failed one, and the directory is left empty.
      EXPECT_THAT(scratch.entries(), IsEmpty()) << c.what;
      EXPECT_THAT(err.writes, IsEmpty()) << c.what;
      EXPECT_THAT(w.dumps, IsEmpty()) << c.what;
      continue;
    }
    EXPECT_EQ(error_text(done), "(success)") << c.what;
    EXPECT_THAT(scratch.entries(), ElementsAre(c.written)) << c.what;
    // out belongs to the fixture and gathers the notices of all cases, so the last one is this
    // case's.
    EXPECT_THAT(out.writes.back(),
                ::testing::EndsWith("written to \"" + scratch / c.written + "\"\n"))
        << c.what;
    if (std::string(c.written).ends_with(".gz")) {
      EXPECT_THAT(err.writes, IsEmpty()) << c.what;
      EXPECT_THAT(w.dumps, IsEmpty()) << c.what;
    } else {
      // The fallback goes through dumpHeap and has a partial name of its own, made from the name
      // without ".gz".
      ASSERT_EQ(w.dumps.size(), 1u) << c.what;
      EXPECT_EQ(w.dumps[0].path, partial_of(scratch / "heap.hprof")) << c.what;
      // The warning gives the failure that came last: the start's own error if that failed,
      // otherwise the command's.
      const std::string reason = c.start_fails ? "the JVM's attach listener did not start: I/O "
                                                 "error: none"
                                               : "not run: I/O error: Connection refused (os "
                                                 "error 111)";
      EXPECT_THAT(err.writes, ElementsAre("WARNING: tarnvik cannot write the compressed heap "
                                          "dump: " +
                                          reason + "; writing it uncompressed to \"" +
                                          scratch / "heap.hprof" + "\"\n"))
          << c.what;
    }
    w.expect_clean(c.what);
  }
}

// Loaded late, the preparation runs on the listener's own thread, which serves the load: it sends
// the listener nothing, and the event's dump is compressed all the same.
TEST_F(CompressedDumpTest, LoadedLateThePreparationSendsTheListenerNothing) {
  JavaWorld w;
  add_attach_flag(w, "false");
  fakejvm::RecordingOutput err;
  HeapDumpSettings settings;
  settings.gzip_level = 1;
  settings.warnings = &err;
  const auto dump = make_with(temp / "heap.hprof.gz", std::move(settings));
  // Has to come before prepare, which takes the other course because of it. A request to the
  // listener from its own thread would wait for an answer that the thread cannot give.
  dump->loaded_late();
  scripted = {};
  dump->prepare(w.jni);
  EXPECT_EQ(scripted.reaches, 0);
  EXPECT_EQ(scripted.starts, 0);
  EXPECT_THAT(scripted.command_lines, IsEmpty());
  EXPECT_THAT(err.writes, IsEmpty());
  w.dumps.clear();
  // By the time of the event that restriction is over: the command is sent and served, without a
  // start.
  EXPECT_EQ(error_text(dump->on_oom(w.jni, 0x3)), "(success)");
  EXPECT_THAT(scripted.command_lines,
              ElementsAre("GC.heap_dump -gz=1 \"" + partial_of(temp / "heap.hprof.gz") + "\""));
  EXPECT_THAT(tree(temp.path()), ElementsAre("heap.hprof.gz"));
  w.expect_clean();
}

TEST_F(CompressedDumpTest, WhatKeepsTheCompressedDumpFromWorkingIsSaidAtVmInit) {
  struct Case {
    const char* attach_disabled;
    std::string cause;
    // With attaching disabled no command can work, so the event sends none. Without a SIGQUIT
    // handler the listener may have started on its own since the load, so the event tries once.
    int commands_at_the_event;
  };
  // This test's process handles no SIGQUIT, like a JVM run with -Xrs, whose listener starts on
  // its own or not at all.
  const Case cases[] = {
      {"true", "the JVM runs with -XX:+DisableAttachMechanism", 0},
      {"false",
       "the JVM does not handle SIGQUIT (-Xrs), which starts its attach listener, and it did not "
       "start on its own",
       1},
  };
  for (const auto& c : cases) {
    const ScratchDir scratch;
    JavaWorld w;
    add_attach_flag(w, c.attach_disabled);
    fakejvm::RecordingOutput err;
    HeapDumpSettings settings;
    settings.gzip_level = 6;
    settings.warnings = &err;
    // Here prepare waits for a listener that does not come; a short patience keeps the test quick.
    settings.listener_patience = std::chrono::milliseconds(20);
    const auto dump = make_with(scratch / "heap.hprof.gz", std::move(settings));
    scripted = {};
    // Set before prepare, so that it finds no listener at the socket.
    scripted.unreached = true;
    dump->prepare(w.jni);
    const std::string cause = "the JVM's GC.heap_dump cannot be reached: I/O error: " + c.cause;
    EXPECT_THAT(err.writes, ElementsAre("WARNING: tarnvik cannot write the compressed heap dump: " +
                                        cause + "; it will be written uncompressed\n"))
        << c.attach_disabled;
    // No signal was sent and no command tried; the event gives the same reason, and the plain
    // dump.
    EXPECT_EQ(scripted.starts, 0);
    EXPECT_THAT(scripted.command_lines, IsEmpty());
    err.writes.clear();
    w.dumps.clear();
    scripted.fault = ChannelFault::NoListener;
    EXPECT_EQ(error_text(dump->on_oom(w.jni, 0x3)), "(success)");
    EXPECT_EQ(static_cast<int>(scripted.command_lines.size()), c.commands_at_the_event);
    // Even after the failed command no start is tried. Starting the listener means sending
    // SIGQUIT, whose default action would end a process that does not handle it.
    EXPECT_EQ(scripted.starts, 0);
    EXPECT_THAT(err.writes,
                ElementsAre("WARNING: tarnvik cannot write the compressed heap dump: " + cause +
                            "; writing it uncompressed to \"" + scratch / "heap.hprof" + "\"\n"))
        << c.attach_disabled;
    EXPECT_THAT(scratch.entries(), ElementsAre("heap.hprof"));
    EXPECT_EQ(w.dumps.size(), 1u);
    w.expect_clean(c.attach_disabled);
  }
}

TEST_F(CompressedDumpTest, ADumpThatPlainlyCannotFitIsNotStarted) {
  // The "@" in a failure stands for the scratch directory, which differs from case to case and is
  // put in just before the comparison.
  struct Case {
    std::uint64_t gzip_level;
    std::optional<std::uint64_t> used;
    std::uint64_t free;
    std::string failure;  // empty: dumped
  };
  constexpr std::uint64_t MIB = 1024 * 1024;
  // For 64 MiB of used heap the plain dump needs 0.375 of it, 24 MiB, and exactly that much free
  // is enough. At level 6 it needs 0.0015 of it, 98.3 KiB: 1 MiB will do, 4096 bytes will not.
  const Case cases[] = {
      {0, 64 * MIB, 1 * MIB,
       "no room for the heap dump \"@/heap.hprof\": I/O error: 1.0 MiB free on its filesystem, at "
       "least 24.0 MiB needed (0.375 of 64.0 MiB of used heap); not started"},
      {0, 64 * MIB, 24 * MIB, ""},
      {6, 64 * MIB, 1 * MIB, ""},
      {6, 64 * MIB, 4096,
       "no room for the heap dump \"@/heap.hprof\": I/O error: 4.0 KiB free on its filesystem, at "
       "least 98.3 KiB needed (0.0015 of 64.0 MiB of used heap, compressed); not started"},
      // The used heap cannot be read: the dump is tried.
      {0, std::nullopt, 4096, ""},
  };
  for (const auto& c : cases) {
    const ScratchDir scratch;
    JavaWorld w;
    HeapDumpSettings settings;
    settings.gzip_level = c.gzip_level;
    settings.used_heap = std::make_unique<FixedUsedHeap>(c.used);
    settings.free_space = &scripted_free_space;
    free_space_left = c.free;
    scripted = {};
    const auto dump = make_with(scratch / "heap.hprof", std::move(settings));
    const auto done = dump->on_oom(w.jni, 0x3);
    const std::string what = std::to_string(c.gzip_level) + " " + std::to_string(c.free);
    if (c.failure.empty()) {
      EXPECT_EQ(error_text(done), "(success)") << what;
      EXPECT_THAT(scratch.entries(), ElementsAre("heap.hprof")) << what;
    } else {
      const std::string failure = std::regex_replace(c.failure, std::regex("@"), scratch.path());
      EXPECT_EQ(error_text(done), failure) << what;
      EXPECT_THAT(scratch.entries(), IsEmpty()) << what;
      EXPECT_THAT(w.dumps, IsEmpty()) << what;
      // The check comes before either way of dumping: neither dumpHeap nor the channel was asked,
      // and no file was created.
      EXPECT_THAT(scripted.command_lines, IsEmpty()) << what;
    }
    w.expect_clean(what);
  }
}

TEST_F(CompressedDumpTest, TheTerminationMessageGetsThePathOnceTheDumpIsWritten) {
  fakejvm::RecordingOutput err;
  TerminationMessage message(temp / "termination-log", err);
  // The message has its first line before the dump runs; the dump adds its own line below and does
  // not replace it.
  message.begin("tarnvik ended the JVM: resource exhaustion\n");
  HeapDumpSettings settings;
  settings.termination_message = &message;
  const auto dump = make_with(temp / "dumps/heap.hprof", std::move(settings));
  ASSERT_TRUE(dump->on_oom(jni, 0x3));
  EXPECT_EQ(message.text(), "tarnvik ended the JVM: resource exhaustion\nheap dump: \"" +
                                temp.path() + "/dumps/heap.hprof\"\n");
  // A dump that fails adds nothing.
  EXPECT_FALSE(dump->on_oom(jni, 0x3));
  EXPECT_THAT(message.text(), ::testing::EndsWith("/dumps/heap.hprof\"\n"));
  EXPECT_EQ(occurrences_of(message.text(), "heap dump:"), 1u);
  EXPECT_THAT(err.writes, IsEmpty());
}

TEST_F(CompressedDumpTest, APercentPInTheTemplateIsSaidAtLoad) {
  fakejvm::RecordingOutput err;
  HeapDumpSettings settings;
  settings.warnings = &err;
  (void)make_with(temp / "%p-%Y%m%d.hprof", std::move(settings));
  // Creation alone gives the warning; no event and no preparation is needed, so it is seen when
  // the options are read.
  ASSERT_EQ(err.writes.size(), 1u);
  EXPECT_THAT(err.writes[0], ::testing::StartsWith("WARNING: tarnvik expands %p in heapDumpPath"));
}

}  // namespace
}  // namespace tarnvik::actions
