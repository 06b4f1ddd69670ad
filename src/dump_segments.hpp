#pragma once

namespace tarnvik {

// HotSpot's parallel heap dumper (JDK 21 and later) writes one segment file per dumper thread
// beside the dump, "<path>.p<N>" with N from 0, and merges them into the dump one by one,
// removing each once merged. These are the numbers tried when removing them.
inline constexpr int DUMP_SEGMENTS_TRIED = 1024;

struct SegmentRemoval {
  int removed = 0;
  int failed = 0;
  int first_error = 0;  // the errno of the first segment that could not be removed
};

// Removes every segment file beside the dump at `path`; a number with no file counts as neither.
// The names are formatted on the stack: it allocates nothing and touches nothing of the JVM, so
// the thread that ends the process can call it.
SegmentRemoval remove_dump_segments(const char* path) noexcept;

}  // namespace tarnvik
