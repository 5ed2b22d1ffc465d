// The built runner moving working copies and branches and searching them,
// on real repositories with a local bare remote: the smart checkout keeps
// what it throws away, a branch that is not checked out moves forward by
// refs alone, the project update parks a diverged branch on a pushed
// branch, and the search and file list answer with their limits, refuse a
// relayed call and name their failures.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
using namespace std::chrono_literals;

// ASSERT_TRUE returns from this helper alone: a failed write marks the test failed, but the caller
// goes on to its next line.
void write(const std::string& path, std::string_view data) {
  ASSERT_TRUE(testutil::WriteFixture(path, data)) << path;
}

using Answer = e2e::JsonReply;

// A workspace w1 cloned from a bare remote, a second workspace plain that is
// no repository, and the built runner serving both.
struct Moves : e2e::WorkspacesRunner {
  // Both paths hang off home, which the base class sets up before these initializers run.
  std::string remote = home.sub("remote.git");
  std::string repo = home.sub("ws/w1");

  // A constructor cannot hold gtest's fatal ASSERT macros, so the setup uses EXPECT and carries on
  // after a failure. The runner starts last, when both workspaces are already on disk.
  Moves() : WorkspacesRunner("git-moves-e2e-") {
    EXPECT_TRUE(base::MkdirAll(remote, 0755));
    e2e::Git(remote, {"init", "-q", "--bare", "-b", "main"});
    EXPECT_TRUE(base::MkdirAll(repo, 0755));
    e2e::Git(repo, {"init", "-q", "-b", "main"});
    e2e::Git(repo, {"config", "user.name", "Person"});
    e2e::Git(repo, {"config", "user.email", "person@example.invalid"});
    write(repo + "/f.txt", "base\n");
    e2e::Git(repo, {"add", "-A"});
    e2e::Git(repo, {"commit", "-q", "-m", "base"});
    e2e::Git(repo, {"remote", "add", "origin", remote});
    // The -u records origin/main as the upstream of main, beside creating main on the bare remote.
    e2e::Git(repo, {"push", "-q", "-u", "origin", "main"});
    EXPECT_TRUE(base::MkdirAll(home.sub("ws/plain"), 0755));
    Start();
  }

  Answer Do(const std::string& method, const std::string& path, std::string body = "",
            const e2e::Fields& headers = {}) {
    return e2e::ReplyOf(Call(method, path, std::move(body), 120s, headers));
  }

  // Another clone commits `files` on `branch` and pushes.
  void pushElsewhere(const std::string& branch, const std::vector<std::string>& files) {
    // The clone is removed before and after, so one test can call this twice; git refuses to clone
    // into a folder that has files.
    const std::string other = home.sub("other");
    (void)base::RemoveAll(other);
    e2e::Git(home.path(), {"clone", "-q", remote, other});
    // A branch other than main is created here from the remote's main, so it must not exist on the
    // remote yet: a second push under that name would not be a fast-forward.
    if (branch != "main") e2e::Git(other, {"switch", "-q", "-c", branch});
    // One commit per file, so the number of names is the number of commits the branch gains.
    for (const auto& f : files) {
      write(other + "/" + f, f + "\n");
      e2e::Git(other, {"add", "-A"});
      e2e::Git(other, {"commit", "-q", "-m", f});
    }
    e2e::Git(other, {"push", "-q", "origin", branch});
    (void)base::RemoveAll(other);
  }

  // A missing file reads as a marker rather than as "", so a comparison can tell it from an empty
  // file.
  std::string read(const std::string& rel) const {
    auto t = base::ReadFile(repo + "/" + rel);
    return t ? *t : "<missing>";
  }
};

TEST(GitMoves, CheckoutBlocksThenKeepsWhatItThrowsAway) {
  Moves m;
  e2e::Git(m.repo, {"switch", "-q", "-c", "other"});
  write(m.repo + "/f.txt", "theirs\n");
  e2e::Git(m.repo, {"commit", "-q", "-am", "other"});
  e2e::Git(m.repo, {"switch", "-q", "main"});
  // f.txt now has three versions: "base" on main, "theirs" on other and an uncommitted "mine",
  // which a plain switch would overwrite.
  write(m.repo + "/f.txt", "mine\n");

  auto blocked = m.Do("POST", "/workspaces/w1/git/checkout", R"({"ref":"other"})");
  ASSERT_EQ(blocked.status, 409) << blocked.raw;
  EXPECT_EQ(blocked.str("error"), "checkout_blocked");
  EXPECT_EQ(blocked.str("reason"), "dirty_conflict");
  EXPECT_EQ(m.read("f.txt"), "mine\n");

  // The tree is still dirty here, yet the answer is about the ref, not about the conflict.
  auto unknown = m.Do("POST", "/workspaces/w1/git/checkout", R"({"ref":"nowhere"})");
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.str("error"), "unknown_ref");

  auto discarded = m.Do("POST", "/workspaces/w1/git/checkout", R"({"ref":"other","strategy":"discard","confirm":true})");
  ASSERT_EQ(discarded.status, 200) << discarded.raw;
  EXPECT_EQ(discarded.str("current"), "other");
  // The answer gives the folder relative to the repository. Being under .git, the copy never shows
  // up as an untracked file.
  const std::string kept = discarded.str("discardedTo");
  ASSERT_TRUE(kept.starts_with(".git/quorvel/discarded/")) << discarded.raw;
  auto copy = base::ReadFile(m.repo + "/" + kept + "/f.txt");
  EXPECT_TRUE(copy && *copy == "mine\n");
  EXPECT_EQ(m.read("f.txt"), "theirs\n");

  // The runner left the repository on other, so this edit stands in the way of going back to main.
  write(m.repo + "/f.txt", "again\n");
  auto stashed = m.Do("POST", "/workspaces/w1/git/checkout", R"({"ref":"main","strategy":"stash"})");
  ASSERT_EQ(stashed.status, 200) << stashed.raw;
  EXPECT_EQ(stashed.str("stashed"), "stash@{0}");
  // The file holds "again" and a line feed; e2e::Git trims its output, hence no line feed here.
  EXPECT_EQ(e2e::Git(m.repo, {"show", "stash@{0}:f.txt"}), "again");
}

TEST(GitMoves, BranchUpdateAndUpdateProjectWithPark) {
  Moves m;
  m.pushElsewhere("feature", {"feat1", "feat2"});
  // Without this fetch the clone has no origin/feature for the next line to start from.
  e2e::Git(m.repo, {"fetch", "-q", "origin"});
  // The remote branch has feat1 and feat2; starting at its parent leaves the local one exactly one
  // commit behind, the "1 new commit" below. With --no-track it has no upstream configured.
  e2e::Git(m.repo, {"branch", "--no-track", "feature", "origin/feature~1"});
  write(m.repo + "/f.txt", "uncommitted\n");
  auto branch = m.Do("POST", "/workspaces/w1/git/branch/update", R"({"name":"feature"})");
  ASSERT_EQ(branch.status, 200) << branch.raw;
  EXPECT_EQ(branch.str("output"), "feature is now at origin/feature (1 new commit).");
  EXPECT_EQ(e2e::Git(m.repo, {"rev-parse", "feature"}), e2e::Git(m.remote, {"rev-parse", "feature"}));
  EXPECT_EQ(e2e::Git(m.repo, {"branch", "--show-current"}), "main");
  EXPECT_EQ(m.read("f.txt"), "uncommitted\n");
  auto here = m.Do("POST", "/workspaces/w1/git/branch/update", R"({"name":"main"})");
  EXPECT_EQ(here.status, 409);
  EXPECT_EQ(here.str("error"), "checked_out");

  auto same = m.Do("POST", "/workspaces/w1/git/update", "{}");
  ASSERT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(same.str("output"), "Already up to date.");

  // Two local commits, three upstream: the choices first, then the park.
  for (std::string f : {"l1", "l2"}) {
    // Only the new file is added, so the edit to f.txt stays out of both commits and is still
    // uncommitted when the project is parked.
    write(m.repo + "/" + f, f);
    e2e::Git(m.repo, {"add", f});
    e2e::Git(m.repo, {"commit", "-q", "-m", f});
  }
  const std::string local = e2e::Git(m.repo, {"rev-parse", "HEAD"});
  // Nothing fetches these commits into the repository here, so the update has to fetch by itself
  // to notice that the branches diverged.
  m.pushElsewhere("main", {"u1", "u2", "u3"});
  auto diverged = m.Do("POST", "/workspaces/w1/git/update", "{}");
  ASSERT_EQ(diverged.status, 409) << diverged.raw;
  EXPECT_EQ(diverged.str("error"), "diverged");
  EXPECT_EQ(diverged.count("options"), 3u);
  EXPECT_EQ(e2e::Git(m.repo, {"rev-parse", "HEAD"}), local);

  auto parked = m.Do("POST", "/workspaces/w1/git/update", R"({"park":true})");
  ASSERT_EQ(parked.status, 200) << parked.raw;
  EXPECT_EQ(parked.str("note"), "parked");
  const std::string name = parked.str("parked");
  ASSERT_TRUE(name.starts_with("wip/main-")) << parked.raw;
  // The parent of the pushed tip is the old HEAD: l1 and l2 are kept, with one more commit on top
  // of them.
  EXPECT_EQ(e2e::Git(m.remote, {"rev-parse", name + "^"}), local);
  EXPECT_EQ(e2e::Git(m.repo, {"rev-parse", "HEAD"}), e2e::Git(m.remote, {"rev-parse", "main"}));
  // The upstream commits add u1 to u3 and leave f.txt alone, so the edit can be back in the
  // working tree after main has moved.
  EXPECT_EQ(m.read("f.txt"), "uncommitted\n");
}

TEST(GitMoves, SearchAndFileList) {
  Moves m;
  write(m.repo + "/.gitignore", "*.log\n");
  std::string many;
  // 30 lines here, one in the guide and one in the untracked file make 32 matches when case is
  // ignored. Asking for 31 below is one short, so the answer must say it was cut.
  for (int i = 0; i < 30; ++i) many += "needle " + std::to_string(i) + "\n";
  write(m.repo + "/src/many.c", many);
  write(m.repo + "/docs/guide.md", "the Needle in the docs\n");
  e2e::Git(m.repo, {"add", "-A"});
  e2e::Git(m.repo, {"commit", "-q", "-m", "files"});
  // Written after the commit: this file is untracked but not ignored, while debug.log matches
  // *.log and must not be found.
  write(m.repo + "/src/untracked.c", "needle untracked\n");
  write(m.repo + "/debug.log", "needle ignored\n");

  auto hits = m.Do("GET", "/workspaces/w1/search?q=needle&max=31");
  ASSERT_EQ(hits.status, 200) << hits.raw;
  EXPECT_EQ(hits.count("hits"), 31u);
  EXPECT_EQ(hits.body["truncated"].as_bool(), true);
  auto untracked = m.Do("GET", "/workspaces/w1/search?q=needle%20untracked");
  EXPECT_EQ(untracked.raw,
            "{\"hits\":[{\"path\":\"src/untracked.c\",\"line\":1,\"text\":\"needle untracked\"}],\"truncated\":false}\n");
  EXPECT_EQ(m.Do("GET", "/workspaces/w1/search?q=needle%20ignored").raw, "{\"hits\":[],\"truncated\":false}\n");
  // The same words in lower case match above, so it is case=1 that empties this answer.
  EXPECT_EQ(m.Do("GET", "/workspaces/w1/search?q=NEEDLE%20untracked&case=1").count("hits"), 0u);
  auto docs = m.Do("GET", "/workspaces/w1/search?q=needle&docs=1");
  ASSERT_EQ(docs.status, 200) << docs.raw;
  EXPECT_EQ(docs.raw,
            "{\"hits\":[{\"path\":\"docs/guide.md\",\"line\":1,\"text\":\"the Needle in the docs\"}],\"truncated\":false,"
            "\"scope\":\"docs\",\"dir\":\"\"}\n");

  // A blank query, a pattern left open ("(["), and a docs folder that is absolute or inside .git
  // are refused. The last three rows tell a folder that is no repository (409) from a workspace
  // that does not exist (404).
  struct Case {
    std::string path;
    int status;
    std::string error;
  } refusals[] = {
      {"/workspaces/w1/search?q=%20", 400, "bad_request"},
      {"/workspaces/w1/search?q=(%5B&regex=1", 409, "search_failed"},
      {"/workspaces/w1/search?q=x&docs=1&dir=/etc", 400, "bad_request"},
      {"/workspaces/w1/search?q=x&docs=1&dir=.git", 400, "bad_request"},
      {"/workspaces/plain/search?q=x", 409, "search_failed"},
      {"/workspaces/plain/files", 409, "list_failed"},
      {"/workspaces/nope/files", 404, "not_found"},
  };
  for (const auto& c : refusals) {
    auto a = m.Do("GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.raw;
    EXPECT_EQ(a.str("error"), c.error) << c.path;
  }
  // The search answers code lines: never to a call that came through the relay.
  auto relayed = m.Do("GET", "/workspaces/w1/search?q=needle", "", {{"X-Quorvel-Via", "relay"}});
  EXPECT_EQ(relayed.status, 403) << relayed.raw;
  EXPECT_EQ(relayed.str("error"), "relay_door_closed");
  EXPECT_EQ(relayed.count("hits"), 0u);

  // The untracked file comes first, then the tracked ones in sorted order; debug.log is absent
  // because it is ignored.
  auto files = m.Do("GET", "/workspaces/w1/files");
  ASSERT_EQ(files.status, 200) << files.raw;
  EXPECT_EQ(files.raw,
            "{\"files\":[\"src/untracked.c\",\".gitignore\",\"docs/guide.md\",\"f.txt\",\"src/many.c\"],"
            "\"truncated\":false}\n");
  // Two paths match SRC/ with case ignored. A limit of 1 cuts the list; a limit of 2 equals the
  // number of matches and must not be reported as a cut.
  EXPECT_EQ(m.Do("GET", "/workspaces/w1/files?q=SRC/&max=1").raw,
            "{\"files\":[\"src/untracked.c\"],\"truncated\":true}\n");
  EXPECT_EQ(m.Do("GET", "/workspaces/w1/files?q=SRC/&max=2").raw,
            "{\"files\":[\"src/untracked.c\",\"src/many.c\"],\"truncated\":false}\n");
  EXPECT_EQ(m.Do("POST", "/workspaces/w1/files").status, 405);
}

}  // namespace
}  // namespace qvl
