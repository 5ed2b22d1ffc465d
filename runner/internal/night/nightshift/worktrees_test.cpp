#include "runner/internal/night/nightshift/worktrees.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::nightshift {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBranch = "night/2026-01-02/fix-login";

struct Night {
  gittest::Repo repo;
  gittest::Repo remote{true};
  GitWorktrees wt;
  Night() : wt(repo.path()) {
    repo.Write("README.md", "hello\n");
    repo.Write("docs/a.md", "a\n");
    repo.Write("core/x.go", "package core\n");
    repo.Commit("first");
    repo.Git({"remote", "add", "forgejo", remote.path()});
    wt.CommitEmail = "night@example.com";
  }
  [[nodiscard]] std::string path() const { return base::Join(repo.path(), ".quorvel/night", kBranch); }
};

TEST(NightWorktrees, OnlyNightBranchesAreOpenedOrPushed) {
  Night n;
  for (std::string bad : {"night/", "main", "nightly/x", "night/../../x", "night/a//b"}) {
    auto o = n.wt.Open(Context(), bad);
    ASSERT_FALSE(o) << bad;
    EXPECT_TRUE(base::HasPrefix(o.error().Message(), "night shift: refuses a worktree for " + base::Quote(bad)))
        << o.error().Message();
  }
  EXPECT_EQ(n.wt.Open(Context(), "main").error().Message(),
            "night shift: refuses a worktree for \"main\": only night/* branches");
  EXPECT_FALSE(base::Exists(base::Join(n.repo.path(), ".quorvel")));
  auto p = n.wt.Push(Context(), n.repo.path(), "night/");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "night shift: refuses to push \"night/\": only night/* branches leave the shift");
}

TEST(NightWorktrees, OpenMakesReusesAndRefuses) {
  Night n;
  auto path = n.wt.Open(Context(), kBranch);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, n.path());
  EXPECT_EQ(gittest::RunGit(*path, {"rev-parse", "--abbrev-ref", "HEAD"}), kBranch);
  EXPECT_EQ(gittest::RunGit(*path, {"rev-parse", "HEAD"}), n.repo.Git({"rev-parse", "main"}));
  // An earlier run's worktree is reused with what it holds.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(*path, "wip.txt"), "half done\n"));
  auto again = n.wt.Open(Context(), kBranch);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_TRUE(base::Exists(base::Join(*path, "wip.txt")));

  // A branch of an earlier night gets a worktree without a new branch.
  n.repo.Git({"branch", "night/2026-01-01/old", "main"});
  n.repo.Git({"checkout", "-q", "night/2026-01-01/old"});
  n.repo.Write("old.txt", "old\n");
  const std::string old_head = n.repo.Commit("old night");
  n.repo.Git({"checkout", "-q", "main"});
  auto old = n.wt.Open(Context(), "night/2026-01-01/old");
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(gittest::RunGit(*old, {"rev-parse", "HEAD"}), old_head);

  // A folder that is no worktree is left alone.
  const std::string plain = base::Join(n.repo.path(), ".quorvel/night/night/2026-01-03/plain");
  ASSERT_TRUE(base::MkdirAll(plain));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(plain, "mine.txt"), "x"));
  GitWorktrees elsewhere{n.repo.path()};
  elsewhere.Root = base::Join(n.repo.Beside("roots"));
  ASSERT_TRUE(base::MkdirAll(base::Join(elsewhere.Root, "night/2026-01-03/plain")));
  auto refused = elsewhere.Open(Context(), "night/2026-01-03/plain");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "night shift: " + base::Join(elsewhere.Root, "night/2026-01-03/plain") +
                                           " exists but is not a worktree");
}

TEST(NightWorktrees, WithoutAMainBranchOnlyExistingNightBranchesOpen) {
  gittest::Repo repo;
  repo.Git({"checkout", "-q", "-b", "trunk"});
  repo.Write("a.txt", "a\n");
  repo.Commit("first");
  repo.Git({"branch", "night/2026-01-01/kept"});
  GitWorktrees wt{repo.path()};
  auto fresh = wt.Open(Context(), "night/2026-01-02/new");
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(base::HasPrefix(fresh.error().Message(), "git worktree add -b night/2026-01-02/new ")) << fresh.error().Message();
  EXPECT_TRUE(wt.Open(Context(), "night/2026-01-01/kept"));
  GitWorktrees on_trunk{repo.path()};
  on_trunk.Base = "trunk";
  EXPECT_TRUE(on_trunk.Open(Context(), "night/2026-01-02/new"));
}

TEST(NightWorktrees, CloseRemovesOnlyEmptyWorktrees) {
  Night n;
  auto path = n.wt.Open(Context(), kBranch);
  ASSERT_TRUE(path);
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(*path, "note.txt"), "untracked\n"));
  ASSERT_TRUE(n.wt.Close(Context(), *path));
  EXPECT_TRUE(base::Exists(*path));
  ASSERT_TRUE(base::Remove(base::Join(*path, "note.txt")));
  gittest::RunGit(*path, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "own"});
  ASSERT_TRUE(n.wt.Close(Context(), *path));
  EXPECT_TRUE(base::Exists(*path));
  gittest::RunGit(*path, {"reset", "-q", "--hard", "main"});
  ASSERT_TRUE(n.wt.Close(Context(), *path));
  EXPECT_FALSE(base::Exists(*path));
  EXPECT_EQ(n.repo.Git({"branch", "--list", kBranch}), "");
  auto gone = n.wt.Close(Context(), *path);
  EXPECT_FALSE(gone);
}

TEST(NightWorktrees, PushCommitsAsTheShiftAndOnlyToTheRemote) {
  Night n;
  auto path = n.wt.Open(Context(), kBranch);
  ASSERT_TRUE(path);
  auto level = n.wt.Push(Context(), *path, kBranch);
  ASSERT_FALSE(level);
  EXPECT_TRUE(Is(level.error(), ErrNothingToPush));
  EXPECT_EQ(level.error().Message(), "night shift: nothing to push");

  ASSERT_TRUE(base::WriteFileAtomic(base::Join(*path, "fix.txt"), "fixed\n"));
  ASSERT_TRUE(n.wt.Push(Context(), *path, kBranch));
  EXPECT_EQ(n.remote.Git({"log", "-1", "--format=%an <%ae>|%s", kBranch}),
            "QOR night shift <night@example.com>|night shift: " + std::string(kBranch));
  // Already committed and ahead: pushed again without a new commit.
  const std::string head = gittest::RunGit(*path, {"rev-parse", "HEAD"});
  ASSERT_TRUE(n.wt.Push(Context(), *path, kBranch));
  EXPECT_EQ(gittest::RunGit(*path, {"rev-parse", "HEAD"}), head);

  auto wrong = n.wt.Push(Context(), *path, "night/2026-01-02/other");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "night shift: " + *path + " is on \"" + kBranch + "\", not \"night/2026-01-02/other\"");

  GitWorktrees other = n.wt;
  other.Remote = "upstream";
  auto missing = other.Push(Context(), *path, kBranch);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasPrefix(missing.error().Message(),
                              "night shift: remote \"upstream\" is not configured: git remote get-url upstream: "))
      << missing.error().Message();

  // A GitHub address, as the fetch address in capitals or as a push
  // address only, is refused before anything is sent.
  n.repo.Git({"remote", "add", "upstream", "https://GitHub.COM/owner/repo.git"});
  auto gh = other.Push(Context(), *path, kBranch);
  ASSERT_FALSE(gh);
  EXPECT_EQ(gh.error().Message(), "night shift: refuses to push to upstream (https://GitHub.COM/owner/repo.git): "
                                  "night branches never go to GitHub");
  // The refusal is logged and stored with the night: the credentials an
  // address carries stay out of it.
  n.repo.Git({"remote", "set-url", "upstream", "https://ann:hunter2pw@github.com/owner/repo.git"});
  auto with_login = other.Push(Context(), *path, kBranch);
  ASSERT_FALSE(with_login);
  EXPECT_EQ(with_login.error().Message(),
            "night shift: refuses to push to upstream (https://ann@github.com/owner/repo.git): "
            "night branches never go to GitHub");
  n.repo.Git({"remote", "set-url", "--add", "--push", "forgejo", n.remote.path()});
  n.repo.Git({"remote", "set-url", "--add", "--push", "forgejo", "git@github.com:owner/repo.git"});
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(*path, "more.txt"), "more\n"));
  auto hidden = n.wt.Push(Context(), *path, kBranch);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(base::Contains(hidden.error().Message(), "night branches never go to GitHub")) << hidden.error().Message();
  EXPECT_EQ(n.remote.Git({"rev-parse", kBranch}), head);
}

TEST(NightWorktrees, ForbiddenPaths) {
  for (const char* p : {"core/x.go", "./core", "src/core/a/b", ".forgejo/workflows/ci.yml", "infra", "infra/vpc.tf",
                        ".quorvel/decisions/0001.md", "db/migrations/001.sql", "certs/server.key", "web/.env.local",
                        ".envrc", "core\\x.go", "migrations", "secrets/tls.key/"}) {
    EXPECT_TRUE(Forbidden(p)) << p;
  }
  for (const char* p : {"corex/a.go", "lib/core/x.go", "src/coreutils.go", "keys.txt", "env/.gitignore", "",
                        "./", "infrastructure/a", "db/migration/1.sql", "server.keys"}) {
    EXPECT_FALSE(Forbidden(p)) << p;
  }
}

TEST(NightWorktrees, TheGuardsReds) {
  Night n;
  auto path = n.wt.Open(Context(), kBranch);
  ASSERT_TRUE(path);
  int calls = 0;
  VerifyFunc passes = [&](const Context&, const std::string& p) -> Result<> {
    ++calls;
    EXPECT_EQ(p, *path);
    return Ok();
  };
  auto clean = CheckWorktree(Context(), *path, passes);
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->green);
  EXPECT_EQ(calls, 1);

  ASSERT_TRUE(base::Remove(base::Join(*path, "docs/a.md")));
  auto one = CheckWorktree(Context(), *path, passes);
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->green);
  EXPECT_EQ(one->reds, std::vector<std::string>{"deletion of docs/a.md"});
  EXPECT_EQ(one->touched, std::vector<std::string>{"docs/a.md"});
  EXPECT_EQ(calls, 1);  // not asked once a red was found

  ASSERT_TRUE(base::Remove(base::Join(*path, "core/x.go")));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(*path, "new file.txt"), "x"));
  gittest::RunGit(*path, {"mv", "README.md", "READ.md"});
  auto more = CheckWorktree(Context(), *path, nullptr);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->reds, (std::vector<std::string>{"deletion of core/x.go", "forbidden path core/x.go",
                                                  "deletion of docs/a.md"}));
  EXPECT_EQ(more->touched,
            (std::vector<std::string>{"README.md", "READ.md", "core/x.go", "docs/a.md", "new file.txt"}));

  gittest::RunGit(*path, {"reset", "-q", "--hard"});
  gittest::RunGit(*path, {"clean", "-qfd"});
  auto red = CheckWorktree(Context(), *path,
                           [](const Context&, const std::string&) -> Result<> { return Failf("go test ./...: no"); });
  ASSERT_TRUE(red);
  EXPECT_EQ(red->reds, std::vector<std::string>{"verify: go test ./...: no"});

  auto nowhere = CheckWorktree(Context(), n.repo.Beside("nowhere"), nullptr);
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(base::HasPrefix(nowhere.error().Message(), "git status in " + n.repo.Beside("nowhere") + ": "))
      << nowhere.error().Message();
}

// Fake go, pnpm and qvl programs on PATH that log their arguments and the
// credentials they can see.
struct FakeTools {
  testutil::TempDir bin{"night-bin-"};
  testutil::ScopedEnv env;
  std::string log() const {
    auto d = base::ReadFile(bin.sub("calls.log"));
    return d ? *d : "";
  }
  void tool(const std::string& name, const std::string& body) {
    const std::string script = "#!/bin/sh\necho \"" + name +
                               " $* [${QUORVEL_REDIS_URL}${FORGEJO_API_TOKEN}${JIRA_API_KEY}${TERMINAL_TOKEN}]\" >> " +
                               bin.sub("calls.log") + "\n" + body + "\n";
    ASSERT_TRUE(base::WriteFileAtomic(bin.sub(name), script, 0755));
  }
  FakeTools() {
    env.Set("PATH", bin.path() + ":/usr/bin:/bin");
    env.Set("QUORVEL_REDIS_URL", "redis://:pw@h");
    env.Set("FORGEJO_API_TOKEN", "fj");
    env.Set("JIRA_API_KEY", "jira");
    env.Set("TERMINAL_TOKEN", "tt");
  }
};

TEST(NightWorktrees, VerifyRunsTheProjectsChecks) {
  testutil::TempDir tree("night-tree-");
  {
    FakeTools f;
    f.tool("go", "exit 0");
    f.tool("pnpm", "exit 0");
    // Nothing applies: no go.mod, no package.json, no qvl.
    ASSERT_TRUE(VerifyWorktree(Context(), tree.path()));
    EXPECT_EQ(f.log(), "");
    ASSERT_TRUE(base::WriteFileAtomic(tree.sub("go.mod"), "module x\n"));
    ASSERT_TRUE(base::WriteFileAtomic(tree.sub("package.json"), "{}\n"));
    ASSERT_TRUE(VerifyWorktree(Context(), tree.path()));
    EXPECT_EQ(f.log(), "go test ./... []\npnpm test --if-present []\n");
  }
  {
    FakeTools f;
    f.tool("go", "i=0; while [ $i -lt 100 ]; do echo \"line $i of the failing test\"; i=$((i+1)); done; exit 3");
    f.tool("pnpm", "exit 0");
    auto r = VerifyWorktree(Context(), tree.path());
    ASSERT_FALSE(r);
    const std::string& m = r.error().Message();
    EXPECT_TRUE(base::HasPrefix(m, "go test ./...: exit status 3: ")) << m;
    const std::string tail = m.substr(std::string("go test ./...: exit status 3: ").size());
    EXPECT_EQ(tail.size(), 400u);
    EXPECT_TRUE(base::HasSuffix(tail, "line 99 of the failing test")) << tail;
    EXPECT_EQ(f.log().find("pnpm"), std::string::npos);  // stopped at the first failure
  }
  {
    // The tail starts on a whole letter, never with the end of one.
    FakeTools f;
    f.tool("go", "i=0; while [ $i -lt 60 ]; do echo '\u0421\u0442\u043e\u043f'; i=$((i+1)); done; echo '!!'; exit 3");
    f.tool("pnpm", "exit 0");
    auto r = VerifyWorktree(Context(), tree.path());
    ASSERT_FALSE(r);
    std::string whole;
    for (int i = 0; i < 60; ++i) whole += "\u0421\u0442\u043e\u043f\n";
    whole += "!!";
    EXPECT_EQ(r.error().Message(), "go test ./...: exit status 3: " + whole.substr(whole.size() - 399));
  }
  ASSERT_TRUE(base::Remove(tree.sub("go.mod")));
  ASSERT_TRUE(base::Remove(tree.sub("package.json")));
  {
    // A qvl without the word is not asked to verify: that would be a
    // question to a model.
    FakeTools f;
    f.tool("qvl",
           "if [ \"$1\" = commands ]; then echo '{\"verbs\":[{\"name\":\"code\"},{\"name\":\"verifyx\"}]}'; exit 0; fi; "
           "exit 0");
    ASSERT_TRUE(VerifyWorktree(Context(), tree.path()));
    EXPECT_EQ(f.log(), "qvl commands --format json []\n");
  }
  {
    FakeTools f;
    f.tool("qvl",
           "if [ \"$1\" = commands ]; then echo '{\"verbs\":[{\"name\":\"verify\"}]}'; exit 0; fi; "
           "echo 'diff touches the parser without a test' >&2; exit 1");
    auto r = VerifyWorktree(Context(), tree.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "qvl verify --diff: exit status 1: diff touches the parser without a test");
    EXPECT_EQ(f.log(), "qvl commands --format json []\nqvl verify --diff []\n");
  }
  {
    // The tail of a failed check goes into the shift's report: a token the
    // check printed is masked there.
    FakeTools f;
    f.tool("qvl",
           "if [ \"$1\" = commands ]; then echo '{\"verbs\":[{\"name\":\"verify\"}]}'; exit 0; fi; "
           "echo 'push refused for GH_TOKEN=ghp_0123456789abcdefABCDEFGH' >&2; exit 1");
    auto r = VerifyWorktree(Context(), tree.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "qvl verify --diff: exit status 1: push refused for GH_TOKEN=" + std::string(secretmask::kMarker));
  }
}

TEST(NightWorktrees, BudgetLeft) {
  struct Case {
    Budget b;
    int rounds;
    int seeds;
    base::Duration elapsed;
    bool ok;
    const char* reason;
  };
  const Case cases[] = {
      {{4, 5, 6h, 1h}, 0, 5, 1h, false, "seeds budget spent (5 of 5)"},
      {{4, 5, 6h, 1h}, 4, 0, 1h, false, "rounds budget spent (4 of 4)"},
      {{4, 5, 6h, 1h}, 0, 2, 6h + 40s, false, "wall budget spent (6h0m0s of 6h0m0s)"},
      {{4, 5, 90min, 1h}, 0, 2, 95min + 59s, false, "wall budget spent (1h35m0s of 1h30m0s)"},
      {{0, 5, 45min, 0s}, 0, 2, 45min, false, "wall budget spent (45m0s of 45m0s)"},
      {{4, 5, 6h, 1h}, 0, 4, 5h, true, ""},
      {{0, 0, 0s, 0s}, 100, 100, 100h, true, ""},
  };
  for (const auto& c : cases) {
    auto v = c.b.Left(c.rounds, c.seeds, c.elapsed);
    EXPECT_EQ(v.ok, c.ok) << c.reason;
    EXPECT_EQ(v.reason, c.reason);
  }
}

}  // namespace
}  // namespace qvl::nightshift
