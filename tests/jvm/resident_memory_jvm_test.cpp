#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "jvm_runner.hpp"

namespace tarnvik::jvmtest {
namespace {

using ::testing::HasSubstr;

// The collector, the maximum heap, and the MiB of short-lived arrays the program allocates
// before it idles (with a System.gc() after them): collections that move the reserve.
using ResidentCase = std::tuple<std::string, std::string, int>;

std::uint64_t heap_kb(const std::string& heap) {
  const std::uint64_t number = std::stoull(heap.substr(0, heap.size() - 1));
  return heap.back() == 'g' ? number * 1024 * 1024 : number * 1024;
}

// The number after `word ` on stdout; none when the line is missing.
std::optional<std::uint64_t> reading(const JvmOutcome& outcome, const std::string& word) {
  const auto at = outcome.out.find(word + " ");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(outcome.out.substr(at + word.size() + 1));
}

class ResidentMemoryJvmTest : public ::testing::TestWithParam<ResidentCase> {};

// The reserve is heap the JVM zeroed, resident from then on; with default options the agent
// adds to an idle JVM at most 16 MiB, or 1 % of the maximum heap where that is more.
TEST_P(ResidentMemoryJvmTest, TheAgentAddsAtMostItsShareOfTheHeapToResidentMemory) {
  const auto& [collector, heap, churned] = GetParam();
  const std::vector<std::string> jvm_args{"-XX:+Use" + collector + "GC", "-Xmx" + heap};
  const auto without = run_jvm({.main_class = "ResidentMemory",
                                .attach_agent = false,
                                .jvm_args = jvm_args,
                                .program_args = {std::to_string(churned), "0"}});
  const auto baseline = reading(without, "rss");
  ASSERT_TRUE(baseline) << without.describe();

  const std::uint64_t budget = std::max<std::uint64_t>(16 * 1024, heap_kb(heap) / 100);
  const auto with =
      run_jvm({.main_class = "ResidentMemory",
               .jvm_args = jvm_args,
               .program_args = {std::to_string(churned), std::to_string(*baseline + budget)}});
  EXPECT_TRUE(reading(with, "settled"))
      << "without the agent " << *baseline << " kB, budget " << budget << " kB\n"
      << with.describe();
  EXPECT_TRUE(with.exited && with.exit_code == 0) << with.describe();
  EXPECT_FALSE(has_jni_warning(with)) << with.describe();
}

INSTANTIATE_TEST_SUITE_P(Idle, ResidentMemoryJvmTest,
                         ::testing::Combine(::testing::Values("G1", "Parallel", "Serial", "Z"),
                                            ::testing::Values("512m", "16g"), ::testing::Values(0)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param);
                         });

// Young collections move the reserve out of eden, and System.gc() may slide it: each time its
// copy is resident again until it is given back where it lies now. Not ZGC, whose reserve stays
// resident (8 MiB): after such a program JDK 17's ZGC alone varies by 80 MiB from run to run.
INSTANTIATE_TEST_SUITE_P(Moved, ResidentMemoryJvmTest,
                         ::testing::Combine(::testing::Values("G1", "Parallel", "Serial"),
                                            ::testing::Values("2g"), ::testing::Values(600)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace tarnvik::jvmtest
