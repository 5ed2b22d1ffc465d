// The memory feature's routes and the companion's memory routes through the
// built runner: remembering, listing, forgetting and folding memories, the
// search index by query, by source and by workspace over a group, its
// status, rebuild and graph, and the answers of the services this build
// does not wire.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "tests/e2e_support.hpp"
#include "tests/recall_support.hpp"

namespace qvl {
namespace {

using base::Json;

constexpr std::string_view kToken = "memory-token";

struct MemRun {
  testutil::TempDir home{"memory-e2e"};
  std::string ws = home.sub("ws");
  std::string index = home.sub("recall-index");
  std::unique_ptr<e2e::RunnerProcess> runner;

  void Start(std::vector<std::string> more = {}) {
    auto env = e2e::RunnerEnv(ws, {"RECALL_DIR=" + index, "RECALL_AGENT_MEMORY=0"}, std::move(more));
    runner = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .home = home.path(), .token = std::string(kToken), .env = std::move(env), .pipe_stderr = true});
    ASSERT_TRUE(runner->WaitHealthy());
  }
  net::ClientResponse Do(std::string method, std::string path, std::string body = "") {
    return e2e::Call(*runner, kToken, std::move(method), std::move(path), std::move(body), std::chrono::seconds(60));
  }
  Json JSON(std::string method, std::string path, std::string body = "", int want = 200) {
    auto resp = Do(std::move(method), path, std::move(body));
    EXPECT_EQ(resp.status, want) << path << " " << resp.body;
    auto j = base::Unmarshal(resp.body);
    EXPECT_TRUE(j) << path << " " << resp.body;
    return j ? *j : Json();
  }
};

TEST(RunnerMemory, RemembersListsForgetsAndFolds) {
  MemRun run;
  ASSERT_TRUE(base::MkdirAll(run.ws));
  run.Start();
  Json e = run.JSON("POST", "/memory/remember", R"({"kind":"fact","text":"deploys go through the staging lane","source":"chat"})");
  const std::string id = e["entry"]["id"].as_string();
  EXPECT_EQ(id.size(), 16u) << base::Marshal(e);
  Json synced = run.JSON("POST", "/memory/remember", R"({"sync":true,"kind":"episode","text":"synced note","scope":"shop"})");
  EXPECT_EQ(synced["entry"]["kind"], "fact");

  Json list = run.JSON("GET", "/memory?limit=x");
  EXPECT_EQ(list["memory"].size(), 2u);
  EXPECT_NE(list["prompt"].as_string().find("deploys go through the staging lane"), std::string::npos);

  Json empty = run.JSON("POST", "/memory/remember", R"({"kind":"fact","text":""})", 400);
  EXPECT_EQ(empty["error"], "not_remembered");
  EXPECT_EQ(empty["message"], "memory: empty text");
  EXPECT_EQ(run.JSON("POST", "/memory/remember", "[1]", 400)["message"], "body must be JSON with a `text`");

  EXPECT_EQ(run.JSON("POST", "/memory/forget", R"({"id":"ffffffffffffffff"})")["forgotten"], false);
  EXPECT_EQ(run.JSON("POST", "/memory/forget", "", 400)["message"], "body must be JSON with an `id`");
  EXPECT_EQ(run.JSON("POST", "/memory/forget", base::Marshal(Json::object({{"id", id}})))["forgotten"], true);
  Json journal = run.JSON("GET", "/memory/journal");
  EXPECT_EQ(journal["forgotten"], Json::array({id}));

  Json folded = run.JSON("POST", "/memory/consolidate");
  EXPECT_TRUE(folded["summary"].is_null());
  EXPECT_EQ(folded["why"], "nothing old enough to fold");

  // The companion's own store shares the file and its line form.
  auto bad = run.Do("GET", "/companion/memory?from=yesterday");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("from must be RFC3339"), std::string::npos);
  EXPECT_EQ(run.JSON("GET", "/companion/memory?limit=0", "", 400)["message"], "limit must be a positive integer");
  EXPECT_EQ(run.JSON("POST", "/companion/memory", R"({"kind":" ","fact":"x"})", 400)["message"],
            "kind and fact are required");
  EXPECT_EQ(run.JSON("POST", "/companion/memory", "{", 400)["message"], "invalid JSON body");
  Json fact = run.JSON("POST", "/companion/memory", R"({"kind":"pref","fact":"tabs","source":"chat","orgTag":"o"})", 201);
  EXPECT_EQ(fact["id"].as_string().rfind("mem-", 0), 0u);
  Json facts = run.JSON("GET", "/companion/memory?kind=pref&limit=5");
  ASSERT_EQ(facts["entries"].size(), 1u);
  EXPECT_EQ(facts["entries"][0]["fact"], "tabs");
  // The memory service's own lines are listed by their common keys.
  Json all = run.JSON("GET", "/companion/memory");
  EXPECT_GE(all["entries"].size(), 3u) << base::Marshal(all);
  run.runner.reset();
}

TEST(RunnerMemory, RecallByQuerySourceAndWorkspaceGroup) {
  MemRun run;
  ASSERT_TRUE(base::MkdirAll(run.ws + "/api"));
  ASSERT_TRUE(base::MkdirAll(run.ws + "/web"));
  ASSERT_TRUE(base::MkdirAll(run.ws + "/other"));
  ASSERT_TRUE(base::WriteFileAtomic(run.ws + "/api/NOTES.md", "The capybarion api retries.\n"));
  ASSERT_TRUE(base::WriteFileAtomic(run.ws + "/web/NOTES.md", "The capybarion web page.\n"));
  ASSERT_TRUE(base::WriteFileAtomic(run.ws + "/other/NOTES.md", "The capybarion other thing.\n"));
  // api and web are one group.
  ASSERT_TRUE(base::WriteFileAtomic(run.home.sub("groups.json"), R"({"assignments":{"api":"backend","web":"backend"}})"));
  run.Start();
  ASSERT_TRUE(e2e::IndexHolds(run.index, "capybarion other"));

  Json all = run.JSON("POST", "/recall", R"({"query":"capybarion","limit":10})");
  EXPECT_EQ(all["chunks"].size(), 3u) << base::Marshal(all);
  Json group = run.JSON("POST", "/recall", R"({"query":"capybarion","limit":10,"ws":"api","sources":["memory"]})");
  ASSERT_EQ(group["chunks"].size(), 2u) << base::Marshal(group);
  for (const auto& c : group["chunks"].as_array()) {
    EXPECT_EQ(c["ref"].as_string().find("other"), std::string::npos) << c["ref"].as_string();
    EXPECT_EQ(c.find("DocID"), nullptr);
  }
  EXPECT_EQ(run.JSON("POST", "/recall", R"({"query":"capybarion","sources":["memory"]})")["chunks"], Json::array());
  Json none = run.JSON("POST", "/recall", R"({"query":"capybarion","ws":"nothere"})");
  EXPECT_EQ(none, Json::object({{"chunks", Json::array()}, {"tokens", 0}, {"vector", false}}));
  EXPECT_EQ(run.JSON("POST", "/recall", R"({"query":"x","ws":"a/b"})", 400)["message"],
            "workspace id must match [A-Za-z0-9._-]+ (no path separators)");
  EXPECT_EQ(run.JSON("POST", "/recall", "not json", 400)["error"], "bad_json");

  Json status = run.JSON("GET", "/recall/status");
  EXPECT_GE(status["chunks"].as_int(), 3);
  EXPECT_EQ(run.JSON("POST", "/recall/reindex", "", 202)["status"], "reindexing");
  Json graph = run.JSON("GET", "/recall/graph?limit=-3&kinds=memory,task");
  EXPECT_TRUE(graph["nodes"].is_array()) << base::Marshal(graph);
  EXPECT_EQ(run.JSON("GET", "/recall/graph?ws=..", "", 400)["error"], "bad_request");
  run.runner.reset();
}

TEST(RunnerMemory, ServicesThisBuildDoesNotWireSaySo) {
  MemRun run;
  ASSERT_TRUE(base::MkdirAll(run.ws));
  run.Start();
  struct Case {
    std::string method, path;
    int status;
    std::string code;
  };
  for (const auto& c : {Case{"GET", "/brains", 503, "brains_unavailable"},
                        Case{"POST", "/brains/b1/mcp", 503, "brains_unavailable"},
                        Case{"POST", "/brains/b1/snapshot", 503, "brains_unavailable"},
                        Case{"DELETE", "/brains/b1", 503, "brains_unavailable"}}) {
    Json j = run.JSON(c.method, c.path, "", c.status);
    EXPECT_EQ(j["error"], c.code) << c.path;
  }
  run.runner.reset();
}

}  // namespace
}  // namespace qvl
