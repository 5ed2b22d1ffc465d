// The atlas feature through the built runner: a workspace's inventory with
// its revision, its estate, and the atlas this build does not make.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
using e2e::RunnerProcess;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "atlas-token";

net::ClientResponse get(const RunnerProcess& r, const std::string& path, const std::string& if_none_match = "") {
  net::ClientRequest req;
  req.url = r.Base() + path;
  req.timeout = 30s;
  req.header.Set("Authorization", "Bearer " + std::string(kToken));
  if (!if_none_match.empty()) req.header.Set("If-None-Match", if_none_match);
  auto resp = net::Client().Do(Context::Background(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : net::ClientResponse{};
}

std::string code(const net::ClientResponse& r) {
  auto j = base::Unmarshal(r.body);
  return j && j->is_object() ? j->value("error", std::string()) : "";
}

void put(const std::string& path, std::string_view text) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path)));
  ASSERT_TRUE(base::WriteFileAtomic(path, text));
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
    if (t.status == 304) EXPECT_TRUE(r.body.empty()) << t.header;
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

  auto atlas = get(runner, "/workspaces/w1/atlas");
  EXPECT_EQ(atlas.status, 503);
  EXPECT_EQ(code(atlas), "atlas_unavailable");
  for (const char* route : {"atlas", "estate", "inventory"}) {
    auto r = get(runner, std::string("/workspaces/nope/") + route);
    EXPECT_EQ(r.status, 404) << route;
    EXPECT_EQ(code(r), "not_found") << route;
  }
}

}  // namespace
}  // namespace qvl
