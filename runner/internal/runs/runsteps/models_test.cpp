#include "runner/internal/runs/runsteps/models.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/json.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"

namespace qvl::runsteps {
namespace {

TEST(RunsRoutes, WithoutFacadeOrLocalRuntimeEveryRouteSaysWhy) {
  Routes routes = runsRoutes({.local = nullptr, .facade = llm::Client()});
  struct Case {
    std::string route;
    std::string err;
  };
  for (const Case& c :
       {Case{"cloud", "no model through the Quorvel facade on this runner (QUORVEL_M2M_TOKEN is not set)"},
        Case{"local", "local AI is off on this runner"},
        Case{"auto", "no model on this runner: the Quorvel facade is not set up and local AI is off on this runner"}}) {
    auto r = routes(Context::Background(), c.route);
    ASSERT_FALSE(r) << c.route;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(RunsRoutes, TheFacadeAnswersCloudAndAutoWithItsUsage) {
  std::mutex mu;
  std::vector<std::string> seen;
  net::Mux mux;
  (void)mux.Handle("POST /api/llm/complete", [&](net::ResponseWriter& w, net::Request& r) {
    auto body = base::Unmarshal(r.ReadBody(1 << 20).value_or("")).value_or(base::Json());
    {
      std::lock_guard l(mu);
      seen.push_back(fmt::format("{}|{}|{}|{}", body["system"].as_string(), body["messages"][0]["content"].as_string(),
                                 body["model"].as_string(), body["maxTokens"].as_int()));
    }
    (void)w.Write(R"({"content":[{"type":"text","text":"an answer"}],"usage":{"input_tokens":21,"output_tokens":8}})");
  });
  net::testing::TestServer server(mux.AsHandler());
  llm::Client facade = llm::Client::New(server.URL(""), "tok", "house-model", "", "", {}, nullptr);
  Routes routes = runsRoutes({.local = nullptr, .facade = facade});
  for (std::string_view route : {"cloud", "auto"}) {
    auto r = routes(Context::Background(), route);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->route, "cloud");
    EXPECT_EQ(r->model->Name(), "house-model");
  }
  auto model = (*routes(Context::Background(), "cloud")).model;
  auto a = model->Ask(Context::Background(), {.System = "s", .User = "u", .Model = "", .MaxTokens = 9});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Text, "an answer");
  EXPECT_EQ(a->Model, "house-model");
  EXPECT_EQ(a->InputTokens, 21);
  EXPECT_EQ(a->OutputTokens, 8);
  EXPECT_TRUE(a->Counted);
  // A prompt that names a model asks the facade for it and reports it.
  auto named = model->Ask(Context::Background(), {.System = "", .User = "v", .Model = " other/m ", .MaxTokens = 0});
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->Model, "other/m");
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "s|u|house-model|9");
  EXPECT_EQ(seen[1], "|v|other/m|0");
}

// A prompt filled from earlier steps can carry what a command printed; on
// its way to the facade the credentials in it are masked.
TEST(RunsRoutes, TheFacadeNeverSeesACredentialOfThePrompt) {
  std::mutex mu;
  std::string sent;
  net::Mux mux;
  (void)mux.Handle("POST /api/llm/complete", [&](net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard l(mu);
      sent = r.ReadBody(1 << 20).value_or("");
    }
    (void)w.Write(R"({"content":[{"type":"text","text":"fine"}]})");
  });
  net::testing::TestServer server(mux.AsHandler());
  Routes routes = runsRoutes({.local = nullptr, .facade = llm::Client::New(server.URL(""), "tok", "m", "", "", {}, nullptr)});
  auto model = (*routes(Context::Background(), "cloud")).model;
  const std::string token = "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";
  auto a = model->Ask(Context::Background(), {.System = "you review logs; the key is " + token,
                                              .User = "why did this fail?\nexport GITHUB_TOKEN=" + token + "\nexit 1",
                                              .Model = "",
                                              .MaxTokens = 0});
  ASSERT_TRUE(a) << a.error().Message();
  std::lock_guard l(mu);
  EXPECT_EQ(sent.find(token), std::string::npos) << sent;
  auto body = base::Unmarshal(sent).value_or(base::Json());
  EXPECT_EQ(body["messages"][0]["content"].as_string(), "why did this fail?\nexport GITHUB_TOKEN=\u00abhidden\u00bb\nexit 1");
}

TEST(RunsRoutes, AutoIsThePlannersChoice) {
  EXPECT_EQ(autoRoute(true, "qwen3:8b"), "local");
  EXPECT_EQ(autoRoute(false, "qwen3:8b"), "local");
  EXPECT_EQ(autoRoute(true, ""), "cloud");
  EXPECT_EQ(autoRoute(false, ""), "");
}

// A local model server on loopback answering /api/chat.
TEST(OllamaModel, AsksTheLocalServerWithTheSystemAndUserMessages) {
  std::mutex mu;
  std::string body;
  net::Mux mux;
  (void)mux.Handle("POST /api/chat", [&](net::ResponseWriter& w, net::Request& r) {
    std::lock_guard l(mu);
    body = r.ReadBody(1 << 20).value_or("");
    (void)w.Write(R"({"message":{"role":"assistant","content":"local hi"},"done":true})");
  });
  net::testing::TestServer server(mux.AsHandler());
  OllamaModel model(std::make_shared<localai::OllamaChat>(server.URL("")), "granite");
  auto a = model.Ask(Context::Background(), {.System = "sys", .User = "hi", .Model = "", .MaxTokens = 64});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Text, "local hi");
  EXPECT_EQ(a->Model, "granite");
  EXPECT_FALSE(a->Counted);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(body, R"({"model":"granite","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],)"
                    R"("stream":false,"options":{"num_predict":64}})");
  }
  auto none = model.Ask(Context::Background(), {.System = "", .User = "x", .Model = "other", .MaxTokens = 0});
  ASSERT_TRUE(none);
  std::lock_guard l(mu);
  EXPECT_EQ(body, R"({"model":"other","messages":[{"role":"user","content":"x"}],"stream":false})");
}

}  // namespace
}  // namespace qvl::runsteps
