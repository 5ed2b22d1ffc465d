#include "runner/internal/forge/forge/detect.hpp"
#include "runner/internal/forge/forge/access.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"

namespace qvl::forge {
namespace {

const Context kD = Context::Background();

TEST(ForgeDetect, GitHubByNameForgejoByProbeMemoised) {
  EXPECT_EQ(forgeFor(kD, "github.com")->api, kGitHubAPI);
  EXPECT_EQ(forgeFor(kD, "www.github.com")->kind, "github");
  EXPECT_EQ(forgeFor(kD, "github.corp.example")->api, "https://github.corp.example/api/v3");
  std::atomic<int> probes{0};
  setForgejoProbe([&](const Context&, std::string_view api) {
    ++probes;
    return api == "https://codeberg.org/api/v1";
  });
  auto cb = forgeFor(kD, "codeberg.org");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->kind, "forgejo");
  EXPECT_EQ(cb->api, "https://codeberg.org/api/v1");
  auto gl = forgeFor(kD, "GitHub.example");  // capitals: not GitHub, probed
  ASSERT_FALSE(gl);
  EXPECT_TRUE(Is(gl.error(), ErrForgeUnknown));
  EXPECT_EQ(gl.error().Message(),
            "pull requests here work with GitHub and Forgejo (this repository lives on GitHub.example)");
  (void)forgeFor(kD, "codeberg.org");
  (void)forgeFor(kD, "GitHub.example");
  EXPECT_EQ(probes.load(), 2);  // remembered, both answers
  setForgejoProbe(nullptr);
}

struct Site {
  net::Mux mux;
  std::unique_ptr<net::Server> server;
  std::jthread thread;
  std::function<void()> stop;
  std::string api;
  void Start() {
    auto ln = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    api = "http://127.0.0.1:" + std::to_string(ln->Port()) + "/api/v1";
    server = std::make_unique<net::Server>(mux.AsHandler());
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop = cancel;
    thread = std::jthread([this, ctx = ctx, l = std::move(*ln)]() mutable { (void)server->Serve(ctx, std::move(l)); });
  }
  ~Site() {
    if (stop) stop();
  }
};

TEST(ForgeDetect, ProbeAnswers) {
  struct Case {
    int status;
    std::string body;
    bool cookie;
    bool want;
  } cases[] = {
      {200, "{\"version\":\"1.21.0\"}", false, true},
      {200, "{\"version\":\"  \"}", false, false},
      {401, "{\"message\":\"Only Signed In User Is Allowed\"}", false, true},
      {403, "{\"message\":\"forbidden\"}", false, false},
      {404, "<html>", true, true},
      {404, "<html>", false, false},
  };
  for (const auto& c : cases) {
    Site site;
    ASSERT_TRUE(site.mux.Handle("/api/v1/version", [&](net::ResponseWriter& w, net::Request&) {
      w.WriteHeader(c.status);
      (void)w.Write(c.body);
    }));
    ASSERT_TRUE(site.mux.Handle("/", [&](net::ResponseWriter& w, net::Request&) {
      if (c.cookie) w.Header().Add("Set-Cookie", "i_like_gitea=abc; Path=/");
      w.WriteHeader(200);
      (void)w.Write(std::string(200 * 1024, 'x'));  // a long page: only its cookies are read
    }));
    site.Start();
    EXPECT_EQ(probeForgejo(kD, site.api), c.want) << c.status << " " << c.body;
  }
  EXPECT_FALSE(probeForgejo(kD, "http://127.0.0.1:1/api/v1"));  // unreachable: no
}

TEST(RepoAccess, StatusesAndSingleSignOn) {
  struct Case {
    int status;
    std::string sso;
    const Sentinel* kind;
  } cases[] = {
      {200, "", nullptr},
      {401, "", &ErrTokenRejected},
      {403, "", &ErrNoRepoAccess},
      {404, "", &ErrNoRepoAccess},
      {403, "required; url=https://github.com/orgs/o/sso?x=1", &ErrSSORequired},
  };
  for (const auto& c : cases) {
    Site site;
    std::string auth;
    ASSERT_TRUE(site.mux.Handle("/api/v1/repos/o/r", [&](net::ResponseWriter& w, net::Request& r) {
      auth = r.Header().Get("Authorization");
      if (!c.sso.empty()) w.Header().Set("X-GitHub-SSO", c.sso);
      w.WriteHeader(c.status);
    }));
    site.Start();
    auto r = repoAccessOn(kD, site.api, "forgejo", "tok", "o", "r");
    EXPECT_EQ(auth, "token tok");
    if (c.kind == nullptr) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), *c.kind)) << r.error().Message();
    }
  }
  auto sso = ssoFromHeader("required; url=https://x/sso");
  ASSERT_TRUE(sso);
  EXPECT_EQ(sso->Message(), "the token is not authorized for this organization (SAML SSO): https://x/sso");
  EXPECT_FALSE(ssoFromHeader("partial-results"));
}

TEST(ForgeDetect, ReadDraft) {
  EXPECT_EQ(readDraft("forgejo", "WIP: fix it", false), (std::pair<std::string, bool>{"fix it", true}));
  EXPECT_EQ(readDraft("forgejo", "WIP:", false), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(readDraft("forgejo", "WIP:word", false), (std::pair<std::string, bool>{"word", true}));
  EXPECT_EQ(readDraft("forgejo", "wip: x", false), (std::pair<std::string, bool>{"wip: x", false}));
  EXPECT_EQ(readDraft("github", "WIP: x", false), (std::pair<std::string, bool>{"WIP: x", false}));
}

}  // namespace
}  // namespace qvl::forge
