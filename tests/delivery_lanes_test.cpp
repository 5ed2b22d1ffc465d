// The delivery routes of the built runner against a control plane played
// on loopback: the lanes formed from the board's cards, the delivery feed,
// a real working copy and its QA proofs; the report with the gaps of each
// source (a machine that is not signed in, a board that answers 404, a
// feed that fails, a control plane slower than the gathering's deadline,
// no working copy), the workspace refusals, and the dispatch and CI board,
// which this runner has no adapter for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/delivery/delivery/forgejo_tables_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> gapsOf(const base::Json& report) {
  std::vector<std::string> out;
  if (const base::Json* g = report.find("gaps"); g != nullptr && g->is_array()) {
    for (const auto& v : g->as_array()) out.push_back(v.as_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The lanes report of `query`.
net::ClientResponse lanes(const e2e::RunnerProcess& runner, const std::string& query) {
  return e2e::Call(runner, "t", "GET", "/delivery/lanes" + query);
}

std::string gitOut(const std::string& dir, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.argv = {"git"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  cmd.timeout = 30s;
  auto out = proc::Run(Context::Background(), cmd);
  return out ? base::TrimSpace(out->out) : "";
}

// The control plane: the board and the feed answer by mode.
struct Plane {
  std::atomic<int> mode{0};  // 0: board 404, feed 500; 1: both slow; 2: `cards` and `feed`
  std::string cards, feed;
  std::atomic<size_t> bodySize{0};
  std::atomic<bool> stop{false};
  e2e::Recorded<std::string> seen;
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    seen.Add(r.Method() + " " + r.RawPath() + "?" + r.RawQuery() + " agent=" + r.Header().Get("X-QVL-Agent"));
    if (r.Method() == "POST") {
      if (auto b = r.ReadBody(1 << 20)) bodySize = b->size();
    }
    if (mode == 1) {
      // Slower than any gathering waits: held until the runner goes away
      // (or the test ends).
      for (int i = 0; i < 3000 && !r.Context().Done() && !stop; ++i) std::this_thread::sleep_for(10ms);
      return;
    }
    const bool board = base::HasPrefix(r.Path(), "/api/board/");
    w.Header().Set("Content-Type", "application/json");
    if (mode == 2) {
      w.WriteHeader(200);
      (void)w.Write(board ? cards : feed);
      return;
    }
    w.WriteHeader(board ? 404 : 500);
    (void)w.Write("{}");
  }};
  ~Plane() { stop = true; }
};

TEST(DeliveryLanes, TheReportNamesWhatItCouldNotRead) {
  Plane plane;
  testutil::TempDir home("delivery-lanes-");
  ASSERT_TRUE(base::MkdirAll(home.sub("ws/w1"), 0755));
  e2e::RunnerProcess runner(e2e::OnControlPlane(home, plane.server.URL("")));
  ASSERT_TRUE(runner.WaitHealthy());

  // No working copy: the board's 404 and the feed's failure are gaps.
  auto r = lanes(runner, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  base::Json report = e2e::ParseJson(r.body);
  EXPECT_EQ(gapsOf(report), (std::vector<std::string>{"cards: the board answered 404",
                                                      "feed: the delivery feed answered 500",
                                                      "git: no working copy given"}));
  EXPECT_EQ(report["wipLimit"].as_int(), 8);
  EXPECT_EQ(base::Marshal(report["lanes"]), "[]");
  EXPECT_EQ(base::Marshal(report["unlinked"]), "[]");
  {
    auto seen = plane.seen.All();
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /api/board/board:tasks-qvl/cards?since=0 agent=qvl-tasks",
                                              "GET /api/delivery/runs?limit=100 agent=qvl-tasks"}));
  }

  // A workspace that is no git copy: git's own failure is the gap; the
  // refusals of the workspace id.
  report = e2e::ParseJson(lanes(runner, "?workspace=w1&card=qvl-12").body);
  std::vector<std::string> gaps = gapsOf(report);
  ASSERT_EQ(gaps.size(), 3u);
  EXPECT_TRUE(base::HasPrefix(gaps[2], "git: git for-each-ref: ")) << gaps[2];
  gaps.pop_back();
  EXPECT_EQ(gaps, (std::vector<std::string>{"cards: the board answered 404", "feed: the delivery feed answered 500"}));
  auto bad = e2e::Call(runner, "t", "GET", "/delivery/lanes?workspace=..");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(e2e::ParseJson(bad.body)["error"].as_string(), "bad_request");
  auto missing = e2e::Call(runner, "t", "GET", "/delivery/lanes?workspace=nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"not_found\",\"message\":\"workspace not found\"}\n");

  // A control plane that does not answer in time.
  plane.mode = 1;
  r = e2e::Call(runner, "t", "GET", "/delivery/lanes?workspace=w1");
  ASSERT_EQ(r.status, 200) << r.body;
  gaps = gapsOf(e2e::ParseJson(r.body));
  ASSERT_EQ(gaps.size(), 3u) << r.body;
  EXPECT_TRUE(base::HasPrefix(gaps[2], "git: git for-each-ref: ")) << gaps[2];
  gaps.pop_back();
  EXPECT_EQ(gaps, (std::vector<std::string>{"cards: did not answer within 1.5s", "feed: did not answer within 1.5s"}));
  plane.stop = true;

  // The seen questions go to the control plane, a check cut at 256 KiB.
  plane.mode = 2;
  plane.feed = "{}";
  auto seen = e2e::Call(runner, "t", "POST", "/seen/check", std::string(300000, 'q'));
  EXPECT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(plane.bodySize.load(), 262144u);
  EXPECT_EQ(e2e::Call(runner, "t", "GET", "/seen/unseen").status, 200);
  EXPECT_EQ(plane.seen.All().back(), "GET /api/seen/unseen? agent=");

  // No delivery adapter and no build server on this runner.
  auto dispatch = e2e::Call(runner, "t", "POST", "/delivery/dispatch", R"({"kind":"ci"})");
  EXPECT_EQ(dispatch.status, 503);
  EXPECT_EQ(e2e::ParseJson(dispatch.body)["error"].as_string(), "delivery_unconfigured");
  auto ci = e2e::Call(runner, "t", "GET", "/delivery/ci?sha=abc&sha=def");
  EXPECT_EQ(ci.status, 503);
  EXPECT_EQ(ci.body,
            "{\"error\":\"ci_board_unconfigured\",\"message\":\"this machine does not run the build server\"}\n");
}

TEST(DeliveryLanes, LanesFormFromTheBoardTheFeedTheCopyAndItsProofs) {
  Plane plane;
  testutil::TempDir home("delivery-lanes-form-");
  const std::string origin = home.sub("origin.git"), copy = home.sub("ws/w1");
  ASSERT_TRUE(base::MkdirAll(origin, 0755));
  ASSERT_TRUE(base::MkdirAll(copy, 0755));
  e2e::Git(origin, {"init", "-q", "--bare", "-b", "main"});
  e2e::CommitFirst(copy, {{"a.txt", "1\n"}});
  e2e::Git(copy, {"checkout", "-q", "-b", "dev"});
  // QVL-13 was merged into dev by its pull request.
  e2e::Git(copy, {"checkout", "-q", "-b", "task/QVL-13"});
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/b.txt", "2\n", 0644));
  e2e::Git(copy, {"add", "-A"});
  e2e::Git(copy, {"commit", "-q", "-m", "signup"});
  e2e::Git(copy, {"checkout", "-q", "dev"});
  e2e::Git(copy, {"merge", "-q", "--no-ff", "-m", "Merge pull request #5 from me/task/QVL-13", "task/QVL-13"});
  const std::string devHead = gitOut(copy, {"rev-parse", "HEAD"});
  // QVL-12 is pushed and not merged; a spike has no task.
  e2e::Git(copy, {"checkout", "-q", "-b", "task/QVL-12-login"});
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/c.txt", "3\n", 0644));
  e2e::Git(copy, {"add", "-A"});
  e2e::Git(copy, {"commit", "-q", "-m", "login"});
  e2e::Git(copy, {"checkout", "-q", "-b", "spike"});
  e2e::Git(copy, {"remote", "add", "origin", origin});
  e2e::Git(copy, {"push", "-q", "origin", "dev", "task/QVL-12-login", "spike"});
  e2e::Git(copy, {"fetch", "-q", "origin"});
  const std::string loginHead = gitOut(copy, {"rev-parse", "task/QVL-12-login"});
  ASSERT_TRUE(base::MkdirAll(copy + "/.quorvel/qa/proofs/p1", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/qa/proofs/p1/proof.json",
                                    R"({"id":"p1","verdict":"passed","finishedAt":4102444800000,"attached":[{"to":"card:qvl-13"}]})",
                                    0644));

  plane.cards = R"({"cards":[{"key":"QVL-12","title":"Login","columnId":"board:doing","createdAt":1},)"
                R"({"key":"qvl-13","title":"Signup","columnId":"board:done"},{"key":"not a key"}]})";
  plane.feed = R"({"runs":[{"environment":"ci","branch":"task/QVL-12-login","revision":")" + loginHead +
               R"(","status":"failed","steps":[{"name":"test","status":"failed","detail":"=== RUN TestLogin\nFAIL TestLogin: expected 1 received 2"}]},)"
               R"({"environment":"prod","revision":")" + devHead + R"(","status":"ok","finished_at":"2030-01-01 00:00:00"}]})";
  plane.mode = 2;
  e2e::RunnerProcess runner(e2e::OnControlPlane(home, plane.server.URL("")));
  ASSERT_TRUE(runner.WaitHealthy());

  auto r = lanes(runner, "?workspace=w1");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json report = e2e::ParseJson(r.body);
  EXPECT_EQ(gapsOf(report), std::vector<std::string>{}) << r.body;
  ASSERT_EQ(report["lanes"].size(), 2u) << r.body;
  const base::Json& login = report["lanes"][0];
  EXPECT_EQ(login["key"].as_string(), "QVL-12");
  EXPECT_EQ(login["branch"].as_string(), "task/QVL-12-login");
  EXPECT_EQ(login["current"].as_string(), "CI");
  EXPECT_EQ(login["status"].as_string(), "red");
  EXPECT_EQ(login["reason"].as_string(), "job test: FAIL TestLogin: expected 1 received 2");
  EXPECT_TRUE(login["open"].as_bool());
  const base::Json& signup = report["lanes"][1];
  EXPECT_EQ(signup["key"].as_string(), "QVL-13");
  EXPECT_EQ(signup["pr"].as_int(), 5);
  EXPECT_EQ(signup["status"].as_string(), "done") << r.body;
  EXPECT_EQ(signup["stages"][4]["note"].as_string(), "production " + devHead.substr(0, 7));
  EXPECT_EQ(signup["stages"][5]["note"].as_string(), "proof p1");
  EXPECT_EQ(report["wip"].as_int(), 1);
  ASSERT_EQ(report["unlinked"].size(), 1u) << r.body;
  EXPECT_EQ(report["unlinked"][0]["branch"].as_string(), "spike");

  // One card: its lane alone, no unlinked branches.
  report = e2e::ParseJson(lanes(runner, "?workspace=w1&card=qvl-13").body);
  ASSERT_EQ(report["lanes"].size(), 1u);
  EXPECT_EQ(report["lanes"][0]["key"].as_string(), "QVL-13");
  EXPECT_EQ(base::Marshal(report["unlinked"]), "[]");
}

// The self-hosted build server: its board read through `docker exec`
// (played by a script that runs sqlite3 over a small database of its
// tables) and a dispatch to its workflow (played on loopback).
TEST(DeliveryLanes, TheBuildServerBoardAndDispatch) {
  testutil::TempDir home("delivery-forgejo-");
  const std::string db = home.sub("gitea.db");
  {
    proc::Command cmd;
    cmd.argv = {"sqlite3", db};
    cmd.stdin_data = std::string(delivery::testing::kForgejoTables) + R"(
INSERT INTO "user" VALUES (1, 'me');
INSERT INTO repository VALUES (10, 1, 'app');
INSERT INTO branch VALUES (1, 10, 'dev', 'abcdef1234', 0);
INSERT INTO action_run VALUES (100, 10, 7, 'refs/heads/dev', 'abcdef1234', 'push', 'ci.yml', 6, 1, 2, 0, 'ci', 1);
)";
    cmd.timeout = 30s;
    auto out = proc::Run(Context::Background(), cmd);
    ASSERT_TRUE(out && out->exit_code == 0);
  }
  // docker exec -i <container> sqlite3 -bail <uri>: the statement on stdin.
  ASSERT_TRUE(base::MkdirAll(home.sub("bin"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("bin/docker"),
                                    "#!/bin/sh\n[ \"$1 $2 $3 $4 $5\" = \"exec -i forge sqlite3 -bail\" ] || exit 9\n"
                                    "[ \"$6\" = \"file:/data/db.sqlite?immutable=1\" ] || exit 8\n"
                                    "exec sqlite3 -bail " + db + "\n",
                                    0755));
  e2e::Recorded<std::string> dispatched;
  net::testing::TestServer forgejo([&](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 16);
    dispatched.Add(r.Path() + " " + r.Header().Get("Authorization") + " " + (body ? *body : ""));
    w.WriteHeader(204);
  });
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(),
      .token = "t",
      .env = {"PATH=" + home.sub("bin") + ":/usr/bin:/bin", "FORGEJO_REPOSITORY=me/app", "FORGEJO_CONTAINER=forge",
              "FORGEJO_DB=/data/db.sqlite", "FORGEJO_API_TOKEN=fj-secret", "FORGEJO_URL=" + forgejo.URL(""),
              "QUORVEL_FORGEJO_PUBLIC=http://forge.example"},
      .pipe_stderr = true});
  ASSERT_TRUE(runner.WaitHealthy());

  auto ci = e2e::Call(runner, "t", "GET", "/delivery/ci?sha=ABCDEF1");
  ASSERT_EQ(ci.status, 200) << ci.body;
  base::Json board = e2e::ParseJson(ci.body);
  EXPECT_EQ(base::Marshal(board["branches"]), R"([{"name":"dev","sha":"abcdef1234"}])");
  EXPECT_EQ(board["public"].as_string(), "http://forge.example/me/app");
  ASSERT_EQ(board["runs"].size(), 1u) << ci.body;
  EXPECT_EQ(board["runs"][0]["actor"].as_string(), "me");

  auto d = e2e::Call(runner, "t", "POST", "/delivery/dispatch", R"({"kind":"deploy","environment":"staging"})");
  ASSERT_EQ(d.status, 202) << d.body;
  EXPECT_EQ(d.body, "{\"queued\":true,\"kind\":\"deploy\",\"environment\":\"staging\",\"sha\":\"\"}\n");
  EXPECT_EQ(dispatched.All(), (std::vector<std::string>{
                                  "/api/v1/repos/me/app/actions/workflows/ci.yml/dispatches token fj-secret "
                                  R"({"ref":"staging","inputs":{"action":"deploy","environment":"staging"}})"}));
  auto bad = e2e::Call(runner, "t", "POST", "/delivery/dispatch", R"({"kind":"promote","environment":"staging","sha":"abcdef1"})");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.body, "{\"error\":\"dispatch_failed\",\"message\":\"promotion is not configured on this node\"}\n");
  (void)runner.child().Signal(SIGTERM);
  const std::string log = runner.DrainStderr();
  EXPECT_TRUE(base::Contains(log, "delivery: self-hosted adapter enabled (forgejo true, promote false)")) << log;
  EXPECT_TRUE(base::Contains(log, "delivery: CI board enabled for me/app")) << log;
  EXPECT_FALSE(base::Contains(log, "fj-secret"));
}

// A workspace's QA view (its configuration, scenarios and problems) and
// the saving of a recorded scenario.
TEST(DeliveryQA, AWorkspacesViewAndASavedScenario) {
  testutil::TempDir home("delivery-qa-");
  const std::string copy = home.sub("ws/w1");
  ASSERT_TRUE(base::MkdirAll(copy + "/.quorvel/qa/scenarios", 0755));
  ASSERT_TRUE(base::MkdirAll(copy + "/qa/bin", 0755));
  ASSERT_TRUE(base::MkdirAll(home.sub("ws/w2"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/qa/bin/qa.ts", "//\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/qa.yaml",
                                    "envs:\n  staging:\n    url: https://staging.example\n    readonly: true\n"
                                    "  local:\n    url: http://localhost:3000\n    start: pnpm dev\n",
                                    0644));
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/qa/scenarios/login.json",
                                    R"({"version":2,"title":"Login","steps":[{"goto":"/"},{"see":"Welcome"}]})", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/qa/scenarios/broken.json", "{", 0644));
  e2e::RunnerProcess runner(
      e2e::RunnerOptions{.home = home.path(), .token = "t", .env = {"WORKSPACES_DIR=" + home.sub("ws")}});
  ASSERT_TRUE(runner.WaitHealthy());

  auto r = e2e::Call(runner, "t", "GET", "/workspaces/w1/qa");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json j = e2e::ParseJson(r.body);
  EXPECT_TRUE(j["configured"].as_bool());
  EXPECT_TRUE(j["playwrightLayer"].as_bool());
  EXPECT_EQ(base::Marshal(j["envs"]),
            R"([{"name":"local","url":"http://localhost:3000","start":"pnpm dev"},{"name":"staging","url":"https://staging.example","readonly":true}])");
  EXPECT_EQ(base::Marshal(j["scenarios"]),
            R"([{"file":".quorvel/qa/scenarios/login.json","title":"Login","envs":["local"],"steps":2,"checks":1}])");
  ASSERT_EQ(j["problems"].size(), 1u) << r.body;
  EXPECT_TRUE(base::HasPrefix(j["problems"][0].as_string(), ".quorvel/qa/scenarios/broken.json: ")) << r.body;
  // A workspace without QA files.
  EXPECT_EQ(e2e::Call(runner, "t", "GET", "/workspaces/w2/qa").body,
            "{\"configured\":false,\"envs\":[],\"scenarios\":[],\"problems\":[]}\n");

  auto saved = e2e::Call(runner, "t", "POST", "/workspaces/w2/qa/scenarios",
                         R"({"title":"Buy a hat","steps":[{"goto":"/shop"},{"see":"Hat"},{"click":{"text":"Buy"}}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  j = e2e::ParseJson(saved.body);
  EXPECT_EQ(j["steps"].as_int(), 3);
  const std::string path = j["path"].as_string();
  EXPECT_TRUE(base::HasPrefix(path, ".quorvel/qa/scenarios/")) << path;
  EXPECT_TRUE(base::HasSuffix(path, "-buy-a-hat.json")) << path;
  EXPECT_TRUE(base::Stat(home.sub("ws/w2/" + path)));
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"nope", "body must be JSON"},
      {R"({"title":"x"})", "steps: "},
      {R"({"title":"  ","steps":[{"goto":"/"}]})", "a scenario needs a title: what does it prove?"},
      {R"({"title":"x","steps":[]})", "nothing was recorded: no steps to save"},
  };
  for (const auto& [body, want] : refusals) {
    auto bad = e2e::Call(runner, "t", "POST", "/workspaces/w2/qa/scenarios", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_TRUE(base::HasPrefix(e2e::ParseJson(bad.body)["message"].as_string(), want)) << bad.body;
  }
  // The proofs across the workspaces, newest first.
  ASSERT_TRUE(base::MkdirAll(copy + "/.quorvel/qa/proofs/p1", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      copy + "/.quorvel/qa/proofs/p1/proof.json",
      R"({"version":1,"id":"p1","title":"Login","engine":"qvl","verdict":"passed","finishedAt":1700000000000,)"
      R"("steps":[{"n":1,"label":"goto /","status":"passed","shot":"steps/01.png"},{"n":2,"label":"see","status":"passed"}],)"
      R"("film":"film.webm","dir":".quorvel/qa/proofs/p1","link":{"kind":"file"}})",
      0644));
  auto proofs = e2e::Call(runner, "t", "GET", "/qa/proofs?limit=abc");
  ASSERT_EQ(proofs.status, 200) << proofs.body;
  j = e2e::ParseJson(proofs.body);
  ASSERT_EQ(j["proofs"].size(), 1u) << proofs.body;
  const base::Json& p = j["proofs"][0];
  EXPECT_EQ(p["id"].as_string(), "p1");
  EXPECT_EQ(p["workspace"].as_string(), "w1");
  EXPECT_EQ(p["repo"].as_string(), copy);
  EXPECT_EQ(p["steps"].as_int(), 2);
  EXPECT_EQ(p["lastShot"].as_string(), "/qa/proofs/p1/file/steps/01.png?repo=" + net::QueryEscape(copy));
  EXPECT_EQ(p["film"].as_string(), "/qa/proofs/p1/file/film.webm?repo=" + net::QueryEscape(copy));
  EXPECT_GT(p["updatedAt"].as_int(), 1700000000000);
  EXPECT_EQ(e2e::ParseJson(e2e::Call(runner, "t", "GET", "/qa/proofs?workspace=w2").body)["proofs"].size(), 0u);
  // The files of a proof: whole, by range, and never outside its folder.
  ASSERT_TRUE(base::MkdirAll(copy + "/.quorvel/qa/proofs/p1/steps", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/qa/proofs/p1/index.html", "<h1>proof</h1>", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/qa/proofs/p1/steps/01.png", "\x89PNG\r\n\x1a\nrest", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("secret.txt"), "not yours", 0644));
  ASSERT_EQ(::symlink(home.sub("secret.txt").c_str(), (copy + "/.quorvel/qa/proofs/p1/out.txt").c_str()), 0);
  auto page = e2e::Call(runner, "t", "GET", p["page"].as_string());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h1>proof</h1>");
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  struct RangeCase {
    std::string range;
    int status;
    std::string body, contentRange;
  };
  for (const RangeCase& c : std::vector<RangeCase>{{"bytes=8-", 206, "rest", "bytes 8-11/12"},
                                                   {"bytes=-3", 206, "est", "bytes 9-11/12"},
                                                   {"bytes=0-1", 206, "\x89P", "bytes 0-1/12"},
                                                   {"bytes=20-", 416, "", "bytes */12"},
                                                   {"bytes=0-1,3-4", 416, "", "bytes */12"}}) {
    net::ClientRequest req;
    req.url = runner.Base() + "/qa/proofs/p1/file/steps/01.png";
    req.header.Set("Authorization", "Bearer t");
    req.header.Set("Range", c.range);
    req.timeout = 10s;
    auto part = net::Client().Do(Context::Background(), req);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, c.status) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(part->body, c.body) << c.range;
      EXPECT_EQ(part->header.Get("Content-Type"), "image/png");
    }
    EXPECT_EQ(part->header.Get("Content-Range"), c.contentRange) << c.range;
  }
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"/qa/proofs/p1/file/out.txt", 400},
           // The router sends a path that is not clean to its clean form.
           {"/qa/proofs/p1/file/steps/../index.html", 301},
           {"/qa/proofs/p1/file/steps//01.png", 301},
           {"/qa/proofs/p1/file/missing.png", 404},
           {"/qa/proofs/p1/file/steps", 404},
           {"/qa/proofs/nope/file/index.html", 404}}) {
    // The path goes out as written, ".." and "//" included.
    net::ClientRequest req;
    req.url = runner.Base() + path;
    req.header.Set("Authorization", "Bearer t");
    req.path_as_is = true;
    req.follow_redirects = false;
    req.timeout = 10s;
    auto f = net::Client().Do(Context::Background(), req);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, status) << path << " " << f->body;
    EXPECT_FALSE(base::Contains(f->body, "not yours")) << path;
  }
  // The live show: a frame announced and shown, listed and streamed.
  auto ann = e2e::Call(runner, "t", "POST", "/qa/announce",
                       R"({"repo":")" + copy + R"(/.","proof":"p1","step":1,"show":true,"agent":"claude"})");
  ASSERT_EQ(ann.status, 200) << ann.body;
  j = e2e::ParseJson(ann.body);
  ASSERT_EQ(j["events"].size(), 2u);
  const base::Json& ev = j["events"][0];
  EXPECT_EQ(ev["seq"].as_int(), 1);
  EXPECT_EQ(ev["type"].as_string(), "qa.proof");
  EXPECT_EQ(ev["workspace"].as_string(), "w1");
  EXPECT_EQ(ev["label"].as_string(), "goto /");
  EXPECT_EQ(ev["title"].as_string(), "Login");
  EXPECT_EQ(ev["agent"].as_string(), "claude");
  EXPECT_EQ(ev["shot"].as_string(), "steps/01.png");
  EXPECT_EQ(ev["file"].as_string(), "/qa/proofs/p1/file/steps/01.png?repo=" + net::QueryEscape(copy));
  EXPECT_EQ(j["events"][1]["seq"].as_int(), 2);
  EXPECT_EQ(j["events"][1]["type"].as_string(), "qa.show");
  for (const auto& [body, status] : std::vector<std::pair<std::string, int>>{
           {R"({"repo":"rel/path","proof":"p1"})", 400}, {R"({"repo":"/x","proof":"a/b"})", 400}, {"[", 400},
           {R"({"repo":")" + copy + R"(","proof":"nope"})", 404}}) {
    EXPECT_EQ(e2e::Call(runner, "t", "POST", "/qa/announce", body).status, status) << body;
  }
  j = e2e::ParseJson(e2e::Call(runner, "t", "GET", "/qa/events?since=1").body);
  EXPECT_EQ(j["seq"].as_int(), 2);
  ASSERT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["events"][0]["type"].as_string(), "qa.show");
  j = e2e::ParseJson(e2e::Call(runner, "t", "GET", "/qa/show").body);
  EXPECT_EQ(j["seq"].as_int(), 2);
  EXPECT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(e2e::ParseJson(e2e::Call(runner, "t", "GET", "/qa/events?since=99").body)["events"].size(), 0u);
  {
    net::ClientRequest req;
    req.url = runner.Base() + "/qa/events/stream?since=0";
    req.header.Set("Authorization", "Bearer t");
    req.timeout = 10s;
    std::string got;
    req.on_body = [&got](std::string_view chunk) {
      got.append(chunk);
      return !base::Contains(got, "id: 2\n");
    };
    (void)net::Client().Do(Context::Background(), req);
    EXPECT_TRUE(base::HasPrefix(got, "retry: 3000\n: ready\n\nid: 1\ndata: {\"seq\":1,\"type\":\"qa.proof\"")) << got;
    EXPECT_TRUE(base::Contains(got, "id: 2\ndata: {\"seq\":2,\"type\":\"qa.show\"")) << got;
  }
  // A repository that is no workspace becomes a proof root once announced.
  const std::string other = home.sub("elsewhere");
  ASSERT_TRUE(base::MkdirAll(other + "/.quorvel/qa/proofs/p9", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(other + "/.quorvel/qa/proofs/p9/proof.json",
                                    R"({"version":1,"id":"p9","title":"Other","verdict":"failed","dir":".quorvel/qa/proofs/p9"})",
                                    0644));
  ann = e2e::Call(runner, "t", "POST", "/qa/announce", R"({"repo":")" + other + R"(","proof":"p9","step":4})");
  ASSERT_EQ(ann.status, 200) << ann.body;
  EXPECT_FALSE(e2e::ParseJson(ann.body)["events"][0].contains("workspace"));
  EXPECT_FALSE(e2e::ParseJson(ann.body)["events"][0].contains("shot"));
  EXPECT_EQ(e2e::ParseJson(e2e::Call(runner, "t", "GET", "/qa/proofs").body)["proofs"].size(), 2u);
}

TEST(DeliveryLanes, AMachineThatIsNotSignedInSaysSo) {
  Plane plane;
  testutil::TempDir home("delivery-lanes-nolink-");
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(), .token = "t", .env = {"QUORVEL_CONTROL_URL=" + plane.server.URL("")}});
  ASSERT_TRUE(runner.WaitHealthy());
  auto r = lanes(runner, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      gapsOf(e2e::ParseJson(r.body)),
      (std::vector<std::string>{"cards: this machine is not signed in (qvl login)",
                                "feed: this machine is not signed in (qvl login)", "git: no working copy given"}));
  EXPECT_TRUE(plane.seen.All().empty());
}

}  // namespace
}  // namespace qvl
