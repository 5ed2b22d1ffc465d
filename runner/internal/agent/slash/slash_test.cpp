/*
 * Sends command lines through `Dispatch` to a session attached to a scripted chat model, and
 * compares the printed answers, often to the byte. `SlashTest` holds the session and its temporary
 * folders; `StatusTest` adds a savers ledger of its own. A reply has to be pushed to the script
 * before the turn that uses it. Within a test the session lives on from one command to the next,
 * so the order of the calls is part of what is tested.
 */
#include "runner/internal/agent/slash/slash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "platform/base/files.hpp"
#include "runner/internal/models/ai/ai.hpp"
#include "platform/term/words.hpp"
#include "runner/internal/foundation/savers/savers.hpp"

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
  // The refused lines have a second character that is missing, a digit, a blank or a byte beyond
  // ASCII, or they do not start with a slash. Outer blanks and upper case do no harm.
  const Case cases[] = {{"/help", true}, {"/?", true},  {"  /HELP  ", true}, {"/Quit", true}, {"/", false},
                        {"/1", false},   {"/ x", false}, {"/\u00e9", false},   {"hello", false}, {"x/help", false}};
  for (const auto& c : cases) EXPECT_EQ(IsCommand(c.line), c.command) << c.line;
}

// Members are destroyed in reverse order, so the session goes before the road, the scripted model
// and the folders it was attached to.
class SlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session::testing::Attach(s_, model_, road_, repo_.path());
    // A writer apart from the one in `Run`, so what the session prints here does not mix with a
    // command's answer.
    s_.Out = &out_;
  }
  // Returns only what the command wrote and expects it to be handled; a line that is no command
  // has to go to `Dispatch` directly.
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

// The steps build on each other: nothing is spent before the turn, one request after it, and
// nothing again after /new.
TEST_F(SlashTest, CommandsAnswer) {
  bool quit = false;
  EXPECT_EQ(Run("/EXIT", &quit), "");
  EXPECT_TRUE(quit);
  EXPECT_EQ(Run("/cost"), "  nothing spent yet in this conversation\n");
  // The 120 and 30 are the tokens in and out that /cost reports below. The reply has no cache
  // figures, so no line on cached input appears.
  model_.Push(session::testing::Say("hi", 120, 30));
  ASSERT_TRUE(s_.Turn(Context::Background(), "hello"));
  EXPECT_EQ(Run("/cost"),
            "  1 requests \u00b7 120 tokens in \u00b7 30 tokens out\n"
            "  what that costs depends on the lane; the wallet counts it in the AI Console\n");
  EXPECT_EQ(Run("/exi"), "there is no /exi. Did you mean /exit?\n");
  EXPECT_EQ(Run("/zzzzzz"), "there is no /zzzzzz. /help lists what there is.\n");
  EXPECT_EQ(Run("/why"), "  /why takes a path: /why internal/qvlcode/gate.go\n");
  EXPECT_EQ(Run("/version 9"), "  /version takes the id of a turn in this conversation\n");
  // The one turn taken above has the id 1 and is where the conversation stands.
  EXPECT_EQ(Run("/version 1"), "\u00b7 already at turn 1\n");
  EXPECT_NE(Run("/help").find("  repository " + repo_.path() + "\n"), std::string::npos);
  EXPECT_NE(Run("/tools").find("y/n edit_file"), std::string::npos);
  EXPECT_EQ(Run("/resume"), "  conversations are not kept on this machine\n");
  EXPECT_EQ(Run("/compact"), "only 2 messages so far \u2014 there is nothing worth folding yet\n");
  EXPECT_EQ(Run("/new"), "\u00b7 fresh conversation in " + repo_.path() + "\n");
  EXPECT_EQ(Run("/cost"), "  nothing spent yet in this conversation\n");
  // The window is not known here, so the line ends without a share left, and "local ?" shows that
  // no command has looked at the lanes yet.
  EXPECT_EQ(StatusLine(s_), "m \u00b7 cache 0% \u00b7 map off \u00b7 mcp 0/0 \u00b7 local ?");
  term::StringWriter none;
  EXPECT_FALSE(Dispatch(Context::Background(), s_, "/1", none).handled);
}

TEST(Slash, TheWorkingCopysNameIsShownWithItsControls) {
  // The folder's name came with the copy (an archive, a clone).
  testutil::TempHome home;
  testutil::TempDir top;
  // The folder's name holds an escape byte and the sequence that clears a terminal's screen;
  // `shown` is the same path with that byte spelled out as "\e".
  const std::string root = top.sub("a\x1b[2Jb");
  ASSERT_TRUE(base::MkdirAll(root));
  const std::string logs = top.sub("logs");
  ASSERT_TRUE(base::MkdirAll(logs));
  session::testing::ChatScript model;
  std::unique_ptr<roads::ChatModel> road;
  session::Session s;
  session::testing::Attach(s, model, road, root);
  term::StringWriter sink;
  s.Out = &sink;
  const std::string shown = top.sub("a\\e[2Jb");
  // Checks each answer for a raw escape byte, on top of what the caller compares.
  const auto run = [&](std::string_view line) {
    term::StringWriter out;
    EXPECT_TRUE(Dispatch(Context::Background(), s, line, out).handled) << line;
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << line << ": " << out.str();
    return out.str();
  };
  EXPECT_NE(run("/help").find("  repository " + shown + "\n"), std::string::npos);
  EXPECT_EQ(run("/new"), "\u00b7 fresh conversation in " + shown + "\n");
  // Set only now, because /resume without a log folder stops at an earlier line that does not show
  // the root.
  s.LogDir = logs;
  EXPECT_EQ(run("/resume"), "  no earlier conversation in " + shown + "\n");
}

TEST_F(SlashTest, ModelMovesTheConversation) {
  model_.Push(session::testing::Say("hi"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "hello"));
  // Lets `roads::Open` build the new road against the scripted model's server.
  s_.BaseURL = model_.URL();
  const std::string moved = Run("/model compatible/other");
  EXPECT_NE(moved.find("\u00b7 now compatible/other "), std::string::npos) << moved;
  // One turn gives three messages here, not two, as the system message is counted with the
  // question and the reply.
  EXPECT_NE(moved.find(" \u00b7 3 earlier messages came with you\n"), std::string::npos) << moved;
  EXPECT_EQ(s_.ModelName, "compatible/other");
  // A name that cannot be opened prints an error and leaves the model chosen before in place.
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
  // `ConfirmSpend` finds this interface first, so its questions arrive here and not in `Confirm`.
  Result<bool> Ask(std::string_view q) override {
    asked.emplace_back(q);
    return yes_;
  }
  std::vector<std::string> asked;

 private:
  bool yes_;
};

// The road fails before the gate is asked, so the answer "no" plays no part, and the scripted
// model must have seen no request. The planner's name is written out below and has to follow the
// registry's default.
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
  // `rfind` with position 0 can match only at the start, which makes it a test for a prefix.
  EXPECT_EQ(Run("/verify").rfind("could not read the change: ", 0), 0u);  // not a repository
  // A repository without a commit has no HEAD to compare with, so this also covers the plain diff
  // that /verify falls back on.
  ASSERT_TRUE(tools::Find(s_.Tools, "run_command")->Call(Context::Background(), repo_.path(), R"({"command":"git init -q"})"));
  EXPECT_EQ(Run("/verify"), "  nothing to verify: the working tree has no change against HEAD\n");
}

// Needs no model: the system message is built from the fields, and `Fresh` has to drop the plan
// with the conversation.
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

namespace qvl::slash {
namespace {

// The status head a session on this fixture always prints: its model, where
// it runs, and the roles of the side models.
std::string Head(const session::Session& s) {
  auto reg = ai::Models();
  EXPECT_TRUE(reg);
  // The side models are read from the registry, so a new default does not break the tests that
  // start with this head.
  return "  model   compatible/m " + roads::Where(s.Model) + "\n  roles   plan and verify on " +
         term::ShortModel(reg->Defaults.Planner) + " \u00b7 folds on " +
         term::ShortModel(reg->Defaults.Tiers["anthropic"].Balanced) + "\n";
}

// Gives the session a registry on a ledger in a temporary folder, so the savers figures come from
// what the test saved and not from the default registry.
class StatusTest : public SlashTest {
 protected:
  void SetUp() override {
    // The override replaces the base's setup, so it has to be called by hand, and first, to attach
    // the session that is changed below.
    SlashTest::SetUp();
    reg_.SaversPath = ledger_.sub("savers.jsonl");
    s_.Registry = &reg_;
    s_.Project = "proj";
  }
  // Appends one event to the ledger. It returns nothing, which the fatal assertion at its end
  // requires.
  void Save(const std::string& project, int64_t saved) {
    savers::FileLedger l(reg_.SaversPath);
    savers::Event e;
    e.Saver = "compact";
    e.Project = project;
    e.Spent = 10;
    e.Saved = saved;
    ASSERT_TRUE(l.Append(e));
  }
  // Builds the expected text with the same calls as the command, so a comparison with it proves
  // that the right report is printed, not what the report says.
  static std::string Report(const savers::Registry& reg, const std::string& project) {
    auto rep = reg.Report(project, "7d");
    EXPECT_TRUE(rep) << rep.error().Message();
    std::ostringstream o;
    savers::Print(o, *rep);
    return o.str();
  }
  testutil::TempDir ledger_;
  savers::Registry reg_;
};

TEST_F(StatusTest, BeforeAnyRequest) {
  // The switch wins over the list: two servers are named, yet only their number is printed.
  s_.McpOff = true;
  s_.McpServers = {"a", "b"};
  const std::string got = Run("/status");
  EXPECT_EQ(got, Head(s_) +
                     "  cache   nothing spent yet in this conversation\n"
                     "  map     off\n"
                     "  mcp     off (--no-mcp), 2 servers in .mcp.json not borrowed\n"
                     "\n" +
                     Report(reg_, "proj"));
}

// Covers the lines that depend on state: plan, cache, window and the servers one by one. The
// expected plan is squeezed but not passed through the visible filter, so its text must hold
// nothing that filter would change.
TEST_F(StatusTest, AfterATurnWithAPlanAWindowAndServers) {
  model_.Push(session::testing::Say("hi", 200, 30));
  ASSERT_TRUE(s_.Turn(Context::Background(), "hello"));
  s_.PinnedPlan = "1. rename foo\n2. run the tests";
  s_.Window = 1000;
  s_.McpServers = {"docs", "fake"};
  s_.McpStarted = {"fake"};
  Save("proj", 4000);
  // Measured rather than written out, since the estimate depends on the whole conversation.
  const std::string used = std::to_string(session::ConvoTokens(s_.Conversation()));
  EXPECT_EQ(Run("/status"), Head(s_) +
                                "  plan    pinned (" + term::Squeeze(s_.PinnedPlan, 60) + ")\n"
                                "  cache   0 of 200 input (0%) \u00b7 cache writes 0 \u00b7 1 requests\n"
                                "  map     off\n"
                                "  window  1000 tokens, ~" + used + " used\n"
                                "  mcp     docs not started \u00b7 fake started\n"
                                "\n" +
                                Report(reg_, "proj"));
  // Starts at "mcp" to leave out the items before it. One of the two servers has started, which
  // gives 1/2, and the share left uses the same whole-number division as the code.
  EXPECT_EQ(StatusLine(s_).substr(StatusLine(s_).find("mcp")), "mcp 1/2 \u00b7 local ? \u00b7 " +
                                                                  std::to_string(100 - std::stoi(used) * 100 / 1000) +
                                                                  "% left");
  s_.McpServers.clear();
  s_.McpStarted.clear();
  EXPECT_NE(Run("/status").find("  mcp     no servers in .mcp.json\n"), std::string::npos);
}

TEST_F(StatusTest, AnUnreadableLedgerIsOneLineAndTheRestStillPrints) {
  // Reading a folder as a ledger fails, and that is the error wanted here.
  reg_.SaversPath = ledger_.path();  // a folder, not a ledger
  const std::string got = Run("/status");
  const std::string head = Head(s_) + "  cache   nothing spent yet in this conversation\n";
  ASSERT_EQ(got.rfind(head, 0), 0u) << got;
  // The first empty line parts the status from the savers, so what follows it must be the one
  // error line with a single newline.
  const size_t blank = got.find("\n\n");
  ASSERT_NE(blank, std::string::npos) << got;
  const std::string tail = got.substr(blank + 2);
  EXPECT_EQ(tail.rfind("  savers: ", 0), 0u) << tail;
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 1) << tail;
}

TEST_F(StatusTest, SaversReportsTheProjectThenTheMachine) {
  Save("proj", 4000);
  Save("other", 1000);
  const std::string project = Report(reg_, "proj");
  const std::string machine = Report(reg_, "");
  // If the two reports were equal, the comparison of /savers below could not tell whether they
  // came in the right order.
  ASSERT_NE(project, machine);
  EXPECT_NE(project.find("saved " + savers::Short(4000) + "\n"), std::string::npos) << project;
  // The machine's report adds up both projects: 4000 and 1000 make 5000.
  EXPECT_NE(machine.find("saved " + savers::Short(5000) + "\n"), std::string::npos) << machine;
  EXPECT_EQ(Run("/savers"), project + "\n" + machine);
  // Without a project name the folder's last element is the project.
  s_.Project.clear();
  EXPECT_EQ(Run("/savers").rfind("context savers, last 7d, project " + base::Base(repo_.path()) + "\n", 0), 0u);
}

// Sets the flag directly, so the three words are tested without looking at any lane.
TEST_F(StatusTest, TheLocalFlagInTheStatusLine) {
  struct Case {
    std::optional<bool> local;
    const char* word;
  };
  for (const Case& c : {Case{std::nullopt, "local ?"}, Case{true, "local on"}, Case{false, "local off"}}) {
    s_.Local = c.local;
    EXPECT_NE(StatusLine(s_).find(std::string(" \u00b7 ") + c.word), std::string::npos) << c.word;
  }
}

}  // namespace
}  // namespace qvl::slash

namespace qvl::slash {
namespace {

TEST_F(SlashTest, ModelReadsTheLocalLaneIntoTheLocalFlag) {
  s_.BaseURL = model_.URL();
  struct Case {
    std::string local_url;
    bool open;
    const char* row;
  };
  // The scripted server answers and counts as open; on port 1 of this machine no server is
  // expected, so that lane is shut. The rows mark the two with "+" and "·".
  const Case cases[] = {{model_.URL(), true, "  + local/       "}, {"http://127.0.0.1:1/v1", false, "  \u00b7 local/       "}};
  for (const auto& c : cases) {
    testutil::ScopedEnv env;
    env.Set("LOCAL_LLM_URL", c.local_url);
    // Cleared before each command, so the value checked after it can only come from that command:
    // first the move to a model, then the plain listing.
    s_.Local.reset();
    (void)Run("/model compatible/other");
    EXPECT_EQ(s_.Local, std::optional<bool>(c.open)) << c.local_url;
    s_.Local.reset();
    const std::string listed = Run("/model");
    EXPECT_EQ(s_.Local, std::optional<bool>(c.open)) << c.local_url;
    EXPECT_EQ(listed.rfind("  now compatible/other " + roads::Where(s_.Model) + "\n", 0), 0u) << listed;
    EXPECT_NE(listed.find(c.row), std::string::npos) << listed;
    EXPECT_NE(listed.find("compatible/  "), std::string::npos) << listed;
    EXPECT_NE(listed.find("  <- this conversation\n"), std::string::npos) << listed;
    EXPECT_TRUE(listed.ends_with("  /model <prefix>/<name> moves this conversation, history and all\n")) << listed;
  }
}

}  // namespace
}  // namespace qvl::slash
