/*
 * Tests the atlas at two levels. Pure functions get hand-made commits and a fixed clock, so that
 * each window, rank and rendered sentence can be checked to the number. Whole reads and note
 * writes then run against temporary git repositories, where renames, trailers, the notes file and
 * a shortened log come into play. Two of those tests lower the log bound kept by gitpast, which is
 * shared by later tests, so they put it back with 0 before the first assertion that could end them
 * early.
 */
#include "runner/internal/codemap/atlas/atlas.hpp"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "runner/internal/codemap/gitpast/gitpast.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

// Defined outside this file; it is declared here so that the last test can hand it to the corpus
// replay as a plain function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::atlas {
namespace {

// The pure tests measure every age from this one instant, so their results do not depend on the
// day they run.
constexpr int64_t kNow = 1800000000;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

base::Time Now() { return base::Time::FromUnix(kNow); }

// Builds a commit made `ago` seconds before kNow; a negative value puts it in the future, as the
// FUT-1 case does with one day.
Commit C(int64_t ago, std::string task, std::string session, std::vector<std::string> files) {
  return Commit{.Time = kNow - ago, .Task = std::move(task), .Session = std::move(session), .Files = std::move(files)};
}

// Pins how a path is cut at two depths. For apps/web/src/lib/ui/button.ts the zone is apps/web and
// the part is apps/web/src/lib, so the note key joins the zone and the rest as
// folders:apps/web|src/lib. When the part is the zone itself, the rest is written as files.
TEST(AtlasTest, PartsZonesAndNoteKeys) {
  struct Case {
    std::string file, part, zone, key;
  } cases[] = {
      {"internal/atlas/atlas.go", "internal/atlas", "internal/atlas", "folders:internal/atlas|files"},
      {"src/app/features/auth/login.ts", "src/app/features/auth", "src/app/features", "folders:src/app/features|auth"},
      {"apps/web/src/lib/ui/button.ts", "apps/web/src/lib", "apps/web", "folders:apps/web|src/lib"},
      {"README.md", ".", ".", "folders:(root)|files"},
      {"apps/web/src/x.ts", "apps/web/src", "apps/web", "folders:apps/web|src"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PartOf(c.file), c.part) << c.file;
    EXPECT_EQ(noteKey(c.part), c.key) << c.file;
  }
  // A deep path gives a zone of at most three folders here, and a file directly below src gives
  // src alone.
  EXPECT_EQ(Zone("src/a/b/c/d.ts"), "src/a/b");
  EXPECT_EQ(Zone("src/a.ts"), "src");
  EXPECT_EQ(clean("  ./web/ "), "web");
  EXPECT_EQ(clean("./"), "");
  EXPECT_EQ(clean("."), "");
  EXPECT_TRUE(bookkeeping(".quorvel/tasks/QVL-1.md"));
  EXPECT_TRUE(bookkeeping("web/pnpm-lock.yaml"));
  // The ending matters: the same lock file name with .yml counts as ordinary content.
  EXPECT_FALSE(bookkeeping("web/pnpm-lock.yml"));
  EXPECT_TRUE(under("web/a.ts", "web"));
  // A folder holds a path only at a slash, so webx is not taken for a child of web.
  EXPECT_FALSE(under("webx/a.ts", "web"));
}

// One history exercises each window of a dossier at once: 48 hours, 7, 30 and 60 days. OLD-1 at 90
// days lies outside them all and must not show in any count.
TEST(AtlasTest, HistoryCountsEditsSessionsAndTogetherness) {
  std::vector<Commit> commits = {
      C(90 * kDay, "OLD-1", "", {"internal/atlas/a.go"}),
      C(20 * kDay, "QVL-1", "s1", {"internal/atlas/a.go", "internal/door/d.go"}),
      C(10 * kDay, "QVL-2", "s2", {"internal/atlas/a.go", "internal/door/d.go"}),
      C(5 * kDay, "QVL-3", "s3", {"internal/atlas/b.go", "internal/door/d.go", ".quorvel/tasks/QVL-3.md"}),
      C(2 * kHour, "", "s4", {"internal/atlas/a.go"}),
      C(1 * kHour, "QVL-5", "s5", {"internal/atlas/a.go", "go.sum"}),
  };
  // A commit of 41 files changes nothing.
  std::vector<std::string> big;
  // 41 files is one more than the largest commit that still counts, so this hits the boundary
  // exactly.
  for (int i = 0; i < 41; ++i) big.push_back("internal/atlas/f" + std::to_string(i) + ".go");
  commits.push_back(C(30 * 60, "BIG-1", "s9", big));
  // Nor does one from the future.
  commits.push_back(C(-kDay, "FUT-1", "s8", {"internal/atlas/a.go"}));

  // The second argument is true for a file and false for a folder; a file is answered with the
  // dossier of its whole part.
  Dossier d = readHistory("internal/atlas/a.go", true, commits, Now());
  EXPECT_EQ(d.Part, "internal/atlas");
  EXPECT_EQ(d.LastEdit, 0);
  EXPECT_EQ(d.Edits, 5);  // one hit in each of the five commits within 30 days
  // Newest first, and only the edits of the last 48 hours; s3 at five days is too old to be
  // listed.
  EXPECT_EQ(d.Recent, (std::vector<std::string>{"s5", "s4"}));
  EXPECT_EQ(d.Week, 3);  // s3, s4, s5
  // QVL-1, QVL-2, QVL-3 and QVL-5 make four. The commit of s4 has no task and counts as one of its
  // own, which makes five.
  EXPECT_EQ(d.Tasks, 5);
  // Three of five tasks also changed internal/door; the task card is bookkeeping.
  EXPECT_EQ(d.Alone, 40);
  // Two tasks of five stayed inside, hence the 40 above. That holds only because go.sum is ignored
  // as well: otherwise QVL-5 would have left the part and the root would appear in this list.
  ASSERT_EQ(d.Spill.size(), 1u);
  EXPECT_EQ(d.Spill[0].Name, "internal/door");
  EXPECT_EQ(d.Spill[0].N, 60);
  ASSERT_EQ(d.Together.size(), 1u);
  EXPECT_EQ(d.Together[0].Name, "internal/door");
  EXPECT_EQ(d.Together[0].N, 3);
  // The same numbers are checked again as text, since the wording and the line breaks are part of
  // what readers of the dossier get.
  const std::string text = Render(d);
  EXPECT_TRUE(base::Contains(text, "internal/atlas, 0 file(s)\n")) << text;
  EXPECT_TRUE(base::Contains(text, "activity: 5 edit(s) in 30 days, last edit today\n")) << text;
  EXPECT_TRUE(base::Contains(text, "in it now: 2 sessions edited this part within 48 hours (s5, s4).")) << text;
  EXPECT_TRUE(base::Contains(text, "boundary: 40% of 5 tasks in 60 days stayed inside internal/atlas; the rest also "
                                   "changed internal/door (60%)\n"))
      << text;
  EXPECT_TRUE(base::Contains(text, "moves with this part, commits together in 60 days:\n  internal/door (3)\n"))
      << text;
  EXPECT_TRUE(base::HasSuffix(text, "why it is this way: no recorded decision names this path\n")) << text;
}

// A boundary needs at least five tasks; below that the share is -1 and its line is left out. The
// last edit has no window, so it is found even where the task counts are 0.
TEST(AtlasTest, FourTasksGiveNoBoundaryAndOldHistoryStillFindsTheLastEdit) {
  std::vector<Commit> commits;
  for (int i = 0; i < 4; ++i) commits.push_back(C((i + 1) * kDay, "T-" + std::to_string(i), "", {"web/app/a.ts"}));
  Dossier four = readHistory("web/app", false, commits, Now());
  EXPECT_EQ(four.Tasks, 4);
  EXPECT_EQ(four.Alone, -1);
  EXPECT_FALSE(base::Contains(Render(four), "boundary:"));
  // The fifth task reaches the threshold, and as all five stayed in web/app the share is 5 of 5,
  // or 100.
  commits.push_back(C(12 * kHour, "T-9", "", {"web/app/b.ts"}));
  EXPECT_EQ(readHistory("web/app", false, commits, Now()).Alone, 100);

  Dossier old = readHistory("lib/x/y.go", true, {C(100 * kDay, "A-1", "", {"lib/x/y.go"})}, Now());
  EXPECT_EQ(old.LastEdit, 100);
  EXPECT_EQ(old.Tasks, 0);
  EXPECT_TRUE(base::Contains(Render(old), "last edit 100 day(s) ago"));
  // With no commits at all the rendering still has to give whole sentences rather than an age.
  Dossier none = readHistory("lib/x/y.go", true, {}, Now());
  EXPECT_TRUE(base::Contains(Render(none), "the history holds no small commit that edited it\nin it now: nobody within "
                                           "48 hours (0 session(s) in 7 days)\n"));
}

TEST(AtlasTest, TwelveRecentSessionsShowSix) {
  std::vector<Commit> commits;
  // Session s0 is 12 hours old and s11 one hour, so the whole dozen is within 48 hours; the count
  // must say 12 while the list stops after the six newest.
  for (int i = 0; i < 12; ++i) commits.push_back(C(kHour * (12 - i), "", "s" + std::to_string(i), {"a/b/c.go"}));
  const std::string text = Render(readHistory("a/b/c.go", true, commits, Now()));
  EXPECT_TRUE(base::Contains(text, "in it now: 12 sessions edited this part within 48 hours (s11, s10, s9, s8, s7, s6)."))
      << text;
}

// Sessions outrank edits: core/db with two sessions and two edits comes before web/app with one
// session and three edits. The x/y commit is 72 hours old and falls out of the 48-hour window, and
// the task card adds no part.
TEST(AtlasTest, OverviewRanksBySessionsThenEdits) {
  std::vector<Commit> commits = {
      C(3 * kDay, "", "old", {"x/y/z.go"}),
      C(5 * kHour, "", "a", {"web/app/a.ts", "web/app/b.ts", "web/app/c.ts"}),
      C(4 * kHour, "", "b", {"core/db/q.go"}),
      C(3 * kHour, "", "c", {"core/db/q.go", ".quorvel/tasks/T-1.md"}),
  };
  auto busy = overviewOf(commits, Now(), 12);
  ASSERT_EQ(busy.size(), 2u);
  EXPECT_EQ(busy[0].Part, "core/db");
  EXPECT_EQ(busy[0].Sessions, 2);
  EXPECT_EQ(busy[1].Part, "web/app");
  EXPECT_EQ(busy[1].Edits, 3);
  const std::string text = RenderOverview(busy);
  // The name core/db has 7 characters, so 49 spaces bring it to 56 and keep the counts of all rows
  // in one column.
  EXPECT_TRUE(base::Contains(text, "  core/db" + std::string(49, ' ') + "   2 session(s),    2 edit(s)\n")) << text;
  EXPECT_EQ(RenderOverview({}),
            "Nobody edited this repository within 48 hours, as far as its history shows.\nPass a path to read one "
            "part: who is in it, what moves with it and why it is the way it is.\n");
}

// A commit made before a rename must list the file under its present name, or the history of a
// moved file would break in two. The task is taken from the subject in the first commit and from
// the Task trailer in the second.
TEST(AtlasTest, TheLogFollowsRenamesAndReadsTrailers) {
  gittest::Repo repo;
  repo.Write("old/a.go", "package a\n");
  repo.Commit("QVL-7 start it");
  ASSERT_TRUE(base::MkdirAll(repo.path() + "/internal/atlas", 0755));
  repo.Git({"mv", "old/a.go", "internal/atlas/a.go"});
  repo.Commit("move it\n\nTask: QVL-8\nSession: seat-1\n");
  bool ok = false;
  auto commits = Of(Context::Background(), repo.path(), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(commits.size(), 2u);
  // Commits come oldest first; the indexes below rely on that.
  EXPECT_EQ(commits[0].Task, "QVL-7");
  EXPECT_EQ(commits[0].Files, std::vector<std::string>{"internal/atlas/a.go"});
  EXPECT_EQ(commits[1].Task, "QVL-8");
  EXPECT_EQ(commits[1].Session, "seat-1");
  EXPECT_EQ(commits[1].Files, std::vector<std::string>{"internal/atlas/a.go"});

  // The kept history follows HEAD.
  repo.Write("internal/atlas/b.go", "package a\n");
  repo.Commit("QVL-9 more");
  commits = Of(Context::Background(), repo.path(), &ok);
  // Had the result of the first call been reused after the new commit, this would still be 2.
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[2].Task, "QVL-9");
}

// Runs the path from the working copy through git to the notes file. The two refusals come first:
// a path that cleans to nothing, and one that does not exist.
TEST(AtlasTest, ReadAndNotesThroughARealRepository) {
  gittest::Repo repo;
  repo.Write("internal/atlas/a.go", "a\n");
  repo.Write("internal/atlas/b.go", "b\n");
  repo.Write("README.md", "r\n");
  repo.Commit("QVL-1 first");
  const Context ctx = Context::Background();
  EXPECT_EQ(Read(ctx, repo.path(), "./", base::Time::Now()).error().Message(),
            "name a file or a folder of this repository; with no path call the overview");
  EXPECT_EQ(Read(ctx, repo.path(), "nope/x.go", base::Time::Now()).error().Message(),
            "nope/x.go is not in this working copy");
  auto d = Read(ctx, repo.path(), "internal/atlas/a.go", base::Time::FromUnix(1767323045 + 3600));
  ASSERT_TRUE(d) << d.error().Message();
  // The files of the whole part, a.go and b.go, though only one of them was asked for; README.md
  // belongs to the root.
  EXPECT_EQ(d->Files, 2);
  EXPECT_EQ(d->LastEdit, 0);
  // The commit names no session, so its task stands in for one.
  EXPECT_EQ(d->Recent, std::vector<std::string>{"QVL-1"});

  // A note left through one file is found through the other and the folder.
  auto part = SetNote(ctx, repo.path(), "internal/atlas/a.go", "  half moved to core  ");
  ASSERT_TRUE(part) << part.error().Message();
  EXPECT_EQ(*part, "internal/atlas");
  // The surrounding spaces were trimmed on the way in, and the note is filed under the part, not
  // under the file it was left through.
  EXPECT_EQ(Read(ctx, repo.path(), "internal/atlas/b.go", base::Time::Now())->Note, "half moved to core");
  EXPECT_EQ(Read(ctx, repo.path(), "internal/atlas", base::Time::Now())->Note, "half moved to core");
  // Notes live inside .git, out of the working tree, keyed by the same text that noteKey returns.
  auto stored = base::ReadFile(repo.path() + "/.git/qvl/atlas-notes.json");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(base::Contains(*stored, "\"folders:internal/atlas|files\": \"half moved to core\"")) << *stored;

  // 2000 characters of several bytes each are a note; 2001 are not.
  std::string long_note;
  // This letter takes two bytes in UTF-8, so the note has 4000 bytes but 2000 characters; a limit
  // on bytes would refuse it.
  for (int i = 0; i < 2000; ++i) long_note += "é";
  EXPECT_TRUE(SetNote(ctx, repo.path(), "README.md", long_note));
  EXPECT_EQ(SetNote(ctx, repo.path(), "README.md", long_note + "é").error().Message(),
            "a note is at most 2000 characters; a longer reason belongs in log_decision");
  // The refused longer note must leave the accepted one in place.
  EXPECT_EQ(Read(ctx, repo.path(), "README.md", base::Time::Now())->Note, long_note);
  // White space alone removes it.
  ASSERT_TRUE(SetNote(ctx, repo.path(), "internal/atlas", " \n "));
  EXPECT_EQ(Read(ctx, repo.path(), "internal/atlas/a.go", base::Time::Now())->Note, "");
}

// A history longer than the part that is kept in memory: a file last
// edited before the kept commits still has its last edit, asked of git.
TEST(AtlasTest, ALastEditBeforeTheKeptHistoryIsStillFound) {
  constexpr int64_t kStart = 1700000000;
  gittest::Repo repo;
  // The loop runs to kMaxCommitFiles inclusive, which writes one file too many for the import to
  // count as a small commit.
  for (size_t i = 0; i <= kMaxCommitFiles; ++i) repo.Write("big/" + std::to_string(i) + ".txt", "b\n");
  repo.CommitAt("QVL-1 a large import", kStart);
  repo.Write("docs/old.txt", "o\n");
  repo.CommitAt("QVL-2 the old file", kStart + kDay);
  // Twenty later commits, on days 10 to 29, fill the log so that the 600-byte bound set below
  // drops the commit to docs.
  for (int i = 0; i < 20; ++i) {
    repo.Write("f" + std::to_string(i) + ".txt", "x\n");
    repo.CommitAt("QVL-3 step", kStart + (10 + i) * kDay);
  }
  gitpast::SetMaxLogBytesForTest(600);
  const base::Time now = base::Time::FromUnix(kStart + 41 * kDay);
  auto old = Read(Context::Background(), repo.path(), "docs/old.txt", now);
  auto folder = Read(Context::Background(), repo.path(), "docs", now);
  auto big = Read(Context::Background(), repo.path(), "big/3.txt", now);
  // Reset before the assertions: a failing ASSERT leaves the test at once, and the low bound would
  // then reach the tests that follow.
  gitpast::SetMaxLogBytesForTest(0);
  ASSERT_TRUE(old) << old.error().Message();
  // Edited on day 1 and read on day 41. Being 40 days old it is outside the 30-day window, so the
  // edits stay 0.
  EXPECT_EQ(old->LastEdit, 40);
  EXPECT_EQ(old->Edits, 0);
  ASSERT_TRUE(folder) << folder.error().Message();
  EXPECT_EQ(folder->LastEdit, 40);
  // Only small commits count, in the kept history and past it alike.
  ASSERT_TRUE(big) << big.error().Message();
  // The import is the only commit that touched this file and it is too large to count, so the file
  // has no last edit.
  EXPECT_EQ(big->LastEdit, -1);
}

// The notes file is read up to its size limit: a note is never written
// over a file past it, nor does a write take the file past it, since the
// other notes would then be lost to every reader and to the next write.
TEST(AtlasTest, NotesPastTheReadLimitAreKept) {
  gittest::Repo repo;
  repo.Write("a/x.txt", "x\n");
  repo.Write("b/y.txt", "y\n");
  repo.Commit("QVL-1 first");
  const Context ctx = Context::Background();
  ASSERT_TRUE(SetNote(ctx, repo.path(), "a", "kept"));
  const std::string path = repo.path() + "/.git/qvl/atlas-notes.json";
  const std::string note(kMaxNote, 'n');
  // Many folders' notes of half the longest note, as SetNote writes them,
  // filling the file to between 100 and 1100 bytes under the limit.
  const std::string half(kMaxNote / 2, 'h');
  std::map<std::string, std::string> notes = {{"folders:a|files", "kept"}};
  const auto many = [](int i) { return fmt::format("folders:many/{:06d}|files", i); };
  // The size without the filler notes, and below it the growth that one filler causes. The keys
  // are padded to six digits, so every filler adds the same number of bytes and the loop can
  // compute the final size instead of encoding it each time.
  const size_t bare = base::MarshalIndent(base::Json(notes)).size();
  notes[many(0)] = half;
  const size_t each = base::MarshalIndent(base::Json(notes)).size() - bare;
  // After note i there are i + 1 fillers; the loop stops once another would leave less than 100
  // bytes of room.
  for (int i = 1; bare + static_cast<size_t>(i + 1) * each + 100 <= kMaxNotesBytes; ++i) notes[many(i)] = half;
  const std::string near = base::MarshalIndent(base::Json(notes));
  // These two checks keep the cases below meaningful: a short note must still fit, and the longest
  // one must not.
  ASSERT_LE(near.size() + 100, kMaxNotesBytes);
  ASSERT_GT(near.size() + note.size(), kMaxNotesBytes);
  ASSERT_TRUE(base::WriteFileAtomic(path, near, 0600));
  ASSERT_EQ(Read(ctx, repo.path(), "a/x.txt", base::Time::Now())->Note, "kept");

  struct Case {
    std::string name;
    std::string file;  // the notes file before the write
    std::string error;
  };
  // Each case gives the file's content before the write and the refusal expected. In the second,
  // the added spaces leave the JSON valid, so its size alone is what gets it refused.
  const std::vector<Case> cases = {
      {"a write that would pass the limit", near,
       fmt::format("the notes would pass {} bytes: remove a note first", kMaxNotesBytes)},
      {"a file already past the limit", near + std::string(kMaxNotesBytes, ' '),
       fmt::format("the notes file {} is larger than {} bytes and is left as it is", path, kMaxNotesBytes)},
      // A damaged file still holds the other notes: one note alone is not
      // written over it.
      {"a file cut short", near.substr(0, near.size() / 2),
       fmt::format("the notes file {} is not a JSON object and is left as it is", path)},
      {"a file that holds no object", "[\"kept\"]\n",
       fmt::format("the notes file {} is not a JSON object and is left as it is", path)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(path, c.file, 0600));
    auto set = SetNote(ctx, repo.path(), "b", note);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Message(), c.error);
    auto after = base::ReadFile(path);
    ASSERT_TRUE(after);
    // Compared as a plain truth value because EXPECT_EQ would print both files in full on a
    // failure.
    EXPECT_TRUE(*after == c.file) << "the notes file was rewritten";
  }
  // Back under the limit, a short note fits beside the others.
  ASSERT_TRUE(base::WriteFileAtomic(path, near, 0600));
  ASSERT_TRUE(SetNote(ctx, repo.path(), "b", "short"));
  EXPECT_EQ(Read(ctx, repo.path(), "a/x.txt", base::Time::Now())->Note, "kept");
  EXPECT_EQ(Read(ctx, repo.path(), "b/y.txt", base::Time::Now())->Note, "short");
}

// Counts made of a history cut short inside their windows say so: the
// edits before the oldest commit kept are not in them.
TEST(AtlasTest, CountsOfACutHistorySayTheyMayBeShort) {
  constexpr int64_t kStart = 1700000000;
  gittest::Repo repo;
  // Twenty commits an hour apart, read on day 10, so all of them fall inside the 30-day window and
  // a cut must show in the count.
  for (int i = 0; i < 20; ++i) {
    repo.Write("a/x.txt", std::to_string(i) + "\n");
    repo.CommitAt("QVL-1 step", kStart + i * 3600);
  }
  const base::Time now = base::Time::FromUnix(kStart + 10 * kDay);
  const std::string note = "history: only its newest ";

  auto whole = Read(Context::Background(), repo.path(), "a/x.txt", now);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->Edits, 20);
  // -1 means that the counts are complete for their windows, and the rendering then adds no
  // warning.
  EXPECT_EQ(whole->KeptDays, -1);
  EXPECT_FALSE(base::Contains(Render(*whole), note)) << Render(*whole);

  // A new HEAD, read with a bound that keeps only the newest commits.
  repo.Write("a/x.txt", "last\n");
  repo.CommitAt("QVL-1 step", kStart + 20 * 3600);
  gitpast::SetMaxLogBytesForTest(600);
  auto cut = Read(Context::Background(), repo.path(), "a/x.txt", now);
  gitpast::SetMaxLogBytesForTest(0);
  ASSERT_TRUE(cut) << cut.error().Message();
  // There are 21 commits now, so a smaller count proves that the bound took effect and the checks
  // below test something.
  ASSERT_LT(cut->Edits, 21) << "the bound did not cut the history";
  // A commit made between hour 1 and hour 20 is 9 whole days old on day 10, so this holds wherever
  // in that stretch the cut falls.
  EXPECT_EQ(cut->KeptDays, 9);
  EXPECT_TRUE(base::Contains(Render(*cut),
                             note + "9 day(s) are read here, so the counts over 30 and 60 days may be short\n"))
      << Render(*cut);

  // A cut that leaves the windows whole changes nothing.
  auto later = Read(Context::Background(), repo.path(), "a/x.txt", base::Time::FromUnix(kStart + 100 * kDay));
  ASSERT_TRUE(later);
  // On day 100 the newest commit is over 99 days old, past the 60-day window, so what the cut
  // dropped could not have been counted.
  EXPECT_EQ(later->KeptDays, -1);
}

// Without git a note has nowhere to go and is refused, while reading still succeeds with no last
// edit and an empty note.
TEST(AtlasTest, NotesNeedAGitRepository) {
  testutil::TempDir dir("atlas-nogit");
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("a.txt"), "x", 0644));
  EXPECT_EQ(SetNote(Context::Background(), dir.path(), "a.txt", "x").error().Message(), "notes need a git repository");
  auto d = Read(Context::Background(), dir.path(), "a.txt", base::Time::Now());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->LastEdit, -1);
  EXPECT_EQ(d->Note, "");
}

TEST(FuzzCorpus, Replays) { testutil::ExpectCorpusReplays("/fuzz/corpus/log", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::atlas
