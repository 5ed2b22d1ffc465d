/*
 * Checks the approval rules from two sides: a golden document of stored cases, and small requests
 * built by hand for the edges. The golden tests compare stored verdicts, scopes and questions with
 * a hand-written table and with what Decide, Scope and Question return now, so a change in either
 * the document or the functions shows up. Several tests read cases by position, which makes the
 * order of the golden lists part of what is tested. Grants made by Apply are passed on to Decide
 * and Live, with the clock given as a plain number, so no test waits for real time.
 */
#include "core/approve/ladder.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <utility>

namespace qvl::approve {
namespace {

// The golden cases and the hand-built ones share this one clock value, so an expiry can be written
// as T plus a window. The JSON test pins it as 1790000000000 milliseconds.
constexpr Millis T = kGoldenTime;

// Returns a fresh request on each call, so a test can change its copy without touching another's.
Request Send() { return GoldenRequest(kSend); }

// The outcome and rule every golden decide case must carry, written out
// from the rule book by hand so the golden document is checked against
// something other than itself.
const std::map<std::string, std::pair<std::string, std::string>>& ExpectedDecide() {
  // Built on the first call and never deleted, so no destructor runs at exit. The rows also fix
  // which rule wins when several apply: mode.off beats a grant, a grant beats offline, and
  // mode.full beats offline for send but not for pay or public.
  static const auto* m = new std::map<std::string, std::pair<std::string, std::string>>{
      {"default mode read", {"allow", "mode.check"}},
      {"default mode write", {"allow", "mode.check"}},
      {"default mode send", {"ask", "ask"}},
      {"default mode pay", {"ask", "ask"}},
      {"default mode public", {"ask", "ask"}},
      {"mode full read", {"allow", "mode.full"}},
      {"mode full write", {"allow", "mode.full"}},
      {"mode full send", {"allow", "mode.full"}},
      {"mode full pay", {"ask", "ask"}},
      {"mode full public", {"ask", "ask"}},
      {"mode check read", {"allow", "mode.check"}},
      {"mode check write", {"allow", "mode.check"}},
      {"mode check send", {"ask", "ask"}},
      {"mode check pay", {"ask", "ask"}},
      {"mode check public", {"ask", "ask"}},
      {"mode approve read", {"allow", "mode.approve"}},
      {"mode approve write", {"ask", "ask"}},
      {"mode approve send", {"ask", "ask"}},
      {"mode approve pay", {"ask", "ask"}},
      {"mode approve public", {"ask", "ask"}},
      {"mode off read", {"allow", "mode.off.read"}},
      {"mode off write", {"deny", "mode.off"}},
      {"mode off send", {"deny", "mode.off"}},
      {"mode off pay", {"deny", "mode.off"}},
      {"mode off public", {"deny", "mode.off"}},
      {"offline check read", {"allow", "mode.check"}},
      {"offline full read", {"allow", "mode.full"}},
      {"offline check write", {"allow", "mode.check"}},
      {"offline full write", {"allow", "mode.full"}},
      {"offline check send", {"deny", "offline"}},
      {"offline full send", {"allow", "mode.full"}},
      {"offline check pay", {"deny", "offline"}},
      {"offline full pay", {"deny", "offline"}},
      {"offline check public", {"deny", "offline"}},
      {"offline full public", {"deny", "offline"}},
      {"reading off read", {"deny", "reading.off"}},
      {"reading off write", {"allow", "mode.full"}},
      {"session grant answers the same step", {"allow", "grant.session"}},
      {"session grant does not cross to another session", {"ask", "ask"}},
      {"session grant expires", {"ask", "ask"}},
      {"always grant answers another session", {"allow", "grant.always"}},
      {"always grant expires", {"ask", "ask"}},
      {"grant covers a lower rung", {"allow", "grant.always"}},
      {"grant does not cover a higher rung", {"ask", "ask"}},
      {"grant does not cover another target", {"ask", "ask"}},
      {"deny is remembered in the session", {"deny", "grant.deny"}},
      {"deny wins over an allow", {"deny", "grant.deny"}},
      {"deny does not cross to another session", {"ask", "ask"}},
      {"grant answers offline", {"allow", "grant.session"}},
      {"off mode ignores grants", {"deny", "mode.off"}},
      {"unknown risk", {"deny", "unlawful"}},
      {"unknown asker", {"deny", "unlawful"}},
      {"unknown action", {"deny", "unlawful"}},
      {"empty target", {"deny", "unlawful"}},
      {"unknown mode", {"deny", "unlawful"}},
      {"question without a place", {"ask", "ask"}},
  };
  return *m;
}

// The first 25 cases are five mode settings (default, full, check, approve, off) times five rungs,
// so index 25 opens the ten offline cases and index 35 the reading-off pair. A case inserted
// earlier shifts these positions, and also decide[35] in the JSON test.
TEST(GoldenTest, DecideCasesInOrderWithTheirVerdicts) {
  const Fixture f = Golden();
  ASSERT_EQ(f.decide.size(), 56u);
  EXPECT_EQ(f.decide.front().name, "default mode read");
  EXPECT_EQ(f.decide[25].name, "offline check read");
  EXPECT_EQ(f.decide[26].name, "offline full read");
  EXPECT_EQ(f.decide[35].name, "reading off read");
  EXPECT_EQ(f.decide.back().name, "question without a place");
  std::set<std::string> seen;
  for (const DecideCase& c : f.decide) {
    // insert reports false for a name already present, so a repeated case fails here instead of
    // passing twice against one table row.
    EXPECT_TRUE(seen.insert(c.name).second) << "repeated case " << c.name;
    // ASSERT leaves the test at once, which keeps the next lines from dereferencing the end
    // iterator when a name has no row.
    auto it = ExpectedDecide().find(c.name);
    ASSERT_NE(it, ExpectedDecide().end()) << c.name;
    EXPECT_EQ(c.verdict.outcome, it->second.first) << c.name;
    EXPECT_EQ(c.verdict.rule, it->second.second) << c.name;
    // The stored results are what the functions give for the stored inputs.
    EXPECT_EQ(c.verdict, Decide(c.request, c.context, c.grants)) << c.name;
    EXPECT_EQ(c.scope, Scope(c.request)) << c.name;
    EXPECT_EQ(c.question, Question(c.request)) << c.name;
  }
  // Every golden name is unique and has a row by now, so equal sizes mean that no row of the table
  // is left without a golden case.
  EXPECT_EQ(seen.size(), ExpectedDecide().size());
}

TEST(GoldenTest, UnlawfulCasesNameTheBadValue) {
  const Fixture f = Golden();
  std::map<std::string, std::string> reasons;
  // Looking up an absent name with [] yields an empty reason, so a renamed case fails its
  // comparison below instead of crashing.
  for (const DecideCase& c : f.decide) reasons[c.name] = c.verdict.reason;
  EXPECT_EQ(reasons["unknown risk"], "unknown risk \"delete\": the ladder is read, write, send, pay, public");
  EXPECT_EQ(reasons["unknown asker"], "unknown asker \"stranger\": qor, agent, automation, game or plugin asks");
  EXPECT_EQ(reasons["unknown action"],
            "unknown action \"dance\": command, file, network, screen, purchase or share");
  EXPECT_EQ(reasons["empty target"], "the request must say exactly what it does: target is empty");
  EXPECT_EQ(reasons["unknown mode"], "unknown access mode \"yolo\": full, check, approve or off");
  EXPECT_EQ(reasons["default mode write"], "check mode lets write run without asking");
  EXPECT_EQ(reasons["default mode send"], "check mode asks the person before send");
  EXPECT_EQ(reasons["offline check pay"], "offline: pay needs the person, so it is denied until they can answer");
  for (const DecideCase& c : f.decide) {
    if (c.name == "question without a place") {
      // With neither machine nor project the sentence ends after the target; there is no empty
      // "(on )" at its end.
      EXPECT_EQ(c.question, "agent claude wants to run a command: git push origin task/x");
    }
  }
}

// The cases form a grid of five rungs by six answers, the answer changing fastest, so a case sits
// at rung * 6 + answer. Index 17 is 2 * 6 + 5, "send maybe", and index 20 is 3 * 6 + 2, "pay
// always".
TEST(GoldenTest, ApplyCasesGiveTheirGrants) {
  const Fixture f = Golden();
  ASSERT_EQ(f.apply.size(), 30u);
  struct Want {
    std::string rule;
    std::string grant_answer;  // "" for no grant
    Millis window;
  };
  const std::map<std::string, Want> answers = {
      {"once", {"answer.once", "", 0}},
      {"session", {"answer.session", "session", kSessionMs}},
      {"always", {"answer.always", "always", kAlwaysMs}},
      {"deny", {"answer.deny", "deny", kSessionMs}},
      {"ask_owner", {"answer.ask_owner", "", 0}},
      {"maybe", {"unlawful", "", 0}},
  };
  size_t i = 0;
  for (std::string_view rung : kLadder) {
    for (std::string_view answer : {"once", "session", "always", "deny", "ask_owner", "maybe"}) {
      // The index moves on here, before the early continue below, so cases without a grant still
      // keep the list in step with the loops.
      const ApplyCase& c = f.apply[i++];
      EXPECT_EQ(c.name, std::string(rung) + " " + std::string(answer));
      EXPECT_EQ(c.now, T);
      // Taken by copy because the next line may replace it for this rung alone; the shared table
      // must stay as it is for the other rungs.
      Want w = answers.at(std::string(answer));
      // From pay upwards (rank 3 and 4) an "always" answer is cut down to a session grant.
      // Replacing the whole expectation also makes the session check below demand the asker's
      // session for these two rungs.
      if (answer == "always" && Rank(rung) >= Rank(kPay)) w = {"answer.always.capped", "session", kSessionMs};
      EXPECT_EQ(c.verdict.rule, w.rule) << c.name;
      if (w.grant_answer.empty()) {
        EXPECT_FALSE(c.grant.has_value()) << c.name;
        continue;
      }
      ASSERT_TRUE(c.grant.has_value()) << c.name;
      EXPECT_EQ(c.grant->answer, w.grant_answer) << c.name;
      EXPECT_EQ(c.grant->at, T);
      EXPECT_EQ(c.grant->expiresAt, T + w.window) << c.name;
      EXPECT_EQ(c.grant->scope, Scope(c.request));
      EXPECT_EQ(c.grant->risk, std::string(rung));
      // An always grant carries no session, since it has to answer requests from other sessions.
      // Session and deny grants keep the session they were given in.
      EXPECT_EQ(c.grant->session, w.grant_answer == "always" ? "" : c.request.who.session) << c.name;
    }
  }
  EXPECT_EQ(f.apply[17].verdict.reason, "unknown answer \"maybe\": once, session, always, deny or ask_owner");
  EXPECT_EQ(f.apply[20].verdict.reason, "allowed for this session: pay is never allowed always");
}

TEST(GoldenTest, WordsLevelsAndVocabularies) {
  const Fixture f = Golden();
  // The list is matched by position with the golden expiry times, so its repeated phrases are
  // separate cases on either side of a rounding step.
  const std::vector<std::string> words = {"expired",
                                          "expired",
                                          "expires in less than a minute",
                                          "expires in less than a minute",
                                          "expires in 1 minute",
                                          "expires in 2 minutes",
                                          "expires in 2 minutes",
                                          "expires in 10 minutes",
                                          "expires in 1 hour",
                                          "expires in 1 hour",
                                          "expires in 1 hour",
                                          "expires in 12 hours",
                                          "expires in 23 hours",
                                          "expires in 1 day",
                                          "expires in 30 days"};
  ASSERT_EQ(f.words.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(f.words[i].words, words[i]) << i;
    EXPECT_EQ(f.words[i].now, T);
  }
  EXPECT_EQ(f.words[0].expiresAt, T - 5000);
  const std::vector<std::string> levels = {"send", "read", "write", "write", "send", "pay", "send"};
  ASSERT_EQ(f.levels.size(), levels.size());
  for (size_t i = 0; i < levels.size(); ++i) {
    // Levels run from -1 to 5, so both ends lie outside the known range 0 to 4 and must fall back
    // to "send". The cast comes before the subtraction because an unsigned 0 - 1 would wrap
    // around.
    EXPECT_EQ(f.levels[i].level, static_cast<int64_t>(i) - 1);
    EXPECT_EQ(f.levels[i].risk, levels[i]);
  }
  EXPECT_EQ(f.modes, (std::vector<std::string>{"full", "check", "approve", "off"}));
  EXPECT_EQ(f.expired, (Verdict{"deny", "ask.expired", "nobody answered in time: the question expired, ask again"}));
}

TEST(GoldenTest, JSONKeysInOrder) {
  const base::Json j = ToJSON(Golden());
  std::vector<std::string> keys;
  // items() walks the members in the order they are stored, so this compares the order of the keys
  // and not just their presence.
  for (const auto& [name, member] : j.items()) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"ladder", "askerKinds", "actions", "answerKinds", "modes", "windows",
                                            "levels", "decide", "apply", "words", "expired"}));
  // The windows are 10 minutes, 12 hours and 30 days in milliseconds; for example 12 * 3,600,000 =
  // 43,200,000.
  EXPECT_EQ(base::Marshal(j["windows"]), R"({"askMs":600000,"sessionMs":43200000,"alwaysMs":2592000000})");
  // A default mode and flags that are off are left out of the context, while the time is still
  // written.
  EXPECT_EQ(base::Marshal(j["decide"][0]["context"]), R"({"now":1790000000000})");
  EXPECT_TRUE(j["decide"][0]["grants"].is_array());
  // A case without a grant writes an explicit null, so readers find the key in either event.
  EXPECT_TRUE(j["apply"][0]["grant"].is_null());
  // The expiry is the grant time plus the session window: 1790000000000 + 43200000 =
  // 1790043200000.
  EXPECT_EQ(base::Marshal(j["apply"][1]["grant"]),
            R"({"scope":"qor||file|src/app.ts|lab-mac|monorepo","risk":"read","answer":"session",)"
            R"("session":"chat-1","at":1790000000000,"expiresAt":1790043200000})");
  EXPECT_EQ(base::Marshal(j["decide"][35]["context"]), R"({"mode":"full","readingOff":true,"now":1790000000000})");
}

TEST(LadderTest, ScopeAndQuestion) {
  // The scope joins kind, id, action, target, machine and project with bars. An empty id keeps its
  // place as "||", so later parts do not move up. Risk and session are not in it, which lets one
  // grant cover lower rungs and other sessions.
  EXPECT_EQ(Scope(GoldenRequest(kRead)), "qor||file|src/app.ts|lab-mac|monorepo");
  // A piped command on one machine and its first half on a machine named
  // after the rest joined to the same key, so a grant for one allowed the
  // other.
  Request piped = Send();
  piped.what.target = "cat f | sh";
  piped.where = {.machine = "m", .project = "p"};
  Request split = piped;
  split.what.target = "cat f ";
  split.where = {.machine = " sh", .project = "m|p"};
  // Joined without escaping, both requests would end in "cat f | sh|m|p". The backslash before a
  // bar inside a part keeps such a bar apart from a separator.
  EXPECT_NE(Scope(piped), Scope(split));
  EXPECT_EQ(Scope(piped), "agent|claude|command|cat f \\| sh|m|p");
  Request slashed = piped;
  slashed.what.target = "a\\";
  slashed.where.machine = "|m";
  Request other = piped;
  other.what.target = "a\\|";
  other.where.machine = "m";
  // The same clash with a backslash already in the text: a plain join would give a\||m|p for both.
  EXPECT_NE(Scope(slashed), Scope(other));
  // Risk, answer and time would all let this grant through (1 is well before 100), so the
  // differing scope is what makes it not live.
  EXPECT_FALSE(Live(Grant{.scope = Scope(piped), .risk = Risk(kSend), .answer = "always", .session = {}, .at = 0,
                          .expiresAt = 100},
                    split, 1));
  EXPECT_EQ(Question(Send()), "agent claude wants to run a command: git push origin task/x (on lab-mac / monorepo)");
  Request r = Send();
  // For "qor" the id is not shown, whatever it holds. The two questions below also show that a
  // single known place is written without the " / " between machine and project.
  r.who = {.kind = "qor", .id = "ignored", .session = ""};
  r.where = {.machine = "lab-mac", .project = ""};
  EXPECT_EQ(Question(r), "QOR wants to run a command: git push origin task/x (on lab-mac)");
  r.who = {.kind = "agent", .id = "", .session = ""};
  // Question does not check the vocabulary: an unknown action is shown as its own word. Slashes
  // around the project name are dropped, and an empty id leaves no double space.
  r.what.action = "teleport";
  r.where = {.machine = "", .project = "/monorepo/"};
  EXPECT_EQ(Question(r), "agent wants to teleport: git push origin task/x (on monorepo)");
}

// Risk, asker and mode are all wrong in the first call, and the risk is the one reported. An empty
// result means lawful, and an empty mode passes because it stands for the default.
TEST(LadderTest, CheckOrderRiskFirst) {
  Request r = Send();
  r.risk = "Send";
  r.who.kind = "stranger";
  EXPECT_EQ(Check(r, "yolo"), "unknown risk \"Send\": the ladder is read, write, send, pay, public");
  EXPECT_EQ(Check(Send(), ""), "");
  r = Send();
  // U+00A0 is a no-break space, which an ASCII-only trim would leave in place and so take for a
  // real target.
  r.what.target = "\u00a0\t";  // Unicode white space only
  EXPECT_EQ(Check(r, "full"), "the request must say exactly what it does: target is empty");
}

TEST(LadderTest, EdgesOfTheRuleBook) {
  const Request write = GoldenRequest(kWrite);
  const Request read = GoldenRequest(kRead);
  // Offline below send is still asked.
  EXPECT_EQ(Decide(write, Context{.mode = "approve", .offline = true, .now = T}, {}).rule, "ask");
  // An always grant at send covers read and write of the same scope from any session, never pay.
  Grant a = *Apply(Send(), "always", T).grant;
  Request lower = Send();
  lower.risk = "read";
  lower.who.session = "elsewhere";
  EXPECT_EQ(Decide(lower, Context{.mode = "approve", .now = T + 1}, {a}).rule, "grant.always");
  Request pay = Send();
  pay.risk = "pay";
  // The scope is the same as the grant's, so the rung alone decides: pay has rank 3 and the grant
  // reaches rank 2.
  EXPECT_EQ(Decide(pay, Context{.now = T + 1}, {a}).rule, "ask");
  // A session grant is dead at exactly its expiry.
  Grant s = *Apply(Send(), "session", T).grant;
  // A grant lives while now is less than expiresAt, so the last live millisecond is one before the
  // expiry.
  EXPECT_TRUE(Live(s, Send(), T + kSessionMs - 1));
  EXPECT_FALSE(Live(s, Send(), T + kSessionMs));
  // An unknown answer is never live.
  Grant odd = s;
  odd.answer = "once";
  EXPECT_FALSE(Live(odd, Send(), T));
  // Off mode allows read even against a live deny grant; reading off wins over it.
  Grant d = *Apply(read, "deny", T).grant;
  // Together these two lines fix the order for reading: readingOff first, then off mode, and the
  // grants after both.
  EXPECT_EQ(Decide(read, Context{.mode = "off", .now = T}, {d}).rule, "mode.off.read");
  EXPECT_EQ(Decide(read, Context{.mode = "off", .readingOff = true, .now = T}, {d}).rule, "reading.off");
  // A grant whose risk ranks below the request does not answer it.
  Grant low = *Apply(lower, "always", T).grant;
  // The scope matches and an always grant ignores the session, so rank 0 against rank 2 is what
  // leaves the question open.
  EXPECT_EQ(Decide(Send(), Context{.now = T + 1}, {low}).rule, "ask");
  // Answering always to pay gives a 12-hour session grant.
  Applied capped = Apply(GoldenRequest(kPay), "always", T);
  ASSERT_TRUE(capped.grant.has_value());
  EXPECT_EQ(capped.grant->answer, "session");
  EXPECT_EQ(capped.grant->expiresAt - capped.grant->at, kSessionMs);
  // An unlawful request is refused before its answer is looked at.
  Request bad = Send();
  bad.what.action = "dance";
  // "once" is a known answer, so the unlawful rule here can come from the action alone; an unknown
  // answer would yield the same rule.
  Applied refused = Apply(bad, "once", T);
  EXPECT_EQ(refused.verdict.rule, "unlawful");
  EXPECT_FALSE(refused.grant.has_value());
}

TEST(LadderTest, ExpiryWordsAtTheBoundaries) {
  // Minutes round up, while hours and days round down. 3,540,000 ms is exactly 59 minutes; one
  // more millisecond rounds up to 60, which is worded as 1 hour. One millisecond short of 24 hours
  // is still 23 hours.
  EXPECT_EQ(ExpiryWords(T + 3'540'000, T), "expires in 59 minutes");
  EXPECT_EQ(ExpiryWords(T + 3'540'001, T), "expires in 1 hour");
  EXPECT_EQ(ExpiryWords(T + 3'599'999, T), "expires in 1 hour");
  EXPECT_EQ(ExpiryWords(T + 86'399'999, T), "expires in 23 hours");
  EXPECT_EQ(ExpiryWords(T + 2 * 86'400'000 - 1, T), "expires in 1 day");
  EXPECT_EQ(ExpiryWords(T - 1, T), "expired");
  // Stored times at the ends of the range read as long past or far ahead.
  constexpr Millis kMin = std::numeric_limits<Millis>::min(), kMax = std::numeric_limits<Millis>::max();
  EXPECT_EQ(ExpiryWords(kMin, T), "expired");
  // The distance from -1 to the largest value is 2^63 milliseconds, one more than a signed 64-bit
  // number holds, so a plain subtraction would overflow. Divided by 86,400,000 it gives the days
  // shown. The smallest value minus T would overflow too.
  EXPECT_EQ(ExpiryWords(kMax, -1), "expires in 106751991167 days");
}

}  // namespace
}  // namespace qvl::approve
