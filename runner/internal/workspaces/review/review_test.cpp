/*
 * Runs reviews end to end against a temporary git repository: a small shell script plays the
 * reviewer program, while the checks go through a real script-run registry. Fixture owns the
 * repository, the folder of the script and the registry, and builds a Reviews over them. Since a
 * review works in the background, a test starts it, waits for a final stage with waitDone and then
 * compares the snapshot, looking also at the prompt the script saved or at the number of runs
 * made. The remaining tests cover the limit of the registry, the JSON form, the start after a
 * push, the HTTP handlers and the download of a pull request's diff from a local server.
 */
#include "runner/internal/workspaces/review/review.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::review {
namespace {

using namespace std::chrono_literals;

// A stand-in for the Claude Code program: prints `answer` as one assistant
// message of the stream and a final result, after reading the prompt; the
// prompt is kept in `prompt.txt` beside it.
std::string standIn(const testutil::TempDir& dir, const std::string& answer) {
  const std::string bin = dir.sub("claude");
  // Marshalling turns the answer into a quoted, escaped JSON string that fits into the message as
  // it is. The script wraps it in single quotes, so an answer with an apostrophe would end the
  // shell string early.
  const std::string msg = base::Marshal(base::Json(answer));
  std::string script = "#!/bin/sh\ncat > '" + dir.sub("prompt.txt") + "'\n";
  // The JSON is an argument of `%s`, not the format itself, so printf leaves its backslash escapes
  // alone.
  script += "printf '%s\\n' '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":" + msg +
            "}]}}'\n";
  // The result text `x` differs from the answer on purpose of comparison: a test that gets the
  // answer back knows it came from the assistant message.
  script += "printf '%s\\n' '{\"type\":\"result\",\"is_error\":false,\"result\":\"x\"}'\n";
  EXPECT_TRUE(base::WriteFileAtomic(bin, script, 0755));
  return bin;
}

// Returns the record once its stage is no longer a running one. The record is read through a fresh
// snapshot, since one taken earlier is a copy and does not follow the review.
Review waitDone(const std::shared_ptr<LiveReview>& live) {
  testutil::Eventually([&] { return !runningStage(live->snapshot().Stage); }, 30s);
  return live->snapshot();
}

// Declare it before the Reviews built from it. Locals are destroyed in reverse order, so the
// Reviews destructor then waits for its tasks while the repository and the script still exist.
struct Fixture {
  testutil::TempDir tools;
  gittest::Repo repo;
  std::shared_ptr<scriptruns::Registry> runs = std::make_shared<scriptruns::Registry>();
  Fixture() {
    repo.Write("Makefile", "test:\n\t@echo ran-the-tests\n");
    repo.Write("a.txt", "one\n");
    repo.Commit("first");
  }
  // Each call rewrites the same `claude` script and `prompt.txt` belongs to that folder too, so
  // two Reviews of one fixture share the latest answer.
  std::unique_ptr<Reviews> reviews(const std::string& answer) {
    return std::make_unique<Reviews>(Options{.runs = runs, .claudeBin = standIn(tools, answer)});
  }
};

TEST(Review, WorkingReviewRunsChecksRulesAndTheReviewer) {
  Fixture f;
  auto rv = f.reviews("Sure: {\"summary\":\"fine\",\"findings\":[]}");
  // Joined from pieces, 2 + 2 + 16 = 20 characters, so the complete key shape does not stand in
  // this source, where a scan for secrets could find it.
  const std::string secret = std::string("AK") + "IA" + std::string(16, 'Z');
  f.repo.Write("a.txt", "one\ntwo " + secret + "\n");
  auto live = rv->startReview(f.repo.path(), "working", false);
  const Review first = live->snapshot();
  EXPECT_TRUE(base::HasPrefix(first.ID, "rev_run-"));
  // 8 is the length of `rev_run-`; 18 more characters follow, 26 in all.
  EXPECT_EQ(first.ID.size(), 8u + 18u);
  EXPECT_EQ(first.Trigger, "human");
  auto done = waitDone(live);
  EXPECT_EQ(done.Stage, "done") << done.Note << done.Error;
  // An empty note on a finished review means the reviewer answered; the endings without an answer
  // put their reason here.
  EXPECT_EQ(done.Note, "");
  EXPECT_EQ(done.Via, "claude subscription");
  EXPECT_EQ(done.Answer, "Sure: {\"summary\":\"fine\",\"findings\":[]}");
  EXPECT_EQ(done.Files, (std::vector<std::string>{"a.txt"}));
  ASSERT_EQ(done.Harness.size(), 1u);
  EXPECT_EQ(done.Harness[0].Name, "make test");
  EXPECT_TRUE(done.Harness[0].OK) << done.Harness[0].Tail;
  EXPECT_FALSE(done.Harness[0].Cached);
  EXPECT_TRUE(base::Contains(done.Harness[0].Tail, "ran-the-tests"));
  // Only added lines are checked: the line `two` with the key gives the one violation, and the
  // unchanged line `one` gives none.
  ASSERT_EQ(done.Violations.size(), 1u);
  EXPECT_EQ(done.Violations[0].Rule, "secrets-live-in-doppler");
  EXPECT_GT(done.EndedAt, 0);
  // The secret never reaches the reviewer.
  const std::string prompt = *base::ReadFile(f.tools.sub("prompt.txt"));
  EXPECT_TRUE(base::Contains(prompt, "- make test (make test): зелено"));
  EXPECT_FALSE(base::Contains(prompt, secret));

  // The module did not change: the second review takes the check from the cache.
  const size_t before = f.runs->List().size();
  auto again = waitDone(rv->startReview(f.repo.path(), "working", false));
  ASSERT_EQ(again.Harness.size(), 1u);
  EXPECT_TRUE(again.Harness[0].Cached);
  // The cached outcome keeps the output of the first run, so a client still sees what the check
  // printed.
  EXPECT_EQ(again.Harness[0].Tail, done.Harness[0].Tail);
  EXPECT_EQ(f.runs->List().size(), before);
  // After a change the check runs again.
  f.repo.Write("a.txt", "three\n");
  auto third = waitDone(rv->startReview(f.repo.path(), "working", false));
  ASSERT_EQ(third.Harness.size(), 1u);
  EXPECT_FALSE(third.Harness[0].Cached);
}

// A module whose commands come after the first 200 of the working copy is
// still the one its changed files belong to, and its checks run.
TEST(Review, ModulePastTheFirstTwoHundredCommandsIsChecked) {
  Fixture f;
  std::string targets;
  // Targets t0 to t199 fill the first 200 commands. They also replace the fixture's root `test`
  // target, which leaves the one in `web` as the single check expected below.
  for (int i = 0; i < 200; ++i) targets += "t" + std::to_string(i) + ":\n\t@true\n";
  f.repo.Write("Makefile", targets);
  f.repo.Write("web/Makefile", "test:\n\t@echo ran-the-web-tests\n");
  f.repo.Write("web/a.txt", "one\n");
  f.repo.Commit("modules");
  auto rv = f.reviews("{\"summary\":\"fine\",\"findings\":[]}");
  f.repo.Write("web/a.txt", "two\n");
  auto done = waitDone(rv->startReview(f.repo.path(), "working", false));
  EXPECT_EQ(done.Stage, "done") << done.Note << done.Error;
  EXPECT_TRUE(done.Uncovered.empty()) << base::Join(done.Uncovered, ", ");
  ASSERT_EQ(done.Harness.size(), 1u);
  // A check of a module in a subfolder carries the folder as a prefix; one at the root is plain
  // `make test`.
  EXPECT_EQ(done.Harness[0].Name, "web: make test");
  EXPECT_TRUE(base::Contains(done.Harness[0].Tail, "ran-the-web-tests"));
}

TEST(Review, EndingsWithoutAnAnswer) {
  Fixture f;
  {
    // The block ends this Reviews, and with it its tasks, before the script is rewritten with
    // another answer below.
    auto rv = f.reviews("I think it is fine.");
    f.repo.Write("a.txt", "changed\n");
    auto prose = waitDone(rv->startReview(f.repo.path(), "working", false));
    EXPECT_EQ(prose.Stage, "done");
    // Prose without a JSON object is turned down, whereas `Sure: {...}` in the first test passes
    // with its leading words. The review still counts as done, because its checks have finished.
    EXPECT_EQ(prose.Note, "checks are done; QOR did not answer: the model answered with prose instead of a review");
    EXPECT_EQ(prose.Answer, "");
  }
  // Only staged changes: nothing to review.
  f.repo.Git({"add", "a.txt"});
  auto rv = f.reviews("{}");
  auto empty = waitDone(rv->startReview(f.repo.path(), "working", false));
  EXPECT_EQ(empty.Stage, "done");
  EXPECT_EQ(empty.Note, "nothing to review — the diff is empty");
  // An empty diff ends the review before any check is started.
  EXPECT_TRUE(empty.Harness.empty());
  // A branch without an upstream fails with git's message.
  auto branch = waitDone(rv->startReview(f.repo.path(), "branch", false));
  EXPECT_EQ(branch.Stage, "failed");
  EXPECT_TRUE(base::Contains(branch.Error, "upstream")) << branch.Error;
  EXPECT_EQ(branch.Note, "");

  Reviews none(Options{.runs = f.runs, .claudeBin = "  "});
  // Differs from the staged `changed`, so the working copy has an unstaged diff again and the
  // review gets past the empty-diff ending.
  f.repo.Write("a.txt", "again\n");
  auto no_cli = waitDone(none.startReview(f.repo.path(), "working", false));
  EXPECT_EQ(no_cli.Note, "checks are done; QOR did not answer: no claude CLI on this machine");
}

TEST(Review, CancelDuringChecksStops) {
  Fixture f;
  // The sleep holds the review in its first check long enough to be cancelled there; `test` must
  // then never start.
  f.repo.Write("Makefile", "vet:\n\t@sleep 5\ntest:\n\t@echo t\n");
  f.repo.Commit("slow");
  f.repo.Write("a.txt", "x\n");
  auto rv = f.reviews("{\"summary\":\"s\"}");
  auto live = rv->startReview(f.repo.path(), "working", false);
  testutil::Eventually([&] { return live->snapshot().Note == "running make vet…"; });
  // Stops the test if the wait ran out, since a cancel outside the check would prove something
  // else.
  ASSERT_EQ(live->snapshot().Note, "running make vet…");
  live->cancel();
  auto done = waitDone(live);
  EXPECT_EQ(done.Stage, "stopped");
  EXPECT_EQ(done.Note, "stopped");
  // The interrupted check is still recorded, with exit code -1 and not OK, and no entry for `make
  // test` follows it.
  ASSERT_EQ(done.Harness.size(), 1u);
  EXPECT_EQ(done.Harness[0].ExitCode, -1);
  EXPECT_FALSE(done.Harness[0].OK);
  // The script run of the check under way is cancelled by nobody here.
  for (const auto& run : f.runs->List()) (void)f.runs->Cancel(run.ID);
}

TEST(Review, RegistryKeepsTwentyNewestFirst) {
  testutil::TempDir plain;
  // Options without a run registry are enough here: the folder is no git repository, so each
  // review fails at its diff, before a check would need the registry.
  Reviews rv(Options{});
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) ids.push_back(rv.startReview(plain.path(), "working", false)->snapshot().ID);
  // 21 starts against a limit of 20 push out the first one. The starts do not wait for each other,
  // so a review may leave the registry while it is still running.
  EXPECT_EQ(rv.get(ids[0]), nullptr);
  ASSERT_NE(rv.get(ids[20]), nullptr);
  auto all = rv.list();
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all[0].ID, ids[20]);
  EXPECT_EQ(waitDone(rv.get(ids[20])).Stage, "failed");
}

TEST(Review, JSONLeavesOutEmptyFields) {
  // Designated initializers have to follow the order in which Review declares its fields, hence
  // Trigger after StartedAt.
  Review r{.ID = "rev_1", .Scope = "working", .Stage = "diff", .Note = "reading the diff…", .StartedAt = 5,
           .Trigger = "human"};
  // `harness` and `violations` stay as empty arrays, so a client can loop over them without a
  // test; zero numbers and other empty fields are dropped.
  EXPECT_EQ(base::Marshal(ToJSON(r)),
            "{\"id\":\"rev_1\",\"scope\":\"working\",\"stage\":\"diff\",\"note\":\"reading the diff…\",\"harness\":[],"
            "\"violations\":[],\"startedAt\":5,\"trigger\":\"human\"}");
}

TEST(Review, AfterPush) {
  Fixture f;
  testutil::TempDir remote;
  f.repo.Git({"init", "-q", "--bare", remote.path()});
  f.repo.Git({"remote", "add", "origin", remote.path()});
  // `-u` sets the upstream a branch review compares with. Right after this push the two are equal,
  // which gives the empty diff expected further down.
  f.repo.Git({"push", "-q", "-u", "origin", "HEAD"});
  auto rv = f.reviews("{\"summary\":\"s\"}");
  rv->reviewAfterPush(f.repo.path());
  EXPECT_TRUE(rv->list().empty());  // the settings do not ask for it

  ASSERT_TRUE(base::MkdirAll(f.repo.path() + "/.quorvel", 0755));
  f.repo.Write(".quorvel/review.json", "{\"onPush\":true}\n");
  rv->reviewAfterPush(f.repo.path());
  auto all = rv->list();
  ASSERT_EQ(all.size(), 1u);
  const std::string head = f.repo.Git({"rev-parse", "HEAD"});
  auto done = waitDone(rv->get(all[0].ID));
  EXPECT_EQ(done.Trigger, "push");
  EXPECT_EQ(done.Head, head);
  EXPECT_EQ(done.Scope, "branch");
  EXPECT_EQ(done.Note, "nothing to review — the diff is empty");
  EXPECT_TRUE(rv->reviewedHead(head));
  // Head is empty by default in a record, so an empty commit must not match and pass for reviewed.
  EXPECT_FALSE(rv->reviewedHead(""));
  // The same commit again: no second review.
  rv->reviewAfterPush(f.repo.path());
  EXPECT_EQ(rv->list().size(), 1u);

  // Two pushes of a new commit at once start one review between them.
  f.repo.Write("a.txt", "two\n");
  f.repo.Commit("second");
  // The first call to get in starts the review; the other three find it running or find HEAD
  // covered by it. The list grows from 1 to 2, not to 5.
  testutil::AllAtOnce(4, [&](int) { rv->reviewAfterPush(f.repo.path()); });
  all = rv->list();
  ASSERT_EQ(all.size(), 2u);
  (void)waitDone(rv->get(all[0].ID));

  // A review under way anywhere holds the review after a push back.
  f.repo.Write("Makefile", "test:\n\t@sleep 3\n");
  f.repo.Commit("next");
  // No push review covers this new HEAD and the earlier ones have ended, so the running review is
  // the only thing that can hold the next call back: 2 kept plus this one make 3.
  auto busy = rv->startReview(f.repo.path(), "branch", false);
  rv->reviewAfterPush(f.repo.path());
  EXPECT_EQ(rv->list().size(), 3u);
  busy->cancel();
  (void)waitDone(busy);
}

TEST(Review, Handlers) {
  Fixture f;
  auto rv = f.reviews("{\"summary\":\"s\"}");
  // Calls the handler directly, without a router, and so passes the folder that would otherwise
  // have been resolved from the workspace.
  const auto create = [&](const std::string& body) {
    net::Request r("POST", "/workspaces/w1/git/review");
    r.SetBody(body);
    net::ResponseRecorder w;
    rv->handleReviewCreate(w, r, f.repo.path());
    return std::pair{w.Code(), w.Body()};
  };
  EXPECT_EQ(create("nope"), (std::pair<int, std::string>{
                                400, "{\"error\":\"bad_request\",\"message\":\"invalid JSON body\"}\n"}));
  // Scope names are case-sensitive.
  EXPECT_TRUE(base::Contains(create("{\"scope\":\"Working\"}").second, "scope must be working, branch or pull"));
  EXPECT_TRUE(base::Contains(create("{\"scope\":\"pull\",\"number\":0}").second,
                             "scope pull needs the number of a pull request"));
  auto made = create("{}");
  EXPECT_EQ(made.first, 201);
  auto j = base::Unmarshal(made.second);
  ASSERT_TRUE(j);
  // A body without a scope means a review of the working copy.
  EXPECT_EQ(j->value("scope", std::string()), "working");
  const std::string id = j->value("id", std::string());

  net::Request g("GET", "/workspaces/w1/git/review/" + id);
  // Sets by hand the path value the handler reads, as no router has matched the path.
  g.SetPathValue("rid", id);
  net::ResponseRecorder gw;
  rv->handleReviewGet(gw, g);
  EXPECT_EQ(gw.Code(), 200);
  net::Request missing("POST", "/workspaces/w1/git/review/x/cancel");
  missing.SetPathValue("rid", "x");
  net::ResponseRecorder mw;
  rv->handleReviewCancel(mw, missing);
  EXPECT_EQ(mw.Code(), 404);
  (void)waitDone(rv->get(id));

  // A pull review of a repository without a remote fails with the forge's word.
  auto pull = create("{\"scope\":\"pull\",\"number\":3}");
  // Creation succeeds even though the review is bound to fail: the missing remote is found by the
  // background task and shows up in Stage and Error, not in the HTTP status.
  ASSERT_EQ(pull.first, 201);
  EXPECT_TRUE(base::Contains(pull.second, "reading the diff of #3…")) << pull.second;
  auto pj = base::Unmarshal(pull.second);
  auto pdone = waitDone(rv->get(pj->value("id", std::string())));
  EXPECT_EQ(pdone.Stage, "failed");
  EXPECT_EQ(pdone.Error, "this repository has no remote");
  EXPECT_TRUE(pdone.Harness.empty());
}

TEST(PullDiff, AsksForTheDiffAndReadsStatuses) {
  testutil::RecordingServer server;
  server.Answer(200, "+++ b/x\n@@ -0,0 +1 @@\n+y\n");
  const std::string api = server.URL("");
  auto diff = pullDiff(Context::Background(), "tok", "o", "r", api, 12);
  ASSERT_TRUE(diff) << diff.error().Message();
  // The `+++ b/x` header also begins with a plus but is not counted; only `+y` is an added line.
  EXPECT_EQ(addedLines(*diff).size(), 1u);
  {
    std::vector<std::string> got;
    for (const auto& r : server.Requests()) {
      got.push_back(r.method + " " + r.path + " " + r.header.Get("Authorization") + " " + r.header.Get("Accept") + " " +
                    r.header.Get("X-GitHub-Api-Version"));
    }
    // One request is enough for the diff; its joined string checks method, path, token and headers
    // in a single comparison.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "GET /repos/o/r/pulls/12 Bearer tok application/vnd.github.diff 2022-11-28");
  }
  server.Answer(404, "no");
  auto missing = pullDiff(Context::Background(), "tok", "o", "r", api, 12);
  ASSERT_FALSE(missing);
  // The error is built from the status and the pull request's number; the server's body `no` is
  // not part of it.
  EXPECT_EQ(missing.error().Message(), "GitHub answered 404 for the diff of #12");
}

}  // namespace
}  // namespace qvl::review
