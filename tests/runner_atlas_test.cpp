// The atlas feature through the built runner: a workspace's inventory with
// its revision, its estate, and the repository atlas of its git history.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
using e2e::RunnerProcess;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "atlas-token";

net::ClientResponse get(const RunnerProcess& r, const std::string& path, const std::string& if_none_match = "") {
  net::Header more;
  if (!if_none_match.empty()) more.Set("If-None-Match", if_none_match);
  return e2e::Call(r, kToken, "GET", path, "", 30s, more);
}

std::string code(const net::ClientResponse& r) {
  auto j = base::Unmarshal(r.body);
  return j && j->is_object() ? j->value("error", std::string()) : "";
}

void put(const std::string& path, std::string_view text) {
  ASSERT_TRUE(testutil::WriteFixture(path, text)) << path;
}

TEST(RunnerAtlas, InventoryEstateAndAtlas) {
  testutil::TempDir home, root, outside;
  put(root.sub("w1/.claude/skills/review/SKILL.md"), "---\nname: review\ndescription: reads a change\n---\n");
  put(root.sub("w1/docs/map/graph.json"), R"({"counts":{"nodes":1},"nodes":[{"id":"a","kind":"pkg","name":"a"}]})");
  put(outside.sub("skills/leak/SKILL.md"), "---\nname: leak\n---\n");
  ASSERT_EQ(::symlink(outside.path().c_str(), root.sub("w1/outside").c_str()), 0);
  put(root.sub("w2/src/features/products/owner/estate.json"), R"({"orgs":[{"id":"o"}],"repos":null})");
  put(root.sub("w3/src/features/products/owner/estate.json"), "not json");
  RunnerProcess runner({.home = home.path(), .token = std::string(kToken), .env = {"WORKSPACES_DIR=" + root.path()}});
  ASSERT_TRUE(runner.WaitHealthy());

  auto inv = get(runner, "/workspaces/w1/inventory");
  ASSERT_EQ(inv.status, 200) << inv.body;
  ASSERT_TRUE(inv.body.starts_with("{\"rev\":\"")) << inv.body;
  const std::string rev = inv.body.substr(8, 24);
  EXPECT_EQ(inv.header.Get("ETag"), "\"" + rev + "\"");
  EXPECT_EQ(inv.header.Get("Cache-Control"), "private, no-cache");
  auto body = base::Unmarshal(inv.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(base::Marshal((*body)["skills"]["homes"]), R"([{"path":".claude/skills","aliases":[],"count":1}])");
  EXPECT_EQ((*body)["map"]["source"]["state"], Json("ok"));
  EXPECT_EQ((*body)["logic"]["source"]["state"], Json("missing"));
  // The revision is that of the answer without `rev`.
  Json without = *body;
  (void)without.erase("rev");
  EXPECT_EQ(base::Sha256Hex(base::Marshal(without)).substr(0, 24), rev);
  EXPECT_EQ(get(runner, "/workspaces/w1/inventory").body, inv.body);

  struct Tag {
    std::string header;
    int status;
  };
  for (const Tag& t : {Tag{"\"" + rev + "\"", 304}, Tag{"W/\"" + rev + "\"", 304},
                       Tag{"\"other\", \"" + rev + "\"", 304}, Tag{"*", 200}, Tag{"\"other\"", 200}}) {
    auto r = get(runner, "/workspaces/w1/inventory", t.header);
    EXPECT_EQ(r.status, t.status) << t.header;
    if (t.status == 304) {
      EXPECT_TRUE(r.body.empty()) << t.header;
    }
  }

  auto estate = get(runner, "/workspaces/w2/estate");
  ASSERT_EQ(estate.status, 200) << estate.body;
  EXPECT_EQ(estate.body, "{\"orgs\":[{\"id\":\"o\"}],\"domains\":[],\"repos\":[]}\n");
  auto none = get(runner, "/workspaces/w1/estate");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(code(none), "estate_not_here");
  auto bad = get(runner, "/workspaces/w3/estate");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(code(bad), "estate_unreadable");

  // A working copy without git history has no atlas.
  auto atlas = get(runner, "/workspaces/w1/atlas");
  EXPECT_EQ(atlas.status, 409);
  EXPECT_EQ(code(atlas), "atlas_no_history");
  EXPECT_EQ(base::Unmarshal(atlas.body)->value("message", std::string()), "the atlas needs a git repository");
  for (const char* route : {"atlas", "estate", "inventory"}) {
    auto r = get(runner, std::string("/workspaces/nope/") + route);
    EXPECT_EQ(r.status, 404) << route;
    EXPECT_EQ(code(r), "not_found") << route;
  }
}

// Commits everything in `dir` at `unix` seconds; returns the new HEAD.
std::string commitAt(const std::string& dir, const std::string& message, int64_t unix) {
  const std::string date = "@" + std::to_string(unix) + " +0000";
  gittest::RunGit(dir, {"add", "-A"});
  gittest::RunGit(dir, {"commit", "-q", "--allow-empty", "-m", message}, true,
                  {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
  return gittest::RunGit(dir, {"rev-parse", "HEAD"});
}

TEST(RunnerAtlas, TheRepositoryAtlasFollowsHead) {
  testutil::TempDir home, root;
  const std::string w = root.sub("repo");
  const std::string empty = root.sub("empty");
  ASSERT_TRUE(base::MkdirAll(empty));
  gittest::RunGit(empty, {"init", "-q", "-b", "main"});
  put(w + "/core/db/query.go", "package db\n");
  put(w + "/README.md", "r\n");
  gittest::RunGit(w, {"init", "-q", "-b", "main"});
  constexpr int64_t t0 = 1700000000;
  commitAt(w, "DB-1 start", t0);
  put(w + "/core/db/query.go", "package db // more\n");
  const std::string first = commitAt(w, "more\n\nTask: DB-2\nSession: seat-1\n", t0 + 10 * 86400);
  RunnerProcess runner({.home = home.path(), .token = std::string(kToken), .env = {"WORKSPACES_DIR=" + root.path()}});
  ASSERT_TRUE(runner.WaitHealthy());

  auto doc = get(runner, "/workspaces/repo/atlas");
  ASSERT_EQ(doc.status, 200) << doc.body;
  EXPECT_TRUE(doc.body.starts_with("{\"repo\":\"repo\",\"head\":\"" + first + "\",\"generated\":")) << doc.body;
  auto j = base::Unmarshal(doc.body);
  ASSERT_TRUE(j);
  EXPECT_EQ(base::Marshal((*j)["kinds"]), R"(["code","tests","docs","data","config","assets"])");
  ASSERT_EQ((*j)["layers"].as_array().size(), 1u);
  const Json& folders = (*j)["layers"][0];
  EXPECT_EQ(folders["id"], Json("folders"));
  EXPECT_EQ(folders["versions"].as_array().size(), 2u);  // days 3 and 10
  EXPECT_EQ(folders["versions"][1]["commits"], Json(1));
  // Asked again at the same HEAD: the same document.
  EXPECT_EQ(get(runner, "/workspaces/repo/atlas").body, doc.body);

  // A new commit moves HEAD and the atlas with it.
  put(w + "/core/db/query.go", "package db // again\n");
  const std::string second = commitAt(w, "DB-3 again", t0 + 12 * 86400);
  auto moved = base::Unmarshal(get(runner, "/workspaces/repo/atlas").body);
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["head"], Json(second));

  auto none = get(runner, "/workspaces/empty/atlas");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(code(none), "atlas_no_history");
}

}  // namespace
}  // namespace qvl
