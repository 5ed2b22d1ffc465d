// The lane builder: lanes formed from cards, branches, pull requests and
// runs; each stage's rules where they change the lane's position; the
// unknown stages of sources that were not read; the order of lanes; and
// the CI-log reading and commit-id clean-up.
#include "runner/internal/delivery/delivery/lanes.hpp"

#include <gtest/gtest.h>

#include "platform/base/json.hpp"

namespace qvl::delivery {
namespace {

using namespace std::chrono_literals;

const base::Time kNow = base::Time::FromUnix(1'800'000'000);
const std::string kHead = "0123456789abcdef0123456789abcdef01234567";

const Stage& stage(const Lane& l, std::string_view name) {
  for (const Stage& s : l.Stages) {
    if (s.Name == name) return s;
  }
  static const Stage none;
  ADD_FAILURE() << "no stage " << name;
  return none;
}

LaneInput withCard(std::string key, std::string column) {
  LaneInput in;
  in.Now = kNow;
  in.Cards.push_back({.Key = std::move(key), .Title = "Login", .Column = std::move(column), .CreatedAt = kNow.Add(-2h)});
  return in;
}

TEST(Lanes, AnEmptyInputIsAnEmptyReport) {
  LaneInput in;
  in.Now = base::Time::FromUnixMilli(1'800'000'000'500);
  EXPECT_EQ(base::Marshal(ToJSON(Lanes(in))),
            R"({"at":"2027-01-15T08:00:00.5Z","lanes":[],"unlinked":[],"wip":0,"wipLimit":8})");
}

TEST(Lanes, ACardInProgressWithNothingPushedWaitsAtReady) {
  const LaneReport r = Lanes(withCard("abc-7", "doing"));
  ASSERT_EQ(r.Lanes.size(), 1u);
  const Lane& l = r.Lanes[0];
  EXPECT_EQ(l.Key, "ABC-7");
  EXPECT_EQ(l.Current, "READY");
  EXPECT_EQ(l.Status, "waiting");
  EXPECT_EQ(l.Reason, "card is in progress but no task/ABC-7 branch is pushed");
  EXPECT_EQ(stage(l, "PLAN").Status, "done");
  EXPECT_EQ(stage(l, "PLAN").Note, "doing");
  EXPECT_EQ(stage(l, "PLAN").Minutes, 0);
  EXPECT_FALSE(l.Open);
  EXPECT_EQ(l.Stages.size(), 6u);
  // A card in the backlog makes no lane.
  EXPECT_TRUE(Lanes(withCard("ABC-7", "backlog")).Lanes.empty());
}

TEST(Lanes, BranchesJoinTheirCardsOrAreUnlinked) {
  LaneInput in = withCard("ABC-12", "backlog");
  in.Branches = {
      {.Name = "task/ABC-7-login", .SHA = kHead, .At = kNow.Add(-3h), .Keys = {}},
      {.Name = "feature/login", .SHA = "fedcba9876", .At = kNow.Add(-1h), .Keys = {"abc-12", "ABC-13"}},
      {.Name = "wip/snap-1", .SHA = "1111111222", .At = kNow.Add(-5h), .Keys = {}},
      {.Name = "dev", .SHA = "1", .At = kNow, .Keys = {}},
      {.Name = "HEAD", .SHA = "1", .At = kNow, .Keys = {}},
      {.Name = "random", .SHA = "2222222333", .At = kNow.Add(-3h), .Keys = {}},
  };
  LaneReport r = Lanes(in);
  ASSERT_EQ(r.Lanes.size(), 1u);
  EXPECT_EQ(r.Lanes[0].Key, "ABC-12");
  EXPECT_EQ(r.Lanes[0].Branch, "feature/login");
  EXPECT_TRUE(r.Lanes[0].Open);
  EXPECT_EQ(r.WIP, 1);
  EXPECT_EQ(base::Marshal(ToJSON(r)["unlinked"]),
            R"([{"branch":"wip/snap-1","sha":"1111111","hours":5,"reason":"wip snapshot (qvl unpushed), not a lane"},)"
            R"({"branch":"random","sha":"2222222","hours":3,"reason":"no task/\u003cKEY\u003e name and no Task: trailer"},)"
            R"({"branch":"task/ABC-7-login","sha":"0123456","hours":3,"reason":"ABC-7 is not a card on the board"}])");

  // With the board not read, the branch makes a lane whose PLAN is unknown.
  in.Gaps = {"cards: the board answered 404"};
  r = Lanes(in);
  ASSERT_EQ(r.Lanes.size(), 2u);
  const Lane& l = r.Lanes[0].Key == "ABC-7" ? r.Lanes[0] : r.Lanes[1];
  EXPECT_EQ(stage(l, "PLAN").Status, "unknown");
  EXPECT_EQ(stage(l, "PLAN").Reason, "board not read");
  EXPECT_EQ(r.Gaps, in.Gaps);
}

TEST(Lanes, AStaleBranch) {
  for (auto [age, status] : {std::pair{49h, "stale"}, {47h, "active"}}) {
    LaneInput in = withCard("ABC-1", "doing");
    in.Branches = {{.Name = "task/ABC-1", .SHA = kHead, .At = kNow.Add(-age), .Keys = {}}};
    const Lane l = Lanes(in).Lanes.at(0);
    const Stage& run = stage(l, "RUN");
    EXPECT_EQ(run.Status, status);
    if (run.Status == "stale") {
      EXPECT_EQ(run.Reason, "no commit for 49h on task/ABC-1");
      EXPECT_EQ(l.Current, "RUN");
    } else {
      EXPECT_EQ(run.Note, "last commit 0123456");
      EXPECT_EQ(run.Minutes, 47 * 60);
    }
  }
}

TEST(Lanes, AnEnvironmentGapTurnsReadyRed) {
  LaneInput in = withCard("ABC-1", "doing");
  in.Branches = {{.Name = "task/ABC-1", .SHA = kHead, .At = kNow.Add(-1h), .Keys = {}}};
  in.Runs = {{.Branch = "refs/heads/task/ABC-1",
              .SHA = kHead.substr(0, 10),
              .Status = "failure",
              .StartedAt = kNow.Add(-30min),
              .StoppedAt = kNow.Add(-20min),
              .URL = {},
              .Jobs = {{.Name = "lint", .Status = "success", .Log = {}},
                       {.Name = "test", .Status = "failure", .Log = "setup\nsh: 1: pnpm: not found\nmore"}}}};
  const Lane l = Lanes(in).Lanes.at(0);
  EXPECT_EQ(stage(l, "READY").Status, "red");
  EXPECT_EQ(stage(l, "READY").Reason, "environment gap in test: sh: 1: pnpm: not found");
  EXPECT_EQ(stage(l, "CI").Status, "red");
  EXPECT_EQ(stage(l, "CI").Reason, "job test: sh: 1: pnpm: not found");
  EXPECT_EQ(stage(l, "CI").Minutes, 10);
  EXPECT_EQ(l.Current, "READY");
  EXPECT_EQ(l.Status, "red");
}

TEST(Lanes, TheCIStage) {
  struct Case {
    std::string name;
    std::vector<LaneRun> runs;
    std::vector<std::string> gaps;
    std::string status, reason;
  };
  const auto run = [](std::string sha, std::string status, std::vector<LaneJob> jobs = {}) {
    return LaneRun{.Branch = "task/ABC-1", .SHA = std::move(sha), .Status = std::move(status),
                   .StartedAt = kNow.Add(-5min), .StoppedAt = {}, .URL = {}, .Jobs = std::move(jobs)};
  };
  const std::vector<Case> cases = {
      {"no run, feed not read", {}, {"feed: did not answer within 1.5s"}, "unknown", "CI runs not read"},
      {"no run", {}, {}, "waiting", "no CI run for 0123456"},
      {"another commit", {run("99999999", "success")}, {}, "waiting",
       "head 0123456 has no run yet (last run on 9999999 was success)"},
      {"failed job with a log", {run(kHead, "failure", {{.Name = "t", .Status = "failure", .Log = "--- PASS a\n0 errors\nError: boom"}})}, {}, "red", "job t: Error: boom"},
      {"failed job without a log", {run(kHead, "failure", {{.Name = "t", .Status = "failure", .Log = ""}})}, {}, "red", "job t failed, its log was not kept"},
      {"failed, no job named", {run(kHead, "failure")}, {}, "red", "run failed, no failed job named"},
      {"running", {run(kHead, "running")}, {}, "active", ""},
      {"cancelled", {run(kHead, "cancelled")}, {}, "waiting", "run was cancelled, nothing re-ran it"},
      {"queued", {run(kHead, "waiting")}, {}, "waiting", "run is queued"},
      {"green, feed gap does not matter with runs", {run(kHead, "success")}, {"feed: x"}, "done", ""},
  };
  for (const Case& c : cases) {
    LaneInput in = withCard("ABC-1", "doing");
    in.Branches = {{.Name = "task/ABC-1", .SHA = kHead, .At = kNow.Add(-1h), .Keys = {}}};
    in.Runs = c.runs;
    in.Gaps = c.gaps;
    const Lane l = Lanes(in).Lanes.at(0);
    EXPECT_EQ(stage(l, "CI").Status, c.status) << c.name;
    EXPECT_EQ(stage(l, "CI").Reason, c.reason) << c.name;
    if (!c.runs.empty() && c.name != "another commit") EXPECT_EQ(stage(l, "CI").Minutes, 5) << c.name;
  }
}

TEST(Lanes, MergedDeployedAndProven) {
  LaneInput in = withCard("ABC-1", "done");
  in.PRs = {{.Number = 12, .Branch = "task/ABC-1-x", .Base = "", .State = "merged", .Keys = {}, .OpenedAt = {},
             .MergedAt = kNow.Add(-50min)}};
  // Merged without a deploy: the deploys gap makes LIVE unknown.
  in.Gaps = {"deploy: production: revision x is not in this copy (fetch it)"};
  Lane l = Lanes(in).Lanes.at(0);
  EXPECT_EQ(l.PR, 12);
  EXPECT_EQ(l.Branch, "task/ABC-1-x");
  EXPECT_FALSE(l.Open);
  EXPECT_EQ(stage(l, "RUN").Note, "PR #12 merged");
  EXPECT_EQ(stage(l, "CI").Note, "merged, no branch run seen");
  EXPECT_EQ(stage(l, "LIVE").Status, "unknown");
  EXPECT_EQ(stage(l, "LIVE").Reason, "deploys not read");
  EXPECT_EQ(l.Current, "LIVE");
  EXPECT_EQ(l.Status, "unknown");
  in.Gaps.clear();
  l = Lanes(in).Lanes.at(0);
  EXPECT_EQ(stage(l, "LIVE").Status, "waiting");
  EXPECT_EQ(stage(l, "LIVE").Reason, "merged into dev, no deploy carries it yet");

  // The highest environment wins; a passed proof completes the lane.
  in.Deploys = {{.Env = "staging", .Revision = "aaaaaaaaa", .At = kNow.Add(-10min), .Keys = {"abc-1"}},
                {.Env = "production", .Revision = "bbbbbbbbb", .At = kNow.Add(-30min), .Keys = {"ABC-1"}},
                {.Env = "production", .Revision = "ccccccccc", .At = kNow.Add(-40min), .Keys = {"ABC-1"}}};
  in.Proofs = {{.Card = "abc-1", .ID = "p-old", .Verdict = "failed", .At = kNow.Add(-25min)},
               {.Card = "ABC-1", .ID = "p-new", .Verdict = "passed", .At = kNow.Add(-20min)}};
  l = Lanes(in).Lanes.at(0);
  EXPECT_EQ(stage(l, "LIVE").Note, "production bbbbbbb");
  EXPECT_EQ(stage(l, "LIVE").Minutes, 20);
  EXPECT_EQ(stage(l, "PROVEN").Note, "proof p-new");
  EXPECT_EQ(stage(l, "PROVEN").Minutes, 10);
  EXPECT_EQ(l.Current, "PROVEN");
  EXPECT_EQ(l.Status, "done");
  EXPECT_EQ(base::Marshal(ToJSON(l)["stages"][5]), R"({"name":"PROVEN","status":"done","minutes":10,"note":"proof p-new"})");
}

TEST(Lanes, AFailedProofIsRedWhileCIStillRuns) {
  LaneInput in = withCard("ABC-1", "doing");
  in.Branches = {{.Name = "task/ABC-1", .SHA = kHead, .At = kNow.Add(-1h), .Keys = {}}};
  in.Runs = {{.Branch = "task/ABC-1", .SHA = kHead, .Status = "running", .StartedAt = kNow.Add(-1min), .StoppedAt = {},
              .URL = {}, .Jobs = {}}};
  in.Proofs = {{.Card = "ABC-1", .ID = "p9", .Verdict = "failed", .At = kNow}};
  const Lane l = Lanes(in).Lanes.at(0);
  EXPECT_EQ(l.Current, "PROVEN");
  EXPECT_EQ(l.Status, "red");
  EXPECT_EQ(l.Reason, "qa proof p9 failed");
}

TEST(Lanes, AnOpenGreenPullRequestWaitsForTheOwner) {
  LaneInput in = withCard("ABC-1", "doing");
  in.Branches = {{.Name = "task/ABC-1", .SHA = kHead, .At = kNow.Add(-1h), .Keys = {}}};
  in.PRs = {{.Number = 3, .Branch = "task/ABC-1", .Base = "dev", .State = "merged", .Keys = {}, .OpenedAt = {}, .MergedAt = {}},
            {.Number = 2, .Branch = "task/ABC-1", .Base = "dev", .State = "open", .Keys = {}, .OpenedAt = kNow.Add(-30min), .MergedAt = {}}};
  in.Runs = {{.Branch = "task/ABC-1", .SHA = kHead, .Status = "success", .StartedAt = kNow.Add(-9min),
              .StoppedAt = kNow.Add(-2min), .URL = {}, .Jobs = {}}};
  const Lane l = Lanes(in).Lanes.at(0);
  EXPECT_EQ(l.PR, 2);  // open ones lead
  EXPECT_EQ(stage(l, "RUN").Note, "PR #2 open");
  EXPECT_EQ(stage(l, "RUN").Minutes, 30);
  EXPECT_EQ(l.Current, "LIVE");
  EXPECT_EQ(l.Reason, "waiting for the owner: PR #2 is green and not merged");
  EXPECT_TRUE(l.Open);
}

TEST(Lanes, OrderByStatusThenKey) {
  LaneInput in;
  in.Now = kNow;
  for (const char* k : {"ABD-1", "ABC-10", "ABC-9"}) in.Cards.push_back({.Key = k, .Title = "", .Column = "doing", .CreatedAt = {}});
  in.Cards.push_back({.Key = "ZZ-1", .Title = "", .Column = "done", .CreatedAt = {}});
  in.Proofs = {{.Card = "ZZ-1", .ID = "p", .Verdict = "failed", .At = kNow}};
  in.Branches = {{.Name = "task/ZZ-1", .SHA = kHead, .At = kNow, .Keys = {}}};
  std::vector<std::string> keys;
  for (const Lane& l : Lanes(in).Lanes) keys.push_back(l.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ZZ-1", "ABC-9", "ABC-10", "ABD-1"}));
}

TEST(Lanes, KeysAndSmallFunctions) {
  EXPECT_EQ(NormalizeKey(" abc-12 "), "ABC-12");
  for (const char* bad : {"", "1AB-2", "ABCDEFGHIJK-1", "ABC-", "ABC_1", "ABC-1x"}) EXPECT_EQ(NormalizeKey(bad), "") << bad;
  EXPECT_EQ(TaskBranchKey("task/ABC-42-fix-login"), "ABC-42");
  EXPECT_EQ(TaskBranchKey("task/ABC-42"), "ABC-42");
  EXPECT_EQ(TaskBranchKey("task/abc-42"), "");
  EXPECT_EQ(TaskBranchKey("task/ABC-42x"), "");
  EXPECT_TRUE(sameSHA("ABC1234", "abc1234ffff"));
  EXPECT_FALSE(sameSHA("", "abc"));
  EXPECT_FALSE(sameSHA("abd", "abc1234"));
  EXPECT_TRUE(keyLess("ABC-9", "ABC-10"));
  EXPECT_TRUE(keyLess("ABC-10", "ABD-1"));
  EXPECT_FALSE(keyLess("ABC-10", "ABC-9"));
  EXPECT_EQ(minutesBetween(kNow, kNow.Add(-1min)), 0);
  EXPECT_EQ(minutesBetween({}, kNow), 0);
  EXPECT_EQ(minutesBetween(kNow, kNow.Add(119s)), 1);
  EXPECT_EQ(hoursSince(kNow.Add(1h), kNow), 0);
}

TEST(Lanes, ErrorLinesAndEnvironmentGaps) {
  EXPECT_EQ(FirstErrorLine("--- PASS: TestA\n0 errors\n\x1b[31m2026-01-02T03:04:05.12Z   Error: x\x1b[0m\nFAIL later"),
            "Error: x");
  EXPECT_EQ(FirstErrorLine("ok  pkg 0.1s\nPASS\nall good"), "");
  EXPECT_EQ(FirstErrorLine("exit code 0\nprocess exit code 2"), "process exit code 2");
  const std::string longLine = "error " + std::string(194, 'y');
  const std::string cut = FirstErrorLine(longLine);
  EXPECT_EQ(cut, longLine.substr(0, 159) + "\u2026");
  EXPECT_EQ(FirstErrorLine("error " + std::string(153, 'x') + "\u00e9\u00e9\u00e9"), "error " + std::string(153, 'x') + "\u2026");
  // A CI log may print a credential: the line is masked whole before the
  // cut, so one running past it shows none of its head.
  const std::string leaked = FirstErrorLine("error: push to https://x:" + std::string(140, 'p') + "@h/r failed");
  EXPECT_EQ(leaked.find("ppp"), std::string::npos) << leaked;
  const std::string crossing = FirstErrorLine("error " + std::string(145, 'x') + " ghp_abcdefghijklmnopqrstuvwxyz0123");
  EXPECT_EQ(crossing.find("ghp_"), std::string::npos) << crossing;
  EXPECT_TRUE(crossing.starts_with("error " + std::string(145, 'x') + " ")) << crossing;
  for (const char* gap : {"bash: pnpm: command not found", "Error: Cannot connect to the Docker daemon at unix://",
                          "open /x: no such file or directory (node)", "sh: 1: pnpm: not found"}) {
    EXPECT_TRUE(IsEnvironmentGap(gap)) << gap;
  }
  EXPECT_FALSE(IsEnvironmentGap(""));
  EXPECT_FALSE(IsEnvironmentGap("expected 1 received 2"));
}

TEST(Lanes, CleanSHAs) {
  EXPECT_EQ(CleanSHAs({"ABCDEF1, abcdef1", "xyz", "1234567"}), (std::vector<std::string>{"1234567", "abcdef1"}));
  EXPECT_EQ(CleanSHAs({"123456", "abc'1234", "aaaaaaa,bbbbbbb,ccccccc,ddddddd,0000000"}),
            (std::vector<std::string>{"aaaaaaa", "bbbbbbb", "ccccccc", "ddddddd"}));
}

}  // namespace
}  // namespace qvl::delivery
