/*
 * Checks the floor rules by direct calls, then the judge as a whole against a temporary ledger and
 * a fake door that plays the model's side. Verdicts are compared field by field through their
 * equality, and the ledger is read back afterwards to see what each Ask left there. Lines are
 * looked up by position, so the order of the Ask calls fixes which index belongs to which case.
 */
#include "runner/internal/foundation/stepaccept/stepaccept.hpp"

#include <gtest/gtest.h>

#include "runner/internal/foundation/decide/fakes_test.hpp"

namespace qvl::stepaccept {
namespace {

using base::Json;
using decide::testing::ExpectMembers;
using decide::testing::FakeDoor;
using decide::testing::ReadLedger;
using decide::testing::TempHome;

TEST(Floor, DecidesThePlainCases) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    Values values;
    std::string reason;
    bool failed;
    std::optional<Verdict> want;
  };
  // The cases pin the order of the rules as well as their results. The first one has no values
  // either, yet the failure wins over "unclear"; "only a blank text" has its key present, yet is
  // empty. The last two show where the floor gives way: a zero is content, and a blank "a" passes
  // because "b" has text.
  const std::vector<Case> cases = {
      {"failed without a reason", {}, {}, " ", true,
       Verdict{"not_done", "floor", false, "the step failed and did not say why"}},
      {"failed with one", {"a"}, {{"a", Json("x")}}, " quota ", true, Verdict{"not_done", "floor", false, "quota"}},
      {"only a blank text", {"a"}, {{"a", Json("  ")}}, "", false,
       Verdict{"unclear", "floor", false, "the step returned nothing to judge"}},
      {"nothing at all", {}, {}, "", false, Verdict{"unclear", "floor", false, "the step returned nothing to judge"}},
      {"a missing key", {"a", "b"}, {{"b", Json("x")}}, "", false,
       Verdict{"partly", "floor", false, "the reply is missing the declared key a"}},
      {"zero is an answer", {"n"}, {{"n", Json(0)}}, "", false, std::nullopt},
      {"a blank key is present", {"a", "b"}, {{"a", Json("")}, {"b", Json("y")}}, "", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Floor("ask", c.keys, c.values, c.reason, c.failed), c.want) << c.name;
}

TEST(Judge, FloorVerdictsAreWrittenAndTheRestNeedsAClient) {
  TempHome home;
  auto judge = New(std::nullopt, home.Ledger());
  ASSERT_TRUE(judge) << judge.error().Message();
  auto v = judge->Ask(Context::Background(), "fix", {"a"}, {}, "", true);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Outcome, "not_done");
  // The declared key is present with text, so the floor has no verdict, and without a client Ask
  // returns before writing. That is why the ledger below holds just the line of the failed step.
  EXPECT_FALSE(judge->Ask(Context::Background(), "fix", {"a"}, {{"a", Json("done it")}}, "", false));
  auto lines = ReadLedger(home.Ledger());
  ASSERT_EQ(lines.size(), 1u);
  ExpectMembers(lines[0], {{"contract", "step-accept"}, {"mode", "live"}, {"codeAction", "done"},
                           {"decideAction", "not_done"}, {"decideRule", "floor"}, {"agreed", false},
                           {"finalAction", "not_done"}});
  // Without a ledger nothing is written, and the verdict still comes back.
  auto quiet = New(std::nullopt, "");
  ASSERT_TRUE(quiet);
  // No keys and no values still reach a floor verdict, "unclear", so the result does not depend on
  // a ledger being there.
  EXPECT_TRUE(quiet->Ask(Context::Background(), "fix", {}, {}, "", false));
}

// Takes the fake's ready-made result and replaces the contract name and both answers, so a case
// varies in nothing but the choice and the proof number.
Json doorResult(std::string choice, double proof) {
  Json r = FakeDoor::ReadOnlyResult();
  r["contract"] = "step-accept";
  r["answers"] = Json{{"outcome", {{"type", "choice"}, {"choice", choice}, {"confidence", 0.9}}},
                      {"proof", {{"type", "noul"}, {"noul", proof}, {"confidence", nullptr}}}};
  return r;
}

TEST(Judge, TheRailDecidesTheRest) {
  TempHome home;
  FakeDoor door;
  auto client = decide::New(door.URL(), "m2m", {}, std::nullopt, "personal", "linked", std::nullopt);
  ASSERT_TRUE(client);
  auto judge = New(client, home.Ledger());
  ASSERT_TRUE(judge);
  // Holds the one declared key with text, which keeps the floor silent, so each Ask in this test
  // goes on to the door.
  const Values values{{"summary", Json("changed docs/a.md")}};
  struct Case {
    std::string choice;
    double proof;
    Verdict want;
  };
  // Proven follows the proof number alone, whatever the choice: "partly" at 0.9 is proven although
  // its sentence does not mention it. "odd" shows that an unknown choice passes through with an
  // empty Why.
  const std::vector<Case> cases = {
      {"done", 0.9, {"done", "model", true, "QOR reads the answer as doing what the item asked, with something to check"}},
      // Exactly the threshold is not proof.
      {"done", 0.5,
       {"done", "model", false, "QOR reads the answer as done, but it only claims the work: nothing here can be checked"}},
      {"partly", 0.9, {"partly", "model", true, "QOR reads part of the item as still open"}},
      {"odd", 0.1, {"odd", "model", false, ""}},
  };
  for (const auto& c : cases) {
    // The reply must be in place before Ask, which uses it within the call.
    door.SetReply(200, base::Marshal(doorResult(c.choice, c.proof)));
    auto v = judge->Ask(Context::Background(), "mend the docs", {"summary"}, values, "", false);
    ASSERT_TRUE(v) << c.choice;
    EXPECT_EQ(*v, c.want) << c.choice;
  }
  auto sent = base::Unmarshal(door.Requests().back().body);
  ASSERT_TRUE(sent);
  // The values travel as one string of JSON text, while the declared keys travel as a real array.
  EXPECT_EQ((*sent)["state"]["values"], R"({"summary":"changed docs/a.md"})");
  EXPECT_EQ((*sent)["state"]["outs"], Json::array({"summary"}));

  // An answer without the outcome choice, then a failing door: a line each,
  // no verdict.
  Json shapeless = doorResult("done", 0.9);
  (void)shapeless["answers"].erase("outcome");
  // The status stays 200 so that the call itself succeeds and the missing outcome is what stops
  // Ask.
  door.SetReply(200, base::Marshal(shapeless));
  EXPECT_FALSE(judge->Ask(Context::Background(), "mend", {"summary"}, values, "", false));
  door.SetReply(500, "{}");
  EXPECT_FALSE(judge->Ask(Context::Background(), "mend", {"summary"}, values, "", false));
  auto lines = ReadLedger(home.Ledger());
  // Four verdicts and two failed attempts make six lines: indexes 0 to 3 for the cases, 4 for the
  // shapeless answer and 5 for the failing door.
  ASSERT_EQ(lines.size(), cases.size() + 2);
  EXPECT_EQ(lines[0]["decideRule"], "model:outcome");
  EXPECT_EQ(lines[0]["agreed"], true);
  EXPECT_EQ(lines[cases.size()]["failure"], "shape");
  // A failed attempt keeps the final action "done" and carries no decideAction, which tells it
  // apart from a model verdict of "done".
  EXPECT_EQ(lines.back()["finalAction"], "done");
  EXPECT_FALSE(lines.back()["failure"].as_string().empty()) << base::Marshal(lines.back());
  EXPECT_FALSE(lines.back().contains("decideAction"));
}

}  // namespace
}  // namespace qvl::stepaccept
