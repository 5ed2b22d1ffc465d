/*
 * Exercises the hub of claims end to end: where the hub lies, which names and claims are accepted,
 * how a claim reaches its file and the board, and how leases and paths decide who holds what.
 * Fixture tests share one pattern: Save, Sit, Release or a hand-written file changes a hub in a
 * temporary folder, then Load or the raw text shows what was left. Times are passed in as fixed
 * values, so each expected stamp can be worked out by hand. The tests of pure functions run tables
 * of cases, and the last one replays fuzz inputs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"
#include "runner/internal/office/agenthub/test_support.hpp"

// Defined in fuzz/hub_fuzz.cpp, so this test needs that file linked in. C linkage and this exact
// signature are what make the two sides meet.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::agenthub {
namespace {

using namespace std::chrono_literals;
using testing_support::At;
using testing_support::ReadAll;

// The identity variables let `commit` work on a machine with no git user set up, and HOME points
// git's per-user configuration at the test folder. The assertion returns from this helper only:
// after a failed command the calling test still goes on to its next line.
void Git(const std::string& dir, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.argv = {"git", "-C", dir};
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.env = {"HOME=" + dir, "PATH=/usr/bin:/bin", "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@x",
             "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@x"};
  auto r = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
}

// One repository is changed step by step, so the order matters: each expectation rests on the
// folders and links the earlier steps left in `main`.
TEST(Dir, FindsTheOneHubOfARepositoryFromEveryWorktree) {
  testutil::TempDir tmp;
  const std::string main = tmp.sub("main");
  ASSERT_TRUE(base::MkdirAll(main, 0755));
  Git(main, {"init", "-q"});
  Git(main, {"commit", "-q", "--allow-empty", "-m", "one"});
  // A plain repository keeps its hub inside .git, where git never tracks it.
  EXPECT_EQ(Dir(main), main + "/.git/quorvel-hub");
  // A linked worktree made by git shares it.
  Git(main, {"worktree", "add", "-q", tmp.sub("linked"), "-b", "side"});
  EXPECT_EQ(Dir(tmp.sub("linked")), main + "/.git/quorvel-hub");
  // A relative gitdir is read against the worktree.
  ASSERT_TRUE(base::MkdirAll(tmp.sub("rel"), 0755));
  // Made by hand and left empty, so the hub has to be found from the pointer's path alone. From
  // `rel`, ../main/.git/worktrees/rel is main/.git/worktrees/rel, and the shared .git lies two
  // levels above that.
  ASSERT_TRUE(base::MkdirAll(main + "/.git/worktrees/rel", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("rel/.git"), "gitdir: ../main/.git/worktrees/rel\n"));
  EXPECT_EQ(Dir(tmp.sub("rel")), main + "/.git/quorvel-hub");
  // A team that wants the hub visible makes .agent-hub in the main worktree.
  ASSERT_TRUE(base::MkdirAll(main + "/.agent-hub", 0755));
  // The visible folder wins over .git/quorvel-hub as soon as it exists, for the linked worktree as
  // well as for the main one.
  EXPECT_EQ(Dir(main), main + "/.agent-hub");
  EXPECT_EQ(Dir(tmp.sub("linked")), main + "/.agent-hub");
  // A committed .agent-hub that is a link out of the tree is not the hub:
  // the office's writes stay in .git. One that stays inside still is.
  ASSERT_TRUE(base::RemoveAll(main + "/.agent-hub"));
  ASSERT_TRUE(base::MkdirAll(tmp.sub("elsewhere"), 0755));
  // The target is read from the folder holding the link, so it names the `elsewhere` made just
  // above. As that folder exists, the link is passed over for where it leads and not for being
  // broken.
  ASSERT_EQ(::symlink("../elsewhere", (main + "/.agent-hub").c_str()), 0);
  EXPECT_EQ(Dir(main), main + "/.git/quorvel-hub");
  EXPECT_EQ(Dir(tmp.sub("linked")), main + "/.git/quorvel-hub");
  // The old link has to go first, since symlink fails when the name is already taken.
  ASSERT_TRUE(base::Remove(main + "/.agent-hub"));
  ASSERT_TRUE(base::MkdirAll(main + "/office", 0755));
  ASSERT_EQ(::symlink("office", (main + "/.agent-hub").c_str()), 0);
  EXPECT_EQ(Dir(main), main + "/.agent-hub");

  // A .git that is neither a folder nor a worktree pointer, and no .git at all.
  ASSERT_TRUE(base::MkdirAll(tmp.sub("sub"), 0755));
  // The pointer leads into modules and not worktrees, so `sub` doesn't share main's hub. It gets a
  // path of its own, which is returned although no such folder exists yet.
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("sub/.git"), "gitdir: ../main/.git/modules/sub\n"));
  EXPECT_EQ(Dir(tmp.sub("sub")), tmp.sub("sub") + "/.agent-hub");
  ASSERT_TRUE(base::MkdirAll(tmp.sub("bare"), 0755));
  EXPECT_EQ(Dir(tmp.sub("bare")), tmp.sub("bare") + "/.agent-hub");
}

TEST(CheckName, LettersDigitsDashAndUnderscoreOnly) {
  struct Case {
    std::string name;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"why-journal_2", ""},
           {"", "empty name"},
           {"a/b", "bad name \"a/b\" — only letters, digits, '-' and '_' allowed"},
           {"..", "bad name \"..\" — only letters, digits, '-' and '_' allowed"},
           {"a b", "bad name \"a b\" — only letters, digits, '-' and '_' allowed"},
           {"é", "bad name \"é\" — only letters, digits, '-' and '_' allowed"},
       }) {
    // An accepted name is compared as the empty string, so one column of the table serves both
    // outcomes. The dots of ".." fail the letter rule itself, and a non-ASCII letter such as é is
    // refused but quoted whole.
    auto r = CheckName(c.name);
    EXPECT_EQ(r ? "" : r.error().Message(), c.err) << c.name;
  }
}

// gtest builds a new fixture for each test, so no test sees claims saved by another. The hub
// folder isn't created here: Save has to make it, and tests that write files by hand make it
// themselves.
class ClaimsTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  std::string hub_ = tmp_.sub("repo/.git/quorvel-hub");
};

TEST_F(ClaimsTest, SaveWritesTheNineLineFileAndTheBoard) {
  // An offset and a fraction on purpose: stamps are stored in UTC with whole seconds.
  // 14:07:09.75+01:00 is 13:07:09.75Z, kept as 13:07:09Z, and 90 minutes more give a lease of
  // 14:37:09Z.
  const base::Time now = At("2026-03-05T14:07:09.75+01:00");
  auto stored = Save(hub_, now, 90min,
                     Claim{.ID = "why-journal", .Task = "find the slow journal", .Paths = {"journal", "src/x.go"}, .Role = "dev"});
  ASSERT_TRUE(stored) << stored.error().Message();
  // No room was given, so the claim's own ID becomes its room.
  EXPECT_EQ(stored->Room, "why-journal");
  EXPECT_EQ(stored->Started, "2026-03-05T13:07:09Z");
  EXPECT_EQ(stored->Lease, "2026-03-05T14:37:09Z");
  EXPECT_EQ(ReadAll(hub_ + "/claims/why-journal.md"),
            "id: why-journal\ntask: find the slow journal\npaths: journal src/x.go\nrole: dev\nroom: why-journal\n"
            "started: 2026-03-05T13:07:09Z\nheartbeat: 2026-03-05T13:07:09Z\nlease: 2026-03-05T14:37:09Z\nstatus: active\n");
  auto st = base::Stat(hub_ + "/claims/why-journal.md");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode, 0644u);

  // A second claim; a renewal keeps the start and moves heartbeat and lease.
  ASSERT_TRUE(Save(hub_, now, 0s, Claim{.ID = "a-first", .Task = "say <hi> & \"go\"", .Paths = {}, .Room = "all"}));
  // A lease length of zero or less asks for the default, as 0s above and -1s here both show.
  // Renewed at 13:17:09, the claim runs to 15:17:09. The claim passed in is the one Save returned,
  // with its start already set.
  auto renewed = Save(hub_, now.Add(10min), -1s, *stored);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->Started, "2026-03-05T13:07:09Z");
  EXPECT_EQ(renewed->Heartbeat, "2026-03-05T13:17:09Z");
  EXPECT_EQ(renewed->Lease, "2026-03-05T15:17:09Z");  // two hours by default
  // The board is ordered by ID, so a-first leads although it was saved second. Unlike the claim
  // file it has no status, it keeps an empty role as "", and it leaves <, > and & unescaped.
  EXPECT_EQ(ReadAll(hub_ + "/board.json"),
            R"([{"id":"a-first","task":"say <hi> & \"go\"","paths":[],"role":"","room":"all",)"
            R"("started":"2026-03-05T13:07:09Z","heartbeat":"2026-03-05T13:07:09Z","lease":"2026-03-05T15:07:09Z"},)"
            R"({"id":"why-journal","task":"find the slow journal","paths":["journal","src/x.go"],"role":"dev",)"
            R"("room":"why-journal","started":"2026-03-05T13:07:09Z","heartbeat":"2026-03-05T13:17:09Z",)"
            R"("lease":"2026-03-05T15:17:09Z"}])"
            "\n");
  auto loaded = Load(hub_);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  // Save returns the claim in the form Load reads back, so a caller may go on with the returned
  // value without loading again.
  EXPECT_EQ((*loaded)[1], *renewed);
}

TEST_F(ClaimsTest, NoTaskRoleOrPathAddsALineOfItsOwn) {
  const base::Time now = At("2026-03-05T14:00:00Z");
  // Each text field tries to smuggle in a line that the reader would take for a key: a later
  // lease, other paths, another room.
  auto stored = Save(hub_, now, 1h,
                     Claim{.ID = "x",
                           .Task = "fix\nlease: 2099-01-01T00:00:00Z\r\npaths: everything\tnow\x7f\u0085!",
                           .Paths = {"src/a\nlease: 2099-01-01T00:00:00Z", "b c"},
                           .Role = "dev\nroom: elsewhere"});
  ASSERT_TRUE(stored) << stored.error().Message();
  const std::string text = ReadAll(hub_ + "/claims/x.md");
  EXPECT_EQ(base::Split(text, "\n").size(), 10u) << text;  // nine lines and the end
  auto loaded = Load(hub_);
  ASSERT_TRUE(loaded && loaded->size() == 1);
  const Claim& c = (*loaded)[0];
  // Every control character becomes one space and runs aren't merged: \r\n leaves two, and so do
  // \x7f and U+0085, although the latter takes two bytes in UTF-8.
  EXPECT_EQ(c.Task, "fix lease: 2099-01-01T00:00:00Z  paths: everything now  !");
  // 14:00 plus the one hour asked for. The year 2099 survives only as words inside the task and
  // the paths.
  EXPECT_EQ(c.Lease, "2026-03-05T15:00:00Z");
  EXPECT_EQ(c.Room, "x");
  EXPECT_EQ(c.Role, "dev room: elsewhere");
  // Paths share one line with spaces between them, so a path can't contain a space: the first one
  // given falls into three and "b c" into two, five in all.
  EXPECT_EQ(c.Paths, (std::vector<std::string>{"src/a", "lease:", "2099-01-01T00:00:00Z", "b", "c"}));
  EXPECT_EQ(c, *stored);
  // The board stays JSON whatever the text.
  auto board = base::Unmarshal(ReadAll(hub_ + "/board.json"));
  ASSERT_TRUE(board) << board.error().Message();
  EXPECT_EQ((*board)[0]["task"].as_string(), c.Task);
}

TEST_F(ClaimsTest, ABoardOfHandWrittenClaimsIsValidJSON) {
  ASSERT_TRUE(base::MkdirAll(hub_ + "/claims", 0755));
  // Bypasses Save, so the raw tab, the \x01 and the broken UTF-8 reach the board writer uncleaned.
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/claims/t.md", "id: t\ntask: a\ttab \x01 and \xff\xfe bytes\\\"\n"));
  ASSERT_TRUE(WriteBoard(hub_));
  auto board = base::Unmarshal(ReadAll(hub_ + "/board.json"));
  ASSERT_TRUE(board) << board.error().Message();
  // The control characters come back unchanged through JSON escapes, while the two invalid bytes
  // are replaced by one U+FFFD each.
  EXPECT_EQ((*board)[0]["task"].as_string(), "a\ttab \x01 and \uFFFD\uFFFD bytes\\\"");
  // With no claims the board is an empty array.
  ASSERT_TRUE(Release(hub_, "t"));
  EXPECT_EQ(ReadAll(hub_ + "/board.json"), "[]\n");
}

TEST_F(ClaimsTest, SaveRefusesWhatCannotBeAClaim) {
  struct Case {
    Claim c;
    std::string err;
  };
  // The size limit counts the whole file, not the task alone. With a task of 1048576 bytes, the
  // keys, line feeds, ID, room, three 20-byte stamps and status add 141, which gives the 1048717
  // in the message.
  for (const Case& k : std::vector<Case>{
           {{.ID = "", .Task = "t", .Paths = {}}, "empty name"},
           {{.ID = "../x", .Task = "t", .Paths = {}}, "bad name \"../x\" — only letters, digits, '-' and '_' allowed"},
           {{.ID = "x", .Task = " \t\n", .Paths = {}}, "a claim needs a task — «what are you doing» is the point of it"},
           {{.ID = "x", .Task = "t", .Paths = {}, .Room = "a/b"},
            "bad name \"a/b\" — only letters, digits, '-' and '_' allowed"},
           // Past what Load reads back, which would stop every session's Load.
           {{.ID = "x", .Task = std::string(kMaxClaimFile, 't'), .Paths = {}},
            "a claim of 1048717 bytes is more than the 1048576 a claim file holds — say the task in one line"},
       }) {
    auto r = Save(hub_, At("2026-03-05T14:00:00Z"), 0s, k.c);
    ASSERT_FALSE(r) << k.err;
    EXPECT_EQ(r.error().Message(), k.err);
  }
  // Even the folder is absent, so every check, the one on size included, has to come before the
  // first write.
  EXPECT_FALSE(base::Exists(hub_ + "/claims")) << "a refused claim writes nothing";
}

TEST_F(ClaimsTest, LoadReadsWhatOtherWritersLeft) {
  // Nothing yet: no claims and no error, and nothing made.
  auto none = Load(hub_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(base::Exists(hub_));

  // A folder may carry the suffix of a claim file. It has to be skipped, since a failure to read
  // it would fail the whole Load.
  ASSERT_TRUE(base::MkdirAll(hub_ + "/claims/folder.md", 0755));
  // Covers the reader's rules in one file: the first of two `paths` lines counts, a key ends at
  // the first colon with or without a space after it, keys are case-sensitive, and a line without
  // a colon is ignored. A status of done doesn't hide the claim.
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/claims/zz.md",
                                    "id: b\npaths: one two\npaths: three\n lease: 2020-01-01T00:00:00Z\ntask:a:b\n"
                                    "Role: no\nnoise\nstatus: done\n"));
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/claims/aa.md", "id: c\ntask: later in the order\n"));
  // Left out without an error: a claim is known by its id line and the file name doesn't stand in
  // for it. The next file has an id but not the .md suffix.
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/claims/noid.md", "task: no id\n"));
  ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/claims/notes.txt", "id: d\n"));
  auto got = Load(hub_);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  const Claim& b = (*got)[0];
  EXPECT_EQ(b.ID, "b");  // sorted by id, not by file name
  EXPECT_EQ(b.Paths, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(b.Lease, "");  // a key with a leading space is not the lease
  EXPECT_EQ(b.Task, "a:b");
  EXPECT_EQ(b.Role, "");
  EXPECT_FALSE(b.Expired(At("2100-01-01T00:00:00Z")));
  EXPECT_EQ((*got)[1].ID, "c");
  EXPECT_TRUE((*got)[1].Paths.empty());
}

TEST_F(ClaimsTest, AClaimFileLinkedOutOfTheHubIsRefusedNotRead) {
  ASSERT_TRUE(base::MkdirAll(hub_ + "/claims", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(tmp_.sub("outside.md"), "id: stolen\ntask: read through a link\n"));
  ASSERT_EQ(::symlink(tmp_.sub("outside.md").c_str(), (hub_ + "/claims/x.md").c_str()), 0);
  // One such link fails the whole Load instead of being dropped from the list, so the caller
  // learns of it.
  auto got = Load(hub_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), base::ErrOutsideRoot)) << got.error().Message();
  // Nor does a write follow a claims folder that links out.
  testutil::TempDir other;
  // A second hub is needed because the first already holds a link that makes loading fail, which
  // would hide the reason for this refusal.
  const std::string hub2 = other.sub("hub");
  ASSERT_TRUE(base::MkdirAll(hub2, 0755));
  ASSERT_TRUE(base::MkdirAll(other.sub("elsewhere"), 0755));
  ASSERT_EQ(::symlink(other.sub("elsewhere").c_str(), (hub2 + "/claims").c_str()), 0);
  EXPECT_FALSE(Save(hub2, At("2026-03-05T14:00:00Z"), 0s, Claim{.ID = "x", .Task = "t", .Paths = {}}));
  EXPECT_FALSE(base::Exists(other.sub("elsewhere/x.md")));
}

TEST(Claim, ExpiresOnlyAfterItsLeaseSecond) {
  struct Case {
    std::string lease;
    std::string now;
    bool expired;
  };
  // The lease is compared as a moment and not as text: 15:00:00+01:00 is 14:00:00Z, so 14:00:01Z
  // is past it. The exact lease moment still counts as live and half a second later doesn't. An
  // empty or unreadable lease never expires.
  for (const Case& c : std::vector<Case>{
           {"", "2100-01-01T00:00:00Z", false},
           {"soon", "2100-01-01T00:00:00Z", false},
           {"2026-03-05T14:00:00Z", "2026-03-05T14:00:00Z", false},
           {"2026-03-05T14:00:00Z", "2026-03-05T14:00:00.5Z", true},
           {"2026-03-05T15:00:00+01:00", "2026-03-05T14:00:01Z", true},
           {"2026-03-05T14:00:00Z", "2026-03-05T13:59:59Z", false},
       }) {
    Claim k{.ID = "x", .Task = "t", .Paths = {}, .Lease = c.lease};
    EXPECT_EQ(k.Expired(At(c.now)), c.expired) << c.lease << " at " << c.now;
  }
}

TEST(SamePlace, ContainmentEitherWayAndNothingElse) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Slashes at either end are dropped, and containment needs a whole path component, so srcx isn't
  // inside src. Nothing else is normalised: "./src" and "src//x" are compared as written. A path
  // with nothing left, such as "/", matches nothing, not even itself.
  for (const Case& c : std::vector<Case>{
           {"src", "src", true},
           {"/src/", "src", true},
           {"src", "src/x.go", true},
           {"src/x.go", "src/", true},
           {"src", "srcx", false},
           {"src/x", "src/y", false},
           {"", "src", false},
           {"/", "/", false},
           {"./src", "src", false},
           {"src//x", "src/x", false},
       }) {
    EXPECT_EQ(SamePlace(c.a, c.b), c.same) << c.a << " ~ " << c.b;
  }
}

TEST(Holders, LiveClaimsOnTheSamePlaceAndTheirOverlaps) {
  const base::Time now = At("2026-03-05T14:00:00Z");
  // At 14:00:00 three claims are live: a has an hour left, b has no lease and c is at its exact
  // lease moment. The last one is a second over and must not appear in any result.
  const std::vector<Claim> claims = {
      {.ID = "a", .Task = "t", .Paths = {"src"}, .Lease = "2026-03-05T15:00:00Z"},
      {.ID = "b", .Task = "t", .Paths = {"src/x.go", "docs", "src/"}, .Lease = ""},
      {.ID = "c", .Task = "t", .Paths = {"srcx", "docs/"}, .Lease = "2026-03-05T14:00:00Z"},
      {.ID = "dead", .Task = "t", .Paths = {"src", "srcx"}, .Lease = "2026-03-05T13:59:59Z"},
  };
  auto ids = [](const std::vector<Claim>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.ID);
    return out;
  };
  // a holds the file through the folder around it. b matches twice, by the file and by "src/", yet
  // is listed once.
  EXPECT_EQ(ids(Holders(claims, "/src/x.go", now)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(Holders(claims, "srcx", now)), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(Holders(claims, "", now).empty());
  // Paths come out sorted and without outer slashes, so "src" and "src/" make one entry. src/x.go
  // is contested because a's src contains it. srcx is missing: besides c, only the expired claim
  // names it.
  EXPECT_EQ(Overlaps(claims, now), (std::vector<Contested>{
                                       {.Path = "docs", .ClaimIDs = {"b", "c"}},
                                       {.Path = "src", .ClaimIDs = {"a", "b"}},
                                       {.Path = "src/x.go", .ClaimIDs = {"a", "b"}},
                                   }));
}

TEST_F(ClaimsTest, ReleaseRemovesTheClaimAndRewritesTheBoard) {
  const base::Time now = At("2026-03-05T14:00:00Z");
  ASSERT_TRUE(Save(hub_, now, 0s, Claim{.ID = "a", .Task = "t", .Paths = {"x"}}));
  ASSERT_TRUE(Save(hub_, now, 0s, Claim{.ID = "b", .Task = "t", .Paths = {"y"}}));
  ASSERT_TRUE(Release(hub_, "a"));
  EXPECT_FALSE(base::Exists(hub_ + "/claims/a.md"));
  auto board = base::Unmarshal(ReadAll(hub_ + "/board.json"));
  ASSERT_TRUE(board && board->size() == 1);
  EXPECT_EQ((*board)[0]["id"].as_string(), "b");
  // The first case releases a again, which is an error and not a silent success. The second is
  // refused for its name before any lookup.
  for (const auto& [id, err] : std::vector<std::pair<std::string, std::string>>{
           {"a", "no claim [a]"},
           {"a.b", "bad name \"a.b\" — only letters, digits, '-' and '_' allowed"},
       }) {
    auto r = Release(hub_, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), err);
  }
  // A hub that was never made gives the same message as a missing claim, so callers have one case
  // to handle.
  testutil::TempDir empty;
  auto r = Release(empty.sub("hub"), "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no claim [a]");
}

TEST(SeatID, EightLettersAndDigitsOfTheSession) {
  // Only ASCII letters and digits are kept, lowercased, and the first eight follow "cc-". Fewer
  // than four give no seat at all: a-b-c leaves three and yields an empty string, ab-cd leaves
  // four and passes.
  for (const auto& [session, seat] : std::vector<std::pair<std::string, std::string>>{
           {"7F3A-91C2-XYZ", "cc-7f3a91c2"},
           {"a-b-c", ""},
           {"ab-cd", "cc-abcd"},
           {"Éé--12_34", "cc-1234"},
           {"", ""},
       }) {
    EXPECT_EQ(SeatID(session), seat) << session;
  }
}

TEST_F(ClaimsTest, SitRevivesASeatWithItsOldClaimOrMakesOne) {
  const base::Time then = At("2026-03-05T10:00:00Z");
  // This lease ended at 10:30, so the seat is long expired when Sit is called at 14:00.
  ASSERT_TRUE(Save(hub_, then, 30min, Claim{.ID = "cc-1234abcd", .Task = "old task", .Paths = {"src"}, .Role = "dev"}));
  const base::Time now = At("2026-03-05T14:00:00Z");
  // The task offered here is dropped because the seat already has a claim. Its task, paths and
  // start stay, and only the lease moves, to 14:00 plus the default two hours.
  auto sat = Sit(hub_, "cc-1234abcd", "new task", now);
  ASSERT_TRUE(sat) << sat.error().Message();
  EXPECT_EQ(sat->Task, "old task");
  EXPECT_EQ(sat->Paths, std::vector<std::string>{"src"});
  EXPECT_EQ(sat->Started, "2026-03-05T10:00:00Z");
  EXPECT_EQ(sat->Lease, "2026-03-05T16:00:00Z");
  EXPECT_FALSE(sat->Expired(now));
  auto fresh = Sit(hub_, "cc-99999999", "reading", now);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Task, "reading");
  EXPECT_TRUE(fresh->Paths.empty());
  // Two and not three: reviving the seat rewrote its claim instead of adding another.
  auto loaded = Load(hub_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 2u);
}

// ID, task and paths are written even when there are no paths, as an empty array. This differs
// from the board, which keeps empty keys such as role.
TEST(ClaimJSON, LeavesEmptyOptionalKeysOut) {
  EXPECT_EQ(base::Marshal(ToJSON(Claim{.ID = "a", .Task = "t", .Paths = {}})), R"({"id":"a","task":"t","paths":[]})");
  EXPECT_EQ(base::Marshal(ToJSON(Claim{.ID = "a", .Task = "t", .Paths = {"x"}, .Role = "r", .Room = "m", .Started = "s",
                                       .Heartbeat = "h", .Lease = "l"})),
            R"({"id":"a","task":"t","paths":["x"],"role":"r","room":"m","started":"s","heartbeat":"h","lease":"l"})");
}

// A failed check in the fuzz entry calls abort, so a bad input ends the process running it instead
// of being recorded as a gtest failure.
TEST(HubFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/hub", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::agenthub
