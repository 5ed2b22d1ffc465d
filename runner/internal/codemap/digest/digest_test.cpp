#include "runner/internal/codemap/digest/digest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::digest {
namespace {

importer::Map twoPackages() {
  importer::Map m;
  importer::Node a;
  a.ID = "pkg:go:api";
  a.Level = "pkg";
  a.Path = "api";
  a.Lang = "go";
  importer::Node b = a;
  b.ID = "pkg:go:store";
  b.Path = "store";
  m.Nodes = {a, b};
  m.Edges = {{a.ID, b.ID, "uses"}};
  return m;
}

class Scripted : public Summarizer {
 public:
  explicit Scripted(std::string answer) : answer_(std::move(answer)) {}
  Result<std::string> Summarize(const Context&, const std::string& prompt) override {
    prompt_ = prompt;
    ++calls_;
    return answer_;
  }
  std::string answer_, prompt_;
  int calls_ = 0;
};

TEST(Subsystems, KeepsRealPackagesAndRefusesProse) {
  Scripted s(
      "Here you go:\n{\"groups\": [{\"name\": \"Serving\", \"does\": \"answers\", \"packages\": [\"api\", \"ghost\"], "
      "\"outward\": [\"net/http\"]}, {\"name\": \"Made up\", \"does\": \"x\", \"packages\": [\"nowhere\"]}]}");
  auto got = Subsystems(Context::Background(), s, twoPackages());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "Serving");
  EXPECT_EQ((*got)[0].packages, std::vector<std::string>{"api"});
  EXPECT_EQ((*got)[0].outward, std::vector<std::string>{"net/http"});
  EXPECT_NE(s.prompt_.find("- api [go] uses: store\n"), std::string::npos) << s.prompt_;

  Scripted prose("I would rather not.");
  auto bad = Subsystems(Context::Background(), prose, twoPackages());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("the model did not answer with the JSON it was asked for (", 0), 0u);
  EXPECT_NE(bad.error().Message().find("; it said: I would rather not."), std::string::npos);

  Scripted never("{}");
  auto none = Subsystems(Context::Background(), never, importer::Map{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(never.calls_, 0);
}

TEST(Pick, KeyThenSubscriptionThenNone) {
  testutil::ScopedEnv env;
  env.Unset("QUORVEL_LLM_KEY");
  env.Unset("ANTHROPIC_API_KEY");
  testutil::TempDir dir;
  auto none = Pick("", "", "", dir.path());
  EXPECT_EQ(none.mode, "none");
  EXPECT_EQ(none.summarizer, nullptr);
  EXPECT_EQ(none.reason,
            "naming is off: nothing here can answer — install the `claude` agent and sign in, or put your own API key "
            "in QUORVEL_LLM_KEY");
  const std::string stuck = dir.sub("claude");
  ASSERT_TRUE(base::WriteFileAtomic(stuck, "#!/bin/sh\n", 0644));
  auto cannot = Pick("", "", stuck, dir.path());
  EXPECT_EQ(cannot.mode, "none");
  EXPECT_EQ(cannot.reason, "naming is off: " + stuck + " cannot be run (Permission denied)");

  ASSERT_TRUE(base::WriteFileAtomic(stuck, "#!/bin/sh\ncat >/dev/null\necho '{\"groups\": []}'\n", 0755));
  auto sub = Pick("", "", stuck, dir.path());
  ASSERT_EQ(sub.mode, "subscription");
  auto said = sub.summarizer->Summarize(Context::Background(), "hello");
  ASSERT_TRUE(said) << said.error().Message();
  EXPECT_EQ(*said, "{\"groups\": []}\n");

  env.Set("ANTHROPIC_API_KEY", "  from-env  ");
  EXPECT_EQ(Pick("", "", stuck, dir.path()).mode, "key");
}

TEST(Pick, KeyTalksToTheMessagesAPI) {
  std::mutex mu;
  std::string key, version, body;
  net::Mux mux;
  (void)mux.Handle("POST /v1/messages", [&](net::ResponseWriter& w, net::Request& r) {
    std::lock_guard lock(mu);
    key = r.Header().Get("x-api-key");
    version = r.Header().Get("anthropic-version");
    body = r.ReadBody(1 << 20).value_or("");
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"content":[{"type":"text","text":"{\"groups\":"},{"type":"text","text":"[]}"}]})");
  });
  (void)mux.Handle("POST /echo/v1/messages", [&](net::ResponseWriter& w, net::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    (void)w.Write(R"({"error":{"message":"bad key )" + r.Header().Get("x-api-key") + R"("}})");
  });
  net::testing::TestServer server(mux.AsHandler());
  testutil::ScopedEnv env;
  auto echoed = Pick("sk-echoed", "", "", "/tmp", server.URL("/echo")).summarizer->Summarize(Context::Background(), "x");
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().Message(), "the model API answered 401 Unauthorized: bad key [key]");
  env.Set("QUORVEL_LLM_KEY", "env-key");
  auto pick = Pick(" sk-given ", "", "", "/tmp", server.URL(""));
  ASSERT_EQ(pick.mode, "key");
  auto said = pick.summarizer->Summarize(Context::Background(), "group these");
  ASSERT_TRUE(said) << said.error().Message();
  EXPECT_EQ(*said, "{\"groups\":[]}");
  std::lock_guard lock(mu);
  EXPECT_EQ(key, "sk-given");
  EXPECT_EQ(version, "2023-06-01");
  auto sent = base::Unmarshal(body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["model"].as_string(), DefaultModel());
  EXPECT_EQ((*sent)["messages"].as_array().at(0)["content"].as_string(), "group these");
}

}  // namespace
}  // namespace qvl::digest
