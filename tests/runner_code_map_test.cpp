// The code map and the features index through the built runner: a
// workspace imported into a map, expanded and decided, its packages grouped
// by a model on a stand-in Messages API, its inventory, and its features
// rebuilt, declared and indexed in the background.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
using e2e::RunnerProcess;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "code-map-token";

using Reply = e2e::JsonReply;

Reply call(const RunnerProcess& r, const std::string& method, const std::string& path, const std::string& body = "") {
  return e2e::ReplyOf(e2e::Call(r, kToken, method, path, body, 120s, e2e::JsonBodyHeader(body)));
}

void put(const std::string& path, std::string_view text) {
  ASSERT_TRUE(testutil::WriteFixture(path, text)) << path;
}

const Json* node(const Json& map, std::string_view id) {
  for (const auto& n : map["nodes"].as_array()) {
    if (n["id"].as_string() == id) return &n;
  }
  return nullptr;
}

// A small repository: a Go module at the root and a web package.
void repo(const std::string& dir) {
  put(dir + "/go.mod", "module example.com/shop\n");
  put(dir + "/main.go", "package main\n\nfunc main() {}\n");
  put(dir + "/web/package.json", R"({"name":"web","dependencies":{"left-pad":"1"}})");
  put(dir + "/web/app.ts", "export const a = 1;\n");
  put(dir + "/web/node_modules/left-pad/package.json", R"({"name":"left-pad"})");
}

Json settled(const RunnerProcess& r, const std::string& path) {
  for (int i = 0; i < 1200; ++i) {
    auto s = call(r, "GET", path);
    const std::string phase = s.body["phase"].as_string();
    if (phase != "surveying" && phase != "naming") return s.body;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the index job did not end";
  return Json();
}

TEST(RunnerCodeMap, ImportExpandDecideAndInventory) {
  testutil::TempDir home, root;
  repo(root.sub("w1"));
  RunnerProcess runner({.home = home.path(), .token = std::string(kToken), .env = {"WORKSPACES_DIR=" + root.path()}});
  ASSERT_TRUE(runner.WaitHealthy());

  auto imported = call(runner, "POST", "/workspaces/w1/import");
  ASSERT_EQ(imported.status, 200) << imported.raw;
  ASSERT_NE(node(imported.body, "pkg:go:."), nullptr) << imported.raw;
  ASSERT_NE(node(imported.body, "pkg:ts:web"), nullptr) << imported.raw;
  EXPECT_EQ(imported.body["progress"]["total"], Json(2));
  EXPECT_TRUE(base::Exists(root.sub("w1/.quorvel/map.json")));
  auto current = call(runner, "GET", "/workspaces/w1/map");
  ASSERT_EQ(current.status, 200);
  EXPECT_EQ(current.body["nodes"], imported.body["nodes"]);

  for (const std::string& bad : {std::string(""), std::string("not json"), std::string(R"({"node":""})"),
                                 std::string(R"({"node":7})")}) {
    auto r = call(runner, "POST", "/workspaces/w1/map/expand", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.raw, "{\"error\":\"bad_request\",\"message\":\"node is required\"}\n") << bad;
  }
  auto unknown = call(runner, "POST", "/workspaces/w1/map/expand", R"({"node":"pkg:zz:."})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"], Json("unknown_node"));
  EXPECT_EQ(unknown.body["message"], Json("node \"pkg:zz:.\" is not on the map"));
  // A package opens into its files without a language server.
  auto grown = call(runner, "POST", "/workspaces/w1/map/expand", R"({"node":"pkg:go:."})");
  ASSERT_EQ(grown.status, 200) << grown.raw;
  ASSERT_NE(node(grown.body, "file:main.go"), nullptr) << grown.raw;
  EXPECT_EQ((*node(grown.body, "pkg:go:."))["expanded"], Json(true));

  auto decided = call(runner, "POST", "/workspaces/w1/map/decide", R"({"Node":"pkg:ts:web","SIDE":"pure","why":"read"})");
  ASSERT_EQ(decided.status, 200) << decided.raw;
  EXPECT_EQ((*node(decided.body, "pkg:ts:web"))["status"], Json("pure"));
  EXPECT_EQ((*node(decided.body, "pkg:ts:web"))["why"], Json("decision"));
  auto yaml = base::ReadFile(root.sub("w1/.quorvel/import.yaml"));
  ASSERT_TRUE(yaml);
  EXPECT_NE(yaml->find("side: pure"), std::string::npos) << *yaml;
  auto maybe = call(runner, "POST", "/workspaces/w1/map/decide", R"({"node":"pkg:ts:web","side":"maybe"})");
  EXPECT_EQ(maybe.status, 400);
  EXPECT_EQ(maybe.body["error"], Json("bad_decision"));
  EXPECT_EQ(maybe.body["message"], Json("decision 0 (pkg:ts:web): side \"maybe\" must be pure or effect"));
  EXPECT_EQ(*base::ReadFile(root.sub("w1/.quorvel/import.yaml")), *yaml);
  auto shapeless = call(runner, "POST", "/workspaces/w1/map/decide", "[1]");
  EXPECT_EQ(shapeless.status, 400);
  EXPECT_EQ(shapeless.body["message"], Json("body must be a decision object"));

  auto groups = call(runner, "GET", "/workspaces/w1/map/groups");
  EXPECT_EQ(groups.raw, "{\"groups\":[],\"described\":false}\n");
  auto unavailable = call(runner, "POST", "/workspaces/w1/map/groups");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body["error"], Json("grouping_unavailable"));
  // The runner found no claude program, so the bare name cannot be run.
  EXPECT_EQ(unavailable.body["message"],
            Json("naming is off: `claude` cannot be run (exec: \"claude\": executable file not found in $PATH)"));

  // A tree nobody indexed is indexed by the first inventory, which counts
  // its own files; after that only the value "1" refreshes the index.
  auto first = call(runner, "GET", "/workspaces/w1/map/inventory");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["layers"][0]["present"], Json(true));
  EXPECT_EQ(first.body["files"], Json(2));  // main.go and web/app.ts; node_modules is not source
  EXPECT_EQ(first.body["driftAsked"], Json(false));
  put(root.sub("w1/web/more.ts"), "export const b = 2;\n");
  auto stale = call(runner, "GET", "/workspaces/w1/map/inventory?fresh=true");
  ASSERT_EQ(stale.status, 200) << stale.raw;
  EXPECT_EQ(stale.body["files"], Json(2));
  auto fresh = call(runner, "GET", "/workspaces/w1/map/inventory?fresh=1");
  ASSERT_EQ(fresh.status, 200) << fresh.raw;
  EXPECT_EQ(fresh.body["layers"][0]["present"], Json(true));
  EXPECT_EQ(fresh.body["packages"], Json(2));
  EXPECT_EQ(fresh.body["files"], Json(3));

  for (const char* path : {"/workspaces/w1/map", "/workspaces/w1/import", "/workspaces/w1/features/index"}) {
    EXPECT_EQ(call(runner, "PUT", path).status, 405) << path;
  }
  for (const char* path : {"/workspaces/nope/map", "/workspaces/nope/features", "/workspaces/nope/map/groups"}) {
    auto r = call(runner, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.raw, "{\"error\":\"not_found\",\"message\":\"workspace not found\"}\n") << path;
  }
}

TEST(RunnerCodeMap, GroupsAndFeatureNamesFromTheModel) {
  testutil::TempDir home, root;
  repo(root.sub("w1"));
  for (const char* f : {"src/billing/invoice.ts", "src/billing/refund.ts", "src/billing/charge.ts"}) {
    put(root.sub(std::string("w1/") + f), "import { s } from '../auth/session'\n");
  }
  for (const char* f : {"src/auth/login.ts", "src/auth/logout.ts", "src/auth/session.ts"}) {
    put(root.sub(std::string("w1/") + f), "export const s = 1;\n");
  }
  // A stand-in Messages API: a grouping with a package that is not on the
  // map, and names for the first feature asked about.
  std::mutex mu;
  std::vector<std::string> keys;
  int groupings = 0;
  net::testing::TestServer api([&](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    std::string prompt = body ? (*base::Unmarshal(*body))["messages"][0]["content"].as_string() : "";
    const bool grouping = prompt.find("subsystems") != std::string::npos;
    int nth = 0;
    {
      std::lock_guard lock(mu);
      keys.push_back(r.Header().Get("x-api-key"));
      if (grouping) nth = ++groupings;
    }
    std::string text;
    if (grouping && nth > 1) {
      text = "I could not decide.";
    } else if (grouping) {
      text = R"([{"name":"Core","does":"serves the shop","packages":[".","invented"]},)"
             R"({"name":"Ghost","does":"x","packages":["nowhere"]}])";
    } else {
      const size_t at = prompt.find("\"id\": \"");
      const std::string id = at == std::string::npos ? "" : prompt.substr(at + 7, prompt.find('"', at + 7) - at - 7);
      text = "Here you are:\n```json\n[{\"id\":\"" + id + "\",\"name\":\"Checkout\",\"does\":\"takes orders\"}]\n```";
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(base::Marshal(Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}));
  });
  RunnerProcess runner({.home = home.path(),
                        .token = std::string(kToken),
                        .env = {"WORKSPACES_DIR=" + root.path(), "QUORVEL_LLM_KEY=sk-test-key",
                                "ANTHROPIC_BASE_URL=" + api.URL("")}});
  ASSERT_TRUE(runner.WaitHealthy());

  auto grouped = call(runner, "POST", "/workspaces/w1/map/groups");
  ASSERT_EQ(grouped.status, 200) << grouped.raw;
  EXPECT_EQ(grouped.raw, "{\"groups\":[{\"name\":\"Core\",\"does\":\"serves the shop\",\"packages\":[\".\"]}],"
                          "\"described\":true}\n");
  auto held = call(runner, "GET", "/workspaces/w1/map/groups");
  EXPECT_EQ(held.raw, grouped.raw);
  // A grouping the model answers in prose fails and keeps what was held.
  auto prose = call(runner, "POST", "/workspaces/w1/map/groups");
  EXPECT_EQ(prose.status, 502);
  EXPECT_EQ(prose.body["error"], Json("grouping_failed"));
  EXPECT_TRUE(prose.body["message"].as_string().starts_with("the model did not answer with the JSON it was asked for"))
      << prose.raw;
  EXPECT_EQ(call(runner, "GET", "/workspaces/w1/map/groups").raw, grouped.raw);

  auto empty = call(runner, "GET", "/workspaces/w1/features");
  EXPECT_EQ(empty.raw, "{\"version\":1,\"features\":[]}\n");
  auto unnamed = call(runner, "POST", "/workspaces/w1/features?name=0");
  ASSERT_EQ(unnamed.status, 200) << unnamed.raw;
  for (const auto& f : unnamed.body["features"].as_array()) EXPECT_EQ(f["source"], Json("inferred"));

  auto idle = call(runner, "GET", "/workspaces/w1/features/index");
  EXPECT_EQ(idle.raw, "{\"phase\":\"idle\",\"parts\":0,\"named\":0}\n");
  auto started = call(runner, "POST", "/workspaces/w1/features/index");
  ASSERT_EQ(started.status, 202) << started.raw;
  Json done = settled(runner, "/workspaces/w1/features/index");
  EXPECT_EQ(done["phase"], Json("done")) << base::Marshal(done);
  EXPECT_EQ(done["namedBy"], Json("key"));
  EXPECT_EQ(done["named"], Json(1));
  auto named = call(runner, "GET", "/workspaces/w1/features");
  int checkout = 0;
  for (const auto& f : named.body["features"].as_array()) {
    if (f["name"] == Json("Checkout")) {
      ++checkout;
      EXPECT_EQ(f["source"], Json("described"));
    }
  }
  EXPECT_EQ(checkout, 1) << named.raw;

  auto declared = call(runner, "POST", "/workspaces/w1/features/declare",
                       R"({"id":"sign-in","name":"Sign-in","members":["src/auth/login.ts"]})");
  ASSERT_EQ(declared.status, 200) << declared.raw;
  auto refused = call(runner, "POST", "/workspaces/w1/features/declare", R"({"id":"new-one","name":"New"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["message"], Json("feature \"new-one\" is new, so it needs members"));
  auto drift = call(runner, "GET", "/workspaces/w1/features/drift");
  ASSERT_EQ(drift.status, 200) << drift.raw;
  EXPECT_TRUE(drift.body["drift"].is_array());
  std::lock_guard lock(mu);
  ASSERT_FALSE(keys.empty());
  for (const auto& k : keys) EXPECT_EQ(k, "sk-test-key");
}

}  // namespace
}  // namespace qvl
