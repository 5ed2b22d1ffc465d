/*
 * Checks the contract and ledger rules by comparing loaded contracts, narrowed states, chosen
 * modes and serialized lines with literal expected values. Most tests load a built-in contract
 * first, then pass it to Narrow, Threshold or NewLine, so a contract that fails to load stops the
 * test at its ASSERT before the value is used. Ledger tests go on from NewLine through ToJSON to
 * the marshalled text, which makes key order and left-out keys part of what is pinned. Modes are
 * tested through an injected lookup, so the process environment plays no part.
 */
#include "runner/internal/foundation/decide/contract.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <map>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/regex.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::decide {
namespace {

// The map is captured by value because the returned lookup outlives this call. An absent name
// gives "", which is how Lookup reports an unset variable.
Lookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(LoadTest, EveryBuiltInContractLoadsWithItsShape) {
  struct Want {
    std::string id;
    int64_t max_chars;
    std::vector<std::string> fields;
    std::vector<std::string> questions;
    std::string on_failure;
  };
  // `fields` follows the order in the contract file, since it is compared with a vector.
  // `questions` must be listed in ascending order, because the names are gathered from a std::map.
  // An edit to a built-in contract's limits, fields or question names has to be matched here.
  std::vector<Want> wants = {
      {"action-gate", 1200, {"command", "cwd", "insideRepo"},
       {"deletes_data", "outside_project", "publishes", "reversibility", "rewrites_history"}, "ask"},
      {"block-pick", 1500, {"task", "wants", "has", "block", "does", "takes", "gives"}, {"fits"}, "previous"},
      {"crosswork", 1400, {"taskA", "pathsA", "taskB", "pathsB"}, {"cost", "relation"}, "previous"},
      {"step-accept", 2000, {"ask", "outs", "values", "reason"}, {"outcome", "proof"}, "previous"},
      {"tool-gate", 1600, {"tool", "kind", "target", "args", "cwd", "insideRepo"},
       {"deletes_data", "escalate_model", "reversibility", "sends_out"}, "ask"},
  };
  static const base::Regex kHash = base::Regex::MustCompile("^sha256:[0-9a-f]{64}$");
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    auto c = Load(w.id, 1);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->Version, 1);
    EXPECT_EQ(c->Model, "mox-1.13.0");
    EXPECT_EQ(c->State.MaxChars, w.max_chars);
    EXPECT_EQ(c->State.Fields, w.fields);
    std::vector<std::string> names;
    for (const auto& [n, q] : c->Questions) names.push_back(n);
    EXPECT_EQ(names, w.questions);
    EXPECT_EQ(c->OnFailure, w.on_failure);
    EXPECT_TRUE(kHash.Match(c->ContractHash)) << c->ContractHash;
    EXPECT_TRUE(kHash.Match(c->EvalHash)) << c->EvalHash;
    EXPECT_TRUE(c->Models.empty());
    // The contract hash is the identity of the content it sits beside.
    auto j = base::Unmarshal(c->Raw());
    ASSERT_TRUE(j);
    // Both hashes come out before hashing: a hash cannot cover its own text, and leaving evalHash
    // out means a new evaluation does not change the contract's identity. Canonical form then
    // makes the result independent of white space and key order in the file.
    j->erase("contractHash");
    j->erase("evalHash");
    auto canon = CanonicalJSON(*j);
    ASSERT_TRUE(canon);
    EXPECT_EQ(c->ContractHash, "sha256:" + base::Sha256Hex(*canon));
  }
  // Options keep their document order.
  auto tg = Load("tool-gate", 1);
  ASSERT_TRUE(tg);
  std::vector<std::string> keys;
  // Sorted keys would put "irreversible" first, so this fails if the JSON object stops keeping
  // insertion order.
  for (const auto& [k, v] : tg->Questions.at("reversibility").Criteria.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"read_only", "reversible", "irreversible"}));
  EXPECT_EQ(*tg->Threshold("noulYes"), 0.5);
  EXPECT_EQ(*tg->Threshold("actConfidence"), 0.85);
  auto cw = Load("crosswork", 1);
  ASSERT_TRUE(cw);
  EXPECT_EQ(cw->Questions.at("cost").Criteria.size(), 5u);
  // The block question asks for the task's operation, not for shared words:
  // a looser question lets a candidate in on its name alone.
  auto bp = Load("block-pick", 1);
  ASSERT_TRUE(bp);
  const Json& asked = bp->Questions.at("fits").Instructions;
  // The type is checked before the text is read. Only the closing sentences are pinned, so the
  // opening of the instructions may change freely.
  ASSERT_TRUE(asked.is_string());
  EXPECT_TRUE(asked.as_string().ends_with(
      " Decide whether THIS block performs the task's operation, or a necessary step of it, so that wiring it in "
      "moves the task toward its wanted outputs. Judge by what the block does and by whether its ports can carry "
      "the task's data, not by shared words."))
      << asked.as_string();
}

TEST(LoadTest, Failures) {
  auto missing = Load("tool-gate", 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "decide: no embedded contract contracts/tool-gate.v2.json: open contracts/tool-gate.v2.json: file does not "
            "exist");
  // The cause stays reachable through the wrapping, so a caller can tell a missing contract from a
  // malformed one without reading the message.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  // This text has both a foreign id and no questions. The expected message shows that identity is
  // checked before the questions are.
  auto lies = ParseContract("contracts/crosswork.v1.json", R"({"id":"tool-gate","version":1,"questions":{}})",
                            "crosswork", 1);
  ASSERT_FALSE(lies);
  EXPECT_EQ(lies.error().Message(), "decide: contracts/crosswork.v1.json says it is tool-gate v1");

  auto empty = ParseContract("contracts/x.v1.json", R"({"id":"x","version":1,"questions":{}})", "x", 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "decide: contracts/x.v1.json has no questions");

  auto bad = ParseContract("contracts/x.v1.json", R"({"id":"x",)", "x", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "decide: contracts/x.v1.json does not parse: unexpected end of JSON input");

  auto cw = Load("crosswork", 1);
  ASSERT_TRUE(cw);
  // A missing threshold must be an error and not a default of 0, because Yes(0) would accept any
  // probability above zero.
  auto t = cw->Threshold("noulYes");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "decide: contract crosswork v1 has no threshold \"noulYes\"");
}

TEST(NarrowTest, KeepsDeclaredFieldsAndNamesTheRest) {
  auto c = Load("action-gate", 1);
  ASSERT_TRUE(c);
  State s = {{"command", "ls"}, {"cwd", "/r"}, {"secret", "x"}, {"insideRepo", true}, {"env", "y"}};
  auto [kept, dropped] = c->Narrow(s);
  EXPECT_EQ(kept, (State{{"command", "ls"}, {"cwd", "/r"}, {"insideRepo", true}}));
  // Narrow gives dropped names in no particular order, so they are sorted before the comparison.
  // The kept fields are a map and need no sorting.
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::string>{"env", "secret"}));
}

// A probability equal to the threshold counts as no: 0.5 against 0.5 fails and 0.51 passes. A
// "choice" answer is never a yes, even with 0.9 in its Noul member.
TEST(AnswerTest, YesIsStrictAndOnlyForNoul) {
  Answer a{.Type = "noul", .Noul = 0.5};
  EXPECT_FALSE(a.Yes(0.5));
  a.Noul = 0.51;
  EXPECT_TRUE(a.Yes(0.5));
  Answer c{.Type = "choice", .Noul = 0.9, .Choice = "read_only"};
  EXPECT_FALSE(c.Yes(0.5));
}

TEST(ModeForTest, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string id;
    std::string want;
  };
  // Values of QUORVEL_DECIDE match exactly, so "Live" and " live" mean off. "live" covers
  // contracts the list does not name, while under "shadow" the list raises just the named ones to
  // live, with spaces around names ignored. The last row guards the empty id: the empty pieces of
  // ",," must not match it.
  std::vector<Case> cases = {
      {{}, "tool-gate", "off"},
      {{{"QUORVEL_DECIDE", "Live"}}, "tool-gate", "off"},
      {{{"QUORVEL_DECIDE", " live"}}, "tool-gate", "off"},
      {{{"QUORVEL_DECIDE", "on"}}, "tool-gate", "off"},
      {{{"QUORVEL_DECIDE", "live"}}, "action-gate", "live"},
      {{{"QUORVEL_DECIDE", "live"}, {"QUORVEL_DECIDE_LIVE", "crosswork"}}, "action-gate", "live"},
      {{{"QUORVEL_DECIDE", "shadow"}, {"QUORVEL_DECIDE_LIVE", "tool-gate , crosswork"}}, "tool-gate", "live"},
      {{{"QUORVEL_DECIDE", "shadow"}, {"QUORVEL_DECIDE_LIVE", "tool-gate , crosswork"}}, "crosswork", "live"},
      {{{"QUORVEL_DECIDE", "shadow"}, {"QUORVEL_DECIDE_LIVE", "tool-gate , crosswork"}}, "action-gate", "shadow"},
      {{{"QUORVEL_DECIDE", "shadow"}, {"QUORVEL_DECIDE_LIVE", ",,,"}}, "tool-gate", "shadow"},
      {{{"QUORVEL_DECIDE", "shadow"}, {"QUORVEL_DECIDE_LIVE", ",,"}}, "", "shadow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ModeFor(c.id, Env(c.env)), c.want);
  }
}

TEST(NewLineTest, ShadowAndLiveFinalActions) {
  auto c = Load("tool-gate", 1);
  ASSERT_TRUE(c);
  Decision d{"allow", "model:read_only", "read_only at confidence 0.90"};
  Line shadow = NewLine(*c, "shadow", "ask", d, nullptr, "");
  EXPECT_EQ(shadow.FinalAction, "ask");
  EXPECT_EQ(shadow.DecideAction, "allow");
  // Agreed is compared as an optional because false (the actions differ, "allow" against "ask") is
  // distinct from empty, which is written as null when the rail gave no action.
  EXPECT_EQ(shadow.Agreed, std::optional<bool>(false));
  Line live = NewLine(*c, "live", "ask", d, nullptr, "");
  EXPECT_EQ(live.FinalAction, "allow");
}

TEST(NewLineTest, BareLineIsByteExactInItsKeyOrder) {
  auto c = Load("tool-gate", 1);
  ASSERT_TRUE(c);
  Line l = NewLine(*c, "shadow", "ask", Decision{}, nullptr, "unavailable");
  // The fraction is optional and must end in a nonzero digit: "20.5Z" matches, "20.50Z" does not,
  // and a whole second has no dot.
  static const base::Regex kAt =
      base::Regex::MustCompile(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z$)");
  EXPECT_TRUE(kAt.Match(l.At)) << l.At;
  // The clock value is replaced once its format has been checked, since the whole text is compared
  // next.
  l.At = "2026-12-16T21:04:20.5Z";
  // Zeros, false flags and empty containers are still written, apart from "cached" and the keys
  // documented as left out when empty. An empty Decision gives a null "agreed" and no
  // "decideAction".
  EXPECT_EQ(base::Marshal(ToJSON(l)),
            R"({"at":"2026-12-16T21:04:20.5Z","contract":"tool-gate","contractVersion":1,"contractHash":")" +
                c->ContractHash +
                R"(","mode":"shadow","modelMismatch":false,"calibrated":false,"latencyMs":0,"inputTokens":0,)"
                R"("stateHash":"","stateChars":0,"droppedFields":[],"answers":{},"confidence":{},"probabilities":{},)"
                R"("codeAction":"ask","agreed":null,"finalAction":"ask","failure":"unavailable"})");
}

TEST(NewLineTest, CopiesTheResult) {
  auto c = Load("tool-gate", 1);
  ASSERT_TRUE(c);
  Result r;
  r.Rail = "local";
  r.ModelRequested = "qwen3.5:4b";
  r.ModelAnswered = "qwen3.5:4b";
  r.ModelMismatch = true;
  r.RailFailures = {{"door", "unavailable"}};
  r.LatencyMs = 12;
  r.Usage = {.InputTokens = 40, .OutputTokens = 4};
  r.StateHash = "sha256:ab";
  r.StateChars = 99;
  r.DroppedFields = std::vector<std::string>{"x"};
  // Each answer is flattened to one value in the line: a choice becomes its option key, a noul its
  // number. The second answer has neither confidence nor probabilities, so it appears as null
  // under "confidence" and is absent from "probabilities".
  r.Answers["reversibility"] =
      Answer{.Type = "choice", .Choice = "read_only", .Probabilities = {{"read_only", 0.75}, {"reversible", 0.25}},
             .Confidence = 0.75};
  r.Answers["sends_out"] = Answer{.Type = "noul", .Noul = 0.25};
  Line l = NewLine(*c, "shadow", "ask", Decision{"allow", "model:read_only", ""}, &r, "");
  l.At = "T";
  std::string s = base::Marshal(ToJSON(l));
  EXPECT_NE(s.find(R"("rail":"local","modelRequested":"qwen3.5:4b","modelAnswered":"qwen3.5:4b","modelMismatch":true,)"
                   R"("calibrated":false,"latencyMs":12,"inputTokens":40,"stateHash":"sha256:ab","stateChars":99,)"
                   R"("droppedFields":["x"],"answers":{"reversibility":"read_only","sends_out":0.25},)"
                   R"("confidence":{"reversibility":0.75,"sends_out":null},)"
                   R"("probabilities":{"reversibility":{"read_only":0.75,"reversible":0.25}},)"
                   R"("codeAction":"ask","decideAction":"allow","decideRule":"model:read_only","agreed":false,)"
                   R"("finalAction":"ask","railFailures":[{"rail":"door","failure":"unavailable"}]})"),
            std::string::npos)
      << s;
}

TEST(AppendTest, CreatesAPrivateFolderAndFileAndWritesWholeLines) {
  testutil::TempDir tmp("decide-append-");
  std::string path = base::Join(tmp.path(), "home", ".quorvel", "decide.jsonl");
  auto c = Load("tool-gate", 1);
  ASSERT_TRUE(c);
  Line l = NewLine(*c, "shadow", "ask", Decision{"deny", "deny:git_add_all", ""}, nullptr, "");
  // NewLine takes no floor rule or cached flag, so a caller sets them on the line before appending
  // it.
  l.FloorRule = "deny:git_add_all";
  l.Cached = true;
  ASSERT_TRUE(Append(path, l));
  // The second call must add to the file, not replace it, and must accept a folder and file that
  // already exist.
  ASSERT_TRUE(Append(path, l));
  EXPECT_EQ(base::Stat(path)->mode, 0600u);
  EXPECT_EQ(base::Stat(base::Dir(path))->mode, 0700u);
  // Both "home" and ".quorvel" were missing, so the private mode has to apply to each folder
  // created, not just the innermost.
  EXPECT_EQ(base::Stat(base::Dir(base::Dir(path)))->mode, 0700u);
  auto data = base::ReadFile(path);
  ASSERT_TRUE(data);
  std::string one = base::Marshal(ToJSON(l)) + "\n";
  EXPECT_EQ(*data, one + one);
  EXPECT_NE(one.find(R"("floorRule":"deny:git_add_all","cached":true})"), std::string::npos);
}

TEST(AppendTest, EscapesHTMLUnlikeCanonicalJSON) {
  auto c = Load("tool-gate", 1);
  ASSERT_TRUE(c);
  Line l = NewLine(*c, "off", "a<b>&c", Decision{}, nullptr, "");
  EXPECT_NE(base::Marshal(ToJSON(l)).find(R"("codeAction":"a\u003cb\u003e\u0026c")"), std::string::npos);
  auto canon = CanonicalJSON(Json{{"b", "<&>"}, {"a", Json{{"z", 1}, {"y", 2}}}});
  ASSERT_TRUE(canon);
  EXPECT_EQ(*canon, R"({"a":{"y":2,"z":1},"b":"<&>"})");
  EXPECT_FALSE(CanonicalJSON(Json(std::nan(""))));
}

TEST(ErrorTest, CodeSurvivesWrapping) {
  qvl::Error e = Error{"rate_limited", "slow down"}.ToError();
  EXPECT_EQ(e.Message(), "decide: rate_limited: slow down");
  EXPECT_EQ(CodeOf(Wrap(e, "judge")), "rate_limited");
  // The text has the right form but the error was not made by ToError, so no code is found: CodeOf
  // relies on the error's kind and does not parse messages.
  EXPECT_EQ(CodeOf(qvl::Error("decide: shape: not from the client")), "");
}

}  // namespace
}  // namespace qvl::decide
