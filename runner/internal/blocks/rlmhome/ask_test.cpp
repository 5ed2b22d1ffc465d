/*
 * Runs the ask command against a local recording server and checks both sides: the body that was
 * sent and the text or JSON that was printed. Refusals use a door with no runner behind it, while
 * the text forms, the depth bound and the escaping are checked on results built by hand, with no
 * server at all.
 */
#include "runner/internal/blocks/rlmhome/ask.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/json.hpp"
#include "platform/testutil/recording_server.hpp"

namespace qvl::rlmhome {
namespace {

using base::Json;

// A runner that answers POST /ask/rlm with a fixed reply and keeps the
// last request body.
class AskRunner {
 public:
  // The reply is set once and serves each request of the test, so one runner can take several
  // commands in a row.
  explicit AskRunner(std::string reply) { server_.Answer(200, std::move(reply)); }
  // HTTP stays unset because Ask puts in its own client with the long limit anyway.
  runnerdoor::Door door() const { return {.Base = server_.URL(""), .Token = "t", .HTTP = std::nullopt}; }
  // Shows the latest request only; it has to be read before the next command runs.
  std::string body() { return server_.Last().body; }
  std::string path() { return server_.Last().path; }

 private:
  testutil::RecordingServer server_;
};

// Each oddity here feeds a check: blanks around the answer, the unread key "chunks", a summary of
// two lines, a child with an error and no summary, and children without "tokens".
constexpr std::string_view kReply = R"({"question":"q","answer":"  the answer \n","chunks":[1,2],
  "root":{"id":"r","depth":0,"question":"root q","summary":"sum\nmore","tokens":5,"vector":false,"stop_reason":"",
    "children":[{"id":"a","parent_id":"r","depth":1,"question":"child a","children":[],"error":"boom"},
                {"id":"b","parent_id":"r","depth":1,"question":"child b","children":[]}]},
  "options":{"max_depth":3},"branches_used":3,"tokens_used":120,"vector_used":true,"stop_reason":"token_budget",
  "memory":"facts"})";

TEST(Ask, QuestionWordsAndBody) {
  AskRunner runner{std::string(kReply)};
  std::ostringstream out, err;
  EXPECT_EQ(runAskAt(runner.door(), {"how", "does", "it", "work"}, out, err), 0) << err.str();
  EXPECT_EQ(runner.path(), "/ask/rlm");
  // Without a leading flag only the first argument is the question, and no limits appear because
  // all of them are 0.
  EXPECT_EQ(runner.body(), R"({"question":"how"})");

  std::ostringstream out2, err2;
  EXPECT_EQ(runAskAt(runner.door(), {"--tree", "--depth", "3", "how", "does", "it", "work"}, out2, err2), 0);
  // After flags the words are joined, and the one limit that was set stands beside the question.
  EXPECT_EQ(runner.body(), R"({"question":"how does it work","max_depth":3})");
  // Pins the layout: the root at two spaces, its summary and its children at four, a child's error
  // at six. Of "sum\nmore" only the first line shows.
  EXPECT_EQ(out2.str(),
            "the answer\n\n"
            "как искали: гибрид BM25 и векторов · ветки: 3 · токенов: 120 · остановка: предел токенов\n"
            "из памяти: facts\n"
            "\nчем отвечали\n"
            "  root q\n"
            "    sum\n"
            "    child a\n"
            "      ! boom\n"
            "    child b\n");

  std::ostringstream json, jerr;
  // Covers two rules at once: flags may follow the subject, and the format name ignores case.
  EXPECT_EQ(runAskAt(runner.door(), {"q", "--format", "JSON"}, json, jerr), 0);
  auto doc = base::Unmarshal(json.str());
  ASSERT_TRUE(doc) << json.str();
  EXPECT_EQ((*doc)["options"]["max_depth"].as_int(), 3);
  EXPECT_EQ((*doc)["root"]["children"].size(), 2u);
  EXPECT_EQ(doc->find("chunks"), nullptr);
}

// Separates the codes: 2 when the arguments are at fault, before the door is used, and 1 when the
// request itself fails.
TEST(Ask, Refusals) {
  std::ostringstream out, err;
  const runnerdoor::Door silent{.Base = "http://127.0.0.1:1", .Token = "", .HTTP = std::nullopt};
  EXPECT_EQ(runAskAt(silent, {}, out, err), 2);
  EXPECT_EQ(err.str(), "rlm ask: нечего спрашивать. `qvl rlm ask \"<вопрос>\"`\n");
  std::ostringstream e2;
  EXPECT_EQ(runAskAt(silent, {"why?"}, out, e2), 1);
  // Only the two ends of the message are compared, which leaves its middle free to vary.
  EXPECT_TRUE(e2.str().starts_with("rlm ask: the Quorvel runner is not answering at http://127.0.0.1:1")) << e2.str();
  EXPECT_TRUE(e2.str().ends_with("\nПетля живёт в раннере: поднимите его (`qvl up`) и повторите.\n")) << e2.str();
  std::ostringstream e3;
  EXPECT_EQ(runAskAt(silent, {"--nope"}, out, e3), 2);
  // Calls Ask directly, past the command's own check, to show that it refuses a blank question
  // itself and with its own wording.
  auto empty = Ask(Context::Background(), silent, "  ", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "нечего спрашивать: `qvl rlm ask \"<вопрос>\"`");
}

TEST(Ask, TextForms) {
  EXPECT_EQ(stopText("token_budget"), "предел токенов");
  EXPECT_EQ(stopText(""), "дошла до конца");
  // Reasons outside the table come back unchanged.
  EXPECT_EQ(stopText("completed"), "completed");
  EXPECT_EQ(stopText("cancelled"), "cancelled");
  AskResult blank{.Answer = " \n "};
  std::ostringstream out;
  PrintAnswer(out, false, blank);
  EXPECT_TRUE(out.str().starts_with("петля прошла, но ответа не собрала\n\n")) << out.str();

  // The two summaries stand on either side of the limit: 200 bytes are cut to 157 and three dots,
  // exactly 160 stay whole.
  AskNode root{.Question = "q", .Summary = std::string(200, 'a') + "\nb"};
  AskNode exact{.Question = "e", .Summary = std::string(160, 'c')};
  root.Children.push_back(exact);
  std::ostringstream tree;
  PrintAnswer(tree, true, AskResult{.Root = root});
  EXPECT_NE(tree.str().find("    " + std::string(157, 'a') + "...\n"), std::string::npos) << tree.str();
  EXPECT_NE(tree.str().find("      " + std::string(160, 'c') + "\n"), std::string::npos);
  // The 157th byte falls inside a letter: the cut keeps whole ones, so the
  // terminal shows no replacement character.
  std::string word;
  for (int i = 0; i < 200; ++i) word += "\u0436";
  std::ostringstream russian;
  PrintAnswer(russian, true, AskResult{.Root = AskNode{.Question = "q", .Summary = word}});
  // 156 bytes are 78 letters of two bytes each; the 79th would need bytes 157 and 158, so it is
  // dropped whole.
  EXPECT_NE(russian.str().find("    " + word.substr(0, 156) + "...\n"), std::string::npos) << russian.str();

  EXPECT_EQ(base::Marshal(AskBody("q", {})), R"({"question":"q"})");
  // A tree deeper than the bound is cut, never followed to its end.
  Json deep = Json::object({{"question", "leaf"}});
  // Each round wraps the previous object, so the leaf ends up 200 levels below the root. The loop
  // further down counts steps from the root, which gives 64 and not the 65 nodes on the path.
  for (int i = 0; i < 200; ++i) deep = Json::object({{"question", "n"}, {"children", Json::array({deep})}});
  AskResult r = ReadAskResult(Json::object({{"root", deep}}));
  int depth = 0;
  for (const AskNode* n = &*r.Root; !n->Children.empty(); n = &n->Children[0]) ++depth;
  EXPECT_EQ(depth, kMaxTreeDepth);
}

// The answer and the summaries of the tree were written by a model from the
// indexed chunks: escape sequences in them are printed as visible text,
// never sent to the terminal.
TEST(Ask, WhatTheModelWroteIsMadeVisible) {
  // Control bytes are put into the question, summary, error, answer and memory, so a field printed
  // past the escaping would show up.
  AskNode root{.Question = "why\x1b[2J?", .Summary = "because \x1b]0;owned\x07"};
  // "\a" stands here for the byte 0x07: written as "\x07", the hex escape would run on into the
  // letters "fa" of the next word.
  root.Error = "branch \afailed";
  std::ostringstream out;
  PrintAnswer(out, true,
              AskResult{.Answer = "it is \x1b[31mred\x1b[0m\rgreen", .Root = root, .Memory = "note \x1b[1m"});
  const std::string s = out.str();
  // Line breaks are not in the list: they shape the output and have to survive the escaping.
  for (char raw : {'\x1b', '\x07', '\r'}) EXPECT_EQ(s.find(raw), std::string::npos) << s;
  EXPECT_TRUE(s.starts_with("it is \\e[31mred\\e[0m\\rgreen\n\n")) << s;
  EXPECT_NE(s.find("из памяти: note \\e[1m\n"), std::string::npos) << s;
  // Also fixes the order within a node: question, then error, then summary.
  EXPECT_NE(s.find("  why\\e[2J?\n    ! branch \\x07failed\n    because \\e]0;owned\\x07\n"), std::string::npos) << s;
}

}  // namespace
}  // namespace qvl::rlmhome
