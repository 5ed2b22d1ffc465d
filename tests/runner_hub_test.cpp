// The agent hub through the built runner: rooms in both forms of the hub
// folder, seats from the fleet and the workspace's harness profiles, a round
// table of two command profiles whose outcome becomes a journal decision,
// and the links between the agents that hold claims.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

// start() gives this token to the runner and call() sends it with each request, so both must use
// the same one.
constexpr std::string_view kToken = "hub-token";

// A seat of the test: answers its turn in round 1, is silent later, and
// writes the outcome when asked for it.
std::string seatScript(const std::string& dir, const std::string& name, const std::string& says) {
  // The profiles run this file as "/bin/sh path {{prompt}}", so $1 in the script is the whole
  // prompt.
  const std::string path = base::Join(dir, name + ".sh");
  // The hunter2 case comes first and exits at once: a seat that gets the question unmasked says
  // LEAKED, and the expected room texts no longer match. In the second case the first matching
  // pattern wins, and a prompt that is neither the summary nor round 1 gets NOTHING NEW. `says`
  // stands inside single quotes in the shell, so it must not contain one.
  const std::string text = "case \"$1\" in *hunter2*) echo LEAKED; exit 0 ;; esac\n"
                           "case \"$1\" in\n"
                           "  *\"The round table is over\"*) printf 'DECISION: keep one parser\\nREJECTED:\\n- two "
                           "parsers - twice the bugs\\n' ;;\n"
                           "  *\"This is round 1 of\"*) echo '" + says + "' ;;\n"
                           "  *) echo 'NOTHING NEW' ;;\n"
                           "esac\n";
  // EXPECT and not ASSERT, because gtest's fatal assertions can't be used in a function that
  // returns a value.
  EXPECT_TRUE(base::WriteFileAtomic(path, text, 0755));
  return path;
}

// The order of the fields matters. The paths are built from `home`, so it comes first; `runner`
// comes last and is therefore destroyed first, which stops the process before its home folder is
// removed.
struct Hub : ::testing::Test {
  testutil::TempDir home{"hub-e2e"};
  std::string ws = home.sub("ws");
  std::string repo = base::Join(ws, "proj");
  std::string bin = home.sub("bin");
  std::string claude = fakeagent::Install(bin, "claude");
  std::unique_ptr<e2e::RunnerProcess> runner;

  // `git init` leaves a .git folder without a hub in it, so each test starts with no hub and makes
  // the form it needs.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo, 0755));
    e2e::Git(repo, {"init", "-q", "-b", "main"});
    start();
  }
  // Can be called again within a test to restart the runner with more variables; files under
  // `home` stay as they are. A failed ASSERT in here ends only this function, not the test that
  // called it.
  void start(std::vector<std::string> extra = {}) {
    // The old process has to go before the new one starts on the same home and workspaces.
    runner.reset();
    // CLAUDE_BIN points at the fake agent, so no real one is run, and FAKE_AGENT_LOG names the
    // place where its calls can be read back with fakeagent::Calls.
    std::vector<std::string> env = {"WORKSPACES_DIR=" + ws, "CLAUDE_BIN=" + claude, "RUNNER_SELF_SWAP=off",
                                    "QVL_WIPGUARD=0", "SHELL=/bin/sh", "FAKE_AGENT_LOG=" + home.sub("calls")};
    for (auto& e : extra) env.push_back(std::move(e));
    runner = std::make_unique<e2e::RunnerProcess>(
        e2e::RunnerOptions{.home = home.path(), .token = std::string(kToken), .env = env, .dir = home.path()});
    ASSERT_TRUE(runner->WaitHealthy());
  }
  std::pair<int, Json> call(std::string method, std::string path, std::string body = "") {
    auto r = e2e::Call(*runner, kToken, std::move(method), std::move(path), std::move(body), 120s);
    return {r.status, e2e::BodyJson(r)};
  }
  // The file name without .yaml becomes the seat's name, so a profile called claude-chat collides
  // with the built-in seat.
  void profile(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::Join(repo, ".quorvel", "harnesses")));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, ".quorvel", "harnesses", name + ".yaml"), text, 0644));
  }
  // `hub` must be the hub folder that the workspace uses. The dates are fixed, and the lease runs
  // to 2099, so the claim stays in force however late the test runs.
  void claim(const std::string& hub, const std::string& id, const std::string& paths) {
    ASSERT_TRUE(base::MkdirAll(base::Join(hub, "claims")));
    ASSERT_TRUE(base::WriteFileAtomic(
        base::Join(hub, "claims", id + ".md"),
        "id: " + id + "\ntask: work on " + id + "\npaths: " + paths +
            "\nrole: dev\nroom: \nstarted: 2026-12-01T10:00:00Z\nheartbeat: 2026-12-01T10:00:00Z\nlease: "
            "2099-01-01T00:00:00Z\nstatus: active\n",
        0644));
  }
  // Drops the status and returns the body, even that of a refusal; a test that cares about the
  // status uses call() instead.
  Json thread(const std::string& room) { return call("GET", "/workspaces/proj/hub/rooms/" + room).second; }
};

// The steps build on each other: no hub, then an empty one, then rooms with messages. A step moved
// up would meet a different state.
TEST_F(Hub, RoomsInBothHubFormsWithThreadsAndPosts) {
  // .git is a folder without quorvel-hub: no hub at all.
  EXPECT_EQ(base::Marshal(call("GET", "/workspaces/proj/hub/rooms").second), R"({"present":false,"rooms":[]})");
  EXPECT_EQ(call("GET", "/workspaces/proj/hub/rooms/r").second["error"], "no_hub");
  EXPECT_EQ(call("POST", "/workspaces/proj/hub/rooms/r", R"({"text":"hi"})").first, 404);
  // The refused post must not have made a hub in the working tree as a side effect.
  EXPECT_FALSE(base::Exists(base::Join(repo, ".agent-hub")));

  const std::string hub = base::Join(repo, ".git", "quorvel-hub");
  // The bare folder is enough to turn `present` to true; no room has to exist.
  ASSERT_TRUE(base::MkdirAll(hub));
  EXPECT_EQ(base::Marshal(call("GET", "/workspaces/proj/hub/rooms").second), R"({"present":true,"rooms":[]})");
  ASSERT_TRUE(base::MkdirAll(base::Join(hub, "rooms", "early")));
  // Of these three lines only the first counts: the second is not JSON and the third has an empty
  // sender. The third also carries the later time, so counting it would show up twice below, as 2
  // messages and as a last time of 11:00 instead of 10:00.
  ASSERT_TRUE(base::WriteFileAtomic(
      base::Join(hub, "rooms", "early", "messages.jsonl"),
      R"({"id":"m1","at":"2026-12-01T10:00:00Z","room":"early","from":"a1","kind":"say","text":"x"})"
      "\nnot json\n"
      R"({"id":"m2","at":"2026-12-01T11:00:00Z","room":"early","from":"","kind":"say","text":"nobody"})"
      "\n",
      0644));
  ASSERT_TRUE(base::MkdirAll(base::Join(hub, "rooms", "empty")));
  EXPECT_EQ(thread("late")["messages"], Json::array());  // no folder yet
  // Neither `from` nor `kind` is sent, so the checks below pin the defaults, "human" and "say".
  auto posted = call("POST", "/workspaces/proj/hub/rooms/late", R"({"text":"first words"})");
  ASSERT_EQ(posted.first, 200) << base::Marshal(posted.second);
  EXPECT_EQ(posted.second["from"], "human");
  EXPECT_EQ(posted.second["kind"], "say");
  EXPECT_EQ(posted.second["room"], "late");
  EXPECT_TRUE(posted.second["id"].as_string().starts_with("m-"));

  auto rooms = call("GET", "/workspaces/proj/hub/rooms").second;
  ASSERT_EQ(rooms["rooms"].size(), 3u) << base::Marshal(rooms);
  EXPECT_EQ(rooms["rooms"][0]["name"], "late");
  EXPECT_EQ(base::Marshal(rooms["rooms"][1]),
            R"({"name":"early","messages":1,"last":"2026-12-01T10:00:00Z","lastFrom":"a1","lastKind":"say"})");
  // A room without messages is still listed, but carries none of the `last` fields.
  EXPECT_EQ(base::Marshal(rooms["rooms"][2]), R"({"name":"empty","messages":0})");
  EXPECT_EQ(thread("early")["messages"].size(), 1u);

  struct Case {
    std::string method, room, body, message;
  };
  // A kind is matched by case: "Say" is refused here, while "say" is the default above. The bad
  // room name is refused for reading as well as for posting.
  const Case refusals[] = {
      {"POST", "late", R"({"text":"x","kind":"Say"})", "unknown kind \"Say\""},
      {"POST", "late", R"({"text":"  "})", "nothing to say"},
      {"POST", "late", "{", "invalid JSON body"},
      {"POST", "a.b", R"({"text":"x"})", "bad name \"a.b\" — only letters, digits, '-' and '_' allowed"},
      {"GET", "a.b", "", "bad name \"a.b\" — only letters, digits, '-' and '_' allowed"},
  };
  for (const auto& c : refusals) {
    auto [status, body] = call(c.method, "/workspaces/proj/hub/rooms/" + c.room, c.body);
    EXPECT_EQ(status, 400) << c.body;
    EXPECT_EQ(body["message"], c.message) << c.body;
  }
  // Only the first post is there: none of the refused ones was written to the room.
  EXPECT_EQ(thread("late")["messages"].size(), 1u);

  // A second workspace with the other form: .agent-hub in the working tree.
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "other", ".agent-hub")));
  // This workspace was never a git repository; the .agent-hub folder alone makes the hub. The kind
  // that is sent is kept, as the listing below shows.
  ASSERT_EQ(call("POST", "/workspaces/other/hub/rooms/all", R"({"from":"a2","kind":"ask","text":"who?"})").first, 200);
  EXPECT_TRUE(base::Exists(base::Join(ws, "other", ".agent-hub", "rooms", "all", "messages.jsonl")));
  EXPECT_EQ(call("GET", "/workspaces/other/hub/rooms").second["rooms"][0]["lastKind"], "ask");
  // An unknown workspace is a 404, unlike a known one without a hub, which answers with `present`
  // false.
  EXPECT_EQ(call("GET", "/workspaces/nope/hub/rooms").first, 404);
}

// The five profiles cover the ways a seat can turn out: alice passes her check, ghost names a
// missing command, sulky fails its check, bad has no {{prompt}} in its argv, and claude-chat takes
// a built-in name.
TEST_F(Hub, SeatsListBuiltinsProfilesAndBrokenOnes) {
  profile("alice", "argv: [/bin/sh, \"-c\", \"echo hi\", sh, \"{{prompt}}\"]\nabout: Alice's script\ncheck: [true]\n");
  profile("ghost", "argv: [ghost-cmd-not-here, \"{{prompt}}\"]\n");
  profile("sulky", "argv: [/bin/sh, \"{{prompt}}\"]\ncheck: [/bin/sh, \"-c\", \"echo '  log in first ' >&2; exit 1\"]\n");
  profile("bad", "argv: [x]\n");
  profile("claude-chat", "driver: codex-chat\n");
  auto [status, body] = call("GET", "/workspaces/proj/hub/seats");
  ASSERT_EQ(status, 200) << base::Marshal(body);
  std::vector<std::string> names;
  for (const auto& s : body["seats"].as_array()) names.push_back(s["name"].as_string());
  // The built-in seats come first, then the usable profiles by name. The two broken profiles are
  // not among them; they are reported under `broken`.
  EXPECT_EQ(names, (std::vector<std::string>{"opencode-local-chat", "claude-chat", "codex-chat", "google-chat",
                                             "alice", "ghost", "sulky"}));
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(body["seats"][i]["builtin"], true);
    // `ready` holds the reason why a seat can't be used, so its absence is the good case. The same
    // goes for alice below.
    EXPECT_EQ(body["seats"][i].find("ready"), nullptr) << base::Marshal(body["seats"][i]);  // the fleet is on
  }
  EXPECT_EQ(body["seats"][0]["provider"], "local");
  EXPECT_EQ(body["seats"][0]["free"], true);
  EXPECT_EQ(body["seats"][1]["provider"], "claude");
  EXPECT_EQ(base::Marshal(body["seats"][4]), R"({"name":"alice","builtin":false,"about":"Alice's script"})");
  EXPECT_EQ(body["seats"][5]["ready"], "ghost-cmd-not-here is not on this machine");
  // The reason is the check's command followed by what it wrote to stderr, with the surrounding
  // blanks trimmed.
  EXPECT_EQ(body["seats"][6]["ready"], "/bin/sh: log in first");
  ASSERT_EQ(body["broken"].size(), 2u);
  EXPECT_EQ(body["broken"][0]["name"], "bad");
  EXPECT_TRUE(body["broken"][0]["reason"].as_string().starts_with("harness \"bad\": argv must contain"));
  EXPECT_EQ(base::Marshal(body["broken"][1]),
            R"({"name":"claude-chat","reason":"this name is reserved for a built-in seat; choose a profile name"})");
  ASSERT_EQ(body["suggest"].size(), 2u) << base::Marshal(body["suggest"]);
  // Two equal suggestions would be useless, since a table refuses a duplicate seat.
  EXPECT_NE(body["suggest"][0], body["suggest"][1]);
}

TEST_F(Hub, RoundTableOfTwoCommandProfilesPostsAndRecordsADecision) {
  ASSERT_TRUE(base::MkdirAll(base::Join(repo, ".agent-hub")));
  profile("alice", "argv: [/bin/sh, " + seatScript(bin, "alice", "alice: one parser for both formats") +
                       ", \"{{prompt}}\"]\ncheck: [true]\n");
  profile("bob", "argv: [/bin/sh, " + seatScript(bin, "bob", "bob: agreed, with one test per format") +
                     ", \"{{prompt}}\"]\n");
  // grumpy has no `check` and /bin/sh exists, so it may sit down and fails only when its turn
  // comes. ghost's command is missing, so it is refused before the table starts.
  profile("grumpy", "argv: [/bin/sh, \"-c\", \"echo not signed in >&2; exit 1\", sh, \"{{prompt}}\"]\n");
  profile("ghost", "argv: [ghost-cmd-not-here, \"{{prompt}}\"]\n");

  struct Case {
    std::string body, message;
  };
  // Seat names are trimmed and empty ones dropped: " claude-chat " counts as a duplicate, and
  // "alice" with "" leaves one participant. The summarist's name is not trimmed, so " bob" is
  // refused although bob sits at the table.
  const Case refusals[] = {
      {R"({"room":" ","question":"q","seats":["alice","bob"]})", "room is required"},
      {R"({"room":"r","question":" ","seats":["alice","bob"]})", "a round table needs a question"},
      {R"({"room":"r","question":"q","seats":["claude-chat"," claude-chat "]})",
       "duplicate seat claude-chat: use distinct harness profiles for different roles"},
      {R"({"room":"r","question":"q","seats":["alice",""]})", "a round table needs at least two participants"},
      {R"({"room":"r","question":"q","seats":["alice","zed"]})", "no seat named zed: "},
      {R"({"room":"r","question":"q","seats":["alice","bob"],"summarist":" bob"})",
       "summarist must name a participant"},
      {R"({"room":"r","question":"q","seats":["alice","chatty-chat"]})", "no seat named chatty-chat: "},
      {R"({"room":"r","question":"q","seats":["alice","grumpy","ghost"]})", "ghost cannot sit down: "},
      {"[1", "invalid JSON body"},
  };
  for (const auto& c : refusals) {
    auto [status, body] = call("POST", "/workspaces/proj/hub/roundtable", c.body);
    EXPECT_EQ(status, 400) << c.body;
    // Compared by the beginning only, because some messages go on after the colon with details
    // that the test does not pin.
    EXPECT_TRUE(body["message"].as_string().starts_with(c.message)) << c.body << " -> " << base::Marshal(body);
  }
  // No refused table may leave a room behind, so the hub folder must still be empty.
  EXPECT_EQ(base::ReadDir(base::Join(repo, ".agent-hub")).value_or(std::vector<base::DirEntry>{}).size(), 0u);

  auto started = call("POST", "/workspaces/proj/hub/roundtable",
                      R"({"room":"plan","question":"One parser or two? password=hunter2","seats":["alice","grumpy","bob"],)"
                      R"("rounds":2,"summarist":"bob","paths":["parse.go","lex.go"]})");
  ASSERT_EQ(started.first, 200) << base::Marshal(started.second);
  // The answer comes when the table starts, not when it ends, and gives each seat a role by its
  // position. The outcome has to be read from the room.
  EXPECT_EQ(base::Marshal(started.second),
            R"({"room":"plan","seats":["alice: propose a concrete option","grumpy: find what breaks in what was )"
            R"(proposed","bob: propose a simpler path to the same result"],"rounds":2})");
  Json msgs;
  // Six messages are due: the question, three answers in round 1, the outcome and the note about
  // the record, 1 + 3 + 1 + 1. Round 2 adds none, since NOTHING NEW is not posted and grumpy's
  // failure is not repeated.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        msgs = thread("plan")["messages"];
        return msgs.size() >= 6;
      },
      90s))
      << base::Marshal(msgs);
  std::vector<std::string> said;
  for (const auto& m : msgs.as_array()) said.push_back(m["from"].as_string() + "|" + m["text"].as_string());
  ASSERT_EQ(said.size(), 6u) << base::Marshal(msgs);
  // The room keeps the question as asked; the seats were told it masked.
  EXPECT_EQ(said[0], "human|One parser or two? password=hunter2");
  EXPECT_EQ(said[1], "alice|alice: one parser for both formats");
  EXPECT_EQ(said[2], "grumpy|failed: not signed in");
  EXPECT_EQ(said[3], "bob|bob: agreed, with one test per format");
  // bob wrote this as the summarist, but it is posted under the table's name and not under his.
  EXPECT_EQ(said[4], "roundtable|DECISION: keep one parser\nREJECTED:\n- two parsers - twice the bugs");
  // The end of the decision's id is not pinned, so only the text before and after it is checked.
  ASSERT_TRUE(said[5].starts_with("roundtable|recorded as decision table-plan-")) << said[5];
  EXPECT_TRUE(said[5].ends_with(" (find it with find_decisions on parse.go lex.go)")) << said[5];

  auto decisions = call("GET", "/journal/events?kind=decision").second["events"];
  ASSERT_EQ(decisions.size(), 1u) << base::Marshal(decisions);
  // The decision is read out of the summary: the DECISION line becomes `why`, the REJECTED item
  // becomes `alternatives` without its dash, the room becomes `task`, and each path becomes a file
  // anchor.
  const Json& d = decisions[0];
  EXPECT_EQ(d["source"], "agent");
  EXPECT_EQ(d["title"], "One parser or two? password=hunter2");
  EXPECT_EQ(d["decision"]["why"], "keep one parser");
  EXPECT_EQ(d["decision"]["alternatives"], "two parsers - twice the bugs");
  EXPECT_EQ(d["decision"]["task"], "plan");
  ASSERT_EQ(d["anchors"].size(), 2u);
  EXPECT_EQ(d["anchors"][0]["kind"], "file");
  EXPECT_EQ(d["anchors"][1]["path"], "lex.go");

  // Without paths the room is told why nothing was recorded.
  auto quick = call("POST", "/workspaces/proj/hub/roundtable",
                    R"({"room":"quick","question":"Again?","seats":["alice","bob"]})");
  ASSERT_EQ(quick.first, 200);
  EXPECT_EQ(quick.second["rounds"], 0);  // as sent; the table holds up to three
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto m = thread("quick")["messages"];
        // The size is tested first because back() on an empty array is undefined; the room may
        // still be empty at the first polls.
        return m.size() > 0 &&
               m.as_array().back()["text"] ==
                   "no decision recorded: nobody said which files this is about, and a decision without "
                   "paths is found by nobody";
      },
      90s))
      << base::Marshal(thread("quick"));
  // Still the one decision of the first table.
  EXPECT_EQ(call("GET", "/journal/events?kind=decision").second["events"].size(), 1u);
}

TEST_F(Hub, LinksOfClaimsAndUnclaimedAgentsInTerminals) {
  EXPECT_EQ(base::Marshal(call("GET", "/workspaces/proj/hub/links").second),
            R"({"present":false,"agents":[],"links":[]})");
  const std::string hub = base::Join(repo, ".agent-hub");
  claim(hub, "a1", "src/parse");
  ASSERT_TRUE(base::MkdirAll(base::Join(repo, "src", "parse")));
  // The new file is not committed and lies under a1's claimed path, so it has to appear as a1's
  // dirty file below.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "src", "parse", "x.go"), "package parse\n", 0644));

  // The agents in the terminals stay up for the length of the test.
  start({"FAKE_AGENT_SLEEP=120"});
  std::vector<std::string> sids;
  // The shell is there to show that only agents count: three terminals are open, but two agents.
  for (const char* cmd : {R"({"cmd":"claude"})", R"({"cmd":"claude"})", R"({"cmd":"shell"})"}) {
    auto opened = call("POST", "/workspaces/proj/terms", cmd);
    ASSERT_EQ(opened.first, 201) << base::Marshal(opened.second);
    sids.push_back(opened.second["sid"].as_string());
  }
  auto links = call("GET", "/workspaces/proj/hub/links").second;
  EXPECT_EQ(links["present"], true);
  EXPECT_EQ(links["model"], false);  // no credential and no local decision model here
  // Two agents in terminals and one claim leave 2 - 1 = 1 without a claim.
  EXPECT_EQ(links["unclaimed"], 1);
  ASSERT_EQ(links["agents"].size(), 1u);
  EXPECT_EQ(links["agents"][0]["agentId"], "a1");
  EXPECT_EQ(links["agents"][0]["dirty"], (Json::array({"src/parse/x.go"})));

  // b1's file lies inside a1's folder, so these two must be linked; c1's docs overlap with
  // neither.
  claim(hub, "b1", "src/parse/x.go");
  claim(hub, "c1", "docs");
  links = call("GET", "/workspaces/proj/hub/links").second;
  // Three claims now stand against two agents, and the count stops at 0 instead of going to -1.
  EXPECT_EQ(links["unclaimed"], 0);
  ASSERT_GE(links["links"].size(), 1u) << base::Marshal(links);
  EXPECT_EQ(links["links"][0]["a"], "a1");
  EXPECT_EQ(links["links"][0]["b"], "b1");
  EXPECT_EQ(links["links"][0]["source"], "floor");
  // The fake agents would sleep on for up to 120 seconds, so their terminals are closed here; the
  // result is not checked.
  for (const auto& sid : sids) (void)call("DELETE", "/workspaces/proj/terms/" + sid);
}


// A driver profile is asked through the fleet's chat driver, its
// instructions in front of the table's prompt.
TEST_F(Hub, DriverProfileWrapsTheChatDriversPrompt) {
  ASSERT_TRUE(base::MkdirAll(base::Join(repo, ".agent-hub")));
  // The driver runs the program in CLAUDE_BIN, here the fake agent, so the prompt it got can be
  // read from the call log.
  profile("reviewer", "driver: claude-chat\ninstructions: Review like a skeptic.\n");
  profile("bob", "argv: [/bin/sh, " + seatScript(bin, "bob", "bob: hello") + ", \"{{prompt}}\"]\n");
  ASSERT_EQ(call("POST", "/workspaces/proj/hub/roundtable",
                 R"({"room":"rev","question":"Ship it?","seats":["reviewer","bob"],"rounds":1})")
                .first,
            200);
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto m = thread("rev")["messages"];
        // A last message from "roundtable" means that the seats have had their turns, so the log
        // already holds the reviewer's prompt.
        return m.size() > 0 && m.as_array().back()["from"] == "roundtable";
      },
      90s))
      << base::Marshal(thread("rev"));
  std::string told;
  // Arguments and stdin are both collected, so the check holds whichever way the driver passes the
  // prompt.
  for (const auto& c : fakeagent::Calls(home.sub("calls"))) {
    for (const auto& a : c.args) told += a + "\n";
    told += c.stdin_data;
  }
  const size_t header = told.find("Harness instructions:\nReview like a skeptic.\n\nCurrent task:\nYou are \"reviewer\"");
  EXPECT_NE(header, std::string::npos) << told.substr(0, 2000);
  auto msgs = thread("rev")["messages"];
  ASSERT_GE(msgs.size(), 2u);
  // Message 0 is the question, so the first seat's answer is at 1.
  EXPECT_EQ(msgs[1]["from"], "reviewer");
}

// Stopping the runner ends the seats of a table that is still talking.
TEST_F(Hub, StoppingTheRunnerEndsATablesSeats) {
  ASSERT_TRUE(base::MkdirAll(base::Join(repo, ".agent-hub")));
  const std::string pidfile = home.sub("slow.pid");
  // `exec` puts sleep in the place of the shell under the same process id, so the number written
  // by `echo $$` is that of the process that stays. Without it the file would name the shell and
  // not the sleep.
  profile("slow", "argv: [/bin/sh, \"-c\", \"echo $$ > " + pidfile + "; exec sleep 300\", sh, \"{{prompt}}\"]\n");
  profile("bob", "argv: [/bin/sh, " + seatScript(bin, "bob", "bob: hello") + ", \"{{prompt}}\"]\n");
  ASSERT_EQ(call("POST", "/workspaces/proj/hub/roundtable",
                 R"({"room":"long","question":"Wait?","seats":["slow","bob"]})")
                .first,
            200);
  int pid = 0;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto text = base::ReadFile(pidfile);
        // The file may be missing, or made but not yet written, at a poll. Both cases return false
        // and are tried again; an empty text does not parse and leaves pid at 0.
        if (!text) return false;
        auto n = base::ParseInt(base::TrimSpace(*text), 10, 32);
        pid = n ? static_cast<int>(*n) : 0;
        return pid > 0;
      },
      90s));
  // Signal 0 sends nothing and only asks whether the process exists. This proves that the seat was
  // running before the stop; otherwise the last check could pass for a seat that had already
  // ended.
  ASSERT_EQ(::kill(pid, 0), 0);
  runner.reset();  // SIGTERM, waited for
  // Polled and not checked once, because a killed process still counts as existing until its
  // parent has reaped it.
  EXPECT_TRUE(testutil::Eventually([&] { return ::kill(pid, 0) != 0; }, 30s))
      << "the seat outlived the runner: " << pid;
}

}  // namespace
}  // namespace qvl
