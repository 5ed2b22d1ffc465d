/*
 * Tests the free functions on made-up tables, items and files, and the panel through its method
 * tables as a server would call them. The fixture builds a panel whose sources are lambdas over
 * its own members, so a test steers the clock, process table, roots and scan, then looks at the
 * journal, the ceilings and the count of cleanings. Files are real and live in temporary folders,
 * and the stop test signals a real child process.
 */
#include "runner/internal/machine/manage/manage.hpp"

#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::manage {
namespace {

using base::Json;

// Each line gives pid, parent pid, memory in KB, cpu and name, so "70 60 300 1 qvl-runner" is pid
// 70 below pid 60 with 300 KB.
std::shared_ptr<const sys::procstats::Snapshot> tableOf(std::string_view ps) {
  return std::make_shared<const sys::procstats::Snapshot>(sys::procstats::Parse(ps));
}

// Sends one request straight to the handler for the method and gives back the status and the
// decoded body. A reply that is not JSON fails the test here and yields a null value, so callers
// can go on.
std::pair<int, Json> call(const runnerkit::Methods& m, std::string method, std::string body = "",
                          std::string pid = "") {
  net::Request req(method, "/manage");
  if (!pid.empty()) req.SetPathValue("pid", pid);
  if (!body.empty()) req.SetBody(std::move(body));
  net::ResponseRecorder w;
  // `at` throws when the table has no such method, so a route lost from Routes shows up as a
  // failing test.
  m.at(method)(w, req);
  auto v = base::Unmarshal(w.Body());
  EXPECT_TRUE(v) << w.Body();
  return {w.Code(), v ? *v : Json()};
}

TEST(GroupOf, FirstRuleThatMatches) {
  struct Case {
    std::string name;
    bool runner;
    std::string group;
  };
  // Covers a full path, spaces around the name, upper case, a match in the middle of a name and
  // the empty name, which falls through to "agent".
  for (const Case& c : std::vector<Case>{{"anything", true, "runner"},
                                         {"/usr/local/bin/qvl-runner", false, "runner"},
                                         {"qvl-node-helper", false, "runner"},
                                         {" Quorvel ", false, "runner"},
                                         {"qvl-embed", false, "embed"},
                                         {"Google Chrome Helper", false, "browser"},
                                         {"headless_shell-PLAYWRIGHT", false, "browser"},
                                         {"firefox-esr", false, "browser"},
                                         {"node", false, "agent"},
                                         {"", false, "agent"}}) {
    EXPECT_EQ(GroupOf(c.name, c.runner), c.group) << c.name;
  }
}

TEST(Processes, TheRunnersTreeLargestFirstWithItsProtections) {
  // The runner is pid 70 with 80, 81 and 82 below it. Its parent shell 60 and the unrelated 99,
  // the largest of all, must not appear.
  auto t = tableOf(
      "1 0 1 0 init\n60 1 5 0 zsh\n70 60 300 1 qvl-runner\n80 70 300 2 node\n81 80 900 0 chromium\n"
      "82 70 10 0 qvl-embed\n99 1 5000 0 other\n");
  auto procs = Processes(*t, 70);
  std::vector<std::string> got;
  for (const auto& p : procs) got.push_back(fmt::format("{} {} {}", p.pid, p.group, p.protectedBy.empty() ? "-" : "P"));
  // 81 leads with 900 KB although it is a grandchild; 70 and 80 tie at 300 and go by pid; 82 comes
  // last with 10.
  EXPECT_EQ(got, (std::vector<std::string>{"81 browser -", "70 runner P", "80 agent -", "82 embed -"}));
  EXPECT_EQ(procs[1].protectedBy, "this is the engine itself: stopping it would take this machine off the list");
  // A runner missing from the table gives an empty list, not the whole table.
  EXPECT_TRUE(Processes(*t, 4242).empty());
}

TEST(FoldCategories, KeptItemsStayAndKindsOrderByWhatTheyFree) {
  // node_modules frees 8 + 30 = 38, as much as .turbo, which sets up a tie; .next is the one kept
  // item.
  std::vector<reclaim::Item> items = {
      {.Path = "/a/node_modules", .Kind = "node_modules", .Bytes = 10, .Frees = 8, .Restore = "npm ci"},
      {.Path = "/a/target", .Kind = "target", .Bytes = 50, .Frees = 40, .Restore = "cargo build"},
      {.Path = "/b/node_modules", .Kind = "node_modules", .Bytes = 30, .Frees = 30, .Restore = "other"},
      {.Path = "/c/.next", .Kind = ".next", .Bytes = 7, .Frees = 7, .Keep = "touched 1 day ago"},
      {.Path = "/d/.turbo", .Kind = ".turbo", .Bytes = 38, .Frees = 38}};
  Fold f = FoldCategories(items);
  ASSERT_EQ(f.categories.size(), 3u);
  EXPECT_EQ(f.categories[0].kind, "target");
  EXPECT_EQ(f.categories[1].kind, "node_modules");  // 38, first seen before .turbo's 38
  EXPECT_EQ(f.categories[1].count, 2);
  EXPECT_EQ(f.categories[1].bytes, 40);
  // The second node_modules item says "other"; the hint of the first is the one that holds.
  EXPECT_EQ(f.categories[1].restore, "npm ci");
  EXPECT_EQ(f.categories[2].kind, ".turbo");
  // 40 + 38 + 38 = 116; the 7 bytes of the kept .next count under `stays` alone.
  EXPECT_EQ(f.frees, 116);
  EXPECT_EQ(f.stays, 7);
}

TEST(FoldCategories, SumsHoldAtTheBound) {
  // An item's size may stand at the bound (a model whose manifest says so):
  // the sums stay there instead of wrapping negative.
  std::vector<reclaim::Item> items = {
      {.Path = "/a/target", .Kind = "target", .Bytes = INT64_MAX, .Frees = INT64_MAX},
      {.Path = "/b/target", .Kind = "target", .Bytes = INT64_MAX, .Frees = 1},
      {.Path = "/c/.next", .Kind = ".next", .Bytes = INT64_MAX, .Frees = 7, .Keep = "touched 1 day ago"},
      {.Path = "/d/.next", .Kind = ".next", .Bytes = 5, .Frees = 5, .Keep = "touched 1 day ago"}};
  // Both sums for target go one step past the bound, bytes by INT64_MAX and frees by 1; the two
  // kept .next items do the same for `stays`.
  Fold f = FoldCategories(items);
  ASSERT_EQ(f.categories.size(), 1u);
  EXPECT_EQ(f.categories[0].bytes, INT64_MAX);
  EXPECT_EQ(f.categories[0].frees, INT64_MAX);
  EXPECT_EQ(f.frees, INT64_MAX);
  EXPECT_EQ(f.stays, INT64_MAX);
}

TEST(Limits, LoadedWithDefaultsAndSavedIndented) {
  testutil::TempDir dir("limits");
  const std::string path = dir.sub("home/limits.json");
  // Neither the file nor its folder exists yet, so the defaults come back whole.
  EXPECT_EQ(ToJSON(LoadManageLimits(path, {3, 2})), ToJSON(Limits{3, 2}));
  EXPECT_EQ(ToJSON(LoadManageLimits("", {3, 2})), ToJSON(Limits{3, 2}));
  // The save has to create the missing "home" folder. It writes the 0 as given, since the range is
  // checked by the handler and not by the save.
  ASSERT_TRUE(SaveManageLimits(path, {5, 0}));
  EXPECT_EQ(*base::ReadFile(path), "{\n  \"browserSessions\": 5,\n  \"agentsParallel\": 0\n}\n");
  // The 5 is taken from the file, while the saved 0 counts as unset and gives way to the default
  // 2.
  EXPECT_EQ(ToJSON(LoadManageLimits(path, {3, 2})), ToJSON(Limits{5, 2}));
  ASSERT_TRUE(base::WriteFileAtomic(path, "{broken", 0600));
  EXPECT_EQ(ToJSON(LoadManageLimits(path, {3, 2})), ToJSON(Limits{3, 2}));
  // There is nowhere to write, so the save reports an error instead of passing silently.
  EXPECT_FALSE(SaveManageLimits("", {1, 1}));
}

TEST(Limits, AFileThatDoesNotReadIsKeptBesideTheNextSave) {
  testutil::TempDir dir("limits");
  const std::string path = dir.sub("limits.json");
  // Three ways not to read as ceilings: JSON cut short, valid JSON that is an array and not an
  // object, and a file one byte over the 1 MiB limit.
  for (const std::string& broken : {std::string("{\"browserSessions\": 12, \"agentsPar"), std::string("[12, 3]"),
                                    std::string((1 << 20) + 1, ' ')}) {
    SCOPED_TRACE(broken.substr(0, 30));
    (void)base::Remove(path + ".broken");
    // The copy of the previous round is removed first, so the one found below can only come from
    // this save.
    ASSERT_TRUE(base::WriteFileAtomic(path, broken, 0600));
    ASSERT_TRUE(SaveManageLimits(path, {4, 2}));
    EXPECT_EQ(*base::ReadFile(path), "{\n  \"browserSessions\": 4,\n  \"agentsParallel\": 2\n}\n");
    auto kept = base::ReadFile(path + ".broken");
    ASSERT_TRUE(kept);
    // The set-aside file must hold the same bytes as before, the oversized one included.
    EXPECT_EQ(*kept, broken);
  }
  // A file that reads is replaced in place and kept nowhere.
  (void)base::Remove(path + ".broken");
  ASSERT_TRUE(SaveManageLimits(path, {6, 3}));
  EXPECT_EQ(*base::ReadFile(path), "{\n  \"browserSessions\": 6,\n  \"agentsParallel\": 3\n}\n");
  EXPECT_FALSE(base::Exists(path + ".broken"));
}

TEST(Limits, ASaveKeepsTheMembersItDoesNotWrite) {
  testutil::TempDir dir("limits");
  const std::string path = dir.sub("limits.json");
  struct Case {
    std::string before;
    std::string after;
  };
  // Each case pairs a file with its exact text after saving 4 and 2; comparing text also checks
  // the order of the members, with new ones at the end.
  const Case cases[] = {
      // A member of a newer version and one written by hand survive, in their place.
      {"{\"imageJobs\": 3, \"agentsParallel\": 1, \"note\": {\"by\": \"me\"}}",
       "{\n  \"imageJobs\": 3,\n  \"agentsParallel\": 2,\n  \"note\": {\n    \"by\": \"me\"\n  },\n"
       "  \"browserSessions\": 4\n}\n"},
      // A large number of another writer keeps its exact value.
      {"{\"browserSessions\": 9, \"bytesCap\": 9007199254740993}",
       "{\n  \"browserSessions\": 4,\n  \"bytesCap\": 9007199254740993,\n  \"agentsParallel\": 2\n}\n"},
      {"{}", "{\n  \"browserSessions\": 4,\n  \"agentsParallel\": 2\n}\n"},
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; had the number passed through one,
  // it would come back ending in 992.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    ASSERT_TRUE(base::WriteFileAtomic(path, c.before, 0600));
    ASSERT_TRUE(SaveManageLimits(path, {4, 2}));
    EXPECT_EQ(*base::ReadFile(path), c.after);
    EXPECT_EQ(ToJSON(LoadManageLimits(path, {1, 1})), ToJSON(Limits{4, 2}));
    // These files all read as objects, so nothing may be set aside.
    EXPECT_FALSE(base::Exists(path + ".broken"));
  }
}

// State shared between a test and its panel. The sources capture `this`, so a change to a member
// shows in the next request without building a new panel, and the panel must not be used after the
// fixture is gone.
struct PanelTest : ::testing::Test {
  testutil::TempDir dir{"manage"};
  base::Time clock = base::Time::Now();
  std::vector<Note> journal;
  int browser = 10;
  int agents = 1;
  int applied_calls = 0;
  std::vector<std::string> roots;
  std::shared_ptr<const sys::procstats::Snapshot> table;
  std::vector<reclaim::Item> scanned;

  // Each call makes a separate panel with no plans, so a test has to keep one set of routes for a
  // look and the clean that follows it.
  std::shared_ptr<Panel> panel() {
    return std::make_shared<Panel>(Sources{
        .Roots = [this](const Context&) -> Result<std::vector<std::string>> { return roots; },
        .Table = [this](const Context&) -> Result<std::shared_ptr<const sys::procstats::Snapshot>> {
          // A null table, the state every test starts in, plays a machine whose process sample
          // fails.
          if (!table) return Fail(Errorf("no ps"));
          return table;
        },
        .Machine = [](const Context&) { return stats::Machine{.Cpus = 2}; },
        .Scan = [this](const Context&, const reclaim::Options&) -> Result<std::vector<reclaim::Item>> { return scanned; },
        .Apply = [this](const Context&, const std::vector<reclaim::Item>& items, const reclaim::Options&) {
          // Counts the cleanings, so a test can show that a refused request never got as far as
          // the engine.
          ++applied_calls;
          reclaim::Applied a;
          for (const auto& i : items) {
            // Splits on `Keep` without touching the disk: a kept item is reported as skipped with
            // its path and reason, any other as removed.
            if (i.Keep.empty()) a.removed.push_back(i);
            else a.skips.push_back({i.Path, i.Keep});
          }
          return a;
        },
        .ReceiptPath = [this]() -> Result<std::string> { return dir.sub("reclaim/receipts.jsonl"); },
        .Journal = [this](const Note& ev) -> Result<> {
          journal.push_back(ev);
          return Ok();
        },
        .BrowserMax = [this] { return browser; },
        .SetBrowserMax = [this](int n) { browser = n; },
        .AgentsParallel = [this] { return agents; },
        .SetAgentsParallel = [this](int n) { agents = n; },
        .LimitsPath = dir.sub("home/limits.json"),
        .Self = 70,
        .Now = [this] { return clock; }});
  }
};

TEST_F(PanelTest, TheDiskPartSaysWhyThereIsNoPlan) {
  auto routes = Panel::Routes(panel());
  // No roots and no table are set: both the disk part and the process part are without data, yet
  // the look still answers 200.
  auto [code, v] = call(routes.look, "GET");
  ASSERT_EQ(code, 200);
  EXPECT_EQ(base::Marshal(v["disk"]),
            R"({"roots":[],"categories":[],"frees":0,"stays":0,"expiresAt":"0001-01-01T00:00:00Z",)"
            R"("note":"no project is open on this machine, so there is no build output to offer"})");
  EXPECT_FALSE(v["sampled"].as_bool());
  EXPECT_EQ(base::Marshal(v["memory"]["groups"]), "[]");
  // With no file saved, the ceilings shown are the live values of the fixture.
  EXPECT_EQ(base::Marshal(v["limits"]), R"({"browserSessions":10,"agentsParallel":1})");

  // Unsorted, with a duplicate and an empty entry, to show what the panel does to the list; the
  // single item is kept, so there is nothing to free.
  roots = {"/w/b", "/w/a", "", "/w/a"};
  scanned = {{.Path = "/w/a/node_modules", .Kind = "node_modules", .Bytes = 5, .Frees = 5, .Keep = "touched today"}};
  std::tie(code, v) = call(routes.look, "GET");
  EXPECT_EQ(base::Marshal(v["disk"]["roots"]), R"(["/w/a","/w/b"])");
  EXPECT_EQ(v["disk"]["stays"].as_int(), 5);
  EXPECT_EQ(v["disk"]["note"].as_string(), "nothing here has been quiet long enough to offer");
  // The key must be absent, not empty.
  EXPECT_EQ(v["disk"].find("planId"), nullptr);
}

TEST_F(PanelTest, APlanServesOneCleanWithinItsTenMinutes) {
  auto routes = Panel::Routes(panel());
  roots = {"/w/a"};
  scanned = {{.Path = "/w/a/target", .Kind = "target", .Bytes = 50, .Frees = 40, .Restore = "cargo build"},
             {.Path = "/w/a/.next", .Kind = ".next", .Bytes = 7, .Frees = 7, .Keep = "open in node"}};
  // Two looks at the same instant give two separate plans; the second does not replace the first.
  auto [code, first] = call(routes.look, "GET");
  auto [code2, second] = call(routes.look, "GET");
  const std::string a = first["disk"]["planId"].as_string();
  const std::string b = second["disk"]["planId"].as_string();
  EXPECT_EQ(a.size(), 48u);
  EXPECT_NE(a, b);
  // Only the target counts; the 7 bytes of the kept .next are not offered.
  EXPECT_EQ(first["disk"]["frees"].as_int(), 40);

  // Wrong case, a leading space, no plan id and a body that is not JSON. All are refused before
  // the plan is looked up, which is why the clean with plan `a` further down still works.
  for (const std::string& body : std::vector<std::string>{fmt::format(R"({{"planId":"{}","confirm":"Clean"}})", a),
                           fmt::format(R"({{"planId":"{}","confirm":" clean"}})", a), R"({"confirm":"clean"})",
                           "nope"}) {
    auto [c, v] = call(routes.clean, "POST", body);
    EXPECT_EQ(c, 400) << body;
    EXPECT_EQ(v["error"].as_string(), "confirmation_required");
  }
  auto [c, v] = call(routes.clean, "POST", fmt::format(R"({{"planId":"{}","confirm":"clean"}})", a));
  ASSERT_EQ(c, 200) << v;
  EXPECT_EQ(v["frees"].as_int(), 40);
  EXPECT_EQ(v["removed"].size(), 1u);
  EXPECT_EQ(base::Marshal(v["skipped"]), R"([{"Label":"/w/a/.next","Why":"open in node"}])");
  EXPECT_TRUE(v["journalled"].as_bool());
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].title, "cleaned 1 build directories");
  EXPECT_EQ(journal[0].body, "gave back 40 bytes; the record is in " + dir.sub("reclaim/receipts.jsonl"));
  EXPECT_TRUE(journal[0].id.starts_with("manage-clean-"));
  EXPECT_EQ(journal[0].at, base::FormatRFC3339(clock.UTC()));

  // The same request again: the first clean used up the plan.
  std::tie(c, v) = call(routes.clean, "POST", fmt::format(R"({{"planId":"{}","confirm":"clean"}})", a));
  EXPECT_EQ(c, 409);
  EXPECT_EQ(v["error"].as_string(), "stale_plan");
  // Moves the clock to the exact instant at which plan `b` expires, which already counts as too
  // late.
  clock = clock.Add(std::chrono::minutes(10));
  std::tie(c, v) = call(routes.clean, "POST", fmt::format(R"({{"planId":"{}","confirm":"clean"}})", b));
  EXPECT_EQ(c, 409);
  // Neither of the two 409 answers reached the engine.
  EXPECT_EQ(applied_calls, 1);
}

TEST_F(PanelTest, StopsOnlyTheRunnersOwnProcesses) {
  // The signal sent is a real one, so the target has to be a real process that this test owns.
  auto child = proc::Start(Context::Background(), {.argv = {"sleep", "60"}});
  ASSERT_TRUE(child);
  // The child is placed below the runner under the name chromium, so the name in the reply and the
  // journal comes from the table and not from the running program.
  table = tableOf(fmt::format("1 0 1 0 init\n60 1 5 0 zsh\n70 60 300 1 qvl-runner\n{} 70 900 0 chromium\n99 1 5 0 other\n",
                              child->Pid()));
  auto routes = Panel::Routes(panel());
  struct Case {
    std::string pid;
    std::string body;
    int status;
    std::string error;
  };
  // The order of the checks shows here: pid 99 with the wrong word is a 400, and with the right
  // one a 403, so the confirmation is settled before the process is looked up.
  for (const Case& c : std::vector<Case>{{"1", R"({"confirm":"stop"})", 400, "bad_request"},
                                         {"x", R"({"confirm":"stop"})", 400, "bad_request"},
                                         {"99", R"({"confirm":"Stop"})", 400, "confirmation_required"},
                                         {"99", R"({"confirm":"stop"})", 403, "not_ours"},
                                         {"70", R"({"confirm":"stop"})", 403, "protected"},
                                         {"4242", R"({"confirm":"stop"})", 404, "already_gone"}}) {
    auto [code, v] = call(routes.stop, "POST", c.body, c.pid);
    EXPECT_EQ(code, c.status) << c.pid << " " << c.body;
    EXPECT_EQ(v["error"].as_string(), c.error) << c.pid;
  }
  auto [code, v] = call(routes.stop, "POST", R"({"confirm":"stop","force":true})", std::to_string(child->Pid()));
  ASSERT_EQ(code, 200) << v;
  EXPECT_EQ(v["signal"].as_string(), "KILL");
  EXPECT_EQ(v["name"].as_string(), "chromium");
  // Waiting on the child shows that the signal arrived and that `force` meant KILL, which the
  // reply alone could not prove.
  auto ended = child->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->term_signal, SIGKILL);
  // One note for the one stop that went through; the six refusals above left none.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].title, fmt::format("stopped chromium ({})", child->Pid()));
  EXPECT_EQ(journal[0].body, "signal KILL, asked from the Manage tab");

  // The memory part counts the whole tree, by group in a fixed order.
  std::tie(code, v) = call(routes.look, "GET");
  EXPECT_TRUE(v["sampled"].as_bool());
  // The runner comes first although the browser uses more memory, 900 KB against 300; together
  // they give the 1200 below. The table is fixed, so the ended child still counts.
  EXPECT_EQ(base::Marshal(v["memory"]["groups"]),
            R"([{"group":"runner","procs":1,"rssKb":300,"cpu":1},{"group":"browser","procs":1,"rssKb":900,"cpu":0}])");
  EXPECT_EQ(v["memory"]["rssKb"].as_int(), 1200);
  EXPECT_EQ(v["processes"].size(), 2u);
}

TEST_F(PanelTest, CeilingsAreCheckedSavedAndApplied) {
  auto routes = Panel::Routes(panel());
  auto [code, v] = call(routes.limits, "PATCH", R"({"agentsParallel":0})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(v["error"].as_string(), "bad_limit");
  EXPECT_EQ(v["message"].as_string(), "agentsParallel must be between 1 and 64");
  std::tie(code, v) = call(routes.limits, "PATCH", R"({"browserSessions":65})");
  EXPECT_EQ(code, 400);
  // Both refusals came before the save, so not even a file with the old values was written.
  EXPECT_FALSE(base::Exists(dir.sub("home/limits.json")));
  // A number in quotes is a wrong type and so a "bad_request", unlike a number out of range, which
  // is a "bad_limit".
  std::tie(code, v) = call(routes.limits, "PATCH", R"({"browserSessions":"4"})");
  EXPECT_EQ(v["error"].as_string(), "bad_request");

  // 64 is the highest value accepted, and null leaves a ceiling alone just as a missing key does.
  std::tie(code, v) = call(routes.limits, "PATCH", R"({"browserSessions":64,"agentsParallel":null})");
  ASSERT_EQ(code, 200) << v;
  EXPECT_EQ(base::Marshal(v), R"({"browserSessions":64,"agentsParallel":1})");
  EXPECT_EQ(browser, 64);
  EXPECT_EQ(agents, 1);
  // The file holds both ceilings though the body set only one; the 1 was taken from the live
  // value.
  EXPECT_EQ(*base::ReadFile(dir.sub("home/limits.json")), "{\n  \"browserSessions\": 64,\n  \"agentsParallel\": 1\n}\n");
  // Only the accepted change is noted.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].body, "browser sessions 64, agents in parallel 1");
}

}  // namespace
}  // namespace qvl::manage
