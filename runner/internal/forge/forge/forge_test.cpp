#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/forge/forge/askpass.hpp"
#include "runner/internal/forge/forge/remote.hpp"
#include "runner/internal/forge/forge/resolver.hpp"
#include "runner/internal/forge/forge/vault.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::forge {
namespace {

const Context kF = Context::Background();

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Vault, FileFormModesAndMissingToken) {
  testutil::TempDir dir;
  const std::string home = dir.sub("product");
  FileVault v(home);
  EXPECT_EQ(v.Kind(), "file");
  auto missing = v.Get(kF, "github.com", "ann");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrTokenNotInVault));
  ASSERT_TRUE(v.Set(kF, "GitHub.com", "ann", "tok-1"));
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(modeOf(v.Path()), 0600u);
  EXPECT_EQ(*v.Get(kF, "github.com", "ann"), "tok-1");
  ASSERT_TRUE(v.Delete(kF, "github.com", "ann"));
  EXPECT_FALSE(v.Get(kF, "github.com", "ann"));
}

TEST(Remote, ParseTableAndPasswordsNeverShown) {
  struct Case {
    std::string raw, protocol, host, path, user;
  } cases[] = {
      {"", "none", "", "", ""},
      {"https://github.com/owner/repo.git", "https", "github.com", "owner/repo", ""},
      {"http://ann:secret@git.example:8443/o/r/", "https", "git.example:8443", "o/r", "ann"},
      {"ssh://git@host:2222/o/r.git", "ssh", "host", "o/r", "git"},
      {"git@github.com:owner/repo.git", "ssh", "github.com", "owner/repo", "git"},
      {"/srv/repo.git", "file", "", "/srv/repo.git", ""},
      {"file:///srv/r", "file", "", "/srv/r", ""},
      {"origin", "other", "", "origin", ""},
  };
  for (const auto& c : cases) {
    ParsedRemote p = parseRemoteURL(c.raw);
    EXPECT_EQ(p.protocol, c.protocol) << c.raw;
    EXPECT_EQ(p.host, c.host) << c.raw;
    EXPECT_EQ(p.path, c.path) << c.raw;
    EXPECT_EQ(p.user, c.user) << c.raw;
  }
  gittest::Repo repo;
  repo.Git({"remote", "add", "origin", "https://ann:hunter2@example.com/o/r.git"});
  RemoteInfo info = remoteInfoOf(kF, repo.path());
  EXPECT_EQ(info.URL, "https://ann@example.com/o/r.git");
  EXPECT_EQ(info.User, "ann");
  EXPECT_FALSE(base::Contains(base::Marshal(ToJSON(info)), "hunter2"));
}

TEST(Remote, HelpersAmbientLoginAndKeys) {
  testutil::TempDir home;
  testutil::ScopedEnv env;
  env.Set("HOME", home.path());
  env.Set("GIT_CONFIG_GLOBAL", home.sub("gitconfig"));
  env.Set("GIT_CONFIG_NOSYSTEM", "1");
  ASSERT_TRUE(base::MkdirAll(home.sub(".ssh"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".ssh/id_ed25519.pub"), "ssh-ed25519 AAAAC3 ann@laptop work\n"));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".ssh/blank.pub"), "  \n"));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".ssh/one.pub"), "lonely\n"));
  auto keys = publicSSHKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Type, "ssh-ed25519");
  EXPECT_EQ(keys[0].Comment, "ann@laptop work");
  EXPECT_EQ(keys[1].Type, "lonely");
  EXPECT_FALSE(readPublicKey(home.sub(".ssh/one.pub")));

  gittest::Repo repo;
  EXPECT_TRUE(credentialHelpersFor(kF, repo.path(), "git.example").empty());
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("gitconfig"), "[credential]\n\thelper = store --file=" +
                                                              home.sub("creds") + "\n"));
  EXPECT_EQ(credentialHelpersFor(kF, repo.path(), "git.example"),
            std::vector<std::string>{"store --file=" + home.sub("creds")});
  EXPECT_EQ(ambientLoginFor(kF, repo.path(), "git.example", "https"), "");
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("creds"), "https://bob:pw@git.example\n"));
  EXPECT_EQ(ambientLoginFor(kF, repo.path(), "git.example", "https"), "bob");
  EXPECT_EQ(ambientLoginFor(kF, repo.path(), "git.example", "ssh"), "");
}

TEST(Remote, GenerateSSHKeyOnceAndNeverReplaced) {
  testutil::TempDir home;
  testutil::ScopedEnv env;
  env.Set("HOME", home.path());
  auto made = generateSSHKey(kF);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->key.Type, "ssh-ed25519");
  EXPECT_TRUE(base::HasPrefix(made->key.Comment, "quorvel@"));
  EXPECT_EQ(modeOf(home.sub(".ssh")), 0700u);
  EXPECT_EQ(modeOf(home.sub(".ssh/id_ed25519")), 0600u);
  auto again = generateSSHKey(kF);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->key.PublicKey, made->key.PublicKey);
}

GitHubAccount acct(std::string host, std::string login) {
  GitHubAccount a;
  a.host = std::move(host);
  a.login = std::move(login);
  return a;
}

TEST(AccountStore, AddReplaceRemoveDefaultAndModes) {
  testutil::TempDir dir;
  const std::string home = dir.sub("q");
  AccountStore store(home, std::make_shared<FileVault>(home));
  auto empty = store.List();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto ann = store.Add(kF, "t-ann", acct("github.com", "Ann"));
  ASSERT_TRUE(ann) << ann.error().Message();
  EXPECT_EQ(ann->id, "github.com:ann");
  EXPECT_TRUE(ann->isDefault);
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(modeOf(store.path()), 0600u);
  EXPECT_FALSE(base::Contains(*base::ReadFile(store.path()), "t-ann"));  // tokens only in the vault

  auto again = store.Add(kF, "t-ann-2", acct("github.com", "ANN"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "github.com:ann");
  EXPECT_TRUE(again->isDefault);
  ASSERT_TRUE(store.Add(kF, "t-bob", acct("github.com", "bob")));
  ASSERT_TRUE(store.Add(kF, "t-cy", acct("github.com", "cy")));
  ASSERT_EQ(store.List()->size(), 3u);
  EXPECT_EQ(*store.vault().Get(kF, "github.com", "ANN"), "t-ann-2");

  ASSERT_TRUE(store.Bind("github.com/o/r", "github.com:ann"));
  ASSERT_TRUE(store.Remove(kF, "github.com:ann"));
  auto left = store.List();
  ASSERT_EQ(left->size(), 2u);
  EXPECT_TRUE((*left)[0].isDefault);  // bob: first in file order
  EXPECT_FALSE(base::Contains(*base::ReadFile(store.path()), "github.com/o/r"));
  EXPECT_TRUE(Is(store.Remove(kF, "nobody").error(), ErrAccountNotFound));
  EXPECT_TRUE(Is(store.SetDefault("nobody").error(), ErrAccountNotFound));
  EXPECT_TRUE(store.Bind("github.com/o/r", ""));
}

TEST(AccountStore, AccountForPinnedOnlyDefaultNone) {
  testutil::TempDir dir;
  AccountStore store(dir.path(), std::make_shared<FileVault>(dir.path()));
  RemoteInfo info;
  info.Protocol = "https";
  info.Host = "github.com";
  info.Path = "o/r";
  EXPECT_FALSE(store.accountFor(kF, nullptr, info));
  ASSERT_TRUE(store.Add(kF, "t", acct("github.com", "ann")));
  auto only = store.accountFor(kF, nullptr, info);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->source, "only");
  ASSERT_TRUE(store.Add(kF, "t", acct("github.com", "bob")));
  auto def = store.accountFor(kF, nullptr, info);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->source, "default");
  EXPECT_EQ(def->account.login, "ann");
  auto probe = store.accountFor(kF,
                                [](const Context&, std::string_view, std::string_view, const GitHubAccount& a) {
                                  return a.login == "bob";
                                },
                                info);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->source, "probe");
  EXPECT_EQ(probe->account.login, "bob");
  ASSERT_TRUE(store.Bind("github.com/o/r", "github.com:bob"));
  EXPECT_EQ(store.accountFor(kF, nullptr, info)->source, "pinned");
  info.Protocol = "ssh";
  EXPECT_FALSE(store.accountFor(kF, nullptr, info));
  EXPECT_EQ(ownerRepoOf("/o/r/"), (std::optional<std::pair<std::string, std::string>>{{"o", "r"}}));
  EXPECT_FALSE(ownerRepoOf("group/sub/r"));
}

std::string runAskpass(std::string_view prompt) {
  std::FILE* f = std::tmpfile();
  const int rc = RunAskpass(prompt, f);
  std::rewind(f);
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return std::to_string(rc) + ":" + std::string(buf, n);
}

TEST(Askpass, SessionAndAnswerer) {
  auto s = startCredentialSession("Git.Example", "ann", "tok-123");
  ASSERT_TRUE(s) << s.error().Message();
  testutil::ScopedEnv env;
  env.Set("QUORVEL_ASKPASS_ADDR", std::nullopt);
  env.Set("QUORVEL_ASKPASS_NONCE", std::nullopt);
  EXPECT_EQ(runAskpass("Password for 'https://ann@git.example': "), "1:");  // no environment

  env.Set("QUORVEL_ASKPASS_ADDR", "http://" + (*s)->address());
  env.Set("QUORVEL_ASKPASS_NONCE", (*s)->nonce());
  EXPECT_EQ(runAskpass("  Username for 'https://git.example': "), "0:ann\n");
  EXPECT_FALSE((*s)->served());
  EXPECT_EQ(runAskpass("Password for 'https://ann@GIT.EXAMPLE': "), "0:tok-123\n");
  EXPECT_TRUE((*s)->served());
  EXPECT_EQ(runAskpass("Password for 'https://ann@other.example': "), "1:");
  EXPECT_EQ(runAskpass("Password for 'https://ann:pw@git.example': "), "1:");
  EXPECT_EQ(runAskpass("Password for 'http://ann@git.example': "), "1:");  // never over plain http

  std::string wrong = (*s)->nonce();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  env.Set("QUORVEL_ASKPASS_NONCE", wrong);
  EXPECT_EQ(runAskpass("Password for 'https://ann@git.example': "), "1:");

  env.Set("QUORVEL_ASKPASS_NONCE", (*s)->nonce());
  (*s)->Close();
  EXPECT_EQ(runAskpass("Password for 'https://ann@git.example': "), "1:");  // gone after Close
  EXPECT_FALSE(startCredentialSession("h", "", "t"));
}

struct FakeLender : TokenLender {
  bool lends = true;
  std::optional<LentToken> token = LentToken{.Username = "", .Login = "lent-user", .Value = "lent-tok"};
  std::atomic<int> borrows{0};
  std::vector<std::string> forgotten;
  bool Lends(const Context&, std::string_view) override { return lends; }
  std::optional<LentToken> Borrow(const Context&, std::string_view, std::string_view repo, std::string_view) override {
    ++borrows;
    EXPECT_EQ(repo, "owner/repo");
    return token;
  }
  void Forget(std::string_view repo, std::string_view) override { forgotten.push_back(std::string(repo)); }
};

TEST(LentTokens, LazySessionBorrowsOnceOnFirstQuestion) {
  auto lender = std::make_shared<FakeLender>();
  setTokenLender(lender);
  setMachineHelperProbe([](const Context&, std::string_view, std::string_view, std::string_view) { return false; });
  RemoteInfo info;
  info.URL = "https://github.com/owner/repo.git";
  info.Protocol = "https";
  info.Host = "github.com";
  info.Path = "owner/repo";
  auto s = cloudCredentialSession(kF, "", info);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->lazy());
  EXPECT_EQ(lender->borrows.load(), 0);  // nothing borrowed before git asks
  testutil::ScopedEnv env;
  env.Set("QUORVEL_ASKPASS_ADDR", "http://" + s->address());
  env.Set("QUORVEL_ASKPASS_NONCE", s->nonce());
  EXPECT_EQ(runAskpass("Username for 'https://github.com': "), "0:lent-user\n");
  EXPECT_EQ(runAskpass("Password for 'https://lent-user@github.com': "), "0:lent-tok\n");
  EXPECT_EQ(lender->borrows.load(), 1);
  s->outcome(false, "remote: Invalid username or password.");
  EXPECT_EQ(lender->forgotten, std::vector<std::string>{"owner/repo"});
  s->Close();

  lender->token.reset();  // the borrow gives nothing: both questions are refused
  auto empty = cloudCredentialSession(kF, "", info);
  ASSERT_TRUE(empty);
  env.Set("QUORVEL_ASKPASS_ADDR", "http://" + empty->address());
  env.Set("QUORVEL_ASKPASS_NONCE", empty->nonce());
  EXPECT_EQ(runAskpass("Username for 'https://github.com': "), "1:");
  EXPECT_EQ(runAskpass("Password for 'https://github.com': "), "1:");
  EXPECT_EQ(lender->borrows.load(), 2);
  empty->Close();

  RemoteInfo plain = info;
  plain.URL = "http://github.com/owner/repo.git";
  EXPECT_FALSE(cloudCredentialSession(kF, "", plain));
  RemoteInfo group = info;
  group.Path = "group/sub/repo";
  EXPECT_FALSE(cloudCredentialSession(kF, "", group));
  RemoteInfo other = info;
  other.Host = "git.example";
  EXPECT_FALSE(cloudCredentialSession(kF, "", other));
  setMachineHelperProbe([](const Context&, std::string_view, std::string_view, std::string_view) { return true; });
  EXPECT_FALSE(cloudCredentialSession(kF, "", info));  // the machine's own credential wins
  setMachineHelperProbe(nullptr);
  lender->lends = false;
  EXPECT_FALSE(cloudCredentialSession(kF, "", info));
  setTokenLender(nullptr);
}

TEST(LentTokens, MachineHelpersAnswer) {
  testutil::TempDir home;
  testutil::ScopedEnv env;
  env.Set("GIT_CONFIG_GLOBAL", home.sub("gitconfig"));
  env.Set("GIT_CONFIG_NOSYSTEM", "1");
  gittest::Repo repo;
  EXPECT_FALSE(machineHelpersAnswer(kF, repo.path(), "owner/repo", ""));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("gitconfig"), "[credential]\n\thelper = store --file=" +
                                                              home.sub("creds") + "\n"));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("creds"), "https://ann:pw@github.com\n"));
  EXPECT_TRUE(machineHelpersAnswer(kF, repo.path(), "owner/repo", ""));
}

TEST(Askpass, CloneCredentialOnlyForItsClone) {
  setExecutableFinder([]() -> Result<std::string> { return std::string("/bin/true"); });
  Context ctx = withCloneCredential(kF, "Git.Example", "", " tok-clone ");
  auto clone = credentialsForCommandOutcome(ctx, "", {"clone", "--depth=1", "https://git.example/o/r.git", "dst"});
  ASSERT_TRUE(clone) << clone.error().Message();
  EXPECT_EQ(clone->leading_args.back(), "credential.https://git.example.username=x-access-token");
  clone->close();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"fetch"},
                                             {"clone", "https://bob@git.example/o/r.git"},
                                             {"clone", "git@git.example:o/r.git"},
                                             {"clone", "https://other.example/o/r.git"}}) {
    auto c = credentialsForCommandOutcome(ctx, "", args);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->env.empty()) << args.back();
  }
  EXPECT_EQ(withCloneCredential(kF, "h", "l", "  ").Value<int>("x"), nullptr);
  setExecutableFinder(nullptr);
}

TEST(Askpass, CredentialStepOnlyForNetworkCommands) {
  testutil::TempDir dir;
  auto store = std::make_shared<AccountStore>(dir.path(), std::make_shared<FileVault>(dir.path()));
  ASSERT_TRUE(store->Add(kF, "tok-xyz", acct("git.example", "ann")));
  setGitCredentialResolver(credentialResolverFor(store));
  setExecutableFinder([]() -> Result<std::string> { return std::string("/usr/bin/qvl-runner-under-test"); });
  gittest::Repo repo;
  repo.Git({"remote", "add", "origin", "https://git.example/o/r.git"});

  auto none = credentialsForCommandOutcome(kF, repo.path(), {"status"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->leading_args.empty());
  EXPECT_TRUE(none->env.empty());

  auto push = credentialsForCommandOutcome(kF, repo.path(), {"push"});
  ASSERT_TRUE(push) << push.error().Message();
  EXPECT_EQ(push->leading_args, (std::vector<std::string>{"-c", "credential.helper=", "-c",
                                                          "credential.https://git.example.username=ann"}));
  ASSERT_EQ(push->env.size(), 4u);
  EXPECT_EQ(push->env[0], "GIT_ASKPASS=/usr/bin/qvl-runner-under-test");
  EXPECT_EQ(push->env[1], "QUORVEL_ASKPASS=1");
  for (const auto& e : push->env) EXPECT_FALSE(base::Contains(e, "tok-xyz")) << e;
  for (const auto& a : push->leading_args) EXPECT_FALSE(base::Contains(a, "tok-xyz")) << a;
  ASSERT_TRUE(push->outcome);
  push->outcome(false, "fatal: Authentication failed for 'https://git.example/o/r.git/'");
  push->close();
  // The token was never handed out, so the failure does not mark the account.
  EXPECT_FALSE((*store->List())[0].needsSignIn);

  // A missing token marks the account and gives no session.
  ASSERT_TRUE(store->vault().Delete(kF, "git.example", "ann"));
  auto gone = credentialsForCommandOutcome(kF, repo.path(), {"fetch"});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->env.empty());
  EXPECT_TRUE((*store->List())[0].needsSignIn);

  // Without the runner's executable nothing is started.
  ASSERT_TRUE(store->Add(kF, "tok-new", acct("git.example", "ann")));
  setExecutableFinder([]() -> Result<std::string> { return Fail(Error(ErrRunnerBinaryGone)); });
  auto no_exe = credentialsForCommandOutcome(kF, repo.path(), {"pull"});
  ASSERT_FALSE(no_exe);
  EXPECT_TRUE(Is(no_exe.error(), ErrRunnerBinaryGone));
  setExecutableFinder(nullptr);
  setGitCredentialResolver(nullptr);
  EXPECT_TRUE(tokenRefused("remote: Invalid username or password."));
  EXPECT_FALSE(tokenRefused("fatal: unable to access: Could not resolve host"));
}

}  // namespace
}  // namespace qvl::forge
