// Signing the built runner in to a forge: browser sign-in over GitHub's
// device endpoints, and token sign-in for a working copy's https remote
// followed by its pull requests, against a loopback HTTPS forge under a CA
// the test makes, named to the runner by the forge settings. The token
// shows in no answer and no line of the runner's log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/forge/forge/json_forge_test.hpp"
#include "tests/e2e_support.hpp"
#include "tests/forge_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using forge::testing::JsonForge;
using forge::testing::Reply;
using forge::testing::SeenRequest;

constexpr std::string_view kToken = "gho_e2eSecretToken0123456789";

// GitHub's device and REST endpoints, as far as these tests ask.
Reply gitHub(const SeenRequest& r) {
  if (r.target == "/login/device/code") {
    return Reply::Of(200, R"({"device_code":"DC","user_code":"WXYZ-0000","verification_uri":"https://evil.example/",)"
                          R"("expires_in":900,"interval":5})");
  }
  if (r.header("authorization") != "Bearer " + std::string(kToken)) return Reply::Of(401, "{}");
  if (r.target == "/api/user") {
    return Reply::Of(200, R"({"id":9,"login":"ann","name":"Ann"})", {{"X-OAuth-Scopes", "repo, read:org"}});
  }
  if (r.target == "/api/repos/owner/repo") return Reply::Of(200, R"({"default_branch":"main"})");
  if (base::HasPrefix(r.target, "/api/repos/owner/repo/pulls?")) {
    return Reply::Of(200, R"([{"number":1,"title":"T","state":"closed","html_url":"u","head":{"ref":"f","sha":"s"},)"
                          R"("base":{"ref":"main"},"user":{"login":"ann"},"updated_at":"x"}])");
  }
  return Reply::Of(404, "{}");
}

// The loopback GitHub under a CA of its own folder, made before the runner
// that is told of it.
struct GitHubOnLoopback {
  testutil::TempDir dir{"forge-signin-ca-"};
  forge::testing::TestCA ca = forge::testing::MakeTestCA(dir);
  JsonForge forge{ca, gitHub};
};

struct Signin : GitHubOnLoopback, e2e::ForgeRunner {
  std::string repo = home.sub("ws/w1");

  explicit Signin(std::vector<std::string> env)
      : ForgeRunner("forge-signin-e2e-", kToken, 60s, e2e::GitHubAt(ca, forge, std::move(env))) {}
};

TEST(ForgeSignin, BrowserSignInNeedsItsClientIDAndAnswersPendingWithoutAsking) {
  {
    Signin s({});
    auto off = s.Do("POST", "/github/accounts/device", "{}");
    EXPECT_EQ(off.status, 503) << off.body;
    EXPECT_TRUE(base::Contains(off.body, "\"device_flow_unconfigured\"")) << off.body;
    auto other = s.Do("POST", "/github/accounts/device", R"({"host":"gitlab.com"})");
    EXPECT_EQ(other.status, 400) << other.body;
    EXPECT_TRUE(base::Contains(other.body, "\"unsupported_host\"")) << other.body;
    EXPECT_EQ(s.Do("GET", "/github/accounts/device/dev_nope").status, 404);
    EXPECT_TRUE(s.forge.seen().empty());
    (void)s.stopAndLog();
  }
  Signin s({"QUORVEL_GITHUB_OAUTH_CLIENT_ID=cid-e2e"});
  auto start = s.Do("POST", "/github/accounts/device", R"({"host":"www.)" + s.forge.host() + R"("})");
  ASSERT_EQ(start.status, 200) << start.body;
  auto j = base::Unmarshal(start.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["userCode"].as_string(), "WXYZ-0000");
  EXPECT_EQ((*j)["verificationText"].as_string(), "https://evil.example/");  // not a GitHub page: no link
  auto poll = s.Do("GET", "/github/accounts/device/" + (*j)["handle"].as_string());
  EXPECT_EQ(poll.body, "{\"state\":\"pending\"}\n");
  EXPECT_EQ(s.forge.targets(), std::vector<std::string>{"POST /login/device/code"});
  (void)s.stopAndLog();
}

TEST(ForgeSignin, TokenSignInStoresTheAccountAndItsPullRequestsFollow) {
  Signin s({});
  e2e::Git(s.repo, {"remote", "add", "origin", "https://" + s.forge.host() + "/owner/repo.git"});
  auto none = s.Do("GET", "/workspaces/w1/git/pulls");
  EXPECT_EQ(none.status, 401) << none.body;
  auto signin = s.Do("POST", "/workspaces/w1/git/auth", R"({"token":")" + std::string(kToken) + R"(\n"})");
  ASSERT_EQ(signin.status, 200) << signin.body;
  EXPECT_TRUE(base::Contains(signin.body, "\"ok\":true")) << signin.body;
  EXPECT_TRUE(base::Contains(signin.body, "\"login\":\"ann\"")) << signin.body;
  EXPECT_TRUE(base::Contains(signin.body, "\"warning\":\"\"")) << signin.body;
  auto pulls = s.Do("GET", "/workspaces/w1/git/pulls");
  ASSERT_EQ(pulls.status, 200) << pulls.body;
  EXPECT_TRUE(base::Contains(pulls.body, "\"base\":\"main\"")) << pulls.body;
  EXPECT_TRUE(base::Contains(pulls.body, "\"number\":1")) << pulls.body;
  const std::string log = s.stopAndLog();
  EXPECT_FALSE(base::Contains(log, kToken));
  auto accounts = base::ReadFile(s.home.sub(".quorvel/github-accounts.json"));
  ASSERT_TRUE(accounts) << accounts.error().Message();
  EXPECT_FALSE(base::Contains(*accounts, kToken));
}

}  // namespace
}  // namespace qvl
