/*
 * Drives a Session turn by turn against a scripted chat server and checks what reaches the model,
 * the terminal, the repository files and the transcript. A test queues replies with model_.Push
 * before it calls Turn or Compact, because a request that reaches the server takes the next reply
 * in the queue. Afterwards it reads the requests back from model_, the screen text from the writer
 * and the records from the log file. Fixed gates, an in-memory ledger and test roads take the
 * place of a person's answer, the savings book and a paid model. Other tests call the text helpers
 * and the fold threshold directly, without a session.
 */
#include "runner/internal/agent/session/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/agent/session/chat_script_test.hpp"
#include "runner/internal/agent/session/text.hpp"
#include "runner/internal/foundation/savers/test_support.hpp"
#include "runner/internal/models/claude/claude.hpp"
#include "runner/internal/models/claude/test_support.hpp"
#include "runner/internal/models/roads/roads.hpp"
#include "runner/internal/models/spare/spare.hpp"

namespace qvl::session {
namespace {

using testing::Answer;
using testing::Ask;
using testing::Refuse;
using testing::Say;
using testing::ChatScript;

// A gate with fixed answers, counting the questions.
class FixedGate : public gate::Gate {
 public:
  explicit FixedGate(bool yes) : yes_(yes) {}
  // Keeps the action before answering, so a test can check both how often the gate was asked and
  // what it was asked about.
  Result<bool> Confirm(const gate::Action& a) override {
    asked.push_back(a);
    return yes_;
  }
  std::vector<gate::Action> asked;

 private:
  bool yes_;
};

// Gives each test a fresh repository with a two-line a.txt, its own log directory and a gate that
// says yes. Tests that need a refusal or another road replace the pointer in s_ after SetUp has
// run.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::WriteFileAtomic(repo_.sub("a.txt"), "alpha\nbeta\n"));
    testing::Attach(s_, model_, road_, repo_.path());
    s_.Gate = &gate_;
    s_.Out = &out_;
    s_.LogDir = logs_.path();
  }
  // Reads the transcript back from disk, so it sees what was really written and not the session's
  // own state. Before the first real turn there is no log, and the result is empty.
  std::vector<base::Json> Records() {
    std::vector<base::Json> out;
    if (!s_.Log) return out;
    auto text = base::ReadFile(s_.Log->Path());
    for (const auto& l : base::Split(*text, "\n")) {
      // The text after the last newline is an empty piece that does not parse, so it is dropped
      // here. A damaged line would be dropped too and show up as a missing kind in the comparison.
      if (auto j = base::Unmarshal(l)) out.push_back(*j);
    }
    return out;
  }
  // Flattens the records to one string, so that a single comparison checks both which records
  // exist and their order. Gate records also carry their answer, as in
  // "tool_call,gate=no,assistant".
  static std::string Kinds(const std::vector<base::Json>& recs) {
    std::vector<std::string> k;
    for (const auto& r : recs) k.push_back(r["kind"].as_string() + (r.contains("text") && r["kind"].as_string() == "gate" ? "=" + r["text"].as_string() : ""));
    return base::Join(k, ",");
  }
  testutil::TempHome home_;
  testutil::TempDir repo_, logs_;
  ChatScript model_;
  std::unique_ptr<roads::ChatModel> road_;
  FixedGate gate_{true};
  term::StringWriter out_;
  // Declared last so that it is destroyed first: it holds plain pointers to gate_ and out_, which
  // have to outlive it.
  Session s_;
};

// Three replies make three rounds: a read, an edit and a closing text. The prompt has spaces
// around it to show that both the model and the transcript header get it trimmed.
TEST_F(SessionTest, ReadThenEditThenAnswer) {
  const std::string edit = base::Marshal(base::Json{
      {"path", "a.txt"}, {"blocks", "<<<<<<< SEARCH\nbeta\n=======\nBETA\n>>>>>>> REPLACE"}});
  model_.Push(Ask({{"c1", "read_file", R"({"path":"a.txt"})"}}, "let me look"));
  model_.Push(Ask({{"c2", "edit_file", edit}}));
  model_.Push(Say("changed beta", 30, 7));
  ASSERT_TRUE(s_.Turn(Context::Background(), "  shout beta  "));
  EXPECT_EQ(*base::ReadFile(repo_.sub("a.txt")), "alpha\nBETA\n");
  // One question for two tool calls: the read runs without asking, and the edit does not.
  ASSERT_EQ(gate_.asked.size(), 1u);
  EXPECT_EQ(gate_.asked[0].Path, "a.txt (+1 \u22121)");
  EXPECT_EQ(s_.Rounds(), 3);
  // The totals add up over the rounds of the turn. The last reply brings 30 in and 7 out, so the
  // two tool rounds account for the other 20 and 10.
  EXPECT_EQ(s_.InTokens(), 50);
  EXPECT_EQ(s_.OutTokens(), 17);
  EXPECT_EQ(LastAssistantText(s_.Conversation()), "changed beta");

  // What the model saw: system prompt first, the read's result in round 2.
  auto reqs = model_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["messages"][0]["role"].as_string(), "system");
  EXPECT_EQ(reqs[0]["messages"][1]["content"].as_string(), "shout beta");
  EXPECT_EQ(reqs[0]["tools"].size(), 15u);
  // Messages here are system, user, assistant with the call, then the tool's result at index 3.
  // The next round adds another call and result, which puts the edit's result at index 5.
  const auto& tool_msg = reqs[1]["messages"][3];
  EXPECT_EQ(tool_msg["role"].as_string(), "tool");
  // The file ends in a newline, so the reader counts an empty third line, which is why it says 3
  // and ends in two newlines.
  EXPECT_EQ(tool_msg["content"].as_string(), "a.txt (lines 1-3 of 3)\nalpha\nbeta\n\n");
  EXPECT_EQ(reqs[2]["messages"][5]["content"].as_string(), "wrote a.txt (+1 \u22121)\n");

  auto recs = Records();
  // Only one assistant record stands before the final one, because the second request for a tool
  // came without any text. The gate's answer lies between the edit's call and its result.
  EXPECT_EQ(Kinds(recs), "header,turn,user,assistant,tool_call,tool_result,tool_call,gate=yes,tool_result,assistant");
  EXPECT_EQ(recs[0]["text"].as_string(), "shout beta");
  EXPECT_EQ(recs[0]["args"]["model"].as_string(), "compatible/m");
  EXPECT_TRUE(recs[4]["args"].is_object());
  EXPECT_EQ(s_.Turns()->Get(1)->effects, 1);
  EXPECT_NE(out_.str().find("read_file a.txt\n"), std::string::npos);
}

// A refusal does not end the turn. It goes back as the tool's result, the model gets another round
// to respond, and the file stays as it was. The transcript shows gate=no with no tool_result after
// it.
TEST_F(SessionTest, RefusedEditIsToldToTheModel) {
  FixedGate no(false);
  s_.Gate = &no;
  const std::string edit = base::Marshal(base::Json{
      {"path", "a.txt"}, {"blocks", "<<<<<<< SEARCH\nbeta\n=======\nX\n>>>>>>> REPLACE"}});
  model_.Push(Ask({{"c1", "edit_file", edit}}));
  model_.Push(Say("ok, not changing it"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "change it"));
  EXPECT_EQ(*base::ReadFile(repo_.sub("a.txt")), "alpha\nbeta\n");
  auto reqs = model_.Requests();
  EXPECT_EQ(reqs[1]["messages"][3]["content"].as_string().rfind("the person said no.", 0), 0u);
  EXPECT_EQ(Kinds(Records()), "header,turn,user,tool_call,gate=no,assistant");
}

// The person stops the turn while the gate is deciding, and the gate (a
// rule or a judge that allows without asking) still says yes: nothing is
// changed after the stop.
TEST_F(SessionTest, AYesThatComesAfterTheStopRunsNothing) {
  // The gate cancels the same context that the turn runs on, so the stop lands after the question
  // was put and before its yes is returned. That forces a check of the context between the answer
  // and the tool.
  auto [ctx, cancel] = WithCancel(Context::Background());
  struct StopThenYes : gate::Gate {
    std::function<void()> stop;
    Result<bool> Confirm(const gate::Action&) override {
      stop();
      return true;
    }
  } gate;
  gate.stop = cancel;
  s_.Gate = &gate;
  const std::string edit = base::Marshal(base::Json{
      {"path", "a.txt"}, {"blocks", "<<<<<<< SEARCH\nbeta\n=======\nX\n>>>>>>> REPLACE"}});
  model_.Push(Ask({{"c1", "edit_file", edit}}));
  // This reply should stay unused. It is queued so that a turn which wrongly went on would find an
  // answer and return success, failing the check below.
  model_.Push(Say("done"));
  EXPECT_FALSE(s_.Turn(ctx, "change it"));
  EXPECT_EQ(*base::ReadFile(repo_.sub("a.txt")), "alpha\nbeta\n");
  const auto& convo = s_.Conversation();
  ASSERT_FALSE(convo.empty());
  ASSERT_FALSE(convo.back().Content.empty());
  // The call still gets a result in the conversation, marked as an error, so no tool call is left
  // unanswered in the history that a later request would send.
  EXPECT_EQ(convo.back().Content[0].Content, "not run: the person interrupted the turn");
  EXPECT_TRUE(convo.back().Content[0].IsError);
  // The yes is recorded although nothing ran; the missing tool_result is what tells the two apart.
  EXPECT_EQ(Kinds(Records()), "header,turn,user,tool_call,gate=yes");
}

// Two bad calls in one reply both get an answer, in the order they were made, at indexes 3 and 4.
// Neither fails the turn: the model reads the errors and replies in the next round.
TEST_F(SessionTest, UnknownToolAndJailRefusal) {
  model_.Push(Ask({{"c1", "nope", "{}"}, {"c2", "read_file", R"({"path":"../../etc/passwd"})"}}));
  model_.Push(Say("sorry"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "go"));
  auto msgs = model_.Requests()[1]["messages"];
  EXPECT_EQ(msgs[3]["content"].as_string().rfind("there is no tool called \"nope\". The tools are: repo_map, ", 0), 0u);
  EXPECT_EQ(msgs[4]["content"].as_string(), "path leaves the repository: \"../../etc/passwd\"");
}

TEST_F(SessionTest, CeilingOfToolRounds) {
  // The calls of the first twelve replies are carried out. The thirteenth reply asks for one more,
  // which is over the ceiling, so that call is answered with a refusal and no fourteenth request
  // is sent.
  for (int i = 0; i < 13; ++i) model_.Push(Ask({{"c" + std::to_string(i), "list_dir", R"({"path":""})"}}));
  ASSERT_TRUE(s_.Turn(Context::Background(), "loop"));
  EXPECT_EQ(model_.Requests().size(), 13u);
  const auto& last = s_.Conversation().back();
  ASSERT_EQ(last.Content.size(), 1u);
  EXPECT_EQ(last.Content[0].Content, "not run: this turn reached its ceiling of tool rounds and stopped");
  EXPECT_NE(out_.str().find("stopped after 12 rounds of tools"), std::string::npos);
}

// A server error comes back as the error of Turn with the message taken out of the JSON body. It
// also leaves an error record and a failed turn, so the transcript shows how the turn ended.
TEST_F(SessionTest, FailedRequestEndsTheTurnAndIsRecorded) {
  model_.Push(Refuse(500, "{\"error\":\"overloaded\"}"));
  auto r = s_.Turn(Context::Background(), "hi");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("answered 500: overloaded"), std::string::npos);
  EXPECT_EQ(Kinds(Records()), "header,turn,user,error");
  EXPECT_EQ(s_.Turns()->Get(1)->state, "failed");
  // The prompt stays in the conversation.
  EXPECT_EQ(s_.Conversation().back().JoinedText(), "hi");
}

TEST_F(SessionTest, BlankPromptDoesNothingAndControlCharactersAreShownSafely) {
  ASSERT_TRUE(s_.Turn(Context::Background(), "  \n "));
  EXPECT_TRUE(model_.Requests().empty());
  // The log is opened by the first turn that has something to say, so a blank prompt leaves no
  // file behind.
  EXPECT_EQ(s_.Log, nullptr);
  model_.Push(Say("red \x1b[31mtext\x07"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "hi"));
  // The escape sequence from the model is printed as visible text, so it cannot change the
  // terminal's colours or ring its bell.
  EXPECT_EQ(out_.str(), "red \\e[31mtext\\x07\n");
}

TEST(Text, BriefSummariseClipFrame) {
  // Keys are sorted, so the order in the JSON does not matter, and runs of spaces and the newline
  // in the command shrink to single spaces.
  EXPECT_EQ(Brief(R"({"why":"to see","command":"ls  -la\n"})"), "command: ls -la \u00b7 why: to see");
  // "line" sorts before "path", yet the path leads and loses its label.
  EXPECT_EQ(Brief(R"({"line":3,"path":"a.go"})"), "a.go \u00b7 line: 3");
  EXPECT_EQ(Brief(R"({"query":"x"})"), "x");
  EXPECT_EQ(Brief("{}"), "");
  EXPECT_EQ(Brief("not json"), "");
  EXPECT_EQ(Brief("[1,2]"), "[1,2]");
  // A right-to-left override in a command would draw what follows it
  // reversed on the line that tells the person what runs.
  EXPECT_EQ(Brief(R"({"command":"rm -rf ~/x \u202e# nwod gnikaerb"})"), "rm -rf ~/x \\u202e# nwod gnikaerb");
  EXPECT_EQ(Summarise(""), "(nothing)");
  // The closing newline is cut before counting, so three lines give 3 and not 4.
  EXPECT_EQ(Summarise("a\nb\nc\n"), "3 lines");
  EXPECT_EQ(Summarise("one line\n"), "one line");
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\n";
  const std::string f = ClipFrame(twenty, 12);
  // Twenty lines cut to twelve leave out the first 8, and the note about them is an extra line on
  // top of the twelve.
  EXPECT_EQ(f.substr(0, f.find('\n')), "  (\u2026 8 earlier lines)");
  EXPECT_EQ(f.substr(f.rfind('\n') + 1), "  line 20");
  EXPECT_EQ(SystemPrompt("/r").substr(0, 72), "You are `qvl code`, a coding agent running in a terminal inside Quorvel.");
  EXPECT_EQ(base::Split(SystemPrompt("/r"), "\n").size(), 21u);
}

}  // namespace
}  // namespace qvl::session

namespace qvl::session {
namespace {

// Folding starts strictly above the limit: with a window of 1000 tokens, 700 does not fold and 701
// does. A window of 0 stands for an unknown size and uses a fixed limit of 89600.
TEST(Fold, Thresholds) {
  EXPECT_FALSE(ShouldFold(89600, 0));
  EXPECT_TRUE(ShouldFold(89601, 0));
  EXPECT_FALSE(ShouldFold(700, 1000));
  EXPECT_TRUE(ShouldFold(701, 1000));
  // Four bytes count as one token, rounded down: 358403 bytes give 89600, which is on the limit,
  // and one more byte gives 89601, which is over it.
  std::vector<message::Message> m = {message::Message::Text("user", std::string(358403, 'x'))};
  EXPECT_FALSE(ShouldFold(ConvoTokens(m), 0));
  m[0].Content[0].Text += "x";
  EXPECT_TRUE(ShouldFold(ConvoTokens(m), 0));
}

// The system prompt is not counted, so three turns make 6 messages, too few, and the fourth turn
// makes the required 8. The fold then replaces the oldest 4 with one summary.
TEST_F(SessionTest, CompactNeedsEightMessagesAndKeepsTheLastFour) {
  for (int i = 0; i < 3; ++i) model_.Push(Say("answer " + std::to_string(i)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s_.Turn(Context::Background(), "q" + std::to_string(i)));
  // system + 6 messages
  auto r = s_.Compact(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "only 6 messages so far \u2014 there is nothing worth folding yet");
  model_.Push(Say("answer 3"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "q3"));
  model_.Push(Say("  the summary  "));
  ASSERT_TRUE(s_.Compact(Context::Background()));
  const auto& c = s_.Conversation();
  // Six entries: the system prompt, the summary and the last four messages as they were. The
  // summary is trimmed before it is put in.
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0].Role, "system");
  EXPECT_EQ(c[1].JoinedText(), "Earlier in this conversation, summarised: the summary");
  EXPECT_EQ(c[2].JoinedText(), "q2");
  EXPECT_EQ(c[5].JoinedText(), "answer 3");
  EXPECT_NE(out_.str().find("\u00b7 folded 4 earlier messages into a summary\n"), std::string::npos);
  auto req = model_.Requests().back();
  // The part to fold is sent as one plain transcript in a single message, and without tools, so
  // the model can only answer with text.
  EXPECT_EQ(req["messages"][1]["content"].as_string(), "user: q0\nassistant: answer 0\nuser: q1\nassistant: answer 1\n");
  EXPECT_FALSE(req.contains("tools"));
}

// Closes one session and lets a second one pick up its file. Closing comes first so that the whole
// transcript is on disk before Adopt reads it.
TEST_F(SessionTest, TurnsAreRecordedAndAConversationIsAdopted) {
  model_.Push(Say("one"));
  model_.Push(Say("two"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "first"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "second"));
  auto recs = Records();
  EXPECT_EQ(Kinds(recs), "header,turn,user,assistant,turn,user,assistant");
  EXPECT_EQ(base::Marshal(recs[4]["args"]), "{\"id\":2,\"parent\":1}");
  const std::string path = s_.Log->Path();
  ASSERT_TRUE(s_.Close());

  Session again;
  again.Root = repo_.path();
  again.Model = road_.get();
  again.Gate = &gate_;
  again.Out = &out_;
  ASSERT_TRUE(again.Adopt(path));
  // Two turns give four messages; the system prompt is not among them. The next request carries
  // six: the system prompt, these four and the new prompt.
  ASSERT_EQ(again.Conversation().size(), 4u);
  EXPECT_EQ(again.Conversation()[3].JoinedText(), "two");
  model_.Push(Say("three"));
  ASSERT_TRUE(again.Turn(Context::Background(), "third"));
  // The model saw the earlier texts; the file gained the new turn, no new header.
  auto msgs = model_.Requests().back()["messages"];
  EXPECT_EQ(msgs.size(), 6u);
  ASSERT_TRUE(again.Close());
  auto text = base::ReadFile(path);
  // Seven records from the first session plus turn, user and assistant from the adopted one. The
  // new turn continues the numbering, with id 3 and parent 2.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 10);
  EXPECT_EQ(text->find("\"kind\":\"header\"", text->find("\"kind\":\"header\"") + 1), std::string::npos);
  EXPECT_NE(text->find("{\"id\":3,\"parent\":2}"), std::string::npos);
  EXPECT_FALSE(again.Adopt(logs_.sub("missing.jsonl")));
}

}  // namespace
}  // namespace qvl::session

namespace qvl::session {
namespace {

// When the fold model cannot be opened, the session's own model writes the summary and a line says
// why. That line quotes just the first sentence of the error, so the advice about the key is left
// out.
TEST_F(SessionTest, FoldOnTheBalancedModelOrSayWhyNot) {
  s_.FoldModel = "anthropic/claude-sonnet-5";
  s_.OpenModel = [](const std::string&) -> Result<std::unique_ptr<message::Model>> {
    return Fail(Error("no key here. Put one in QUORVEL_LLM_KEY"));
  };
  for (int i = 0; i < 4; ++i) model_.Push(Say("a" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s_.Turn(Context::Background(), "q" + std::to_string(i)));
  model_.Push(Say("summary"));
  ASSERT_TRUE(s_.Compact(Context::Background()));
  EXPECT_NE(out_.str().find("\u00b7 folding on m: claude-sonnet-5 is not open here (no key here.)\n"), std::string::npos)
      << out_.str();
  // A session already on the balanced model writes its own summaries.
  s_.ModelName = "anthropic/claude-sonnet-5";
  int opened = 0;
  s_.OpenModel = [&](const std::string&) -> Result<std::unique_ptr<message::Model>> {
    ++opened;
    return Fail(Error("x"));
  };
  // The first fold left the summary and four messages, so two more turns are needed to reach the
  // minimum of eight again.
  for (int i = 0; i < 2; ++i) model_.Push(Say("b"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(s_.Turn(Context::Background(), "again"));
  model_.Push(Say("summary two"));
  ASSERT_TRUE(s_.Compact(Context::Background()));
  // The fold model and the session's model are now the same, so the opener must not be called at
  // all.
  EXPECT_EQ(opened, 0);
}

}  // namespace
}  // namespace qvl::session

namespace qvl::session {
namespace {

using MemLedger = savers::testing::MemoryLedger;

// The four folded messages hold 2 + 400 + 2 + 400 = 804 bytes, or 201 tokens. The summary "short"
// has 5 bytes, or 1 token, so 200 tokens are booked as saved and 1 as spent.
TEST_F(SessionTest, SavingsOfAFoldAreRecorded) {
  MemLedger ledger;
  s_.Savers = &ledger;
  s_.Project = "proj";
  for (int i = 0; i < 4; ++i) model_.Push(Say(std::string(400, 'a')));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s_.Turn(Context::Background(), "q" + std::to_string(i)));
  model_.Push(Say("short"));
  ASSERT_TRUE(s_.Compact(Context::Background()));
  ASSERT_EQ(ledger.events.size(), 1u);
  EXPECT_EQ(ledger.events[0].Saver, "compact");
  EXPECT_EQ(ledger.events[0].Project, "proj");
  EXPECT_EQ(ledger.events[0].Spent, 1);
  EXPECT_EQ(ledger.events[0].Saved, (2 + 400 + 2 + 400) / 4 - 1);
  EXPECT_TRUE(ledger.events[0].Estimated);
}

// The booked figure has to match the one printed under the map, so the test finds it in the
// recorded tool result instead of computing it again.
TEST_F(SessionTest, TheMapBooksItsOwnTokenCount) {
  MemLedger ledger;
  s_.Savers = &ledger;
  s_.Project = "proj";
  ASSERT_TRUE(base::WriteFileAtomic(repo_.sub("go.mod"), "module m\n"));
  model_.Push(Ask({{"c1", "repo_map", R"({"path":"","depth":"pkg"})"}}, "map first"));
  model_.Push(Say("done"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "what is this"));
  ASSERT_EQ(ledger.events.size(), 1u);
  EXPECT_EQ(ledger.events[0].Saver, "repo_map");
  // The token line the tool appends names the figure that was booked.
  std::string text;
  for (const auto& r : Records()) {
    if (r["kind"].as_string() == "tool_result") text = r["text"].as_string();
  }
  EXPECT_NE(text.find("(map: ~" + std::to_string(ledger.events[0].Spent) + " tokens,"), std::string::npos) << text;
  // The recorded text also contains the appended token line, so a quarter of its bytes must come
  // out above the count for the map alone.
  EXPECT_LT(ledger.events[0].Spent, static_cast<int64_t>(text.size() / 4));
}

}  // namespace
}  // namespace qvl::session

namespace qvl::session {
namespace {

// A road nobody pays for: every turn is refused with the facade's
// no-source error.
struct Unpaid : message::Model {
  explicit Unpaid(int* t) : turns(*t) {}
  int& turns;  // outlives the road, which the wrapper drops when it moves
  message::StreamResult Stream(const Context&, const std::vector<message::Message>&,
                               const std::vector<message::ToolDef>&, const message::DeltaFunc&) override {
    ++turns;
    message::StreamResult r;
    r.error = roads::NoSourceFor("anthropic/claude-sonnet-5");
    return r;
  }
};

// The first road refuses, the chain looks for a spare, and the same turn is answered there. The
// callback below updates the session in the middle of that turn.
TEST_F(SessionTest, TheSpareRoadTakesOverTheTurnAndTheConversation) {
  int refused = 0;
  auto unpaid = std::make_unique<Unpaid>(&refused);
  message::Model* local = nullptr;
  spare::SpareFunc find = [&](const Context&) -> Result<spare::SpareRoad> {
    auto road = std::make_unique<roads::ChatModel>(model_.URL(), "", "granite4:tiny-h", false, ratelimit::Client());
    // The raw pointer is taken before the road is moved into the result; it is needed later to
    // check that the session ended up on this very object.
    local = road.get();
    return spare::SpareRoad{std::move(road), "local/granite4:tiny-h"};
  };
  spare::Spared chain(std::move(unpaid), find, [&](const std::string& id, message::Model* now, const Error& cause) {
    // The line names the model that is being left, so it must be built before MovedTo overwrites
    // s_.ModelName.
    const std::string line = spare::MovedLine(s_.ModelName, id, &cause);
    s_.MovedTo(id, now);
    s_.Note(line);
  });
  s_.Model = &chain;
  s_.ModelName = "anthropic/claude-sonnet-5";
  s_.WhereOf = [](message::Model* m) { return roads::Where(m); };
  model_.Push(Say("answered here"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "hello"));

  // The same turn was answered on the local road, after the line.
  const std::string out = out_.str();
  const size_t line = out.find(
      "\u00b7 nobody pays for anthropic/claude-sonnet-5 behind the door, so local/granite4:tiny-h on this machine "
      "answers instead: free and slower. Your own key in QUORVEL_LLM_KEY brings the cloud back\n");
  ASSERT_NE(line, std::string::npos) << out;
  EXPECT_NE(out.find("answered here", line), std::string::npos) << out;
  EXPECT_EQ(session::LastAssistantText(s_.Conversation()), "answered here");

  // The conversation now runs on that road, locally, and the transcript says so.
  EXPECT_EQ(s_.Model, local);
  EXPECT_EQ(s_.ModelName, "local/granite4:tiny-h");
  EXPECT_EQ(s_.Local, std::optional<bool>(true));
  const auto recs = Records();
  std::vector<base::Json> models;
  for (const auto& r : recs) {
    if (r["kind"].as_string() == "model") models.push_back(r);
  }
  ASSERT_EQ(models.size(), 1u) << Kinds(recs);
  EXPECT_EQ(models[0]["name"].as_string(), "local/granite4:tiny-h");
  EXPECT_EQ(models[0]["text"].as_string(), roads::Where(local));
  // Written when the road changed: after the refused request, before the answer.
  EXPECT_NE(Kinds(recs).find("user,model,assistant"), std::string::npos) << Kinds(recs);

  // The next turn goes straight to the local road.
  model_.Push(Say("again"));
  ASSERT_TRUE(s_.Turn(Context::Background(), "more"));
  // Still 1 after two turns: the second one did not try the unpaid road again.
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(session::LastAssistantText(s_.Conversation()), "again");
}

// A move to a cloud model leaves Local unset and does not set it to false. Both the "local/" and
// the "ollama/" prefix count as local.
TEST_F(SessionTest, OnlyAMoveToALocalModelMarksTheConversationLocal) {
  struct Case {
    std::string id;
    std::optional<bool> local;
  };
  const Case cases[] = {{"anthropic/claude-sonnet-5", std::nullopt}, {"local/qwen3:8b", true}, {"ollama/qwen3:8b", true}};
  for (const auto& c : cases) {
    // Cleared for each case, so a value set by an earlier move cannot pass for the result of this
    // one.
    s_.Local.reset();
    s_.MovedTo(c.id, road_.get());
    EXPECT_EQ(s_.Local, c.local) << c.id;
    EXPECT_EQ(s_.ModelName, c.id);
  }
}

// A read-only tool that holds its call open until the road's stream has
// gone on past it: it tells the fake Claude Code it started, then waits
// until the fake says the reader took the text streamed after the start.
class HeldTool : public tools::Tool {
 public:
  HeldTool(std::string started, std::string shown) : started_(std::move(started)), shown_(std::move(shown)) {}
  Result<std::string> Call(const Context&, const std::string&, std::string_view) override {
    // The order matters: the fake is told of the start first and only then awaited, since it
    // streams the later text once it knows that the call is running. A broken pipe becomes a tool
    // error.
    if (!claude::testing::FifoByte(started_, false) || !claude::testing::FifoByte(shown_, true)) {
      return Fail(Error("the fake went away"));
    }
    return std::string("the answer");
  }
  std::string Name() const override { return "look"; }
  message::ToolDef Schema() const override { return {"look", "looks", base::Json{{"type", "object"}}}; }

 private:
  std::string started_, shown_;
};

// Claude Code calls a tool before its announcement is read, so the call
// runs after the announcement wait while the stream goes on: the text
// streamed meanwhile comes after the tool's lines, whole, on the terminal.
TEST(SessionClaude, TextStreamedDuringALateToolCallComesAfterTheToolsLines) {
  // Runs once with the default palette and once with colours, as the order on the terminal must
  // hold for both.
  for (const bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "colour" : "plain");
    testutil::TempDir dir{"late-call-"};
    const std::string started = dir.sub("started"), shown = dir.sub("shown");
    // Both pipes must exist before the turn starts, because the tool and the fake meet through
    // these paths.
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(shown.c_str(), 0600), 0);
    testutil::ScopedEnv env;
    env.Set("FAKE_CLAUDE_MODE", "late");
    env.Set("FAKE_CLAUDE_TOOL", "look");
    env.Set("FAKE_CLAUDE_STARTED", started);
    env.Set("FAKE_CLAUDE_SHOWN", shown);
    claude::ClaudeModel road(base::BuiltPath("QVL_FAKE_CLAUDE"), "default");
    term::StringWriter out;
    Session s;
    s.Root = dir.path();
    s.Model = &road;
    s.ModelName = "claude/default";
    s.Tools = {std::make_shared<HeldTool>(started, shown)};
    s.Out = &out;
    if (colour) s.Pal = term::ColorPalette();
    auto r = s.Turn(Context::Background(), "look at it");
    ASSERT_TRUE(r) << r.error().Message();
    // The conversation keeps the text in one piece without the tool's lines; the check of the
    // terminal below is the one that covers how they interleave.
    EXPECT_EQ(LastAssistantText(s.Conversation()), "Before the call.\nAfter the call.\nIt said the answer");
    const std::string text = out.str();
    std::vector<size_t> at;
    for (const std::string piece : {"Before the call.", "look", "the answer", "After the call.", "It said the answer"}) {
      at.push_back(text.find(piece));
      EXPECT_NE(at.back(), std::string::npos) << piece << " in " << text;
    }
    // Each position is that of the first match, so increasing positions prove the order. "the
    // answer" also occurs in the last piece, but the tool's own line has to come first for the
    // order to hold.
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  }
}

}  // namespace
}  // namespace qvl::session
