// The remote and key routes of the built runner, and the runner's token
// lender as its start wires it: a GitHub remote without a forge account
// makes the runner ask the control plane (played here on loopback) whether
// it lends, but only from a folder whose repository names may leave; and
// git, led to the TLS forge under GitHub's name, signs in with the lent
// token, which shows in no answer and no line of the runner's log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/recording_server.hpp"
#include "runner/internal/forge/forge/tls_forge_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

struct Runner : e2e::WorkspacesRunner {
  std::string repo = home.sub("ws/w1");

  explicit Runner(std::vector<std::string> env = {}, bool pipe_stderr = false) : WorkspacesRunner("git-remote-e2e-") {
    EXPECT_TRUE(base::MkdirAll(repo, 0755));
    e2e::Git(repo, {"init", "-q", "-b", "main"});
    Start(std::move(env), pipe_stderr);
  }
  net::ClientResponse Do(const std::string& method, const std::string& path, std::string body = "") {
    return Call(method, path, std::move(body), 90s);
  }
};

TEST(GitRemoteRoutes, TheBuiltRunnerServesTheRemoteAndKeyRoutes) {
  Runner g;
  auto none = g.Do("POST", "/workspaces/w1/git/remote/check");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"ok\":false,\"code\":\"no_remote\",\"output\":\"This repo has no remote.\"}\n");

  auto added = g.Do("POST", "/workspaces/w1/git/remote", R"({"url":"git@forge.example:owner/repo.git"})");
  ASSERT_EQ(added.status, 200) << added.body;
  auto switched = g.Do("POST", "/workspaces/w1/git/remote", R"({"protocol":"https","user":"ann"})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(e2e::Git(g.repo, {"remote", "get-url", "origin"}), "https://ann@forge.example/owner/repo.git");
  auto refused = g.Do("POST", "/workspaces/w1/git/remote", R"({"protocol":"ssh","user":"ann@evil.example"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(base::Contains(refused.body, "\"error\":\"bad_request\"")) << refused.body;
  EXPECT_EQ(e2e::Git(g.repo, {"remote", "get-url", "origin"}), "https://ann@forge.example/owner/repo.git");
  auto got = g.Do("GET", "/workspaces/w1/git/remote");
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(base::Contains(got.body, "\"user\":\"ann\"")) << got.body;

  // The machine's key in the runner's home is answered, not replaced.
  const std::string pub = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKept kept@machine";
  ASSERT_TRUE(base::MkdirAll(g.home.sub(".ssh"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(g.home.sub(".ssh/id_ed25519.pub"), pub + "\n", 0644));
  auto key = g.Do("POST", "/workspaces/w1/git/ssh-key");
  EXPECT_EQ(key.status, 200);
  EXPECT_TRUE(base::Contains(key.body, "\"publicKey\":\"" + pub + "\"")) << key.body;
  EXPECT_TRUE(base::Contains(key.body, "\"created\":false")) << key.body;
  EXPECT_EQ(g.Do("POST", "/workspaces/nope/git/ssh-key").status, 404);
}

// A token written as the login of the address (git sends it as the
// login) shows in no answer that shows the remote.
TEST(GitRemoteRoutes, ATokenWrittenAsTheLoginShowsInNoAnswer) {
  Runner g;
  const std::string token = "ghp_0123456789abcdefABCDEFGH";
  e2e::Git(g.repo, {"remote", "add", "origin", "https://" + token + "@forge.example/owner/repo.git"});
  auto got = g.Do("GET", "/workspaces/w1/git/remote");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_FALSE(base::Contains(got.body, token)) << got.body;
  EXPECT_TRUE(base::Contains(got.body, "@forge.example/owner/repo.git")) << got.body;
  EXPECT_TRUE(base::Contains(got.body, "\"host\":\"forge.example\"")) << got.body;
}

// A token in a remote's address that git repeats in its own message (here
// in the query, which git keeps when it says it could not reach the host)
// is masked in every answer that hands back what git printed.
TEST(GitRemoteRoutes, GitsOwnTextIsAnsweredWithTheTokenMasked) {
  Runner g;
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(g.repo, {{"a.txt", "one\n"}}));
  const std::string token = "ghp_0123456789abcdefABCDEFGH";
  // Nothing listens on port 1 of the loopback: git fails at once.
  e2e::Git(g.repo, {"remote", "add", "origin", "https://127.0.0.1:1/o/r.git?access_token=" + token});
  struct Case {
    std::string path, body, field;
    int status;
  } cases[] = {
      {"/workspaces/w1/git/remote/check", "", "output", 200},
      {"/workspaces/w1/git/fetch", "", "output", 409},
      {"/workspaces/w1/git/push", "{}", "output", 409},
      {"/workspaces/w1/git/update", "{}", "message", 409},
  };
  for (const auto& c : cases) {
    auto got = g.Do("POST", c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.path << " " << got.body;
    EXPECT_FALSE(base::Contains(got.body, token)) << c.path << " " << got.body;
    auto j = base::Unmarshal(got.body);
    ASSERT_TRUE(j && j->is_object()) << c.path << " " << got.body;
    const base::Json* text = base::Field(*j, c.field);
    ASSERT_TRUE(text != nullptr && text->is_string()) << c.path << " " << got.body;
    // git's own message, with the token's place marked.
    EXPECT_TRUE(base::Contains(text->as_string(), "unable to access")) << c.path << " " << got.body;
    EXPECT_TRUE(base::Contains(text->as_string(), "access_token=\u00abhidden\u00bb")) << c.path << " " << got.body;
  }
}

TEST(GitRemoteRoutes, TheRunnerAsksTheControlPlaneToLendOnlyWhereRepositoryNamesMayLeave) {
  testutil::RecordingServer plane;
  plane.SetHeader("Content-Type", "application/json");
  plane.Answer(200, R"({"login":"ann-gh"})");
  auto seen = [&] {
    std::vector<std::string> calls;
    for (const auto& r : plane.Requests()) {
      calls.push_back(r.method + " " + r.path + " " + r.header.Get("Authorization") + " " + r.body);
    }
    return calls;
  };
  // git reaches github.com only through a proxy address where nothing
  // listens, so nothing leaves this machine but the lending question.
  const int closed = e2e::FreePort();
  Runner g({"QUORVEL_CONTROL_URL=" + plane.URL(""), "QUORVEL_M2M_TOKEN=m2m-e2e"});
  e2e::Git(g.repo, {"remote", "add", "origin", "https://github.com/owner/repo.git"});
  e2e::Git(g.repo, {"config", "http.proxy", "http://127.0.0.1:" + std::to_string(closed)});

  // A work folder in the strict mode: the control plane hears nothing.
  const std::string zones = g.home.sub(".quorvel/zones.json");
  ASSERT_TRUE(base::MkdirAll(g.home.sub(".quorvel"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(zones,
                                    R"({"mode":"strict","entries":[{"prefix":")" + g.repo +
                                        R"(","zone":"work","addedAt":"2026-01-01T00:00:00Z"}]})" + "\n",
                                    0600));
  auto work = g.Do("POST", "/workspaces/w1/git/remote/check");
  EXPECT_EQ(work.status, 200);
  EXPECT_TRUE(base::Contains(work.body, "\"ok\":false")) << work.body;
  EXPECT_TRUE(seen().empty());

  // A personal folder: the runner asks whether it lends, with the
  // machine's credential; nothing is borrowed before git asks for it.
  ASSERT_TRUE(base::RemoveAll(zones));
  auto personal = g.Do("POST", "/workspaces/w1/git/remote/check");
  EXPECT_EQ(personal.status, 200);
  EXPECT_TRUE(base::Contains(personal.body, "\"ok\":false")) << personal.body;
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        R"(POST /api/machine/github/token Bearer m2m-e2e {"host":"github.com","status":true})"}));
}

TEST(GitRemoteRoutes, TheRemoteCheckSignsInWithALentTokenThatShowsNowhere) {
  testutil::TempDir dir("git-remote-lend-");
  const forge::testing::Cert cert = forge::testing::MakeCert(dir, "github.com");
  const std::string root = dir.sub("srv");
  ASSERT_TRUE(base::MkdirAll(root + "/owner", 0755));
  e2e::Git(root + "/owner", {"init", "-q", "--bare", "-b", "main", "repo.git"});
  const std::string seed = dir.sub("seed");
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(seed, {{"a.txt", "one\n"}}));
  e2e::Git(seed, {"push", "-q", root + "/owner/repo.git", "main"});
  const std::string head = e2e::Git(seed, {"rev-parse", "HEAD"});

  const std::string token = "ghs_" + std::string(36, 'E');
  forge::testing::TlsForge forge(root, cert.cert, cert.key, "x-access-token", token);
  forge.actAsProxy();
  net::testing::TestServer plane([&](net::ResponseWriter& w, net::Request& r) {
    std::string body;
    if (auto b = r.ReadBody(1 << 20)) body = *b;
    const bool status = base::Contains(body, "\"status\":true");
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(status ? R"({"login":"ann-gh"})"
                         : R"({"login":"ann-gh","username":"x-access-token","accountId":"a1","expiresAt":)" +
                               std::to_string(base::Time::Now().Add(std::chrono::hours(1)).UnixMilli()) +
                               R"(,"token":")" + token + "\"}");
  });

  Runner g({"QUORVEL_CONTROL_URL=" + plane.URL(""), "QUORVEL_M2M_TOKEN=m2m-e2e", "GIT_SSL_CAINFO=" + cert.cert},
           true);
  e2e::Git(g.repo, {"remote", "add", "origin", "https://github.com/owner/repo.git"});
  e2e::Git(g.repo, {"config", "http.proxy", "http://127.0.0.1:" + std::to_string(forge.port())});
  auto check = g.Do("POST", "/workspaces/w1/git/remote/check");
  EXPECT_EQ(check.status, 200);
  EXPECT_TRUE(base::Contains(check.body, "\"ok\":true")) << check.body;
  EXPECT_TRUE(base::Contains(check.body, head + "\\trefs/heads/main")) << check.body;
  EXPECT_GE(forge.served(), 1);
  auto described = g.Do("GET", "/workspaces/w1/git/remote");

  (void)g.runner->child().Signal(SIGTERM);
  const std::string log = g.runner->DrainStderr();
  EXPECT_FALSE(log.empty());  // the runner did log; none of it names the token
  for (const std::string* text : std::initializer_list<const std::string*>{&check.body, &described.body, &log})
    EXPECT_FALSE(base::Contains(*text, token));
  EXPECT_FALSE(base::Contains(forge.seen(), token));
}

}  // namespace
}  // namespace qvl
