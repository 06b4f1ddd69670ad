/*
 * Checks the estimate that refuses a heap dump for lack of space, the probes behind it and the
 * text of sizes. check_dump_room gets the used heap and the probes as function pointers, so the
 * tests script the answers through globals, which must be set before each call. A dump is refused
 * when the space is below a low estimate of its size, and it is tried when no probe gives a
 * figure. The real probes are then run on a scratch directory.
 */
#include "actions/heap_dump/dump_room.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "temp_dir.hpp"

namespace tarnvik::actions {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

// The free space a test's filesystem reports, and the directory it was asked about.
std::uint64_t scripted_free = 0;
// When not 0, the probe fails with this errno, whatever scripted_free holds.
int scripted_error = 0;
std::string asked_directory;

// Has the signature of the real probe: error is written on failure alone, together with an empty
// result.
std::optional<std::uint64_t> scripted_free_space(const std::string& directory, int& error) {
  asked_directory = directory;
  if (scripted_error != 0) {
    error = scripted_error;
    return std::nullopt;
  }
  return scripted_free;
}

TEST(DumpRoomTest, TheLeastSizeIsTheUsedHeapTimesTheFormatsFactorLessTheMargin) {
  EXPECT_EQ(least_dump_bytes(0, false), 0u);
  // 0.375 of the used heap: 1024 MiB give 384 MiB.
  EXPECT_EQ(least_dump_bytes(1024 * MIB, false), 384 * MIB);
  EXPECT_EQ(least_dump_bytes(1024 * MIB, true),
            static_cast<std::uint64_t>(1024.0 * MIB * COMPRESSED_DUMP_LEAST_FACTOR * 0.75));
  // A compressed dump is refused only on a filesystem that is all but full.
  EXPECT_LT(least_dump_bytes(1024 * MIB, true), 2 * MIB);
}

struct RoomCase {
  const char* what;
  std::uint64_t used;
  bool compressed;
  std::uint64_t free;
  int error;
  std::string failure;  // empty: the dump may start
};

TEST(DumpRoomTest, OnlyADumpThatPlainlyCannotFitIsRefused) {
  // Uncompressed, 512 MiB of used heap need 192 MiB and 2048 MiB need 768. Exactly the least size
  // is enough, and one byte less is refused, though both figures then read 192.0 MiB after
  // rounding. Compressed, 2048 MiB need 2048 * 0.0015, about 3.1 MiB, so 100 MiB will do and 4 KiB
  // will not.
  const RoomCase cases[] = {
      {"plenty", 512 * MIB, false, 10240 * MIB, 0, ""},
      {"exactly the least size", 512 * MIB, false, 192 * MIB, 0, ""},
      {"one byte short", 512 * MIB, false, 192 * MIB - 1, 0,
       "no room for the heap dump \"/dumps/heap.hprof\": I/O error: 192.0 MiB free on its "
       "filesystem, at least 192.0 MiB needed (0.375 of 512.0 MiB of used heap); not started"},
      {"a small volume", 2048 * MIB, false, 100 * MIB, 0,
       "no room for the heap dump \"/dumps/heap.hprof\": I/O error: 100.0 MiB free on its "
       "filesystem, at least 768.0 MiB needed (0.375 of 2.0 GiB of used heap); not started"},
      // Compressed, the same volume may well hold it: it is tried.
      {"compressed on a small volume", 2048 * MIB, true, 100 * MIB, 0, ""},
      {"compressed on a full volume", 2048 * MIB, true, 4096, 0,
       "no room for the heap dump \"/dumps/heap.hprof\": I/O error: 4.0 KiB free on its "
       "filesystem, at least 3.1 MiB needed (0.0015 of 2.0 GiB of used heap, compressed); not "
       "started"},
      // Nothing to compare with: the dump is tried.
      {"statvfs fails", 2048 * MIB, false, 0, EACCES, ""},
  };
  for (const auto& c : cases) {
    scripted_free = c.free;
    scripted_error = c.error;
    const auto room =
        check_dump_room("/dumps/heap.hprof", c.used, c.compressed, &scripted_free_space);
    // The question is put to the file's directory, not to the file, which does not exist yet; this
    // holds for the failing probe as well.
    EXPECT_EQ(asked_directory, "/dumps") << c.what;
    if (c.failure.empty()) {
      // The message is built only if the expectation fails, so error() is not called on a success.
      EXPECT_TRUE(room) << c.what << ": " << room.error().text();
    } else {
      ASSERT_FALSE(room) << c.what;
      EXPECT_EQ(room.error().kind(), ErrorKind::Io) << c.what;
      EXPECT_EQ(room.error().text(), c.failure) << c.what;
    }
  }
}

TEST(DumpRoomTest, TheRealFreeSpaceIsWhatStatvfsGivesAnUnprivilegedWriter) {
  const unittest::ScratchDir temp;
  int error = 0;
  const auto free = free_bytes_of(temp.path(), error);
  ASSERT_TRUE(free) << error;
  EXPECT_GT(*free, 0u);
  // The failure's errno comes back through the argument, beside the empty result.
  EXPECT_FALSE(free_bytes_of(temp / "missing", error));
  EXPECT_EQ(error, ENOENT);
}

TEST(DumpRoomTest, SizesAreWrittenInTheirLargestWholeUnit) {
  // The unit changes at 1024 of the one below, so 1023 stays in bytes, and 5000 GiB read 5000 /
  // 1024, rounded to 4.9 TiB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},           {1023, "1023 bytes"},        {1024, "1.0 KiB"},
      {1536 * 1024, "1.5 MiB"}, {3 * 1024 * MIB, "3.0 GiB"}, {5000 * 1024 * MIB, "4.9 TiB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(byte_size_text(bytes), text) << bytes;
  }
}

}  // namespace
}  // namespace tarnvik::actions

namespace tarnvik::actions {
namespace {

// No value stands for a directory whose files the memory limit does not count.
std::optional<std::uint64_t> scripted_memory_room_value;
std::optional<std::uint64_t> scripted_memory_room(const std::string& /*directory*/) {
  return scripted_memory_room_value;
}

// A tmpfs holds its files in memory that the container's limit counts: the dump must fit there
// too, whichever of the two is tighter.
TEST(DumpRoomTest, ADumpToATmpfsMustFitBelowTheContainersMemoryLimit) {
  constexpr std::uint64_t MIB = 1024 * 1024;
  struct Case {
    const char* what;
    std::uint64_t free;
    int error;
    std::optional<std::uint64_t> memory_room;
    std::string failure;
  };
  // The used heap is 512 MiB, so 192 MiB are needed in both places. The smaller figure decides and
  // picks the wording: 100 MiB of memory against 10240 MiB of disk blames the limit, and 100 MiB
  // of disk against 1024 MiB of memory blames the filesystem. A failed statvfs leaves the memory
  // as the one bound, and 10 MiB is too little.
  const Case cases[] = {
      {"the container's memory is the tighter", 10240 * MIB, 0, 100 * MIB,
       "no room for the heap dump \"/dumps/heap.hprof\": I/O error: 100.0 MiB left below the "
       "container's memory limit, which its tmpfs counts against, at least 192.0 MiB needed "
       "(0.375 of 512.0 MiB of used heap); not started"},
      {"the tmpfs's own size is the tighter", 100 * MIB, 0, 1024 * MIB,
       "no room for the heap dump \"/dumps/heap.hprof\": I/O error: 100.0 MiB free on its "
       "filesystem, at least 192.0 MiB needed (0.375 of 512.0 MiB of used heap); not started"},
      {"room in both", 1024 * MIB, 0, 1024 * MIB, ""},
      {"statvfs fails, the memory still counts", 0, EACCES, 10 * MIB,
       "no room for the heap dump \"/dumps/heap.hprof\": I/O error: 10.0 MiB left below the "
       "container's memory limit, which its tmpfs counts against, at least 192.0 MiB needed "
       "(0.375 of 512.0 MiB of used heap); not started"},
  };
  for (const Case& c : cases) {
    scripted_free = c.free;
    scripted_error = c.error;
    scripted_memory_room_value = c.memory_room;
    const auto room = check_dump_room("/dumps/heap.hprof", 512 * MIB, false, &scripted_free_space,
                                      &scripted_memory_room);
    if (c.failure.empty()) {
      EXPECT_TRUE(room) << c.what << ": " << room.error().text();
    } else {
      ASSERT_FALSE(room) << c.what;
      EXPECT_EQ(room.error().text(), c.failure) << c.what;
    }
  }
}

TEST(DumpRoomTest, OnlyATmpfsCountsAgainstTheContainersMemory) {
  const unittest::ScratchDir temp;
  EXPECT_FALSE(tmpfs_memory_room(temp.path()));
  // A path that cannot be examined gives no value either, so it sets no bound.
  EXPECT_FALSE(tmpfs_memory_room(temp / "missing"));
}

}  // namespace
}  // namespace tarnvik::actions
