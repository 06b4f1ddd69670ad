#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "jvm_runner.hpp"
#include "scratch_dir.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr std::uint64_t MIB = 1024 * 1024;
const std::string EVENT = "\nContainer memory event: the container uses ";
const std::string SECTION = "\nMemory outside the heap:\n";

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// This process's cgroup v1 memory directory, or empty when the machine has none.
std::string own_v1_memory_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      return "/sys/fs/cgroup/memory" + line.substr(second + 1);
    }
  }
  return {};
}

// A child memory cgroup of this process's own, with a limit, removed when the test ends; the
// JVM is started inside it by a shell that moves itself there first.
class ChildMemoryCgroup {
 public:
  // `limit` as memory.limit_in_bytes takes it: bytes, or -1 for none.
  explicit ChildMemoryCgroup(const std::string& limit) {
    const std::string parent = own_v1_memory_cgroup();
    if (parent.empty() || ::access((parent + "/memory.limit_in_bytes").c_str(), W_OK) != 0) {
      why_not_ = "no writable cgroup v1 memory controller here";
      return;
    }
    std::random_device random;
    const std::string path = parent + "/tarnvik-test-" + std::to_string(random());
    if (::mkdir(path.c_str(), 0755) != 0) {
      why_not_ = "cannot make a child memory cgroup under " + parent;
      return;
    }
    path_ = path;
    std::ofstream(path_ + "/memory.limit_in_bytes") << limit;
    if (limit != "-1" && file_text(path_ + "/memory.limit_in_bytes") != limit + "\n") {
      why_not_ = "cannot set the limit of " + path_;
    }
  }
  ~ChildMemoryCgroup() {
    if (!path_.empty()) {
      // The JVM has ended and been waited for; its pages cached may hold the cgroup a moment.
      for (int i = 0; i < 100 && ::rmdir(path_.c_str()) != 0; ++i) {
        std::ofstream(path_ + "/memory.force_empty") << 0;
        ::usleep(50'000);
      }
    }
  }
  ChildMemoryCgroup(const ChildMemoryCgroup&) = delete;
  ChildMemoryCgroup& operator=(const ChildMemoryCgroup&) = delete;

  const std::string& why_not() const { return why_not_; }
  std::vector<std::string> wrapper() const {
    return {"/bin/sh", "-c", "echo $$ > '" + path_ + "/cgroup.procs' && exec \"$@\"", "sh"};
  }
  // The most the cgroup has held, page cache included.
  std::uint64_t max_usage() const {
    return std::stoull("0" + file_text(path_ + "/memory.max_usage_in_bytes"));
  }
  // How often the kernel's OOM killer has killed in the cgroup.
  std::string oom_kills() const {
    const std::string control = file_text(path_ + "/memory.oom_control");
    const auto at = control.find("oom_kill ");
    return at == std::string::npos ? "?" : control.substr(at + 9, control.find('\n', at) - at - 9);
  }

 private:
  std::string path_;
  std::string why_not_;
};

JvmRun in_container(const ChildMemoryCgroup& cgroup, std::vector<std::string> program_args) {
  return {.main_class = "ContainerMemoryUse",
          .agent_options = "containerMemoryPercent=95",
          .jvm_args = {"-Xmx128m", "-XX:MaxDirectMemorySize=2g", "-XX:+UseSerialGC"},
          .program_args = std::move(program_args),
          .wrapper = cgroup.wrapper()};
}

TEST(ContainerMemoryJvmTest, DirectBuffersLeakingAreEndedBeforeTheKernelKills) {
  const ChildMemoryCgroup cgroup(std::to_string(300 * MIB));
  if (!cgroup.why_not().empty()) {
    GTEST_SKIP() << cgroup.why_not();
  }
  const auto outcome = run_jvm(in_container(cgroup, {"direct", "100"}));
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
  EXPECT_EQ(cgroup.oom_kills(), "0") << outcome.describe();
  const auto event = outcome.err.find(EVENT);
  ASSERT_NE(event, std::string::npos) << outcome.describe();
  const std::string line = outcome.err.substr(event + 1, outcome.err.find('\n', event + 1) - event);
  EXPECT_THAT(line, MatchesRegex("Container memory event: the container uses 2[89][0-9] of its 300 "
                                 "MiB \\(9[5-9]\\.[0-9]%\\) that cannot be reclaimed, more than "
                                 "containerMemoryPercent=95\\.\n"));
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  // The report, then the section after the pools, whose hint names the direct buffers.
  const auto pools = outcome.out.find("\nMemory pool usage:\n");
  const auto section = outcome.out.find(SECTION);
  ASSERT_NE(pools, std::string::npos) << outcome.describe();
  ASSERT_NE(section, std::string::npos) << outcome.describe();
  EXPECT_LT(pools, section);
  EXPECT_THAT(outcome.out, HasSubstr("\n   Buffer pool direct: count "));
  EXPECT_THAT(outcome.out, HasSubstr(", limit 2147483648\n"));
  EXPECT_THAT(outcome.out, HasSubstr(", limit 314572800, cgroup v1 "));
  EXPECT_THAT(outcome.out,
              HasSubstr("\n      Hint: Direct buffers hold the most memory outside the heap. To "
                        "limit them, set -XX:MaxDirectMemorySize to a suitable value.\n"));
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// Without the report and the dump the ending still stops the application's threads: a leak
// that went on through the kill's pause would meet the kernel's limit first.
TEST(ContainerMemoryJvmTest, WithOnlyTheKillsTheLeakStillStopsBeforeTheLimit) {
  const ChildMemoryCgroup cgroup(std::to_string(300 * MIB));
  if (!cgroup.why_not().empty()) {
    GTEST_SKIP() << cgroup.why_not();
  }
  // At 100 MiB/s, the rate the watch is measured against: the last 5 % of the limit take 150 ms,
  // which a machine busy with other JVMs still gives the watch and the suspension (at 200 MiB/s,
  // 75 ms, the kernel came first in 2 of 2 runs with two builds and their suites beside it).
  auto run = in_container(cgroup, {"direct", "100"});
  run.agent_options = "containerMemoryPercent=95,printMemoryUsage=0";
  const auto outcome = run_jvm(run);
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
  EXPECT_EQ(cgroup.oom_kills(), "0") << outcome.describe();
  EXPECT_THAT(outcome.err, HasSubstr(EVENT));
  EXPECT_EQ(occurrences(outcome.err, KILL_NOTICE), 2u) << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// Native memory outside any Java figure, leaking three ways: each ended before the kernel kills,
// with the hint naming where it went.
struct NativeLeak {
  const char* mode;
  const char* hint;
};

class ContainerNativeLeakJvmTest : public ::testing::TestWithParam<NativeLeak> {};

TEST_P(ContainerNativeLeakJvmTest, IsEndedBeforeTheKernelKillsWithTheHintOfWhereItWent) {
  const ChildMemoryCgroup cgroup(std::to_string(300 * MIB));
  if (!cgroup.why_not().empty()) {
    GTEST_SKIP() << cgroup.why_not();
  }
  const auto outcome = run_jvm(in_container(cgroup, {GetParam().mode, "50"}));
  EXPECT_TRUE(ended_with_137(outcome)) << outcome.describe();
  EXPECT_EQ(cgroup.oom_kills(), "0") << outcome.describe();
  EXPECT_THAT(outcome.err, HasSubstr(EVENT)) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr(SECTION));
  EXPECT_THAT(outcome.out, HasSubstr(std::string("\n      Hint: ") + GetParam().hint))
      << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Leaks, ContainerNativeLeakJvmTest,
    ::testing::Values(NativeLeak{"malloc", "Native allocations (malloc) hold the most memory"},
                      NativeLeak{"inflaters", "Native allocations (malloc) hold the most memory"},
                      NativeLeak{"threads", "Thread stacks may hold the most memory"}),
    [](const auto& info) { return std::string(info.param.mode); });

// Reading a file twice moves its pages to the active list; the kernel still drops them before
// it kills anyone, and so must the watch leave them be.
TEST(ContainerMemoryJvmTest, APageCacheThatFillsTheCgroupNeverEndsTheJvm) {
  const ChildMemoryCgroup cgroup(std::to_string(300 * MIB));
  if (!cgroup.why_not().empty()) {
    GTEST_SKIP() << cgroup.why_not();
  }
  const ScratchDir scratch;
  const auto outcome = run_jvm(in_container(cgroup, {"pagecache", scratch / "big", "600"}));
  EXPECT_TRUE(outcome.exited && outcome.exit_code == 0) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("read twice: "));
  // The cache did fill the cgroup: the kernel reclaimed it at the limit.
  EXPECT_GE(cgroup.max_usage(), 290 * MIB);
  EXPECT_THAT(outcome.err, Not(HasSubstr(EVENT))) << outcome.describe();
  EXPECT_EQ(cgroup.oom_kills(), "0");
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

TEST(ContainerMemoryJvmTest, AHealthyJvmBelowTheLimitIsNeverEnded) {
  const ChildMemoryCgroup cgroup(std::to_string(300 * MIB));
  if (!cgroup.why_not().empty()) {
    GTEST_SKIP() << cgroup.why_not();
  }
  const auto outcome = run_jvm(in_container(cgroup, {"healthy", "100"}));
  EXPECT_TRUE(outcome.exited && outcome.exit_code == 0) << outcome.describe();
  EXPECT_THAT(outcome.out, HasSubstr("\ndone\n"));
  EXPECT_EQ(outcome.err, "") << outcome.describe();
  EXPECT_FALSE(has_jni_warning(outcome)) << outcome.describe();
}

// Without a limit there is nothing to watch: one line at start-up, and the JVM runs on.
TEST(ContainerMemoryJvmTest, NoLimitIsOneLineAtStartUp) {
  const ChildMemoryCgroup cgroup("-1");
  if (!cgroup.why_not().empty()) {
    GTEST_SKIP() << cgroup.why_not();
  }
  const auto outcome = run_jvm(in_container(cgroup, {"healthy", "10"}));
  EXPECT_TRUE(outcome.exited && outcome.exit_code == 0) << outcome.describe();
  EXPECT_THAT(outcome.err,
              MatchesRegex("WARNING: tarnvik does not watch the container's memory: its cgroup "
                           "v1 /sys/fs/cgroup/memory/.*/tarnvik-test-[0-9]+ has no memory limit; "
                           "containerMemoryPercent=95 is off\n"));
}

}  // namespace
}  // namespace tarnvik::jvmtest
