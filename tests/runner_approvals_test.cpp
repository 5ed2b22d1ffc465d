// The approvals, effects, graph and lanes routes through the built runner:
// the codes of every refusal, an ask that waits for the person or is
// withdrawn at its wait, the merged list of open questions, the journal
// lines they leave, the effects book's questions and grants, a flow's pure
// prefix, one block on a fresh shell lane counted as busy work, and the lane
// table and privacy map with and without lanes.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Fixture for the tests below. The base class gets a name for the run and the token the runner is
// started with, and the helpers add the parts these routes share: starting, calling, reading the
// journal and reading the busy count.
struct Approvals : e2e::RunnerTest {
  Approvals() : RunnerTest("approvals-e2e", "approvals-token") {}

  // Returns void because gtest's fatal assertions can only stand in functions that return nothing.
  // `extra` holds more "NAME=value" settings for the runner's environment, such as LANES_FILE.
  // Anything those settings point at has to be on disk before this runs.
  void start(std::vector<std::string> extra = {}) {
    // The workspace folder has to exist before the runner is launched with it in its environment.
    ASSERT_TRUE(base::MkdirAll(home.sub("ws"), 0755));
    ASSERT_NO_FATAL_FAILURE(StartRunner(e2e::RunnerEnv(home.sub("ws"), std::move(extra)), home.path()));
  }
  net::ClientResponse call(std::string method, std::string path, std::string body = "") {
    return Call(std::move(method), std::move(path), std::move(body), 60s);
  }
  // The journal's lines whose id starts with `prefix`.
  std::vector<base::Json> journal(std::string_view prefix) {
    std::vector<base::Json> out;
    // A journal that is not there gives an empty list, so a test fails on its size check instead
    // of on a null read.
    auto text = base::ReadFile(home.sub(".quorvel/journal.jsonl"));
    if (!text) return out;
    // Lines that do not parse to an object, such as the empty piece after the last newline, are
    // skipped. The rest keep file order, so index 0 is the oldest match and a later index is a
    // later event.
    for (const std::string& line : base::Split(*text, "\n")) {
      auto j = base::Unmarshal(line);
      if (j && j->is_object() && base::HasPrefix((*j)["id"].as_string(), prefix)) out.push_back(*j);
    }
    return out;
  }
  // Useful as a difference: the invoke test takes one reading first and compares later ones with
  // it, so it needs no assumption about the idle level.
  int64_t busy() { return e2e::ParseJson(call("GET", "/healthz"))["busy"].as_int(); }
};

// An empty `message` means the wording is not checked, just the status and the code. The status is
// checked without stopping, so one failing call reports both its status and its code. The parse
// check does stop, because the lines after it dereference the result.
void expectErr(const net::ClientResponse& r, int status, std::string_view code, std::string_view message = "") {
  EXPECT_EQ(r.status, status) << r.body;
  auto j = base::Unmarshal(r.body);
  ASSERT_TRUE(j) << r.body;
  EXPECT_EQ((*j)["error"].as_string(), code) << r.body;
  if (!message.empty()) EXPECT_EQ((*j)["message"].as_string(), message) << r.body;
}

// Nothing is asked before this table runs, so the ids in it name no question. That makes the order
// of the checks visible: an answer to id 1 without a verdict gets 400 no_verdict, not 404, so the
// verdict is looked at before the id.
TEST_F(Approvals, TheRoutesRefuseBadBodiesWithTheirOwnCodes) {
  start();
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  // One MiB of x plus 11 bytes of JSON around it, 1,048,587 bytes. The text is well-formed and has
  // no verdict, so a reply of not_an_answer instead of no_verdict shows that it was refused before
  // its fields were judged.
  const std::string big = "{\"lane\":\"" + std::string(size_t{1} << 20, 'x') + "\"}";
  // Rows with an empty message leave the wording open. The edge values sit just outside what is
  // accepted: levels 5 and -1 around the range 0..4, a wait that is negative or not a number, and
  // a subject or scope made of blanks, which counts as absent. Unknown fields are refused with the
  // route's own "not a ..." code.
  const std::vector<Case> cases = {
      {"/approvals/answer", R"({"lane":"you","id":"1","extra":1})", 400, "not_an_answer", ""},
      {"/approvals/answer", big, 400, "not_an_answer", ""},
      {"/approvals/answer", R"({"lane":"you","id":"1"})", 400, "no_verdict",
       "an answer must state approved: true or false — an absent verdict is not a rejection"},
      {"/approvals/answer", R"({"lane":"effects","id":"e1"})", 400, "no_verdict",
       "an answer must say once, session, always, deny or ask_owner"},
      {"/approvals/answer", R"({"lane":"ops","id":"1","approved":true})", 404, "unknown_lane",
       "no human lane named ops"},
      {"/approvals/answer", R"({"lane":"you","id":"77","approved":false})", 404, "unknown_approval", ""},
      {"/approvals/answer", R"({"lane":"effects","id":"e9","approved":true})", 404, "unknown_approval",
       "no such question: it was answered, expired long ago, or never asked here"},
      {"/approvals/renew", R"({"lane":"you","id":"1","x":0})", 400, "not_a_renewal", ""},
      {"/approvals/renew", R"({"lane":"you","id":"5"})", 404, "unknown_approval", ""},
      {"/approvals/ask", R"({"subject":"go","why":"x"})", 400, "not_an_ask", ""},
      {"/approvals/ask", R"({"subject":"  "})", 400, "no_subject",
       "an ask must say what it asks for: subject is required"},
      {"/approvals/ask", R"({"subject":"go","level":5})", 400, "bad_level",
       "level is the action class 0..4 (K0 look .. K4 never)"},
      {"/approvals/ask", R"({"subject":"go","level":-1})", 400, "bad_level", ""},
      {"/approvals/ask?wait=abc", R"({"subject":"go"})", 400, "bad_wait", "wait is a number of seconds"},
      {"/approvals/ask?wait=-3", R"({"subject":"go"})", 400, "bad_wait", ""},
      {"/approvals/ask", R"({"lane":"ops","subject":"go"})", 404, "unknown_lane", ""},
      {"/approvals/effect", R"({"request":{"who":{"kind":"agent","nick":"x"}}})", 400, "not_an_effect", ""},
      {"/approvals/effects/answer", R"({"id":"e1","answer":"once","x":1})", 400, "not_an_answer", ""},
      {"/approvals/effects/answer", R"({"id":"e4","answer":"once"})", 404, "unknown_approval", ""},
      {"/approvals/effects/renew", R"({"id":"e1","y":1})", 400, "not_a_renewal", ""},
      {"/approvals/effects/renew", R"({"id":"e4"})", 404, "unknown_approval", ""},
      {"/approvals/effects/forget", R"({"scope":"   "})", 400, "no_scope", "say which scope to forget"},
      {"/approvals/effects/forget", "nope", 400, "no_scope", ""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure. The body is cut at 80 characters so that the one-megabyte row
    // does not flood the output.
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 80));
    expectErr(call("POST", c.path, c.body), c.status, c.code, c.message);
  }
}

// The steps build on each other: a lane numbers its asks in order, and a withdrawn ask keeps its
// number. The first ask below is therefore 1 and the second is 2, and an ask added between them
// would shift the ids that follow.
TEST_F(Approvals, AnAskWaitsForTheVerdictOrIsWithdrawnAtItsWait) {
  start();
  EXPECT_EQ(call("GET", "/approvals").body, "[]\n");

  // Nobody answers within 0 s: the request was put and withdrawn.
  expectErr(call("POST", "/approvals/ask?wait=0", R"({"subject":"ship it","who":"  the fixer  "})"), 408,
            "no_verdict", "nobody answered within 0s; the request was withdrawn");
  // One line and no more: the request is journalled, while its withdrawal adds no line under this
  // id. The match is by prefix, so with ten or more asks in the lane it would also pick up 10 and
  // its followers.
  auto first = journal("approval:you:1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["title"].as_string(), "approval 1: requested");
  // The name was sent as "  the fixer  ", so this also checks that the blanks around it are
  // dropped.
  EXPECT_EQ(first[0]["body"].as_string(), "the fixer requested approval for ship it (ask)");
  EXPECT_EQ(first[0]["source"].as_string(), "approval");
  EXPECT_EQ(call("GET", "/approvals").body, "[]\n") << "a withdrawn ask is not listed";

  // An ask that the person answers while it waits.
  net::ClientResponse asked;
  // The wait is far longer than the test needs, so the ask ends through the answer below and not
  // through its own limit.
  std::jthread asker([&] { asked = call("POST", "/approvals/ask?wait=100000", R"({"subject":"deploy","level":2})"); });
  base::Json rows;
  // The ask is posted from another thread, so the list may still be empty at first. The row has to
  // be there before it can be renewed or answered by its id.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        rows = e2e::ParseJson(call("GET", "/approvals"));
        return rows.size() == 1;
      },
      30s));
  EXPECT_EQ(rows[0]["id"].as_string(), "2");
  // The ask named neither a lane nor a person. With a single human lane it goes to that one, and
  // the asker gets a general description.
  EXPECT_EQ(rows[0]["lane"].as_string(), "you");
  EXPECT_EQ(rows[0]["who"].as_string(), "an agent on this machine");
  EXPECT_EQ(rows[0]["level"].as_int(), 2);
  EXPECT_EQ(rows[0]["state"].as_string(), "pending");
  // Renewing does not settle the question: the same id still takes an answer in the next call.
  EXPECT_EQ(call("POST", "/approvals/renew", R"({"lane":"you","id":"2"})").body, "{\"renewed\":\"2\"}\n");
  auto answered = call("POST", "/approvals/answer", R"({"lane":"you","id":"2","approved":false,"changes":"not today"})");
  EXPECT_EQ(answered.body, "{\"answered\":\"2\"}\n");
  // Joining comes before the first read of `asked`, since until then the other thread may still be
  // writing it.
  asker.join();
  // A rejection is a normal reply with status 200 and approved set to false. The error code 408 is
  // kept for an ask that nobody answered.
  EXPECT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.body, "{\"approved\":false,\"changes\":\"not today\"}\n");
  auto second = journal("approval:you:2");
  // The request and the verdict make two lines, in that order. The renewal between them leaves
  // none under this id.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1]["title"].as_string(), "approval 2: rejected");
  EXPECT_EQ(second[1]["body"].as_string(), "verdict delivered to the waiting run: not today");
}

TEST_F(Approvals, SeveralHumanLanesMustBeNamed) {
  // Written before the start, because the runner is pointed at this file through its environment.
  // Two lanes with the driver human are what makes an ask without a lane ambiguous.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("lanes.yaml"),
                                    "lanes:\n"
                                    "  - id: you\n    effects: [human.approval]\n    classes: [release]\n"
                                    "    driver: human\n    who: me\n"
                                    "  - id: ops\n    effects: [human.approval]\n    classes: [deploy]\n"
                                    "    driver: human\n    who: ops\n",
                                    0644));
  start({"LANES_FILE=" + home.sub("lanes.yaml")});
  // No default is picked when there is more than one human lane. The message lists them as "ops,
  // you" although the file has you first, so the test pins that order.
  expectErr(call("POST", "/approvals/ask", R"({"subject":"go"})"), 400, "which_lane",
            "several human lanes here, name one: ops, you");
  // Reaching 408 shows that the named lane was accepted and the ask was put there. It gets number
  // 1 in ops, as the next check shows: the ask refused for want of a lane used up no number.
  expectErr(call("POST", "/approvals/ask?wait=0", R"({"lane":"ops","subject":"go"})"), 408, "no_verdict");
  EXPECT_EQ(journal("approval:ops:1").size(), 1u);
  // The lane table is there; its human lanes are listed as offers.
  auto lanes = e2e::ParseJson(call("GET", "/lanes"));
  ASSERT_EQ(lanes["lanes"].size(), 2u) << base::Marshal(lanes);
  EXPECT_EQ(lanes["prefer"].as_string(), "local");
  EXPECT_EQ(lanes["denyEgress"], base::Json(false));
}

// One question is followed through its life, so the order matters: raised as e1, joined, listed,
// left waiting, denied, refused a second answer and its grant forgotten. A second question is
// opened later because e1 is closed by then.
TEST_F(Approvals, EffectsQuestionsAreJoinedListedAnsweredAndJournalled) {
  start();
  // Sent unchanged several times, since an identical request is what joins the open question
  // instead of raising a new one.
  constexpr std::string_view kSend =
      R"({"request":{"who":{"kind":"agent","id":"claude"},"what":{"action":"network","target":"api.example.com"},)"
      R"("where":{"machine":"lab"},"risk":"send"},"context":{"mode":"check"}})";
  auto raised = call("POST", "/approvals/effect", std::string(kSend));
  ASSERT_EQ(raised.status, 200) << raised.body;
  auto r1 = e2e::ParseJson(raised);
  EXPECT_EQ(r1["verdict"]["outcome"].as_string(), "ask");
  const std::string id = r1["ask"]["id"].as_string();
  EXPECT_EQ(id, "e1");
  EXPECT_EQ(e2e::ParseJson(call("POST", "/approvals/effect", std::string(kSend)))["ask"]["id"].as_string(), id)
      << "the same request joins the open question";

  // The merged list shows it as a row of the lane "effects".
  auto rows = e2e::ParseJson(call("GET", "/approvals"));
  ASSERT_EQ(rows.size(), 1u) << base::Marshal(rows);
  EXPECT_EQ(rows[0]["lane"].as_string(), "effects");
  // The row is put together from the request: who is the kind and the id, "agent" and "claude",
  // and the class is "effect:" followed by the risk, here send.
  EXPECT_EQ(rows[0]["who"].as_string(), "agent claude");
  EXPECT_EQ(rows[0]["class"].as_string(), "effect:send");
  EXPECT_EQ(rows[0]["level"].as_int(), 3);
  EXPECT_EQ(rows[0]["state"].as_string(), "pending");
  EXPECT_EQ(rows[0]["block"].as_string(), "");

  // A wait that nobody answers ends with the raise verdict and the question.
  auto waited = call("POST", "/approvals/effect?wait=1", std::string(kSend));
  EXPECT_EQ(e2e::ParseJson(waited)["verdict"]["outcome"].as_string(), "ask") << waited.body;
  expectErr(call("POST", "/approvals/effect?wait=x", std::string(kSend)), 400, "bad_wait");

  // approved false with no word is the word deny.
  auto ans = call("POST", "/approvals/answer", R"({"lane":"effects","id":"e1","approved":false})");
  ASSERT_EQ(ans.status, 200) << ans.body;
  EXPECT_EQ(e2e::ParseJson(ans)["answered"].as_string(), "e1");
  EXPECT_EQ(e2e::ParseJson(ans)["verdict"]["outcome"].as_string(), "deny");
  EXPECT_EQ(call("GET", "/approvals").body, "[]\n") << "an answered question is not listed";
  auto list = e2e::ParseJson(call("GET", "/approvals/effects"));
  // The answered question leaves the merged list but stays in the effects list with its answer.
  // Its size of 1 also confirms that the repeated requests did not open more questions.
  ASSERT_EQ(list["asks"].size(), 1u);
  EXPECT_EQ(list["asks"][0]["answer"].as_string(), "deny");
  ASSERT_EQ(list["grants"].size(), 1u) << "a deny answer is remembered";
  // A closed question takes no second answer and is reported like an id that was never given out.
  expectErr(call("POST", "/approvals/effects/answer", R"({"id":"e1","answer":"once"})"), 404, "unknown_approval");

  // A bad word for a new question is refused by the ladder's rule.
  auto other = e2e::ParseJson(call("POST", "/approvals/effect",
                          R"({"request":{"who":{"kind":"agent"},"what":{"action":"file","target":"a.txt"},"risk":"pay"}})"));
  const std::string id2 = other["ask"]["id"].as_string();
  ASSERT_FALSE(id2.empty()) << base::Marshal(other);
  expectErr(call("POST", "/approvals/effects/answer", R"({"id":")" + id2 + R"(","answer":"maybe"})"), 400,
            "bad_answer");
  // The refused word did not close the question: it can still be renewed.
  EXPECT_EQ(call("POST", "/approvals/effects/renew", R"({"id":")" + id2 + R"("})").status, 200);
  auto forgot = call("POST", "/approvals/effects/forget",
                     R"({"scope":")" + list["grants"][0]["scope"].as_string() + R"("})");
  EXPECT_EQ(forgot.body, "{\"forgot\":1}\n");

  auto lines = journal("effect:");
  // A lower bound, so further journal lines do not break the test. The first line must still be
  // the asking of e1.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(base::HasPrefix(lines[0]["id"].as_string(), "effect:asked:e1:")) << base::Marshal(lines[0]);
  EXPECT_EQ(lines[0]["source"].as_string(), "approval");
  EXPECT_TRUE(base::HasSuffix(lines[0]["body"].as_string(), "(ask, send)")) << base::Marshal(lines[0]);
  // The answer's line is searched for instead of being read at a fixed index, so its place among
  // the others is left open.
  bool answered_line = false;
  for (const auto& l : lines) answered_line = answered_line || base::HasPrefix(l["title"].as_string(), "effect answered deny: ");
  EXPECT_TRUE(answered_line);
}

// An answer the book cannot write down is not reported as answered: no
// waiter was told, and the next start would find the question open again.
TEST_F(Approvals, AnAnswerTheBookCannotWriteIsAnError) {
  start();
  // Two questions, one for each route that can answer: the effects route with a word, and the
  // general route with approved. The targets differ so that the second does not join the first.
  std::vector<std::string> ids;
  for (std::string_view target : {"a.txt", "b.txt"}) {
    auto raised = call("POST", "/approvals/effect",
                       R"({"request":{"who":{"kind":"agent"},"what":{"action":"file","target":")" +
                           std::string(target) + R"("},"risk":"pay"}})");
    ASSERT_EQ(raised.status, 200) << raised.body;
    ids.push_back(e2e::ParseJson(raised)["ask"]["id"].as_string());
    ASSERT_FALSE(ids.back().empty()) << raised.body;
  }
  // A folder with something in it where the book lies: nothing can be
  // renamed over it.
  const std::string book = home.sub(".quorvel/approvals-effects.json");
  // The book's file has to go first, because a folder cannot be made where a file already stands.
  ASSERT_TRUE(base::Remove(book));
  ASSERT_TRUE(base::MkdirAll(book + "/held", 0700));
  expectErr(call("POST", "/approvals/effects/answer", R"({"id":")" + ids[0] + R"(","answer":"session"})"), 500,
            "book_failed", "the approvals book could not be written");
  // The general route gives the same error for the lane effects, so neither way of answering hides
  // the failed write.
  expectErr(call("POST", "/approvals/answer", R"({"lane":"effects","id":")" + ids[1] + R"(","approved":true})"), 500,
            "book_failed", "the approvals book could not be written");
}

TEST_F(Approvals, GraphExecuteRunsThePurePrefixAndRefusesAnOversizedBodyUnread) {
  start();
  // The block who is pure and yields a constant, so it runs and its value is in the result. The
  // block send has the blade effect, so the run stops in front of it and names it under "gated".
  // No receipt appears among the values, since send did not run.
  auto ran = call("POST", "/graph/execute", R"({"name":"greet","blocks":[
    {"name":"who","kind":"deterministic","blade":"pure","out":[{"name":"name","type":"string"}],
     "body":{"builtin":"const","args":{"value":{"name":"Ada"}}}},
    {"name":"send","kind":"integration","blade":"effect","capabilities":["net.http"],
     "in":[{"name":"name","type":"string","required":true}],"out":[{"name":"receipt","type":"Receipt"}]}]})");
  ASSERT_EQ(ran.status, 200) << ran.body;
  auto j = e2e::ParseJson(ran);
  EXPECT_EQ(base::Marshal(j["result"]), R"({"flow":"greet","values":{"who":{"name":"Ada"}},"gated":"send"})");
  EXPECT_EQ(j["plan"]["flow"].as_string(), "greet");

  // Two kinds of refusal: text that is cut off is not_a_flow, while JSON that parses but names an
  // unknown block kind is invalid_flow.
  expectErr(call("POST", "/graph/execute", "{\"name\":"), 400, "not_a_flow");
  expectErr(call("POST", "/graph/execute", R"({"name":"x","blocks":[{"name":"a","kind":"nope"}]})"), 400,
            "invalid_flow");
  // One byte over the limit: 8 << 20 is 8,388,608, and the body has 8,388,609 blanks. Blanks are
  // not valid JSON either, so 413 instead of 400 shows that the size is judged before the content.
  // The invoke route has the same limit under its own code and wording.
  expectErr(call("POST", "/graph/execute", std::string((size_t{8} << 20) + 1, ' ')), 413, "graph_too_large",
            "the graph exceeds 8 MiB");
  expectErr(call("POST", "/graph/invoke", std::string((size_t{8} << 20) + 1, ' ')), 413, "block_too_large",
            "the request exceeds 8 MiB");
}

TEST_F(Approvals, InvokeRunsOneBlockOnAFreshShellLaneAndCountsAsBusy) {
  start();
  const std::string gate = home.sub("go");
  // The block waits for a file the test makes, so that its busy time can
  // be seen; its secret reaches it and its input arrives as a variable.
  const std::string body = fmt::format(
      R"({{"block":{{"name":"hello","language":"shell",)"
      R"("entrypoint":"while [ ! -e {} ]; do sleep 0.05; done; printf '{{\"text\":\"%s %s\"}}' \"$QX_IN_WHO\" \"$TOKEN\"",)"
      R"("inputs":[{{"name":"who","type":"string"}}],"outputs":[{{"name":"text","type":"string"}}],)"
      R"("capabilities":[{{"effect":"shell.exec","scope":"secret:TOKEN"}}],"future":1}},)"
      R"("inputs":{{"who":"Ada"}},"secrets":{{"TOKEN":"s3cret"}}}})",
      gate);
  const int64_t before = busy();
  net::ClientResponse invoked;
  std::jthread invoker([&] { invoked = call("POST", "/graph/invoke", body); });
  // This check does not stop the test on failure, so the gate file below is still written and the
  // block can finish instead of looping on.
  EXPECT_TRUE(testutil::Eventually([&] { return busy() == before + 1; }, 30s)) << "the running block counts as busy";
  ASSERT_TRUE(base::WriteFileAtomic(gate, "", 0644));
  invoker.join();
  EXPECT_EQ(invoked.status, 200) << invoked.body;
  // The block prints a JSON object on its standard output, and its text field comes back as the
  // output named text. "Ada" came through QX_IN_WHO, from the input who, and "s3cret" through
  // TOKEN.
  EXPECT_EQ(invoked.body, "{\"block\":\"hello\",\"outputs\":{\"text\":\"Ada s3cret\"}}\n");
  // Polled instead of read once, as the count may drop a moment after the reply has arrived.
  EXPECT_TRUE(testutil::Eventually([&] { return busy() == before; }, 30s)) << "the job ends with the reply";

  expectErr(call("POST", "/graph/invoke", R"({"block":{"name":"d"}})"), 422, "no_lane",
            "no lane runs language \"\" (a declarative block, no coded body) — this runner only has the shell lane");
  expectErr(call("POST", "/graph/invoke", R"({"block":{"name":"j","language":"javascript"}})"), 422, "no_lane",
            "no lane runs language \"javascript\" — this runner only has the shell lane");
  // A script that ends with code 3 shares status 422 with a missing lane, so the code in the body
  // is what tells a failed run from one that could not start.
  expectErr(call("POST", "/graph/invoke",
                 R"({"block":{"name":"f","language":"shell","entrypoint":"exit 3","outputs":[]}})"),
            422, "effect_failed");
  expectErr(call("POST", "/graph/invoke", R"({"block":"x"})"), 400, "bad_request",
            "body must be {block, inputs?, secrets?}");
  expectErr(call("POST", "/graph/invoke", R"({"inputs":{}})"), 400, "bad_request",
            "body must be {block, inputs?, secrets?}");
  expectErr(call("POST", "/graph/invoke", R"({"block":{"language":"shell"}})"), 400, "bad_request",
            "block.name is required");
  // Six refusals came before this reading. A job left behind by one of them would show as a higher
  // count.
  EXPECT_EQ(busy(), before) << "every refusal released its job";
}

TEST_F(Approvals, LanesRoutesWithoutALaneTableAnd503) {
  start();
  constexpr std::string_view kNoLanes =
      "no lanes configured on this runner — set LANES_FILE or the LOCAL_LLM_*/CLOUD_LLM_* variables";
  // The table is checked before the body: the same empty object sent to /lanes/privacy gives an
  // empty list once a lane exists, as the next test shows.
  expectErr(call("GET", "/lanes"), 503, "lanes_unconfigured", kNoLanes);
  expectErr(call("POST", "/lanes/privacy", "{}"), 503, "lanes_unconfigured", kNoLanes);
}

TEST_F(Approvals, ThePrivacyMapOfAGraphOverTheRunnersLanes) {
  // These two settings are enough to make a table with one lane, without a LANES_FILE. The test
  // looks at the table and the map, and needs no model to answer at that address.
  start({"LOCAL_LLM_URL=http://127.0.0.1:9/v1", "LOCAL_LLM_MODEL=tiny"});
  auto lanes = e2e::ParseJson(call("GET", "/lanes"));
  ASSERT_EQ(lanes["lanes"].size(), 1u) << base::Marshal(lanes);
  EXPECT_EQ(lanes["lanes"][0]["id"].as_string(), "on-device-model");

  // A graph without blocks is valid and maps to no rows.
  EXPECT_EQ(call("POST", "/lanes/privacy", "{}").body, "[]\n");
  // The fields later and x are unknown to the route and are passed over. The approvals routes, by
  // contrast, refuse a body with an extra field.
  auto map = call("POST", "/lanes/privacy", R"({"id":"g","root":"a","later":true,"blocks":[
    {"id":"a","name":"A","kind":"non-deterministic","side":"effect","capabilities":[{"effect":"llm.infer"}],"x":1}]})");
  ASSERT_EQ(map.status, 200) << map.body;
  auto rows = e2e::ParseJson(map);
  ASSERT_EQ(rows.size(), 1u) << map.body;
  EXPECT_EQ(rows[0]["block"].as_string(), "a");
  // The block needs llm.infer and the one lane offering a model is on the device, so its work is
  // mapped as local.
  EXPECT_EQ(rows[0]["status"].as_string(), "local") << map.body;
  expectErr(call("POST", "/lanes/privacy", "not json"), 400, "not_a_graph");
}

}  // namespace
}  // namespace qvl
