#include "runner/internal/workspaces/keyrail/keyrail.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/agent/session/chat_script_test.hpp"

namespace qvl::keyrail {
namespace {

namespace st = session::testing;

struct Rail : ::testing::Test {
  testutil::TempDir home{"keyrail"};
  testutil::ScopedEnv env;
  void SetUp() override {
    env.Set("HOME", home.path());
    for (const char* v : {"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY", "QUORVEL_M2M_TOKEN", "QUORVEL_LLM_MODEL"}) env.Unset(v);
  }
};

TEST_F(Rail, EachRailTakesOnlyTheCredentialItMayUse) {
  struct Case {
    std::string rail, key, bearer, want_error;
    bool want_key;
  } cases[] = {
      {"byok", "", "", "this agent asks to be paid for by rail byok, and this machine has no key of yours: put your "
                       "Anthropic key in QUORVEL_LLM_KEY or ANTHROPIC_API_KEY", false},
      {"byok", "sk-ant-1", "", "the key says who pays, not who is asking: the facade also needs a service token in "
                               "QUORVEL_M2M_TOKEN or ~/.quorvel/m2m.token", false},
      {"byok", "sk-ant-1", "m2m", "", true},
      {"sdk", "", "", "this agent asks to be paid for by rail sdk (the platform key), and this machine has no service "
                      "token: put it in QUORVEL_M2M_TOKEN or ~/.quorvel/m2m.token", false},
      {"sdk", "sk-ant-1", "m2m", "", false},
      {"oauth", "sk-ant-1", "m2m", "rail \"oauth\" is not a key rail", false},
  };
  for (const auto& c : cases) {
    env.Set("QUORVEL_LLM_KEY", c.key);
    env.Set("QUORVEL_M2M_TOKEN", c.bearer);
    auto cred = keyRailCredential(c.rail);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(cred) << c.rail;
      EXPECT_EQ(cred.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(cred) << cred.error().Message();
    EXPECT_EQ(cred->Bearer, "m2m");
    EXPECT_EQ(cred->BearerSource, "QUORVEL_M2M_TOKEN");
    EXPECT_EQ(cred->Key.empty(), !c.want_key) << c.rail;
  }
}

TEST(LineWriter, SendsWholeNonBlankLinesAsAssistantText) {
  std::vector<std::string> got;
  lineWriter w([&](std::string_view l) { got.emplace_back(l); });
  ASSERT_TRUE(w.Write("first half, "));
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(w.Write("second half  \t\r\n\n   \n  indented\nlast bit  "));
  w.flush();
  EXPECT_EQ(got, (std::vector<std::string>{claudeTextLine("first half, second half"), claudeTextLine("  indented"),
                                           claudeTextLine("last bit")}));
  EXPECT_EQ(got[0], R"({"message":{"content":[{"text":"first half, second half","type":"text"}]},"type":"assistant"})");
  EXPECT_EQ(claudeResultLine("boom", true), R"({"is_error":true,"result":"boom","type":"result"})");
}

TEST_F(Rail, OneTurnOfTheCodingAgentEndsWithItsLastAnswer) {
  st::ChatScript model;
  model.Push(st::Ask({{"c1", "list_dir", R"({"path":"."})"}}, "First I look around."));
  model.Push(st::Say("The folder holds notes.txt."));
  model.Push(st::Say(R"({"files":1})"));
  env.Set("QUORVEL_LLM_KEY", "sk-ant-1");
  env.Set("QUORVEL_M2M_TOKEN", "m2m");
  env.Set("QUORVEL_LLM_MODEL", "local/coder");
  env.Set("LOCAL_LLM_URL", model.URL());
  testutil::TempDir work{"keyrail-work"};
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(work.path(), "notes.txt"), "hi\n", 0644));
  std::vector<std::string> lines;
  auto result = runKeyRail(Context::Background(), "byok", work.path(), "what is here?",
                           [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ((*result)["status"], "succeeded") << base::Marshal(*result);
  EXPECT_EQ((*result)["runner"], "qvl-code-byok");
  EXPECT_EQ((*result)["output"], "The folder holds notes.txt.");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"is_error":false,"result":"The folder holds notes.txt.","type":"result"})");
  EXPECT_EQ((*result)["logs"], lines.back());
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    auto j = base::Unmarshal(lines[i]);
    ASSERT_TRUE(j) << lines[i];
    EXPECT_EQ((*j)["type"], "assistant") << lines[i];
  }
  // The tool ran in the working folder: its answer went back to the model.
  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(base::Marshal(reqs[1]).find("notes.txt"), std::string::npos);

  // A second turn whose answer is an object gives `outputs`.
  st::ChatScript second;
  second.Push(st::Say(R"({"files":1})"));
  env.Set("LOCAL_LLM_URL", second.URL());
  auto obj = runKeyRail(Context::Background(), "sdk", work.path(), "count", nullptr);
  ASSERT_TRUE(obj) << obj.error().Message();
  EXPECT_EQ(base::Marshal((*obj)["outputs"]), R"({"files":1})");
  EXPECT_EQ((*obj)["runner"], "qvl-code-sdk");
}

TEST_F(Rail, AFailedTurnIsAFailedResultAndNoCredentialRunsNothing) {
  st::ChatScript model;
  model.Push(st::Refuse(500, R"({"error":{"message":"model fell over"}})"));
  env.Set("QUORVEL_M2M_TOKEN", "m2m");
  env.Set("QUORVEL_LLM_MODEL", "local/coder");
  env.Set("LOCAL_LLM_URL", model.URL());
  testutil::TempDir work{"keyrail-fail"};
  std::vector<std::string> lines;
  auto result = runKeyRail(Context::Background(), "sdk", work.path(), "go", [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ((*result)["status"], "failed");
  EXPECT_FALSE((*result)["error"].as_string().empty());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("is_error":true)"), std::string::npos);

  auto refused = runKeyRail(Context::Background(), "byok", work.path(), "go", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(model.Requests().size(), 1u);  // nothing more was asked
}

}  // namespace
}  // namespace qvl::keyrail
