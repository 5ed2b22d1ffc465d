// The remote and key routes against real git repositories, the TLS forge
// in front of git http-backend for the remote check, and the real
// ssh-keygen for the key route.
#include "runner/internal/forge/forgehttp/remote_routes.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/forge/forge/askpass.hpp"
#include "runner/internal/forge/forge/resolver.hpp"
#include "runner/internal/forge/forge/tls_forge_test.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace {
// Started by git as its askpass program: answer and leave before any test runs.
const int kAskpassMode = qvl::forge::testing::AnswerAskpassIfAsked();
}  // namespace

namespace qvl::forgehttp {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Keeps the raw body beside the parsed JSON, because some tests compare the exact bytes or search
// the whole text. When the body does not parse, json stays at its default value.
struct Reply {
  int code = 0;
  std::string body;
  Json json;
};

// Every test gets a repository of its own. The handlers resolve each request to that repository
// whatever id the path carries, and they hold no account store, so a test that needs an account
// builds its own RemoteHandlers.
class RemoteRoutes : public ::testing::Test {
 protected:
  RemoteRoutes()
      : handlers_([this](net::ResponseWriter&, net::Request&) { return std::optional<std::string>(repo_.path()); },
                  nullptr) {}

  using Op = void (RemoteHandlers::*)(net::ResponseWriter&, net::Request&) const;
  // Invokes one handler through a member pointer, with no router in between. That is why the same
  // fixed path serves all four routes. The expectation on Unmarshal makes every call also check
  // that the answer is JSON, refusals included. Passing h replaces the fixture's handlers for that
  // one call.
  Reply call(Op op, std::string_view method, std::string body = "", const RemoteHandlers* h = nullptr) {
    net::Request req{std::string(method), "/workspaces/w1/git/remote"};
    req.SetBody(std::move(body));
    net::ResponseRecorder w;
    ((h != nullptr ? *h : handlers_).*op)(w, req);
    Reply out{.code = w.Code(), .body = w.Body(), .json = {}};
    auto j = base::Unmarshal(w.Body());
    EXPECT_TRUE(j) << w.Body();
    if (j) out.json = std::move(*j);
    return out;
  }
  Reply change(std::string body) { return call(&RemoteHandlers::handleGitRemoteProtocol, "POST", std::move(body)); }
  // Asks git itself for the address, so a test sees what was stored in the repository and not
  // merely what the handler claims in its answer.
  std::string url() { return repo_.Git({"remote", "get-url", "origin"}); }
  // Gives "" for a missing field and for one that is not a string, so comparing with "" does not
  // prove that the field is there.
  static std::string str(const Json& j, std::string_view key) {
    const Json* v = base::Field(j, key);
    return v != nullptr && v->is_string() ? v->as_string() : "";
  }

  gittest::Repo repo_;
  RemoteHandlers handlers_;
};

TEST_F(RemoteRoutes, SwitchesBetweenTheTwoRoads) {
  repo_.Git({"remote", "add", "origin", "git@forge.example:owner/repo.git"});
  struct Case {
    std::string body;
    std::string want_url;
  };
  const Case cases[] = {
      {R"({"protocol":"https"})", "https://forge.example/owner/repo.git"},
      {R"({"protocol":"ssh"})", "git@forge.example:owner/repo.git"},
      {R"({"protocol":"https","user":"git"})", "https://forge.example/owner/repo.git"},
      {R"({"protocol":"https","user":"ann.b_c-1"})", "https://ann.b_c-1@forge.example/owner/repo.git"},
      // The login of the old address is not carried over.
      {R"({"protocol":"ssh","user":""})", "git@forge.example:owner/repo.git"},
      {R"({"protocol":"ssh","user":"deploy"})", "deploy@forge.example:owner/repo.git"},
  };
  for (const Case& c : cases) {
    Reply r = change(c.body);
    // A failed switch ends the test, since the next case depends on the address this one should
    // have stored.
    ASSERT_EQ(r.code, 200) << c.body << " " << r.body;
    EXPECT_EQ(url(), c.want_url) << c.body;
    EXPECT_EQ(str(r.json, "url"), c.want_url) << c.body;
    EXPECT_EQ(str(r.json, "host"), "forge.example");
    EXPECT_EQ(str(r.json, "path"), "owner/repo");
    // The fixture's handlers have no account store, so the description must leave the field out
    // altogether.
    EXPECT_EQ(base::Field(r.json, "account"), nullptr);
  }
}

TEST_F(RemoteRoutes, SwitchKeepsTheHttpsPortInAnAddressGitCanRead) {
  // The short user@host:path form has no room for a port: git would read
  // "host:8443:o/r" as host and the path "8443:o/r". A port needs the
  // ssh:// form. An ssh:// address loses its port on the way to https.
  struct Case {
    std::string from;
    std::string body;
    std::string want_url;
    std::string want_host;
    std::string want_path;
  };
  const Case cases[] = {
      {"https://forge.example:8443/owner/repo", R"({"protocol":"ssh"})", "ssh://git@forge.example:8443/owner/repo.git",
       "forge.example", "owner/repo"},
      {"https://ann@forge.example:8443/owner/repo.git", R"({"protocol":"ssh","user":"deploy"})",
       "ssh://deploy@forge.example:8443/owner/repo.git", "forge.example", "owner/repo"},
      {"https://forge.example:8443/group/sub/repo", R"({"protocol":"ssh"})",
       "ssh://git@forge.example:8443/group/sub/repo.git", "forge.example", "group/sub/repo"},
      {"https://forge.example:8443/owner/repo", R"({"protocol":"https"})", "https://forge.example:8443/owner/repo.git",
       "forge.example:8443", "owner/repo"},
      {"ssh://git@forge.example:2222/owner/repo.git", R"({"protocol":"https"})", "https://forge.example/owner/repo.git",
       "forge.example", "owner/repo"},
      {"ssh://git@forge.example:2222/owner/repo.git", R"({"protocol":"ssh"})", "git@forge.example:owner/repo.git",
       "forge.example", "owner/repo"},
  };
  repo_.Git({"remote", "add", "origin", "git@forge.example:owner/repo.git"});
  for (const Case& c : cases) {
    // Each case sets its own starting address, so unlike in the test above the cases do not build
    // on each other and their order is free.
    repo_.Git({"remote", "set-url", "origin", c.from});
    Reply r = change(c.body);
    ASSERT_EQ(r.code, 200) << c.from << " " << c.body << " " << r.body;
    EXPECT_EQ(url(), c.want_url) << c.from << " " << c.body;
    // The new address reads back as the same host and repository.
    EXPECT_EQ(str(r.json, "host"), c.want_host) << c.want_url;
    EXPECT_EQ(str(r.json, "path"), c.want_path) << c.want_url;
  }
}

// The refusals come from different checks: the shape of the body, the single-line rule, the
// protocol and the login. The message part tells which check answered, because all of them share
// status 400 and the code bad_request.
TEST_F(RemoteRoutes, RefusesWhatIsNotAPlainLoginAndChangesNothing) {
  const std::string before = "https://forge.example/owner/repo.git";
  repo_.Git({"remote", "add", "origin", before});
  struct Case {
    std::string body;
    std::string code;
    std::string message_part;
  };
  const std::string login_rule = "user must be a plain login";
  const Case cases[] = {
      {R"({"protocol":"ssh","user":"ann@evil.example"})", "bad_request", login_rule},
      {R"({"protocol":"https","user":"ann:secret"})", "bad_request", login_rule},
      {R"({"protocol":"https","user":"evil.example/x"})", "bad_request", login_rule},
      {R"({"protocol":"ssh","user":"-oProxyCommand=touch"})", "bad_request", login_rule},
      {R"({"protocol":"ssh","user":"an n"})", "bad_request", login_rule},
      {R"({"protocol":"ssh","user":"ann\t"})", "bad_request", login_rule},
      {R"({"protocol":"ssh","user":"\u00e4nn"})", "bad_request", login_rule},
      {R"({"protocol":"ssh","user":")" + std::string(kMaxLoginLength + 1, 'a') + R"("})", "bad_request", login_rule},
      {R"({"protocol":"ssh","user":"ann\nx"})", "bad_request", "must be a single line"},
      {R"({"protocol":"ssh","user":"ann\u0000"})", "bad_request", "must be a single line"},
      {R"({"protocol":"HTTPS"})", "bad_request", "protocol must be https or ssh"},
      {R"({"protocol":" ssh"})", "bad_request", "protocol must be https or ssh"},
      {R"({})", "bad_request", "protocol must be https or ssh"},
      {R"({"protocol":7})", "bad_request", "invalid JSON body"},
      {R"([1])", "bad_request", "invalid JSON body"},
      {"", "bad_request", "invalid JSON body"},
  };
  for (const Case& c : cases) {
    Reply r = change(c.body);
    EXPECT_EQ(r.code, 400) << c.body;
    EXPECT_EQ(str(r.json, "error"), c.code) << c.body;
    EXPECT_TRUE(base::Contains(str(r.json, "message"), c.message_part)) << c.body << " " << r.body;
    // Read after each refusal, so a case that answers 400 but still rewrites the remote is caught
    // at that case.
    EXPECT_EQ(url(), before) << c.body;
  }
  // The other side of the length limit: 64 letters pass here, while the case with 65 is refused
  // above.
  EXPECT_TRUE(plainLogin(std::string(kMaxLoginLength, 'a')));
}

// Tells two conflicts apart, both with status 409: no_remote when there is nothing to switch, and
// unsupported_remote when the address is there but cannot be turned into the other form.
TEST_F(RemoteRoutes, AnswersRemotesItCannotRewrite) {
  Reply none = change(R"({"protocol":"https"})");
  EXPECT_EQ(none.code, 409);
  EXPECT_EQ(str(none.json, "error"), "no_remote");
  EXPECT_EQ(str(none.json, "message"), "This repo has no remote to switch.");

  for (const std::string address : {"/srv/repos/x.git", "forge.example:owner/repo"}) {
    // In the first round there is no origin yet and git's remove fails, which must not end the
    // test. In the second round it clears the address left by the first.
    repo_.Git({"remote", "remove", "origin"}, false);
    repo_.Git({"remote", "add", "origin", address});
    Reply r = change(R"({"protocol":"ssh"})");
    EXPECT_EQ(r.code, 409) << address;
    EXPECT_EQ(str(r.json, "error"), "unsupported_remote");
    EXPECT_EQ(str(r.json, "message"), "Cannot rewrite " + address + " \u2014 set the URL by hand.");
    EXPECT_EQ(url(), address);
  }
}

TEST_F(RemoteRoutes, GivesARepositoryWithoutARemoteItsFirstOne) {
  // The url decides what the request means: with it present the unknown protocol "bogus" is not
  // refused, and the blanks around the address are trimmed before it is stored.
  Reply added = change(R"({"url":"  https://forge.example/owner/repo.git  ","protocol":"bogus"})");
  ASSERT_EQ(added.code, 200) << added.body;
  EXPECT_EQ(str(added.json, "name"), "origin");
  EXPECT_EQ(url(), "https://forge.example/owner/repo.git");

  // A repeat, with or without ".git", changes nothing.
  for (const std::string body : {R"({"url":"https://forge.example/owner/repo.git"})",
                                 R"({"url":"https://forge.example/owner/repo"})"}) {
    // The second body lacks ".git" yet counts as the same repository. The answer keeps the stored
    // spelling, so a client that retries gets 200 instead of a conflict.
    Reply again = change(body);
    EXPECT_EQ(again.code, 200) << body;
    EXPECT_EQ(str(again.json, "url"), "https://forge.example/owner/repo.git");
  }
  // An existing remote is never replaced through url: an address of another repository is a
  // conflict, and the stored one stays.
  Reply other = change(R"({"url":"git@forge.example:owner/other.git"})");
  EXPECT_EQ(other.code, 409);
  EXPECT_EQ(str(other.json, "error"), "has_remote");
  EXPECT_EQ(str(other.json, "message"), "This repo already has a remote.");
  EXPECT_EQ(url(), "https://forge.example/owner/repo.git");
}

// Each address breaks a different part of the rule: a login or password in https, a blank, a path
// with three parts or one, a file scheme, a local path, a missing ssh login, a login or host that
// starts with '-', and an empty host. All get the same code and message.
TEST_F(RemoteRoutes, RefusesAddressesThatAreNotAForgeRepository) {
  for (const std::string address : {
           "https://ann@forge.example/owner/repo.git", "https://ann:pw@forge.example/owner/repo.git",
           "https://forge.example/owner/repo one.git", "https://forge.example/group/sub/repo.git",
           "https://forge.example/repo.git", "file:///srv/owner/repo.git", "/srv/owner/repo.git",
           "forge.example:owner/repo", "-oProxyCommand=x@forge.example:owner/repo.git",
           "git@-oProxyCommand=x:owner/repo.git", "https:///owner/repo.git"}) {
    // Builds the body through the JSON type so that the address is quoted properly, whatever
    // characters it holds.
    Json body = Json::object();
    body["url"] = address;
    Reply r = change(base::Marshal(body));
    EXPECT_EQ(r.code, 400) << address;
    EXPECT_EQ(str(r.json, "error"), "bad_url") << address;
    EXPECT_EQ(str(r.json, "message"), "Send an https or ssh address of owner/name, without a login.");
  }
  // With no remote configured git prints nothing, so this one check covers all the refused
  // addresses above.
  EXPECT_EQ(repo_.Git({"remote"}), "");
  // An ssh address with a plain login is accepted as given.
  ASSERT_EQ(change(R"({"url":"deploy@forge.example:owner/repo.git"})").code, 200);
  EXPECT_EQ(url(), "deploy@forge.example:owner/repo.git");
}

TEST_F(RemoteRoutes, CheckWithoutARemoteIsAFinding) {
  Reply r = call(&RemoteHandlers::handleGitRemoteCheck, "POST");
  EXPECT_EQ(r.code, 200);
  // Compares the whole body, which also fixes the order of the fields and the closing newline. The
  // output is the route's own sentence here, as there is no remote to ask.
  EXPECT_EQ(r.body, "{\"ok\":false,\"code\":\"no_remote\",\"output\":\"This repo has no remote.\"}\n");
}

TEST_F(RemoteRoutes, CheckOfAMissingLocalRemote) {
  // Nothing is created at that path, so git itself fails and its own words must arrive in output,
  // while code carries the classified reason.
  repo_.Git({"remote", "add", "origin", repo_.Beside("nowhere.git")});
  Reply r = call(&RemoteHandlers::handleGitRemoteCheck, "POST");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(base::Field(r.json, "ok")->as_bool(), false);
  EXPECT_EQ(str(r.json, "code"), "not_found") << r.body;
  EXPECT_TRUE(base::Contains(str(r.json, "output"), "does not appear to be a git repository")) << r.body;
}

// The check runs on the runner's credential road: with the stored account
// the forge lets git in, without it git is refused, and the token shows in
// neither answer.
TEST_F(RemoteRoutes, CheckSignsInWithTheStoredAccountsToken) {
  testutil::TempDir dir("forgehttp-check-");
  const forge::testing::Cert cert = forge::testing::MakeCert(dir);
  const std::string root = dir.sub("srv");
  const std::string head = forge::testing::SeedForgeRepo(root);
  ASSERT_FALSE(head.empty());

  const std::string token = "ghp_" + std::string(36, 'Q');
  // The server takes requests for the seeded repository and expects the login "ann" with this
  // token.
  forge::testing::TlsForge server(root, cert.cert, cert.key, "ann", token);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  repo_.Git({"remote", "add", "origin", "https://" + host + "/owner/repo.git"});
  testutil::ScopedEnv env;
  // Lets git verify the server's generated certificate. Without it the TLS connection would fail
  // before git is asked for a login, and the first check could not end in auth_required.
  env.Set("GIT_SSL_CAINFO", cert.cert);

  auto store =
      std::make_shared<forge::AccountStore>(dir.sub("home"), std::make_shared<forge::FileVault>(dir.sub("home")));
  forge::installCredentialStep();
  // The test binary doubles as git's askpass program through kAskpassMode. The link is resolved
  // here because /proc/self/exe names whichever process reads it, so inside git it would point to
  // git.
  forge::setExecutableFinder([]() -> Result<std::string> { return base::EvalSymlinks("/proc/self/exe"); });
  forge::setGitCredentialResolver(forge::credentialResolverFor(store));

  // The store is still empty, so this call shows the refusal with everything else already in
  // place. The route answers 200 even then, with ok set to false.
  Reply refused = call(&RemoteHandlers::handleGitRemoteCheck, "POST");
  EXPECT_EQ(refused.code, 200);
  EXPECT_FALSE(base::Field(refused.json, "ok")->as_bool());
  EXPECT_EQ(str(refused.json, "code"), "auth_required") << refused.body;

  forge::GitHubAccount a;
  a.host = host;
  a.login = "ann";
  // The resolver shares this store, so the account added now serves the next check without
  // installing anything again.
  ASSERT_TRUE(store->Add(Context::Background(), token, a));
  Reply ok = call(&RemoteHandlers::handleGitRemoteCheck, "POST");
  EXPECT_EQ(ok.code, 200);
  EXPECT_TRUE(base::Field(ok.json, "ok")->as_bool()) << ok.body;
  EXPECT_EQ(str(ok.json, "code"), "");
  // A line of ls-remote is the commit hash, a tab and the ref name. Finding the seeded head there
  // proves that git really read the repository.
  EXPECT_TRUE(base::Contains(str(ok.json, "output"), head + "\trefs/heads/main")) << ok.body;

  // The description names the account that speaks for the remote.
  RemoteHandlers with_store(
      [this](net::ResponseWriter&, net::Request&) { return std::optional<std::string>(repo_.path()); }, store);
  Reply described = call(&RemoteHandlers::handleGitRemote, "GET", "", &with_store);
  EXPECT_EQ(described.code, 200);
  const Json* account = base::Field(described.json, "account");
  ASSERT_NE(account, nullptr) << described.body;
  EXPECT_EQ(str(*account, "login"), "ann");
  EXPECT_EQ(str(described.json, "accountSource"), "only");
  // Searches the raw bodies, so the token would be found in any field, git's own output included.
  for (const Reply* r : {&refused, &ok, &described}) EXPECT_FALSE(base::Contains(r->body, token));

  // These hooks belong to the process and not to the fixture, so they are taken out again to keep
  // this store from serving later tests.
  forge::setGitCredentialResolver(nullptr);
  forge::setExecutableFinder(nullptr);
  gitrun::setGitCredentialStep(nullptr);
}

TEST_F(RemoteRoutes, KeyRouteReadsTheMachinesKeyAndMakesItOnlyWhenMissing) {
  // Moves the home folder to a temporary one, so the key is made there and the keys of the person
  // running the tests stay untouched.
  testutil::TempHome home;
  testutil::ScopedEnv env;

  // Without a key: ssh-keygen makes one in a new 0700 folder.
  Reply made = call(&RemoteHandlers::handleGitSSHKey, "POST");
  ASSERT_EQ(made.code, 200) << made.body;
  EXPECT_TRUE(base::Field(made.json, "created")->as_bool());
  const Json* key = base::Field(made.json, "key");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(str(*key, "path"), home.sub(".ssh/id_ed25519.pub"));
  EXPECT_EQ(str(*key, "type"), "ssh-ed25519");
  EXPECT_TRUE(base::HasPrefix(str(*key, "comment"), "quorvel@")) << made.body;
  // The file ends with a newline and the answer does not, so the file's text is trimmed before the
  // two are compared.
  EXPECT_EQ(str(*key, "publicKey"), base::TrimSpace(*base::ReadFile(home.sub(".ssh/id_ed25519.pub"))));
  EXPECT_TRUE(base::Exists(home.sub(".ssh/id_ed25519")));
  struct stat st {};
  ASSERT_EQ(::stat(home.sub(".ssh").c_str(), &st), 0);
  // The mask keeps only the permission bits, as st_mode also holds the file type. 0700 leaves the
  // folder to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // With a key: it is answered as it is, and no program runs (none could
  // be found on this PATH).
  const std::string pub = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExisting person@laptop\n";
  // Replaces only the public half, which is the file the route reads its answer from.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".ssh/id_ed25519.pub"), pub, 0644));
  testutil::TempDir empty("forgehttp-path-");
  env.Set("PATH", empty.path());
  Reply kept = call(&RemoteHandlers::handleGitSSHKey, "POST");
  ASSERT_EQ(kept.code, 200) << kept.body;
  EXPECT_FALSE(base::Field(kept.json, "created")->as_bool());
  EXPECT_EQ(str(*base::Field(kept.json, "key"), "publicKey"), base::TrimSpace(pub));
  EXPECT_EQ(str(*base::Field(kept.json, "key"), "comment"), "person@laptop");

  // A key file that is no key is a failure of the route.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".ssh/id_ed25519.pub"), "garbage\n", 0644));
  // A public key file that exists but cannot be read as a key must give an error naming its path,
  // and must not count as missing and lead to a new key.
  Reply bad = call(&RemoteHandlers::handleGitSSHKey, "POST");
  EXPECT_EQ(bad.code, 500);
  EXPECT_EQ(str(bad.json, "error"), "ssh_failed");
  EXPECT_EQ(str(bad.json, "message"), "unreadable public key at " + home.sub(".ssh/id_ed25519.pub"));
}

}  // namespace
}  // namespace qvl::forgehttp
