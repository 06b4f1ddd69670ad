/*
 * Checks which warnings come out for JVM options that act on an OutOfMemoryError before the agent
 * does, first from plain flag values and then through a faked diagnostic bean. The table test
 * feeds the flags straight to the function that builds the lines, so it needs no JNI. The later
 * tests run the whole report: it asks the fake bean for each option by name, and what it writes is
 * caught in a recording output. Both kinds compare against the same expected texts, so a change of
 * wording is made in one place.
 */
#include "controller/defeating_flags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fakejvm/fake_jni.hpp"
#include "fakejvm/fake_management.hpp"
#include "fakejvm/recording_output.hpp"

namespace tarnvik::controller {
namespace {

using fakejvm::FakeJni;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string EXIT_LINE =
    "tarnvik: -XX:+ExitOnOutOfMemoryError ends the JVM with status 3 on the first "
    "OutOfMemoryError, before tarnvik sees it; remove it to get tarnvik's diagnostics and status "
    "137\n";
const std::string CRASH_LINE =
    "tarnvik: -XX:+CrashOnOutOfMemoryError aborts the JVM with an hs_err file on the first "
    "OutOfMemoryError, before tarnvik sees it; remove it to get tarnvik's diagnostics\n";
const std::string TWO_DUMPS_LINE =
    "tarnvik: -XX:+HeapDumpOnOutOfMemoryError and heapDumpPath write two dumps of the same heap, "
    "the JVM's first, which doubles the disk space and the time; remove one of them\n";
// The quoted command is the option's own value, so it must stay the same as the command given in
// the tests below.
const std::string COMMAND_LINE =
    "tarnvik: -XX:OnOutOfMemoryError=\"kill -9 %p\" runs on the first OutOfMemoryError, before "
    "tarnvik sees it; a command that ends the JVM leaves no diagnostics of tarnvik's: remove it\n";

// The flags as plain values: GCC 12 at -O3 warns falsely about a table of structs that hold
// a std::string.
struct FlagValues {
  bool exit = false;
  bool crash = false;
  bool dump = false;
  const char* command = "";
};

struct LinesCase {
  const char* what;
  FlagValues flags;
  // Matters only together with the dump flag: with both set there are two dumps and a line, with
  // the JVM's dump alone there is none.
  bool agent_dumps;
  std::vector<std::string> lines;
};

TEST(DefeatingFlagsTest, EachFlagThatActsBeforeTheAgentGetsItsLine) {
  const LinesCase cases[] = {
      {"none", {}, true, {}},
      {"exit", {true, false, false, ""}, false, {EXIT_LINE}},
      {"crash", {false, true, false, ""}, false, {CRASH_LINE}},
      {"the JVM's dump beside the agent's", {false, false, true, ""}, true, {TWO_DUMPS_LINE}},
      // Only the JVM dumps: one dump, nothing to say.
      {"the JVM's dump alone", {false, false, true, ""}, false, {}},
      {"a command", {false, false, false, "kill -9 %p"}, false, {COMMAND_LINE}},
      {"all four",
       {true, true, true, "kill -9 %p"},
       true,
       {EXIT_LINE, CRASH_LINE, TWO_DUMPS_LINE, COMMAND_LINE}},
  };
  for (const auto& c : cases) {
    const OutOfMemoryFlags flags{c.flags.exit, c.flags.crash, c.flags.dump, c.flags.command};
    // Compares whole vectors, so the order of the lines counts too: exit, crash, two dumps,
    // command.
    EXPECT_EQ(defeating_flag_lines(flags, c.agent_dumps), c.lines) << c.what;
  }
}

// The diagnostic bean with getVMOption answering from a table.
struct FlagWorld {
  explicit FlagWorld(std::map<std::string, std::string> options) : options(std::move(options)) {
    fake.install_all();
    fake.define_standard_throwables();
    const jclass bean_class = fake.define_class("com/sun/management/HotSpotDiagnosticMXBean");
    const jclass option_class = fake.define_class("com/sun/management/VMOption");
    const jobject bean = fake.new_object(bean_class);
    fake.define_static_method(management.factory, "getPlatformMXBean",
                              "(Ljava/lang/Class;)Ljava/lang/management/PlatformManagedObject;",
                              FakeJni::returns_object(bean));
    // Reads the field that the getVMOption handler below stores in each option object, so both
    // must use the same field name.
    fake.define_method(option_class, "getValue", "()Ljava/lang/String;",
                       FakeJni::returns_field("value"));
    fake.define_method(
        bean_class, "getVMOption", "(Ljava/lang/String;)Lcom/sun/management/VMOption;",
        [this, option_class](FakeJni& jni, jobject, const std::vector<jvalue>& arguments) {
          const std::string name = jni.text_of(arguments.at(0).l);
          // Noted before the lookup, so a name that is then refused still counts as asked.
          asked.push_back(name);
          const auto found = this->options.find(name);
          jvalue result{};
          if (found == this->options.end()) {
            // An unknown option leaves a Java exception pending and returns a null object, which
            // the code under test has to deal with.
            jni.raise("java/lang/IllegalArgumentException", "VM option not found");
            return result;
          }
          result.l = jni.new_object(option_class);
          jvalue value{};
          value.l = jni.new_string(found->second);
          jni.object(result.l).fields["value"] = value;
          return result;
        });
  }
  // Runs while the fake is still alive, so every test that uses this struct also checks that its
  // JNI calls left no local references behind.
  ~FlagWorld() { fakejvm::expect_jni_clean(fake, fakejvm::LocalRefs::None); }

  std::map<std::string, std::string> options;
  std::vector<std::string> asked;
  // Must stay above the two members below, which are built from it in declaration order.
  FakeJni fake;
  fakejvm::FakeManagement management{fake};
  env::JniEnv jni{fake.env()};
};

const std::map<std::string, std::string> JVM_DEFAULTS = {
    {"ExitOnOutOfMemoryError", "false"},
    {"CrashOnOutOfMemoryError", "false"},
    {"HeapDumpOnOutOfMemoryError", "false"},
    {"OnOutOfMemoryError", ""},
};

TEST(DefeatingFlagsTest, TheFlagsAreReadThroughTheDiagnosticBeanThenTheLinesWritten) {
  auto options = JVM_DEFAULTS;
  options["ExitOnOutOfMemoryError"] = "true";
  options["OnOutOfMemoryError"] = "kill -9 %p";
  FlagWorld world(options);
  fakejvm::RecordingOutput err;
  report_defeating_flags(world.jni, err, true);
  // All four are asked in this order, although the first one already calls for a line.
  EXPECT_THAT(world.asked, ElementsAre("ExitOnOutOfMemoryError", "CrashOnOutOfMemoryError",
                                       "HeapDumpOnOutOfMemoryError", "OnOutOfMemoryError"));
  // Each line is a write of its own. The agent dumps here too, but the JVM's dump flag is false,
  // so no line speaks of two dumps.
  EXPECT_THAT(err.writes, ElementsAre(EXIT_LINE, COMMAND_LINE));
}

TEST(DefeatingFlagsTest, NothingIsSaidUntilEveryFlagIsRead) {
  auto options = JVM_DEFAULTS;
  // This flag alone would earn a line, so an empty output shows that the failure of the last read
  // held it back.
  options["ExitOnOutOfMemoryError"] = "true";
  options.erase("OnOutOfMemoryError");  // a JVM that lacks the last one
  FlagWorld world(options);
  fakejvm::RecordingOutput err;
  report_defeating_flags(world.jni, err, true);
  EXPECT_EQ(world.asked.size(), 4u);
  EXPECT_THAT(err.writes, IsEmpty());
}

TEST(DefeatingFlagsTest, AJvmWithoutTheDiagnosticBeanSaysNothing) {
  FakeJni fake;
  fake.install_all();
  fake.define_standard_throwables();
  const fakejvm::FakeManagement management(fake);
  // The class lookup itself fails here, so no option can be asked for.
  fake.fail("FindClass", "com/sun/management/HotSpotDiagnosticMXBean",
            fake.new_throwable("java/lang/NoClassDefFoundError", "no bean"));
  fakejvm::RecordingOutput err;
  report_defeating_flags(env::JniEnv(fake.env()), err, true);
  EXPECT_THAT(err.writes, IsEmpty());
  // No FlagWorld is used here, so its destructor's check is made by hand: the failed lookup must
  // leave nothing behind either.
  fakejvm::expect_jni_clean(fake, fakejvm::LocalRefs::None);
}

}  // namespace
}  // namespace tarnvik::controller
