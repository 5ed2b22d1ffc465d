#include "runner/internal/runs/runsteps/models.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/json.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"

namespace qvl::runsteps {
namespace {

TEST(RunsRoutes, WithoutFacadeOrLocalRuntimeEveryRouteSaysWhy) {
  Routes routes = runsRoutes({.local = nullptr, .facade = nullptr, .facadeName = ""});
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

TEST(RunsRoutes, TheFacadeAnswersCloudAndAuto) {
  std::vector<std::string> seen;
  Completer facade = [&](const Context&, std::string_view system, std::string_view user, std::string_view model,
                         int64_t max) -> Result<std::string> {
    seen.push_back(fmt::format("{}|{}|{}|{}", system, user, model, max));
    return std::string("an answer");
  };
  Routes routes = runsRoutes({.local = nullptr, .facade = facade, .facadeName = "house-model"});
  for (std::string_view route : {"cloud", "auto"}) {
    auto r = routes(Context::Background(), route);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->route, "cloud");
    EXPECT_EQ(r->model->Name(), "house-model");
  }
  auto a = (*routes(Context::Background(), "cloud")).model->Ask(Context::Background(),
                                                                {.System = "s", .User = "u", .Model = "", .MaxTokens = 9});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Text, "an answer");
  EXPECT_FALSE(a->Counted);
  EXPECT_EQ(seen.back(), "s|u||9");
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
