// The whole road of a stored token to git: a forge on loopback over TLS
// serving real repositories through git http-backend, which asks for Basic
// credentials; git run by the git runner, with this test program itself as
// its askpass answerer (as the runner's own executable is in production).
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/forge/forge/askpass.hpp"
#include "runner/internal/forge/forge/resolver.hpp"
#include "runner/internal/forge/forge/tls_forge_test.hpp"
#include "runner/internal/forge/githttp/githttp.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace {

// Started by git as its askpass program: answer and leave before any test runs.
const int kAskpassMode = qvl::forge::testing::AnswerAskpassIfAsked();


}  // namespace

namespace qvl::forge {
namespace {

using namespace std::chrono_literals;
using testing::TlsForge;

TEST(ForgeHTTPS, LsRemoteAuthenticatesWithTheStoredTokenWhichNeverShows) {
  testutil::TempDir dir("forge-https-");
  // A certificate for 127.0.0.1 that git is told to trust.
  proc::Command gen{.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                             "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", dir.sub("key.pem"),
                             "-out", dir.sub("cert.pem")},
                    .timeout = 60s};
  auto made = proc::Run(Context::Background(), gen);
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().Message());

  // The forge's repository owner/repo with one commit.
  const std::string root = dir.sub("srv");
  const std::string head = testing::SeedForgeRepo(root);
  ASSERT_FALSE(head.empty());

  const std::string token = "ghp_" + std::string(36, 'Z');
  TlsForge forge(root, dir.sub("cert.pem"), dir.sub("key.pem"), "ann", token);
  const std::string host = "127.0.0.1:" + std::to_string(forge.port());
  const std::string url = "https://" + host + "/owner/repo.git";

  // The stored account, and the runner's credential road.
  auto store = std::make_shared<AccountStore>(dir.sub("home"), std::make_shared<FileVault>(dir.sub("home")));
  GitHubAccount a;
  a.host = host;
  a.login = "ann";
  ASSERT_TRUE(store->Add(Context::Background(), token, a));
  installCredentialStep();
  setGitCredentialResolver(credentialResolverFor(store));
  setExecutableFinder([]() -> Result<std::string> { return base::EvalSymlinks("/proc/self/exe"); });

  gittest::Repo work;
  work.Git({"remote", "add", "origin", url});
  const std::string trace = dir.sub("trace.log");
  gitrun::Exec e = gitrun::gitExecEnv(Context::Background(), work.path(), gitrun::kNetworkTimeout,
                                      {"GIT_SSL_CAINFO=" + dir.sub("cert.pem"), "GIT_TRACE=" + trace},
                                      {"ls-remote", "origin"});
  ASSERT_TRUE(e.ok()) << e.error->Message() << "\n" << e.err;
  EXPECT_TRUE(base::Contains(e.out, head + "\trefs/heads/main")) << e.out;
  EXPECT_GE(forge.refused(), 1);  // git first asked without credentials
  EXPECT_GE(forge.served(), 1);

  // The token is in nothing the runner or git wrote: not the answer, not
  // git's trace of the commands it ran (arguments and askpass included),
  // not the accounts file.
  auto traced = base::ReadFile(trace);
  ASSERT_TRUE(traced);
  EXPECT_TRUE(base::Contains(*traced, "git-remote-https")) << *traced;
  for (const std::string* text : {&e.out, &e.err, &*traced}) EXPECT_FALSE(base::Contains(*text, token));
  EXPECT_FALSE(base::Contains(*base::ReadFile(store->path()), token));
  EXPECT_FALSE(base::Contains(forge.seen(), token));  // only its Basic form travels

  // A push through the push route signs in the same way and says which
  // account carried it.
  gittest::RunGit(root + "/owner/repo.git", {"config", "http.receivepack", "true"});
  work.Identify();
  work.Git({"fetch", "-q", root + "/owner/repo.git", "main"});
  work.Git({"checkout", "-q", "-b", "main", "FETCH_HEAD"});
  work.Write("new.txt", "pushed\n");
  work.Commit("to push");
  // The machine may name its own CA file in the environment; it wins over
  // configuration, so the test names its certificate there.
  testutil::ScopedEnv ca("GIT_SSL_CAINFO", dir.sub("cert.pem"));
  githttp::Handlers h([&](net::ResponseWriter&, net::Request&) { return std::optional<std::string>(work.path()); });
  h.setAccountStore(store);
  net::Request req("POST", "/workspaces/w1/git/push");
  req.SetBody("{}");
  net::ResponseRecorder w;
  h.handleGitPush(w, req);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_TRUE(base::Contains(w.Body(), "\"account\":\"ann\",\"accountHost\":\"" + host + "\"")) << w.Body();
  EXPECT_FALSE(base::Contains(w.Body(), token));
  EXPECT_EQ(gittest::RunGit(root + "/owner/repo.git", {"rev-parse", "main"}), work.Git({"rev-parse", "HEAD"}));

  // Without an account for the host, git gets no session and is refused.
  setGitCredentialResolver(nullptr);
  gitrun::Exec refused = gitrun::gitExecEnv(Context::Background(), work.path(), gitrun::kNetworkTimeout,
                                            {"GIT_SSL_CAINFO=" + dir.sub("cert.pem")}, {"ls-remote", "origin"});
  EXPECT_FALSE(refused.ok());
  setExecutableFinder(nullptr);
  gitrun::setGitCredentialStep(nullptr);
}

}  // namespace
}  // namespace qvl::forge
