#include "runner/internal/mcp/mcptools/rlm_tools.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using base::Json;

struct RLMToolsTest : ::testing::Test {
  testutil::TempDir tmp{"rlm-tools"};
  std::string root = tmp.sub("repo");
  std::string home = tmp.sub("home");
  std::vector<mcplocal::Tool> tools;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(root));
    ASSERT_TRUE(base::MkdirAll(home));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(root, "CLAUDE.md"), "rules\n"));
    for (int i = 0; i < 45; ++i) {
      ASSERT_TRUE(base::MkdirAll(base::Join(root, "knowledge")));
      ASSERT_TRUE(base::WriteFileAtomic(base::Join(root, fmt::format("knowledge/k{:02}.md", i)),
                                        std::string(static_cast<size_t>(i + 1), 'x')));
    }
    tools = rlmTools(root, home, [] { return runnerdoor::Door{.Base = "http://127.0.0.1:1", .Token = "", .HTTP = std::nullopt}; });
  }
  mcplocal::Answer call(std::string_view name, const Json& args) {
    return mcplocal::testing::CallNamedJSON(tools, name, args);
  }
};

TEST_F(RLMToolsTest, NamesAndHints) {
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].Name, "rlm_map");
  EXPECT_EQ(tools[1].Name, "rlm_read");
  EXPECT_EQ(tools[2].Name, "rlm_ask");
  for (const auto& t : tools) {
    EXPECT_TRUE(t.Annotations.ReadOnly);
    EXPECT_EQ(t.Annotations.OpenWorld, std::optional<bool>(t.Name == "rlm_ask"));
    EXPECT_FALSE(t.Annotations.Idempotent.has_value());
    EXPECT_FALSE(t.InputSchema["additionalProperties"].as_bool());
  }
}

TEST_F(RLMToolsTest, AskRefusalsAndASilentRunner) {
  auto empty = call("rlm_ask", Json::object({{"question", "  "}}));
  EXPECT_TRUE(empty.IsError);
  EXPECT_EQ(empty.Text, "what is the question?");
  auto silent = call("rlm_ask", Json::object({{"question", "how?"}, {"max_depth", 2.9}}));
  EXPECT_TRUE(silent.IsError);
  EXPECT_EQ(silent.Text, "the Quorvel runner is not answering at http://127.0.0.1:1");
}

TEST_F(RLMToolsTest, Map) {
  auto all = call("rlm_map", Json::object({{"shelf", ""}}));
  ASSERT_FALSE(all.IsError);
  EXPECT_TRUE(all.Text.starts_with("RLM этого дерева: " + root)) << all.Text;
  EXPECT_NE(all.Text.find("чего ещё нет"), std::string::npos);
  auto rag = call("rlm_map", Json::object({{"shelf", "RAG"}}));
  ASSERT_FALSE(rag.IsError);
  EXPECT_NE(rag.Text.find("(rag)"), std::string::npos);
  EXPECT_EQ(rag.Text.find("(prompts)"), std::string::npos);
  auto bad = call("rlm_map", Json::object({{"shelf", "tools"}}));
  EXPECT_TRUE(bad.IsError);
  EXPECT_EQ(bad.Text, "there is no shelf \"tools\"; the four are prompts, specs, rag, recursion");
}

TEST_F(RLMToolsTest, Read) {
  auto twice = call("rlm_read", Json::object({{"path", ".claude/skills"}}));
  EXPECT_TRUE(twice.IsError);
  EXPECT_EQ(twice.Text,
            "\".claude/skills\" answers to 2 entries of the shelf; name one of them:\n"
            "  .claude/skills (prompts)\n"
            "  .claude/skills (prompts)");

  auto claude = call("rlm_read", Json::object({{"path", "CLAUDE.md"}}));
  ASSERT_FALSE(claude.IsError) << claude.Text;
  EXPECT_TRUE(claude.Text.starts_with("CLAUDE.md (prompts)\n")) << claude.Text;
  EXPECT_NE(claude.Text.find("\n1 file(s), showing 1:\n  CLAUDE.md  6 B"), std::string::npos) << claude.Text;

  struct Case {
    Json limit;
    size_t shown;
  };
  for (const Case& c : std::vector<Case>{{Json(0), 40}, {Json(-3), 40}, {Json("5"), 40}, {Json(3), 3}}) {
    auto k = call("rlm_read", Json::object({{"path", "knowledge"}, {"limit", c.limit}}));
    ASSERT_FALSE(k.IsError) << k.Text;
    EXPECT_NE(k.Text.find(fmt::format("45 file(s), showing {}:\n  k44.md  45 B\n", c.shown)), std::string::npos)
        << k.Text;
  }

  auto talk = call("rlm_read", Json::object({{"path", "talkAgents"}}));
  ASSERT_FALSE(talk.IsError) << talk.Text;
  EXPECT_NE(talk.Text.find("#agentInstruction\n"), std::string::npos) << talk.Text;
  EXPECT_NE(talk.Text.find("no hash: this text is assembled outside the code registry"), std::string::npos);
  EXPECT_NE(talk.Text.find("twin agent-chat-tone: "), std::string::npos) << talk.Text;

  auto held = call("rlm_read", Json::object({{"path", "OpenCodeLocal"}}));
  ASSERT_FALSE(held.IsError) << held.Text;
  EXPECT_NE(held.Text.find("hash of the text: p"), std::string::npos) << held.Text;

  auto none = call("rlm_read", Json::object({{"path", "zzz"}}));
  EXPECT_TRUE(none.IsError);
  EXPECT_EQ(none.Text, "nothing on the RLM shelf answers to \"zzz\"; call rlm_map to see the entries");
  auto empty = call("rlm_read", Json::object());
  EXPECT_TRUE(empty.IsError);
  EXPECT_EQ(empty.Text, "which entry? call rlm_map first");

  auto homeless = rlmTools(root, "", [] { return runnerdoor::Door{}; });
  auto unknown = homeless[1].Handle(Context::Background(), Json::object({{"path", ".qx/recall"}}));
  EXPECT_NE(unknown.Text.find("this machine's home directory is unknown, so the source was not looked at"),
            std::string::npos)
      << unknown.Text;
}

}  // namespace
}  // namespace qvl::mcptools
