/*
 * Drives a Spool through its public calls on a real file in a temporary directory, and checks the
 * records that come back together with the file on disk and the text of the log. gtest builds the
 * fixture anew for each test, so no records or files pass from one test to the next. Failures are
 * provoked from outside: a tiny budget, a missing directory, and a file removed or cut short while
 * the spool has it open.
 */
#include "backend/spool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

// Record n: its number, padded to size bytes with a letter of its own, so that a record cut, joined or
// moved shows.
std::string Record(int n, std::size_t size) {
  // Record(27, 6) is "27:bbb", since 27 % 26 picks the second letter. A size below the prefix's
  // length never cuts the number: Record(4, 0) is "4:".
  std::string text = std::to_string(n) + ":";
  text.resize(std::max(size, text.size()), static_cast<char>('a' + n % 26));
  return text;
}

int Occurrences(const std::string& text, const std::string& part) {
  int found = 0;
  // The search resumes one character past the last match, so overlapping matches count too.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

class SpoolTest : public ::testing::Test {
 protected:
  // Only names the file: it appears with the spool's first write, which some tests below wait for.
  std::string Path() const { return (dir_ / ".spool").string(); }
  // A test's spool is a local of its body, so it is destroyed, and removes its file, before this
  // directory goes.
  test::TempDir dir_;
  test::LogCapture log_;
};

TEST_F(SpoolTest, RecordsComeBackInOrderAcrossBlocksAndTheFileGoesWithTheLast) {
  // Short records by the thousand, and some larger than a read of the file takes at once.
  const std::vector<std::size_t> sizes{1, 60, 5000, 300 << 10, 0, 70};
  Spool spool({Path()});
  int appended = 0;
  for (int round = 0; round < 3000; ++round) {
    // The size follows from the record's number, so the loops below can rebuild each expected
    // record without keeping any of them. All 3000 come to about 156 MB, well under the default
    // budget.
    ASSERT_TRUE(spool.Append(Record(appended, sizes[round % sizes.size()]))) << round;
    ++appended;
  }
  ASSERT_TRUE(fs::exists(Path()));
  struct stat status {};
  ASSERT_EQ(::stat(Path().c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "readable by the agent's user alone";
  // Taken back while more come: the order holds across the file and what is still in memory.
  int taken = 0;
  for (; taken < 1000; ++taken) ASSERT_EQ(spool.TakeOldest().value(), Record(taken, sizes[taken % sizes.size()]));
  for (int more = 0; more < 500; ++more, ++appended) {
    ASSERT_TRUE(spool.Append(Record(appended, sizes[appended % sizes.size()])));
  }
  // 3000 and 500 appended, 1000 taken: 2500 are left.
  EXPECT_EQ(spool.Records(), static_cast<std::uint64_t>(appended - taken));
  for (; taken < appended; ++taken) {
    ASSERT_EQ(spool.TakeOldest().value(), Record(taken, sizes[taken % sizes.size()])) << taken;
  }
  EXPECT_EQ(spool.Records(), 0u);
  EXPECT_EQ(spool.HeldBytes(), 0u);
  EXPECT_FALSE(fs::exists(Path())) << "nothing is left once all was taken";
  // And it starts afresh.
  ASSERT_TRUE(spool.Append("again"));
  EXPECT_EQ(spool.TakeOldest().value(), "again");
}

TEST_F(SpoolTest, WhatAnEarlierProcessLeftIsRemovedAtStart) {
  // Has to be there before the constructor runs, which is what removes it.
  std::ofstream(Path()) << "{\"type\":\"process:stdout\"}\n";
  Spool spool({Path()});
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_EQ(spool.Records(), 0u);
  EXPECT_NE(log_.Text().find("Removed the spool [" + Path() + "] that an earlier process left"), std::string::npos)
      << log_.Text();
}

TEST_F(SpoolTest, ABudgetReachedRefusesWithOneLogLineAndTakesAgainOnceThereIsRoom) {
  Spool spool({Path(), 1000});
  for (int n = 0; n < 9; ++n) ASSERT_TRUE(spool.Append(std::string(99, 'x')));  // 900 bytes with line feeds
  // A record costs its length and a line feed: 900 + 101 is 1001, one over the budget, while the
  // 98 characters tried below bring it to 999.
  EXPECT_FALSE(spool.Append(std::string(100, 'y')));
  EXPECT_FALSE(spool.Append(std::string(100, 'y')));
  EXPECT_EQ(Occurrences(log_.Text(), "is full: its budget of 1000 bytes is reached"), 1) << log_.Text();
  EXPECT_TRUE(spool.Append(std::string(98, 'z'))) << "what still fits is taken";
  for (int n = 0; n < 9; ++n) ASSERT_EQ(spool.TakeOldest().value(), std::string(99, 'x'));
  EXPECT_EQ(spool.TakeOldest().value(), std::string(98, 'z'));
  // All ten records are out by now, so these 501 bytes fit again.
  EXPECT_TRUE(spool.Append(std::string(500, 'w')));
}

TEST_F(SpoolTest, AFileThatCantBeMadeRefusesAndGivesBackWhatWaitedInMemory) {
  Spool spool({(dir_ / "missing" / ".spool").string()});
  // The first records wait in memory for a block's worth; the write that fails refuses its record.
  std::uint64_t taken = 0;
  while (spool.Append(std::string(1000, 'x'))) ++taken;
  EXPECT_GT(taken, 0u);
  EXPECT_FALSE(spool.Append("y")) << "refused until it is empty again";
  EXPECT_EQ(Occurrences(log_.Text(), "can't write it: open: No such file or directory"), 1) << log_.Text();
  for (std::uint64_t n = 0; n < taken; ++n) ASSERT_EQ(spool.TakeOldest().value(), std::string(1000, 'x')) << n;
  EXPECT_EQ(spool.Records(), 0u);
}

TEST_F(SpoolTest, AFileRemovedUnderItStillGivesBackWhatItHeldAndTakesNoMore) {
  Spool spool({Path()});
  int appended = 0;
  while (!fs::exists(Path())) ASSERT_TRUE(spool.Append(Record(appended++, 1000)));
  // Only the name goes: the spool's open descriptor keeps the content readable until it is closed.
  fs::remove(Path());
  int refusedAt = -1;
  // The bound ends the loop should no refusal come; the assertion below then fails.
  for (int n = 0; n < 200 && refusedAt < 0; ++n, ++appended) {
    if (!spool.Append(Record(appended, 1000))) refusedAt = appended;
  }
  ASSERT_GE(refusedAt, 0) << "a removed file takes nothing once its block is full";
  EXPECT_EQ(Occurrences(log_.Text(), "it was removed; what it held is still sent from the open file"), 1) << log_.Text();
  // The refused record was never held, so the last one to come back is the one before it.
  for (int n = 0; n < refusedAt; ++n) ASSERT_EQ(spool.TakeOldest().value(), Record(n, 1000)) << n;
  EXPECT_EQ(spool.Records(), 0u);
  EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(SpoolTest, AFileCutShortUnderItIsReportedAndEmptiesTheSpool) {
  Spool spool({Path()});
  while (!fs::exists(Path())) ASSERT_TRUE(spool.Append(std::string(1000, 'x')));
  // Ten bytes are less than one record, so not even the oldest can be read back whole.
  fs::resize_file(Path(), 10);
  EXPECT_FALSE(spool.TakeOldest());
  EXPECT_EQ(spool.Records(), 0u);
  EXPECT_EQ(Occurrences(log_.Text(), "can't read it back: the file is shorter than what was written to it"), 1) << log_.Text();
  EXPECT_FALSE(fs::exists(Path()));
}

}  // namespace
}  // namespace velto
