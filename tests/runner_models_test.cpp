// The local models through the built runner: the /models status, an
// install through a loopback hub, engines started on model files the test
// writes into the store (stand-in llama-server and qvl-embed, the real
// qvl-voice on a tiny whisper model), the language model proxy with its
// compute gate, adapter scales and stream, the health tick, the run
// failures, and the engines ended with the runner.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "apps/voice/tiny_model.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Both sides need the same token: Start hands it to the runner and call sends it back. The proxy
// test also puts it into a query string to see that it is not passed on.
constexpr std::string_view kToken = "models-token";

// Names a program inside the folder the build gives for QVL_MODELS_FIXTURE; the caller passes a
// bare file name such as llama-server.
std::string Fixture(std::string_view name) {
  return base::BuiltPath("QVL_MODELS_FIXTURE") + "/" + std::string(name);
}

// Stops at the first step that fails and then returns false, so callers must check the result. The
// parent folder is made before the write, and mode 0755 keeps the copy executable, which an engine
// program needs.
bool Copy(const std::string& from, const std::string& to) {
  auto data = base::ReadFile(from);
  return data && base::MkdirAll(base::Dir(to), 0755) && base::WriteFileAtomic(to, *data, 0755);
}

// Gives each test a home of its own, so stores, engines and profiles never mix between tests. The
// order of the fields matters: members are destroyed in reverse, so the runner object goes before
// the folder it works in.
struct ModelsE2E : ::testing::Test {
  testutil::TempDir home{"models-e2e"};
  std::unique_ptr<e2e::RunnerProcess> runner;
  // Picked before the runner starts, so that the test knows in advance which endpoint a started
  // llama-server must report.
  int llama_port = e2e::FreePort();

  // A model lives in a folder named by kind and id below this one, for example llm/tiny-chat; an
  // engine program lives in engines under a folder of its own name.
  std::string models() { return home.path() + "/.qvl/models"; }
  std::string engines() { return home.path() + "/.qvl/engines"; }

  // Starts the runner on this home and returns once it is healthy. Settings from the test follow
  // the shared ones in the list. Set pipe_stderr when the test wants to read the log afterwards.
  void Start(std::vector<std::string> env = {}, bool pipe_stderr = false) {
    // The Docker and Ollama addresses lead to ports where no server is expected, so containers or
    // models already on the developer's machine do not colour the status.
    env.insert(env.begin(), {"RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0", "SHELL=/bin/sh", "DOCKER_HOST=tcp://127.0.0.1:1",
                             "OLLAMA_HOST=127.0.0.1:" + std::to_string(e2e::FreePort()),
                             "QVL_LLAMA_PORT=" + std::to_string(llama_port)});
    runner = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .exe = "", .home = home.path(), .token = std::string(kToken), .env = std::move(env), .port = 0,
        .pipe_stderr = pipe_stderr});
    ASSERT_TRUE(runner->WaitHealthy());
  }
  net::ClientResponse call(std::string method, std::string path, std::string body = "",
                           const e2e::Fields& fields = {}) {
    // The long limit leaves room for calls that are slow by design: a run that waits for its
    // engine, or a completion held back while the test looks at the queue.
    return e2e::Call(*runner, kToken, std::move(method), std::move(path), std::move(body), 120s, fields);
  }
  // A model file and its manifest, as an install leaves them.
  std::string Install(const std::string& id, const std::string& kind, const std::string& file,
                      const std::string& engine, const std::string& bytes = "model bytes") {
    const std::string folder = models() + "/" + kind + "/" + id;
    const std::string path = folder + "/" + file;
    // These are EXPECT checks because the method returns a value, and the ASSERT macros of
    // GoogleTest only work in functions that return void.
    EXPECT_TRUE(base::MkdirAll(folder, 0755));
    EXPECT_TRUE(base::WriteFileAtomic(path, bytes, 0644));
    Json m = Json::object();
    m["id"] = id;
    m["kind"] = kind;
    m["label"] = id;
    m["repo"] = "";
    m["file"] = file;
    // Taken from the bytes written above, so file and manifest agree; the default text gives 11.
    m["size"] = static_cast<int64_t>(bytes.size());
    // Not the digest of the bytes. The tests below still expect such models to run, so they depend
    // on a start that does not compare it.
    m["sha256"] = "00";
    m["verified"] = "catalog";
    m["engine"] = engine;
    m["path"] = path;
    m["installedAt"] = "2026-12-19T10:00:00Z";
    EXPECT_TRUE(base::WriteFileAtomic(folder + "/manifest.json", base::MarshalIndent(m), 0644));
    return path;
  }
  // Tests call this before Start. A test that leaves it out has no llama-server in its engines
  // folder.
  void Llama() { ASSERT_TRUE(Copy(Fixture("llama-server"), engines() + "/llama-server/llama-server")); }
  // Waits until GET /models satisfies `ok`.
  Json WaitStatus(const std::function<bool(const Json&)>& ok) {
    Json s;
    // Tries 600 times with 100 ms between, so it gives up after a minute at the earliest. A
    // timeout is recorded as a failure without ending the test, and the last status is returned so
    // that the caller's next checks show what was there.
    for (int i = 0; i < 600; ++i) {
      s = e2e::ParseJson(call("GET", "/models"));
      if (ok(s)) return s;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the status never got there: " << base::Marshal(s);
    return s;
  }
};

TEST_F(ModelsE2E, StatusCarriesTheNeighbours) {
  Start();
  auto r = call("GET", "/models");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  const Json s = e2e::ParseJson(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.as_object()) keys.push_back(k);
  // Joining the keys pins their order as well as their names, so a field that is added, dropped or
  // moved in the status has to be changed here too.
  EXPECT_EQ(base::Join(keys, ","), "dir,enginesDir,models,engines,jobs,running,checkedAt,ollama,relay,compute,recall,tts,privacy");
  EXPECT_EQ(s["dir"].as_string(), models());
  EXPECT_EQ(s["relay"]["state"].as_string(), "unpaired");
  // The proxy test counts on these two numbers: one running and eight waiting make nine requests
  // that are taken in.
  EXPECT_EQ(s["compute"]["limit"].as_int(), 1);
  EXPECT_EQ(s["compute"]["queueLimit"].as_int(), 8);
  EXPECT_EQ(s["privacy"].as_string(), "personal");
  EXPECT_FALSE(s["tts"]["ready"].as_bool());
  EXPECT_TRUE(s["tts"]["voices"].is_array());
  EXPECT_EQ(s["ollama"]["situation"].as_string(), "absent");
  // qvl-voice ships beside the runner.
  EXPECT_TRUE(s["engines"]["qvl-voice"]["present"].as_bool()) << base::Marshal(s["engines"]);
  EXPECT_EQ(s["engines"]["qvl-voice"]["source"].as_string(), "bundle");
  // Nothing was copied into the engines folder of this home, and unlike qvl-voice this engine is
  // not found beside the runner.
  EXPECT_FALSE(s["engines"]["qvl-embed"]["present"].as_bool());
  // Nothing is installed here, so this entry shows that the list also carries catalog models that
  // could be installed.
  EXPECT_EQ(s["models"][0]["kind"].as_string(), "llm");
  EXPECT_TRUE(s["models"][0]["catalog"].as_bool());
}

TEST_F(ModelsE2E, AWorkMachineKeepsTheIndexSizeToItself) {
  ASSERT_TRUE(base::MkdirAll(home.path() + "/.qvl/workspaces/w1", 0700));
  // Gives the index something to count. Waiting for more than zero chunks first proves that the
  // count was shown, so its absence later comes from the profile and not from an empty index.
  ASSERT_TRUE(base::WriteFileAtomic(home.path() + "/.qvl/workspaces/w1/NOTES.md", "the quokka index\n", 0600));
  Start();
  // A personal machine shows what the index holds...
  Json s = WaitStatus([](const Json& st) { return st["recall"]["chunks"].as_int() > 0; });
  EXPECT_EQ(s["privacy"].as_string(), "personal");
  // ...and the same runner on a work machine does not.
  ASSERT_TRUE(base::MkdirAll(home.path() + "/.quorvel", 0700));
  // Written while the runner is up: the change has to be picked up without a restart, which is why
  // the status is polled afterwards.
  ASSERT_TRUE(base::WriteFileAtomic(home.path() + "/.quorvel/profile.json", R"({"privacy":"work"})", 0600));
  s = WaitStatus([](const Json& st) { return st["privacy"].as_string() == "work"; });
  std::vector<std::string> keys;
  for (const auto& [k, v] : s["recall"].as_object()) keys.push_back(k);
  // The whole key list is compared, so the chunk count has to be left out; reporting it as zero
  // would fail.
  EXPECT_EQ(base::Join(keys, ","), "vectorReady,model,indexing");
}

TEST_F(ModelsE2E, TextToSpeechIsReadyWithAProgramAndAVoice) {
  const std::string piper = home.path() + "/.quorvel/piper/piper";
  ASSERT_TRUE(base::MkdirAll(home.path() + "/.quorvel/piper", 0700));
  // The script only has to exist and be executable for this test, which reads the status and asks
  // for no speech. If run, it would take the fourth argument as the output file.
  ASSERT_TRUE(base::WriteFileAtomic(piper, "#!/bin/sh\nexec espeak-ng --stdin -w \"$4\"\n", 0755));
  Start();
  Json tts = e2e::ParseJson(call("GET", "/models"))["tts"];
  // Half of the condition is met: the program is found but there is no voice file yet, and both
  // are needed.
  EXPECT_FALSE(tts["ready"].as_bool()) << "ready without a voice";
  EXPECT_EQ(tts["bin"].as_string(), piper);
  EXPECT_EQ(tts["voices"].size(), 0u);
  ASSERT_TRUE(base::MkdirAll(home.path() + "/.quorvel/voices", 0700));
  // Added without a restart, so the next GET must look at the folder again.
  ASSERT_TRUE(base::WriteFileAtomic(home.path() + "/.quorvel/voices/en_US-amy.onnx", "voice", 0600));
  tts = e2e::ParseJson(call("GET", "/models"))["tts"];
  EXPECT_TRUE(tts["ready"].as_bool());
  // Both fields come from the file name: en_US-amy.onnx loses its extension to give the name, and
  // the part before the underscore gives the language, en.
  EXPECT_EQ(base::Marshal(tts["voices"]), R"([{"name":"en_US-amy","lang":"en"}])");
}

TEST_F(ModelsE2E, InstallNeedsConfirmationThenAHubCarriesTheJobToDone) {
  // Declared before the hub because the route handlers keep a reference to it and must not outlive
  // it.
  const std::string bytes(200000, 'w');
  e2e::LoopbackHost hub;
  // This listing carries a digest that the 200000 bytes served below do not have, so the download
  // can finish but its check must fail.
  ASSERT_TRUE(hub.mux().Handle("GET /api/models/org/tiny/tree/main", [&](net::ResponseWriter& w, net::Request&) {
    (void)w.Write(R"([{"path":"t.gguf","size":200000,"lfs":{"oid":")" +
                  std::string("1c3ee1c2b0a1d16e8d3a5e0a1f5b8a8a4f3f0b4b5d6e7f8091a2b3c4d5e6f708") + R"("}}])");
  }));
  ASSERT_TRUE(hub.mux().Handle("GET /org/tiny/resolve/main/t.gguf", [&](net::ResponseWriter& w, net::Request&) {
    (void)w.Write(bytes);
  }));
  // The same kind of listing without a digest: there is nothing to compare, so the install is
  // allowed but marked as unverified.
  ASSERT_TRUE(hub.mux().Handle("GET /api/models/org/plain/tree/main", [&](net::ResponseWriter& w, net::Request&) {
    (void)w.Write(R"([{"path":"p.gguf","size":200000}])");
  }));
  ASSERT_TRUE(hub.mux().Handle("GET /org/plain/resolve/main/p.gguf", [&](net::ResponseWriter& w, net::Request&) {
    (void)w.Write(bytes);
  }));
  // Routes are in place before the hub serves, and the hub is up before the runner, which gets the
  // hub's address through its environment.
  hub.Start();
  Llama();
  Start({"QVL_MODELS_HUB=" + hub.url()});

  // A body of spaces counts as empty and reaches the check of the model's name, while broken JSON
  // below is turned away earlier with a message about the body.
  auto spaces = call("POST", "/models/install", "   ");
  EXPECT_EQ(spaces.status, 400) << spaces.body;  // an empty body names no model
  EXPECT_EQ(e2e::ParseJson(spaces)["error"].as_string(), "bad_model");
  auto bad = call("POST", "/models/install", "{nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(e2e::ParseJson(bad)["message"].as_string(), "body must be JSON: {id, kind?, confirm}");

  // Without confirm the runner only answers with the plan: what would be fetched, how large it is
  // and what the user should know before agreeing.
  auto ask = call("POST", "/models/install", R"({"id":"org/plain:p.gguf"})");
  ASSERT_EQ(ask.status, 409) << ask.body;
  const Json asked = e2e::ParseJson(ask);
  EXPECT_EQ(asked["error"].as_string(), "needs_confirmation");
  EXPECT_EQ(asked["plan"]["bytes"].as_int(), 200000);
  EXPECT_EQ(asked["message"].as_string(), asked["plan"]["effect"].as_string());
  // 200000 divided by 1024 is 195.3, shown as 195 KB. The comparison stops at the colon because
  // the hub's port differs from run to run.
  EXPECT_TRUE(base::HasPrefix(asked["message"].as_string(), "downloads p.gguf (195 KB) from 127.0.0.1:"))
      << asked["message"].as_string();
  EXPECT_NE(asked["message"].as_string().find("its bytes cannot be checked"), std::string::npos);

  // The same request with confirm starts the job. The 202 says only that it has begun, so the
  // outcome must be read from the status.
  auto go = call("POST", "/models/install", R"({"id":"org/plain:p.gguf","confirm":true})");
  ASSERT_EQ(go.status, 202) << go.body;
  EXPECT_EQ(e2e::ParseJson(go)["status"].as_string(), "starting");
  // Index 0 is enough here because this is the only job so far; the second wait has to search by
  // id, since the finished job may still be listed.
  const Json s = WaitStatus([](const Json& st) {
    return st["jobs"].size() > 0 && st["jobs"][0]["done"].as_bool();
  });
  EXPECT_EQ(s["jobs"][0]["status"].as_string(), "done") << base::Marshal(s["jobs"]);
  EXPECT_EQ(s["jobs"][0]["percent"].as_int(), 100);
  // The slash and the colon of org/plain:p.gguf each become two dashes in the folder name, so one
  // id gives one flat folder.
  auto manifest = base::ReadFile(models() + "/llm/org--plain--p.gguf/manifest.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*base::Unmarshal(*manifest))["verified"].as_string(), "none");

  // A digest that the bytes do not match fails the job; nothing is kept.
  auto wrong = call("POST", "/models/install", R"({"id":"org/tiny:t.gguf","confirm":true})");
  ASSERT_EQ(wrong.status, 202) << wrong.body;
  const Json s2 = WaitStatus([](const Json& st) {
    for (const auto& j : st["jobs"].as_array()) {
      if (j["id"].as_string() == "org/tiny:t.gguf" && j["done"].as_bool()) return true;
    }
    return false;
  });
  for (const auto& line : s2["models"].as_array()) {
    if (line["id"].as_string() == "org/tiny:t.gguf") {
      EXPECT_EQ(line["state"].as_string(), "failed");
    }
  }
  EXPECT_FALSE(base::Exists(models() + "/llm/org--tiny--t.gguf/manifest.json"));
}

// The steps build on each other: no engine, then a running one, then requests through it, then a
// full queue. The failing health check comes last because it takes the engine away for good.
TEST_F(ModelsE2E, TheLanguageModelProxyGatesSkillsAndStreams) {
  Llama();
  Install("tiny-chat", "llm", "tiny.gguf", "llama-server");
  Install("skill-a", "adapter", "a.gguf", "llama-server");
  Install("skill-b", "adapter", "b.gguf", "llama-server");
  // Install has no parameter for an adapter's base, so the manifests are patched here. This must
  // happen before the base model is run, as its adapters are loaded along with it.
  for (const std::string id : {"skill-a", "skill-b"}) {
    const std::string mpath = models() + "/adapter/" + id + "/manifest.json";
    auto m = base::Unmarshal(*base::ReadFile(mpath));
    (*m)["base"] = "tiny-chat";
    ASSERT_TRUE(base::WriteFileAtomic(mpath, base::MarshalIndent(*m), 0644));
  }
  Start();
  // The model is installed but not running, and the proxy does not start it by itself: the caller
  // gets a 503.
  auto absent = call("POST", "/models/llm/v1/chat/completions", "{}");
  EXPECT_EQ(absent.status, 503);
  EXPECT_EQ(e2e::ParseJson(absent)["error"].as_string(), "llm_absent");

  auto run = call("POST", "/models/run", R"({"id":"tiny-chat"})");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(e2e::ParseJson(run)["endpoint"].as_string(), "http://127.0.0.1:" + std::to_string(llama_port));
  const int64_t pid = e2e::ParseJson(run)["pid"].as_int();
  ASSERT_GT(pid, 0);

  // A GET goes through as it is, without the runner's token.
  auto tags = call("GET", "/models/llm/api/tags?x=1&token=" + std::string(kToken));
  ASSERT_EQ(tags.status, 200) << tags.body;
  EXPECT_EQ(tags.header.Get("X-Local-Model"), "tiny-chat");
  // The test's llama-server reports the request it received, so these values show what the proxy
  // passed on: the prefix is cut off and only the token is taken out of the query.
  EXPECT_EQ(e2e::ParseJson(tags)["path"].as_string(), "/api/tags");
  EXPECT_EQ(e2e::ParseJson(tags)["query"].as_string(), "x=1");
  auto bare = call("GET", "/models/llm/");
  EXPECT_EQ(e2e::ParseJson(bare)["path"].as_string(), "/");
  // The escapes stand for two dots and a NUL byte. The error code shows that the proxy itself
  // refused them instead of handing the path to the engine.
  for (const char* path : {"/models/llm/a%2E%2E/b", "/models/llm/a%00b"}) {
    auto refused = call("GET", path);
    EXPECT_EQ(refused.status, 400) << path;
    EXPECT_EQ(e2e::ParseJson(refused)["error"].as_string(), "bad_path") << path;
  }

  // A chat gets the adapter scales of its skill and comes back streamed.
  auto chat = call("POST", "/models/llm/v1/chat/completions", R"({"model":"x","lora":[{"id":9,"scale":9}]})",
                   {{"X-Qvl-Skill", " skill-b "}});
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_EQ(chat.header.Get("Content-Type"), "text/event-stream");
  ASSERT_TRUE(base::HasPrefix(chat.body, "data: ")) << chat.body;
  // The first event holds the request as the engine saw it. The 6 skips the characters of "data:
  // ", and the length ends the text before the first newline.
  auto seen = base::Unmarshal(chat.body.substr(6, chat.body.find('\n') - 6));
  ASSERT_TRUE(seen) << chat.body;
  // The header is trimmed to skill-b. Adapters are numbered in load order, skill-a as 0 and
  // skill-b as 1, so the chosen one gets scale 1 and the other 0. The list sent by the client,
  // with id 9, is replaced and not merged.
  EXPECT_EQ((*seen)["body"].as_string(), R"({"lora":[{"id":0,"scale":0},{"id":1,"scale":1}],"model":"x"})");
  // Neither the runner's token nor the skill header may reach the engine.
  EXPECT_EQ((*seen)["auth"].as_string(), "");
  EXPECT_EQ((*seen)["skill"].as_string(), "");
  EXPECT_NE(chat.body.find("data: [DONE]"), std::string::npos);
  auto unknown = call("POST", "/models/llm/v1/chat/completions", "{}", {{"X-Qvl-Skill", "skill-c"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(e2e::ParseJson(unknown)["error"].as_string(), "skill_unknown");
  EXPECT_EQ(e2e::ParseJson(unknown)["message"].as_string(),
            "skill skill-c is not loaded on this base; loaded: skill-a, skill-b");

  // One inference at a time and eight waiting: the tenth is told to come back.
  const std::string hold = models() + "/llm/tiny-chat/tiny.gguf.hold";
  // While this file lies beside the model, the test's llama-server does not finish completions, so
  // the one running slot stays taken for as long as the test needs.
  ASSERT_TRUE(base::WriteFileAtomic(hold, "", 0644));
  // Declared before the threads that add to it, so it still exists when they are joined.
  std::atomic<int> answered{0};
  std::vector<std::jthread> waiting;
  for (int i = 0; i < 9; ++i) {
    waiting.emplace_back([&] {
      if (call("POST", "/models/llm/v1/completions", "{}").status == 200) ++answered;
    });
  }
  // The tenth request may only be sent once all nine are counted. Sent earlier, it could take a
  // waiting place itself and hang instead of being refused.
  Json s = WaitStatus([](const Json& st) { return st["compute"]["queued"].as_int() == 8; });
  EXPECT_EQ(s["compute"]["active"].as_int(), 1);
  auto busy = call("POST", "/models/llm/v1/completions", "{}");
  EXPECT_EQ(busy.status, 429) << busy.body;
  EXPECT_EQ(busy.header.Get("Retry-After"), "2");
  EXPECT_EQ(e2e::ParseJson(busy)["error"].as_string(), "local_compute_busy");
  // A GET takes no slot.
  EXPECT_EQ(call("GET", "/models/llm/api/tags").status, 200);
  // Has to come before the clear, which joins the threads: with the file still there their calls
  // would not return.
  ASSERT_TRUE(base::RemoveAll(hold));
  waiting.clear();
  // Waiting in the queue only delays a request; the eight that waited get a 200 like the first.
  EXPECT_EQ(answered.load(), 9);

  // The tick stops an engine whose health fails, and nothing restarts it.
  ASSERT_TRUE(base::WriteFileAtomic(models() + "/llm/tiny-chat/tiny.gguf.sick", "", 0644));
  s = WaitStatus([](const Json& st) { return st["running"]["llm"]["state"].as_string() == "failed"; });
  // The engine's own output may come before the reason, so only the last line is compared. With no
  // newline rfind gives npos, and adding 1 wraps to 0, which takes the whole text.
  const std::string err = s["running"]["llm"]["error"].as_string();
  EXPECT_TRUE(base::HasPrefix(err.substr(err.rfind('\n') + 1), "/health stopped answering at ")) << err;
  EXPECT_EQ(call("GET", "/models/llm/api/tags").status, 503);
  // Signal 0 delivers nothing and only asks whether the process exists, so a failing call means
  // that it is gone.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the stopped engine still runs";
}

TEST_F(ModelsE2E, RunFailuresTakeTheirAnswers) {
  Llama();
  Install("oom-chat", "llm", "oom.gguf", "llama-server");
  Install("e5-small", "embed", "e5.gguf", "qvl-embed");
  Start();
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // The cases differ in how far a run gets: the engine starts and exits, the model is there but
  // its engine is not, the model has no files in this home, or the request names no model at all.
  const std::vector<Case> cases = {
      {R"({"id":"oom-chat"})", 502, "engine_exited"},
      {R"({"id":"e5-small"})", 424, "engine_missing"},
      {R"({"id":"whisper-tiny"})", 404, "model_absent"},
      {R"({"id":"nobody"})", 404, "model_absent"},
      {R"({})", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/models/run", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(e2e::ParseJson(r)["error"].as_string(), c.code) << c.body;
  }
  const Json s = e2e::ParseJson(call("GET", "/models"));
  // The later cases must not wipe out the first failure: the llm entry still shows it, with the
  // engine's own words about memory in the error.
  EXPECT_EQ(s["running"]["llm"]["state"].as_string(), "failed");
  EXPECT_NE(s["running"]["llm"]["error"].as_string().find("out of memory"), std::string::npos)
      << base::Marshal(s["running"]);
  // A failed engine still counts as something to stop, so the first call answers true and clears
  // it; the second finds nothing. An empty body and an empty object are both accepted.
  auto stopped = call("POST", "/models/stop", "");
  EXPECT_EQ(e2e::ParseJson(stopped)["stopped"].as_bool(), true);
  auto none = call("POST", "/models/stop", "{}");
  EXPECT_EQ(e2e::ParseJson(none)["stopped"].as_bool(), false);
}

TEST_F(ModelsE2E, SpeechAndEmbeddingGoThroughTheirEngines) {
  const std::string whisper = models() + "/speech/whisper-tiny/ggml-tiny.bin";
  Install("whisper-tiny", "speech", "ggml-tiny.bin", "qvl-voice");
  // Must follow Install, which writes placeholder text to the same path; the real qvl-voice needs
  // a file that it can load.
  voice::WriteTinyModel(whisper, {});
  Install("e5-small", "embed", "e5.gguf", "qvl-embed");
  ASSERT_TRUE(Copy(Fixture("qvl-embed"), engines() + "/qvl-embed/qvl-embed"));
  // One thread: the tiny model's few sums would otherwise wait on each
  // other for seconds at every step.
  Start({"QVL_VOICE_THREADS=1"});

  // The request is well formed, so the refusal is about the engine that is not running, and the
  // message tells the user which command starts one.
  auto no_speech = call("POST", "/models/transcribe", R"({"pcm":"AAAA","rate":16000})");
  EXPECT_EQ(no_speech.status, 503);
  EXPECT_EQ(e2e::ParseJson(no_speech)["message"].as_string(),
            "no speech model is running: `qvl models run whisper-tiny`");
  auto run = call("POST", "/models/run", R"({"id":"whisper-tiny"})");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(e2e::ParseJson(run)["engine"].as_string(), "qvl-voice");

  // Speech made by espeak-ng, as 16 kHz mono 16-bit samples by sox.
  const std::string wav = home.path() + "/said.wav", raw = home.path() + "/said.raw";
  // Needs espeak-ng and sox on the machine; without them the test fails here and does not skip.
  auto said = proc::Run(Context::Background(),
                        proc::Command{.argv = {"espeak-ng", "-w", wav, "build finished"}, .timeout = 60s});
  ASSERT_TRUE(said && said->exit_code == 0) << (said ? said->err : said.error().Message());
  auto conv = proc::Run(Context::Background(), proc::Command{.argv = {"sox", wav, "-r", "16000", "-c", "1", "-b", "16",
                                                                      "-e", "signed-integer", "-t", "raw", raw},
                                                             .timeout = 60s});
  ASSERT_TRUE(conv && conv->exit_code == 0) << (conv ? conv->err : conv.error().Message());
  auto pcm = base::ReadFile(raw);
  ASSERT_TRUE(pcm && !pcm->empty());
  Json body = Json::object();
  // JSON cannot carry raw sample bytes, so they travel as base64.
  body["pcm"] = base::Base64Encode(*pcm);
  body["rate"] = 16000;
  auto heard = call("POST", "/models/transcribe", base::Marshal(body));
  ASSERT_EQ(heard.status, 200) << heard.body;
  // Only the type is checked: a model this small cannot be expected to recognise the words.
  EXPECT_TRUE(e2e::ParseJson(heard)["text"].is_string()) << heard.body;
  EXPECT_EQ(call("POST", "/models/transcribe", R"({"pcm":"","rate":16000})").status, 400);

  // The speech engine is running by now, but it does not serve embeddings: each kind needs an
  // engine of its own.
  auto no_embed = call("POST", "/models/embed", R"({"texts":["a"]})");
  EXPECT_EQ(no_embed.status, 503);
  ASSERT_EQ(call("POST", "/models/run", R"({"id":"e5-small"})").status, 200);
  auto emb = call("POST", "/models/embed", R"({"texts":["abc","de"]})");
  ASSERT_EQ(emb.status, 200) << emb.body;
  // The test's qvl-embed puts the length of the text first, 3 for abc and 2 for de, so the answer
  // also shows that vectors keep the order of the texts.
  EXPECT_EQ(emb.body, "{\"dim\":3,\"vectors\":[[3,0.5,-1],[2,0.5,-1]]}\n");
  EXPECT_EQ(call("POST", "/models/embed", R"({"texts":[]})").status, 400);
  const Json s = e2e::ParseJson(call("GET", "/models"));
  EXPECT_EQ(s["running"]["speech"]["state"].as_string(), "running");
  EXPECT_EQ(s["running"]["embed"]["state"].as_string(), "running");

  // The model is still running when it is removed, and its folder must go all the same.
  auto removed = call("POST", "/models/remove", R"({"id":"e5-small"})");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(base::Exists(models() + "/embed/e5-small"));
  auto again = call("POST", "/models/remove", R"({"id":"e5-small"})");
  EXPECT_EQ(e2e::ParseJson(again)["message"].as_string(), "e5-small is not installed");
}

TEST_F(ModelsE2E, EnginesEndWithTheRunner) {
  Llama();
  Install("tiny-chat", "llm", "tiny.gguf", "llama-server");
  // The log is checked at the end, so stderr has to be piped from the start.
  Start({}, true);
  auto run = call("POST", "/models/run", R"({"id":"tiny-chat"})");
  ASSERT_EQ(run.status, 200) << run.body;
  const auto pid = static_cast<pid_t>(e2e::ParseJson(run)["pid"].as_int());
  // Proves that the engine was alive before the runner is stopped; otherwise its absence
  // afterwards would say nothing.
  ASSERT_EQ(::kill(pid, 0), 0);
  ASSERT_EQ(::kill(runner->child().Pid(), SIGTERM), 0);
  // Read before the reset below, which destroys the object the log is read through.
  const std::string log = runner->DrainStderr();
  runner.reset();
  EXPECT_NE(::kill(pid, 0), 0) << "llama-server outlived the runner";
  EXPECT_TRUE(base::Contains(log, "local models: on (" + models())) << log;
  EXPECT_TRUE(base::Contains(log, "models: llama-server running tiny-chat (")) << log;
  EXPECT_FALSE(base::Contains(log, "not in this build yet")) << log;
}

// Stands outside the fixture because Start waits for a healthy runner, and this one must refuse to
// serve. The environment is therefore put together by hand.
TEST(ModelsStart, ALlamaPortThatIsNotANumberStopsStartUp) {
  testutil::TempDir home{"models-port"};
  std::vector<std::string> env = e2e::BaseEnv(home.path());
  env.push_back("TERMINAL_ADDR=127.0.0.1:" + std::to_string(e2e::FreePort()));
  env.push_back("TERMINAL_TOKEN=t");
  env.push_back("QVL_WIPGUARD=0");
  env.push_back("RUNNER_SELF_SWAP=off");
  env.push_back("QVL_LLAMA_PORT=eleven");
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {e2e::BuiltRunner()}, .env = env, .timeout = 60s});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_NE(out->exit_code, 0);
  // A runner that went on serving would be ended by the 60 second limit, and its exit code alone
  // might look like a refusal, so the timeout is checked separately.
  EXPECT_FALSE(out->timed_out) << "the runner served with a bad llama port";
  // The message has to name the variable, so that the user knows which setting to correct.
  EXPECT_NE(out->err.find("QVL_LLAMA_PORT"), std::string::npos) << out->err;
}

}  // namespace
}  // namespace qvl
