/*
 * Checks the search for a method among stack frames, the refusal window and the text of the direct
 * memory line. The window is given its opening time as a number but reads a clock when asked
 * whether it is open, so the test moves one variable that serves both and counts the reads.
 */
#include "triggers/direct_memory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace tarnvik::triggers {
namespace {

jmethodID method_at(std::uintptr_t address) {
  return reinterpret_cast<jmethodID>(address);
}

TEST(DirectMemoryTest, FindsTheMethodAmongTheFrames) {
  const std::array<jvmtiFrameInfo, 3> frames{
      {{method_at(0x10), 0}, {method_at(0x20), 4}, {method_at(0x30), 9}}};
  struct Case {
    std::size_t frames;
    std::uintptr_t method;
    bool found;
  };
  // The span is cut below the array's length: with 2 frames, 0x30 lies past the end and must not
  // be found, and with 0 there is nothing to search.
  for (const Case c : {Case{3, 0x30, true}, Case{3, 0x10, true}, Case{2, 0x30, false},
                       Case{0, 0x10, false}, Case{3, 0x40, false}}) {
    EXPECT_EQ(has_frame(std::span(frames.data(), c.frames), method_at(c.method)), c.found)
        << c.frames << " frames, method " << c.method;
  }
}

// Closed until a refusal opens it; open for the window after the latest opening; once passed,
// closed without a clock read until the next opening.
TEST(DirectMemoryTest, TheRefusalWindowIsOpenForItsTimeAfterEachOpening) {
  RefusalWindow window;
  int reads = 0;
  std::uint64_t now = 5'000'000'000;
  const auto clock = [&] {
    ++reads;
    return now;
  };
  EXPECT_FALSE(window.is_open(clock));
  EXPECT_EQ(reads, 0);

  window.open(now);
  now += REFUSAL_WINDOW_NS - 1;
  EXPECT_TRUE(window.is_open(clock));
  // Opened again while still open: the time runs anew from here, so the next check, two lengths
  // less 2 ns after the first opening, still finds it open.
  window.open(now);
  now += REFUSAL_WINDOW_NS - 1;
  EXPECT_TRUE(window.is_open(clock));
  // Exactly one length after the latest opening, the window is closed.
  now += 1;
  EXPECT_FALSE(window.is_open(clock));
  reads = 0;
  EXPECT_FALSE(window.is_open(clock));
  EXPECT_EQ(reads, 0);

  window.open(now);
  EXPECT_TRUE(window.is_open(clock));
}

TEST(DirectMemoryTest, TheLineGivesTheJdksFiguresOrMarksThemUnknown) {
  EXPECT_EQ(direct_memory_line({1'048'576, 67'108'864}),
            "\nDirect buffer memory event: the JDK was unable to reserve direct buffer memory "
            "(allocated: 1048576, limit: 67108864 bytes).\n");
  EXPECT_EQ(direct_memory_line({std::nullopt, 67'108'864}),
            "\nDirect buffer memory event: the JDK was unable to reserve direct buffer memory "
            "(allocated: ?, limit: 67108864 bytes).\n");
}

}  // namespace
}  // namespace tarnvik::triggers
