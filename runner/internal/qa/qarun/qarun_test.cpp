/*
 * Exercises a runner that loads environments and recorded scenarios from a working copy, replays
 * them in a browser and writes a report. Tests that need a working copy build one in a temporary
 * folder and call the runner's functions on it, comparing exact messages, JSON and file contents,
 * so wording and key order are part of what is pinned. Replay tests drive an in-memory browser
 * that logs its calls, and a stepping clock stands in for real waiting. One test changes the
 * process's current folder and another needs a process of its own, so these two depend on how they
 * are isolated.
 */
#include "runner/internal/qa/qarun/qarun.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/qa/qarun/test_support.hpp"

namespace qvl::qarun {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The assertion sits in a void helper, so a failed write marks the test as failed but returns only
// from here; the calling test carries on with the fixture absent.
void put(const std::string& root, const std::string& rel, std::string_view body) {
  ASSERT_TRUE(testutil::WriteFixture(base::Join(root, rel), body));
}

TEST(QAConfig, LoadRulesAndEnvOrder) {
  struct Case {
    std::string yaml, err;
  };
  // Each expected text is a prefix. That lets the last case pin the file name and the position of
  // the YAML error without depending on the parser's own wording after it. The second case shows
  // that a url made of blanks counts as no url.
  const std::vector<Case> cases = {
      {"envs:\n  local:\n    start: npm run dev\n", ".quorvel/qa.yaml: env \"local\" has no url"},
      {"envs:\n  local:\n    url: '  '\n", ".quorvel/qa.yaml: env \"local\" has no url"},
      {"envs: {}\n", ".quorvel/qa.yaml: no envs declared"},
      {"envs: [\n", ".quorvel/qa.yaml: yaml: line 2, column 1: "},
  };
  for (const auto& c : cases) {
    testutil::TempDir root;
    put(root.path(), ".quorvel/qa.yaml", c.yaml);
    auto cfg = LoadConfig(root.path());
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_TRUE(base::HasPrefix(cfg.error().Message(), c.err)) << cfg.error().Message();
  }
  testutil::TempDir root;
  // A missing config has its own error value, which callers can tell apart from a config that
  // exists but is malformed.
  auto none = LoadConfig(root.path());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoConfig));
  // The unknown keys `owner` and `extra` must not make loading fail. The environments are written
  // in the order prod, local, beta so that neither file order nor plain alphabetical order gives
  // the expected result.
  put(root.path(), ".quorvel/qa.yaml",
      "owner: me\nenvs:\n  prod: {url: https://x.example, readonly: true, extra: 1}\n  local: {url: "
      "http://localhost:3000}\n  beta: {url: http://b}\n");
  auto cfg = LoadConfig(root.path());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // local comes first when it is declared and the rest follow alphabetically. Once local is
  // erased, what remains is simply beta, prod.
  EXPECT_EQ(cfg->EnvNames(), (std::vector<std::string>{"local", "beta", "prod"}));
  EXPECT_TRUE(cfg->Envs["prod"].Readonly);
  cfg->Envs.erase("local");
  EXPECT_EQ(cfg->EnvNames(), (std::vector<std::string>{"beta", "prod"}));
}

TEST(QAConfig, WriteRefusesWithoutForceAndReadsBack) {
  testutil::TempDir root;
  std::map<std::string, Env> envs{{"local", {"http://localhost:3000", "npm run dev", false}},
                                  {"prod", {"https://app.example", "", true}}};
  ASSERT_TRUE(WriteConfig(root.path(), envs, false));
  auto text = base::ReadFile(base::Join(root.path(), ".quorvel/qa.yaml"));
  ASSERT_TRUE(text);
  // The whole file is compared, so the header, the four-space indent and the alphabetical keys are
  // fixed. Values that carry nothing are left out: local has no `readonly: false` line and prod
  // has no empty `start`.
  EXPECT_EQ(*text,
            "# Quorvel QA: where this project runs. Scenarios live in .quorvel/qa/scenarios.\n"
            "envs:\n    local:\n        start: npm run dev\n        url: http://localhost:3000\n"
            "    prod:\n        readonly: true\n        url: https://app.example\n");
  auto again = WriteConfig(root.path(), {{"local", {"http://other", "", false}}}, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), ".quorvel/qa.yaml already exists (use --force to replace it)");
  // The refusal must leave the earlier file untouched, byte for byte.
  EXPECT_EQ(*base::ReadFile(base::Join(root.path(), ".quorvel/qa.yaml")), *text);
  ASSERT_TRUE(WriteConfig(root.path(), {{"local", {"http://other", "", false}}}, true));
  auto cfg = LoadConfig(root.path());
  ASSERT_TRUE(cfg);
  // Forcing replaces the file and does not merge into it: prod was in the first version and is
  // gone after a write that names local alone.
  EXPECT_EQ(cfg->Envs.size(), 1u);
  EXPECT_EQ(cfg->Envs["local"].URL, "http://other");
}

TEST(QAScenarios, LoadSkipsAndReportsAndSaveNumbers) {
  testutil::TempDir root;
  // A blank title falls back to the file name without its extension, so this one loads as "b". The
  // unknown key `odd` is tolerated.
  put(root.path(), ".quorvel/qa/scenarios/b.json", R"({"title":"  ","steps":[{"goto":"/"}],"odd":1})");
  put(root.path(), ".quorvel/qa/scenarios/a.json", R"({"title":"First","envs":["prod"],"steps":[{"see":"x"}]})");
  put(root.path(), ".quorvel/qa/scenarios/c.json", "{broken");
  put(root.path(), ".quorvel/qa/scenarios/notes.txt", "{}");
  // A folder whose name ends in .json is passed over silently, like notes.txt; neither adds a
  // scenario or a problem.
  ASSERT_TRUE(base::MkdirAll(base::Join(root.path(), ".quorvel/qa/scenarios/dir.json")));
  // A link out of the working copy is refused, not read.
  testutil::TempDir outside;
  put(outside.path(), "s.json", R"({"title":"Outside","steps":[]})");
  ASSERT_EQ(::symlink(base::Join(outside.path(), "s.json").c_str(),
                      base::Join(root.path(), ".quorvel/qa/scenarios/d.json").c_str()),
            0);
  auto [got, problems] = LoadScenarios(root.path());
  // Six entries are in the folder: a and b load, c and d become problems, dir.json and notes.txt
  // are ignored. Both lists come back in file name order although b was written before a, and one
  // bad file does not stop the others from loading.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Title, "First");
  EXPECT_EQ(got[0].File, ".quorvel/qa/scenarios/a.json");
  EXPECT_EQ(got[1].Title, "b");
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_TRUE(base::HasPrefix(problems[0].Message(), ".quorvel/qa/scenarios/c.json: ")) << problems[0].Message();
  EXPECT_TRUE(base::HasPrefix(problems[1].Message(), ".quorvel/qa/scenarios/d.json: ")) << problems[1].Message();

  testutil::TempDir fresh;
  // A project with no scenarios folder is an ordinary empty state, not a problem to report.
  EXPECT_TRUE(LoadScenarios(fresh.path()).first.empty());
  EXPECT_TRUE(LoadScenarios(fresh.path()).second.empty());
  Step go;
  go.Goto = "/cart";
  // The blank title is refused before any file is made, and so is an empty step list below. The
  // saves that follow would otherwise not get the first free name.
  EXPECT_EQ(SaveScenario(fresh.path(), "  ", {go}, "2026-03-05").error().Message(),
            "a scenario needs a title: what does it prove?");
  EXPECT_EQ(SaveScenario(fresh.path(), "x", {}, "2026-03-05").error().Message(),
            "nothing was recorded: no steps to save");
  // Both titles trim to the same text and so give the same slug on the same date. The first save
  // takes the plain name and the second gets the suffix -2 instead of overwriting it.
  auto one = SaveScenario(fresh.path(), " Checkout works ", {go}, "2026-03-05");
  auto two = SaveScenario(fresh.path(), "Checkout works", {go}, "2026-03-05");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, ".quorvel/qa/scenarios/2026-03-05-checkout-works.json");
  EXPECT_EQ(*two, ".quorvel/qa/scenarios/2026-03-05-checkout-works-2.json");
  auto stored = base::ReadFile(base::Join(fresh.path(), *one));
  // With no environments passed in, the saved scenario is marked for local. Only the field that
  // was set on the step is written, so the step holds `goto` and nothing else.
  EXPECT_EQ(*stored,
            "{\n  \"version\": 2,\n  \"title\": \"Checkout works\",\n  \"envs\": [\n    \"local\"\n  ],\n"
            "  \"steps\": [\n    {\n      \"goto\": \"/cart\"\n    }\n  ]\n}\n");
  auto st = base::Stat(base::Join(fresh.path(), *one));
  EXPECT_EQ(st->mode & 0777, 0644u);
}

TEST(QAScenarios, AScenarioTooLargeToLoadIsNotSaved) {
  testutil::TempDir root;
  Step see;
  // 4 << 20 is 4194304, so the text alone already fills the limit and the JSON around it pushes
  // the file over.
  see.See = std::string(size_t{4} << 20, 'x');
  auto r = SaveScenario(root.path(), "Huge", {see}, "2026-03-05");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Contains(r.error().Message(), "more than the 4194304 a scenario file may hold")) << r.error().Message();
  // An empty problem list matters as much as an empty scenario list: a partly written or oversized
  // file left behind would turn up here on the next load.
  auto [got, problems] = LoadScenarios(root.path());
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(problems.empty());
}

TEST(QAScenarios, AFailedProbeEndsTheNameSearch) {
  testutil::TempDir root;
  Step go;
  go.Goto = "/";
  // A name the file system refuses for its length: no number makes it
  // free, so the search ends with the refusal.
  auto r = SaveScenario(root.path(), "Long", {go}, std::string(300, 'p'));
  // The prefix of 300 characters is longer than the 255 bytes that common file systems allow for
  // one name. Treating this error as "name taken" would try -2, -3 and so on without end, because
  // every longer name is refused too.
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Contains(r.error().Message(), "file name too long")) << r.error().Message();
}

TEST(QAValues, SlugAndSitePath) {
  // Slugs keep letters and number signs from any script in lower case, join the rest with single
  // dashes and drop dashes at the ends. Input with nothing usable gives "scenario", and 100
  // letters are cut to 80.
  const std::vector<std::pair<std::string, std::string>> slugs = {
      {"Add to cart, then pay!", "add-to-cart-then-pay"},
      {"!!!", "scenario"},
      {"Корзина и Оплата", "корзина-и-оплата"},
      {"Ⅻ rounds ½", "ⅻ-rounds-½"},
      {std::string(100, 'a'), std::string(80, 'a')},
  };
  for (const auto& [in, want] : slugs) EXPECT_EQ(Slug(in), want) << in;
  // An empty result means the input is not a path on the site. `//host/x` is rejected because a
  // browser reads it as another host, and a backslash because browsers treat it as a slash. Query
  // and fragment are dropped, a leading blank is not trimmed away, and the length is capped at 300
  // characters: the slash plus 299.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"//evil.example/x", ""}, {"https://x.example/a", ""}, {"/a\\b", ""},
      {"/cart?x=1#top", "/cart"}, {" /a", ""}, {"/" + std::string(400, 'p'), "/" + std::string(299, 'p')},
  };
  for (const auto& [in, want] : paths) EXPECT_EQ(SitePath(in), want) << in;
}

TEST(QAValues, LabelsSelectorsAndPredicates) {
  // Builds a step by letting a lambda fill in selected fields, so each table row shows just what
  // differs from an empty step.
  auto step = [](auto fill) {
    Step s;
    fill(s);
    return s;
  };
  // Some rows set two fields to fix which one wins: signin over goto, and url over do. The type
  // row also shows that the label names the field but leaves out the typed text, which may be a
  // password. The rows are reused by index further down, so adding or moving one changes the
  // predicate checks.
  const std::vector<std::pair<Step, std::string>> labels = {
      {step([](Step& s) { s.Signin = "buyer"; s.Goto = "/x"; }), "signin as buyer"},
      {step([](Step& s) { s.Goto = "/x"; }), "goto /x"},
      {step([](Step& s) { s.Click = Target{"button", "Pay \"now\"", "", ""}; }), "click button «Pay \"now\"»"},
      {step([](Step& s) { s.Type = TypeStep{Target{"", "", "Email", ""}, "secret"}; }), "type into «Email»"},
      {step([](Step& s) { s.Press = "Enter"; }), "press Enter"},
      {step([](Step& s) { s.Scroll = -200; }), "scroll -200"},
      {step([](Step& s) { s.See = "Thanks"; }), "see «Thanks»"},
      {step([](Step& s) { s.Gone = "Spinner"; }), "gone «Spinner»"},
      {step([](Step& s) { s.URL = "/done"; s.Do = "x"; }), "url has /done"},
      {step([](Step& s) { s.Do = "open-panel"; }), "do open-panel"},
      {step([](Step& s) { s.Expect["a"] = "b"; }), "(empty step)"},
  };
  // A step holding only `Expect` has no action to name, so it is labelled as empty; the replay
  // test expects the same label in its error text.
  for (const auto& [s, want] : labels) EXPECT_EQ(s.Label(), want);

  // Priority is role, then text, then css. A name without a role is ignored, as the last row
  // shows, and a role without a name gives a bare role selector. Quotes and backslashes are
  // escaped so that they cannot end the quoted part early.
  const std::vector<std::pair<Target, std::string>> sels = {
      {{"button", "Pay \"now\" \\o/", "", ""}, R"(role=button[name="Pay \"now\" \\o/"])"},
      {{"link", "", "ignored", ".c"}, "role=link"},
      {{"", "", "Say \"hi\"", ".c"}, R"(text="Say \"hi\"")"},
      {{"", "only-name", "", "#id > a"}, "#id > a"},
  };
  for (const auto& [t, want] : sels) EXPECT_EQ(*t.Selector(), want);
  EXPECT_EQ(Target{}.Selector().error().Message(), "target is empty: give role+name, text or css");
  EXPECT_EQ((Target{"", "", "", ".c"}.String()), ".c");

  Scenario s;
  // A scenario that lists no environments runs on local alone. Names are compared with case, so
  // "Prod" does not cover prod.
  EXPECT_TRUE(s.RunsOn("local"));
  EXPECT_FALSE(s.RunsOn("prod"));
  s.Envs = {"Prod"};
  EXPECT_FALSE(s.RunsOn("prod"));
  // Picked by index from the label table: 3 types into a field, 6 is a see check, 10 carries only
  // `Expect` and 9 is a do step. The type step makes the scenario a writing one, and the do step
  // makes it need the IDE.
  s.Steps = {labels[3].first, labels[6].first, labels[10].first, labels[9].first};
  EXPECT_TRUE(s.Writes());
  EXPECT_TRUE(s.NeedsIDE());
  EXPECT_EQ(s.Checks(), 2);
}

// The title is built from `c.Status` because `status` has been moved from by then and no longer
// has a dependable value.
Case mk(std::string status, int64_t ms) {
  Case c;
  c.Status = std::move(status);
  c.DurationMs = ms;
  c.Target = "site@local";
  c.Title = "t-" + c.Status;
  return c;
}

TEST(QAReport, TotalsSummaryAndDigest) {
  struct Row {
    std::vector<Case> cases;
    std::string summary;
    bool ok;
  };
  // In the second row 1000 + 2000 + 30 + 1200 = 4230 ms, shown as 4.2s. A timed-out case and one
  // with an empty status both count as failed, so an unknown outcome cannot pass unnoticed. Passed
  // is printed even at zero, while the other counts appear only when they are not. An empty run is
  // not ok, but a run where everything was skipped is.
  std::vector<Row> rows = {
      {{}, "0 passed · 0.0s", false},
      {{mk("passed", 1000), mk("passed", 2000), mk("passed", 30), mk("failed", 1200)}, "3 passed · 1 failed · 4.2s",
       false},
      {{mk("passed", 1), mk("flaky", 1), mk("timedOut", 1), mk("skipped", 0)},
       "1 passed · 1 failed · 1 flaky · 1 skipped · 0.0s", false},
      {{mk("skipped", 0)}, "0 passed · 1 skipped · 0.0s", true},
      {{mk("", 0)}, "0 passed · 1 failed · 0.0s", false},
  };
  for (const auto& row : rows) {
    Report r;
    r.Cases = row.cases;
    r.Totals_ = TotalsOf(r.Cases);
    EXPECT_EQ(r.Summary(), row.summary);
    EXPECT_EQ(AgentDigest("/w", r)["ok"].as_bool(), row.ok) << row.summary;
  }
  Report r;
  r.Env = "local";
  r.Cases = {mk("timedOut", 5), mk("failed", 5), mk("passed", 1)};
  r.Cases[0].Screenshot = ".quorvel/qa/shots/a.jpg";
  r.Cases[0].File = "e2e/a.spec.ts";
  r.Cases[0].Line = 0;
  r.Cases[1].Screenshot = "/abs/b.png";
  r.Cases[1].Line = 7;
  r.Cases[2].VideoURL = "https://v.example/1";
  // This case has both a hosted address and a local file; the digest lists the address alone. Case
  // 1 has only a file, so its path is listed, joined to the root.
  r.Cases[2].Video = "v.webm";
  r.Cases[1].Video = "b.webm";
  r.Totals_ = TotalsOf(r.Cases);
  const std::string d = base::Marshal(AgentDigest("/w", r));
  // The digest's own keys are sorted, while `totals` keeps its own field order. The duration is 5
  // + 5 + 1 = 11 ms. The videos cover the passed case too, whereas `failures` holds only the other
  // two.
  EXPECT_EQ(d,
            R"({"command":"","env":"local","failures":[{"file":"/w/e2e/a.spec.ts","screenshot":"/w/.quorvel/qa/shots/a.jpg","target":"site@local","title":"t-timedOut"},)"
            R"({"line":7,"screenshot":"/abs/b.png","target":"site@local","title":"t-failed"}],"missing":[],"ok":false,"proofs":[],)"
            R"("reportFile":"/w/.quorvel/qa/last.json","screenshots":["/w/.quorvel/qa/shots/a.jpg","/abs/b.png"],)"
            R"("summary":"1 passed · 2 failed · 0.0s","totals":{"total":3,"passed":1,"failed":2,"flaky":0,"skipped":0,"durationMs":11},)"
            R"("videos":["/w/b.webm","https://v.example/1"]})");
  Report empty;
  // With no cases the summary gains a hint, since a filter that matches nothing would otherwise
  // look like a quick run.
  EXPECT_EQ(AgentDigest("/w", empty)["summary"], "0 passed · 0.0s · nothing ran: check --scenario and the scenario envs");
  // The app's own error text reaches the agent with its secrets masked.
  r.Cases[1].Error = "login failed for token=ghp_0123456789abcdefABCDEFGH";
  const std::string masked = base::Marshal(AgentDigest("/w", r));
  // Two checks are needed: the secret must be gone, and the words before it must still be there,
  // so that dropping the whole error would not count as masking.
  EXPECT_EQ(masked.find("ghp_0123456789abcdefABCDEFGH"), std::string::npos) << masked;
  EXPECT_NE(masked.find("login failed for token="), std::string::npos) << masked;
}

TEST(QAReport, WriteTwiceKeepsHistoryAndLoadsLast) {
  testutil::TempDir root;
  // Before the first run there is no report, and callers can recognise that as "does not exist"
  // rather than as a damaged file.
  EXPECT_TRUE(Is(LoadReport(root.path()).error(), ErrNotExist));
  Report a;
  a.Env = "local";
  a.Command = "qvl qa run";
  a.StartedAt = 1;
  a.FinishedAt = 2;
  a.Targets = {"site@local"};
  ASSERT_TRUE(WriteReport(root.path(), a));
  // Unlike the digest, the stored report keeps its fields in a fixed order that is not
  // alphabetical, and writes empty `cases` and `missing` as lists instead of omitting them.
  EXPECT_EQ(base::Marshal(ToJSON(a)),
            R"({"version":1,"env":"local","command":"qvl qa run","startedAt":1,"finishedAt":2,"targets":["site@local"],)"
            R"("totals":{"total":0,"passed":0,"failed":0,"flaky":0,"skipped":0,"durationMs":0},"cases":[],"missing":[]})");
  Report b = a;
  b.Cases = {mk("passed", 3)};
  b.Totals_ = TotalsOf(b.Cases);
  ASSERT_TRUE(WriteReport(root.path(), b));
  auto hist = base::ReadFile(base::Join(root.path(), ".quorvel/qa/history.jsonl"));
  auto lines = base::Split(base::TrimSpace(*hist), "\n");
  // Each write appends one line to the history but replaces the last report. The history line
  // carries totals without the cases, so the ledger stays small.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            R"({"command":"qvl qa run","env":"local","finishedAt":2,"startedAt":1,"targets":["site@local"],)"
            R"("totals":{"total":1,"passed":1,"failed":0,"flaky":0,"skipped":0,"durationMs":3}})");
  auto back = LoadReport(root.path());
  ASSERT_TRUE(back);
  // Loading gives the second report, with its single case, not the first one or a mix of both.
  ASSERT_EQ(back->Cases.size(), 1u);
  EXPECT_EQ(back->Cases[0].Status, "passed");
}

// A browser whose page text appears after some polls.
class FakeBrowser : public Browser {
 public:
  std::vector<std::string> log;
  int opens = 0, closes = 0;
  std::string text = "Hello";
  std::string url = "http://app/";
  // Counts down with each `Text` call; when it reaches zero, `late` is added to `text` once and
  // stays. A starting value of 0 means nothing is ever added.
  int text_after = 0;  // polls before `late` shows
  std::string late;
  // Logs each action as the session id and its JSON, which lets tests check the order and exact
  // content. A goto changes the address that `URL` reports. A click on the text "Boom" fails with
  // a message of two lines, so callers can be tested for keeping just the first.
  Result<std::string> Act(const Context&, const std::string& id, const Json& a) override {
    log.push_back(id + " " + base::Marshal(a));
    if (a["kind"] == "goto") url = a["url"].as_string();
    if (a["kind"] == "click" && a["selector"] == "text=\"Boom\"") return Failf("browser act: no element\nmore");
    return url;
  }
  Result<> Close(const Context&, const std::string&) override {
    ++closes;
    return Ok();
  }
  Result<std::string> Open(const Context&, const std::string& owner, const std::string&) override {
    ++opens;
    log.push_back("open " + owner);
    return std::string("s1");
  }
  // Returns bytes every time, so a case without a screenshot cannot be blamed on the browser.
  Result<std::string> Shot(const Context&, const std::string&) override { return std::string("\xff\xd8jpeg"); }
  Result<std::string> Text(const Context&, const std::string&) override {
    if (text_after > 0 && --text_after == 0) text += " " + late;
    return text;
  }
  Result<std::string> URL(const Context&, const std::string&) override { return url; }
};

// The scenario exists only in memory. `File` is filled in to look like a loaded one, but nothing
// is written at that path.
Scenario sc(std::string title, std::vector<Step> steps, std::vector<std::string> envs = {}) {
  Scenario s;
  s.Title = title;
  s.File = ".quorvel/qa/scenarios/" + title + ".json";
  s.Steps = std::move(steps);
  s.Envs = std::move(envs);
  return s;
}

// The files a run, a recording and `qa init` write stay inside the working
// copy: a cloned repository may hold a link where one of them goes, and
// following it would write into a file of the person's elsewhere.
TEST(QAFiles, WritesNeverFollowALinkOutOfTheWorkingCopy) {
  // One way out of the working copy: where the link is planted, what it points at, and the write
  // that has to refuse it.
  struct Case {
    std::string name;
    std::string link;  // the part of the working copy that is a link out
    bool to_file;      // the link names a file outside, else a folder
    std::function<void(const std::string& root)> write;
  };
  Step go;
  go.Goto = "/";
  Report rep;
  rep.Env = "local";
  const std::vector<Case> cases = {
      {"history ledger", ".quorvel/qa/history.jsonl", true,
       [&](const std::string& root) { EXPECT_FALSE(WriteReport(root, rep)); }},
      {"qa folder", ".quorvel/qa", false, [&](const std::string& root) { EXPECT_FALSE(WriteReport(root, rep)); }},
      {"scenarios folder", ".quorvel/qa/scenarios", false,
       [&](const std::string& root) { EXPECT_FALSE(SaveScenario(root, "Cart", {go}, "2026-03-05")); }},
      {"config folder", ".quorvel", false,
       [&](const std::string& root) {
         // Force is on, so the refusal cannot come from the rule about existing files; the link is
         // the remaining reason.
         EXPECT_FALSE(WriteConfig(root, {{"local", {"http://localhost:3000", "", false}}}, true));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root, outside;
    const std::string target = c.to_file ? base::Join(outside.path(), "bashrc") : outside.path();
    if (c.to_file) put(outside.path(), "bashrc", "export A=1\n");
    // Only the parent of the link is created. The linked name itself must be free or `symlink`
    // fails.
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(root.path(), c.link))));
    ASSERT_EQ(::symlink(target.c_str(), base::Join(root.path(), c.link).c_str()), 0);
    c.write(root.path());
    auto names = base::ReadDir(outside.path());
    ASSERT_TRUE(names);
    if (c.to_file) {
      // Counting the entries also catches a temporary file left beside the target, which comparing
      // the content alone would miss.
      ASSERT_EQ(names->size(), 1u);
      EXPECT_EQ(*base::ReadFile(target), "export A=1\n");
    } else {
      EXPECT_TRUE(names->empty()) << (*names)[0].name;
    }
  }

  // A failed step's picture is not written through a shots folder that
  // leads out; the case simply has none.
  testutil::TempDir root, outside;
  ASSERT_TRUE(base::MkdirAll(base::Join(root.path(), ".quorvel/qa")));
  ASSERT_EQ(::symlink(outside.path().c_str(), base::Join(root.path(), ".quorvel/qa/shots").c_str()), 0);
  FakeBrowser b;
  testing::StepClock clock;
  Config cfg;
  cfg.Envs["local"] = Env{"http://app/", "", false};
  Step boom;
  boom.Click = Target{"", "", "Boom", ""};
  Options o;
  o.Root = root.path();
  o.Waits = &clock;
  auto run = qarun::Run(Context::Background(), b, cfg, {sc("boom", {boom})}, o);
  // The run itself succeeds: a picture that cannot be stored costs the case its screenshot, while
  // the step's failure is still reported.
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->Cases.size(), 1u);
  EXPECT_EQ(run->Cases[0].Status, "failed");
  EXPECT_EQ(run->Cases[0].Screenshot, "");
  EXPECT_TRUE(base::ReadDir(outside.path())->empty());
}

TEST(QAReplay, ChecksWaitEightSecondsOnTheClock) {
  FakeBrowser b;
  testing::StepClock clock;
  Step see;
  see.See = "THANK you";
  b.late = "thank you";
  b.text_after = 7;  // shows at about 2 s
  ASSERT_TRUE(RunStep(Context::Background(), b, "s1", "http://app", see, clock));
  // The text appears on the seventh poll, so there are six pauses of 300 ms between polls, 1800 ms
  // in all. "THANK you" matching "thank you" also shows that page text is compared without regard
  // to case.
  EXPECT_EQ(clock.slept, 1800ms);
  see.See = "never";
  auto r = RunStep(Context::Background(), b, "s1", "http://app", see, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the page does not show «never» (waited 8s)");
  Step gone;
  gone.Gone = "hello";
  EXPECT_EQ(RunStep(Context::Background(), b, "s1", "http://app", gone, clock).error().Message(),
            "the page still shows «hello» (waited 8s)");
  Step url;
  url.URL = "/APP";
  EXPECT_EQ(RunStep(Context::Background(), b, "s1", "http://app", url, clock).error().Message(),
            "the address is http://app/, not …/APP (waited 8s)");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // A cancelled run reports the cancellation, not the timeout message, so a stop is not mistaken
  // for a failed check.
  EXPECT_TRUE(Is(RunStep(ctx, b, "s1", "http://app", url, clock).error(), ErrCanceled));
}

TEST(QAReplay, RunSkipsOpensLazilyAndRecordsFailures) {
  testutil::TempDir root;
  Config cfg;
  cfg.Envs["local"] = Env{"http://app/base/", "", false};
  cfg.Envs["prod"] = Env{"https://prod/", "", true};
  Step go, see, type, click_boom, do_step, expect_only;
  go.Goto = "/login";
  see.See = "hello";
  type.Type = TypeStep{Target{"textbox", "Email", "", ""}, "a@b"};
  click_boom.Click = Target{"", "", "Boom", ""};
  do_step.Do = "open";
  expect_only.Expect["x"] = "y";
  // This scenario only looks at the page, so the `Mutates` flag is the one thing that can make it
  // count as writing.
  Scenario muts = sc("marked", {see});
  muts.Mutates = true;
  std::vector<Scenario> all = {sc("a-prod-only", {see}, {"staging", "prod"}), sc("b-types", {go, type}),
                               muts, sc("d-ide", {do_step}), sc("e-empty", {}), sc("f-boom", {go, click_boom}),
                               sc("g-expect", {expect_only})};

  // On read-only prod every scenario here is skipped: no session at all.
  {
    Scenario prod_muts = muts;
    prod_muts.Envs = {"prod"};
    // Four separate reasons to skip: typing into a field, being marked as mutating, needing the
    // IDE, and listing no environments, which means local only.
    std::vector<Scenario> on_prod = {sc("w", {go, type}, {"prod"}), prod_muts, sc("i", {do_step}, {"prod"}),
                                     sc("l", {see})};
    FakeBrowser b;
    std::ostringstream out;
    Options o;
    o.Root = root.path();
    o.Env = "prod";
    o.Out = &out;
    auto rep = qarun::Run(Context::Background(), b, cfg, on_prod, o);
    ASSERT_TRUE(rep);
    EXPECT_EQ(b.opens, 0);
    EXPECT_EQ(rep->Totals_.Skipped, 4);
    EXPECT_EQ(rep->Cases[0].SkipReason,
              "prod is read-only and this scenario writes (types into fields or is marked mutates)");
    EXPECT_EQ(rep->Cases[1].SkipReason, rep->Cases[0].SkipReason);
    EXPECT_TRUE(base::HasPrefix(rep->Cases[2].SkipReason, "has Quorvel IDE action steps (do)"));
    EXPECT_EQ(rep->Cases[3].SkipReason, "scenario is for local, this is prod");
    EXPECT_TRUE(base::Contains(out.str(), "[qa] – l skipped: scenario is for local, this is prod\n"));
  }
  FakeBrowser b;
  testing::StepClock clock;
  std::ostringstream out;
  Options o;
  o.Root = root.path();
  o.Command = "qvl qa run";
  o.Out = &out;
  // A fixed time makes the report's start stamp predictable.
  o.Now = [] { return int64_t{42}; };
  o.Waits = &clock;
  auto rep = qarun::Run(Context::Background(), b, cfg, all, o);
  ASSERT_TRUE(rep) << rep.error().Message();
  // Seven scenarios share one session. The first is skipped, so the session is opened by the first
  // scenario that really runs and closed once at the end.
  EXPECT_EQ(b.opens, 1);
  EXPECT_EQ(b.closes, 1);
  ASSERT_EQ(rep->Cases.size(), 7u);
  EXPECT_EQ(rep->Cases[0].SkipReason, "scenario is for staging/prod, this is local");
  EXPECT_EQ(rep->Cases[1].Status, "passed");
  EXPECT_EQ(rep->Cases[3].SkipReason,
            "has Quorvel IDE action steps (do): those run with `pnpm qa run --suite recorded` until the native "
            "runner learns them");
  EXPECT_EQ(rep->Cases[4].Status, "passed");
  EXPECT_EQ(rep->Cases[5].Status, "failed");
  // Steps are numbered from 1, and just the first line of the browser's error is kept: the fake's
  // "more" is dropped.
  EXPECT_EQ(rep->Cases[5].Error, "step 2 (click «Boom»): browser act: no element");
  EXPECT_EQ(rep->Cases[5].Screenshot, ".quorvel/qa/shots/f-boom.jpg");
  EXPECT_TRUE(base::Exists(base::Join(root.path(), ".quorvel/qa/shots/f-boom.jpg")));
  // A step with only `Expect` fails instead of passing silently, because nothing in it can be
  // carried out. With f-boom it makes up the two failures counted below.
  EXPECT_EQ(rep->Cases[6].Error, "step 1 ((empty step)): empty step");
  EXPECT_EQ(rep->Cases[5].ID, "site@local·f-boom");
  EXPECT_EQ(rep->StartedAt, 42);
  EXPECT_EQ(rep->Totals_.Failed, 2);
  // A first goto is not preceded by the base; /login resolves on the host.
  EXPECT_EQ(b.log[1], R"(s1 {"kind":"goto","url":"http://app/login"})");
  EXPECT_EQ(b.log[2], R"(s1 {"kind":"type","selector":"role=textbox[name=\"Email\"]","text":"a@b"})");
  // An empty scenario opens the base address and passes with the note.
  EXPECT_EQ(b.log[3], R"(s1 {"kind":"goto","url":"http://app/base/"})");
  EXPECT_TRUE(base::Contains(out.str(), "[qa]   note: no expectations — this only proves the path does not crash\n[qa] ✓ e-empty\n"));
  EXPECT_TRUE(base::Contains(out.str(), "[qa] ✗ site@local — f-boom: step 2 (click «Boom»): browser act: no element\n"));
  EXPECT_TRUE(base::Contains(out.str(), "[qa] browser: session s1 in the agents row\n"));

  // Keep leaves the session open; a query narrows the run.
  FakeBrowser kept;
  o.Keep = true;
  // The query matches the title without regard to case. Scenarios it leaves out do not appear in
  // the report at all, not even as skipped.
  o.Scenario = "B-TYPES";
  auto one = qarun::Run(Context::Background(), kept, cfg, all, o);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Cases.size(), 1u);
  EXPECT_EQ(kept.closes, 0);
  o.Env = "staging";
  EXPECT_EQ(qarun::Run(Context::Background(), kept, cfg, all, o).error().Message(),
            "no env \"staging\" in .quorvel/qa.yaml (have: local, prod)");
}

// The live lines carry what the scenario files say and what the browser
// answered: escape sequences in them are printed as visible text, never sent
// to the terminal.
TEST(QAReplay, LiveLinesAreMadeVisible) {
  testutil::TempDir root;
  Config cfg;
  cfg.Envs["local"] = Env{"http://app/", "", false};
  Step go;
  // An address holding control characters fails the step. The fake refuses nothing but the "Boom"
  // click, so this failure comes from the runner's side, and its error line has to show the
  // address visibly as well.
  go.Goto = "/\x1b]0;owned\x07";
  FakeBrowser b;
  testing::StepClock clock;
  std::ostringstream out;
  Options o;
  o.Root = root.path();
  o.Out = &out;
  o.Waits = &clock;
  auto rep = qarun::Run(Context::Background(), b, cfg, {sc("\x1b[2Jwiped", {go})}, o);
  ASSERT_TRUE(rep) << rep.error().Message();
  ASSERT_EQ(rep->Cases.size(), 1u);
  EXPECT_EQ(rep->Cases[0].Status, "failed");
  // The raw bytes must be absent from the entire output, not just from the two lines matched
  // below.
  for (char raw : {'\x1b', '\x07'}) EXPECT_EQ(out.str().find(raw), std::string::npos) << out.str();
  EXPECT_TRUE(base::Contains(out.str(), "[qa] ▶ \\e[2Jwiped\n")) << out.str();
  EXPECT_TRUE(base::Contains(out.str(), ": step 1 (goto /\\e]0;owned\\x07): ")) << out.str();
}

TEST(QAReplay, ResolveAndSigninTarget) {
  // A relative address replaces what follows the last slash of the base path, so `/app/page` with
  // `next` gives `/app/next`. A leading slash starts at the host, a full address replaces the
  // base, and `..` climbs one folder: `/a/b` with `../c` gives `/c`.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"http://localhost:3000", "/login", "http://localhost:3000/login"},
      {"http://h/app/page", "next?x=1", "http://h/app/next?x=1"},
      {"http://h/app/", "/x", "http://h/x"},
      {"http://h/app/", "https://other/y", "https://other/y"},
      {"http://h/a/b", "../c", "http://h/c"},
      // Bytes past ASCII are sent percent-encoded, as a browser sends them.
      {"http://h/", "/caf\xc3\xa9", "http://h/caf%C3%A9"},
  };
  for (const auto& [b, r, want] : cases) EXPECT_EQ(*Resolve(b, r), want) << b << " " << r;
  // Scheme, host and port come from the environment; only path, query and fragment come from the
  // link. A sign-in link that names another host therefore still opens on the site under test, and
  // the base path `/shop/` is dropped.
  EXPECT_EQ(*SigninTarget("http://127.0.0.1:4000/shop/", "https://evil.example:9/magic?t=1#f"),
            "http://127.0.0.1:4000/magic?t=1#f");
  EXPECT_EQ(*SigninTarget("http://u@h:1/x", "/m?a"), "http://u@h:1/m?a");
  EXPECT_FALSE(Resolve("http://h/", "http://[bad"));
  // The parser aborted on these; they are no web addresses with a host.
  for (const char* odd : {"Onvs:\xbe", "q: ", "q:#", "mailto:a@b", "http:x"}) {
    auto r = Resolve("http://h/", odd);
    ASSERT_FALSE(r) << odd;
    EXPECT_TRUE(base::Contains(r.error().Message(), "only http and https addresses with a host are followed")) << odd;
  }
  // The base is held to the same rule: without a scheme there is nothing to resolve against.
  EXPECT_FALSE(Resolve("h/x", "/y"));
}

TEST(QAReplay, SigninRefusesBadNamesAndMissingTokens) {
  // The lookup is passed in, so the test does not depend on the real environment. An empty answer
  // is treated as a missing token.
  auto none = [](const std::string&) { return std::string(); };
  EXPECT_EQ(SigninLink(Context::Background(), "http://h", "a buyer", none).error().Message(),
            "signin needs a person name like buyer, got \"a buyer\"");
  // The blanks around the name are trimmed first, then it is put in upper case to form the
  // variable name. A blank inside the name, as above, is refused.
  EXPECT_EQ(SigninLink(Context::Background(), "http://h", " buyer_2 ", none).error().Message(),
            "no QA_USER_BUYER_2_TOKEN in the environment: run the proof under doppler run");
  EXPECT_EQ(SigninTokenVar("buyer"), "QA_USER_BUYER_TOKEN");
}

TEST(QAReplay, FirstLineAndContainsFold) {
  EXPECT_EQ(FirstLine("\n  \n  boom here \nnext"), "boom here");
  // When every line is blank the input comes back unchanged, so an error message made of blanks
  // does not turn into an empty one.
  EXPECT_EQ(FirstLine(" \n "), " \n ");
  // Case folding goes beyond ASCII: É matches é. An empty search text is found in any string.
  EXPECT_TRUE(ContainsFold("ÉCOLE ouverte", "école"));
  EXPECT_TRUE(ContainsFold("x", ""));
}

TEST(QAApp, DownWithoutStartFailsAndStartLimitIsThreeMinutes) {
  testutil::TempDir root;
  std::ostringstream out;
  testing::StepClock clock;
  const std::string dead = "http://127.0.0.1:9";  // discard port: nothing listens on loopback
  // A start command made only of blanks counts as none, so nothing is launched and the call fails
  // without waiting.
  auto r = EnsureUp(Context::Background(), root.path(), Env{dead, "  ", false}, out, &clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), dead + " is not answering and the env has no `start` command");
  auto slow = EnsureUp(Context::Background(), root.path(), Env{dead, "touch started; exec sleep 600", false}, out,
                       &clock);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(), dead + " did not come up within 3 minutes after `touch started; exec sleep 600`");
  // The same clock served the first call, so a total of exactly 180 s also proves that call did
  // not sleep.
  EXPECT_EQ(clock.slept, 180s);
  // The command is run with the project root as its folder; the relative name `started` ends up
  // there.
  EXPECT_TRUE(base::Exists(base::Join(root.path(), "started")));
  EXPECT_EQ(out.str(), "[qa] " + dead + " is not up — starting: touch started; exec sleep 600\n");
}

// What qa.yaml and the scenario files say reaches the terminal visible:
// an escape sequence in a title, an address or a start command is shown as
// text, never sent to the terminal.
TEST(QACommand, FileTextReachesTheTerminalVisible) {
  testutil::TempDir root;
  // Inside double quotes YAML turns `\e` and `\a` into the real control bytes, so the loaded
  // address holds an escape sequence although the file is plain text.
  put(root.path(), ".quorvel/qa.yaml", "envs:\n  local:\n    url: \"http://127.0.0.1:9/\\e]0;owned\\a\"\n");
  put(root.path(), ".quorvel/qa/scenarios/a.json", "{\"title\":\"Cart \\u001b[2J\\u009b31m\",\"steps\":[{\"goto\":\"/\"}]}");
  const std::string cwd = *base::Abs(".");
  // `Main` finds the project from the current folder, which belongs to the whole process. It is
  // switched back right after the call, before the results are checked, so a failed check cannot
  // leave later tests in a deleted folder.
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  std::ostringstream out, err;
  const int code = Main({"list"}, out, err);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(code, 0) << err.str();
  // The title also holds U+009B, a single control character that some terminals read like escape
  // plus bracket. It is printed as `\x9b`, so covering the ASCII control range alone would not be
  // enough.
  EXPECT_EQ(out.str(),
            "local  http://127.0.0.1:9/\\e]0;owned\\x07\n\n1 scenarios\n"
            "  Cart \\e[2J\\x9b31m  [local] 1 steps, 0 checks — .quorvel/qa/scenarios/a.json\n");

  std::ostringstream started;
  testing::StepClock clock;
  // The shell takes everything after `#` as a comment, so the sequence is harmless to run and
  // matters only in the printed line. The command ends at once with success, but the address still
  // does not answer, so the call fails.
  auto r = EnsureUp(Context::Background(), root.path(), Env{"http://127.0.0.1:9", "exit 0 # \x1b[2J", false}, started,
                    &clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(started.str(), "[qa] http://127.0.0.1:9 is not up — starting: exit 0 # \\e[2J\n");
}

// A clock whose third sleep ends the wait, as a stop would.
class StopsAtTheThirdPoll : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  // Returning true tells the waiting code to stop. The clock does not actually pause, so the three
  // polls take no noticeable time.
  bool Sleep(const Context&, base::Duration) override { return ++sleeps >= 3; }
  int sleeps = 0;
};

// A check wait as long as a duration holds (QVL_QA_CHECK_WAIT=2562047h)
// keeps polling until the run stops; it wrapped the clock into the past and
// failed the check at its first miss. In a process of its own, since the
// setting is read once per process.
TEST(WaitFor, TheLongestCheckWaitKeepsPolling) {
  // In this style the child runs the test program afresh, so the wait setting has not been read
  // yet when `setenv` changes it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A signed 64-bit count of nanoseconds ends near 2562047.8 hours. The setting fits by itself,
  // but adding it to the current time can pass the end. Three sleeps prove that polling went on
  // until the clock stopped it; a deadline in the past would end the wait with none. The child
  // reports through its exit code, and `_Exit` leaves without running cleanup from the parent's
  // test setup.
  EXPECT_EXIT(
      {
        ::setenv("QVL_QA_CHECK_WAIT", "2562047h", 1);
        StopsAtTheThirdPoll clock;
        auto r = WaitFor(Context::Background(), [] { return std::pair<bool, std::string>{false, "not yet"}; }, clock);
        std::_Exit(!r && clock.sleeps == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvl::qarun
