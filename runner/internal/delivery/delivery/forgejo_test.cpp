// The build server: the board's statement run by a real sqlite3 over a
// small database of Forgejo's tables, what enters the statement from
// outside, the board's reuse of answers, the dispatcher and the promoter
// against Forgejo and GitHub played on loopback.
#include "runner/internal/delivery/delivery/forgejo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/delivery/delivery/forgejo_tables_test.hpp"

namespace qvl::delivery {
namespace {

using namespace std::chrono_literals;

// Runs `sql` against the file `db`, creating the file when it is not there yet. A program that
// cannot be run and one that exits with an error both come back as a failed Result, so callers
// need a single check.
Result<std::string> sqlite(const std::string& db, const std::string& sql) {
  proc::Command cmd;
  // The statements go in on stdin. With -bail sqlite3 stops at the first one that fails, so a
  // broken insert fails the setup instead of leaving a half-filled database.
  cmd.argv = {"sqlite3", "-bail", db};
  cmd.stdin_data = sql;
  cmd.timeout = 30s;
  auto out = proc::Run(Context::Background(), cmd);
  if (!out) return Fail(out.error());
  if (out->exit_code != 0) return Failf("sqlite3: {}", out->err);
  return out->out;
}

// The rows of the board's tables the tests read.
constexpr std::string_view kRows = R"(
INSERT INTO "user" VALUES (1, 'Owner'), (2, 'other');
INSERT INTO repository VALUES (10, 1, 'app'), (11, 2, 'app'), (12, 1, 'it''s');
INSERT INTO branch VALUES (1, 10, 'dev', 'dddddddddd', 0), (2, 10, 'main', 'mmmmmmmmmm', NULL), (3, 10, 'feature', 'ffff', 0),
  (4, 10, 'staging', 'ssss', 1), (5, 11, 'dev', 'other', 0);
INSERT INTO action_run VALUES
  (100, 10, 7, 'refs/heads/task/ABC-1', 'abc1234ffff', 'push', 'ci.yml', 6, 1, 2, 0, 'login', 2),
  (101, 10, 8, 'refs/heads/dev', 'dddddddddd', 'push', 'ci.yml', 1, 1, 2, 3, 'dev', 1),
  (102, 10, 9, 'refs/heads/old', 'eeeeeeeeee', 'push', 'ci.yml', 1, 1, 2, 3, 'old and done', 1),
  (103, 11, 1, 'refs/heads/dev', 'other', 'push', 'ci.yml', 6, 1, 2, 0, 'not ours', 2);
INSERT INTO action_run_job VALUES (1, 100, 'test', '["docker"]', 6, 1, 2, 0, 3, 50), (2, 100, 'lint', '', 1, 1, 2, 3, 3, NULL),
  (3, 101, 'test', NULL, 1, 1, 2, 3, 3, NULL);
INSERT INTO action_task VALUES (50, 4, 1234);
INSERT INTO action_runner VALUES (4, 'r1', '["docker","linux"]', 99, 'v3', 0), (5, 'gone', '', 1, 'v1', 1), (6, 'r2', '', 5, NULL, NULL);
)";

// Takes the statement through a real sqlite3, so a syntax error or a misspelt column fails here.
// The rows hold near misses for each filter: another owner's `app`, a deleted branch, a deleted
// runner and an old finished run.
TEST(BoardSQL, RunsOverForgejosTables) {
  testutil::TempDir dir("board-sql-");
  const std::string db = dir.sub("gitea.db");
  ASSERT_TRUE(sqlite(db, std::string(testing::kForgejoTables) + std::string(kRows)));
  // The tables hold owner `Owner` and lower_name `app`, so finding this repository shows that the
  // case of either half does not matter.
  Board board;
  board.Repository = "owner/APP";
  board.Public = "http://forge.example/";
  // With Query set the board does not go through docker; the statement it built runs unchanged on
  // the small database.
  board.Query = [&](const Context&, const std::string& sql) { return sqlite(db, sql); };
  // The id is given in upper case and cut short; it has to find the run whose commit is
  // abc1234ffff, by lower-casing and then matching the prefix.
  auto body = board.Snapshot(Context::Background(), {"ABC1234"});
  ASSERT_TRUE(body) << body.error().Message();
  auto j = base::Unmarshal(*body);
  ASSERT_TRUE(j) << *body;
  // `feature` is live yet left out, `staging` is left out as deleted, and the other repository's
  // `dev` does not leak in. `main` has NULL in is_deleted, which must count as not deleted.
  EXPECT_EQ(base::Marshal((*j)["branches"]), R"([{"name":"dev","sha":"dddddddddd"},{"name":"main","sha":"mmmmmmmmmm"}])");
  // The base address ends in a slash and the result still has a single one before the owner. The
  // repository keeps the case of the setting here, unlike in the lookup.
  EXPECT_EQ((*j)["public"].as_string(), "http://forge.example/owner/APP");
  // Labels are stored as JSON text and must come out as a real array, not a string. Runner 6
  // covers the gaps: empty labels become [], a NULL version becomes "", and a NULL `deleted` still
  // counts as present.
  EXPECT_EQ(base::Marshal((*j)["runners"]),
            R"([{"id":4,"labels":["docker","linux"],"lastOnline":99,"name":"r1","version":"v3"},)"
            R"({"id":6,"labels":[],"lastOnline":5,"name":"r2","version":""}])");
  // Running runs are picked whatever their age; old finished ones are not.
  ASSERT_EQ((*j)["runs"].size(), 1u) << *body;
  const base::Json& run = (*j)["runs"][0];
  // The actor is the name of the user in trigger_user_id (2), not the repository's owner.
  EXPECT_EQ(run["actor"].as_string(), "other");
  EXPECT_EQ(run["index"].as_int(), 7);
  EXPECT_EQ(base::Marshal(run["jobs"][0]["runsOn"]), R"(["docker"])");
  // The log size and the runner are not columns of the job: they come through its task_id, 50,
  // from the action_task row (50, 4, 1234).
  EXPECT_EQ(run["jobs"][0]["logSize"].as_int(), 1234);
  EXPECT_EQ(run["jobs"][0]["runnerId"].as_int(), 4);
  // The second job has an empty runs_on, which must still give a list. It also has no task, and a
  // join that demanded one would drop the job.
  EXPECT_EQ(base::Marshal(run["jobs"][1]["runsOn"]), "[]");
  // Verdicts: the heads' runs and the asked-for commit's, newest first.
  ASSERT_EQ((*j)["shaRuns"].size(), 2u) << *body;
  // Run 101 is here because its commit is the head of dev, run 100 because its commit was asked
  // for. Run 102 is neither, so it is absent. Both were created at 1, so the creation time alone
  // cannot put them in order.
  EXPECT_EQ((*j)["shaRuns"][0]["sha"].as_string(), "dddddddddd");
  EXPECT_EQ((*j)["shaRuns"][1]["sha"].as_string(), "abc1234ffff");
  // Jobs under a verdict carry just a name and a status, unlike the fuller jobs under `runs`.
  EXPECT_EQ(base::Marshal((*j)["shaRuns"][1]["jobs"]), R"([{"name":"test","status":6},{"name":"lint","status":1}])");
  // Keys in alphabetical order.
  EXPECT_TRUE(base::HasPrefix(*body, R"({"branches":)")) << *body;

  // A repository with a quote in its name is its own literal.
  board.Repository = "owner/it's";
  // Repository 12 has no branches, so success with an empty list is the right answer. If the quote
  // ended the literal early, sqlite3 would report a syntax error and the snapshot would fail.
  auto quoted = board.Snapshot(Context::Background(), {});
  ASSERT_TRUE(quoted) << quoted.error().Message();
  EXPECT_EQ(base::Marshal((*base::Unmarshal(*quoted))["branches"]), "[]");
}

// Checks the text of the statement without running it: what is refused, what is dropped without an
// error, and what is quoted.
TEST(BoardSQL, OnlyCleanIdsAndQuotedNamesEnterTheStatement) {
  // A missing slash, a second slash, an empty owner and an empty name: each must be refused before
  // any SQL is built.
  for (const char* bad : {"owner", "a/b/c", "/name", "owner/"}) {
    auto sql = BoardSQL(bad, {});
    ASSERT_FALSE(sql) << bad;
    EXPECT_EQ(sql.error().Message(), "repository " + base::Quote(bad) + " is not owner/name");
  }
  // One string may hold several ids separated by commas. 123456 is too short and abc'def1 is not
  // hex, so both are dropped quietly. That leaves abcdef1, 1111111, 2222222 and 3333333; 4444444
  // would be the fifth clean id and stays out.
  auto sql = BoardSQL("o/x'; DROP TABLE user; --", {"ABCDEF1", "123456", "abc'def1", "1111111,2222222,3333333,4444444"});
  ASSERT_TRUE(sql);
  // The quote is doubled, so the semicolons and dashes after it remain part of the literal. The
  // name is lower-cased because it is compared with lower_name.
  EXPECT_TRUE(base::Contains(*sql, "'x''; drop table user; --'"));
  EXPECT_TRUE(base::Contains(*sql, "LIKE 'abcdef1%'"));
  EXPECT_TRUE(base::Contains(*sql, "LIKE '3333333%'"));
  EXPECT_FALSE(base::Contains(*sql, "4444444"));
  EXPECT_FALSE(base::Contains(*sql, "123456%"));
  // Looks for the id in its escaped form too: a bad id must be dropped, not quoted and let in.
  EXPECT_FALSE(base::Contains(*sql, "abc''def1"));
}

// Drives the board with a fake clock and a counted query, so reuse and expiry are tested without
// sleeping.
TEST(Board, ReusesAnswersAndChecksThem) {
  int queries = 0;
  base::Time now = base::Time::FromUnix(1000);
  // `runners` is null and two lists are missing altogether; all three must reach the reader as [].
  std::string answer = R"({"runners":null,"runs":[{"id":1}]})";
  Board board;
  board.Repository = "o/r";
  board.Now = [&] { return now; };
  board.Query = [&](const Context& ctx, const std::string&) -> Result<std::string> {
    ++queries;
    // The caller's context has no deadline, so the one seen here was added by Snapshot. It bounds
    // a query that hangs.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return answer;
  };
  auto first = board.Snapshot(Context::Background(), {"abcdef1"});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"branches":[],"public":"","runners":[],"runs":[{"id":1}],"shaRuns":[]})");
  now = now.Add(3s);
  // At 1003 the answer from 1000 is 3 s old and still within the default 4 s. The upper-case id
  // shares its entry, so ids are cleaned before the cache is looked up.
  ASSERT_TRUE(board.Snapshot(Context::Background(), {"ABCDEF1"}));
  EXPECT_EQ(queries, 1);
  // Different ids ask for different verdicts, so they need a query of their own even while the
  // first answer is fresh.
  ASSERT_TRUE(board.Snapshot(Context::Background(), {"1234567"}));
  EXPECT_EQ(queries, 2);
  // At 1005 the first answer is 5 s old and has expired, so the new text is fetched. It is valid
  // JSON but an array, and must be refused rather than passed on or hidden by the old answer.
  now = now.Add(2s);
  answer = "[1]";
  auto bad = board.Snapshot(Context::Background(), {"abcdef1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "forgejo database answered something that is not a board");
  Board off;
  EXPECT_EQ(off.Snapshot(Context::Background(), {}).error().Message(), "ci board is not configured");
}

TEST(Board, AContainerThatIsNotThereIsAnError) {
  testutil::TempDir bin("board-docker-");
  // A `docker` that echoes its arguments to stderr and fails. The exact message expected below
  // shows that this output, which would include the statement, is not copied into the error.
  ASSERT_TRUE(base::WriteFileAtomic(bin.sub("docker"), "#!/bin/sh\necho \"$@\" >&2\nexit 1\n", 0755));
  // The temporary directory comes first in PATH, so this script is found before a docker installed
  // on the machine.
  testutil::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  Board board;
  board.Repository = "o/r";
  board.Container = "forgejo";
  auto r = board.Snapshot(Context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "forgejo database: exit status 1");
}

// `n` two-byte letters.
std::string russian(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\u0436";
  return s;
}

// Forgejo's dispatch endpoint: what it was sent, and its answer.
struct ForgejoServer {
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<int> status{204};
  // The server is declared last on purpose: members are built in order and destroyed in reverse,
  // so `mu`, `got` and `status` exist for as long as the handler can run.
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    {
      std::lock_guard lock(mu);
      // One line per request, in the order method, path, Authorization, Content-Type, body, so a
      // test can compare whole requests as strings.
      got.push_back(r.Method() + " " + r.Path() + " " + r.Header().Get("Authorization") + " " +
                    r.Header().Get("Content-Type") + " " + (body ? *body : ""));
    }
    w.WriteHeader(status);
    // The blanks are part of the test: the error text is cut at 1024 bytes and then trimmed. The
    // leading blank uses one byte, which leaves 1023 letters.
    if (status == 404) (void)w.Write(" " + std::string(2000, 'n') + " ");
    // One blank and 511 two-byte letters make 1023 bytes, so byte 1024 is the first half of a
    // letter and must be dropped.
    if (status == 422) (void)w.Write(" " + russian(1000));
  }};
};

TEST(Forgejo, DispatchesCIAndDeploys) {
  ForgejoServer fj;
  Forgejo f;
  f.BaseURL = fj.server.URL("/");
  f.Token = "sekrit";
  f.Repository = "o/r";
  const Context ctx = Context::Background();
  // Production deploys run from `main`. The Sha is accepted but not sent: the expected inputs hold
  // the action and the environment alone.
  ASSERT_TRUE(f.Dispatch(ctx, {.Kind = "deploy", .Environment = "production", .Sha = "abc"}));
  // For a CI run the environment is neither checked nor sent; the same `qa` is refused for a
  // deploy further down.
  ASSERT_TRUE(f.Dispatch(ctx, {.Kind = "ci", .Environment = "qa", .Sha = ""}));
  // 201 must count as success as well as 204.
  fj.status = 201;
  // A deploy to dev is the case that starts the workflow on the `dev` branch instead of `main`.
  ASSERT_TRUE(f.Dispatch(ctx, {.Kind = "deploy", .Environment = "dev", .Sha = ""}));
  EXPECT_EQ(fj.got, (std::vector<std::string>{
                        "POST /api/v1/repos/o/r/actions/workflows/ci.yml/dispatches token sekrit application/json "
                        R"({"ref":"main","inputs":{"action":"deploy","environment":"production"}})",
                        "POST /api/v1/repos/o/r/actions/workflows/ci.yml/dispatches token sekrit application/json "
                        R"({"ref":"main","inputs":{"action":"ci"}})",
                        "POST /api/v1/repos/o/r/actions/workflows/ci.yml/dispatches token sekrit application/json "
                        R"({"ref":"dev","inputs":{"action":"deploy","environment":"dev"}})"}));
  fj.status = 404;
  auto r = f.Dispatch(ctx, {.Kind = "ci", .Environment = "", .Sha = ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "forgejo dispatch returned 404: " + std::string(1023, 'n'));
  // The 1024th byte falls inside a letter: the cut keeps whole ones.
  fj.status = 422;
  r = f.Dispatch(ctx, {.Kind = "ci", .Environment = "", .Sha = ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "forgejo dispatch returned 422: " + russian(511));

  const std::vector<std::pair<Action, std::string>> refusals = {
      {{.Kind = "deploy", .Environment = "qa", .Sha = ""}, "unsupported delivery environment \"qa\""},
      {{.Kind = "build", .Environment = "", .Sha = ""}, "unsupported delivery action \"build\""},
      {{.Kind = "promote", .Environment = "dev", .Sha = "abc1234"}, "unsupported promotion environment \"dev\""},
      {{.Kind = "promote", .Environment = "staging", .Sha = "abc1234"}, "promotion is not configured on this node"},
  };
  // The server still answers 422, so an action that was sent instead of refused would show a
  // different message. The promotion to dev also shows that the environment is checked before the
  // missing promoter.
  for (const auto& [a, want] : refusals) EXPECT_EQ(f.Dispatch(ctx, a).error().Message(), want) << want;
  // Address and token are filled in, so the repository's shape, no slash or two, is the sole
  // reason for the refusal.
  for (const char* repo : {"or", "o/r/x"}) {
    Forgejo g;
    g.BaseURL = f.BaseURL;
    g.Token = "t";
    g.Repository = repo;
    EXPECT_EQ(g.Dispatch(ctx, {.Kind = "ci", .Environment = "", .Sha = ""}).error().Message(),
              "forgejo delivery is not configured");
  }
}

// GitHub's REST API as the promoter uses it.
struct GitHub {
  std::mutex mu;
  std::vector<std::string> got;
  std::string full = "0123456789abcdef0123456789abcdef01234567";
  std::atomic<int> commitStatus{200}, patchStatus{200}, mergeStatus{201};
  // Another context has failed, and by default the promotion must still go through: the verdict is
  // that of quorvel-ci alone.
  std::string statuses = R"({"statuses":[{"context":"other","state":"failure"},{"context":"quorvel-ci","state":"success"}]})";
  std::string compare = R"({"status":"ahead"})";
  std::string commit;  // empty: {"sha": full}
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    // Held to the end of the handler, since the answers below are read from the same members as
    // `got`.
    std::lock_guard lock(mu);
    got.push_back(r.Method() + " " + r.Path() + (body && !body->empty() ? " " + *body : ""));
    // Checked on every request, so a step that forgets the token or the media type fails whichever
    // test made the call.
    EXPECT_EQ(r.Header().Get("Authorization"), "Bearer gh-token");
    EXPECT_EQ(r.Header().Get("Accept"), "application/vnd.github+json");
    const std::string p = r.Path();
    // This comparison must come before the prefix test below, which the status path also matches;
    // otherwise a request for verdicts would get the commit answer.
    if (p == "/repos/o/r/commits/" + full + "/status") {
      w.WriteHeader(200);
      (void)w.Write(statuses);
    } else if (base::HasPrefix(p, "/repos/o/r/commits/")) {
      w.WriteHeader(commitStatus);
      (void)w.Write(commit.empty() ? R"({"sha":")" + full + R"("})" : commit);
    } else if (base::HasPrefix(p, "/repos/o/r/compare/")) {
      w.WriteHeader(200);
      (void)w.Write(compare);
    } else if (p == "/repos/o/r/git/refs/heads/staging") {
      w.WriteHeader(patchStatus);
    } else if (p == "/repos/o/r/merges") {
      w.WriteHeader(mergeStatus);
      (void)w.Write(" busy ");
    } else {
      w.WriteHeader(404);
    }
  }};
};

// Walks one promoter through success and then each refusal. Settings of the fake server carry over
// from step to step, so the order of the blocks matters.
TEST(GitHubPromoter, PromotesAGreenDevCommit) {
  GitHub gh;
  GitHubPromoter p;
  p.APIBase = gh.server.URL("/");
  p.Repository = "o/r";
  testutil::TempDir bin("promote-token-");
  // The helper prints blanks around the token; the handler's header check passes only if they are
  // trimmed.
  ASSERT_TRUE(base::WriteFileAtomic(bin.sub("token"), "#!/bin/sh\necho '  gh-token  '\n", 0755));
  p.TokenCommand = {bin.sub("token")};
  const Context ctx = Context::Background();
  // A short id is enough: the first request resolves it, and later ones use the full 40 digits
  // that GitHub returned.
  ASSERT_TRUE(p.Promote(ctx, "0123456789ab"));
  EXPECT_EQ(gh.got.back(), "PATCH /repos/o/r/git/refs/heads/staging {\"sha\":\"" + gh.full + "\",\"force\":false}");
  // The comparison is the third request, after the commit and its verdicts. It runs from the
  // commit to dev, so "ahead" means that dev contains the commit.
  EXPECT_EQ(gh.got[2], "GET /repos/o/r/compare/" + gh.full + "...dev");

  // A refused fast-forward falls through to a merge.
  gh.patchStatus = 422;
  // With `force` false GitHub refuses an update that is not a fast-forward, which is when staging
  // has commits of its own. The merge that follows keeps them.
  ASSERT_TRUE(p.Promote(ctx, "0123456"));
  EXPECT_EQ(gh.got.back(), "POST /repos/o/r/merges {\"base\":\"staging\",\"head\":\"" + gh.full +
                               "\",\"commit_message\":\"Promote dev 0123456789ab into staging\"}");
  // A conflict is told apart from other failures because a person has to resolve it; the 500 below
  // reports the status and the trimmed body instead.
  gh.mergeStatus = 409;
  EXPECT_EQ(p.Promote(ctx, "0123456").error().Message(),
            "dev 0123456789ab conflicts with staging: resolve in a pull request");
  gh.mergeStatus = 500;
  EXPECT_EQ(p.Promote(ctx, "0123456").error().Message(), "merging 0123456789ab into staging returned 500: busy");

  // A success further down the list does not outweigh the pending entry of the same context before
  // it.
  gh.statuses = R"({"statuses":[{"context":"quorvel-ci","state":"pending"},{"context":"quorvel-ci","state":"success"}]})";
  EXPECT_EQ(p.Promote(ctx, "0123456").error().Message(), "0123456789ab has no green quorvel-ci verdict");
  // Green again, so that the next refusal can come only from the comparison.
  gh.statuses = R"({"statuses":[{"context":"quorvel-ci","state":"success"}]})";
  gh.compare = R"({"status":"diverged"})";
  EXPECT_EQ(p.Promote(ctx, "0123456").error().Message(), "0123456789ab is not on dev");
  // The comparison still says diverged, yet the commit error wins because that lookup comes first.
  // The message quotes the id as it was given, since there is no full one to shorten.
  gh.commitStatus = 422;
  EXPECT_EQ(p.Promote(ctx, "0123456").error().Message(), "commit 0123456 is not in o/r");

  // Refusals before any call.
  const size_t calls = gh.got.size();
  // Upper case, six digits and a leading blank. Nothing is lower-cased or trimmed here, unlike the
  // ids given to the board.
  for (const char* bad : {"0123456789AB", "012345", " 0123456"}) {
    EXPECT_EQ(p.Promote(ctx, bad).error().Message(), "promotion needs a commit sha") << bad;
  }
  GitHubPromoter noRepo = p;
  noRepo.Repository = "or";
  // The token helper is broken too, so getting the configuration message shows that the repository
  // is checked before the helper runs.
  noRepo.TokenCommand = {bin.sub("missing")};
  EXPECT_EQ(noRepo.Promote(ctx, "0123456").error().Message(), "promotion is not configured");
  GitHubPromoter blank = p;
  ASSERT_TRUE(base::WriteFileAtomic(bin.sub("blank"), "#!/bin/sh\necho '   '\n", 0755));
  // The helper succeeds but prints only blanks, which trim to nothing. This has its own message,
  // apart from a helper that cannot be run.
  blank.TokenCommand = {bin.sub("blank")};
  EXPECT_EQ(blank.Promote(ctx, "0123456").error().Message(), "github token helper returned nothing");
  blank.TokenCommand = {bin.sub("missing")};
  EXPECT_EQ(blank.Promote(ctx, "0123456").error().Message(), "github token helper failed");
  blank.TokenCommand.clear();
  EXPECT_EQ(blank.Promote(ctx, "0123456").error().Message(), "promotion has no GitHub token source");
  // No request was added by any of these refusals, so both the id and the token are settled before
  // GitHub is contacted.
  EXPECT_EQ(gh.got.size(), calls);
}

// GitHub's answers are read up to a bound, and a commit answer holds the
// whole diff, a status answer every status: what a step needs is read from
// the start of the answer, where GitHub writes it, and an answer whose
// needed part lies beyond the bound is refused as too large, not taken for
// a missing commit or a red verdict.
TEST(GitHubPromoter, ReadsWhatItNeedsFromTheStartOfALargeAnswer) {
  GitHub gh;
  GitHubPromoter p;
  p.APIBase = gh.server.URL("/");
  p.Repository = "o/r";
  // A fixed token skips the helper program; it must equal the one the handler expects.
  p.Token = "gh-token";
  const Context ctx = Context::Background();
  std::string files = R"("files":[)";
  // 200 KiB is about three times the 65536 bytes that are read, so whatever follows this block in
  // an answer is out of reach.
  for (int i = 0; files.size() < 200 * 1024; ++i) {
    files += fmt::format(R"({}{{"filename":"src/f{}.cpp","patch":"{}"}})", i == 0 ? "" : ",", i, std::string(900, 'x'));
  }
  files += "]";
  // Left without its closing bracket so that a case can add the CI entry after it. The cases that
  // put it first use substr(12), which cuts off the 12 characters of the key, colon and bracket.
  std::string statuses = R"("statuses":[)";
  for (int i = 0; statuses.size() < 200 * 1024; ++i) {
    statuses += fmt::format(R"({}{{"context":"lint-{}","state":"failure","description":"{}"}})", i == 0 ? "" : ",", i,
                            std::string(500, 'd'));
  }
  const std::string ci = R"({"context":"quorvel-ci","state":"success"})";
  const std::string sha = R"("sha":")" + gh.full + R"(")";
  std::string commits = R"("commits":[)";
  for (int i = 0; commits.size() < 200 * 1024; ++i) {
    // Each entry has a sha of its own, the counter padded with zeros to 40 digits. Like the
    // statuses, the list is left open for the cases to close.
    commits += fmt::format(R"({}{{"sha":"{:040}","commit":{{"message":"{}"}}}})", i == 0 ? "" : ",", i,
                           std::string(700, 'm'));
  }
  const std::string base = R"("base_commit":{"sha":")" + gh.full + R"(","commit":{"message":"base"}})";
  struct Case {
    std::string commit, statuses, compare, want;  // want: "" for a promotion
  };
  // Accepted cases have the needed part first and are cut later, so they are not complete JSON
  // when read. In the refused ones it comes after the filler. The fifth has an overall state of
  // success and is still refused, so that field does not replace the quorvel-ci entry. An empty
  // `compare` marks a case that must stop before the comparison.
  const std::vector<Case> cases = {
      {"{" + sha + R"(,"commit":{"message":"m"},)" + files + "}",
       R"({"state":"success","statuses":[)" + ci + "," + statuses.substr(12) + "]}",
       "{" + base + R"(,"status":"ahead",)" + commits + "]," + files + "}", ""},
      {"{" + sha + "," + files + "}",
       R"({"state":"failure","statuses":[{"context":"quorvel-ci","state":"failure"},)" + statuses.substr(12) + "]}", "",
       "0123456789ab has no green quorvel-ci verdict"},
      {"{" + sha + "}", R"({"statuses":[)" + ci + "]}", "{" + base + R"(,"status":"diverged",)" + commits + "]}",
       "0123456789ab is not on dev"},
      {"{" + files + "," + sha + "}", "", "",
       "GitHub's answer about commit 0123456 is too large to read: no sha in its first 65536 bytes"},
      {"{" + sha + "}", R"({"state":"success",)" + statuses + "," + ci + "]}", "",
       "GitHub's CI verdicts of 0123456789ab are too large to read: no quorvel-ci status in their first 65536 bytes"},
      {"{" + sha + "}",
       R"({"state":"success","repository":{"description":")" + std::string(70000, 'r') + R"("},"statuses":[)" + ci +
           "]}",
       "", "GitHub's CI verdicts of 0123456789ab are too large to read: no quorvel-ci status in their first 65536 bytes"},
      {"{" + sha + "}", R"({"statuses":[)" + ci + "]}", "{" + commits + R"(],"status":"ahead"})",
       "GitHub's comparison of 0123456789ab with dev is too large to read: no status in its first 65536 bytes"},
  };
  for (const auto& c : cases) {
    gh.commit = c.commit;
    gh.statuses = c.statuses;
    gh.compare = c.compare;
    // The update of staging keeps its default answer of 200, so a case that passes all three reads
    // ends in a fast-forward.
    auto done = p.Promote(ctx, "0123456");
    EXPECT_EQ(done ? "" : done.error().Message(), c.want) << c.want;
  }
}

}  // namespace
}  // namespace qvl::delivery
