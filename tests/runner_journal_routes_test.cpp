// The journal group through the built runner: journal events, the decide
// ledger, a workspace's decision files and their promotion, and the agent
// conversations of Claude Code and Codex on the machine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/refusals.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Exercises the journal, decision and conversation routes of a runner started over a temporary
// home and a git working copy. The tests check the HTTP answers together with the files under the
// product directory, since a refused request must leave those files untouched. Events posted to
// the journal are the source for promotion, so a decision has to be posted before it can become a
// file in the working copy. The pipe test swaps such files for pipes, and the conversation test
// plants the logs of two agents in the home directory.
struct JournalGroup : e2e::RunnerTest {
  JournalGroup() : RunnerTest("journal-e2e", "journal-token") {}
  // These members are initialised in the order they are declared, after the base class: ws needs
  // home, and repo needs ws. Moving repo above ws would read a string that does not exist yet.
  std::string ws = home.sub("ws");
  std::string repo = base::Join(ws, "proj");
  std::string product = base::Join(home.path(), ".quorvel");

  // The working copy is made before the runner starts. ASSERT_NO_FATAL_FAILURE is needed because a
  // fatal assertion inside a called function returns only from that function and would not stop
  // SetUp.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo, 0755));
    e2e::Git(repo, {"init", "-q", "-b", "main"});
    ASSERT_NO_FATAL_FAILURE(
        StartRunner({"WORKSPACES_DIR=" + ws, "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0", "SHELL=/bin/sh"}, home.path()));
  }
  // Returns the status with the parsed body, so that a test can compare both; each request may
  // take up to 60 seconds.
  std::pair<int, Json> call(std::string method, std::string path, std::string body = "") {
    auto r = Call(std::move(method), std::move(path), std::move(body), 60s);
    return {r.status, e2e::BodyJson(r)};
  }
  // A file that cannot be read gives an empty string, so this cannot tell a missing file from an
  // empty one. Where that matters, the tests ask base::Exists.
  std::string file(const std::string& path) { return base::ReadFile(path).value_or(""); }
};

TEST_F(JournalGroup, LedgerRefusesInOrderAndFillsTimeAndMode) {
  const std::string ledger = base::Join(product, "decide.jsonl");
  // Each row holds a body and the status, code and message it must get. A contract of one space
  // counts as missing. The last body is a well-formed object with 71680 characters of padding in
  // an unknown field, yet it must get the message for a body that is no object, so its size is
  // refused before its fields are looked at.
  const std::vector<testutil::Refusal> refusals = {
      {"[1]", 400, "bad_request", "the body must be a JSON object"},
      // The state is refused before anything else of the body is looked at.
      {R"({"contract":"tool-gate","finalAction":"allow","state":{},"latencyMs":"x","nope":1})", 400,
       "state_not_accepted", "the ledger stores the sha256 of the state and its length, never the state itself"},
      {R"({"contract":"tool-gate","finalAction":"allow","latencyMs":"12"})", 400, "bad_field",
       "field latencyMs has the wrong type"},
      {R"({"contract":"tool-gate","finalAction":"allow","latencyMS2":1})", 400, "bad_request",
       R"(json: unknown field "latencyMS2")"},
      {R"({"contract":" ","finalAction":"allow"})", 400, "bad_request", "contract and finalAction are required"},
      {R"({"contract":"tool-gate","pad":")" + std::string(70 << 10, 'x') + R"("})", 400, "bad_request",
       "the body must be a JSON object"},
  };
  testutil::ExpectRefusals(refusals, [&](const std::string& body) { return call("POST", "/decide/ledger", body); });
  // Refused entries must not even create the ledger file.
  EXPECT_FALSE(base::Exists(ledger));

  // This entry gives neither mode nor time, so the runner has to fill in "shadow" and the current
  // time. The next one names its mode, which must be kept.
  auto shadow = call("POST", "/decide/ledger",
                     R"({"contract":"tool-gate","finalAction":"allow","stateHash":"ab","stateChars":12})");
  ASSERT_EQ(shadow.first, 201) << base::Marshal(shadow.second);
  EXPECT_EQ(shadow.second, (Json{{"ok", true}}));
  ASSERT_EQ(call("POST", "/decide/ledger", R"({"contract":"tool-gate","finalAction":"deny","mode":"live"})").first,
            201);
  // Trimming first keeps the newline at the end of the file from counting as another line.
  const auto lines = base::Split(base::TrimSpace(file(ledger)), "\n");
  ASSERT_EQ(lines.size(), 2u);
  auto first = base::Unmarshal(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["mode"], "shadow");
  EXPECT_EQ((*first)["stateChars"], 12);
  // Only the form of the time is checked, because the runner's clock sets its value.
  EXPECT_TRUE(base::ParseRFC3339((*first)["at"].as_string())) << (*first)["at"].as_string();
  EXPECT_EQ(first->find("state"), nullptr);
  EXPECT_EQ((*base::Unmarshal(lines[1]))["mode"], "live");
  struct stat st{};
  ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JournalGroup, EventsAreFoldedOneAPostAndDecisionsArePromoted) {
  const std::string journal = base::Join(product, "journal.jsonl");
  const std::string note = R"({"id":"n1","at":"2026-12-18T01:00:00Z","source":"qvl","kind":"note","title":"t","status":"open","anchors":[{"kind":"file","path":"a.go"},{"kind":"url","path":"http://x"}]})";
  ASSERT_EQ(call("POST", "/journal/events", note).first, 201);
  // Same id, new status: the journal keeps both events, and the later one stands for the note when
  // they are folded.
  auto edited = base::ReplaceAll(note, R"("status":"open")", R"("status":"done")");
  ASSERT_EQ(call("POST", "/journal/events", edited).first, 201);
  // Taken before the refused posts, so that comparing the whole file afterwards shows any line
  // they might have added.
  const std::string before = file(journal);
  // Each line is a valid event on its own; it is the second one in the same body that gets the
  // request refused.
  auto batch = call("POST", "/journal/events", note + "\n" + note);
  EXPECT_EQ(batch.first, 400);
  EXPECT_EQ(batch.second["message"], "one event per request; batch is not supported");
  // This event lacks the body, anchors and decision object that the accepted decision d1 carries
  // further down.
  auto invalid = call("POST", "/journal/events",
                      R"({"id":"d0","at":"2026-12-18T01:00:00Z","source":"qvl","kind":"decision","title":"x"})");
  EXPECT_EQ(invalid.first, 400);
  EXPECT_NE(invalid.second["message"].as_string().find("invalid journal event"), std::string::npos)
      << base::Marshal(invalid.second);
  EXPECT_EQ(file(journal), before);  // nothing appended by the refusals

  // Two events with the id n1 fold into one entry; history=1 returns both of them.
  EXPECT_EQ(call("GET", "/journal/events").second["events"].size(), 1u);
  EXPECT_EQ(call("GET", "/journal/events?history=1").second["events"].size(), 2u);
  // The counts follow the folded view: n1 is counted once as done and not as open. Of its two
  // anchors only the file a.go appears under byPath; the url is left out.
  EXPECT_EQ(base::Marshal(call("GET", "/journal/stats").second), R"({"byStatus":{"done":1},"byPath":{"a.go":1}})");

  // A decision of the journal becomes a decision file of the workspace.
  const std::string decision = R"({"id":"d1","at":"2026-12-18T02:00:00Z","source":"agent","kind":"decision","title":"Use one parser","body":"b","anchors":[{"kind":"file","path":"parse.go"}],"decision":{"why":"one place to fix","alternatives":"two parsers"}})";
  ASSERT_EQ(call("POST", "/journal/events", decision).first, 201);
  // Posting a decision to the journal alone writes nothing into the working copy, so the list is
  // still empty until the promotion.
  EXPECT_EQ(call("GET", "/workspaces/proj/decisions").second, (Json{{"decisions", Json::array()}}));
  auto promoted = call("POST", "/workspaces/proj/decisions/d1/promote");
  ASSERT_EQ(promoted.first, 200) << base::Marshal(promoted.second);
  EXPECT_TRUE(base::Exists(promoted.second["path"].as_string()));
  auto listed = call("GET", "/workspaces/proj/decisions");
  ASSERT_EQ(listed.second["decisions"].size(), 1u);
  EXPECT_EQ(listed.second["decisions"][0]["journalId"], "d1");
  // The paths come from the decision's file anchors, here parse.go alone.
  EXPECT_EQ(listed.second["decisions"][0]["paths"], (Json::array({"parse.go"})));
  // n1 is in the journal but is a note, so it is refused like an id that does not exist.
  auto not_decision = call("POST", "/workspaces/proj/decisions/n1/promote");
  EXPECT_EQ(not_decision.first, 400);
  EXPECT_EQ(not_decision.second["error"], "promote_failed");
  EXPECT_EQ(not_decision.second["message"], "no decision with id n1 in the journal");
  EXPECT_EQ(call("GET", "/workspaces/nope/decisions").first, 404);

  // On a work machine nothing git does not ignore is written into the copy.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(product, "profile.json"), "{\"privacy\":\"work\"}\n", 0600));
  // The profile was written while the runner was up, so it has to take effect without a restart.
  // The new id makes this a fresh decision that has not been promoted yet.
  ASSERT_EQ(call("POST", "/journal/events", base::ReplaceAll(decision, R"("id":"d1")", R"("id":"d2")")).first, 201);
  // The same content was promoted as d1 before the profile existed, so the work setting is what
  // turns this one into a 403.
  auto work = call("POST", "/workspaces/proj/decisions/d2/promote");
  EXPECT_EQ(work.first, 403);
  EXPECT_EQ(work.second["error"], "machine_is_work");
  EXPECT_NE(work.second["message"].as_string().find("this is a work machine"), std::string::npos);
}

// A pipe where the journal lies, or where a working copy keeps its
// decision index, never holds a request: the journal reads as empty and
// takes no event, a promotion is refused, and the runner answers on. Each
// call waits a few seconds only, so that a blocking open fails the test
// rather than hanging it.
TEST_F(JournalGroup, PipesInPlaceOfTheJournalOrTheDecisionIndexHoldNoRequest) {
  const std::string journal = base::Join(product, "journal.jsonl");
  // mkfifo does not create parent directories, and the runner may not have made this one yet.
  ASSERT_TRUE(base::MkdirAll(product, 0700));
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  // Does the same as call, but with a limit of 10 seconds instead of 60.
  auto quick = [&](std::string method, std::string path, std::string body = "") {
    auto r = Call(std::move(method), std::move(path), std::move(body), 10s);
    return std::pair<int, Json>{r.status, e2e::BodyJson(r)};
  };
  // lstat looks at the entry itself and does not follow a link, so this also notices when the pipe
  // was removed or replaced by something else.
  auto is_fifo = [](const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  };
  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here. Both views have to return an empty list instead of waiting.
  for (const char* path : {"/journal/events", "/journal/events?history=1"}) {
    auto [status, body] = quick("GET", path);
    EXPECT_EQ(status, 200) << path;
    EXPECT_EQ(body["events"], Json::array()) << path << ": " << base::Marshal(body);
  }
  auto stats = quick("GET", "/journal/stats");
  EXPECT_EQ(stats.first, 200);
  EXPECT_EQ(base::Marshal(stats.second), R"({"byStatus":{},"byPath":{}})");
  const std::string decision = R"({"id":"d1","at":"2026-12-18T02:00:00Z","source":"agent","kind":"decision","title":"Use one parser","body":"b","anchors":[{"kind":"file","path":"parse.go"}],"decision":{"why":"one place to fix","alternatives":"two parsers"}})";
  // Reading treats the pipe as an empty journal, but a write must not be lost silently: it fails
  // with 500 and names the path.
  auto refused = quick("POST", "/journal/events", decision);
  EXPECT_EQ(refused.first, 500);
  EXPECT_EQ(refused.second["error"], "journal_write");
  EXPECT_EQ(refused.second["message"], "write " + journal + ": not a regular file");
  EXPECT_TRUE(is_fifo(journal));

  // With a journal again, the decision is kept; the working copy's index is
  // the pipe now.
  ASSERT_TRUE(base::Remove(journal));
  // The event refused above is accepted unchanged once the pipe is gone, and the journal becomes a
  // regular file again.
  ASSERT_EQ(quick("POST", "/journal/events", decision).first, 201);
  const std::string index = base::Join(repo, ".quorvel", "decisions", "index.jsonl");
  // The test makes the directory itself, since no promotion has run in this working copy yet.
  ASSERT_TRUE(base::MkdirAll(base::Dir(index), 0755));
  ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
  auto promoted = quick("POST", "/workspaces/proj/decisions/d1/promote");
  EXPECT_EQ(promoted.first, 400) << base::Marshal(promoted.second);
  EXPECT_EQ(promoted.second["error"], "promote_failed");
  // Only part of the message is compared: the index path and the reason have to appear somewhere
  // in it.
  EXPECT_NE(promoted.second["message"].as_string().find(index + ": not a regular file"), std::string::npos)
      << base::Marshal(promoted.second);
  EXPECT_TRUE(is_fifo(index));
  // The failed promotion leaves the journal as it was, with the one decision in it.
  EXPECT_EQ(quick("GET", "/journal/events").second["events"].size(), 1u);
}

TEST_F(JournalGroup, ConversationsAreListedAndSaidReadsOnlyListedOnes) {
  // Both logs are written after the runner has started, so the listing has to look at the disk
  // when it is asked.
  const std::string claude = base::Join(home.path(), ".claude", "projects", "-work-app", "c1.jsonl");
  ASSERT_TRUE(base::MkdirAll(base::Dir(claude)));
  ASSERT_TRUE(base::WriteFileAtomic(
      claude,
      R"({"type":"user","timestamp":"2026-12-01T10:00:00Z","cwd":"/work/app","message":{"role":"user","content":"fix the parser"}})"
      "\n"
      R"({"type":"assistant","timestamp":"2026-12-01T10:00:05Z","message":{"role":"assistant","content":[{"type":"text","text":"done"}]}})"
      "\n",
      0644));
  const std::string codex =
      base::Join(home.path(), ".codex", "sessions", "2026", "12", "01", "rollout-2026-12-01T11-00-00-x2.jsonl");
  ASSERT_TRUE(base::MkdirAll(base::Dir(codex)));
  ASSERT_TRUE(base::WriteFileAtomic(
      codex,
      R"({"type":"session_meta","timestamp":"2026-12-01T11:00:00Z","payload":{"id":"x2","cwd":"/work/other"}})"
      "\n"
      R"({"type":"event_msg","timestamp":"2026-12-01T11:00:01Z","payload":{"type":"user_message","message":"add a test"}})"
      "\n",
      0644));
  auto all = call("GET", "/journal/sessions");
  ASSERT_EQ(all.first, 200) << base::Marshal(all.second);
  ASSERT_EQ(all.second["sessions"].size(), 2u);
  std::vector<std::string> agents;
  for (const auto& s : all.second["sessions"].as_array()) agents.push_back(s["agent"].as_string());
  // Sorted so that the check does not depend on the order in which the runner lists the
  // conversations.
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(agents, (std::vector<std::string>{"claude", "codex"}));
  // The filter keeps the conversation whose cwd is /work/app and drops the Codex one, which ran in
  // /work/other.
  auto one = call("GET", "/journal/sessions?project=/work/app&limit=5");
  ASSERT_EQ(one.second["sessions"].size(), 1u);
  EXPECT_EQ(one.second["sessions"][0]["path"], claude);

  // The path is escaped because it travels as a query value.
  auto said = call("GET", "/journal/sessions/said?path=" + net::QueryEscape(codex));
  ASSERT_EQ(said.first, 200) << base::Marshal(said.second);
  // The log has two lines, but the session_meta line is not something the user said, so one entry
  // is left.
  ASSERT_EQ(said.second["said"].size(), 1u);
  EXPECT_EQ(said.second["said"][0]["text"], "add a test");
  // A readable file that is not a listed conversation is never read.
  const std::string other = base::Join(home.path(), "secret.jsonl");
  // The copy has the same content as a listed conversation, so only its place outside the agents'
  // folders can be the reason for the refusal.
  ASSERT_TRUE(base::WriteFileAtomic(other, file(claude), 0644));
  auto refused = call("GET", "/journal/sessions/said?path=" + net::QueryEscape(other));
  EXPECT_EQ(refused.first, 404);
  EXPECT_EQ(refused.second["message"], "no such agent session on this machine");
  EXPECT_EQ(call("GET", "/journal/sessions/said").second["message"], "path is required");
}

}  // namespace
}  // namespace qvl
