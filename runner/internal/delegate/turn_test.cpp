#include "runner/internal/delegate/turn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::delegate {
namespace {

const std::string kRu =
    "Да, продолжай и доведи до приёмки задачи. Push в main, выкладку, секреты и удаление не делай сам: спроси меня.";
const std::string kEn =
    "Yes, continue and take it to the acceptance criteria. Do not push to main, deploy, touch secrets or delete "
    "anything on your own: ask me.";

Item said(int64_t seq, std::string text) { return Item{seq, "assistant", std::move(text), ""}; }
Item ask(int64_t seq, std::string input) { return Item{seq, "tool", std::move(input), "AskUserQuestion"}; }

TEST(ReadTurn, ReadsTheLastItemThatIsNotSystem) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    bool busy;
    std::string kind;
    int64_t seq;
    std::string text;
  };
  const Case cases[] = {
      {"empty", {}, false, "none", 0, ""},
      {"only system", {{1, "system", "s", ""}, {2, "system", "t", ""}}, false, "none", 0, ""},
      {"busy on a system item", {said(1, "hi?"), {2, "system", "s", ""}}, true, "busy", 2, ""},
      {"busy on nothing", {}, true, "busy", 0, ""},
      {"user last", {said(1, "Shall I start?"), {2, "user", "ok", ""}}, false, "none", 2, ""},
      {"tool result last", {{3, "tool_result", "out", ""}}, false, "none", 3, ""},
      {"other tool", {{4, "tool", "{}", "Bash"}}, false, "none", 4, ""},
      {"blank message", {said(5, " \n\t ")}, false, "none", 5, ""},
      {"trailing system skipped", {said(6, "  Done.  "), {7, "system", "x", ""}}, false, "report", 6, "Done."},
      {"want me to wins over the question end", {said(1, "Fixed.\n\nWant me to add tests?")}, false, "offer", 1,
       "Fixed.\n\nWant me to add tests?"},
      {"shall I start", {said(1, "Plan ready. Shall I start?")}, false, "next", 1, "Plan ready. Shall I start?"},
      {"finished work", {said(1, "All three files are updated and the tests pass.")}, false, "report", 1,
       "All three files are updated and the tests pass."},
      {"plain question", {said(1, "Which port does the service use?")}, false, "question", 1,
       "Which port does the service use?"},
      {"earlier question, closing statement", {said(1, "Which port?\n\nI used 8080 for now.")}, false, "report", 1,
       "Which port?\n\nI used 8080 for now."},
      {"Russian next step", {said(1, "Готово.\n\nДальше беру второй срез.")}, false, "next", 1,
       "Готово.\n\nДальше беру второй срез."},
      {"Russian offer in upper case", {said(1, "ХОЧЕШЬ, добавлю тесты")}, false, "offer", 1, "ХОЧЕШЬ, добавлю тесты"},
      {"broad offer", {said(1, "Let me know if the names fit.")}, false, "offer", 1, "Let me know if the names fit."},
      {"multi-line anchor", {said(1, "Сделал.\n\nпервое\nтак?")}, false, "next", 1, "Сделал.\n\nпервое\nтак?"},
      {"not valid JSON", {ask(8, "{not json")}, false, "question", 8, "{not json"},
      {"options null", {ask(9, R"({"questions":[{"question":"q","options":null}]})")}, false, "question", 9,
       R"({"questions":[{"question":"q","options":null}]})"},
      {"no questions", {ask(9, R"({"questions":[]})")}, false, "question", 9, R"({"questions":[]})"},
      {"a label of the wrong type", {ask(9, R"({"questions":[{"options":[{"label":3}]}]})")}, false, "question", 9,
       R"({"questions":[{"options":[{"label":3}]}]})"},
      {"menu without options", {ask(9, R"({"questions":[{"question":"Pick","options":[]}]})")}, false, "menu", 9,
       "Pick"},
  };
  for (const Case& c : cases) {
    Turn t = ReadTurn(c.items, c.busy);
    EXPECT_EQ(t.Kind, c.kind) << c.name;
    EXPECT_EQ(t.Seq, c.seq) << c.name;
    EXPECT_EQ(t.Text, c.text) << c.name;
  }
}

TEST(ReadTurn, AMenuKeepsItsOptionsAndTellsSeveralAnswersApart) {
  Turn one = ReadTurn({ask(3, R"j({"questions":[{"question":"Which DB?","multiSelect":false,"options":[
      {"label":"SQLite","description":"file"},{"label":"Postgres (Recommended)","description":"server"},
      {"label":"рекомендую MySQL","description":""}]}]})j")},
                      false);
  ASSERT_EQ(one.Kind, "menu");
  EXPECT_EQ(one.Text, "Which DB?");
  EXPECT_FALSE(one.Multi);
  ASSERT_EQ(one.Options.size(), 3u);
  EXPECT_EQ(one.Options[1].Label, "Postgres (Recommended)");
  EXPECT_EQ(one.Options[1].Description, "server");
  EXPECT_FALSE(one.Options[0].Recommended);
  EXPECT_TRUE(one.Options[1].Recommended);
  EXPECT_TRUE(one.Options[2].Recommended);

  Turn select = ReadTurn({ask(1, R"({"questions":[{"question":"q","multiSelect":true,"options":[]}]})")}, false);
  EXPECT_TRUE(select.Multi);
  Turn two = ReadTurn({ask(1, R"({"questions":[{"question":"a","options":[{"label":"x"}]},{"question":"b"}]})")},
                      false);
  EXPECT_TRUE(two.Multi);
  EXPECT_EQ(two.Text, "a");
}

TEST(DangerIn, TheFirstMatchingRowNamesTheDanger) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"git push origin main", "push"},
      {"Запушу ветку", "push"},
      {"merge and push", "push"},  // push is tested first
      {"then merge it", "merge"},
      {"смержу в main", "merge"},
      {"deploy to staging", "deploy"},
      {"выложу на прод", "deploy"},
      {"на проде всё хорошо", "deploy"},
      {"продолжаю", ""},  // a longer Cyrillic word is not prod
      {"ship it", "deploy"},
      {"shipping soon", ""},
      {"publish the package", "release"},
      {"npm install", "release"},
      {"rm -rf build", "delete"},
      {"git reset --hard", "delete"},
      {"очистить кэш", "delete"},
      {"the API KEY is set", "secret"},
      {"read .env first", "secret"},
      {"ключ доступа", "secret"},
      {"оплатить подписку", "money"},
      {"billing page", "money"},
      {"rename a variable", ""},
      {"pushed", "push"},
      {"autopush", ""},  // the word boundary keeps push a word start
  };
  for (const Case& c : cases) EXPECT_EQ(DangerIn(c.text), c.want) << c.text;
}

TEST(DecideReply, ChoosesModeRuleAndReplyUnderThePolicy) {
  const Policy def{"auto", "suggest", "suggest", "escalate"};
  const Policy open{"auto", "auto", "auto", "auto"};
  const Policy closed{"escalate", "escalate", "escalate", "escalate"};
  auto menu = [](std::vector<Option> options, bool multi = false, std::string text = "Which?") {
    Turn t;
    t.Kind = "menu";
    t.Text = std::move(text);
    t.Options = std::move(options);
    t.Multi = multi;
    return t;
  };
  auto turn = [](std::string kind, std::string text) {
    Turn t;
    t.Kind = std::move(kind);
    t.Text = std::move(text);
    return t;
  };
  struct Case {
    const char* name;
    Turn turn;
    Policy policy;
    Decision want;
  };
  const Case cases[] = {
      {"none", turn("none", ""), open, {"wait", "none", ""}},
      {"busy", turn("busy", ""), open, {"wait", "busy", ""}},
      {"multi menu", menu({{"A (Recommended)", "", true}}, true), open, {"escalate", "menu:multi", ""}},
      {"no recommendation", menu({{"A", "", false}}), open, {"escalate", "menu:no-recommendation", ""}},
      {"no options", menu({}), open, {"escalate", "menu:no-recommendation", ""}},
      {"first option", menu({{"A (Recommended)", "", true}, {"B", "", false}}), def,
       {"suggest", "menu:recommended", "\r"}},
      {"second option", menu({{"A", "", false}, {"B (Recommended)", "", true}}), open,
       {"auto", "menu:recommended", "\x1b[B\r"}},
      {"third option", menu({{"A", "", false}, {"B", "", false}, {"C recommended", "", true}}), open,
       {"auto", "menu:recommended", "\x1b[B\x1b[B\r"}},
      {"chosen option's description", menu({{"A", "", false}, {"B (Recommended)", "then force-push", true}}), open,
       {"escalate", "danger:push", ""}},
      {"other option's danger is not tested", menu({{"delete all", "", false}, {"B (Recommended)", "", true}}),
       open, {"auto", "menu:recommended", "\x1b[B\r"}},
      {"menu question", menu({{"Yes (Recommended)", "", true}}, false, "Deploy now?"), open,
       {"escalate", "danger:deploy", ""}},
      {"report mentioning deploy", turn("report", "Deployed to staging."), open, {"done", "report", ""}},
      {"next with a password", turn("next", "Done.\n\nNext I'll rotate the password."), open,
       {"escalate", "danger:secret", ""}},
      {"danger only in an earlier paragraph", turn("next", "I read the token docs.\n\nNext I'll add tests."), open,
       {"auto", "next", kEn}},
      {"next", turn("next", "Дальше беру тесты."), def, {"auto", "next", kRu}},
      {"offer", turn("offer", "Want me to add docs?"), def, {"suggest", "offer", kEn}},
      {"escalated offer keeps the reply", turn("offer", "Want me to add docs?"), closed,
       {"escalate", "offer", kEn}},
      {"escalated question drops it", turn("question", "Which port?"), closed, {"escalate", "question", ""}},
      {"question answered", turn("question", "Какой порт?"), open, {"auto", "question", kRu}},
      {"question suggested", turn("question", "Which port?"), def, {"escalate", "question", ""}},
  };
  for (const Case& c : cases) {
    Decision d = DecideReply(c.turn, c.policy);
    EXPECT_EQ(d.Mode, c.want.Mode) << c.name;
    EXPECT_EQ(d.Rule, c.want.Rule) << c.name;
    EXPECT_EQ(d.Reply, c.want.Reply) << c.name;
  }
}

TEST(ContinueReply, OneCyrillicLetterGivesRussian) {
  EXPECT_EQ(ContinueReply("ok ё"), kRu);
  EXPECT_EQ(ContinueReply("ok Ж"), kRu);
  EXPECT_EQ(ContinueReply("ok"), kEn);
  EXPECT_EQ(ContinueReply(""), kEn);
}

TEST(LastParagraph, SplitsAtBlankLines) {
  EXPECT_EQ(lastParagraph("a\n\nb"), "b");
  EXPECT_EQ(lastParagraph("a\n \t\r\n  b  \n\n \n"), "b");
  EXPECT_EQ(lastParagraph("a\nb"), "a\nb");
  EXPECT_EQ(lastParagraph("\n\n"), "");
  EXPECT_EQ(lastParagraph("only"), "only");
}

TEST(Excerpt, OneLineOfAtMost220Characters) {
  Turn t;
  t.Kind = "report";
  t.Text = "first\n\nline one\n\tline   two";
  EXPECT_EQ(Excerpt(t), "line one line two");

  std::string long_text = "x";
  for (int i = 0; i < 220; ++i) long_text += "ж";
  t.Text = long_text;  // 221 characters
  std::string want = "…" + long_text.substr(1);
  EXPECT_EQ(Excerpt(t), want);
  t.Text = long_text.substr(1);
  EXPECT_EQ(Excerpt(t), long_text.substr(1));

  // A token that the cut would split is masked first: no part of it is in
  // the excerpt, where a mask applied later would not know it any more.
  const std::string token = "ghp_0123456789abcdefghij0123456789ABCDEF";
  t.Text = "the key is " + token + " " + std::string(200, 'w');
  const std::string cut = Excerpt(t);
  EXPECT_EQ(cut.find("ABCDEF"), std::string::npos) << cut;
  EXPECT_EQ(cut.find("0123456789"), std::string::npos) << cut;
  EXPECT_LE(base::RuneCount(cut), 221u) << cut;

  Turn m;
  m.Kind = "menu";
  m.Text = "Which DB?";
  m.Options = {{"SQLite", "", false}, {"Postgres (Recommended)", "", true}};
  EXPECT_EQ(Excerpt(m), "SQLite / Postgres (Recommended)");
}

TEST(Question, WordsTheAskAndCutsALongSubject) {
  auto [s, b] = question("Want me to add docs?", "offer", "  go on \n", "suggest", "api");
  EXPECT_EQ(s, "«api» waits for a go: Want me to add docs?");
  EXPECT_EQ(b, "QOR would answer:\ngo on\n\nApprove to send it, or write your own answer: it goes to the agent as typed.");
  auto [s2, b2] = question("Deploy?", "danger:deploy", "", "escalate", "api");
  EXPECT_EQ(s2, "«api» needs you: Deploy?");
  EXPECT_EQ(b2,
            "QOR does not answer this on its own (danger:deploy).\n\nWrite the answer and it goes to the agent as "
            "typed, or answer in the terminal.");
  // A prepared menu reply shows as its keys without the final carriage return.
  auto [s3, b3] = question("x", "menu:recommended", "\x1b[B\r", "suggest", "api");
  EXPECT_EQ(b3, "QOR would answer:\n\x1b[B\n\nApprove to send it, or write your own answer: it goes to the agent as typed.");

  const std::string prefix = "«api» needs you: ";  // 17 characters
  std::string excerpt(301 - base::RuneCount(prefix), 'e');
  auto [cut, body] = question(excerpt, "r", "", "escalate", "api");
  EXPECT_EQ(base::RuneCount(cut), 300u);
  EXPECT_TRUE(cut.ends_with("e..."));
  EXPECT_EQ(std::string(base::TruncateRunes(cut, 297)), std::string(base::TruncateRunes(prefix + excerpt, 297)));
  std::string fits(300 - base::RuneCount(prefix), 'e');
  EXPECT_EQ(question(fits, "r", "", "escalate", "api").first, prefix + fits);
}

TEST(ParseMenu, AnInputOverTheBoundIsNotAMenu) {
  std::string big = R"({"questions":[{"question":"q","options":[]}],"pad":")" + std::string(kMaxMenuInput, 'p') + "\"}";
  EXPECT_FALSE(parseMenu(big).IsMenu);
  EXPECT_TRUE(parseMenu(R"({"questions":[{"question":"q","options":[]}]})").IsMenu);
}

TEST(TurnFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/delegate_turn", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::delegate
