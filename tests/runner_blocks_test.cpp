// The verified-blocks loop and the block shelf through the built runner:
// a draft verified by the real JavaScript sandbox, the verified listing
// and the catalog, a verified run, an authored block from a stand-in
// model facade, and the refusals of each route.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/blocks/blockwork/upper_block_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

constexpr std::string_view kToken = "blocks-token";

using blockwork::testing::UpperDefinition;
using blockwork::testing::UpperDraft;

struct Blocks : ::testing::Test, e2e::ProjectHome {
  std::unique_ptr<e2e::RunnerProcess> runner;

  Blocks() : ProjectHome("blocks-e2e") {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakeRepo()); }
  void start(std::vector<std::string> extra = {}) {
    runner = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{.home = home.path(),
                                                                     .token = std::string(kToken),
                                                                     .env = e2e::RunnerEnv(ws, std::move(extra)),
                                                                     .dir = home.path()});
    ASSERT_TRUE(runner->WaitHealthy());
  }
  net::ClientResponse call(std::string method, std::string path, std::string body = "") {
    return e2e::Call(*runner, kToken, std::move(method), std::move(path), std::move(body), std::chrono::seconds(90));
  }
  int64_t busy() { return e2e::ParseJson(call("GET", "/healthz"))["busy"].as_int(); }
};

TEST_F(Blocks, VerifyListRunAndRefuse) {
  start();
  const int64_t idle = busy();
  // Verify without `by`: the receipt's author is "human".
  auto shout = UpperDraft();
  shout["task"] = "shout";
  auto verify = call("POST", "/workspaces/proj/blocks/loop/verify", base::Marshal(shout));
  ASSERT_EQ(verify.status, 200) << verify.body;
  auto verdict = e2e::ParseJson(verify);
  ASSERT_TRUE(verdict["verified"].as_bool()) << verify.body;
  EXPECT_EQ(verdict["name"].as_string(), "text.upper@1.0.0");
  EXPECT_EQ(verdict["receipt"]["authorModel"].as_string(), "human");
  EXPECT_EQ(verdict["receipt"]["authoredVia"].as_string(), "ide:blocks/loop/verify");
  EXPECT_TRUE(base::Exists(base::Join(repo, ".quorvel/blocks/receipts/text.upper@1.0.0.json")));

  // A second draft of the same version is a verdict, not verified, still 200.
  auto again = call("POST", "/workspaces/proj/blocks/loop/verify", base::Marshal(UpperDraft()));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_FALSE(e2e::ParseJson(again)["verified"].as_bool());
  EXPECT_EQ(base::Marshal(e2e::ParseJson(again)["issues"]),
            R"(["text.upper@1.0.0 is already on the shelf; choose a new id or version"])");

  // A top-level key outside the shape is refused by verify.
  auto outside = UpperDraft({.id = "text.other"});
  outside["extra"] = 1;
  auto extra = call("POST", "/workspaces/proj/blocks/loop/verify", base::Marshal(outside));
  EXPECT_EQ(extra.status, 400) << extra.body;
  EXPECT_EQ(e2e::ParseJson(extra)["error"].as_string(), "bad_request");

  // The verified listing, narrowed by every word of q in any letter case.
  auto listed = e2e::ParseJson(call("GET", "/workspaces/proj/blocks/verified?q=UPPER%20case"));
  ASSERT_EQ(listed["blocks"].size(), 1u) << base::Marshal(listed);
  EXPECT_EQ(listed["blocks"][0]["status"].as_string(), "verified");
  EXPECT_EQ(e2e::ParseJson(call("GET", "/workspaces/proj/blocks/verified?q=upper%20lower"))["blocks"].size(), 0u);
  // The catalog holds the shelf's definition document.
  auto shelf = e2e::ParseJson(call("GET", "/workspaces/proj/blocks/shelf?q=text.upper"));
  ASSERT_EQ(shelf["entries"].size(), 1u) << base::Marshal(shelf);
  EXPECT_EQ(shelf["entries"][0]["key"].as_string(), ".quorvel/blocks/text.upper@1.0.0.json#text.upper");

  // A verified run; keys outside the run body's shape are ignored.
  auto ran = call("POST", "/workspaces/proj/blocks/loop/run",
                  R"({"name":"text.upper@1.0.0","inputs":{"text":"hi"},"ignored":true})");
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(base::Marshal(e2e::ParseJson(ran)["outputs"]), R"({"upper":"HI"})");
  EXPECT_EQ(e2e::ParseJson(call("GET", "/workspaces/proj/blocks/verified"))["blocks"][0]["reuseCount"].as_int(), 1);
  auto missing = call("POST", "/workspaces/proj/blocks/loop/run", R"({"name":"text.nope@1"})");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(e2e::ParseJson(missing)["error"].as_string(), "block_not_verified");

  // A body past 262,144 bytes is cut there and fails to decode.
  std::string big = R"({"name":"text.upper@1.0.0","inputs":{"text":")" + std::string(300000, 'a') + R"("}})";
  auto cut = call("POST", "/workspaces/proj/blocks/loop/run", big);
  EXPECT_EQ(cut.status, 400) << cut.body.substr(0, 200);
  EXPECT_EQ(e2e::ParseJson(cut)["error"].as_string(), "bad_request");

  // A stale block does not run.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, ".quorvel/blocks/src/text.upper@1.0.0.mjs"),
                                    "export function run(i) { return { upper: 'x' }; }\n"));
  auto stale = call("POST", "/workspaces/proj/blocks/loop/run", R"({"name":"text.upper@1.0.0"})");
  EXPECT_EQ(stale.status, 422) << stale.body;
  EXPECT_EQ(e2e::ParseJson(stale)["message"].as_string(),
            "text.upper@1.0.0 does not run: the body changed after verification");

  // Without a model the author route answers 503 before reading the body.
  auto author = call("POST", "/workspaces/proj/blocks/loop/author", "{not json");
  EXPECT_EQ(author.status, 503) << author.body;
  EXPECT_EQ(e2e::ParseJson(author)["error"].as_string(), "no_authoring_model");

  // Wrapping existing code answers 201 with the new catalog entry, once.
  ASSERT_TRUE(base::MkdirAll(base::Join(repo, "lib")));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "lib/slug.js"), "export function slug(s) { return s; }\n"));
  auto def = UpperDefinition({.id = "lib.slug"});
  def["language"] = "javascript";
  def["entrypoint"] = "./lib/slug.js#slug";
  const std::string wrap_body = base::Marshal(base::Json::object({{"definition", def}}));
  auto wrapped = call("POST", "/workspaces/proj/blocks/wrap", wrap_body);
  ASSERT_EQ(wrapped.status, 201) << wrapped.body;
  EXPECT_EQ(e2e::ParseJson(wrapped)["key"].as_string(), ".quorvel/blocks/lib.slug@1.0.0.json#lib.slug");
  auto twice = call("POST", "/workspaces/proj/blocks/wrap", wrap_body);
  EXPECT_EQ(twice.status, 422) << twice.body;
  EXPECT_EQ(e2e::ParseJson(twice)["error"].as_string(), "wrap_refused");
  auto loose = call("POST", "/workspaces/proj/blocks/wrap", R"({"definition":{"id":"x"},"more":1})");
  EXPECT_EQ(loose.status, 400) << loose.body;
  EXPECT_EQ(e2e::ParseJson(call("GET", "/workspaces/proj/blocks/shelf"))["entries"].size(), 2u);

  // Solving: the author flag without a model is refused before any work; a
  // task that breaks its rules is a failed solve; without a lane table
  // composing has no local lane. A key outside the solve body's shape is
  // ignored.
  const std::string task = R"({"id":"shout","description":"upper case the text",)"
                           R"("inputs":[{"name":"text","type":"string","value":"hi"}],)"
                           R"("outputs":[{"name":"upper","type":"string"}]})";
  auto with_author = call("POST", "/workspaces/proj/blocks/loop/solve", R"({"author":true,"task":)" + task + "}");
  EXPECT_EQ(with_author.status, 503) << with_author.body;
  EXPECT_EQ(e2e::ParseJson(with_author)["error"].as_string(), "no_authoring_model");
  auto no_lane = call("POST", "/workspaces/proj/blocks/loop/solve", R"({"extra":1,"task":)" + task + "}");
  EXPECT_EQ(no_lane.status, 503) << no_lane.body;
  EXPECT_EQ(e2e::ParseJson(no_lane)["error"].as_string(), "no_local_lane");
  auto bad_task = call("POST", "/workspaces/proj/blocks/loop/solve", R"({"task":{"id":"a/b"}})");
  EXPECT_EQ(bad_task.status, 422) << bad_task.body;
  EXPECT_EQ(e2e::ParseJson(bad_task)["message"].as_string(),
            "task id must use only letters, digits, dots, hyphens or underscores");
  std::string huge = R"({"task":)" + task + R"(,"pad":")" + std::string(300000, 'x') + R"("})";
  EXPECT_EQ(call("POST", "/workspaces/proj/blocks/loop/solve", huge).status, 400);

  // The code map's block graph: nothing of this repository is resolved.
  auto graph = call("GET", "/workspaces/proj/blocks");
  ASSERT_EQ(graph.status, 200) << graph.body;
  EXPECT_EQ(e2e::ParseJson(graph)["root"].as_string(), "");
  EXPECT_EQ(e2e::ParseJson(graph)["blocks"].size(), 0u);
  EXPECT_EQ(e2e::ParseJson(graph)["id"].as_string(), "import:proj");

  // Workspace first, and one method per route.
  EXPECT_EQ(call("GET", "/workspaces/nope/blocks/verified").status, 404);
  EXPECT_EQ(call("GET", "/workspaces/proj/blocks/loop/verify").status, 405);
  EXPECT_EQ(busy(), idle);
}

// A draft whose tests take memory for ever is refused as out of memory in
// under a second or two, whether it fills the heap or buffers outside it,
// and the runner goes on verifying drafts.
TEST_F(Blocks, ADraftThatTakesMemoryForEverIsRefusedAsOutOfMemory) {
  start();
  const std::string oom = "the body ran out of memory: a javascript block may use at most 256 MiB";
  auto definition = [](std::string_view id) {
    using base::Json;
    return Json::object(
        {{"id", std::string(id)}, {"name", "Grow"}, {"version", "1.0.0"}, {"kind", "deterministic"},
         {"side", "pure"}, {"inputs", Json::array({Json::object({{"name", "n"}, {"type", "number"}})})},
         {"outputs", Json::array({Json::object({{"name", "m"}, {"type", "number"}})})},
         {"metadata", Json::object({{"description", "takes memory"}})},
         {"tests", Json::array({Json::object({{"name", "one"}, {"in", Json::object({{"n", 1}})},
                                              {"expect", Json::object({{"m", 1}})}}),
                                Json::object({{"name", "two"}, {"in", Json::object({{"n", 2}})},
                                              {"expect", Json::object({{"m", 2}})}})})}});
  };
  const std::pair<std::string, std::string> drafts[] = {
      {"grow.heap", "export function run(i) { const k = []; for (;;) k.push(new Array(1e6).fill(k.length)); }\n"},
      {"grow.buffers", "export function run(i) { const k = []; for (;;) k.push(new Uint8Array(64 << 20).fill(1)); }\n"},
  };
  for (const auto& [id, body] : drafts) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = call("POST", "/workspaces/proj/blocks/loop/verify",
                  base::Marshal(base::Json::object({{"definition", definition(id)}, {"source", body}})));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(r.status, 200) << r.body;
    auto verdict = e2e::ParseJson(r);
    EXPECT_FALSE(verdict["verified"].as_bool()) << r.body;
    // Either the sandbox as a whole or each test says it, in those words.
    bool said = false;
    for (const auto& i : verdict["issues"].as_array()) said = said || i.as_string() == "sandbox: " + oom;
    for (const auto& t : verdict["tests"].as_array()) said = said || t["detail"].as_string() == oom;
    EXPECT_TRUE(said) << id << ": " << r.body;
    EXPECT_LT(took, std::chrono::seconds(15)) << id;
  }
  auto fine = call("POST", "/workspaces/proj/blocks/loop/verify", base::Marshal(UpperDraft()));
  ASSERT_EQ(fine.status, 200) << fine.body;
  EXPECT_TRUE(e2e::ParseJson(fine)["verified"].as_bool()) << fine.body;
}

TEST_F(Blocks, AuthorThroughTheModelFacade) {
  e2e::LoopbackHost facade;
  std::atomic<int> asked{0};
  const std::string reply = base::Marshal(base::Json::object(
      {{"content",
        base::Json::array({base::Json::object(
            {{"type", "text"},
             {"text", "Here: " + base::Marshal(UpperDraft({.id = "text.shout"}))}})})}}));
  auto handled = facade.mux().Handle("POST /api/llm/complete", [&](net::ResponseWriter& w, net::Request& r) {
    ++asked;
    EXPECT_EQ(r.Header().Get("Authorization"), "Bearer m2m-blocks");
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(reply);
  });
  ASSERT_TRUE(handled);
  facade.Start();
  start({"QUORVEL_M2M_TOKEN=m2m-blocks", "QUORVEL_CONTROL_URL=" + facade.url()});
  auto authored = call("POST", "/workspaces/proj/blocks/loop/author",
                       R"({"need":{"task":"shout a text","outputs":[{"name":"upper","type":"string"}]}})");
  ASSERT_EQ(authored.status, 200) << authored.body;
  auto a = e2e::ParseJson(authored);
  EXPECT_TRUE(a["verified"].as_bool()) << authored.body;
  EXPECT_EQ(a["attempts"].size(), 1u);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(a["receipt"]["task"].as_string(), "shout a text");
  EXPECT_TRUE(base::Exists(base::Join(repo, ".quorvel/blocks/text.shout@1.0.0.json")));

  auto blank = call("POST", "/workspaces/proj/blocks/loop/author", R"({"need":{"task":" "}})");
  EXPECT_EQ(blank.status, 422) << blank.body;
  EXPECT_EQ(e2e::ParseJson(blank)["error"].as_string(), "author_failed");
}

TEST_F(Blocks, SolveComposesOnALoopbackLocalModel) {
  // The local model answers the composer with a plan that wires the one
  // verified block to the task's input.
  e2e::LoopbackHost model;
  std::atomic<int> asked{0};
  const std::string plan = base::Marshal(base::Json::object(
      {{"blocks", base::Json::array({base::Json::object({{"key", ".quorvel/blocks/text.upper@1.0.0.json#text.upper"},
                                                         {"as", "up"},
                                                         {"uses", base::Json::array({"task"})}})})},
       {"root", "up"},
       {"missing", ""}}));
  const std::string reply = base::Marshal(base::Json::object(
      {{"choices", base::Json::array({base::Json::object(
                       {{"message", base::Json::object({{"role", "assistant"}, {"content", plan}})}})})}}));
  auto handled = model.mux().Handle("POST /v1/chat/completions", [&](net::ResponseWriter& w, net::Request&) {
    ++asked;
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(reply);
  });
  ASSERT_TRUE(handled);
  model.Start();
  start({"LOCAL_LLM_URL=" + model.url() + "/v1", "LOCAL_LLM_MODEL=tiny"});
  auto verify = call("POST", "/workspaces/proj/blocks/loop/verify", base::Marshal(UpperDraft()));
  ASSERT_EQ(verify.status, 200) << verify.body;
  ASSERT_TRUE(e2e::ParseJson(verify)["verified"].as_bool()) << verify.body;

  const int64_t idle = busy();
  auto solved = call("POST", "/workspaces/proj/blocks/loop/solve",
                     R"({"task":{"id":"shout","description":"upper case the text",)"
                     R"("inputs":[{"name":"text","type":"string","value":"hello"}],)"
                     R"("outputs":[{"name":"upper","type":"string"}]}})");
  ASSERT_EQ(solved.status, 200) << solved.body;
  auto result = e2e::ParseJson(solved);
  ASSERT_EQ(result["status"].as_string(), "solved") << solved.body;
  EXPECT_EQ(base::Marshal(result["outputs"]), R"({"upper":"HELLO"})");
  EXPECT_EQ(result["reused"][0]["reuseCount"].as_int(), 1);
  EXPECT_EQ(result["attempts"][0]["lane"].as_string(), "on-device-model");
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(busy(), idle);
}

}  // namespace
}  // namespace qvl

namespace qvl {
namespace {

// The drafts of a working copy's Go functions and the run of a pure one,
// through the runner's block routes.
TEST_F(Blocks, GoDraftsAndAPureFunctionRun) {
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "go.mod"), "module example.com/proj\n\ngo 1.19\n"));
  ASSERT_TRUE(base::MkdirAll(base::Join(repo, "num"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "num/num.go"),
                                    "package num\n\nimport \"os\"\n\n// Double doubles.\nfunc Double(n int) int { return "
                                    "2 * n }\n\nfunc Save(b []byte) error { return os.WriteFile(\"x\", b, 0o600) }\n"));
  start();
  auto drafts = call("GET", "/workspaces/proj/blocks/drafts?limit=1000&status=pure");
  ASSERT_EQ(drafts.status, 200) << drafts.body;
  auto found = e2e::ParseJson(drafts);
  ASSERT_EQ(found["drafts"].size(), 1u) << drafts.body;
  EXPECT_EQ(found["drafts"][0]["id"], "go.num.Double");
  EXPECT_EQ(found["counts"]["effect"], 1);

  auto bad = call("POST", "/workspaces/proj/blocks/run", R"({"inputs":{"n":1}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(e2e::ParseJson(bad)["message"], "entrypoint and inputs are required");
  auto refused = call("POST", "/workspaces/proj/blocks/run", R"({"entrypoint":"./num/num.go#Save","inputs":{}})");
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(e2e::ParseJson(refused)["error"], "run_refused");
  if (!proc::LookPath("go")) GTEST_SKIP() << "no Go toolchain on this machine";
  auto ran = call("POST", "/workspaces/proj/blocks/run", R"({"entrypoint":"./num/num.go#Double","inputs":{"n":21}})");
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(e2e::ParseJson(ran)["outputs"]["result"], 42);
  EXPECT_FALSE(base::Exists(base::Join(repo, "num/qvlrun_virtual")));
}

}  // namespace
}  // namespace qvl
