/*
 * Exercises the planning of checks with tables and small command lists, and the fingerprint
 * against a real temporary git repository. Expected plans are compared as whole lists, so order,
 * reason and choice of command are all pinned at once. Times are passed into the cache by hand,
 * which lets expiry be tested without waiting.
 */
#include "runner/internal/workspaces/review/plan.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::review {
namespace {

using scriptruns::Runnable;

TEST(CheckOf, KindsExclusionsAndWatch) {
  struct Case {
    const char* name;
    const char* cmd;
    int rank;
    const char* label;
  };
  // Rank 0 stands for "not a check". The deploy row shows that an excluded word in the name
  // outweighs a test command, and the dev row is simply not recognised.
  const std::vector<Case> cases = {
      {"typecheck", "tsc --noEmit", 1, "types"},
      {"go vet", "go vet ./...", 1, "vet"},
      {"Lint", "eslint .", 2, "lint"},
      {"unit", "go test ./...", 3, "tests"},
      {"test", "vitest run", 3, "tests"},
      {"build", "go build ./...", 4, "build"},
      {"test", "tsc", 1, "types"},  // the command's kind 1 beats the name's kind 3
      {"build:product", "vite build", 0, ""},
      {"relationship-test", "jest", 0, ""},
      {"deploy", "go test", 0, ""},
      {"dev", "vite", 0, ""},
  };
  for (const auto& c : cases) {
    auto k = checkOf(c.name, c.cmd);
    EXPECT_EQ(k.rank, c.rank) << c.name;
    EXPECT_EQ(k.label, c.label) << c.name;
    EXPECT_EQ(k.check, c.rank != 0) << c.name;
  }
  EXPECT_TRUE(watches("vitest --watch"));
  EXPECT_TRUE(watches("npm run watch"));
  EXPECT_TRUE(watches("tsc -w"));
  // A letter right after "-w" makes it a different flag.
  EXPECT_FALSE(watches("tsc -wx"));
  EXPECT_FALSE(watches("go test ./..."));
}

TEST(OwnerOf, LongestFolder) {
  // One folder is listed with a slash at its end and must come back the same way, and "webx" is
  // there to tempt a match by prefix alone.
  const std::vector<std::string> folders = {"", "web", "web/app/", "webx"};
  EXPECT_EQ(ownerOf("web/app/a.ts", folders), "web/app/");
  EXPECT_EQ(ownerOf("web/b.ts", folders), "web");
  EXPECT_EQ(ownerOf("webxy/c", folders), "");
  EXPECT_EQ(ownerOf("web", folders), "web");
}

TEST(PlanHarness, PicksOnePerLabelAndSorts) {
  const std::vector<Runnable> rs = {
      {.Name = "test", .Cmd = "go test ./...", .Cwd = "", .From = "make"},
      {.Name = "typecheck", .Cmd = "tsc --noEmit", .Cwd = "web", .From = "npm"},
      {.Name = "vet", .Cmd = "go vet ./...", .Cwd = "web", .From = "npm"},
      {.Name = "test", .Cmd = "vitest run --coverage", .Cwd = "web", .From = "npm"},
      {.Name = "tests", .Cmd = "vitest run", .Cwd = "web", .From = "npm"},
      {.Name = "test:watch", .Cmd = "vitest --watch", .Cwd = "web", .From = "npm"},
      {.Name = "deploy", .Cmd = "sh deploy.sh", .Cwd = "ops", .From = "make"},
  };
  // The files fall to web, ops and the root. In web, "test:watch" is skipped as a watcher and
  // "tests" replaces "test" for its shorter command.
  auto plan = planHarness({"web/a.ts", "ops/x", "README.md"}, rs, false, 6);
  std::vector<std::string> got;
  for (const auto& p : plan.picks) got.push_back(p.Cwd + ":" + p.Name + ":" + p.Why);
  // Rank sorts first, so both rank 1 checks of web precede the root's tests; within rank 3 the
  // empty root folder sorts before web.
  EXPECT_EQ(got, (std::vector<std::string>{"web:typecheck:changes under web", "web:vet:changes under web",
                                           ":test:changes outside any module", "web:tests:changes under web"}));
  // The only command of ops is a deploy, so the module was touched but has nothing to run.
  EXPECT_EQ(plan.uncovered, (std::vector<std::string>{"ops"}));
  EXPECT_TRUE(plan.dropped.empty());
}

TEST(PlanHarness, FullSweepLimitAndRoot) {
  std::vector<Runnable> rs;
  // Eight modules with checks of equal rank leave the folder name to decide: m0 to m5 are picked,
  // m6 and m7 dropped.
  for (int i = 0; i < 8; ++i) rs.push_back({.Name = "test", .Cmd = "go test", .Cwd = "m" + std::to_string(i), .From = "make"});
  auto plan = planHarness({}, rs, true, 6);
  ASSERT_EQ(plan.picks.size(), 6u);
  EXPECT_EQ(plan.dropped.size(), 2u);
  EXPECT_EQ(plan.picks[0].Cwd, "m0");
  EXPECT_EQ(plan.picks[0].Why, "full sweep");

  // Changes outside every module with no runnables at the root: nothing.
  auto none = planHarness({"a/b.txt"}, {{.Name = "test", .Cmd = "go test", .Cwd = "svc", .From = "make"}}, false, 0);
  EXPECT_TRUE(none.picks.empty());
  EXPECT_TRUE(none.uncovered.empty());
  // A root whose runnables are no checks is listed as the root.
  auto root = planHarness({"x"}, {{.Name = "dev", .Cmd = "vite", .Cwd = "", .From = "make"}}, false, 0);
  EXPECT_EQ(root.uncovered, (std::vector<std::string>{"(repo root)"}));
}

TEST(DirtyPaths, StatusLines) {
  // Covers deletion in either column, a rename, a quoted path and a line too short to hold a path.
  // The backslash in the last path is an ordinary character and must survive.
  EXPECT_EQ(dirtyPathsOf(" M a.txt\n D gone.txt\nD  staged-gone\nR  old.txt -> new.txt\n?? \"sp ace\"\n?? x\\ty\n"
                         "ab\n"),
            (std::vector<std::string>{"a.txt", "new.txt", "sp ace", "x\\ty"}));
}

TEST(Fingerprint, ChangesWithTheModuleOnly) {
  gittest::Repo repo;
  repo.Write("m/a.txt", "1\n");
  repo.Write("other.txt", "1\n");
  repo.Commit("c");
  auto a = fingerprintOf(Context::Background(), repo.path(), "m");
  ASSERT_TRUE(a) << a.error().Message();
  // A SHA-256 digest written in hexadecimal has 64 digits.
  EXPECT_EQ(a->size(), 64u);
  // A change outside the module must leave its fingerprint alone, or cached results would be lost
  // for no reason.
  repo.Write("other.txt", "2\n");
  EXPECT_EQ(*fingerprintOf(Context::Background(), repo.path(), "m"), *a);
  repo.Write("m/a.txt", "2\n");
  auto b = fingerprintOf(Context::Background(), repo.path(), "m");
  ASSERT_TRUE(b);
  EXPECT_NE(*b, *a);
  // An untracked file counts as a change as well, because a check may read it.
  repo.Write("m/new.txt", "n\n");
  EXPECT_NE(*fingerprintOf(Context::Background(), repo.path(), "m"), *b);
  // A pathspec is literal: a module folder named like a pattern matches nothing else.
  auto star = fingerprintOf(Context::Background(), repo.path(), "*");
  ASSERT_TRUE(star);
  EXPECT_NE(*star, *fingerprintOf(Context::Background(), repo.path(), ""));
  // A folder that is no repository makes git fail, which must surface as an error and not as a
  // hash.
  testutil::TempDir plain;
  EXPECT_FALSE(fingerprintOf(Context::Background(), plain.path(), ""));
  // Both sides join to the same letters, so only the separators tell them apart.
  EXPECT_NE(cacheKey("f", "a", "b"), cacheKey("f", "ab", ""));
}

TEST(Cache, AgeAndBound) {
  Cache c;
  const base::Time t0 = base::Time::Now();
  c.put("k", 1, {"x"}, t0);
  auto hit = c.get("k", t0.Add(std::chrono::hours(23)));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->ExitCode, 1);
  EXPECT_FALSE(c.get("k", t0.Add(std::chrono::hours(25))));
  EXPECT_FALSE(c.get("k", t0));  // the old entry was deleted
  // After 257 puts the map is past its bound, so the 258th empties it first and leaves a single
  // entry.
  for (int i = 0; i < 258; ++i) c.put("k" + std::to_string(i), 0, {}, t0);
  EXPECT_LT(c.size(), 258u);
}

}  // namespace
}  // namespace qvl::review
