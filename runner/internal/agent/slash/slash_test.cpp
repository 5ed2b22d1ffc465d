#include "runner/internal/agent/slash/slash.hpp"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.hpp"
#include "runner/internal/agent/session/chat_script_test.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::slash {
namespace {

TEST(Slash, Recogniser) {
  struct Case {
    const char* line;
    bool command;
  };
  const Case cases[] = {{"/help", true}, {"/?", true},  {"  /HELP  ", true}, {"/Quit", true}, {"/", false},
                        {"/1", false},   {"/ x", false}, {"/\u00e9", false},   {"hello", false}, {"x/help", false}};
  for (const auto& c : cases) EXPECT_EQ(IsCommand(c.line), c.command) << c.line;
}

class SlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    road_ = std::make_unique<roads::ChatModel>(model_.URL(), "", "m", false, ratelimit::Client());
    s_.Root = repo_.path();
    s_.Model = road_.get();
    s_.Tools = tools::StandardTools();
    s_.Out = &out_;
    s_.ModelName = "compatible/m";
  }
  std::string Run(std::string_view line, bool* quit = nullptr) {
    term::StringWriter out;
    auto o = Dispatch(Context::Background(), s_, line, out);
    EXPECT_TRUE(o.handled) << line;
    if (quit != nullptr) *quit = o.quit;
    return out.str();
  }
  testutil::TempHome home_;
  testutil::TempDir repo_;
  session::testing::ChatScript model_;
  std::unique_ptr<roads::ChatModel> road_;
  term::StringWriter out_;
  session::Session s_;
};

TEST_F(SlashTest, CommandsAnswer) {
  bool quit = false;
  EXPECT_EQ(Run("/EXIT", &quit), "");
  EXPECT_TRUE(quit);
  EXPECT_EQ(Run("/cost"), "  nothing spent yet in this conversation\n");
  model_.Push(session::testing::Say("hi", 120, 30));
  ASSERT_TRUE(s_.Turn(Context::Background(), "hello"));
  EXPECT_EQ(Run("/cost"),
            "  1 requests \u00b7 120 tokens in \u00b7 30 tokens out\n"
            "  what that costs depends on the lane; the wallet counts it in the AI Console\n");
  EXPECT_EQ(Run("/exi"), "there is no /exi. Did you mean /exit?\n");
  EXPECT_EQ(Run("/zzzzzz"), "there is no /zzzzzz. /help lists what there is.\n");
  EXPECT_EQ(Run("/why"), "  /why takes a path: /why internal/qvlcode/gate.go\n");
  EXPECT_EQ(Run("/version 9"), "  /version takes the id of a turn in this conversation\n");
  EXPECT_EQ(Run("/version 1"), "\u00b7 already at turn 1\n");
  EXPECT_NE(Run("/help").find("  repository " + repo_.path() + "\n"), std::string::npos);
  EXPECT_NE(Run("/tools").find("y/n edit_file"), std::string::npos);
  EXPECT_EQ(Run("/resume"), "  conversations are not kept on this machine\n");
  EXPECT_EQ(Run("/compact"), "only 2 messages so far \u2014 there is nothing worth folding yet\n");
  EXPECT_EQ(Run("/new"), "\u00b7 fresh conversation in " + repo_.path() + "\n");
  EXPECT_EQ(Run("/cost"), "  nothing spent yet in this conversation\n");
  EXPECT_EQ(StatusLine(s_), "m \u00b7 cache 0% \u00b7 map off \u00b7 mcp 0/0 \u00b7 local ?");
  term::StringWriter none;
  EXPECT_FALSE(Dispatch(Context::Background(), s_, "/1", none).handled);
}

TEST_F(SlashTest, ModelMovesTheConversation) {
  model_.Push(session::testing::Say("hi"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "hello"));
  s_.BaseURL = model_.URL();
  const std::string moved = Run("/model compatible/other");
  EXPECT_NE(moved.find("\u00b7 now compatible/other "), std::string::npos) << moved;
  EXPECT_NE(moved.find(" \u00b7 3 earlier messages came with you\n"), std::string::npos) << moved;
  EXPECT_EQ(s_.ModelName, "compatible/other");
  EXPECT_NE(Run("/model nope/x").find("qvl code cannot use"), std::string::npos);
  EXPECT_EQ(s_.ModelName, "compatible/other");
}

}  // namespace
}  // namespace qvl::slash

namespace qvl::slash {
namespace {

// A gate that answers every question with a fixed answer.
class Answers : public gate::Gate, public gate::Asker {
 public:
  explicit Answers(bool yes) : yes_(yes) {}
  Result<bool> Confirm(const gate::Action&) override { return yes_; }
  Result<bool> Ask(std::string_view q) override {
    asked.emplace_back(q);
    return yes_;
  }
  std::vector<std::string> asked;

 private:
  bool yes_;
};

TEST_F(SlashTest, PlanRunsOnTheSideAndIsPinned) {
  EXPECT_EQ(Run("/plan"), "  /plan takes a task: /plan add a --json flag to qvl lanes\n");
  Answers no(false);
  s_.Gate = &no;
  // The planner is a facade model that this machine cannot reach.
  const std::string shut = Run("/plan rename it");
  EXPECT_NE(shut.find("/plan needs anthropic/claude-fable-5-1, and that road is shut: "), std::string::npos) << shut;
  EXPECT_TRUE(model_.Requests().empty());
}

TEST_F(SlashTest, VerifyWithoutAChange) {
  EXPECT_EQ(Run("/verify").rfind("could not read the change: ", 0), 0u);  // not a repository
  ASSERT_TRUE(tools::Find(s_.Tools, "run_command")->Call(Context::Background(), repo_.path(), R"({"command":"git init -q"})"));
  EXPECT_EQ(Run("/verify"), "  nothing to verify: the working tree has no change against HEAD\n");
}

TEST(Slash, PinnedPlanTravelsInTheSystemMessage) {
  session::Session s;
  s.Root = "/r";
  s.PinnedPlan = "1. do it";
  EXPECT_NE(s.SystemMessage().JoinedText().find("\n\nThe agreed plan:\n1. do it"), std::string::npos);
  s.Fresh();
  EXPECT_TRUE(s.PinnedPlan.empty());
}

}  // namespace
}  // namespace qvl::slash
