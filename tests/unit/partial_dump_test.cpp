/*
 * Checks the life of a heap dump that is first written under a partial name: how that name is
 * formed, how a complete dump moves to its final name, and how the remains of a failed one are
 * cleared away. Two move functions run through the same tests, so both must keep the same
 * promises: no existing file is replaced, and a failed move changes nothing. Each case works in a
 * fresh scratch directory, whose full listing is compared so that stray files show up too. The
 * removal tests also pin the sentence that reports the outcome.
 */
#include "actions/heap_dump/partial_dump.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "actions/heap_dump/dump_directory.hpp"
#include "temp_dir.hpp"

namespace tarnvik::actions {
namespace {

using unittest::ScratchDir;
using Names = std::vector<std::string>;

void write_text(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller goes on.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string& path) {
  // A file that can't be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file exists.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct PartialPathCase {
  const char* final_path;
  pid_t pid;
  const char* partial;
};

TEST(PartialDumpTest, ThePartialNameLiesBesideTheFinalOneAndEndsInHprof) {
  const PartialPathCase cases[] = {
      {"/srv/dumps/heap.hprof", 1234, "/srv/dumps/heap.hprof.1234.partial.hprof"},
      {"/heap.hprof", 1, "/heap.hprof.1.partial.hprof"},
      {"/srv/heap-2024-05-01.hprof", 4194304, "/srv/heap-2024-05-01.hprof.4194304.partial.hprof"},
      {"/srv/a dir/heap", 77, "/srv/a dir/heap.77.partial.hprof"},
  };
  for (const auto& c : cases) {
    const std::string partial = partial_dump_path(c.final_path, c.pid);
    EXPECT_EQ(partial, c.partial) << c.final_path;
    // Staying in one directory keeps both names on one file system, which rename(2) and link(2)
    // require.
    EXPECT_EQ(parent_directory(partial), parent_directory(c.final_path)) << c.final_path;
    EXPECT_TRUE(partial.ends_with(".hprof")) << c.final_path;
  }
  // One process id is the beginning of the other; the names must still differ, or two processes
  // could write to the same file.
  EXPECT_NE(partial_dump_path("/srv/heap.hprof", 12), partial_dump_path("/srv/heap.hprof", 123));
}

using Move = Result<void> (*)(const std::string&, const std::string&);

struct MoveCase {
  const char* name;
  Move move;
};

const MoveCase MOVES[] = {
    {"move_into_place", &move_into_place},
    {"link_into_place", &link_into_place},
};

TEST(PartialDumpTest, ACompleteDumpTakesItsFinalName) {
  for (const auto& m : MOVES) {
    const ScratchDir temp;
    write_text(temp / "heap.hprof.7.partial.hprof", "JAVA PROFILE 1.0.2 whole");

    ASSERT_TRUE(m.move(temp / "heap.hprof.7.partial.hprof", temp / "heap.hprof")) << m.name;
    // The listing holds the final name alone, so a move by way of a link must also take the
    // partial name away.
    EXPECT_EQ(temp.entries(), Names{"heap.hprof"}) << m.name;
    EXPECT_EQ(read_text(temp / "heap.hprof"), "JAVA PROFILE 1.0.2 whole") << m.name;
  }
}

// A plain rename(2) would silently replace the target. Here the move has to fail with EEXIST (17)
// and leave both files with their contents, so neither dump is lost.
TEST(PartialDumpTest, AnExistingFileIsNeverReplaced) {
  for (const auto& m : MOVES) {
    const ScratchDir temp;
    write_text(temp / "heap.hprof.7.partial.hprof", "this attempt's dump");
    write_text(temp / "heap.hprof", "an earlier dump");

    const auto moved = m.move(temp / "heap.hprof.7.partial.hprof", temp / "heap.hprof");
    ASSERT_FALSE(moved) << m.name;
    EXPECT_EQ(moved.error().kind(), ErrorKind::Io) << m.name;
    EXPECT_EQ(moved.error().text(), "heap dump not moved into place from \"" + temp.path() +
                                        "/heap.hprof.7.partial.hprof\" to \"" + temp.path() +
                                        "/heap.hprof\": I/O error: File exists (os error 17)")
        << m.name;
    EXPECT_EQ(read_text(temp / "heap.hprof"), "an earlier dump") << m.name;
    EXPECT_EQ(read_text(temp / "heap.hprof.7.partial.hprof"), "this attempt's dump") << m.name;
  }
}

TEST(PartialDumpTest, AMissingPartialFileCreatesNothing) {
  for (const auto& m : MOVES) {
    const ScratchDir temp;
    const auto moved = m.move(temp / "gone.partial.hprof", temp / "heap.hprof");
    ASSERT_FALSE(moved) << m.name;
    EXPECT_EQ(moved.error().cause(), "No such file or directory (os error 2)") << m.name;
    EXPECT_EQ(temp.entries(), Names{}) << m.name;
  }
}

struct RemovalCase {
  const char* what;
  Names left;         // what the failed dump left, beside the unrelated files
  Names directories;  // names taken by non-empty directories, which unlink(2) refuses and keeps
  std::string note;   // with P for the quoted partial path
};

TEST(PartialDumpTest, RemovingAFailedDumpSaysWhatBecameOfItsFiles) {
  const std::string partial = "heap.hprof.7.partial.hprof";
  // Near misses that have to survive: the final name itself, a suffix that is not a number after
  // .p, and a segment that belongs to the final name instead of the partial one.
  const Names unrelated = {"heap.hprof", "heap.hprof.7.partial.hprof.px", "heap.hprof.p0"};
  // The segment numbers have gaps, such as 0, 2 and 5, so counting up until a number is missing
  // would not find them all. Some cases have segments but no partial file, so removal can't depend
  // on finding that file first.
  const RemovalCase cases[] = {
      {"the file alone", {partial}, {}, "the partial file P was removed"},
      {"the file and its segments",
       {partial, partial + ".p0", partial + ".p2", partial + ".p5"},
       {},
       "the partial file P was removed; 3 segment files beside it were removed"},
      {"one segment left by the merge",
       {partial, partial + ".p9"},
       {},
       "the partial file P was removed; 1 segment file beside it was removed"},
      {"segments without the file",
       {partial + ".p1"},
       {},
       "no partial file was left at P; 1 segment file beside it was removed"},
      {"nothing", {}, {}, "no partial file was left at P"},
      {"a file that cannot be removed",
       {partial + ".p0"},
       {partial},
       "the partial file P could not be removed: Is a directory (os error 21); 1 segment file "
       "beside it was removed"},
      {"segments that cannot be removed",
       {partial},
       {partial + ".p0", partial + ".p3"},
       "the partial file P was removed; 2 segment files beside it could not be removed: Is a "
       "directory (os error 21)"},
  };
  for (const auto& c : cases) {
    const ScratchDir temp;
    for (const auto& name : unrelated) {
      temp.write_file(name);
    }
    for (const auto& name : c.left) {
      temp.write_file(name);
    }
    for (const auto& name : c.directories) {
      // The / binds before the +, so this creates the named directory with a subdirectory in it.
      // On Linux, unlink on a directory fails with EISDIR, the error 21 in the expected notes.
      ASSERT_TRUE(std::filesystem::create_directories(temp / name + "/inside")) << c.what;
    }

    std::string note = c.note;
    std::string quoted = "\"";
    quoted += temp / partial;
    quoted += '"';
    // Replaces the first capital P, so no note may have one before its placeholder. A note without
    // any would make replace throw, as find would return npos.
    note.replace(note.find('P'), 1, quoted);
    EXPECT_EQ(remove_partial_dump_files(temp / partial), note) << c.what;

    // What remains is the unrelated files and the directories that refused removal, each with its
    // content. Sorting puts them in the order in which the listing is compared.
    Names expected = unrelated;
    for (const auto& name : c.directories) {
      expected.push_back(name);
      expected.push_back(name + "/inside");
    }
    std::ranges::sort(expected);
    EXPECT_EQ(temp.entries(), expected) << c.what;
  }
}

}  // namespace
}  // namespace tarnvik::actions
