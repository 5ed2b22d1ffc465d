#include "runner/internal/git/gitrepo/lookups.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::gitrepo {
namespace {

const Context kCtx = Context::Background();

TEST(Lookups, RedactRemoteURLKeepsOnlyTheLogin) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://ann:secret@host/o/r", "https://ann@host/o/r"},
      {"https://ann:p@ss@host:8443/o/r.git", "https://ann@host:8443/o/r.git"},
      {"http://:secret@host/r", "http://@host/r"},
      {"ssh://git:pw@host:22/r", "ssh://git@host:22/r"},
      {"https://ann@host/o/r", "https://ann@host/o/r"},
      {"https://host/o/r:x@y", "https://host/o/r:x@y"},
      {"https://host:443/o/r?a=b:c@d", "https://host:443/o/r?a=b:c@d"},
      {"git@host:o/r.git", "git@host:o/r.git"},
      {"/srv/repo", "/srv/repo"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactRemoteURL(c.url), c.want) << c.url;
}

TEST(Lookups, RedactRemoteURLMasksATokenWrittenAsTheLogin) {
  gitrun::setShownTextMask([](std::string_view text) { return secretmask::Mask(text).text; });
  const std::string hidden(secretmask::kMarker);
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://ghp_0123456789abcdefABCD@github.com/o/r.git", "https://" + hidden + "@github.com/o/r.git"},
      {"https://github_pat_11ABCDEFG0123456789_abcdefghij@host/o/r", "https://" + hidden + "@host/o/r"},
      // The password goes and the token before it is masked.
      {"https://ghp_0123456789abcdefABCD:x-oauth-basic@github.com/o/r", "https://" + hidden + "@github.com/o/r"},
      {"https://ann:secret@host/o/r", "https://ann@host/o/r"},
      {"https://ann@host/o/r", "https://ann@host/o/r"},
      {"http://:secret@host/r", "http://@host/r"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactRemoteURL(c.url), c.want) << c.url;
  EXPECT_EQ(shownLogin("ghp_0123456789abcdefABCD"), hidden);
  EXPECT_EQ(shownLogin("ann"), "ann");
  gitrun::setShownTextMask(nullptr);
  EXPECT_EQ(redactRemoteURL("https://ann:pw@host/o/r"), "https://ann@host/o/r");
}

TEST(Lookups, DefaultRemoteChoice) {
  struct Case {
    std::vector<std::string> remotes;
    std::string want;
  } cases[] = {
      {{"upstream", "origin"}, "origin"},
      {{"fork"}, "fork"},
      {{"a", "b"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    gittest::Repo repo;
    for (const auto& r : c.remotes) repo.Git({"remote", "add", r, "https://example.invalid/" + r + ".git"});
    EXPECT_EQ(defaultRemote(kCtx, repo.path()), c.want);
    EXPECT_EQ(remoteNames(kCtx, repo.path()).size(), c.remotes.size());
  }
  testutil::TempDir plain;
  EXPECT_TRUE(remoteNames(kCtx, plain.path()).empty());
}

TEST(Lookups, BranchUpstreamAndRemoteBranch) {
  gittest::Repo remote(true);
  gittest::Repo repo;
  repo.Commit("first");
  EXPECT_EQ(*headBranch(kCtx, repo.path()), "main");
  EXPECT_EQ(upstreamOf(kCtx, repo.path()), "");
  repo.Git({"remote", "add", "origin", remote.path()});
  repo.Git({"push", "-q", "-u", "origin", "main"});
  EXPECT_EQ(upstreamOf(kCtx, repo.path()), "origin/main");
  EXPECT_TRUE(remoteHasBranch(kCtx, repo.path(), "origin", "main"));
  EXPECT_FALSE(remoteHasBranch(kCtx, repo.path(), "origin", "nope"));
  EXPECT_FALSE(remoteHasBranch(kCtx, repo.path(), "--upload-pack=touch x", "main"));

  repo.Git({"checkout", "-q", "--detach"});
  auto detached = headBranch(kCtx, repo.path());
  ASSERT_TRUE(detached);
  EXPECT_EQ(*detached, "");
  EXPECT_EQ(upstreamOf(kCtx, repo.path()), "");
  EXPECT_EQ(namedHead(kCtx, repo.path(), "HEAD"), "detached at " + repo.Git({"rev-parse", "--short", "HEAD"}));
  EXPECT_EQ(namedHead(kCtx, repo.path(), "main"), "main");

  testutil::TempDir plain;
  EXPECT_FALSE(headBranch(kCtx, plain.path()));
}

TEST(Lookups, MergeStateOrder) {
  gittest::Repo repo;
  repo.Commit("first");
  EXPECT_EQ(mergeStateOf(kCtx, repo.path()), "clean");
  const std::string g = repo.path() + "/.git/";
  struct Step {
    std::string file;
    bool dir;
    std::string want;
  } steps[] = {
      {"MERGE_HEAD", false, "merge"},
      {"REVERT_HEAD", false, "revert"},
      {"CHERRY_PICK_HEAD", false, "cherry-pick"},
      {"rebase-merge", true, "rebase"},
  };
  for (const auto& s : steps) {  // each later file takes precedence over the earlier ones
    if (s.dir) {
      ASSERT_TRUE(base::MkdirAll(g + s.file, 0755));
    } else {
      ASSERT_TRUE(base::WriteFileAtomic(g + s.file, "x\n", 0644));
    }
    EXPECT_EQ(mergeStateOf(kCtx, repo.path()), s.want);
  }
  testutil::TempDir plain;
  EXPECT_EQ(mergeStateOf(kCtx, plain.path()), "clean");
}

TEST(Lookups, ConflictsAndRebaseNames) {
  gittest::Repo repo;
  repo.Write("f.txt", "base\n");
  repo.Commit("base");
  auto none = conflictsOf(kCtx, repo.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::string onto = repo.Diverge("f.txt");
  repo.Git({"checkout", "-q", "side"});
  repo.Git({"rebase", "main"}, false);  // stops at the conflict
  auto c = conflictsOf(kCtx, repo.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, std::vector<std::string>{"f.txt"});
  EXPECT_EQ(mergeStateOf(kCtx, repo.path()), "rebase");
  auto [onto_name, head] = rebaseNames(kCtx, repo.path());
  EXPECT_EQ(onto_name, "main");
  EXPECT_EQ(head, "side");
  EXPECT_EQ(namedHead(kCtx, repo.path(), "HEAD"), "side");

  // Onto a commit that no ref names: the first 7 characters of its hash.
  repo.Git({"rebase", "--abort"});
  repo.Git({"checkout", "-q", "main"});
  repo.Git({"reset", "-q", "--hard", "HEAD~1"});
  repo.Git({"checkout", "-q", "side"});
  repo.Git({"rebase", onto}, false);
  auto [unnamed, head2] = rebaseNames(kCtx, repo.path());
  EXPECT_EQ(unnamed, onto.substr(0, 7));
  EXPECT_EQ(head2, "side");
}

}  // namespace
}  // namespace qvl::gitrepo
