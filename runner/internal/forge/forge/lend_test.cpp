// Lent GitHub tokens end to end: real git talks to "github.com" through an
// HTTP proxy address that leads to the TLS forge in front of git
// http-backend; the runner's lender borrows from a control plane played by
// a loopback HTTP server, through the runner's own control-plane client and
// its privacy zones, exactly as the runner's start wires them.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/ghlend/ghlend.hpp"
#include "platform/net/http.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/features/featurehost/featurehost.hpp"
#include "runner/internal/forge/forge/askpass.hpp"
#include "runner/internal/forge/forge/resolver.hpp"
#include "runner/internal/forge/forge/tls_forge_test.hpp"
#include "runner/internal/foundation/zones/zones.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::forge {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The control plane's lending call: a status query answers the linked
// login; a borrow lends `lend` (the test changes it).
class Plane {
 public:
  Plane()
      : server_([this](net::ResponseWriter& w, net::Request& r) {
          std::string body;
          if (auto b = r.ReadBody(1 << 20)) body = *b;
          Json reply = Json::object();
          {
            std::lock_guard lock(mu_);
            calls_.push_back(r.Method() + " " + r.Path() + " " + r.Header().Get("Authorization") + " " + body);
            reply["login"] = "ann-gh";
            if (!base::Contains(body, "\"status\":true")) {
              reply["token"] = lend_;
              reply["username"] = "x-access-token";
              reply["accountId"] = "acc-7";
              reply["expiresAt"] = base::Time::Now().Add(1h).UnixMilli();
            }
          }
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(200);
          (void)w.Write(base::Marshal(reply));
        }) {}
  void Lend(std::string token) {
    std::lock_guard lock(mu_);
    lend_ = std::move(token);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Borrows() {
    size_t n = 0;
    for (const auto& c : Calls()) n += base::Contains(c, "\"repo\":") ? 1 : 0;
    return n;
  }
  std::string Base() const { return server_.URL(""); }

 private:
  std::mutex mu_;
  std::string lend_;
  std::vector<std::string> calls_;
  net::testing::TestServer server_;
};

TEST(LentTokensEndToEnd, GitBorrowsFromTheControlPlaneOnlyWhereRepositoryNamesMayLeave) {
  testutil::TempHome home;
  testutil::TempDir dir("forge-lend-");
  const testing::Cert cert = testing::MakeCert(dir, "github.com");
  const std::string root = dir.sub("srv");
  const std::string head = testing::SeedForgeRepo(root);
  ASSERT_FALSE(head.empty());

  const std::string token = "ghs_" + std::string(36, 'L');
  testing::TlsForge forge(root, cert.cert, cert.key, "x-access-token", token);
  forge.actAsProxy();
  Plane plane;

  testutil::ScopedEnv env;
  env.Set("QUORVEL_CONTROL_URL", plane.Base());
  env.Set("QUORVEL_M2M_TOKEN", "m2m-test-device");
  env.Set("GIT_SSL_CAINFO", cert.cert);
  for (const char* name : {"no_proxy", "NO_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.Unset(name);
  }

  // The runner's start: no forge account, the credential road, and the
  // lender over the runner's control-plane client and privacy zones.
  auto store = std::make_shared<AccountStore>(dir.sub("accounts"), std::make_shared<FileVault>(dir.sub("accounts")));
  installCredentialStep();
  setGitCredentialResolver(credentialResolverFor(store));
  setExecutableFinder([]() -> Result<std::string> { return base::EvalSymlinks("/proc/self/exe"); });
  setMachineHelperProbe(nullptr);
  setTokenLender(lenderOf(ghlend::New(featurehost::NewCloud(), [](std::string_view kind, std::string_view folder) {
    return featurehost::MayLeave(kind, folder);
  })));

  gittest::Repo work;
  work.Git({"remote", "add", "origin", "https://github.com/owner/repo.git"});
  work.Git({"config", "http.proxy", "http://127.0.0.1:" + std::to_string(forge.port())});
  const std::string trace = dir.sub("trace.log");
  auto lsRemote = [&] {
    return gitrun::gitExecEnv(Context::Background(), work.path(), gitrun::kNetworkTimeout, {"GIT_TRACE=" + trace},
                              {"ls-remote", "origin"});
  };

  // A lent token that GitHub refuses is forgotten ...
  plane.Lend("ghs_" + std::string(36, 'W'));
  gitrun::Exec refused = lsRemote();
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(base::Contains(refused.err, "Authentication failed")) << refused.err;
  EXPECT_EQ(plane.Borrows(), 1u);

  // ... so the next command borrows afresh, and git gets in.
  plane.Lend(token);
  gitrun::Exec e = lsRemote();
  ASSERT_TRUE(e.ok()) << e.error->Message() << "\n" << e.err;
  EXPECT_TRUE(base::Contains(e.out, head + "\trefs/heads/main")) << e.out;
  EXPECT_EQ(plane.Borrows(), 2u);
  EXPECT_TRUE(base::Contains(forge.connects(), "github.com:443")) << forge.connects();

  // The wire format of the lending call, with the machine's credential.
  const auto calls = plane.Calls();
  ASSERT_FALSE(calls.empty());
  const std::string call = "POST /api/machine/github/token Bearer m2m-test-device ";
  EXPECT_EQ(calls.front(), call + R"({"host":"github.com","status":true})");
  EXPECT_NE(std::find(calls.begin(), calls.end(), call + R"({"host":"github.com","repo":"owner/repo"})"),
            calls.end());

  // The token is in nothing git or the runner wrote: git's answer, its
  // trace of every command it ran (the askpass program's arguments
  // included), and the forge saw only its Basic form.
  auto traced = base::ReadFile(trace);
  ASSERT_TRUE(traced);
  EXPECT_TRUE(base::Contains(*traced, "git-remote-https")) << *traced;
  for (const std::string* text : {&e.out, &e.err, &*traced, &refused.err}) EXPECT_FALSE(base::Contains(*text, token));
  EXPECT_FALSE(base::Contains(forge.seen(), token));

  // A second command within the token's life borrows nothing new.
  ASSERT_TRUE(lsRemote().ok());
  EXPECT_EQ(plane.Borrows(), 2u);

  // A work folder in the strict mode keeps repository names on the
  // machine: no lent session, nothing sent, and git is refused.
  ASSERT_TRUE(zones::Set(work.path(), "work"));
  const size_t before = plane.Calls().size();
  const int served = forge.served();
  EXPECT_FALSE(lsRemote().ok());
  EXPECT_EQ(plane.Calls().size(), before);
  EXPECT_EQ(forge.served(), served);

  // The linked mode lets repository names leave from a work folder.
  ASSERT_TRUE(zones::SetMode("linked"));
  EXPECT_TRUE(lsRemote().ok());

  setTokenLender(nullptr);
  setGitCredentialResolver(nullptr);
  setExecutableFinder(nullptr);
  gitrun::setGitCredentialStep(nullptr);
}

}  // namespace
}  // namespace qvl::forge
