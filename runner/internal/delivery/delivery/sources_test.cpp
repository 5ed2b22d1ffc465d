// The lane-source readers: git's records from a real repository and from
// fixed output, proof files on disk (a link out of the copy is not
// followed), the board's cards, the delivery feed and the CI board, the
// joining of runs and the narrowing of a report; and the fuzz corpus.
#include "runner/internal/delivery/delivery/sources.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

// The fuzz target's entry point is declared by hand so that LaneSources.FuzzCorpusReplays can pass
// it as a plain function. The signature and the C linkage must match the definition, or the test
// binary does not link.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::delivery {
namespace {

// Builds one record in the shape the parsers read: a NUL after every field, the last one included,
// then a line feed. rec({"h", ""}) is therefore h, NUL, NUL, line feed. A line feed inside a
// field, as in "abc-1\n", stays part of that field because only the NULs separate fields.
std::string rec(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (auto f : fields) {
    out.append(f);
    out.push_back('\0');
  }
  return out + "\n";
}

TEST(GitRecords, RefsMergesAndCarriedKeys) {
  // Four records go in and one comes out: HEAD, the record with an empty name and the one with two
  // fields instead of four are all dropped without an error.
  const std::string refs = rec({"HEAD", "aaa", "1", ""}) + rec({"", "bbb", "1", ""}) +
                           rec({"task/ABC-1", "c0ffee0", "1700000000", "abc-1\n"}) + rec({"two", "fields"});
  const auto branches = ParseRefs(refs);
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_EQ(branches[0].Name, "task/ABC-1");
  EXPECT_EQ(branches[0].At, base::Time::FromUnix(1'700'000'000));
  // The key arrives as "abc-1\n" in the trailer field and leaves trimmed and in upper case, the
  // form in which keys are compared elsewhere.
  EXPECT_EQ(branches[0].Keys, std::vector<std::string>{"ABC-1"});

  // Five records give two merges. h1 has its key in the branch name and h3 in its trailers. h2 has
  // a number but no key, h4 has a key but no pull request number, and h5 is short of fields.
  const std::string log = rec({"h1", "1700000000", "Merge pull request #12 from owner/task/ABC-3-x", ""}) +
                          rec({"h2", "1700000001", "Squash it (#13)", ""}) +
                          rec({"h3", "1700000002", "Squash it (#14) ", "abc-12, ABC-13\n"}) +
                          rec({"h4", "x", "plain commit", "ABC-3"}) + rec({"h5", "1"});
  const auto prs = ParseMerges(log, "dev");
  ASSERT_EQ(prs.size(), 2u);
  EXPECT_EQ(prs[0].Number, 12);
  EXPECT_EQ(prs[0].Branch, "task/ABC-3-x");
  EXPECT_EQ(prs[0].Base, "dev");
  EXPECT_EQ(prs[0].State, "merged");
  EXPECT_EQ(prs[1].Number, 14);
  // A squash subject names no branch, so such a merge can be tied to a card only through its
  // trailer keys. These may be split by commas and come in lower case.
  EXPECT_EQ(prs[1].Branch, "");
  EXPECT_EQ(prs[1].Keys, (std::vector<std::string>{"ABC-12", "ABC-13"}));

  // Keys are gathered from both places, the branch in a merge subject and the trailers. ABC-3
  // turns up in all three records yet is listed once, and "abc-3" counts as the same key.
  const std::string carried = rec({"h", "1", "Merge pull request #1 from o/task/ABC-3", ""}) +
                              rec({"h", "1", "Merge pull request #2 from o/task/ABC-3-b", "ABC-4"}) +
                              rec({"h", "1", "x", "abc-3\nABC-5"});
  EXPECT_EQ(CarriedKeys(carried), (std::vector<std::string>{"ABC-3", "ABC-4", "ABC-5"}));
}

TEST(Git, ReadsARealCopyAndRefusesRevisionsThatAreNoCommit) {
  gittest::Repo origin(true);
  gittest::Repo work;
  work.Write("a.txt", "1\n");
  work.Commit("first");
  // dev is left at the first commit, so the task branch made next is exactly one commit ahead of
  // it. The expected list below holds the task branch alone and not dev.
  gittest::RunGit(work.path(), {"branch", "dev"});
  gittest::RunGit(work.path(), {"checkout", "-q", "-b", "task/ABC-1"});
  work.Write("b.txt", "2\n");
  gittest::RunGit(work.path(), {"add", "-A"});
  {
    // Dated now: the carried keys look back 30 days.
    proc::Command cmd;
    // The subject "login" holds no key, so the ABC-1 that Carried returns further down can come
    // only from the Task trailer.
    cmd.argv = {"git", "commit", "-q", "-m", "login\n\nTask: abc-1"};
    cmd.dir = work.path();
    cmd.env = proc::SetEnv(gittest::Env(), "GIT_COMMITTER_DATE", base::FormatRFC3339(base::Time::Now().UTC()));
    cmd.timeout = std::chrono::seconds(60);
    auto out = proc::Run(Context::Background(), cmd);
    ASSERT_TRUE(out && out->exit_code == 0);
  }
  gittest::RunGit(work.path(), {"remote", "add", "origin", origin.path()});
  gittest::RunGit(work.path(), {"push", "-q", "origin", "dev", "task/ABC-1"});
  // The push and the fetch give the working copy its remote-tracking refs for origin, so both
  // local and remote names exist for the reads that follow.
  gittest::RunGit(work.path(), {"fetch", "-q", "origin"});
  const std::string head = gittest::RunGit(work.path(), {"rev-parse", "HEAD"});

  Git git{.Dir = work.path()};
  auto branches = git.Branches(Context::Background());
  ASSERT_TRUE(branches) << branches.error().Message();
  ASSERT_EQ(branches->size(), 1u);
  EXPECT_EQ((*branches)[0].Name, "task/ABC-1");
  EXPECT_EQ((*branches)[0].SHA, head);
  EXPECT_EQ((*branches)[0].Keys, std::vector<std::string>{"ABC-1"});
  // Nine upper-case hex digits stand for the full id here: an abbreviated revision in either case
  // has to be accepted, since feeds need not spell it as git prints it.
  auto keys = git.Carried(Context::Background(), base::ToUpper(head.substr(0, 9)));
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(*keys, std::vector<std::string>{"ABC-1"});
  auto merges = git.Merges(Context::Background());
  ASSERT_TRUE(merges) << merges.error().Message();

  // A revision that is no commit id never reaches git.
  int ran = 0;
  Git fake{.Dir = "/x", .Run = [&](const Context&, const std::string&, const std::vector<std::string>&) -> Result<std::string> {
             ++ran;
             return std::string();
           }};
  // Each value breaks the rule in its own way: a symbolic name, two words git could take for
  // options, six hex digits where seven is the shortest accepted, and a word with a letter beyond
  // f and a space in it.
  for (const char* rev : {"HEAD", "--output=/tmp/x", "-abcdef1", "abcdef", "abcdefg h"}) {
    auto r = fake.Carried(Context::Background(), rev);
    ASSERT_FALSE(r) << rev;
    EXPECT_TRUE(Is(r.error(), ErrInvalid)) << rev;
  }
  EXPECT_EQ(ran, 0);
  // The closing "--" keeps a revision from being read as a path.
  std::vector<std::string> args;
  fake.Run = [&](const Context&, const std::string&, const std::vector<std::string>& a) -> Result<std::string> {
    args = a;
    return std::string();
  };
  // Blanks around the revision are trimmed before the check, so " abcdef1 " passes and reaches git
  // as the bare seven digits.
  ASSERT_TRUE(fake.Carried(Context::Background(), " abcdef1 "));
  // Guards the size() - 2 index below, which would wrap round to a huge number on a list shorter
  // than two.
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "abcdef1");
  EXPECT_EQ(args.back(), "--");
}

// A subject or a trailer may hold any byte but NUL and a line feed, 0x01
// too: such a commit is still one merge, and its keys are still carried.
TEST(Git, ACommitWhoseSubjectHoldsSeparatorBytesIsReadWhole) {
  gittest::Repo origin(true);
  gittest::Repo work;
  // The space after \x01 ends the escape. A hex digit directly behind it would be read as part of
  // the same byte value.
  work.Write("msg", "Squash \x01 it (#21)\n\nTask: ABC-9\n");
  {
    // Dated now: the merges look back 7 days.
    proc::Command cmd;
    // The msg file is never staged, so the commit has no changes and git would refuse it without
    // --allow-empty.
    cmd.argv = {"git", "commit", "-q", "--allow-empty", "-F", work.path() + "/msg"};
    cmd.dir = work.path();
    cmd.env = proc::SetEnv(gittest::Env(), "GIT_COMMITTER_DATE", base::FormatRFC3339(base::Time::Now().UTC()));
    cmd.timeout = std::chrono::seconds(60);
    auto out = proc::Run(Context::Background(), cmd);
    ASSERT_TRUE(out && out->exit_code == 0);
  }
  gittest::RunGit(work.path(), {"remote", "add", "origin", origin.path()});
  // Pushing HEAD to an explicit ref puts the commit on origin's dev whatever the local branch is
  // called.
  gittest::RunGit(work.path(), {"push", "-q", "origin", "HEAD:refs/heads/dev"});
  gittest::RunGit(work.path(), {"fetch", "-q", "origin"});
  const std::string head = gittest::RunGit(work.path(), {"rev-parse", "HEAD"});

  Git git{.Dir = work.path()};
  auto merges = git.Merges(Context::Background());
  ASSERT_TRUE(merges) << merges.error().Message();
  ASSERT_EQ(merges->size(), 1u);
  EXPECT_EQ((*merges)[0].Number, 21);
  EXPECT_EQ((*merges)[0].Keys, std::vector<std::string>{"ABC-9"});
  auto keys = git.Carried(Context::Background(), head);
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(*keys, std::vector<std::string>{"ABC-9"});
}

TEST(Proofs, FilesOnDiskAndTheirCards) {
  testutil::TempDir dir("lane-proofs-");
  const std::string proofs = dir.sub(".quorvel/qa/proofs");
  ASSERT_TRUE(base::MkdirAll(proofs + "/a", 0755));
  ASSERT_TRUE(base::MkdirAll(proofs + "/b", 0755));
  ASSERT_TRUE(base::MkdirAll(proofs + "/c", 0755));
  // One proof yields one entry per card it is attached to. The key may sit in "to" after "card:"
  // or apart in "ref", and the note is passed over, so three attachments become two entries that
  // share the id and the time.
  ASSERT_TRUE(base::WriteFileAtomic(proofs + "/a/proof.json",
                              R"({"id":"a","verdict":"passed","finishedAt":1700000000000,)"
                              R"("attached":[{"to":"card:abc-5"},{"to":"card","ref":"ABC-6"},{"to":"note:7"}]})",
                              0644));
  // A file that does not parse is skipped and must not cost the reader the good proof beside it.
  ASSERT_TRUE(base::WriteFileAtomic(proofs + "/b/proof.json", "not json", 0644));
  // A proof that lives outside the copy is not read through a link.
  testutil::TempDir outside("lane-proofs-out-");
  ASSERT_TRUE(base::WriteFileAtomic(outside.sub("proof.json"), R"({"id":"x","attached":[{"to":"card:ABC-9"}]})", 0644));
  // The link's target is a well-formed proof for ABC-9. If the link were followed, the list would
  // have three entries instead of two.
  ASSERT_EQ(::symlink(outside.sub("proof.json").c_str(), (proofs + "/c/proof.json").c_str()), 0);
  const auto got = ReadProofs(dir.path());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Card, "ABC-5");
  EXPECT_EQ(got[1].Card, "ABC-6");
  EXPECT_EQ(got[0].ID, "a");
  EXPECT_EQ(got[0].At, base::Time::FromUnixMilli(1'700'000'000'000));
  // A copy without a proofs folder is an ordinary state and gives an empty list. So does a proof
  // whose "attached" is an object where an array is expected.
  EXPECT_TRUE(ReadProofs(dir.sub("nothing")).empty());
  EXPECT_TRUE(ParseProof(R"({"attached":{"to":"card:ABC-1"}})").empty());
}

TEST(Bodies, BoardCards) {
  // Six entries give four cards: "nope" is no card key and the last entry has no key at all. Both
  // are dropped while the rest of the body is kept.
  auto cards = ParseCards(R"({"cards":[
    {"key":"abc-1","title":"t","columnId":"board:in-progress","createdAt":1700000000000},
    {"key":"ABC-2","columnId":"In Progress"},
    {"key":"ABC-3","columnId":"doing","archivedAt":5},
    {"key":"ABC-4","columnId":"x:done","createdAt":-1},
    {"key":"nope"},{"title":7}]})");
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 4u);
  EXPECT_EQ((*cards)[0].Key, "ABC-1");
  // The part after the colon decides the column, and "in-progress" maps to "doing". "In Progress"
  // with a space matches no known column and falls back to "backlog".
  EXPECT_EQ((*cards)[0].Column, "doing");
  EXPECT_EQ((*cards)[0].CreatedAt, base::Time::FromUnixMilli(1'700'000'000'000));
  EXPECT_EQ((*cards)[1].Column, "backlog");
  // A set archivedAt outranks the column id, which says "doing" for this card.
  EXPECT_EQ((*cards)[2].Column, "archived");
  EXPECT_EQ((*cards)[3].Column, "done");
  // A negative creation time is read as no time, not as a moment before 1970.
  EXPECT_TRUE((*cards)[3].CreatedAt.IsZero());
  EXPECT_FALSE(ParseCards("{"));
  EXPECT_FALSE(ParseCards(std::string(kMaxBody + 1, ' ')));
  // Valid JSON whose "cards" has the wrong type is not an error, unlike the broken body two lines
  // up.
  EXPECT_TRUE(ParseCards(R"({"cards":"x"})"));
}

TEST(Bodies, DeliveryFeed) {
  // One list is split by environment. Successful production and staging entries become deploys and
  // the ci entry becomes a run, while the failed production entry and the preview one appear in
  // neither list.
  auto feed = ParseFeed(R"({"runs":[
    {"environment":"prod","status":"OK","revision":"r1","started_at":"2026-03-01 10:00:00"},
    {"environment":"production","status":"failed","revision":"r2"},
    {"environment":"preview","status":"ok","revision":"r3"},
    {"environment":"staging","status":"success","revision":"r4","started_at":"x","finished_at":"2026-03-01T11:00:00.5+01:00"},
    {"environment":"ci","status":"in_progress","revision":"r5","branch":"task/ABC-1","url":"u",
     "started_at":"yesterday","steps":[{"name":"test","status":"Error","detail":"boom"},{"name":"lint"}]}]})");
  ASSERT_TRUE(feed);
  const auto& [runs, deploys] = *feed;
  ASSERT_EQ(deploys.size(), 2u);
  EXPECT_EQ(deploys[0].Env, "production");
  EXPECT_EQ(deploys[0].At, base::Time::FromUnix(1'772'359'200));  // 10:00 UTC
  EXPECT_EQ(deploys[1].Env, "staging");
  // The start time "x" is unreadable, so the time comes from finished_at: 11:00:00.5 at +01:00 is
  // 10:00:00.5 UTC, the same second as the deploy above plus 500,000,000 nanoseconds.
  EXPECT_EQ(deploys[1].At, base::Time::FromUnix(1'772'359'200, 500'000'000));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "running");
  EXPECT_TRUE(runs[0].StoppedAt.IsZero());
  // A time that cannot be read leaves the field zero, and the run itself is still kept.
  EXPECT_TRUE(runs[0].StartedAt.IsZero());
  ASSERT_EQ(runs[0].Jobs.size(), 2u);
  EXPECT_EQ(runs[0].Jobs[0].Status, "failure");
  EXPECT_EQ(runs[0].Jobs[0].Log, "boom");
  // A step without a status counts as "waiting", so an absent word is never shown as a success.
  EXPECT_EQ(runs[0].Jobs[1].Status, "waiting");
  EXPECT_FALSE(ParseFeed("[1,"));
  // Status words are trimmed and matched without regard to case, and several spellings fold into
  // one word, so later code compares against a single form.
  for (auto [w, s] : {std::pair{" Succeeded ", "success"}, {"failure", "failure"}, {"started", "running"},
                      {"skip", "skipped"}, {"canceled", "cancelled"}, {"queued", "waiting"}}) {
    EXPECT_EQ(feedStatus(w), s) << w;
  }
  EXPECT_TRUE(feedTime("2026-13-01 10:00:00").IsZero());
}

TEST(Bodies, CIBoardRuns) {
  auto runs = ParseForgejoBoard(R"({"public":"http://forge/o/r","runs":[
    {"index":14,"ref":"refs/heads/task/ABC-1","sha":"abc1234","status":5,"created":100,"started":0,"stopped":0,
     "jobs":[{"name":"test","status":2}]},
    {"index":0,"ref":"dev","sha":"d","status":1,"created":100,"started":200,"stopped":300}]})");
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].Branch, "task/ABC-1");
  EXPECT_EQ((*runs)[0].Status, "waiting");
  EXPECT_EQ((*runs)[0].URL, "http://forge/o/r/actions/runs/14");
  // A start of 0 means not started, so the creation time 100 takes its place. The second run has a
  // real start, 200, which wins over its creation time. A stop of 0 has no such substitute and
  // stays zero.
  EXPECT_EQ((*runs)[0].StartedAt, base::Time::FromUnix(100));
  EXPECT_TRUE((*runs)[0].StoppedAt.IsZero());
  EXPECT_EQ((*runs)[0].Jobs.at(0).Status, "failure");
  EXPECT_EQ((*runs)[1].Status, "success");
  EXPECT_EQ((*runs)[1].URL, "");
  EXPECT_EQ((*runs)[1].StartedAt, base::Time::FromUnix(200));
  EXPECT_EQ((*runs)[1].StoppedAt, base::Time::FromUnix(300));
  auto noPublic = ParseForgejoBoard(R"({"runs":[{"index":14,"status":6}]})");
  ASSERT_TRUE(noPublic);
  EXPECT_EQ(noPublic->at(0).URL, "");
  EXPECT_EQ(noPublic->at(0).Status, "running");
  EXPECT_FALSE(ParseForgejoBoard("nope"));
}

TEST(Runs, MergeRunsJoinsLogsByCommit) {
  std::vector<LaneRun> board = {{.Branch = "", .SHA = "abc1234", .Status = "failure", .StartedAt = {}, .StoppedAt = {},
                                 .URL = "u", .Jobs = {{.Name = "test", .Status = "failure", .Log = ""}}}};
  // The short SHA abc1234 is a prefix of abc1234def, which is enough to join the two runs. The
  // feed names the job "test" twice, and the later log is the one kept.
  std::vector<LaneRun> feed = {
      {.Branch = "task/ABC-1", .SHA = "abc1234def", .Status = "success", .StartedAt = {}, .StoppedAt = {}, .URL = {},
       .Jobs = {{.Name = "test", .Status = "failure", .Log = "first"}, {.Name = "test", .Status = "failure", .Log = "later"}}},
      {.Branch = "other", .SHA = "9999999", .Status = "success", .StartedAt = {}, .StoppedAt = {}, .URL = {}, .Jobs = {}}};
  const auto runs = MergeRuns(board, feed);
  ASSERT_EQ(runs.size(), 2u);
  // The board's own status and URL survive the join even though the feed says "success". The feed
  // supplies only what the board lacks, here the branch and the job log.
  EXPECT_EQ(runs[0].Status, "failure");
  EXPECT_EQ(runs[0].URL, "u");
  EXPECT_EQ(runs[0].Branch, "task/ABC-1");
  EXPECT_EQ(runs[0].Jobs.at(0).Log, "later");
  // A feed run that matches no board run is kept and follows the board's runs.
  EXPECT_EQ(runs[1].SHA, "9999999");
}

TEST(Report, FilterLanes) {
  LaneReport r;
  r.WIP = 2;
  r.Gaps = {"git: x"};
  r.Lanes = {Lane{.Key = "ABC-7"}, Lane{.Key = "ABC-8"}};
  r.Unlinked = {{.Branch = "b", .SHA = "", .Hours = 1, .Reason = "r"}};
  LaneReport one = FilterLanes(r, "abc-7");
  ASSERT_EQ(one.Lanes.size(), 1u);
  EXPECT_EQ(one.Lanes[0].Key, "ABC-7");
  EXPECT_TRUE(one.Unlinked.empty());
  EXPECT_EQ(one.WIP, 2);
  // Work in progress and gaps describe the whole gathering, so narrowing to one card leaves them
  // as they were.
  EXPECT_EQ(one.Gaps, r.Gaps);
  // Text that is no key leaves the report whole, unlinked branches included. A well-formed key
  // that no lane has gives an empty lane list instead.
  EXPECT_EQ(FilterLanes(r, "not a key").Unlinked.size(), 1u);
  EXPECT_TRUE(FilterLanes(r, "ZZ-1").Lanes.empty());
}

TEST(LaneSources, FuzzCorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/lane_sources", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace qvl::delivery
