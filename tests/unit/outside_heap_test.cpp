/*
 * Checks how memory used outside the Java heap is read, reported and explained. One test parses
 * the text of a process status file into byte counts; the others fill a set of figures by hand,
 * write the report into a recording output and compare it word for word. The figures are optional
 * parts: what is left unset either drops its line or is reported as unknown. The hint is tested
 * both as the report's last line and by itself, over figures in which a different part is the
 * largest.
 */
#include "actions/outside_heap.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fakejvm/recording_output.hpp"

namespace tarnvik::actions {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

TEST(ProcessStatusTest, ReadsTheResidentMemoryAndThreadsInBytes) {
  // The kB of the status file are units of 1024 bytes, so 250000 kB become 256,000,000. The three
  // Rss parts add up to 290012 kB, not to the VmRSS value, and no expectation depends on that
  // total.
  const auto resident = parse_process_status(
      "Name:\tjava\nVmRSS:\t  300000 kB\nRssAnon:\t  250000 kB\nRssFile:\t   40000 kB\n"
      "RssShmem:\t      12 kB\nThreads:\t23\n");
  ASSERT_TRUE(resident);
  EXPECT_EQ(resident->anon, 250000u * 1024);
  EXPECT_EQ(resident->file, 40000u * 1024);
  EXPECT_EQ(resident->shmem, 12u * 1024);
  EXPECT_EQ(resident->threads, 23u);
  // A kernel without the split (before 4.5) gives nothing rather than zeros.
  EXPECT_FALSE(parse_process_status("VmRSS:\t 300000 kB\nThreads:\t23\n"));
}

OutsideHeapFigures leaking_direct_buffers() {
  OutsideHeapFigures figures;
  figures.resident = ResidentMemory{260 * MIB, 20 * MIB, 0, 20};
  // Usage, file pages and limit, in that order. The report subtracts the file pages, as they can
  // be reclaimed: 290 - 4 = 286 MiB, the 299892736 of the expected text.
  figures.container = triggers::ContainerMemory{290 * MIB, 4 * MIB, 300 * MIB};
  figures.cgroup = "cgroup v1 /sys/fs/cgroup/memory/app";
  // The casts are needed because brace initialization refuses to narrow the unsigned MIB products
  // into signed fields.
  figures.buffer_pools = {
      {"direct", 200, 200 * static_cast<std::int64_t>(MIB), 200 * static_cast<std::int64_t>(MIB)},
      {"mapped", 0, 0, 0}};
  figures.direct_limit = 1024 * MIB;
  figures.stack_size = 1 * MIB;
  figures.malloc = MallocTotals{210 * MIB, 3 * MIB};
  return figures;
}

TEST(OutsideHeapTest, WritesEachFigureAndTheHintOfTheLargestPart) {
  fakejvm::RecordingOutput out;
  ASSERT_TRUE(write_outside_heap(out, leaking_direct_buffers()));
  EXPECT_EQ(out.text(),
            "\nMemory outside the heap:\n"
            "   Resident memory: anon 272629760, file 20971520, shmem 0\n"
            "   Container memory: 299892736 that cannot be reclaimed (usage 304087040, file pages "
            "4194304), limit 314572800, cgroup v1 /sys/fs/cgroup/memory/app\n"
            "   Buffer pool direct: count 200, used 209715200, capacity 209715200, limit "
            "1073741824\n"
            "   Buffer pool mapped: count 0, used 0, capacity 0\n"
            "   Threads: 20, stack size 1048576\n"
            "   malloc: in use 220200960, held free 3145728\n"
            "   Native memory tracking: off; -XX:NativeMemoryTracking=summary shows the JVM's own "
            "native memory\n"
            "      Hint: Direct buffers hold the most memory outside the heap. To limit them, set "
            "-XX:MaxDirectMemorySize to a suitable value.\n");
  // One write per line, so that each reaches the stream whole.
  EXPECT_EQ(out.writes.size(), 9u);
}

// Only the cgroup text and the native memory summary are set, so the lines for resident memory,
// buffer pools, threads and malloc are absent, and so is the hint. Without container figures the
// cgroup text serves as the reason after "unknown". Blank lines of the summary get no indentation,
// and its last line gains the line break it lacks.
TEST(OutsideHeapTest, TheNativeMemorySummaryIsIndentedUnderItsLine) {
  OutsideHeapFigures figures;
  figures.cgroup = "the process is in no memory cgroup";
  figures.native_memory_tracking = true;
  figures.native_memory_summary = "\nNative Memory Tracking:\n\nTotal: reserved=1KB";
  fakejvm::RecordingOutput out;
  ASSERT_TRUE(write_outside_heap(out, figures));
  EXPECT_EQ(out.text(),
            "\nMemory outside the heap:\n"
            "   Container memory: unknown, the process is in no memory cgroup\n"
            "   Native memory tracking:\n"
            "\n"
            "      Native Memory Tracking:\n"
            "\n"
            "      Total: reserved=1KB\n");
}

TEST(OutsideHeapTest, TheHintNamesTheLargestPartOutsideTheHeap) {
  struct Case {
    const char* name;
    std::uint64_t direct;
    std::uint64_t mapped;
    std::uint64_t threads;
    std::uint64_t malloc;
    const char* starts;  // none: no hint
  };
  // Numbers are MiB, except for threads, which count 1 MiB of stack each. In the first case
  // malloc's 210 is the largest figure, yet it includes the 200 of the direct buffers, which
  // leaves 10 for other native allocations. In the second, 300 - 10 = 290 remain and malloc is
  // named.
  const Case cases[] = {
      {"direct buffers, which malloc holds too", 200, 0, 20, 210, "Direct buffers"},
      {"malloc beyond the direct buffers", 10, 0, 20, 300, "Native allocations"},
      {"many threads", 0, 0, 500, 50, "Thread stacks"},
      {"mapped files", 0, 400, 20, 50, "Mapped buffers"},
      {"nothing measured", 0, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    OutsideHeapFigures figures;
    figures.resident = ResidentMemory{0, 0, 0, c.threads};
    figures.stack_size = MIB;
    figures.buffer_pools = {{"direct", 1, static_cast<std::int64_t>(c.direct * MIB), 0},
                            {"mapped", 1, static_cast<std::int64_t>(c.mapped * MIB), 0}};
    figures.malloc = MallocTotals{c.malloc * MIB, 0};
    const auto hint = outside_heap_hint(figures);
    if (c.starts == nullptr) {
      EXPECT_FALSE(hint) << c.name;
      continue;
    }
    ASSERT_TRUE(hint) << c.name;
    // rfind with position 0 can match at the start only, so this tests the prefix and leaves the
    // advice after it open.
    EXPECT_EQ(hint->rfind(std::string("      Hint: ") + c.starts, 0), 0u)
        << c.name << ": " << *hint;
  }
}

}  // namespace
}  // namespace tarnvik::actions
