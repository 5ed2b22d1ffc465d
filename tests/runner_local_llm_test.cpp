// The /local-llm/ door through the built runner, with Ollama played by a
// loopback server on OLLAMA_HOST: forwarding, the memory-fit gate and its
// override, the foreground rewrites under /api/ only, upstream CORS fields
// dropped, paths with "..", relayed changes refused, and cold first bytes
// timed into the runtime's warmSecs.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;

constexpr std::string_view kToken = "local-llm-token";

struct Seen {
  std::mutex mu;
  std::map<std::string, std::string> bodies;  // "METHOD path" → body
  void Put(const std::string& k, std::string b) {
    std::lock_guard lock(mu);
    bodies[k] = std::move(b);
  }
  std::string Get(const std::string& k) {
    std::lock_guard lock(mu);
    return bodies.count(k) ? bodies[k] : "";
  }
};

net::ClientResponse send(const e2e::RunnerProcess& r, std::string method, std::string path, std::string body,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = r.Base() + path;
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(60);
  req.path_as_is = true;
  req.header.Set("Authorization", "Bearer " + std::string(kToken));
  for (const auto& [k, v] : headers) req.header.Set(k, v);
  auto resp = net::Client().Do(Context::Background(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : net::ClientResponse{};
}

TEST(RunnerLocalLlm, ForwardsGatesAndRewrites) {
  Seen seen;
  e2e::LoopbackHost ollama;
  auto record = [&seen](std::string reply) {
    return [&seen, reply](net::ResponseWriter& w, net::Request& r) {
      auto b = r.ReadBody(1 << 20);
      seen.Put(r.Method() + " " + r.Path(), b ? *b : "");
      w.Header().Set("Access-Control-Allow-Origin", "https://elsewhere.example");
      w.Header().Set("Access-Control-Expose-Headers", "X-Upstream");
      w.Header().Set("X-Upstream", "ollama");
      (void)w.Write(reply);
    };
  };
  ASSERT_TRUE(ollama.mux().Handle("GET /api/version", record(R"({"version":"0.9.0"})")));
  // "huge:1t" is far larger than any machine; "small:1b" is loaded.
  ASSERT_TRUE(ollama.mux().Handle(
      "GET /api/tags",
      record(R"({"models":[{"name":"huge:1t","size":1125899906842624},{"name":"small:1b","size":1024}]})")));
  ASSERT_TRUE(ollama.mux().Handle(
      "GET /api/ps", record(R"({"models":[{"name":"small:1b","size":1024,"context_length":32768}]})")));
  ASSERT_TRUE(ollama.mux().Handle("POST /api/chat", record(R"({"message":{"content":"hi"}})")));
  ASSERT_TRUE(ollama.mux().Handle("POST /v1/chat/completions", record(R"({"choices":[]})")));
  ASSERT_TRUE(ollama.mux().Handle("DELETE /api/delete", record("{}")));
  // What reaches Ollama of how the client proved itself to the runner.
  std::string shown_auth, shown_query;
  ASSERT_TRUE(ollama.mux().Handle("POST /api/show", [&](net::ResponseWriter& w, net::Request& r) {
    std::lock_guard lock(seen.mu);
    shown_auth = r.Header().Has("Authorization") ? "Authorization: " + r.Header().Get("Authorization") : "";
    shown_query = r.RawQuery();
    (void)w.Write("{}");
  }));
  ASSERT_TRUE(ollama.mux().Handle("POST /api/copy", record("{}")));
  ASSERT_TRUE(ollama.mux().Handle(
      "POST /api/pull", record("{\"status\":\"pulling\",\"completed\":3,\"total\":9}\nnot json\n"
                               "{\"status\":\"verifying\"}\n")));
  ollama.Start();

  testutil::TempDir home;
  e2e::RunnerProcess runner({.home = home.path(),
                             .token = std::string(kToken),
                             .env = {"OLLAMA_HOST=" + ollama.url().substr(7), "DOCKER_HOST=tcp://127.0.0.1:1",
                                     "OLLAMA_CONTEXT_LENGTH="}});
  ASSERT_TRUE(runner.WaitHealthy());

  // A plain read is forwarded; Ollama's own CORS fields stay behind.
  auto tags = send(runner, "GET", "/local-llm/api/tags", "");
  ASSERT_EQ(tags.status, 200) << tags.body;
  EXPECT_EQ(tags.header.Get("X-Upstream"), "ollama");
  EXPECT_NE(tags.header.Get("Access-Control-Allow-Origin"), "https://elsewhere.example");
  EXPECT_FALSE(tags.header.Has("Access-Control-Expose-Headers"));

  // The runner's token, from the header or the query, stays with the
  // runner: Ollama (perhaps on another machine) gets the rest of the query.
  for (const std::string& q : {std::string("?verbose=1"), "?token=" + std::string(kToken) + "&verbose=1",
                              "?verbose=1&%74oken=" + std::string(kToken)}) {
    auto shown = send(runner, "POST", "/local-llm/api/show" + q, R"({"model":"small:1b"})");
    ASSERT_EQ(shown.status, 200) << q << ": " << shown.body;
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(shown_auth, "") << q;
    EXPECT_EQ(shown_query, "verbose=1") << q;
  }

  // Paths with "..", escaped so that only the decoded path shows them.
  for (const char* p : {"/local-llm/api/%2e%2e/x", "/local-llm/api/%2E%2E%2Fx", "/local-llm/a%2E%2Eb"}) {
    auto r = send(runner, "GET", p, "");
    EXPECT_EQ(r.status, 400) << p << " " << r.body;
    EXPECT_NE(r.body.find("bad_path"), std::string::npos) << p << " " << r.body;
  }

  // A cold load that would not fit is refused; only "1" overrides it.
  const std::string huge = R"({"model":"huge:1t","messages":[{"role":"user","content":"x"}]})";
  for (const std::string& anyway : {std::string(), std::string("true")}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!anyway.empty()) h.emplace_back("X-Qvl-Load-Anyway", anyway);
    auto r = send(runner, "POST", "/local-llm/api/chat", huge, h);
    ASSERT_EQ(r.status, 409) << r.body;
    auto j = base::Unmarshal(r.body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["error"], Json("local_model_wont_fit"));
    EXPECT_EQ((*j)["model"], Json("huge:1t"));
    EXPECT_EQ((*j)["needGb"].as_double(), 1048576.0);
  }
  // Ollama reads the model's member in any letter case, the last one
  // counting and a null leaving the one before, from the body's first JSON
  // value whatever follows it: so is it judged, and no spelling of the body
  // slips a cold load past the check.
  for (const std::string body : {R"({"Model":"huge:1t","messages":[{"role":"user","content":"x"}]})",
                                 R"({"model":"small:1b","MODEL":"huge:1t","messages":[]})",
                                 R"({"model":"huge:1t","MODEL":null,"messages":[]})",
                                 R"({"model":"huge:1t","messages":[]} and the rest)"}) {
    auto r = send(runner, "POST", "/local-llm/api/chat", body);
    ASSERT_EQ(r.status, 409) << body << ": " << r.body;
    auto j = base::Unmarshal(r.body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["model"], Json("huge:1t")) << body;
  }
  auto forced = send(runner, "POST", "/local-llm/api/chat", huge, {{"X-Qvl-Load-Anyway", "1"}});
  ASSERT_EQ(forced.status, 200) << forced.body;
  auto sent = base::Unmarshal(seen.Get("POST /api/chat"));
  ASSERT_TRUE(sent) << seen.Get("POST /api/chat");
  EXPECT_EQ((*sent)["keep_alive"], Json("5m"));
  EXPECT_EQ((*sent)["options"]["num_ctx"].as_int(), 8192);

  // A loaded model always fits; its own keep_alive stays and the loaded
  // context wins over a smaller request.
  auto warm = send(runner, "POST", "/local-llm/api/chat",
                   R"({"model":"small:1b","keep_alive":"1h","prompt":"x","options":{"num_ctx":2048}})");
  ASSERT_EQ(warm.status, 200) << warm.body;
  sent = base::Unmarshal(seen.Get("POST /api/chat"));
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["keep_alive"], Json("1h"));
  EXPECT_EQ((*sent)["options"]["num_ctx"].as_int(), 32768);

  // The OpenAI-style body keeps its bytes.
  const std::string v1 = R"({"model":"small:1b",  "messages":[]})";
  ASSERT_EQ(send(runner, "POST", "/local-llm/v1/chat/completions", v1).status, 200);
  EXPECT_EQ(seen.Get("POST /v1/chat/completions"), v1);

  // The cold load's first byte was timed; the loaded one was not.
  auto st = e2e::Call(runner, kToken, "GET", "/local-ai/runtime");
  ASSERT_EQ(st.status, 200);
  auto sj = base::Unmarshal(st.body);
  ASSERT_TRUE(sj);
  EXPECT_TRUE((*sj)["warmSecs"].contains("huge:1t")) << st.body;
  EXPECT_FALSE((*sj)["warmSecs"].contains("small:1b")) << st.body;

  // A relayed request may not delete nor copy; a local one may.
  auto relayed = send(runner, "DELETE", "/local-llm/api/delete", R"({"model":"small:1b"})", {{"X-Quorvel-Via", "relay"}});
  EXPECT_EQ(relayed.status, 403) << relayed.body;
  EXPECT_EQ(send(runner, "POST", "/local-llm/api/copy", "{}", {{"X-Quorvel-Via", "relay"}}).status, 403);
  EXPECT_EQ(seen.Get("DELETE /api/delete"), "");
  EXPECT_EQ(send(runner, "DELETE", "/local-llm/api/delete", R"({"model":"small:1b"})").status, 200);
  EXPECT_EQ(seen.Get("DELETE /api/delete"), R"({"model":"small:1b"})");

  // A download through the door: started once, then joined or listed.
  EXPECT_EQ(send(runner, "POST", "/local-llm/pulls", "{}").status, 400);
  auto began = send(runner, "POST", "/local-llm/pulls", R"({"tag":" tiny:1b "})");
  ASSERT_EQ(began.status, 202) << began.body;
  auto bj = base::Unmarshal(began.body);
  ASSERT_TRUE(bj);
  EXPECT_EQ((*bj)["pull"]["tag"], Json("tiny:1b"));
  EXPECT_EQ((*bj)["started"], Json(true));
  Json listed;
  for (int i = 0; i < 600; ++i) {
    auto l = send(runner, "GET", "/local-llm/pulls", "");
    auto lj = base::Unmarshal(l.body);
    if (lj && (*lj)["pulls"].is_array() && !(*lj)["pulls"].empty() && (*lj)["pulls"][0]["done"].as_bool()) {
      listed = (*lj)["pulls"][0];
      break;
    }
    (void)Context::Background().WaitFor(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(listed["status"], Json("success")) << base::Marshal(listed);
  EXPECT_FALSE(listed.contains("completed")) << base::Marshal(listed);  // the last line had none
  EXPECT_NE(seen.Get("POST /api/pull").find(R"("name":"tiny:1b")"), std::string::npos);
  EXPECT_EQ(send(runner, "PUT", "/local-llm/pulls", "").status, 405);

  // The pool's snapshot.
  auto pool = send(runner, "GET", "/local-llm/runtime", "");
  ASSERT_EQ(pool.status, 200) << pool.body;
  EXPECT_NE(pool.body.find("\"limit\""), std::string::npos) << pool.body;
}

TEST(RunnerLocalLlm, NoOllamaAnswersAbsent) {
  testutil::TempDir home;
  e2e::RunnerProcess runner({.home = home.path(),
                             .token = std::string(kToken),
                             .env = {"OLLAMA_HOST=127.0.0.1:" + std::to_string(e2e::FreePort()),
                                     "DOCKER_HOST=tcp://127.0.0.1:1"}});
  ASSERT_TRUE(runner.WaitHealthy());
  auto r = send(runner, "GET", "/local-llm/api/tags", "");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.body.find("Ollama is not running on this machine (linux). Install it, then Recheck."),
            std::string::npos)
      << r.body;
}

}  // namespace
}  // namespace qvl
