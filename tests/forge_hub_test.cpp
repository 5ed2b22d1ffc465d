// The forge hub of the built runner against a loopback HTTPS forge playing
// the public GitHub (under a CA the test makes, named by the forge
// settings): accounts added by token, listed with the lending state the
// control plane (played on loopback) gives, made default, removed; the
// repositories an account and the machine see; the Actions view of a
// workspace's repository with the routes' own input checks; and the apps
// flow from a clone through Debian's git to the status of a phase its
// script ran. The token shows in no answer and no line of the runner's log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/forge/forge/json_forge_test.hpp"
#include "runner/internal/forge/forge/tls_forge_test.hpp"
#include "tests/e2e_support.hpp"
#include "tests/forge_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using forge::testing::JsonForge;
using forge::testing::Reply;
using forge::testing::SeenRequest;

constexpr std::string_view kToken = "ghp_hubE2eSecretToken0123456789abc";
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

struct Runner : e2e::ForgeRunner {
  Runner(const std::string& prefix, std::vector<std::string> env, const std::string& home_name = "")
      : ForgeRunner(prefix, kToken, 90s, std::move(env), home_name) {}
  // The code of an error answer, checked against its status.
  std::string Code(const std::string& method, const std::string& path, int status) {
    return Code(method, path, "", status);
  }
  std::string Code(const std::string& method, const std::string& path, std::string body, int status) {
    auto r = Do(method, path, std::move(body));
    EXPECT_EQ(r.status, status) << method << " " << path << " " << r.body;
    return e2e::ParseJson(r.body)["error"].as_string();
  }
};

// GitHub's user, repository and Actions endpoints as the hub asks them.
struct GitHub {
  std::atomic<bool> refuseRepos{false};
  Reply operator()(const SeenRequest& r) const {
    const std::string& t = r.target;
    if (r.header("authorization") != "Bearer " + std::string(kToken)) return Reply::Of(401, "{}");
    if (t == "/api/user") {
      return Reply::Of(200, R"({"id":9,"login":"ann","name":"Ann"})", {{"X-OAuth-Scopes", " read:org , "}});
    }
    if (base::HasPrefix(t, "/api/user/repos?")) {
      if (refuseRepos) return Reply::Of(401, "{}");
      return Reply::Of(200, R"([{"full_name":"ann/tool","name":"tool","owner":{"login":"ann"},"private":true},)"
                            R"({"full_name":"ann/site","name":"site","owner":{"login":"ann"}}])");
    }
    if (base::HasPrefix(t, "/api/user/")) return Reply::Of(200, "[]");
    if (base::HasPrefix(t, "/api/repos/owner/repo/actions/runs?per_page=30")) {
      return Reply::Of(200, R"({"workflow_runs":[{"id":7,"run_number":3,"name":"ci","head_branch":"feat/x y",)"
                            R"("status":"completed","conclusion":"failure","head_commit":{"message":"Fix\nbody"}}]})");
    }
    if (t == "/api/repos/owner/repo/actions/runs/7/jobs?per_page=50") {
      return Reply::Of(200, R"({"jobs":[{"id":11,"name":"build","steps":[{"number":1,"name":"checkout"}]}]})");
    }
    if (t == "/api/repos/owner/repo/actions/runs/7/rerun-failed-jobs" && r.method == "POST") {
      return Reply::Of(201, "{}");
    }
    if (t == "/api/repos/owner/repo/commits/" + kSha + "/check-runs?per_page=100") {
      return Reply::Of(200, R"({"check_runs":[{"id":21,"name":"build","status":"completed","conclusion":"success",)"
                            R"("html_url":"","details_url":"https://ci.example/21","app":{"slug":"github-actions"}}]})");
    }
    if (t == "/api/repos/owner/repo/commits/" + kSha + "/status") {
      return Reply::Of(200, R"({"statuses":[{"id":31,"context":"deploy","state":"pending","updated_at":"u"}]})");
    }
    if (t == "/api/repos/owner/repo/actions/jobs/11/logs") return Reply::Of(200, "step one\nstep two\n");
    if (t == "/api/graphql" && r.method == "POST") {
      auto q = base::Unmarshal(r.body);
      if (!q || (*q)["variables"]["owner"].as_string() != "owner" || (*q)["variables"]["n"].as_int() != 30) {
        return Reply::Of(200, R"({"errors":[{"message":"bad variables"},{"message":"again"}]})");
      }
      return Reply::Of(200, R"({"data":{"repository":{"defaultBranchRef":{"name":"main"},"pullRequests":{"nodes":[)"
                            R"({"number":4,"title":"Fix","isDraft":false,"url":"https://web/owner/repo/pull/4",)"
                            R"("headRefName":"fix","baseRefName":"main","updatedAt":"u","mergeable":"CONFLICTING",)"
                            R"("reviewDecision":"CHANGES_REQUESTED","author":{"login":"bob"},)"
                            R"("headRepository":{"nameWithOwner":"bob/repo"},"comments":{"totalCount":2},)"
                            R"("reviewRequests":{"nodes":[{"requestedReviewer":{}},{"requestedReviewer":{"login":"ANN"}}]},)"
                            R"("commits":{"nodes":[{"commit":{"oid":"abc","statusCheckRollup":{"state":"EXPECTED"}}}]}}]}}}})");
    }
    if (t == "/api/repos/owner/repo/issues?state=open&per_page=50&sort=updated&direction=desc") {
      return Reply::Of(200, R"([{"number":3,"title":"Bug","state":"open","user":{"login":"bob"}},)"
                            R"({"number":4,"title":"A pull","pull_request":{"url":"x"}}])");
    }
    if (t == "/api/orgs/acme/repos" && r.method == "POST") {
      return Reply::Of(201, R"({"full_name":"acme/tool","name":"tool","owner":{"login":"acme"},"private":true,)"
                            R"("html_url":"https://web/acme/tool","clone_url":"https://web/acme/tool.git"})");
    }
    if (t == "/api/repos/owner/repo/issues" && r.method == "POST") {
      return Reply::Of(201, R"({"number":5,"title":"New","state":"open","user":{"login":"ann"},"body":"b"})");
    }
    if (base::HasPrefix(t, "/api/repos/owner/repo/notifications?per_page=50")) {
      return Reply::Of(200, R"([{"id":"1","reason":"review_requested","unread":true,"subject":{"title":"Fix",)"
                            R"("type":"PullRequest","url":"https://api/repos/owner/repo/pulls/4"},)"
                            R"("repository":{"html_url":"https://web/owner/repo"}}])");
    }
    if (t == "/api/repos/owner/repo/pulls/4/files?per_page=100&page=1") {
      return Reply::Of(200, R"([{"filename":"a.c","status":"modified","additions":1,"deletions":0}])");
    }
    if (t == "/api/repos/owner/repo/pulls/4/commits?per_page=100&page=1") {
      return Reply::Of(200, R"([{"sha":"abc","commit":{"message":"m","author":{"name":"Ann","date":"d"}},"author":null}])");
    }
    return Reply::Of(404, R"({"message":"Not Found"})");
  }
};

TEST(ForgeHub, AccountsAndTheActionsViewOfAWorkspaceRepository) {
  testutil::TempDir dir("forge-hub-ca-");
  const forge::testing::TestCA ca = forge::testing::MakeTestCA(dir);
  GitHub gh;
  JsonForge forge(ca, [&gh](const SeenRequest& r) { return gh(r); });
  net::testing::TestServer plane(e2e::JsonPage(R"({"login":"ann-gh"})"));
  Runner g("forge-hub-e2e-",
           e2e::GitHubAt(ca, forge, {"QUORVEL_CONTROL_URL=" + plane.URL(""), "QUORVEL_M2M_TOKEN=m2m-e2e"}));
  e2e::Git(g.home.sub("ws/w1"), {"remote", "add", "origin", "https://" + forge.host() + "/owner/repo.git"});

  // Before any account: the lending state of the control plane, and a
  // machine without a token of its own to list repositories with.
  auto empty = e2e::ParseJson(g.Do("GET", "/github/accounts").body);
  EXPECT_EQ(empty["accounts"].size(), 0u);
  EXPECT_EQ(empty["vault"].as_string(), "file");
  EXPECT_FALSE(empty["deviceFlow"].as_bool());
  EXPECT_EQ(base::Marshal(empty["cloud"]), R"({"state":"linked","login":"ann-gh"})");
  auto none = e2e::ParseJson(g.Do("GET", "/github/repos").body);
  EXPECT_FALSE(none["connected"].as_bool());
  EXPECT_EQ(none["reason"].as_string(), "no_token");
  EXPECT_EQ(none["root"].as_string(), "~/QuorvelProjects");
  EXPECT_TRUE(none["repos"].is_array());
  EXPECT_EQ(g.Code("GET", "/workspaces/w1/github/runs", 401), "auth_required");
  EXPECT_EQ(g.Do("GET", "/github/owners").body, R"({"connected":false,"reason":"no_token","owners":[]})"
                                                "\n");

  // Adding by token: the input checks, a refused token, then the account.
  EXPECT_EQ(g.Code("POST", "/github/accounts", "not json", 400), "bad_request");
  EXPECT_EQ(g.Code("POST", "/github/accounts", R"({"token":"  "})", 400), "bad_request");
  EXPECT_EQ(g.Code("POST", "/github/accounts", R"({"token":"ghp_wrong"})", 401), "bad_token");
  auto added = g.Do("POST", "/github/accounts", R"({"token":" )" + std::string(kToken) + R"( ","host":""})");
  ASSERT_EQ(added.status, 200) << added.body;
  auto a = e2e::ParseJson(added.body);
  const std::string id = a["account"]["id"].as_string();
  EXPECT_EQ(a["account"]["host"].as_string(), forge.host());
  EXPECT_EQ(a["account"]["login"].as_string(), "ann");
  EXPECT_EQ(a["vault"].as_string(), "file");
  // Scopes without "repo" (trimmed from the header) give the warning.
  EXPECT_EQ(a["warning"].as_string(),
            "This token has no `repo` scope \xE2\x80\x94 private repositories will stay invisible to it.");

  // The account's repositories, filtered; its actions.
  auto repos = e2e::ParseJson(g.Do("GET", "/github/accounts/" + id + "/repos?q=TOO").body);
  ASSERT_EQ(repos["repos"].size(), 1u) << base::Marshal(repos);
  EXPECT_EQ(repos["repos"].as_array()[0]["fullName"].as_string(), "ann/tool");
  EXPECT_FALSE(repos["truncated"].as_bool());
  EXPECT_EQ(g.Code("POST", "/github/accounts/" + id + "/repos", 405), "method_not_allowed");
  EXPECT_EQ(g.Code("GET", "/github/accounts/" + id + "/default", 405), "method_not_allowed");
  EXPECT_EQ(g.Code("GET", "/github/accounts/" + id + "/rename", 404), "not_found");
  EXPECT_EQ(g.Code("POST", "/github/accounts/nobody/default", 404), "not_found");
  EXPECT_EQ(g.Do("POST", "/github/accounts/" + id + "/default").body, "{\"status\":\"ok\"}\n");

  // The machine's sign-in is now the account's.
  auto machine = e2e::ParseJson(g.Do("GET", "/github/repos?q=site").body);
  EXPECT_TRUE(machine["connected"].as_bool());
  EXPECT_EQ(machine["login"].as_string(), "ann");
  EXPECT_EQ(machine["source"].as_string(), "profile");
  EXPECT_EQ(machine["repos"].size(), 1u);

  // The Actions view of the workspace's repository.
  forge.clear();
  auto runs = e2e::ParseJson(g.Do("GET", "/workspaces/w1/github/runs?branch=feat/x%20y").body);
  EXPECT_EQ(runs["repo"].as_string(), "owner/repo");
  ASSERT_EQ(runs["runs"].size(), 1u);
  EXPECT_EQ(runs["runs"].as_array()[0]["title"].as_string(), "Fix");
  EXPECT_EQ(forge.targets().back(), "GET /api/repos/owner/repo/actions/runs?per_page=30&branch=feat%2Fx+y");
  auto jobs = e2e::ParseJson(g.Do("GET", "/workspaces/w1/github/runs/jobs?id=%207%20").body);
  EXPECT_EQ(jobs["jobs"].as_array()[0]["steps"].as_array()[0]["name"].as_string(), "checkout");
  EXPECT_EQ(g.Do("POST", "/workspaces/w1/github/runs/rerun", R"({"id":7,"failedOnly":true})").body,
            "{\"ok\":true}\n");
  EXPECT_EQ(forge.targets().back(), "POST /api/repos/owner/repo/actions/runs/7/rerun-failed-jobs");
  auto checks = e2e::ParseJson(g.Do("GET", "/workspaces/w1/github/checks?sha=" + kSha).body);
  EXPECT_EQ(checks["sha"].as_string(), kSha);
  ASSERT_EQ(checks["checks"].size(), 2u);
  const auto& run = checks["checks"].as_array()[0];
  EXPECT_EQ(run["url"].as_string(), "https://ci.example/21");
  EXPECT_TRUE(run["hasLog"].as_bool());
  const auto& status = checks["checks"].as_array()[1];
  EXPECT_EQ(status["kind"].as_string(), "status");
  EXPECT_EQ(status["status"].as_string(), "in_progress");
  EXPECT_EQ(status["completedAt"].as_string(), "");
  forge.clear();
  EXPECT_EQ(g.Do("GET", "/workspaces/w1/github/runs/log?job=11").body,
            "{\"log\":\"step one\\nstep two\\n\",\"truncated\":false}\n");
  ASSERT_EQ(forge.seen().size(), 1u);
  const auto log_request = forge.seen()[0];
  for (const auto& [name, value] : log_request.headers) EXPECT_NE(name, "accept") << value;
  EXPECT_EQ(g.Code("GET", "/workspaces/w1/github/runs/log?job=12", 403), "no_access");

  // The routes' own checks answer before the forge is asked.
  forge.clear();
  struct Bad {
    std::string method, path, body, message;
  };
  const std::string big = R"({"id":7,"pad":")" + std::string(5000, 'p') + "\"}";
  for (const Bad& b : std::vector<Bad>{
           {"GET", "/workspaces/w1/github/runs/jobs", "", "a run id is required"},
           {"GET", "/workspaces/w1/github/runs/jobs?id=0", "", "a run id is required"},
           {"GET", "/workspaces/w1/github/runs/jobs?id=9x", "", "a run id is required"},
           {"POST", "/workspaces/w1/github/runs/rerun", "{}", "a run id is required"},
           {"POST", "/workspaces/w1/github/runs/rerun", big, "a run id is required"},
           {"GET", "/workspaces/w1/github/runs/log?job=-3", "", "a job id is required"},
           {"GET", "/workspaces/w1/github/checks?sha=abcdef", "", "a commit sha is required"},
           {"GET", "/workspaces/w1/github/checks?sha=" + kSha + "0", "", "a commit sha is required"},
           {"GET", "/workspaces/w1/github/checks?sha=abcdefg", "", "a commit sha is required"},
       }) {
    auto r = g.Do(b.method, b.path, b.body);
    EXPECT_EQ(r.status, 409) << b.path;
    EXPECT_EQ(r.body, "{\"error\":\"pr_failed\",\"message\":\"" + b.message + "\"}\n") << b.path;
  }
  EXPECT_TRUE(forge.targets().empty());
  EXPECT_EQ(g.Code("GET", "/workspaces/nope/github/runs", 404), "not_found");
  // What the next part of the hub serves is not here yet.
  // The open pull requests, by one GraphQL query, marked for the person.
  auto pulls = g.Do("GET", "/workspaces/w1/github/pulls");
  EXPECT_EQ(pulls.body,
            R"({"pulls":[{"number":4,"title":"Fix","state":"open","draft":false,"url":"https://web/owner/repo/pull/4",)"
            R"("head":"fix","base":"main","author":"bob","updatedAt":"u","checks":"pending","headSha":"abc",)"
            R"("reviewState":"changes_requested","mergeable":"conflicting","comments":2,"headRepo":"bob/repo",)"
            R"("reviewRequested":true}],"base":"main","me":"ann"})"
            "\n");
  // A pull request the forge does not show is refused as the forge refused it.
  EXPECT_EQ(g.Code("GET", "/workspaces/w1/github/pulls/4", 403), "no_access");
  // The owners a repository can be made under; making one asks the person
  // through the runner's approvals book, and nothing is sent until they
  // allow it.
  auto owners = g.Do("GET", "/github/owners");
  EXPECT_EQ(owners.body, R"({"connected":true,"login":"ann","owners":[{"login":"ann","kind":"user"}]})"
                         "\n");
  EXPECT_EQ(forge.targets().back(), "GET /api/user/memberships/orgs?state=active&per_page=100");
  forge.clear();
  EXPECT_EQ(g.Code("POST", "/github/repos", R"({"name":"tool.git"})", 400), "bad_name");
  const std::string make = R"({"name":"tool","owner":"acme","session":"s1"})";
  auto asked = g.Do("POST", "/github/repos", make);
  ASSERT_EQ(asked.status, 202) << asked.body;
  auto ask = e2e::ParseJson(asked.body);
  EXPECT_EQ(ask["state"].as_string(), "ask");
  const std::string ask_id = ask["ask"]["id"].as_string();
  EXPECT_FALSE(ask_id.empty());
  EXPECT_TRUE(base::Contains(ask["ask"]["question"].as_string(), "acme")) << asked.body;
  EXPECT_GT(ask["ask"]["expiresAt"].as_int(), 0);
  EXPECT_TRUE(forge.targets().empty());
  // Allowed once: the repository is made under the organization.
  EXPECT_EQ(g.Do("POST", "/approvals/effects/answer", R"({"id":")" + ask_id + R"(","answer":"once"})").status, 200);
  auto made = g.Do("POST", "/github/repos", make);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(e2e::ParseJson(made.body)["repo"]["fullName"].as_string(), "acme/tool");
  EXPECT_EQ(forge.targets().back(), "POST /api/orgs/acme/repos");
  EXPECT_EQ(forge.seen().back().body, R"({"name":"tool","private":true,"auto_init":false})");
  // Denied: nothing is sent.
  forge.clear();
  const std::string pub = R"({"name":"site","private":false,"session":"s1"})";
  const std::string deny_id = e2e::ParseJson(g.Do("POST", "/github/repos", pub).body)["ask"]["id"].as_string();
  EXPECT_EQ(g.Do("POST", "/approvals/effects/answer", R"({"id":")" + deny_id + R"(","answer":"deny"})").status, 200);
  auto denied = g.Do("POST", "/github/repos", pub);
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(e2e::ParseJson(denied.body)["state"].as_string(), "denied");
  EXPECT_TRUE(forge.targets().empty()) << base::Join(forge.targets(), ", ");

  // A forge that stops taking the token marks the account.
  gh.refuseRepos = true;
  EXPECT_EQ(g.Code("GET", "/github/accounts/" + id + "/repos", 401), "needs_sign_in");
  auto listed = e2e::ParseJson(g.Do("GET", "/github/accounts").body);
  EXPECT_TRUE(listed["accounts"].as_array()[0]["needsSignIn"].as_bool());

  // Removing: 204 with no body, then the account is gone.
  auto removed = g.Do("DELETE", "/github/accounts/" + id);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(g.Code("DELETE", "/github/accounts/" + id, 404), "not_found");
  EXPECT_EQ(e2e::ParseJson(g.Do("GET", "/github/accounts").body)["accounts"].size(), 0u);

  const std::string log = g.stopAndLog();
  EXPECT_FALSE(base::Contains(log, kToken));
}

// One pull request through the built runner: its detail (side reads that
// fail leave their part empty), a conversation comment, a merge, the
// draft of a new one from the working copy's commits, and checkouts that
// run Debian's git against a real repository behind a loopback HTTPS git
// server (reached through git's proxy setting under the forge's address):
// a fork's pull request lands in "pr-7", one of this repository in its own
// branch, which is not moved once it exists.
TEST(ForgeHub, APullRequestsDetailActionsCheckoutAndDraft) {
  testutil::TempDir dir("forge-hub-pull-");
  const forge::testing::TestCA ca = forge::testing::MakeTestCA(dir);
  const forge::testing::Cert cert = forge::testing::MakeCert(dir);

  // The repository on the git server: main, a branch "feat" one commit
  // ahead, and the head of a fork's pull request 7.
  const std::string root = dir.sub("srv"), seed = dir.sub("seed");
  ASSERT_TRUE(base::MkdirAll(root + "/owner", 0755));
  ASSERT_TRUE(base::MkdirAll(seed, 0755));
  e2e::Git(root + "/owner", {"init", "-q", "--bare", "-b", "main", "repo.git"});
  const std::string bare = root + "/owner/repo.git";
  e2e::CommitFirst(seed, {{"a.txt", "one\n"}});
  e2e::Git(seed, {"push", "-q", bare, "main"});
  e2e::Git(seed, {"switch", "-q", "-c", "feat"});
  ASSERT_TRUE(base::WriteFileAtomic(seed + "/b.txt", "two\n", 0644));
  e2e::Git(seed, {"add", "b.txt"});
  e2e::Git(seed, {"commit", "-q", "-m", "Add feat", "-m", "Why it is needed."});
  e2e::Git(seed, {"push", "-q", bare, "feat"});
  const std::string feat = e2e::Git(seed, {"rev-parse", "HEAD"});
  e2e::Git(seed, {"switch", "-q", "-c", "fork", "main"});
  ASSERT_TRUE(base::WriteFileAtomic(seed + "/c.txt", "three\n", 0644));
  e2e::Git(seed, {"add", "c.txt"});
  e2e::Git(seed, {"commit", "-q", "-m", "Fork work"});
  e2e::Git(seed, {"push", "-q", bare, "fork:refs/pull/7/head"});
  const std::string fork = e2e::Git(seed, {"rev-parse", "HEAD"});
  forge::testing::TlsForge server(root, cert.cert, cert.key, "ann", std::string(kToken));
  server.actAsProxy();

  GitHub gh;
  auto pull = [](int n, const std::string& head, const std::string& repo) {
    return R"({"number":)" + std::to_string(n) + R"(,"title":"T","state":"open","html_url":"https://web/pull",)"
           R"("body":"Body text","mergeable":null,"user":{"login":"bob"},"base":{"ref":"main"},)"
           R"("head":{"ref":")" + head + R"(","sha":")" + kSha + R"(","repo":)" + repo + "}}";
  };
  JsonForge forge(ca, [&](const SeenRequest& r) {
    const std::string& t = r.target;
    const std::string p = "/api/repos/owner/repo";
    if (r.header("authorization") != "Bearer " + std::string(kToken)) return Reply::Of(401, "{}");
    if (t == p + "/pulls/4") {
      return Reply::Of(200, R"({"number":4,"title":"Fix","state":"open","draft":false,"html_url":"https://web/pull/4",)"
                            R"("body":"Fixes it","mergeable":false,"merged":false,"merged_at":null,)"
                            R"("user":{"login":"bob"},"base":{"ref":"main"},"updated_at":"u",)"
                            R"("head":{"ref":"fix","sha":")" + kSha + R"(","repo":{"full_name":"Owner/Repo"}}})");
    }
    if (t == p + "/commits/" + kSha + "/check-runs?per_page=50") {
      return Reply::Of(200, R"({"check_runs":[{"name":"build","status":"completed","conclusion":"success",)"
                            R"("html_url":"https://ci/1"}]})");
    }
    if (t == p + "/commits/" + kSha + "/status") {
      return Reply::Of(200, R"({"state":"pending","total_count":2,"statuses":[{"context":"deploy","state":"error",)"
                            R"("target_url":"https://ci/2"},{"context":"lint","state":"pending"}]})");
    }
    if (t == p + "/issues/4/comments?per_page=100") {
      return Reply::Of(200, R"([{"id":9007199254740993,"body":"Looks good","user":{"login":"ann"},)"
                            R"("created_at":"c","html_url":"https://web/c"}])");
    }
    if (t == p + "/pulls/4/comments?per_page=100") return Reply::Of(500, R"({"message":"boom"})");
    if (t == p + "/issues/4/comments" && r.method == "POST") {
      return Reply::Of(201, R"({"id":77,"body":"Thanks","user":{"login":"ann"},"created_at":"n","html_url":"h"})");
    }
    if (t == p + "/pulls/4/merge" && r.method == "PUT") {
      return Reply::Of(200, R"({"sha":"m1","merged":true,"message":"Pull Request successfully merged"})");
    }
    if (t == p + "/pulls/5/merge") return Reply::Of(405, R"({"message":"Pull Request is not mergeable"})");
    if (t == p + "/pulls/7") return Reply::Of(200, pull(7, "main", R"({"full_name":"bob/repo"})"));
    if (t == p + "/pulls/8") return Reply::Of(200, pull(8, "feat", R"({"full_name":"owner/repo"})"));
    if (t == p + "/pulls/9") return Reply::Of(200, pull(9, "-x", "null"));
    if (t == p + "/pulls/10") return Reply::Of(200, pull(10, "a..b", "null"));
    if (t == p + "/pulls/11") return Reply::Of(200, pull(11, "", "null"));
    if (t == p + "/pulls/12") return Reply::Of(200, pull(12, "gone", "null"));
    return gh(r);
  });
  Runner g("forge-hub-pull-e2e-", e2e::GitHubAt(ca, forge));
  const std::string ws = g.home.sub("ws/w1");
  e2e::Git(ws, {"remote", "add", "origin", "https://" + forge.host() + "/owner/repo.git"});
  e2e::Git(ws, {"config", "http.proxy", "http://127.0.0.1:" + std::to_string(server.port())});
  e2e::Git(ws, {"config", "http.sslCAInfo", cert.cert});
  e2e::Git(ws, {"pull", "-q", bare, "main"});
  ASSERT_EQ(g.Do("POST", "/github/accounts", R"({"token":")" + std::string(kToken) + R"("})").status, 200);

  // The detail: the review comments fail, and leave their list empty; the
  // head repository is this one in another case, so no fork is named.
  auto detail = g.Do("GET", "/workspaces/w1/github/pulls/4");
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.body,
            R"({"pull":{"number":4,"title":"Fix","state":"open","draft":false,"url":"https://web/pull/4",)"
            R"("head":"fix","base":"main","author":"bob","updatedAt":"u","checks":"pending","headSha":")" + kSha +
                R"("},"body":"Fixes it","mergeable":"conflicting","checks":[)"
                R"({"name":"build","status":"completed","conclusion":"success","url":"https://ci/1"},)"
                R"({"name":"deploy","status":"completed","conclusion":"failure","url":"https://ci/2"},)"
                R"({"name":"lint","status":"in_progress"}],)"
                R"("conversation":[{"id":9007199254740993,"body":"Looks good","author":"ann","at":"c","url":"https://web/c"}],)"
                R"("review":[]})"
                "\n");
  EXPECT_EQ(g.Code("GET", "/workspaces/w1/github/pulls/6", 403), "no_access");

  // A comment and a merge; the input checks send nothing.
  forge.clear();
  struct Bad {
    std::string method, path, body, message;
  };
  for (const Bad& b : std::vector<Bad>{
           {"POST", "/workspaces/w1/github/pulls/4/conversation", R"({"body":" \n "})", "a comment needs a body"},
           {"POST", "/workspaces/w1/github/pulls/4/conversation", R"({"body":7})", "invalid JSON body"},
           {"POST", "/workspaces/w1/github/pulls/4/conversation", "not json", "invalid JSON body"},
           {"PUT", "/workspaces/w1/github/pulls/4/merge", R"({"method":"fast"})",
            "merge method must be merge, squash or rebase"},
           {"PUT", "/workspaces/w1/github/pulls/4/merge", R"({"method":"merge","sha":1})", "invalid JSON body"},
           {"PUT", "/workspaces/w1/github/pulls/0/merge", R"({"method":"merge"})",
            "pull request number must be a positive integer"},
           {"GET", "/workspaces/w1/github/pulls/draft", "", "head branch is required"},
           {"GET", "/workspaces/w1/github/pulls/draft?head=-x&base=main", "",
            "ref must be a plain git ref (no leading dash, no whitespace)"},
       }) {
    auto r = g.Do(b.method, b.path, b.body);
    EXPECT_EQ(r.status, 400) << b.path << " " << b.body;
    EXPECT_EQ(e2e::ParseJson(r.body)["message"].as_string(), b.message) << b.path << " " << b.body;
  }
  EXPECT_TRUE(forge.targets().empty()) << base::Join(forge.targets(), ", ");
  auto comment = g.Do("POST", "/workspaces/w1/github/pulls/4/conversation", R"({"body":"  Thanks \n"})");
  EXPECT_EQ(comment.body, R"({"id":77,"body":"Thanks","author":"ann","at":"n","url":"h"})"
                          "\n");
  EXPECT_EQ(forge.seen().back().body, R"({"body":"Thanks"})");
  auto merged = g.Do("PUT", "/workspaces/w1/github/pulls/4/merge", R"({"method":" Squash ","title":"  ","sha":""})");
  EXPECT_EQ(merged.body, R"({"merged":true,"sha":"m1","message":"Pull Request successfully merged"})"
                         "\n");
  EXPECT_EQ(forge.seen().back().body, R"({"merge_method":"squash"})");
  (void)g.Do("PUT", "/workspaces/w1/github/pulls/4/merge", R"({"method":"rebase","title":" Ship it ","sha":"abc"})");
  EXPECT_EQ(forge.seen().back().body, R"({"merge_method":"rebase","commit_title":"Ship it","sha":"abc"})");
  auto refused = g.Do("PUT", "/workspaces/w1/github/pulls/5/merge", R"({"method":"merge"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"pr_failed","message":"Pull Request is not mergeable"})"
                          "\n");

  // Checkouts: a pull request of this repository in its own branch.
  auto mine = g.Do("POST", "/workspaces/w1/github/pulls/8/checkout");
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(e2e::ParseJson(mine.body)["branch"].as_string(), "feat");
  EXPECT_EQ(e2e::Git(ws, {"rev-parse", "HEAD"}), feat);
  EXPECT_EQ(e2e::Git(ws, {"rev-parse", "--abbrev-ref", "feat@{upstream}"}), "origin/feat");
  // The draft of this branch onto main: no origin/main here, so the range
  // is of the local branches; one commit gives its subject and body.
  auto draft = g.Do("GET", "/workspaces/w1/github/pulls/draft?head=feat&base=main");
  EXPECT_EQ(draft.body, R"({"title":"Add feat","body":"Why it is needed.\n\n## Commits\n\n- Add feat\n",)"
                        R"("commits":1,"base":"main"})"
                        "\n");
  auto none = g.Do("GET", "/workspaces/w1/github/pulls/draft?head=release/next-big_thing&base=release/next-big_thing");
  EXPECT_EQ(none.status, 409) << none.body;  // no such branch: git log fails
  EXPECT_EQ(g.Do("GET", "/workspaces/w1/github/pulls/draft?head=main&base=main").body,
            R"({"title":"Main","body":"","commits":0,"base":"main"})"
            "\n");
  EXPECT_EQ(e2e::ParseJson(g.Do("GET", "/workspaces/w1/github/pulls/draft?head=feat").body)["message"].as_string(),
            "base branch is required (github did not tell us the default one)");

  // The branch moves on the server; once it exists here, a checkout
  // switches to it as it is.
  e2e::Git(seed, {"switch", "-q", "feat"});
  ASSERT_TRUE(base::WriteFileAtomic(seed + "/b.txt", "two more\n", 0644));
  e2e::Git(seed, {"commit", "-q", "-am", "More"});
  e2e::Git(seed, {"push", "-q", bare, "feat"});
  e2e::Git(ws, {"switch", "-q", "main"});
  ASSERT_EQ(g.Do("POST", "/workspaces/w1/github/pulls/8/checkout").status, 200);
  EXPECT_EQ(e2e::Git(ws, {"rev-parse", "HEAD"}), feat);
  EXPECT_EQ(e2e::Git(ws, {"rev-parse", "origin/feat"}), e2e::Git(seed, {"rev-parse", "HEAD"}));

  // A fork's pull request lands in pr-7, even though its head is named
  // like one of this repository's branches.
  auto forked = g.Do("POST", "/workspaces/w1/github/pulls/7/checkout");
  ASSERT_EQ(forked.status, 200) << forked.body;
  EXPECT_EQ(e2e::ParseJson(forked.body)["branch"].as_string(), "pr-7");
  EXPECT_EQ(e2e::Git(ws, {"rev-parse", "HEAD"}), fork);
  EXPECT_EQ(e2e::Git(ws, {"rev-parse", "main"}), e2e::Git(seed, {"rev-parse", "main"}));
  // Fetching into the branch that is checked out is git's refusal: 409
  // with git's own words, and the branch stays.
  auto again = g.Do("POST", "/workspaces/w1/github/pulls/7/checkout");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(e2e::ParseJson(again.body)["error"].as_string(), "checkout_failed");
  EXPECT_TRUE(base::Contains(e2e::ParseJson(again.body)["message"].as_string(), "pr-7")) << again.body;
  EXPECT_TRUE(base::Contains(e2e::ParseJson(again.body)["message"].as_string(), ": git fetch: ")) << again.body;
  EXPECT_EQ(e2e::Git(ws, {"rev-parse", "HEAD"}), fork);

  // Head names that are not branch names never reach git; a head that is
  // not on the server is git's failure.
  EXPECT_EQ(e2e::ParseJson(g.Do("POST", "/workspaces/w1/github/pulls/9/checkout").body)["message"].as_string(),
            "ref must be a plain git ref (no leading dash, no whitespace)");
  EXPECT_EQ(e2e::ParseJson(g.Do("POST", "/workspaces/w1/github/pulls/10/checkout").body)["message"].as_string(),
            "\"a..b\" is not a valid branch name");
  auto unnamed = g.Do("POST", "/workspaces/w1/github/pulls/11/checkout");
  EXPECT_EQ(unnamed.status, 409);
  EXPECT_EQ(unnamed.body, R"({"error":"pr_failed","message":"github did not name the head branch of #11"})"
                          "\n");
  auto gone = g.Do("POST", "/workspaces/w1/github/pulls/12/checkout");
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(e2e::ParseJson(gone.body)["error"].as_string(), "checkout_failed");
  EXPECT_EQ(e2e::Git(ws, {"rev-parse", "HEAD"}), fork);
  EXPECT_GE(server.served(), 3);

  const std::string log = g.stopAndLog();
  EXPECT_FALSE(base::Contains(log, kToken));
  EXPECT_FALSE(base::Contains(server.seen(), kToken));
}

// The app's status: the phases as the scripts left them.
base::Json appStatus(Runner& g, const std::string& name, bool log = false) {
  auto r = g.Do("GET", "/apps/" + name + (log ? "?log=1" : ""));
  EXPECT_EQ(r.status, 200) << r.body;
  return e2e::ParseJson(r.body);
}

TEST(ForgeHub, AnAppGoesFromItsCloneToTheStatusOfItsPhases) {
  testutil::TempDir src("forge-hub-apps-src-");
  const std::string seed = src.sub("seed");
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(seed, {{"README", "demo\n"}}));
  ASSERT_TRUE(base::MkdirAll(src.sub("web/owner"), 0755));
  e2e::Git(src.sub("web/owner"), {"clone", "-q", "--bare", seed, "demo"});

  // A home folder whose name a shell would read as code if it were not quoted.
  const std::string odd = "h$(touch pwned)`id`\"q'";
  Runner g("forge-hub-apps-", {"QUORVEL_GITHUB_WEB_URL=file://" + src.sub("web")}, odd);
  const std::string home = g.home.sub(odd);
  const std::string app = home + "/Quorvel/apps/demo";

  for (const auto& [name, body, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"My-App", R"({"repo":"owner/demo"})", "that is not an app name"},
           {std::string(41, 'a'), R"({"repo":"owner/demo"})", "that is not an app name"},
           {"demo", R"({"repo":"owner/demo/x"})", "repo must be owner/name"},
           {"demo", R"({"repo":"demo"})", "repo must be owner/name"},
           {"demo", R"({"repo":"owner/demo","ref":"-x"})", "that is not a branch or tag name"},
           {"demo", R"({"repo":"owner/demo","ref":"a..b"})", "that is not a branch or tag name"},
       }) {
    auto r = g.Do("POST", "/apps/" + name + "/clone", body);
    EXPECT_EQ(r.status, 400) << name << " " << body;
    EXPECT_EQ(e2e::ParseJson(r.body)["message"].as_string(), message) << body;
  }
  EXPECT_FALSE(appStatus(g, "demo")["cloned"].as_bool());

  // This runner is not linked to the control plane, and has no browser
  // sign-in set up: an empty body still asks for the public host.
  auto accounts = e2e::ParseJson(g.Do("GET", "/github/accounts").body);
  EXPECT_EQ(accounts["cloud"]["state"].as_string(), "signed_out");
  EXPECT_FALSE(accounts["cloud"]["message"].as_string().empty());
  EXPECT_EQ(g.Code("POST", "/github/accounts/device", 503), "device_flow_unconfigured");
  EXPECT_EQ(
      e2e::ParseJson(g.Do("POST", "/github/accounts/device", R"({"host":" GitLab.com "})").body)["message"].as_string(),
      "Sign-in through the browser works with github.com for now. For gitlab.com, use a token.");
  EXPECT_EQ(g.Code("POST", "/github/accounts/device", "[1]", 400), "bad_request");

  // A repository that is not there: 502 and nothing left behind.
  auto missing = g.Do("POST", "/apps/gone/clone", R"({"repo":"owner/nope"})");
  EXPECT_EQ(missing.status, 502) << missing.body;
  EXPECT_EQ(e2e::ParseJson(missing.body)["error"].as_string(), "clone_failed");
  EXPECT_FALSE(e2e::ParseJson(missing.body)["line"].as_string().empty()) << missing.body;
  EXPECT_FALSE(base::Exists(home + "/Quorvel/apps/gone"));
  // A folder the person made is not the clone's to remove.
  ASSERT_TRUE(base::MkdirAll(home + "/Quorvel/apps/mine", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/Quorvel/apps/mine/notes.txt", "keep\n", 0644));
  EXPECT_EQ(g.Do("POST", "/apps/mine/clone", R"({"repo":"owner/demo"})").status, 502);
  EXPECT_TRUE(base::Exists(home + "/Quorvel/apps/mine/notes.txt"));

  auto cloned = g.Do("POST", "/apps/demo/clone", R"({"repo":"owner/demo","ref":"main"})");
  ASSERT_EQ(cloned.status, 200) << cloned.body;
  EXPECT_EQ(cloned.body, "{\"fresh\":true}\n");
  EXPECT_EQ(g.Do("POST", "/apps/demo/clone", R"({"repo":"owner/demo"})").body, "{\"fresh\":false}\n");
  EXPECT_TRUE(base::Contains(base::ReadFile(app + "/.git/info/exclude").value_or(""), "\n.env\n.quorvel/\n"));

  // Settings: checked, written quoted for a shell, 0600; a comment goes.
  EXPECT_EQ(g.Code("PUT", "/apps/demo/env", R"({"values":{}})", 400), "bad_request");
  EXPECT_EQ(e2e::ParseJson(g.Do("PUT", "/apps/demo/env", R"({"values":{"api_key":"x"}})").body)["message"].as_string(),
            "a name is not an environment variable name");
  EXPECT_EQ(e2e::ParseJson(g.Do("PUT", "/apps/demo/env", R"({"values":{"K":")" + std::string(4097, 'v') + "\"}}").body)
                ["message"].as_string(),
            "a value is empty, too long or has a line break");
  EXPECT_EQ(g.Code("PUT", "/apps/other/env", R"({"values":{"K":"v"}})", 404), "not_found");
  ASSERT_TRUE(base::WriteFileAtomic(app + "/.env", "# mine\nPORT=8080\n", 0644));
  auto env = g.Do("PUT", "/apps/demo/env", R"({"values":{"API_KEY":"it's-a-secret"}})");
  ASSERT_EQ(env.status, 200) << env.body;
  EXPECT_EQ(env.body, "{\"keys\":[\"API_KEY\",\"PORT\"]}\n");
  EXPECT_EQ(base::ReadFile(app + "/.env").value_or(""), "PORT=8080\nAPI_KEY='it'\\''s-a-secret'\n");
  struct stat st {};
  ASSERT_EQ(::stat((app + "/.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The scripts: checked, written, run as the desktop's terminal would.
  EXPECT_EQ(g.Code("POST", "/apps/demo/script", R"({"phase":"build","commands":["true"]})", 400), "bad_request");
  EXPECT_EQ(
      e2e::ParseJson(g.Do("POST", "/apps/demo/script", R"({"phase":"setup","commands":["a\nb"]})").body)["message"]
          .as_string(),
      "each command is one line");
  auto script = g.Do("POST", "/apps/demo/script",
                     R"({"phase":"setup","commands":["source .env","echo \"key is $API_KEY\"",)"
                     R"("printf '\\033[32mready\\033[0m\\n'"]})");
  ASSERT_EQ(script.status, 200) << script.body;
  auto s = e2e::ParseJson(script.body);
  EXPECT_EQ(s["path"].as_string(), app + "/.quorvel/setup.sh");
  EXPECT_EQ(appStatus(g, "demo")["setup"]["state"].as_string(), "none");
  proc::Command run{.argv = {"bash", "-c", s["line"].as_string()}, .dir = src.path(), .timeout = 60s};
  auto ran = proc::Run(Context::Background(), run);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  EXPECT_FALSE(base::Exists(src.sub("pwned")));
  EXPECT_FALSE(base::Exists(app + "/pwned"));
  auto st1 = appStatus(g, "demo", true);
  EXPECT_TRUE(st1["cloned"].as_bool());
  EXPECT_EQ(base::Marshal(st1["envKeys"]), R"(["PORT","API_KEY"])");
  EXPECT_EQ(st1["setup"]["state"].as_string(), "ok");
  EXPECT_EQ(st1["setup"]["lastLine"].as_string(), "ready");
  EXPECT_EQ(base::Marshal(st1["setup"]["tail"]), "[\"key is \xE2\x80\xA6\",\"ready\"]");

  // The start phase: a failing run, a live one, one that was killed.
  auto start =
      e2e::ParseJson(g.Do("POST", "/apps/demo/script", R"({"phase":"start","commands":["echo up","exit 3"]})").body);
  run.argv = {"bash", "-c", start["line"].as_string()};
  ran = proc::Run(Context::Background(), run);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 3);
  auto st2 = appStatus(g, "demo")["start"];
  EXPECT_EQ(st2["state"].as_string(), "exited");
  EXPECT_EQ(st2["exit"].as_int(), 3);
  EXPECT_EQ(st2["lastLine"].as_string(), "up");
  ASSERT_TRUE(base::Remove(app + "/.quorvel/start.exit"));
  ASSERT_TRUE(base::WriteFileAtomic(app + "/.quorvel/start.pid", std::to_string(::getpid()) + "\n", 0644));
  EXPECT_EQ(appStatus(g, "demo")["start"]["state"].as_string(), "running");
  ASSERT_TRUE(base::WriteFileAtomic(app + "/.quorvel/start.pid", "2147483646\n", 0644));
  auto killed = appStatus(g, "demo")["start"];
  EXPECT_EQ(killed["state"].as_string(), "exited");
  EXPECT_EQ(killed["exit"].as_int(), 130);
  // A new start script clears what the last run left.
  (void)g.Do("POST", "/apps/demo/script", R"({"phase":"start","commands":["true"]})");
  EXPECT_FALSE(base::Exists(app + "/.quorvel/start.pid"));
  EXPECT_EQ(appStatus(g, "demo")["start"]["state"].as_string(), "none");
}

// A cloned repository that brings its own .quorvel link cannot make the
// runner write outside the app's folder.
TEST(ForgeHub, AnAppsLinkOutOfItsFolderIsNotWrittenThrough) {
  testutil::TempDir src("forge-hub-link-src-");
  const std::string seed = src.sub("seed");
  const std::string outside = src.sub("outside");
  ASSERT_TRUE(base::MkdirAll(seed, 0755));
  ASSERT_TRUE(base::MkdirAll(outside, 0755));
  e2e::Git(seed, {"init", "-q", "-b", "main"});
  ASSERT_EQ(::symlink(outside.c_str(), (seed + "/.quorvel").c_str()), 0);
  e2e::Git(seed, {"add", ".quorvel"});
  e2e::Git(seed, {"commit", "-q", "-m", "link"});
  ASSERT_TRUE(base::MkdirAll(src.sub("web/owner"), 0755));
  e2e::Git(src.sub("web/owner"), {"clone", "-q", "--bare", seed, "trap"});
  Runner g("forge-hub-link-", {"QUORVEL_GITHUB_WEB_URL=file://" + src.sub("web")});
  ASSERT_EQ(g.Do("POST", "/apps/trap/clone", R"({"repo":"owner/trap"})").status, 200);
  auto r = g.Do("POST", "/apps/trap/script", R"({"phase":"setup","commands":["true"]})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(base::Exists(outside + "/setup.sh"));
}

// The sign-in view of a workspace's repository: each reason in the order
// the view settles them, the GitHub command line (a fake on the search
// path) before git's real credential helpers, the login remembered per
// token, and a stored account before both.
TEST(ForgeHub, TheSignInViewNamesItsReasonAndWhereTheTokenCameFrom) {
  testutil::TempDir dir("forge-hub-auth-ca-");
  const forge::testing::TestCA ca = forge::testing::MakeTestCA(dir);
  GitHub gh;
  JsonForge forge(ca, [&gh](const SeenRequest& r) { return gh(r); });
  const std::string bin = dir.sub("bin"), state = dir.sub("state");
  ASSERT_TRUE(base::MkdirAll(bin, 0755));
  ASSERT_TRUE(base::MkdirAll(state, 0755));
  // `gh` is signed in while state/gh holds a token; git's helper knows a
  // password while state/git holds one.
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/gh",
                                    "#!/bin/sh\n[ \"$1 $2 $3\" = 'auth token --hostname' ] || exit 2\n"
                                    "[ -f '" + state + "/gh' ] || { echo 'not logged in' >&2; exit 1; }\n"
                                    "cat '" + state + "/gh'\n",
                                    0755));
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/helper",
                                    "#!/bin/sh\ncat >/dev/null\n[ \"$1\" = get ] || exit 0\n"
                                    "[ -f '" + state + "/git' ] && echo username=x && echo \"password=$(cat '" + state + "/git')\"\n"
                                    "exit 0\n",
                                    0755));
  Runner g("forge-hub-auth-", e2e::GitHubAt(ca, forge, {"PATH=" + bin + ":/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1"}));
  ASSERT_TRUE(base::WriteFileAtomic(g.home.sub(".gitconfig"), "[credential]\n\thelper = " + bin + "/helper\n", 0644));
  const std::string ws = g.home.sub("ws/w1");
  auto view = [&] {
    auto r = g.Do("GET", "/workspaces/w1/github/auth");
    EXPECT_EQ(r.status, 200) << r.body;
    return base::TrimSpace(r.body);
  };

  EXPECT_EQ(view(), R"({"loggedIn":false,"source":"none","reason":"no_remote"})");
  // A host that answers nothing is no forge.
  e2e::Git(ws, {"remote", "add", "origin", "https://127.0.0.1:1/owner/repo.git"});
  EXPECT_EQ(view(), R"({"loggedIn":false,"source":"none","host":"127.0.0.1:1","reason":"no_forge"})");
  e2e::Git(ws, {"remote", "set-url", "origin", "https://" + forge.host() + "/owner/repo.git"});
  const std::string where = R"("host":")" + forge.host() + R"(","repo":"owner/repo")";
  EXPECT_EQ(view(), R"({"loggedIn":false,"source":"none",)" + where + R"(,"reason":"no_token"})");

  // git's helper alone: its password is one the forge refuses.
  ASSERT_TRUE(base::WriteFileAtomic(state + "/git", "gitHelperSecret\n", 0600));
  EXPECT_EQ(view(), R"({"loggedIn":false,"source":"git",)" + where + R"(,"reason":"bad_token"})");
  // `gh` is asked first; its login is learnt once for its token.
  ASSERT_TRUE(base::WriteFileAtomic(state + "/gh", "  " + std::string(kToken) + "\n", 0600));
  forge.clear();
  EXPECT_EQ(view(), R"({"loggedIn":true,"login":"ann","source":"gh",)" + where + "}");
  EXPECT_EQ(view(), R"({"loggedIn":true,"login":"ann","source":"gh",)" + where + "}");
  const auto asked = forge.targets();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "GET /api/user"), 1) << base::Join(asked, ", ");

  // A stored account speaks before the machine's tokens.
  ASSERT_TRUE(base::Remove(state + "/gh"));
  ASSERT_EQ(g.Do("POST", "/github/accounts", R"({"token":")" + std::string(kToken) + R"("})").status, 200);
  EXPECT_EQ(view(), R"({"loggedIn":true,"login":"ann","source":"profile",)" + where + "}");

  // Issues, notifications, and a pull request's files and commits.
  auto issues = e2e::ParseJson(g.Do("GET", "/workspaces/w1/github/issues").body);
  ASSERT_EQ(issues["issues"].size(), 1u) << base::Marshal(issues);
  EXPECT_EQ(issues["issues"].as_array()[0]["author"].as_string(), "bob");
  EXPECT_EQ(g.Code("POST", "/workspaces/w1/github/issues", R"({"title":"  "})", 400), "bad_request");
  EXPECT_EQ(
      e2e::ParseJson(g.Do("POST", "/workspaces/w1/github/issues", R"({"title":[1]})").body)["message"].as_string(),
      "invalid JSON body");
  forge.clear();
  auto made = g.Do("POST", "/workspaces/w1/github/issues", R"({"title":" New ","body":"b","labels":["x"]})");
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(e2e::ParseJson(made.body)["number"].as_int(), 5);
  EXPECT_EQ(forge.seen().back().body, R"({"title":"New","body":"b","labels":["x"]})");
  auto threads = e2e::ParseJson(g.Do("GET", "/workspaces/w1/github/notifications?since=%202026-01-02%20").body);
  EXPECT_EQ(forge.targets().back(), "GET /api/repos/owner/repo/notifications?per_page=50&since=2026-01-02");
  EXPECT_EQ(threads["notifications"].as_array()[0]["url"].as_string(), "https://web/owner/repo/pull/4");
  auto files = e2e::ParseJson(g.Do("GET", "/workspaces/w1/github/pulls/4/files").body);
  EXPECT_EQ(files["files"].as_array()[0]["path"].as_string(), "a.c");
  auto commits = e2e::ParseJson(g.Do("GET", "/workspaces/w1/github/pulls/4/commits").body);
  EXPECT_EQ(commits["commits"].as_array()[0]["author"].as_string(), "Ann");
  for (const char* bad : {"0", "-1", "x", "99999999999999999999"}) {
    auto r = g.Do("GET", std::string("/workspaces/w1/github/pulls/") + bad + "/files");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(e2e::ParseJson(r.body)["message"].as_string(), "pull request number must be a positive integer") << bad;
  }
  EXPECT_EQ(g.Code("GET", "/workspaces/w1/github/pulls/5/commits", 403), "no_access");

  const std::string log = g.stopAndLog();
  EXPECT_FALSE(base::Contains(log, kToken));
  EXPECT_FALSE(base::Contains(log, "gitHelperSecret"));
}

// The standup summary: node runs the working copy's own script, its JSON
// is kept a minute (fresh=1 runs it again), failures name the script's
// last words, and a request that goes away takes node with it.
TEST(ForgeHub, TheStandupRunsTheWorkingCopysScriptAndKeepsItsSummaryAMinute) {
  Runner g("forge-hub-standup-", {});
  const std::string ws = g.home.sub("ws/w1");
  EXPECT_EQ(g.Code("GET", "/workspaces/w1/standup", 404), "no_standup");
  ASSERT_TRUE(base::MkdirAll(ws + "/scripts", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      ws + "/scripts/standup.ts",
      "const fs = require('fs');\n"
      "const n = (fs.existsSync('runs') ? Number(fs.readFileSync('runs', 'utf8')) : 0) + 1;\n"
      "fs.writeFileSync('runs', String(n));\n"
      "const mode = fs.existsSync('mode') ? fs.readFileSync('mode', 'utf8').trim() : 'ok';\n"
      "if (mode === 'ok') console.log(JSON.stringify({runs: n, args: process.argv.slice(2)}));\n"
      "if (mode === 'text') console.log('all good today');\n"
      "if (mode === 'trace') { console.error('Error: no board\\n    at main (standup.ts:9)\\n  \\n'); process.exit(1); }\n"
      "if (mode === 'hang') { fs.writeFileSync('pid', String(process.pid)); setInterval(() => {}, 1000); }\n",
      0644));
  auto first = g.Do("GET", "/workspaces/w1/standup");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(base::TrimSpace(first.body), R"({"runs":1,"args":["--json"]})");
  EXPECT_EQ(first.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.header.Get("X-Quorvel-Standup"), "");
  auto again = g.Do("GET", "/workspaces/w1/standup?fresh=true");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.header.Get("X-Quorvel-Standup"), "cached");
  auto fresh = g.Do("GET", "/workspaces/w1/standup?fresh=1");
  EXPECT_EQ(base::TrimSpace(fresh.body), R"({"runs":2,"args":["--json"]})");
  EXPECT_EQ(fresh.header.Get("X-Quorvel-Standup"), "");

  // Failures answer 500 and leave the kept summary as it was.
  struct Bad {
    std::string mode, message;
  } bad[] = {{"text", "the task manager answered something that is not its summary"}, {"trace", "at main (standup.ts:9)"}};
  for (const auto& b : bad) {
    ASSERT_TRUE(base::WriteFileAtomic(ws + "/mode", b.mode, 0644));
    auto r = g.Do("GET", "/workspaces/w1/standup?fresh=1");
    EXPECT_EQ(r.status, 500) << b.mode;
    EXPECT_EQ(e2e::ParseJson(r.body)["error"].as_string(), "standup_failed");
    EXPECT_EQ(e2e::ParseJson(r.body)["message"].as_string(), b.message) << b.mode;
  }
  EXPECT_EQ(base::TrimSpace(g.Do("GET", "/workspaces/w1/standup").body), R"({"runs":2,"args":["--json"]})");

  // A client that stops waiting ends node's run.
  ASSERT_TRUE(base::WriteFileAtomic(ws + "/mode", "hang", 0644));
  net::ClientRequest req;
  req.url = g.runner->Base() + "/workspaces/w1/standup?fresh=1";
  req.timeout = 3s;
  req.header.Set("Authorization", "Bearer t");
  EXPECT_FALSE(net::Client().Do(Context::Background(), req));
  ASSERT_TRUE(base::Exists(ws + "/pid"));
  const pid_t pid = static_cast<pid_t>(std::stol(*base::ReadFile(ws + "/pid")));
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "node " << pid << " outlived its request";
  (void)g.stopAndLog();
}

}  // namespace
}  // namespace qvl
