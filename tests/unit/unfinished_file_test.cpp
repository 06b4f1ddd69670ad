/*
 * Checks the process-wide record of the one output file still being written: a path is published,
 * then cleared or used to remove the file and its numbered segments. Each removal test plants real
 * files in a scratch directory, calls the functions in turn and compares the names that are left.
 * The record is emptied by a removal, by a clear and by a refused publication, and after each of
 * these a further removal must leave files of the same name alone.
 */
#include "unfinished_file.hpp"

#include <limits.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace tarnvik {
namespace {

using unittest::ScratchDir;
using Names = std::vector<std::string>;

// The record is the process's: every test leaves it empty.
class UnfinishedFileTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a path left published by one test cannot reach the next.
  void TearDown() override { clear_unfinished_file(); }

  void write_files(const Names& names) const {
    for (const auto& name : names) {
      temp.write_file(name);
    }
  }

  ScratchDir temp;
};

TEST_F(UnfinishedFileTest, RemovesThePublishedFileAndItsSegmentsAndNothingElse) {
  // The merge removes the first segments first: a gap before the later ones.
  const Names segments = {"dump.hprof.p1", "dump.hprof.p2", "dump.hprof.p3", "dump.hprof.p1023"};
  // Near misses that mark the limits of a segment's name: no number, a leading zero, 1024 (one
  // past p1023, which is removed), a letter, an ending after the number, and a longer base name.
  const Names unrelated = {"dump.hprof.p",  "dump.hprof.p01",    "dump.hprof.p1024",
                           "dump.hprof.px", "dump.hprof.p1.tmp", "dump.hprofx.p0",
                           "other.hprof",   "other.hprof.p0"};
  write_files({"dump.hprof"});
  write_files(segments);
  write_files(unrelated);
  ASSERT_TRUE(publish_unfinished_file(temp / "dump.hprof"));

  remove_unfinished_file();

  Names expected = unrelated;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(temp.entries(), expected);
}

TEST_F(UnfinishedFileTest, RemovesSegmentsWhenTheFileItselfIsNotThereYet) {
  // With no dump.hprof and a gap between p0 and p3, neither the missing file nor the missing
  // numbers may end the removal early.
  write_files({"dump.hprof.p0", "dump.hprof.p3"});
  ASSERT_TRUE(publish_unfinished_file(temp / "dump.hprof"));
  remove_unfinished_file();
  EXPECT_EQ(temp.entries(), Names{});
}

TEST_F(UnfinishedFileTest, ASecondRemovalRemovesNothing) {
  write_files({"dump.hprof", "dump.hprof.p0"});
  ASSERT_TRUE(publish_unfinished_file(temp / "dump.hprof"));
  remove_unfinished_file();
  ASSERT_EQ(temp.entries(), Names{});

  // The same names again, as a later dump would write them: no longer the unfinished file.
  write_files({"dump.hprof", "dump.hprof.p0"});
  remove_unfinished_file();
  EXPECT_EQ(temp.entries(), (Names{"dump.hprof", "dump.hprof.p0"}));
}

TEST_F(UnfinishedFileTest, AClearedFileIsNotRemoved) {
  write_files({"dump.hprof", "dump.hprof.p0", "dump.hprof.p1"});
  ASSERT_TRUE(publish_unfinished_file(temp / "dump.hprof"));
  clear_unfinished_file();
  remove_unfinished_file();
  EXPECT_EQ(temp.entries(), (Names{"dump.hprof", "dump.hprof.p0", "dump.hprof.p1"}));
}

TEST_F(UnfinishedFileTest, ALaterPathTakesThePlaceOfTheEarlierOne) {
  write_files({"first.hprof", "first.hprof.p0", "second.hprof", "second.hprof.p0"});
  ASSERT_TRUE(publish_unfinished_file(temp / "first.hprof"));
  ASSERT_TRUE(publish_unfinished_file(temp / "second.hprof"));
  // The record holds a single path: the first one was dropped when the second was published, so
  // its files stay.
  remove_unfinished_file();
  EXPECT_EQ(temp.entries(), (Names{"first.hprof", "first.hprof.p0"}));
}

struct RefusedCase {
  const char* what;
  std::string path;
};

TEST_F(UnfinishedFileTest, APathThatCannotBeKeptWholePublishesNothing) {
  // The long path has size + 1 + (PATH_MAX - size) bytes, which is PATH_MAX + 1 for a scratch path
  // of whatever size. The length 14 is given explicitly because a string built from the literal
  // alone would end at the NUL.
  const RefusedCase cases[] = {
      {"empty", ""},
      {"one byte longer than PATH_MAX",
       temp.path() + "/" + std::string(PATH_MAX - temp.path().size(), 'x')},
      {"holding a NUL", temp / std::string("dump.hprof\0.p0", 14)},
  };
  for (const auto& c : cases) {
    write_files({"dump.hprof", "dump.hprof.p0"});
    // A good path is published first, so that each refusal has something to displace.
    ASSERT_TRUE(publish_unfinished_file(temp / "dump.hprof")) << c.what;
    EXPECT_FALSE(publish_unfinished_file(c.path)) << c.what;
    // Nor does the earlier path stay published: it was never the file being written now.
    remove_unfinished_file();
    EXPECT_EQ(temp.entries(), (Names{"dump.hprof", "dump.hprof.p0"})) << c.what;
  }
}

TEST_F(UnfinishedFileTest, APathOfPathMaxBytesIsPublished) {
  // One slash and PATH_MAX - 1 letters make exactly PATH_MAX bytes, the longest path accepted; a
  // single byte more is refused.
  const std::string path = "/" + std::string(PATH_MAX - 1, 'x');
  EXPECT_TRUE(publish_unfinished_file(path));
  EXPECT_FALSE(publish_unfinished_file(path + "x"));
}

}  // namespace
}  // namespace tarnvik
