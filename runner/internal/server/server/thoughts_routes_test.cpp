// The thought routes over a real workspaces root in a temporary folder, with
// HOME pointed there too so that the savers ledger they book into is seen.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/private_file.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/server/server/test_support.hpp"

namespace qvl::server {
namespace {

using base::Json;

// Every test gets its own folder, server and HOME, so cards and ledger lines don't carry over from
// one test to the next. The order of the members matters: `ws`, `repo`, `env` and `ledger` are
// built from `dir`, and `served` comes last so that it is destroyed first, closing the server
// while its folder and HOME are still in place.
struct ThoughtsRig : ::testing::Test {
  testutil::TempDir dir{"thoughts-routes-"};
  std::string ws = dir.sub("ws");
  std::string repo = base::Join(ws, "proj");
  testutil::ScopedEnv env{"HOME", dir.path()};
  std::string ledger = base::Join(dir.path(), ".quorvel", "savers.jsonl");
  // Left empty until SetUp, because the workspace has to be on disk before the server starts.
  // RoutedServer can't be copied, so it is built in place with emplace.
  std::optional<testing::RoutedServer> served;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo));
    // The file that "file" evidence points at. Tests rewrite it after noting a card to make that
    // card stale.
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "a.go"), "package a\n"));
    served.emplace(ws, "thoughts-routes-token");
    // The constructor only records a failed registration and goes on. Asserting here makes it
    // fatal, and gtest then skips the test body.
    ASSERT_TRUE(served->Registered());
  }
  std::pair<int, Json> Do(const std::string& method, const std::string& target, std::string body = "",
                          bool relayed = false) {
    return served->Do(method, target, std::move(body), relayed);
  }
  // Notes a conclusion in workspace "proj" and gives the stored card.
  Json note(std::string_view question, std::string_view evidence, std::string_view by = "codex",
            std::string_view answer = "because") {
    // The doubled braces are fmt's escapes for single ones. `evidence` goes in as raw JSON, and
    // the other texts are pasted without escaping, so they must hold no quotes or backslashes. The
    // cost is fixed at 1200 in and 300 out, which the replay test counts on.
    auto [status, card] = Do("POST", "/thoughts",
                             fmt::format(R"({{"repo":"proj","question":"{}","answer":"{}","evidence":{},"by":"{}",)"
                                         R"("cost":{{"in":1200,"out":300,"model":"m"}}}})",
                                         question, answer, evidence, by));
    // An ASSERT can't be used in a function that returns a value, so after a failure the caller
    // goes on with the error body in place of a card.
    EXPECT_EQ(status, 200) << base::Marshal(card);
    return card;
  }
  // A ledger that was never created reads as "", which is how tests check that nothing was booked.
  std::string ledgerText() { return base::ReadFile(ledger).value_or(""); }
};

TEST_F(ThoughtsRig, ListWithoutRepoIsTheWorkspacesRootsOwnShelf) {
  auto [status, body] = Do("GET", "/thoughts");
  ASSERT_EQ(status, 200) << base::Marshal(body);
  // Comparing the whole text pins the order of the keys and an empty list written as [] and not
  // null.
  EXPECT_EQ(base::Marshal(body), R"({"thoughts":[],"fresh":0,"stale":0,"unknown":0})");
  EXPECT_TRUE(base::Exists(base::Join(ws, ".quorvel", "thoughts")));
  // The shelf opened under the root itself, and the project below it was left untouched.
  EXPECT_FALSE(base::Exists(base::Join(repo, ".quorvel")));
}

TEST_F(ThoughtsRig, ListJudgesEveryCardAndCountsItsState) {
  Json fresh = note("what is a?", R"([{"kind":"decision","id":"d1"}])");
  // The default answer "because" is 7 bytes long.
  EXPECT_EQ(fresh["size"], 7);
  EXPECT_TRUE(base::HasPrefix(fresh["id"].as_string(), "th_"));
  note("is a built?", R"([{"kind":"command","cmd":"make"}])");
  note("what does a hold?", R"([{"kind":"file","path":"a.go"}])");
  // This must follow the notes: the card has to be stored against the old content for the change
  // to count as drift.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "a.go"), "package a // moved\n"));

  auto [status, body] = Do("GET", "/thoughts?repo=proj");
  ASSERT_EQ(status, 200) << base::Marshal(body);
  ASSERT_EQ(body["thoughts"].size(), 3u);
  EXPECT_EQ(body["fresh"], 1);
  EXPECT_EQ(body["stale"], 1);
  EXPECT_EQ(body["unknown"], 1);
  for (const auto& e : body["thoughts"].as_array()) {
    EXPECT_EQ(e["kind"], "conclusion");
    EXPECT_TRUE(e["drifted"].is_array());
    EXPECT_TRUE(e["unchecked"].is_array());
    if (e["state"] == "stale") {
      ASSERT_EQ(e["drifted"].size(), 1u);
      EXPECT_EQ(e["drifted"][0]["path"], "a.go");
    }
    // This ties the fresh state to the decision card. With the stale card drifting on a.go, the
    // one unknown left is the card resting on a command.
    if (e["card"]["id"] == fresh["id"]) EXPECT_EQ(e["state"], "fresh");
  }
  // Listing without a question books nothing.
  EXPECT_EQ(ledgerText(), "");
}

TEST_F(ThoughtsRig, ARelayedListingMasksTheTextsAgentsWrote) {
  note("where is the key?", R"([{"kind":"decision","id":"d1"}])", "codex", "it is password=hunter2hunter2");
  auto [status, body] = Do("GET", "/thoughts?repo=proj", "", true);
  ASSERT_EQ(status, 200) << base::Marshal(body);
  ASSERT_EQ(body["thoughts"].size(), 1u);
  // Only the value is replaced; the "password=" before it stays readable.
  EXPECT_EQ(body["thoughts"][0]["card"]["answer"], "it is password=\u00abhidden\u00bb");
  // This machine's own clients see the card as written.
  std::tie(status, body) = Do("GET", "/thoughts?repo=proj");
  // The mask worked on a copy, so the stored card still holds the full text.
  EXPECT_EQ(body["thoughts"][0]["card"]["answer"], "it is password=hunter2hunter2");
}

TEST_F(ThoughtsRig, AFreshConclusionOfTheQuestionBooksItsReplay) {
  // The length sets the figure checked below: 2000 bytes are booked as 500 spent.
  const std::string answer(2000, 'x');
  Json card = note("what is a?", R"([{"kind":"decision","id":"d1"}])", "codex", answer);
  note("what does a hold?", R"([{"kind":"file","path":"a.go"}])");
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "a.go"), "package a // moved\n"));

  // No card answers it: nothing listed, nothing booked.
  auto none = Do("GET", "/thoughts?repo=proj&question=what%20is%20b%3F");
  ASSERT_EQ(none.first, 200);
  EXPECT_EQ(base::Marshal(none.second), R"({"thoughts":[],"fresh":0,"stale":0,"unknown":0})");
  // Only a stale conclusion answers it: nothing booked.
  auto stale = Do("GET", "/thoughts?repo=proj&question=what%20does%20a%20hold%3F");
  ASSERT_EQ(stale.second["thoughts"].size(), 1u);
  EXPECT_EQ(stale.second["stale"], 1);
  // A card was listed this time, so it is its stale state alone that kept the ledger empty.
  EXPECT_EQ(ledgerText(), "");
  // The question in other spacing still is the question; its case is not.
  EXPECT_EQ(Do("GET", "/thoughts?repo=proj&question=What%20is%20a%3F").second["thoughts"].size(), 0u);
  auto hit = Do("GET", "/thoughts?repo=proj&question=%20what%20%20is%20a%3F");
  ASSERT_EQ(hit.second["thoughts"].size(), 1u);
  EXPECT_EQ(hit.second["fresh"], 1);
  const auto lines = base::Split(base::TrimSpace(ledgerText()), "\n");
  // The ledger is only appended to, so a single line also proves that the lookup in another case
  // booked nothing.
  ASSERT_EQ(lines.size(), 1u) << ledgerText();
  auto event = base::Unmarshal(lines[0]);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["saver"], "thought_shelf");
  EXPECT_EQ((*event)["project"], "proj");
  EXPECT_EQ((*event)["spent"], 500);
  // The whole cost given with the note, 1200 + 300, with the 500 spent not taken off.
  EXPECT_EQ((*event)["saved"], 1500);
  EXPECT_EQ((*event)["estimated"], false);
  EXPECT_EQ((*event)["key"], card["id"]);
}

TEST_F(ThoughtsRig, APlanIsListedAsAPlanAndNeverReplays) {
  // The note route takes no steps, so the plan is put on the shelf as a file. The "pl_" at the
  // start of its id is what makes it a plan.
  const std::string plan = base::Join(repo, ".quorvel", "thoughts", "pl_aaaaaaaaaaaa.json");
  ASSERT_NO_FATAL_FAILURE(testutil::WritePrivateFile(
      plan, R"({"id":"pl_aaaaaaaaaaaa","question":"ship it","answer":"1. build",)"
            R"("evidence":[{"kind":"decision","id":"d","hash":"id:d"}],)"
            R"("at":"2026-01-01T00:00:00Z","cost":{"in":10,"out":10},"size":8,)"
            R"("steps":[{"title":"build"}]})"));
  auto [status, body] = Do("GET", "/thoughts?repo=proj&question=ship%20it");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body["thoughts"].size(), 1u);
  EXPECT_EQ(body["thoughts"][0]["kind"], "plan");
  // Fresh and matching the question, the card would be booked if it were a conclusion; only its
  // kind rules it out.
  EXPECT_EQ(body["thoughts"][0]["state"], "fresh");
  EXPECT_EQ(body["thoughts"][0]["card"].find("steps"), nullptr);
  EXPECT_EQ(ledgerText(), "");
}

TEST_F(ThoughtsRig, NoteRefusals) {
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string code;
    std::string message;  // "" when only the code matters
  };
  // The handler decodes the body, then finds the workspace, then lets the shelf judge the note.
  // That is why the "nope" case, which has no answer either, gets 404 and not "thoughts_refused".
  const Case cases[] = {
      {"/thoughts", R"({"repo":"proj","question":"q","answer":"a","evidence":[]})", 400, "no_evidence",
       "вывод без улик не сохраняется: назвать, из чего он сделан, обязательно"},
      {"/thoughts", R"({"repo":"proj","question":" ","answer":"a","evidence":[{"kind":"decision","id":"d"}]})", 400,
       "thoughts_refused", "thoughts: пустой вопрос"},
      {"/thoughts", R"({"repo":"proj","question":"q","answer":"","evidence":[{"kind":"decision","id":"d"}]})", 400,
       "thoughts_refused", "thoughts: пустой вывод"},
      {"/thoughts", R"({"repo":"proj","question":"q","answer":"a","evidence":[{"kind":"url"}]})", 400,
       "thoughts_refused", "thoughts: неизвестный вид улики \"url\""},
      {"/thoughts", "{", 400, "bad_request", "unexpected end of JSON input"},
      {"/thoughts", R"({"question":7})", 400, "bad_request", ""},
      // Cut at its limit, a longer body no longer decodes.
      {"/thoughts", R"({"repo":"proj","question":"q","answer":")" + std::string(300 << 10, 'x') + R"("})", 400,
       "bad_request", "unexpected end of JSON input"},
      {"/thoughts", R"({"repo":"../x","question":"q"})", 400, "bad_request", ""},
      {"/thoughts", R"({"repo":"nope","question":"q"})", 404, "not_found", "workspace not found"},
      // The query's repo stands in for an empty one of the body.
      {"/thoughts?repo=gone", R"({"question":"q"})", 404, "not_found", "workspace not found"},
  };
  for (const auto& c : cases) {
    auto [status, body] = Do("POST", c.target, c.body);
    EXPECT_EQ(status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(body["error"], c.code) << c.body.substr(0, 80);
    if (!c.message.empty()) EXPECT_EQ(body["message"], c.message) << c.body.substr(0, 80);
  }
  // A folder that can't be read counts as empty too, so this holds whether or not a refused note
  // had the shelf created.
  EXPECT_TRUE(base::ReadDir(base::Join(repo, ".quorvel", "thoughts")).value_or(std::vector<base::DirEntry>{}).empty());
  // The "../x" case would have landed here, beside the workspaces root.
  EXPECT_FALSE(base::Exists(base::Join(ws, "..", "x")));
}

TEST_F(ThoughtsRig, ConfirmThenPromote) {
  Json card = note("what is a?", R"([{"kind":"decision","id":"d1"}])", "Codex");
  const std::string id = card["id"].as_string();
  struct Case {
    std::string route;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  // All of these run while the card is unconfirmed, which the first case needs. The padded body is
  // valid JSON and names another person, so only its 9000 spaces, over the 8192 limit, get it
  // refused. "  cODEX " still counts as the author "Codex": neither case nor outer spaces make a
  // different person, and the keys "ID" and "BY" are matched in any case.
  const Case refusals[] = {
      {"/thoughts/promote", R"({"repo":"proj","id":")" + id + R"("})", 409, "not_confirmed",
       "в канон едет подтверждённый вывод: сперва его читает человек"},
      {"/thoughts/confirm", "nope", 400, "bad_request", "ожидается {repo, id, by}"},
      {"/thoughts/confirm", R"({"repo":"proj","id":")" + id + R"(","by":"x","pad":")" + std::string(9000, ' ') + "\"}",
       400, "bad_request", "ожидается {repo, id, by}"},
      {"/thoughts/promote", "[1]", 400, "bad_request", "ожидается {repo, id}"},
      {"/thoughts/confirm", R"({"repo":"proj","ID":")" + id + R"(","BY":"  cODEX "})", 409, "self_confirm",
       "подтверждает человек: тот, кто написал вывод, не подтверждает его сам"},
      {"/thoughts/confirm", R"({"repo":"proj","id":")" + id + R"(","by":"   "})", 400, "confirm_failed",
       "подтверждение без имени: неизвестно, кто согласился"},
      {"/thoughts/confirm", R"({"repo":"proj","id":"../../a","by":"Ann"})", 400, "confirm_failed", ""},
      {"/thoughts/promote", R"({"repo":"proj","id":"th_000000000000"})", 400, "promote_failed", ""},
      {"/thoughts/confirm", R"({"repo":"nope","id":"x","by":"Ann"})", 404, "not_found", "workspace not found"},
  };
  for (const auto& c : refusals) {
    auto [status, body] = Do("POST", c.route, c.body);
    EXPECT_EQ(status, c.status) << c.route << " " << c.body.substr(0, 80);
    EXPECT_EQ(body["error"], c.code) << c.route << " " << c.body.substr(0, 80);
    // Unlike in NoteRefusals, an empty message here still checks the start of the text; what
    // follows it varies with the card asked for.
    if (c.message.empty()) {
      EXPECT_TRUE(base::HasPrefix(body["message"].as_string(), "такого вывода на полке нет: ")) << body["message"];
    } else {
      EXPECT_EQ(body["message"], c.message);
    }
  }
  // Neither refused promotion left a canon folder behind.
  EXPECT_FALSE(base::Exists(base::Join(repo, ".quorvel", "thoughts-canon")));

  auto confirmed = Do("POST", "/thoughts/confirm", R"({"repo":"proj","id":")" + id + R"(","by":" Ann "})");
  ASSERT_EQ(confirmed.first, 200) << base::Marshal(confirmed.second);
  // The name is stored without its outer spaces.
  EXPECT_EQ(confirmed.second["card"]["confirmed"]["by"], "Ann");
  EXPECT_TRUE(base::ParseRFC3339(confirmed.second["card"]["confirmed"]["at"].as_string()));
  auto promoted = Do("POST", "/thoughts/promote", R"({"repo":"proj","id":")" + id + R"("})");
  ASSERT_EQ(promoted.first, 200) << base::Marshal(promoted.second);
  // The outer parentheses keep the macro from splitting its argument at the comma inside the
  // braces. The path in the reply is relative to the working copy.
  EXPECT_EQ(promoted.second, (Json{{"path", ".quorvel/thoughts-canon/" + id + ".json"}}));
  // A missing file becomes "", which doesn't parse, so the assertion below catches that as well.
  auto canon = base::Unmarshal(base::ReadFile(base::Join(repo, ".quorvel", "thoughts-canon", id + ".json")).value_or(""));
  ASSERT_TRUE(canon);
  // The canon's copy carries the confirmation with it, not just the conclusion.
  EXPECT_EQ((*canon)["confirmed"]["by"], "Ann");
}

}  // namespace
}  // namespace qvl::server
