/*
 * Checks the line encoding on its own, a history held in memory, and one backed by a file under a
 * temporary home. Tests of what is stored write through one object, or straight to its path, and
 * then open the same root again, so the entries they compare have been through the disk. The
 * cursor checks depend on call order, since a lookup can move the cursor the next one starts from.
 */
#include "runner/internal/agent/history/history.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::history {
namespace {

TEST(Encoding, RoundTripAndOddBackslashes) {
  // A real backslash, a real LF, and a backslash followed by the letter n. The last pair becomes
  // two backslashes and n, so decoding cannot mistake it for an LF.
  const std::string msg = "a\\b\nc\\n";
  EXPECT_EQ(EncodeLine(msg), "a\\\\b\\nc\\\\n");
  EXPECT_EQ(DecodeLine(EncodeLine(msg)), msg);
  EXPECT_EQ(DecodeLine("x\\q"), "x\\q");
  // A backslash at the very end has no partner and is kept.
  EXPECT_EQ(DecodeLine("end\\"), "end\\");
}

TEST(History, AddFiltersAnswersAndRepeats) {
  History h;
  // Only a repeat of the newest entry is dropped, so the "a" after "b" stays. "yes please" stays
  // because the whole trimmed text has to be an answer.
  for (const char* s : {"  yes ", "N", "", "   ", "yes please", "a", "a", "b", "a"}) h.Add(s);
  EXPECT_EQ(h.lines(), (std::vector<std::string>{"yes please", "a", "b", "a"}));
}

TEST(History, BrowseAndSearch) {
  History h;
  EXPECT_EQ(h.Prev(), "");
  h.Add("a");
  h.Add("b");
  EXPECT_EQ(h.Prev(), "b");
  EXPECT_EQ(h.Prev(), "a");
  // The cursor stays on "a" here, which is why the following Next gives "b".
  EXPECT_EQ(h.Prev(), "");
  EXPECT_EQ(h.Next(), "b");
  EXPECT_EQ(h.Next(), "");
  EXPECT_EQ(h.Next(), "");
  History g;
  g.Add("git status");
  g.Add("ls");
  g.Add("git diff");
  EXPECT_EQ(g.Search("git"), "git diff");
  // The same query walks back, because each hit leaves the cursor on the entry found.
  EXPECT_EQ(g.Search("git"), "git status");
  EXPECT_EQ(g.Search("git"), "");
  EXPECT_EQ(g.Search(""), "");
  // The cursor stands on "git status", the oldest entry; without the rewind the newer "ls" would
  // be out of reach.
  g.Rewind();
  EXPECT_EQ(g.Search("ls"), "ls");
}

TEST(History, FileEncodingModesAndKeep) {
  testutil::TempDir home;
  const std::string root = "/src/app";
  {
    History h = History::Open(home.path(), root);
    EXPECT_EQ(h.path(), home.path() + "/.quorvel/history/" + RepoKey(root) + ".txt");
    h.Add("two\nlines \\ here");
    h.Add("next");
  }
  auto info = base::Stat(home.sub(".quorvel/history"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0700u);
  History again = History::Open(home.path(), root);
  auto file = base::Stat(again.path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->mode & 0777, 0600u);
  EXPECT_EQ(*base::ReadFile(again.path()), "two\\nlines \\\\ here\nnext\n");
  EXPECT_EQ(again.lines(), (std::vector<std::string>{"two\nlines \\ here", "next"}));
  EXPECT_EQ(again.Prev(), "next");

  // Other roots get other files; the same root the same one.
  EXPECT_NE(History::Open(home.path(), "/src/other").path(), again.path());
  EXPECT_EQ(RepoKey(root).size(), 16u);

  std::string many;
  // Each round writes an entry ending in CR LF and a line of one space. Blank lines take none of
  // the 500 places, so of 600 entries e0 to e99 fall away and e100 is the oldest.
  for (int i = 0; i < 600; ++i) many += "e" + std::to_string(i) + "\r\n \n";
  ASSERT_TRUE(base::WriteFileAtomic(again.path(), many));
  History big = History::Open(home.path(), root);
  ASSERT_EQ(big.lines().size(), 500u);
  EXPECT_EQ(big.lines().front(), "e100");
  EXPECT_EQ(big.lines().back(), "e599");
}

TEST(History, OverlongLineStopsReading) {
  testutil::TempDir home;
  History h = History::Open(home.path(), "/r");
  // The middle line is 5 bytes over 1 MiB. Reading ends there, so "after" is not loaded although
  // it is short.
  ASSERT_TRUE(testutil::WriteFixture(h.path(), "ok\n" + std::string((1 << 20) + 5, 'x') + "\nafter\n"));
  EXPECT_EQ(History::Open(home.path(), "/r").lines(), std::vector<std::string>{"ok"});
}

// Written, an entry longer than a reader takes ended every later reading,
// so what was typed after a large paste was gone from each new session.
TEST(History, AnEntryLongerThanTheReaderTakesIsNotWrittenAndLaterOnesLoad) {
  testutil::TempDir home;
  History h = History::Open(home.path(), "/r");
  h.Add("before");
  const std::string paste((1 << 20) + 5, 'x');
  h.Add(paste);
  EXPECT_EQ(h.lines().back(), paste);
  h.Add("after");
  EXPECT_EQ(History::Open(home.path(), "/r").lines(), (std::vector<std::string>{"before", "after"}));
}

TEST(History, MemoryOnlyWithoutHomeAndSilentWhenUnwritable) {
  History mem = History::Open("", "/r");
  EXPECT_EQ(mem.path(), "");
  mem.Add("x");
  EXPECT_EQ(mem.lines().size(), 1u);
  testutil::TempDir home;
  // A regular file where the folder belongs makes creating the history folder fail even for root,
  // whom permission bits would not stop.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel"), "a file in the way"));
  History h = History::Open(home.path(), "/r");
  h.Add("kept in memory");
  EXPECT_EQ(h.lines(), std::vector<std::string>{"kept in memory"});
}

}  // namespace
}  // namespace qvl::history
