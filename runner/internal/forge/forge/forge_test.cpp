#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/forge/forge/askpass.hpp"
#include "runner/internal/forge/forge/pulls.hpp"
#include "runner/internal/forge/forge/remote.hpp"
#include "runner/internal/forge/forge/resolver.hpp"
#include "runner/internal/forge/forge/vault.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::forge {
namespace {

const Context kF = Context::Background();

TEST(Vault, FileFormModesAndMissingToken) {
  testutil::TempDir dir;
  const std::string home = dir.sub("product");
  FileVault v(home);
  EXPECT_EQ(v.Kind(), "file");
  auto missing = v.Get(kF, "github.com", "ann");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrTokenNotInVault));
  ASSERT_TRUE(v.Set(kF, "GitHub.com", "ann", "tok-1"));
  EXPECT_EQ(testutil::ModeOf(home), 0700u);
  EXPECT_EQ(testutil::ModeOf(v.Path()), 0600u);
  EXPECT_EQ(*v.Get(kF, "github.com", "ann"), "tok-1");
  ASSERT_TRUE(v.Delete(kF, "github.com", "ann"));
  EXPECT_FALSE(v.Get(kF, "github.com", "ann"));
}

// A stand-in for macOS's `security` over a folder of items: each call's
// arguments are logged, and `-i` runs the commands of its standard input.
// It says `missing` of an item it does not hold, as the real one does in
// the language of the person's system, and ends with 44.
std::string FakeSecurity(const testutil::TempDir& dir,
                         const std::string& missing = "The specified item could not be found in the keychain.") {
  const std::string store = dir.sub("keychain");
  EXPECT_TRUE(base::MkdirAll(store + "/bin", 0755));
  const std::string script = R"(#!/bin/sh
store=')" + store + R"('
printf '%s\n' "$*" >> "$store/argv.log"
[ -f "$store/locked" ] && { echo "security: the keychain is locked." >&2; exit 51; }
handle() {
  op=$1; shift; svc=; acct=; pw=; upd=0
  while [ $# -gt 0 ]; do
    case $1 in
      -s) svc=$2; shift 2;;
      -a) acct=$2; shift 2;;
      -w) if [ "$op" = add-generic-password ]; then pw=$2; shift 2; else shift; fi;;
      -U) upd=1; shift;;
      *) echo "security: unknown option $1" >&2; return 2;;
    esac
  done
  f="$store/items/$svc/$acct"
  case $op in
    find-generic-password)
      [ -f "$f" ] || { echo "security: SecKeychainSearchCopyNext: )" + missing + R"(" >&2; return 44; }
      cat "$f"; echo;;
    delete-generic-password)
      [ -f "$f" ] || { echo "security: SecKeychainSearchCopyNext: )" + missing + R"(" >&2; return 44; }
      rm "$f";;
    add-generic-password)
      if [ -f "$f" ] && [ $upd = 0 ]; then echo "security: The specified item already exists in the keychain." >&2; return 45; fi
      mkdir -p "$store/items/$svc"; printf '%s' "$pw" > "$f";;
    *) echo "security: unknown command $op" >&2; return 2;;
  esac
}
if [ "$1" = -i ]; then
  while IFS= read -r line; do eval "set -- $line"; handle "$@"; done
  exit 0
fi
handle "$@"
)";
  EXPECT_TRUE(base::WriteFileAtomic(store + "/bin/security", script, 0755));
  return store;
}

TEST(Vault, BothKindsKeepOneTokenPerHostAndLogin) {
  testutil::TempDir dir;
  const std::string keychain = FakeSecurity(dir);
  struct Kind {
    std::string name;
    std::shared_ptr<tokenVault> vault;
  } kinds[] = {
      {"file", newTokenVault(dir.sub("product"), "/nonexistent")},
      {"keychain", newTokenVault(dir.sub("product2"), keychain + "/bin")},
  };
  for (auto& k : kinds) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(k.vault->Kind(), k.name);
    auto missing = k.vault->Get(kF, "github.com", "ann");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), ErrTokenNotInVault)) << missing.error().Message();
    EXPECT_TRUE(k.vault->Delete(kF, "github.com", "never-set"));
    ASSERT_TRUE(k.vault->Set(kF, "github.com", "ann", "tok-public"));
    ASSERT_TRUE(k.vault->Set(kF, "ghe.example", "ann", "tok-ghe-1"));
    ASSERT_TRUE(k.vault->Set(kF, "ghe.example", "ann", "tok-ghe-2"));
    EXPECT_EQ(*k.vault->Get(kF, "github.com", "ann"), "tok-public");
    EXPECT_EQ(*k.vault->Get(kF, "ghe.example", "ann"), "tok-ghe-2");
    ASSERT_TRUE(k.vault->Delete(kF, "ghe.example", "ann"));
    EXPECT_TRUE(Is(k.vault->Get(kF, "ghe.example", "ann").error(), ErrTokenNotInVault));
    EXPECT_EQ(*k.vault->Get(kF, "github.com", "ann"), "tok-public");
  }
  // The keychain got the tokens on standard input only, never as arguments.
  const std::string argv = *base::ReadFile(keychain + "/argv.log");
  EXPECT_TRUE(base::Contains(argv, "find-generic-password -s Quorvel GitHub -a github.com:ann -w")) << argv;
  EXPECT_FALSE(base::Contains(argv, "tok-")) << argv;
}

TEST(Vault, AKeychainTokenItDoesNotHoldIsMissingInAnyLanguage) {
  testutil::TempDir dir;
  KeychainVault v(FakeSecurity(dir, "Das angegebene Objekt wurde im Schlüsselbund nicht gefunden.") + "/bin/security");
  auto missing = v.Get(kF, "github.com", "ann");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrTokenNotInVault)) << missing.error().Message();
  EXPECT_TRUE(v.Delete(kF, "github.com", "ann"));
}

TEST(Vault, KeychainFailuresAndTokensItCannotCarry) {
  testutil::TempDir dir;
  const std::string keychain = FakeSecurity(dir);
  KeychainVault v(keychain + "/bin/security");
  // A quote in a token would end its word on the tool's command line.
  for (std::string bad : {std::string("a\" -s other"), std::string("a\nb"), std::string("a\\b")}) {
    auto set = v.Set(kF, "github.com", "ann", bad);
    ASSERT_FALSE(set) << bad;
    EXPECT_FALSE(base::Contains(set.error().Message(), bad));
  }
  EXPECT_TRUE(Is(v.Get(kF, "github.com", "ann").error(), ErrTokenNotInVault));
  ASSERT_TRUE(base::WriteFileAtomic(keychain + "/locked", "", 0644));
  for (auto r : {v.Get(kF, "github.com", "ann").error(), v.Set(kF, "github.com", "ann", "t").error(),
                 v.Delete(kF, "github.com", "ann").error()}) {
    EXPECT_EQ(r.Message(), "security: the keychain is locked.: exit status 51");
    EXPECT_FALSE(Is(r, ErrTokenNotInVault));
  }
}

TEST(Vault, FileFormIsCompactPrivateAndNeverOverwritesAForeignFile) {
  testutil::TempDir dir;
  const std::string home = dir.sub("product");
  FileVault v(home);
  ASSERT_TRUE(v.Set(kF, "github.com", "ann", "tok-1"));
  EXPECT_EQ(*base::ReadFile(v.Path()), R"({"github.com:ann":"tok-1"})");
  // A folder someone loosened is private again after the next write.
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  ASSERT_TRUE(v.Delete(kF, "github.com", "nobody"));
  EXPECT_EQ(testutil::ModeOf(home), 0700u);
  EXPECT_EQ(testutil::ModeOf(v.Path()), 0600u);
  for (std::string foreign : {R"({"github.com:ann":"tok-1","github.com:bob":7})", R"(["tok"])", "{not json"}) {
    SCOPED_TRACE(foreign);
    ASSERT_TRUE(base::WriteFileAtomic(v.Path(), foreign, 0600));
    EXPECT_FALSE(v.Get(kF, "github.com", "ann"));
    EXPECT_FALSE(v.Set(kF, "github.com", "ann", "tok-2"));
    EXPECT_FALSE(v.Delete(kF, "github.com", "ann"));
    EXPECT_EQ(*base::ReadFile(v.Path()), foreign);
  }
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
  // A token written as the login is never shown, in the address or as the
  // user; the description still knows the address carries a login.
  const std::string token = "ghp_0123456789abcdefABCDEFGH";
  gitrun::setShownTextMask([](std::string_view text) { return secretmask::Mask(text).text; });
  repo.Git({"remote", "set-url", "origin", "https://" + token + "@example.com/o/r.git"});
  info = remoteInfoOf(kF, repo.path());
  const std::string shown = base::Marshal(ToJSON(info));
  gitrun::setShownTextMask(nullptr);
  EXPECT_EQ(info.Host, "example.com");
  EXPECT_FALSE(info.User.empty());
  EXPECT_FALSE(base::Contains(shown, token)) << shown;
  EXPECT_TRUE(base::Contains(shown, "example.com/o/r.git")) << shown;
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

// The login of an account is what its forge answered: a line break in it
// would add lines of the forge's choosing to what git's helper stores.
TEST(Remote, SaveTokenStoresOneCredentialAndNoLinesOfTheForge) {
  testutil::TempDir home;
  testutil::ScopedEnv env;
  env.Set("HOME", home.path());
  env.Set("GIT_CONFIG_GLOBAL", home.sub("gitconfig"));
  env.Set("GIT_CONFIG_NOSYSTEM", "1");
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("gitconfig"), "[credential]\n\thelper = store --file=" +
                                                              home.sub("creds") + "\n"));
  gittest::Repo repo;
  for (const std::string& login : {std::string("ann\nhost=other.example"), std::string("ann\rx"),
                                   std::string("ann\0x", 5)}) {
    auto bad = saveToken(kF, repo.path(), "git.example", login, "tok-forge");
    EXPECT_FALSE(bad) << base::Quote(login);
  }
  EXPECT_FALSE(saveToken(kF, repo.path(), "git.example\nhost=other.example", "ann", "tok-forge"));
  EXPECT_FALSE(saveToken(kF, repo.path(), "git.example", "ann", "tok\nhost=other.example"));
  auto stored = base::ReadFile(home.sub("creds"));
  EXPECT_FALSE(stored && base::Contains(*stored, "tok")) << *stored;

  auto helper = saveToken(kF, repo.path(), "git.example", "ann", "tok-plain");
  ASSERT_TRUE(helper) << helper.error().Message();
  EXPECT_EQ(*helper, "store --file=" + home.sub("creds"));
  EXPECT_EQ(base::TrimSpace(*base::ReadFile(home.sub("creds"))), "https://ann:tok-plain@git.example");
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
  EXPECT_EQ(testutil::ModeOf(home.sub(".ssh")), 0700u);
  EXPECT_EQ(testutil::ModeOf(home.sub(".ssh/id_ed25519")), 0600u);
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
  EXPECT_EQ(testutil::ModeOf(home), 0700u);
  EXPECT_EQ(testutil::ModeOf(store.path()), 0600u);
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

TEST(AccountStore, AChangeKeepsWhatTheStoreDoesNotKnow) {
  testutil::TempDir dir;
  const std::string home = dir.sub("q");
  AccountStore store(home, std::make_shared<FileVault>(home));
  ASSERT_TRUE(base::MkdirAll(home, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(store.path(),
                                    R"({"accounts": [{"id": "github.com:ann", "host": "github.com", "login": "ann",
                                       "orgs": [], "scopes": [], "default": true, "addedAt": "2026-01-01T00:00:00Z",
                                       "tokenKind": "fine-grained", "seenAt": 1767225600123456789}],
                                       "bindings": {}, "order": ["ann"]})",
                                    0600));
  ASSERT_TRUE(store.Add(kF, "t-bob", acct("github.com", "bob")));
  ASSERT_TRUE(store.Bind("github.com/o/r", "github.com:ann"));
  auto doc = base::Unmarshal(*base::ReadFile(store.path()));
  ASSERT_TRUE(doc);
  const base::Json& accounts = (*doc)["accounts"];
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0]["tokenKind"].as_string(), "fine-grained");
  EXPECT_EQ(accounts[0]["seenAt"].as_int(), 1767225600123456789);
  EXPECT_EQ(accounts[1].find("tokenKind"), nullptr);
  EXPECT_EQ((*doc)["order"], base::Json::array({"ann"}));
  EXPECT_EQ((*doc)["bindings"]["github.com/o/r"].as_string(), "github.com:ann");
}

TEST(AccountStore, AShapeItCannotHoldIsRefusedAndNotWrittenOver) {
  testutil::TempDir dir;
  const std::string home = dir.sub("q");
  ASSERT_TRUE(base::MkdirAll(home, 0700));
  AccountStore store(home, std::make_shared<FileVault>(home));
  const std::string bodies[] = {
      R"({"accounts": {"id": "github.com:ann"}})",
      R"({"accounts": ["github.com:ann"]})",
      R"({"accounts": [], "bindings": ["x"]})",
      R"({"accounts": [], "bindings": {"github.com/o/r": 7}})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(base::WriteFileAtomic(store.path(), body, 0600));
    auto listed = store.List();
    ASSERT_FALSE(listed);
    EXPECT_TRUE(base::Contains(listed.error().Message(), store.path()));
    EXPECT_FALSE(store.Add(kF, "t-bob", acct("github.com", "bob")));
    EXPECT_FALSE(store.Bind("github.com/o/r", ""));
    EXPECT_EQ(*base::ReadFile(store.path()), body);
  }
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

// A binding names an account by id only: one made for a remote on another
// host must not hand that account's token to this host, neither to git
// nor to the forge's API.
TEST(AccountStore, PinnedAccountOfAnotherHostNeverSpeaksForTheRemote) {
  testutil::TempDir dir;
  auto store = std::make_shared<AccountStore>(dir.path(), std::make_shared<FileVault>(dir.path()));
  ASSERT_TRUE(store->Add(kF, "tok-github", acct("github.com", "ann")));
  ASSERT_TRUE(store->Bind("evil.example/o/r", "github.com:ann"));
  RemoteInfo info;
  info.Protocol = "https";
  info.Host = "evil.example";
  info.Path = "o/r";
  EXPECT_FALSE(store->accountFor(kF, nullptr, info));

  // An account of the remote's own host is still found past the binding.
  ASSERT_TRUE(store->Add(kF, "tok-evil", acct("evil.example", "bob")));
  auto own = store->accountFor(kF, nullptr, info);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->account.host, "evil.example");
  EXPECT_EQ(own->source, "only");

  // A binding on the same host, spelled in other letter case, still pins.
  ASSERT_TRUE(store->Add(kF, "tok-cy", acct("github.com", "cy")));
  ASSERT_TRUE(store->Bind("GitHub.com/o/r", "github.com:cy"));
  info.Host = "GitHub.com";
  auto pinned = store->accountFor(kF, nullptr, info);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->source, "pinned");
  EXPECT_EQ(pinned->account.login, "cy");

  // The credential step: git talking to the other host gets no session
  // carrying the pinned account's token.
  ASSERT_TRUE(store->Remove(kF, "evil.example:bob"));
  setGitCredentialResolver(credentialResolverFor(store));
  setExecutableFinder([]() -> Result<std::string> { return std::string("/usr/bin/qvl-runner-under-test"); });
  gittest::Repo repo;
  repo.Git({"remote", "add", "origin", "https://evil.example/o/r.git"});
  auto push = credentialsForCommandOutcome(kF, repo.path(), {"push"});
  setExecutableFinder(nullptr);
  setGitCredentialResolver(nullptr);
  ASSERT_TRUE(push) << push.error().Message();
  EXPECT_TRUE(push->env.empty());
  EXPECT_TRUE(push->leading_args.empty());
  if (push->close) push->close();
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

TEST(MachineToken, DefaultFirstSkipsSignInAndOtherHostsThenTheOutsideToken) {
  testutil::TempDir dir;
  AccountStore store(dir.path(), std::make_shared<FileVault>(dir.path()));
  int outside_asked = 0;
  testutil::ScopedEnv home("HOME", dir.sub("home"));
  AmbientTokenLookup outside = [&](const Context&, std::string_view from, std::string_view host) {
    ++outside_asked;
    EXPECT_EQ(host, githubHost());
    EXPECT_EQ(from, dir.sub("home"));
    return std::pair<std::string, std::string>{"gho_outside", "gh"};
  };
  // Only a Forgejo account and nothing outside: no token at all.
  ASSERT_TRUE(store.Add(kF, "t-fj", acct("codeberg.org", "fj")));
  setAmbientTokenLookup(nullptr);
  MachineToken none = machineToken(kF, &store);
  EXPECT_EQ(none.token, "");
  EXPECT_EQ(none.source, "");
  setAmbientTokenLookup(outside);
  MachineToken out = machineToken(kF, &store);
  EXPECT_EQ(out.token, "gho_outside");
  EXPECT_EQ(out.source, "gh");
  EXPECT_EQ(out.login, "");
  EXPECT_EQ(out.accountID, "");
  ASSERT_TRUE(store.Add(kF, "t-ghe", acct("ghe.example", "ann")));
  ASSERT_TRUE(store.Add(kF, "t-ann", acct(githubHost(), "ann")));
  ASSERT_TRUE(store.Add(kF, "t-bob", acct(githubHost(), "bob")));
  ASSERT_TRUE(store.Add(kF, "t-cy", acct(githubHost(), "cy")));
  auto list = store.List();
  ASSERT_TRUE(list);
  std::string cy_id, bob_id;
  for (const auto& a : *list) {
    if (a.login == "cy") cy_id = a.id;
    if (a.login == "bob") bob_id = a.id;
  }
  ASSERT_TRUE(store.SetDefault(cy_id));
  outside_asked = 0;
  MachineToken t = machineToken(kF, &store);
  EXPECT_EQ(t.token, "t-cy");
  EXPECT_EQ(t.login, "cy");
  EXPECT_EQ(t.source, "profile");
  EXPECT_EQ(t.accountID, cy_id);
  EXPECT_EQ(outside_asked, 0);
  // The default needs a new sign-in and ann's token left the vault: bob's.
  store.markNeedsSignIn(cy_id, true);
  ASSERT_TRUE(store.vault().Delete(kF, githubHost(), "ann"));
  t = machineToken(kF, &store);
  EXPECT_EQ(t.token, "t-bob");
  EXPECT_EQ(t.accountID, bob_id);
  EXPECT_EQ(machineToken(kF, nullptr).source, "gh");
  setAmbientTokenLookup(nullptr);
}

TEST(TildePath, HomeInsideAndOutside) {
  testutil::ScopedEnv env("HOME", "/home/ann");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/home/ann", "~"},           {"/home/ann/", "~"},         {"/home/ann/src/app", "~/src/app"},
      {"/home/anna/x", "/home/anna/x"}, {"/srv/x", "/srv/x"},    {"", ""},
      {"relative/x", "relative/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(tildePath(c.in), c.want) << c.in;
  env.Set("HOME", std::nullopt);
  EXPECT_EQ(tildePath("/home/ann/x"), "/home/ann/x");
}

}  // namespace
}  // namespace qvl::forge
