/*
 * Inspects the built agent with nm and readelf, without starting a JVM, to check which symbols it
 * exports and which shared libraries it needs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "jvm_runner.hpp"

namespace tarnvik::jvmtest {
namespace {

// Returns standard output only and drops the exit status. A command that fails without output
// gives an empty string, which both tests turn into a failure.
std::string command_output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return text;
  }
  char buffer[4096];
  while (const std::size_t got = fread(buffer, 1, sizeof buffer, pipe)) {
    text.append(buffer, got);
  }
  pclose(pipe);
  return text;
}

TEST(SharedObjectTest, ExportsOnlyTheJvmsEntryPoints) {
  std::istringstream symbols(command_output("nm -D --defined-only " + agent_path()));
  std::vector<std::string> names;
  // Relies on nm printing three fields for each defined symbol: address, type and name.
  for (std::string address, type, name; symbols >> address >> type >> name;) {
    names.push_back(name);
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Agent_OnAttach", "Agent_OnLoad"));
}

TEST(SharedObjectTest, NeedsNothingBeyondTheCLibrary) {
  const std::string dynamic = command_output("readelf -d " + agent_path());
  // The two negative checks below would pass on empty output, so this one comes first.
  ASSERT_THAT(dynamic, ::testing::HasSubstr("(NEEDED)"));
  EXPECT_THAT(dynamic, ::testing::Not(::testing::HasSubstr("libstdc++")));
  EXPECT_THAT(dynamic, ::testing::Not(::testing::HasSubstr("libgcc_s")));
  std::istringstream lines(dynamic);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") != std::string::npos) {
      // The brackets make the whole library name count, not just a part of it.
      EXPECT_THAT(line, ::testing::AnyOf(::testing::HasSubstr("[libc.so.6]"),
                                         ::testing::HasSubstr("[ld-linux-x86-64.so.2]"),
                                         ::testing::HasSubstr("[libm.so.6]")))
          << line;
    }
  }
}

}  // namespace
}  // namespace tarnvik::jvmtest
