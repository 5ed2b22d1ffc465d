/*
 * Drives the world routes through a mux, a Manager and a git repository in temporary folders, and
 * checks status codes and JSON bodies. RoutesTest gives each of its tests a fresh set of these;
 * the test for a runner without worlds builds its own mux around a null service. Within a test the
 * requests share one manager and run in order, so later expectations rest on what earlier requests
 * created or deleted. The last test replays a fuzz corpus and uses none of this.
 */
#include "runner/internal/workspaces/worlds/routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

// The name and signature are the ones libFuzzer fixes for its entry point; declaring it here lets
// an ordinary test call it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::worlds {
namespace {

using base::Json;

// Members are built in this order and destroyed in reverse. The manager needs root's path, so root
// comes before it; at the end the mux drops its handlers, then the manager waits for its install
// tasks, and only then do the folders go.
struct RoutesTest : ::testing::Test {
  testutil::TempHome home;
  testutil::TempDir root{"worlds-routes-"};
  gittest::Repo repo;
  std::shared_ptr<Manager> m = NewManager(root.path());
  net::Mux mux;

  void SetUp() override {
    repo.Write("README.md", "x\n");
    // A new branch starts from HEAD, so the repository needs a commit before a world can be made
    // from it.
    repo.Commit("first");
    ASSERT_TRUE(RegisterRoutes(mux, runnerkit::testing::MethodGuard, m));
  }
  net::ResponseRecorder Do(std::string method, std::string target, std::string body = "") {
    return runnerkit::testing::Serve(mux, std::move(method), target, std::move(body));
  }
  Json json(const net::ResponseRecorder& w) {
    auto v = base::Unmarshal(w.Body());
    EXPECT_TRUE(v) << w.Body();
    // A body that does not parse is recorded as a failure and read as null, so the test can go on
    // to its other checks.
    return v ? *v : Json();
  }
};

TEST(RoutesOff, EveryRouteAnswers503) {
  net::Mux mux;
  ASSERT_TRUE(RegisterRoutes(mux, runnerkit::testing::MethodGuard, nullptr));
  for (auto [method, path] : std::initializer_list<std::pair<std::string, std::string>>{
           {"GET", "/worlds"}, {"POST", "/worlds"}, {"DELETE", "/worlds/x"}, {"POST", "/worlds/x/up"}}) {
    // The POST requests carry no body and still get 503, because the handlers test for the service
    // before they decode anything.
    const net::ResponseRecorder w = runnerkit::testing::Serve(mux, method, path);
    EXPECT_EQ(w.Code(), 503) << method << " " << path;
    EXPECT_EQ(w.Body(),
              "{\"error\":\"worlds_unavailable\",\"message\":\"this runner was started without task worlds\"}\n");
  }
}

TEST_F(RoutesTest, AWorldWithoutAStackFromStartToEnd) {
  EXPECT_EQ(Do("GET", "/worlds").Body(), "{\"worlds\":[]}\n");
  // The spaces around both values check the handler's trimming; the reply below must show them
  // without it.
  const std::string create = base::Marshal(Json{{"repo", "  " + repo.path() + " "}, {"branch", " task/one "}});
  auto made = Do("POST", "/worlds", create);
  ASSERT_EQ(made.Code(), 200) << made.Body();
  Json w = json(made);
  const std::string id = w["id"].as_string();
  // The repository has no compose file, so Create starts nothing and records "down" rather than
  // "up".
  EXPECT_EQ(w["state"], "down");
  EXPECT_EQ(w["repo"], repo.path());
  EXPECT_EQ(w["branch"], "task/one");
  EXPECT_EQ(w["ports"], Json::object());
  EXPECT_FALSE(w.contains("compose"));
  const std::vector<std::string> keys = [&] {
    std::vector<std::string> k;
    for (const auto& [name, _] : w.as_object()) k.push_back(name);
    return k;
  }();
  // The order matters here as well as the names: createdAt is last because ToJSON adds it after
  // the field table. The keys reason, compose and installTool are missing because they are empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "repo", "branch", "path", "project", "ports", "state", "install",
                                            "installReason", "createdAt"}));

  // Without a compose file Sleep runs no command and just records the state.
  EXPECT_EQ(json(Do("POST", "/worlds/" + id + "/sleep"))["state"], "asleep");
  // Up treats the missing stack as a normal outcome and answers with the world in state "down",
  // not with an error.
  EXPECT_EQ(json(Do("POST", "/worlds/" + id + "/up"))["state"], "down");
  // A repository that holds only a README gives a plan without steps, so no install is started.
  EXPECT_EQ(json(Do("POST", "/worlds/" + id + "/install"))["install"], "skipped");

  // Reset: refused without confirm (before any lookup), then no stack.
  for (const std::string body : {"", "{", "{\"confirm\":false}", "{\"confirm\":\"true\"}"}) {
    // No body, broken JSON, false and the string "true" all count as not confirmed and get the
    // same reply.
    auto refused = Do("POST", "/worlds/" + id + "/reset", body);
    EXPECT_EQ(refused.Code(), 409) << body;
    EXPECT_EQ(refused.Body(),
              "{\"error\":\"confirm_required\",\"message\":\"resetting drops this world's database volume and runs "
              "its migrations again; pass confirm:true\"}\n");
  }
  EXPECT_EQ(Do("POST", "/worlds/nope/reset").Code(), 409);
  // With confirm given, the request reaches Manager::Reset, which stops at the empty Compose
  // before it runs any command.
  auto no_stack = Do("POST", "/worlds/" + id + "/reset", "{\"confirm\":true}");
  EXPECT_EQ(no_stack.Code(), 409);
  EXPECT_EQ(json(no_stack)["error"], "no_stack");
  EXPECT_EQ(json(no_stack)["message"], "this project has no compose file, so its world has no stack");
  auto unknown = Do("POST", "/worlds/nope/reset", "{\"confirm\":true}");
  EXPECT_EQ(unknown.Code(), 404);
  EXPECT_EQ(unknown.Body(), "{\"error\":\"no_such_world\",\"message\":\"no such world: nope\"}\n");
  EXPECT_EQ(Do("POST", "/worlds/" + id + "/Up").Code(), 400);
  EXPECT_EQ(json(Do("POST", "/worlds/" + id + "/destroy"))["message"],
            "action must be 'up', 'sleep', 'reset' or 'install'");

  // Delete: an unknown id is 404 first; a known one shows what would go.
  EXPECT_EQ(Do("DELETE", "/worlds/nope").Code(), 404);
  auto ask = Do("DELETE", "/worlds/" + id);
  EXPECT_EQ(ask.Code(), 409);
  Json asked = json(ask);
  EXPECT_EQ(asked["error"], "confirm_required");
  EXPECT_EQ(asked["message"],
            "deleting this world removes its worktree and its database volume; the data in that database is lost. "
            "Pass confirm:true.");
  EXPECT_EQ(asked["world"]["id"], id);
  // The refused delete must leave the worktree in place; the same path is checked again after the
  // confirmed one.
  EXPECT_TRUE(base::Exists(asked["world"]["path"].as_string()));
  auto gone = Do("DELETE", "/worlds/" + id, "{\"confirm\":true}");
  EXPECT_EQ(gone.Code(), 200);
  // No "warning" key: this world has no containers or volumes whose removal could fail.
  EXPECT_EQ(gone.Body(), "{\"deleted\":\"" + id + "\"}\n");
  EXPECT_FALSE(base::Exists(asked["world"]["path"].as_string()));
  EXPECT_EQ(Do("GET", "/worlds").Body(), "{\"worlds\":[]}\n");
  // The record went with the first delete, so repeating it finds no world.
  EXPECT_EQ(Do("DELETE", "/worlds/" + id, "{\"confirm\":true}").Code(), 404);
}

TEST_F(RoutesTest, CreateRefusals) {
  struct Case {
    std::string body;
    int code;
    // Left empty where only the status and error code are checked.
    std::string message;
  };
  const Case cases[] = {
      {"{", 400, ""},
      {"{\"repo\":1,\"branch\":\"b\"}", 400, ""},
      {"{\"repo\":\"   \",\"branch\":\"b\"}", 400, "repo and branch are both required"},
      {base::Marshal(Json{{"repo", repo.path()}}), 400, "repo and branch are both required"},
      {base::Marshal(Json{{"repo", repo.path()}, {"branch", "-f"}}), 400, "branch \"-f\" is not a valid branch name"},
      {base::Marshal(Json{{"repo", repo.path()}, {"branch", "a..b"}}), 400, "branch \"a..b\" is not a valid branch name"},
      {base::Marshal(Json{{"repo", "src/shop"}, {"branch", "b"}}), 400,
       "repo must be the absolute path of a repository folder"},
  };
  for (const auto& c : cases) {
    auto w = Do("POST", "/worlds", c.body);
    EXPECT_EQ(w.Code(), c.code) << c.body;
    EXPECT_EQ(json(w)["error"], "bad_request") << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(json(w)["message"], c.message) << c.body;
    }
  }
  // Every refusal above comes before a worktree is made, so nothing may have been recorded.
  EXPECT_EQ(Do("GET", "/worlds").Body(), "{\"worlds\":[]}\n");
}

TEST_F(RoutesTest, WorldEnvironmentOfAChild) {
  // One entry carries a name that a world sets and one has no "=", to show that the first is
  // replaced and the second passes through.
  const std::vector<std::string> env = {"A=1", "QUORVEL_WORLD=inherited", "NOEQUALS", "Z=2"};
  EXPECT_EQ(WithWorldEnv(nullptr, repo.path(), env), env);
  // No world exists yet, so even the inherited QUORVEL_WORLD entry stays as it was.
  EXPECT_EQ(WithWorldEnv(m.get(), repo.path(), env), env);
  auto made = m->Create(Context::Background(), repo.path(), "envs");
  ASSERT_TRUE(made);
  // The inherited QUORVEL_WORLD=inherited is gone, the other entries keep their order, and the
  // world's two variables follow at the end.
  EXPECT_EQ(WithWorldEnv(m.get(), made->Path, env),
            (std::vector<std::string>{"A=1", "NOEQUALS", "Z=2", "QUORVEL_WORLD=" + made->ID,
                                      "QUORVEL_WORLD_BRANCH=envs"}));
  // An empty environment is the runner's child environment with the
  // world's variables over it, never the variables alone.
  testutil::ScopedEnv marker("QVL_WORLDS_TEST_MARKER", "here");
  auto whole = WithWorldEnv(m.get(), made->Path, {});
  EXPECT_NE(std::find(whole.begin(), whole.end(), "QVL_WORLDS_TEST_MARKER=here"), whole.end());
  EXPECT_EQ(whole.back(), "QUORVEL_WORLD_BRANCH=envs");
  // The two extra entries are QUORVEL_WORLD and QUORVEL_WORLD_BRANCH. The sum holds when neither
  // name is already in the child environment, since an overlaid name replaces its old entry.
  EXPECT_EQ(whole.size(), proc::ChildEnv().size() + 2);
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/recipe", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::worlds
