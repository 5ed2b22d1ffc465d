// Local AI coding tasks through the built runner, on a repository made
// with git: Ollama's chat is a loopback server holding a scripted
// conversation, the container engine a stand-in on a unix socket. A task
// explores, proposes, runs its tests in a container and finishes; the
// person applies or rejects; records survive a restart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/marked.hpp"
#include "platform/testutil/refusals.hpp"
#include "runner/internal/service/docker/fake_engine_test.hpp"
#include "tests/e2e_support.hpp"
#include "tests/local_ai_support.hpp"

namespace qvl {
namespace {

using base::Json;
using docker::testing::FakeEngine;

constexpr std::string_view kToken = "local-ai-tasks-token";
// A credential in the repository: the record keeps it, the journal not.
constexpr std::string_view kSecret = "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";

Json call(std::string name, Json args) {
  return Json{{"function", Json{{"name", std::move(name)}, {"arguments", std::move(args)}}}};
}
Json calls(Json one) {
  Json a = Json::array();
  a.push_back(std::move(one));
  return Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", std::move(a)}};
}
Json say(std::string text) { return Json{{"role", "assistant"}, {"content", std::move(text)}}; }

// Ollama's chat, scripted per task text: the n-th reply answers a request
// that already holds n assistant messages. A task named "wait" blocks
// until the test releases it.
struct ScriptedOllama {
  std::mutex mu;
  std::map<std::string, std::vector<Json>> scripts;
  e2e::Recorded<Json> requests;
  net::testing::Latch waiting;   // a "wait" task has come
  net::testing::Latch released;  // and the test let it go on
  e2e::LoopbackHost host;

  ScriptedOllama() {
    (void)host.mux().Handle("GET /api/version", [](net::ResponseWriter& w, net::Request&) {
      (void)w.Write(R"({"version":"0.9.0"})");
    });
    (void)host.mux().Handle("GET /api/tags", [](net::ResponseWriter& w, net::Request&) {
      (void)w.Write(R"({"models":[{"name":"coder:7b","size":1073741824}]})");
    });
    (void)host.mux().Handle("GET /api/ps", [](net::ResponseWriter& w, net::Request&) { (void)w.Write(R"({"models":[]})"); });
    (void)host.mux().Handle("POST /api/chat", [this](net::ResponseWriter& w, net::Request& r) {
      auto body = base::Unmarshal(r.ReadBody(8 << 20).value_or(""));
      Json req = body ? *body : Json();
      const std::string task = req["messages"][1]["content"].as_string();
      size_t n = 0;
      for (const Json& m : req["messages"].as_array()) n += m["role"].as_string() == "assistant" ? 1 : 0;
      Json reply = say("nothing more to do");
      requests.Add(req);
      if (task == "wait") {
        waiting.Set();
        (void)released.Wait(std::chrono::seconds(90));
      }
      {
        std::lock_guard lock(mu);
        auto it = scripts.find(task);
        if (it != scripts.end() && n < it->second.size()) reply = it->second[n];
      }
      (void)w.Write(base::Marshal(Json{{"model", req["model"]}, {"message", reply}, {"done", true}}));
    });
    host.Start();
  }
  ~ScriptedOllama() { release(); }
  void release() { released.Set(); }
  bool waitWaiting() { return waiting.Wait(std::chrono::seconds(60)); }
  std::vector<Json> seen() const { return requests.All(); }
};

struct LocalAITasksE2E : e2e::LocalAIRunner {
  testutil::TempDir sock{"local-ai-tasks-sock"};
  std::unique_ptr<FakeEngine> engine;
  ScriptedOllama ollama;
  std::string repo;

  LocalAITasksE2E() : LocalAIRunner("local-ai-tasks-e2e", kToken) {}
  void SetUp() override {
    engine = std::make_unique<FakeEngine>(sock.path());
    ASSERT_TRUE(engine->Ok());
    engine->Answer("GET /containers/json", 200, "[]");
    engine->Answer("GET /images/golang:1.26-alpine/json", 200, R"({"Id":"sha256:1"})");
    engine->Answer("POST /containers/create", 201, R"({"Id":"c0ffee"})");
    engine->Answer("POST /containers/c0ffee/start", 204, "");
    engine->Answer("POST /containers/c0ffee/wait", 200, R"({"StatusCode":1})");
    engine->Answer("GET /containers/c0ffee/logs", 200, "--- FAIL: TestDefault\nFAIL\texample.com/loader\n");
    engine->Answer("DELETE /containers/c0ffee", 204, "");

    repo = home.sub("ws/proj");
    ASSERT_TRUE(base::MkdirAll(repo, 0755));
    e2e::Git(repo, {"init", "-q", "-b", "main"});
    ASSERT_TRUE(base::WriteFileAtomic(repo + "/go.mod", "module example.com/loader\n\ngo 1.22\n", 0644));
    ASSERT_TRUE(base::WriteFileAtomic(
        repo + "/loader.go",
        "package loader\n\n// token " + std::string(kSecret) + "\nvar Default = Config{Timeout: 0}\n", 0600));
    e2e::Git(repo, {"add", "."});
    e2e::Git(repo, {"commit", "-q", "-m", "first"});
  }

  void Start() {
    StartRunner({"QUORVEL_DOCKER_SOCKET=" + engine->Socket(), "OLLAMA_HOST=" + ollama.host.url(),
                 "WORKSPACES_DIR=" + home.sub("ws")});
  }
  static Json body(const net::ClientResponse& r) { return e2e::BodyJson(r); }
  std::string start(const std::string& task) {
    auto r = Call("POST", "/local-ai/tasks", base::Marshal(Json{{"workspace", "proj"}, {"task", task}, {"model", "coder:7b"}}));
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(body(r)["state"].as_string(), "running") << r.body;
    return body(r)["id"].as_string();
  }
  // Polls the task until it has ended (a loaded sanitized machine may take
  // a while).
  Json finished(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    Json v;
    while (std::chrono::steady_clock::now() < until) {
      v = body(Call("GET", "/local-ai/tasks/" + id));
      if (v["state"].as_string() != "running") return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "task " << id << " never ended: " << base::Marshal(v);
    return v;
  }
  std::string journal() { return base::ReadFile(home.sub(".quorvel/journal.jsonl")).value_or(""); }
  std::string runs() { return home.sub(".quorvel/local-ai/runs"); }
};

TEST_F(LocalAITasksE2E, ATaskExploresProposesRunsItsTestsAndIsApplied) {
  ollama.scripts["Find why the loader ignores the timeout"] = {
      calls(call("list_files", Json::object())),
      calls(call("read_file", Json{{"path", "loader.go"}})),
      calls(call("search_repo", Json{{"query", "Timeout"}})),
      // A call written into the text, in a fenced block.
      say("```json\n{\"name\":\"propose_edit\",\"arguments\":{\"path\":\"./loader.go\",\"old_text\":\"Timeout: 0\","
          "\"new_text\":\"Timeout: 30\"}}\n```"),
      calls(call("propose_file", Json{{"path", "docs/NOTES.md"}, {"content", "timeouts default to 30\n"}})),
      calls(call("run_command", Json{{"command", "go test ./..."}})),
      calls(call("read_file", Json{{"path", "../outside"}})),
      say("The default timeout was 0; I proposed 30 and a note."),
  };
  Start();

  auto tools = Call("GET", "/local-ai/tools");
  ASSERT_EQ(tools.status, 200) << tools.body;
  EXPECT_EQ(base::Marshal(body(tools)["tools"]),
            R"(["list_files","read_file","search_repo","git_status","git_diff","run_command","propose_edit","propose_file"])");
  EXPECT_EQ(body(tools)["commands"].size(), 8u);
  EXPECT_EQ(body(tools)["commands"][0].as_string(), "go test|build|vet ...");

  const std::string id = start("Find why the loader ignores the timeout");
  ASSERT_FALSE(id.empty());
  const Json v = finished(id);
  ASSERT_EQ(v["state"].as_string(), "done") << base::Marshal(v);
  EXPECT_EQ(v["summary"].as_string(), "The default timeout was 0; I proposed 30 and a note.");
  EXPECT_EQ(v["endpointKind"].as_string(), "host");
  EXPECT_FALSE(v.contains("endpoint"));

  // The feed: each call and its result, in order, then the final message
  // and "done"; the salvaged step says nothing.
  std::vector<std::string> tools_called;
  std::map<std::string, Json> results;
  for (const Json& e : v["events"].as_array()) {
    if (e["kind"].as_string() == "tool_call") tools_called.push_back(e["tool"].as_string());
    if (e["kind"].as_string() == "tool_result") results[e["tool"].as_string() + std::to_string(e["step"].as_int())] = e;
    if (e["kind"].as_string() == "message") {
      EXPECT_NE(e["step"].as_int(), 4) << base::Marshal(e);
    }
  }
  EXPECT_EQ(tools_called, (std::vector<std::string>{"list_files", "read_file", "search_repo", "propose_edit",
                                                    "propose_file", "run_command", "read_file"}));
  EXPECT_EQ(results["list_files1"]["text"].as_string(), "go.mod\nloader.go");
  EXPECT_NE(results["read_file2"]["text"].as_string().find("4\tvar Default = Config{Timeout: 0}\n"), std::string::npos);
  EXPECT_EQ(results["search_repo3"]["text"].as_string(), "loader.go:4:var Default = Config{Timeout: 0}");
  EXPECT_EQ(results["propose_edit4"]["text"].as_string(),
            "proposed an edit to loader.go (not written; the human reviews the diff)");
  EXPECT_EQ(results["propose_file5"]["text"].as_string(),
            "proposed a new file docs/NOTES.md (not written; the human reviews the diff)");
  const std::string ran = results["run_command6"]["text"].as_string();
  EXPECT_TRUE(ran.starts_with("$ go test ./...  (in /repo, golang:1.26-alpine, network none, ")) << ran;
  EXPECT_NE(ran.find(")\n[exit 1]\n--- FAIL: TestDefault\n"), std::string::npos) << ran;
  EXPECT_EQ(results["read_file7"]["text"].as_string(), "path \"../outside\" leaves the repository");
  EXPECT_FALSE(results["read_file7"].contains("ok"));
  EXPECT_TRUE(results["run_command6"]["ok"].as_bool());
  EXPECT_EQ(v["events"][v["events"].size() - 1]["kind"].as_string(), "done");
  EXPECT_EQ(v["events"][v["events"].size() - 1]["text"].as_string(), "done");

  // The container: exactly the sandbox's settings, the repository
  // read-only, a scratch folder that is gone once the task ended.
  auto created = base::Unmarshal(engine->Body("POST /containers/create"));
  ASSERT_TRUE(created);
  const std::string scratch = (*created)["HostConfig"]["Mounts"][1]["Source"].as_string();
  EXPECT_TRUE(scratch.starts_with("/tmp/qvl-local-ai-scratch-")) << scratch;
  EXPECT_FALSE(base::Exists(scratch));
  const std::string real_repo = base::EvalSymlinks(repo).value_or(repo);
  // The labels a later runner finds a leftover container by: its runs
  // folder, the mark of the service that started it and the runner
  // process it ran in.
  const std::string mark = (*created)["Labels"]["qvl.local-ai.service"].as_string();
  EXPECT_EQ(mark.size(), 32u) << mark;
  const std::string owner = (*created)["Labels"]["qvl.local-ai.owner"].as_string();
  const auto owner_mark = proc::ParseMark(owner);
  ASSERT_TRUE(owner_mark) << owner;
  EXPECT_EQ(owner_mark->pid, runner->child().Pid());
  EXPECT_TRUE(proc::StillRunning(*owner_mark));
  Json want{{"Image", "golang:1.26-alpine"},
            {"Cmd", Json::array({"go", "test", "./..."})},
            {"Env", Json::array({"CARGO_TARGET_DIR=/scratch/target", "CI=1", "COREPACK_HOME=/scratch/corepack",
                                 "GOCACHE=/scratch/go-cache", "GOFLAGS=-buildvcs=false", "GOMODCACHE=/scratch/go-mod",
                                 "GOTOOLCHAIN=local", "HOME=/scratch", "PYTHONDONTWRITEBYTECODE=1",
                                 "XDG_CACHE_HOME=/scratch/.cache", "npm_config_cache=/scratch/npm"})},
            {"WorkingDir", "/repo"},
            {"Labels",
             Json{{"qvl.local-ai.owner", owner}, {"qvl.local-ai.runs", runs()}, {"qvl.local-ai.service", mark}}},
            {"HostConfig",
             Json{{"Mounts", Json::array({Json{{"Type", "bind"}, {"Source", real_repo}, {"Target", "/repo"}, {"ReadOnly", true}},
                                          Json{{"Type", "bind"}, {"Source", scratch}, {"Target", "/scratch"}, {"ReadOnly", false}}})},
                  {"NetworkMode", "none"},
                  {"Memory", int64_t{4294967296}},
                  {"NanoCpus", int64_t{2000000000}}}}};
  EXPECT_EQ(base::Marshal(*created), base::Marshal(want));
  bool named = false, removed = false;
  for (const std::string& s : engine->Seen()) {
    named = named || s.starts_with("POST /containers/create?name=qvl-local-ai-cmd-");
    removed = removed || s.starts_with("DELETE /containers/c0ffee");
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(removed);

  // What the model was sent: the fixed system message, the eight tools, a
  // low temperature; after the salvage, the call stands in the history.
  const std::vector<Json> asked = ollama.seen();
  ASSERT_GE(asked.size(), 8u);
  EXPECT_TRUE(asked[0]["messages"][0]["content"].as_string().starts_with(
      "You are a careful coding assistant working in the repository \"proj\" on the user's machine.\n"));
  EXPECT_EQ(asked[0]["tools"].size(), 8u);
  EXPECT_EQ(base::Marshal(asked[0]["options"]), R"({"num_ctx":16384,"temperature":0.2})");
  EXPECT_FALSE(asked[0]["stream"].as_bool());
  const Json& salvaged = asked[4]["messages"][8];
  EXPECT_EQ(salvaged["content"].as_string(), "");
  EXPECT_EQ(salvaged["tool_calls"][0]["function"]["name"].as_string(), "propose_edit");
  EXPECT_EQ(asked[4]["messages"][9]["tool_name"].as_string(), "propose_edit");

  // The proposal, and nothing written yet.
  EXPECT_EQ(base::Marshal(v["changes"]),
            R"([{"path":"loader.go","created":false,"added":1,"removed":1},)"
            R"({"path":"docs/NOTES.md","created":true,"added":1,"removed":0}])");
  EXPECT_NE(v["diff"].as_string().find("--- /dev/null\n+++ b/docs/NOTES.md\n"), std::string::npos) << v["diff"].as_string();
  EXPECT_NE(v["diff"].as_string().find("-var Default = Config{Timeout: 0}\n+var Default = Config{Timeout: 30}"),
            std::string::npos);
  EXPECT_FALSE(base::Exists(repo + "/docs/NOTES.md"));

  // The feed pages with `after`.
  const int64_t n = static_cast<int64_t>(v["events"].size());
  Json later = body(Call("GET", "/local-ai/tasks/" + id + "?after=3"));
  EXPECT_EQ(later["events"][0]["seq"].as_int(), 4);
  EXPECT_EQ(later["nextSeq"].as_int(), n + 1);
  Json none = body(Call("GET", "/local-ai/tasks/" + id + "?after=" + std::to_string(n)));
  EXPECT_EQ(base::Marshal(none["events"]), "[]");
  EXPECT_EQ(body(Call("GET", "/local-ai/tasks/" + id + "?after=abc"))["events"].size(), static_cast<size_t>(n));

  // Apply asks first, naming the files; then writes them.
  auto ask = Call("POST", "/local-ai/tasks/" + id + "/apply");
  ASSERT_EQ(ask.status, 409) << ask.body;
  EXPECT_EQ(body(ask)["error"].as_string(), "needs_confirmation");
  EXPECT_EQ(body(ask)["effect"].as_string(), "writes 2 files in proj: loader.go, docs/NOTES.md. Nothing is committed.");
  EXPECT_FALSE(base::Exists(repo + "/docs/NOTES.md"));
  auto applied = Call("POST", "/local-ai/tasks/" + id + "/apply", R"({"confirm":true})");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.body, "{\"written\":[\"loader.go\",\"docs/NOTES.md\"]}\n");
  EXPECT_EQ(base::ReadFile(repo + "/docs/NOTES.md").value_or(""), "timeouts default to 30\n");
  EXPECT_NE(base::ReadFile(repo + "/loader.go").value_or("").find("Config{Timeout: 30}"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((repo + "/loader.go").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file keeps its mode
  ASSERT_EQ(::stat((repo + "/docs/NOTES.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Decided once.
  auto again = Call("POST", "/local-ai/tasks/" + id + "/apply", R"({"confirm":true})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(body(again)["error"].as_string(), "not_decidable");
  EXPECT_EQ(body(again)["message"].as_string(), "this task's proposal was already decided");
  EXPECT_EQ(Call("POST", "/local-ai/tasks/" + id + "/reject").status, 409);

  // The journal holds the task's entries, masked.
  const std::string j = journal();
  EXPECT_NE(j.find("\"id\":\"local-ai-" + id + "\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"id\":\"local-ai-" + id + "-2\""), std::string::npos);
  EXPECT_NE(j.find("\"title\":\"read_file loader.go\""), std::string::npos);
  EXPECT_NE(j.find("\"title\":\"read_file ../outside (refused)\""), std::string::npos);
  EXPECT_NE(j.find("\"title\":\"Local AI task on proj done: Find why the loader ignores the timeout\""),
            std::string::npos);
  EXPECT_NE(j.find("state done, 7 tool calls, 2 files proposed"), std::string::npos);
  EXPECT_NE(j.find("\"id\":\"local-ai-" + id + "-decision\""), std::string::npos);
  EXPECT_NE(j.find("Applied local AI proposal: loader.go, docs/NOTES.md"), std::string::npos);
  EXPECT_EQ(j.find(kSecret), std::string::npos);
  // The record: private, one line, raw text kept.
  const std::string rec_path = runs() + "/" + id + ".json";
  auto rec = base::ReadFile(rec_path);
  ASSERT_TRUE(rec);
  EXPECT_NE(rec->find(kSecret), std::string::npos);
  EXPECT_EQ(rec->find('\n'), std::string::npos);
  EXPECT_EQ(base::Unmarshal(*rec)->value("decision", ""), "applied");
  ASSERT_EQ(::stat(rec_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(runs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto listed = body(Call("GET", "/local-ai/tasks"));
  ASSERT_EQ(listed["tasks"].size(), 1u);
  EXPECT_EQ(base::Marshal(listed["tasks"][0]),
            base::Marshal(Json{{"id", id}, {"workspace", "proj"}, {"task", "Find why the loader ignores the timeout"},
                               {"model", "coder:7b"}, {"state", "done"}, {"changes", 2}, {"decision", "applied"},
                               {"createdAt", v["createdAt"]}}));
}

// A task whose model is still at work when the person presses stop is
// cancelled with the rest of the agents' work.
TEST_F(LocalAITasksE2E, TheStopCancelsATaskAtWork) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string waiting = start("wait");
  ASSERT_TRUE(ollama.waitWaiting());
  auto stop = Call("POST", "/stop", R"({"by":"hotkey"})");
  ASSERT_EQ(stop.status, 200) << stop.body;
  const Json ended = finished(waiting);
  ollama.release();
  EXPECT_EQ(ended["state"].as_string(), "cancelled") << base::Marshal(ended);
}

TEST_F(LocalAITasksE2E, RefusalsConflictsRejectionCancellationAndRecords) {
  ollama.scripts["edit twice"] = {
      calls(call("propose_edit", Json{{"path", "loader.go"}, {"old_text", "Timeout: 0"}, {"new_text", "Timeout: 5"}})),
      calls(call("propose_file", Json{{"path", "new.txt"}, {"content", "from the model\n"}})),
      say("done"),
  };
  // Records a previous runner left: 50 finished ones, one still "running",
  // and one whose id names a file outside the folder.
  ASSERT_TRUE(base::MkdirAll(runs(), 0700));
  auto seed = [&](const std::string& file, const std::string& id, const std::string& state, const std::string& at) {
    Json r{{"id", id}, {"workspace", "proj"}, {"workspacePath", repo}, {"task", "old"}, {"model", "m"},
           {"endpoint", "http://127.0.0.1:1"}, {"endpointKind", "host"}, {"allowNetwork", false}, {"state", state},
           {"events", Json::array()}, {"createdAt", at}, {"updatedAt", at}};
    ASSERT_TRUE(base::WriteFileAtomic(runs() + "/" + file, base::Marshal(r), 0600));
  };
  for (int i = 0; i < 50; ++i) {
    const std::string id = fmt::format("old{:02d}", i);
    seed(id + ".json", id, "done", fmt::format("2020-01-01T00:00:{:02d}Z", i));
  }
  seed("live1.json", "live1", "running", "2030-01-01T00:00:00Z");
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/escape.json"), "keep", 0600));
  seed("bad.json", "../../escape", "done", "2019-01-01T00:00:00Z");
  Start();

  // A record left running reads as failed; the one under a bad id is not
  // loaded.
  Json live = body(Call("GET", "/local-ai/tasks/live1"));
  EXPECT_EQ(live["state"].as_string(), "failed");
  EXPECT_EQ(live["error"].as_string(), "the runner restarted while this task was running");
  EXPECT_EQ(body(Call("GET", "/local-ai/tasks"))["tasks"].size(), 51u);

  // Refused starts and unknown ids.
  const std::vector<testutil::Refusal> refusals = {
      {"not json", 400, "bad_request", "body must be JSON"},
      {R"({"workspace":" ","task":"x"})", 400, "bad_request", "workspace is required"},
      {R"({"workspace":"nope","task":"x"})", 404, "not_found", "workspace not found"},
      {R"({"workspace":"proj","task":"   "})", 400, "task_refused", "task is required"},
      {R"({"workspace":"proj","task":")" + std::string(8001, 'x') + "\"}", 400, "task_refused",
       "task is longer than 8000 characters"},
  };
  testutil::ExpectRefusals(refusals, [&](const std::string& b) {
    auto r = Call("POST", "/local-ai/tasks", b);
    return testutil::JsonAnswer::Of(r.status, r.body);
  });
  EXPECT_EQ(Call("POST", "/local-ai/tasks", R"({"workspace":"../etc","task":"x"})").status, 400);
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/local-ai/tasks/zz9"},
           {"POST", "/local-ai/tasks/zz9/cancel"},
           {"POST", "/local-ai/tasks/zz9/apply"},
           {"POST", "/local-ai/tasks/zz9/reject"}}) {
    auto r = Call(method, path, method == "POST" ? R"({"confirm":true})" : "");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(body(r)["error"].as_string(), "not_found") << path;
    EXPECT_EQ(body(r)["message"].as_string(), "no such task") << path;
  }

  // A file the person changed, and one they created, since the proposal:
  // 409 "files_changed" naming both, and nothing is written.
  const std::string id = start("edit twice");
  ASSERT_EQ(finished(id)["state"].as_string(), "done");
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/loader.go", "package loader // mine\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/new.txt", "the person's\n", 0644));
  auto conflict = Call("POST", "/local-ai/tasks/" + id + "/apply", R"({"confirm":true})");
  ASSERT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_EQ(body(conflict)["error"].as_string(), "files_changed");
  EXPECT_EQ(base::Marshal(body(conflict)["paths"]), R"(["loader.go","new.txt"])");
  EXPECT_EQ(body(conflict)["message"].as_string(),
            "these files changed since the proposal was made, nothing was written: loader.go, new.txt");
  EXPECT_EQ(base::ReadFile(repo + "/loader.go").value_or(""), "package loader // mine\n");
  EXPECT_EQ(base::ReadFile(repo + "/new.txt").value_or(""), "the person's\n");
  // Rejecting leaves the working copy alone and keeps the proposal.
  auto rejected = Call("POST", "/local-ai/tasks/" + id + "/reject");
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(rejected.body, "{\"ok\":true}\n");
  EXPECT_EQ(base::ReadFile(repo + "/loader.go").value_or(""), "package loader // mine\n");
  EXPECT_EQ(body(Call("GET", "/local-ai/tasks/" + id))["decision"].as_string(), "rejected");
  EXPECT_NE(journal().find("Rejected local AI proposal: loader.go, new.txt"), std::string::npos);
  // A task that proposed nothing cannot be decided.
  EXPECT_EQ(body(Call("POST", "/local-ai/tasks/live1/reject"))["error"].as_string(), "not_decidable");

  // A running task cannot be decided; cancelling ends it as "cancelled".
  const std::string waiting = start("wait");
  ASSERT_TRUE(ollama.waitWaiting());
  auto early = Call("POST", "/local-ai/tasks/" + waiting + "/apply", R"({"confirm":true})");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(body(early)["message"].as_string(), "the task is still running; cancel it or wait for it to finish");
  auto cancel = Call("POST", "/local-ai/tasks/" + waiting + "/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "{\"ok\":true}\n");
  const Json cancelled = finished(waiting);
  EXPECT_EQ(cancelled["state"].as_string(), "cancelled");
  EXPECT_FALSE(cancelled.contains("error")) << base::Marshal(cancelled);
  for (const Json& e : cancelled["events"].as_array()) EXPECT_NE(e["kind"].as_string(), "error");
  ollama.release();
  EXPECT_EQ(Call("POST", "/local-ai/tasks/" + waiting + "/cancel").status, 200);

  // At most 50 finished runs are kept: the oldest records went, and the
  // file that the bad record's id names was never touched.
  EXPECT_FALSE(base::Exists(runs() + "/old00.json"));
  EXPECT_FALSE(base::Exists(runs() + "/old01.json"));
  EXPECT_TRUE(base::Exists(runs() + "/old49.json"));
  EXPECT_TRUE(base::Exists(home.sub(".quorvel/escape.json")));
  EXPECT_EQ(body(Call("GET", "/local-ai/tasks"))["tasks"].size(), 50u);

  // After a restart the decided task is still there, as it was.
  Start();
  Json back = body(Call("GET", "/local-ai/tasks/" + id));
  EXPECT_EQ(back["state"].as_string(), "done");
  EXPECT_EQ(back["decision"].as_string(), "rejected");
  EXPECT_EQ(back["changes"].size(), 2u);
}

}  // namespace
}  // namespace qvl
