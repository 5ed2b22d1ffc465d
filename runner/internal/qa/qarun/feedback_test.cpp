// Scenarios from the recorded steps of feedback notes: what is kept, what
// is left out and why, the file of a note and the fix check.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/qa/qarun/fuzz/feedback_input.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {
namespace {

using base::Json;

std::vector<FeedbackStep> StepsOf(std::string_view json) {
  auto j = base::Unmarshal(json);
  EXPECT_TRUE(j) << json;
  auto steps = FeedbackStepsFromJSON(j ? *j : Json());
  EXPECT_TRUE(steps) << (steps ? "" : steps.error().Message());
  return steps ? *steps : std::vector<FeedbackStep>{};
}

// The scenario's steps as their JSON, one per line.
std::string Lines(const Scenario& s) {
  std::string out;
  for (const Step& st : s.Steps) out += base::Marshal(ToJSON(st)) + "\n";
  return out;
}

TEST(FeedbackSteps, DecodeAsAWholeOrNotAtAll) {
  auto steps = StepsOf(R"([{"goto":"/a","extra":1},null,{"click":{"role":"button","name":"Go","css":"#go"},"url":null},{"error":"x"}])");
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].Goto, "/a");
  EXPECT_FALSE(steps[1].Click);
  ASSERT_TRUE(steps[2].Click);
  EXPECT_EQ(steps[2].Click->Name, "Go");
  EXPECT_EQ(steps[2].Click->CSS, "#go");
  EXPECT_EQ(steps[3].Error, "x");
  EXPECT_TRUE(StepsOf("null").empty());
  for (const char* bad : {R"({"goto":"/"})", R"([{"goto":5}])", R"(["/a"])", R"([{"click":"button"}])",
                          R"([{"click":{"name":7}}])", R"([{"error":true}])"}) {
    auto j = base::Unmarshal(bad);
    ASSERT_TRUE(j) << bad;
    EXPECT_FALSE(FeedbackStepsFromJSON(*j)) << bad;
  }
}

TEST(FeedbackScenario, AClickThenAnErrorStartsOnTheNotesPage) {
  FeedbackBuild b = FeedbackScenario("  Send fails  ", "/contact?from=mail#form",
                                     StepsOf(R"([{"click":{"role":"button","name":"Send"}},{"error":"500"}])"));
  ASSERT_FALSE(b.Err) << b.Err->Message();
  EXPECT_EQ(Lines(b.Built), "{\"goto\":\"/contact\"}\n{\"click\":{\"role\":\"button\",\"name\":\"Send\"}}\n");
  EXPECT_EQ(b.Notes, (std::vector<std::string>{"the page reported an error after step 2: 500"}));
  EXPECT_EQ(base::Marshal(ToJSON(b.Built)),
            R"({"version":2,"title":"Send fails","envs":["local"],"mutates":true,"steps":[{"goto":"/contact"},{"click":{"role":"button","name":"Send"}}]})");
}

TEST(FeedbackScenario, StepsKeptAndLeftOut) {
  struct Case {
    const char* name;
    const char* page;
    const char* steps;
    std::string lines;
    std::vector<std::string> notes;
  } cases[] = {
      {"an error before any step is after step 0", "/x", R"([{"error":"boot failed"},{"goto":"/shop"}])",
       "{\"goto\":\"/shop\"}\n", {"the page reported an error after step 0: boot failed"}},
      {"another site: goto noted, url silent", "", R"([{"goto":"https://evil.example/a"},{"url":"https://evil.example/b"},{"url":"/done?ok=1"}])",
       "{\"goto\":\"/\"}\n{\"url\":\"/done\"}\n", {"recorded step 1 left out: a page outside the site"}},
      {"query and fragment dropped", "/", R"([{"goto":"/cart?id=7#top"}])", "{\"goto\":\"/cart\"}\n", {}},
      {"a protocol-relative or backslashed page is outside", "/", R"([{"goto":"//evil.example/"},{"goto":"/a\\b"},{"goto":"/ok"}])",
       "{\"goto\":\"/ok\"}\n",
       {"recorded step 1 left out: a page outside the site", "recorded step 2 left out: a page outside the site"}},
      {"roles, names and selectors", "/",
       R"([{"goto":"/"},{"click":{"role":"Button","name":"A"}},{"click":{"role":"link","name":"  More  ","css":"a.m"}},
           {"click":{"role":"link","css":"  nav a  ","text":"Home"}},{"click":{"role":"textbox","text":"typed"}},
           {"click":{"role":"abcdefghijklmnopqrstuvwxyzabcde","name":"long"}}])",
       "{\"goto\":\"/\"}\n{\"click\":{\"role\":\"link\",\"name\":\"More\"}}\n{\"click\":{\"css\":\"nav a\"}}\n",
       {"recorded step 2 left out: not a role",
        "recorded step 5 left out: a click on a textbox without a name (a hidden field)",
        "recorded step 6 left out: not a role"}},
      {"the first field counts; blank errors and empty steps vanish", "/",
       R"([{"goto":"/a","error":"ignored"},{},{"error":"  "},{"url":"/a","click":{"role":"button","name":"x"}}])",
       "{\"goto\":\"/a\"}\n{\"url\":\"/a\"}\n", {}},
  };
  for (const auto& c : cases) {
    FeedbackBuild b = FeedbackScenario("t", c.page, StepsOf(c.steps));
    ASSERT_FALSE(b.Err) << c.name << ": " << b.Err->Message();
    EXPECT_EQ(Lines(b.Built), c.lines) << c.name;
    EXPECT_EQ(b.Notes, c.notes) << c.name;
  }
}

TEST(FeedbackScenario, TextsAreCut) {
  const std::string name(150, 'n'), css(400, 'c'), err(250, 'e');
  FeedbackBuild b = FeedbackScenario(
      "t", "/", StepsOf(R"([{"click":{"role":"button","name":")" + name + R"("}},{"click":{"role":"link","css":")" + css +
                        R"("}},{"error":")" + err + R"("},{"goto":"/)" + std::string(400, 'p') + R"("}])"));
  ASSERT_FALSE(b.Err);
  ASSERT_EQ(b.Built.Steps.size(), 4u);
  EXPECT_EQ(b.Built.Steps[1].Click->Name, std::string(120, 'n'));
  EXPECT_EQ(b.Built.Steps[2].Click->CSS, std::string(300, 'c'));
  EXPECT_EQ(b.Built.Steps[3].Goto.size(), 300u);
  ASSERT_EQ(b.Notes.size(), 1u);
  EXPECT_EQ(b.Notes[0], "the page reported an error after step 3: " + std::string(200, 'e'));

  // A page error may quote a credential: masked whole before the cut, one
  // running past the 200 characters kept shows none of its head.
  const std::string steps =
      R"([{"goto":"/a"},{"error":")" + std::string(190, 'e') + R"( ghp_abcdefghijklmnopqrstuvwxyz0123"}])";
  FeedbackBuild leaked = FeedbackScenario("t", "/", StepsOf(steps));
  ASSERT_EQ(leaked.Notes.size(), 1u);
  EXPECT_EQ(leaked.Notes[0].find("ghp_"), std::string::npos) << leaked.Notes[0];
  EXPECT_TRUE(base::Contains(leaked.Notes[0], std::string(190, 'e') + " ")) << leaked.Notes[0];
}

TEST(FeedbackScenario, NothingToReplayKeepsTheNotes) {
  FeedbackBuild b = FeedbackScenario(
      "t", "/", StepsOf(R"([{"click":{"role":"textbox"}},{"click":{"role":"checkbox","name":"   "}},{"error":"x"}])"));
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(b.Err->Message(), "the note has no steps to replay");
  EXPECT_EQ(b.Notes, (std::vector<std::string>{
                         "recorded step 1 left out: a click on a textbox without a name (a hidden field)",
                         "recorded step 2 left out: a click on a checkbox without a name (a hidden field)"}));
  EXPECT_TRUE(FeedbackScenario("t", "/", {}).Err);
}

TEST(WriteFeedbackScenario, OneFilePerNoteReplacedEachTime) {
  testutil::TempDir root;
  Scenario s = FeedbackScenario(" Cart breaks ", "/cart", StepsOf(R"([{"goto":"/cart"}])")).Built;
  EXPECT_EQ(WriteFeedbackScenario(root.path(), "abc", s).error().Message(), "\"abc\" is not a feedback note id");
  for (const std::string& bad :
       std::vector<std::string>{"-abcdefgh", "abcdefg/h", "../../../x", "abcd efgh", "abcdefg\n", std::string(65, 'a')}) {
    EXPECT_FALSE(WriteFeedbackScenario(root.path(), bad, s)) << bad;
  }
  Scenario untitled = s;
  untitled.Title = "  ";
  EXPECT_EQ(WriteFeedbackScenario(root.path(), "n0te1234", untitled).error().Message(),
            "a scenario needs a title: what does it prove?");
  EXPECT_FALSE(base::Exists(base::Join(root.path(), kScenarioDir)));

  auto rel = WriteFeedbackScenario(root.path(), "n0te1234", s);
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(*rel, ".quorvel/qa/scenarios/feedback-n0te1234.json");
  const std::string path = base::Join(root.path(), *rel);
  EXPECT_EQ(*base::ReadFile(path), base::MarshalIndent(ToJSON(s)) + "\n");
  EXPECT_EQ(base::Stat(path)->mode & 0777, 0644u);
  s.Title = "Cart breaks again";
  ASSERT_TRUE(WriteFeedbackScenario(root.path(), "n0te1234", s));
  auto back = ReadScenarioFile(root.path(), *rel);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Title, "Cart breaks again");
  EXPECT_EQ(back->File, *rel);
  auto [all, problems] = LoadScenarios(root.path());
  EXPECT_EQ(all.size(), 1u) << "replaced, not added";
  EXPECT_TRUE(problems.empty());
}

TEST(WriteFeedbackScenario, AScenarioFolderLinkedOutIsNotWrittenThrough) {
  testutil::TempDir root, elsewhere;
  ASSERT_TRUE(base::MkdirAll(base::Join(root.path(), ".quorvel/qa")));
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), base::Join(root.path(), ".quorvel/qa/scenarios").c_str()), 0);
  Scenario s = FeedbackScenario("x", "/", StepsOf(R"([{"goto":"/"}])")).Built;
  EXPECT_FALSE(WriteFeedbackScenario(root.path(), "n0te1234", s));
  EXPECT_FALSE(base::Exists(base::Join(elsewhere.path(), "feedback-n0te1234.json")));
  EXPECT_FALSE(ReadScenarioFile(root.path(), ".quorvel/qa/scenarios/feedback-n0te1234.json"));
}

TEST(WithFixCheck, AppendsSeeThenGoneWhenGiven) {
  Scenario s = FeedbackScenario("x", "/", StepsOf(R"([{"goto":"/"}])")).Built;
  EXPECT_EQ(Lines(WithFixCheck(s, "  ", " Error 500 ")), "{\"goto\":\"/\"}\n{\"gone\":\"Error 500\"}\n");
  EXPECT_EQ(Lines(WithFixCheck(s, "Sent", "Error")), "{\"goto\":\"/\"}\n{\"see\":\"Sent\"}\n{\"gone\":\"Error\"}\n");
  EXPECT_EQ(WithFixCheck(s, "", "").Steps.size(), 1u);
  const Scenario cut = WithFixCheck(s, std::string(300, 's'), "");
  EXPECT_EQ(cut.Steps.back().See, std::string(200, 's'));
  EXPECT_EQ(cut.Title, s.Title);
  EXPECT_TRUE(cut.Mutates);
}

TEST(FeedbackScenario, FuzzCorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/feedback", [](const uint8_t* d, size_t s) {
    FuzzFeedbackInput(d, s);
    return 0;
  });
}

}  // namespace
}  // namespace qvl::qarun
