/*
 * Judges an approval request against the person's settings and remembered grants, and turns a
 * person's answer into a verdict with, for lasting answers, a grant. Decide and Apply both run
 * Check first, so their later steps can rely on a known risk, asker and action. Scope joins the
 * two halves: Apply stores the key in a grant, and Live rebuilds it from a later request and
 * compares. No state is kept between calls, so the caller holds the grants and passes the time.
 * The golden part runs these same functions over fixed requests, so a changed rule or wording
 * shows up in its document.
 */
#include "core/approve/ladder.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/base/json_fields.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/text.hpp"

namespace qvl::approve {
namespace {

template <size_t N>
bool Among(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Check and Decide both go through this, so an unset mode is judged as "check" and also reported
// as "mode.check" in the verdict's rule.
std::string EffectiveMode(std::string_view mode) { return mode.empty() ? std::string("check") : std::string(mode); }

Verdict V(std::string_view outcome, std::string rule, std::string reason) {
  return Verdict{.outcome = std::string(outcome), .rule = std::move(rule), .reason = std::move(reason)};
}

// The highest rank a mode lets run without asking.
int Threshold(std::string_view mode) {
  // "off" has no branch here and would fall through to the "check" threshold, so Decide must
  // answer off mode before it calls this. Even "full" stops at send: pay and public still ask.
  if (mode == "full") return Rank(kSend);
  if (mode == "approve") return Rank(kRead);
  return Rank(kWrite);  // "check"
}

// The risk is stored beside the scope because the scope leaves it out, and Decide needs it to see
// how high up the ladder a yes reaches.
Grant MakeGrant(const Request& req, std::string_view answer, std::string session, Millis now, Millis window) {
  return Grant{.scope = Scope(req),
               .risk = req.risk,
               .answer = std::string(answer),
               .session = std::move(session),
               .at = now,
               .expiresAt = now + window};
}

std::string Counted(int64_t n, std::string_view unit) {
  if (n == 1) return fmt::format("1 {}", unit);
  return fmt::format("{} {}s", n, unit);
}

std::string AskerWords(const WhoAsks& who) {
  if (who.kind == "qor") return "QOR";
  if (who.id.empty()) return who.kind;
  return who.kind + " " + who.id;
}

// An unknown action comes back as it was given, since a question is also worded for unlawful
// requests. In that case the view points into the caller's string and must not outlive it.
std::string_view ActionWords(std::string_view action) {
  if (action == "command") return "run a command";
  if (action == "file") return "change a file";
  if (action == "network") return "reach the network";
  if (action == "screen") return "act on the screen";
  if (action == "purchase") return "make a purchase";
  if (action == "share") return "share";
  return action;
}

// `s` without any of `cut` at either end.
std::string_view TrimAny(std::string_view s, std::string_view cut) {
  // `cut` is a set of characters, not a word to match. Text made up of nothing else gives an empty
  // view; without this test, substr would throw on npos.
  const size_t b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(cut);
  return s.substr(b, e - b + 1);
}

template <size_t N>
std::vector<std::string> Texts(const std::array<std::string_view, N>& words) {
  return std::vector<std::string>(words.begin(), words.end());
}

}  // namespace

Risk RiskOfLevel(int64_t level) {
  switch (level) {
    case 0:
      return Risk(kRead);
    case 1:
    case 2:
      return Risk(kWrite);
    case 3:
      return Risk(kSend);
    case 4:
      return Risk(kPay);
    // Levels outside 0 to 4, negative ones included, count as "send", which the "check" and
    // "approve" modes do not let run unasked.
    default:
      return Risk(kSend);
  }
}

std::string Scope(const Request& req) {
  // A "|" inside a part (a piped command is a common target) would let two
  // different requests share one key, and a grant for one allow the other:
  // a "|" or "\\" in a part is written with a "\\" before it. Parts without
  // either, as nearly all are, read as they always did, so stored grants
  // keep their keys.
  std::string out;
  // The order of the parts is the key format. Reordering or adding one would stop stored grants
  // from matching, and they would silently no longer answer.
  const std::array<const std::string*, 6> parts = {&req.who.kind,    &req.who.id,        &req.what.action,
                                                   &req.what.target, &req.where.machine, &req.where.project};
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator is written for empty parts too, so each part keeps its position: an asker
    // without an id gives "qor||file".
    if (i != 0) out.push_back('|');
    for (const char c : *parts[i]) {
      // Target "x|y" on machine "z" gives x\|y|z, while target "x" on machine "y|z" gives x|y\|z;
      // unescaped, both would read x|y|z. The backslash is escaped as well, or a part ending in
      // one would make the real separator after it look like an escaped bar.
      if (c == '|' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

std::string Check(const Request& req, std::string_view mode) {
  // Rank is negative for a word that is not on the ladder. The tests run in a fixed order and the
  // first failure is the one reported.
  if (Rank(req.risk) < 0) {
    return fmt::format("unknown risk {}: the ladder is read, write, send, pay, public", base::Quote(req.risk));
  }
  if (!Among(kAskerKinds, req.who.kind)) {
    return fmt::format("unknown asker {}: qor, agent, automation, game or plugin asks", base::Quote(req.who.kind));
  }
  if (!Among(kActions, req.what.action)) {
    return fmt::format("unknown action {}: command, file, network, screen, purchase or share",
                       base::Quote(req.what.action));
  }
  // Trimming serves this test only. The target itself stays as given, so its outer spaces still
  // count in the scope key.
  if (base::TrimSpace(req.what.target).empty()) {
    return "the request must say exactly what it does: target is empty";
  }
  if (!Among(kModes, EffectiveMode(mode))) {
    return fmt::format("unknown access mode {}: full, check, approve or off", base::Quote(mode));
  }
  return {};
}

bool Live(const Grant& grant, const Request& req, Millis now) {
  // The expiry moment itself is already too late: a session grant given at t is live up to t +
  // 43'199'999 and dead at t + 43'200'000. Risk is not looked at here; Decide compares it for
  // allowing grants.
  if (grant.scope != Scope(req) || now >= grant.expiresAt) return false;
  // An "always" grant is stored with an empty session, so it must be accepted before the session
  // comparison below.
  if (grant.answer == "always") return true;
  if (grant.answer == "session" || grant.answer == "deny") return grant.session == req.who.session;
  return false;
}

Verdict Decide(const Request& req, const Context& ctx, const std::vector<Grant>& grants) {
  if (std::string problem = Check(req, ctx.mode); !problem.empty()) {
    return V(kDeny, "unlawful", std::move(problem));
  }
  const std::string mode = EffectiveMode(ctx.mode);
  const int rank = Rank(req.risk);
  // Tested before off mode and before the grants, because off mode would allow a read and a
  // remembered yes could too. Other risks pass on to the next rules.
  if (req.risk == kRead && ctx.readingOff) {
    return V(kDeny, "reading.off",
             "Reading is off: QOR does not look until the person turns Reading on in Settings \u2192 QOR");
  }
  // Returns for every risk before the grants are read, so not even an "always" grant lets anything
  // above read run in off mode.
  if (mode == "off") {
    if (req.risk == kRead) return V(kAllow, "mode.off.read", "off mode still lets QOR read");
    return V(kDeny, "mode.off",
             "QOR access is Off: nothing runs until the person turns it on in Settings \u2192 QOR");
  }
  // A remembered no wins over any remembered yes of the same scope.
  for (const Grant& g : grants) {
    // Ranks are not compared for a no: one given to a send also blocks a write of the same scope
    // in that session, and the other way round.
    if (g.answer == "deny" && Live(g, req, ctx.now)) {
      return V(kDeny, "grant.deny", "the person said no to this in this session");
    }
  }
  for (const Grant& g : grants) {
    // A yes reaches down the ladder but not up: given for a send it covers a write of the same
    // scope, not a payment. The first grant that fits decides, so list order affects the rule that
    // is reported, not the outcome.
    if (g.answer == "deny" || !Live(g, req, ctx.now) || Rank(g.risk) < rank) continue;
    if (g.answer == "session") return V(kAllow, "grant.session", "allowed for this session");
    // Live accepts three answers, and "deny" and "session" are already dealt with, so this one is
    // "always".
    return V(kAllow, "grant.always", "allowed always for this scope");
  }
  // Comes before the offline test, so in "full" mode a send still runs while the person is away;
  // in "check" mode the same send is denied below.
  if (rank <= Threshold(mode)) {
    return V(kAllow, "mode." + mode, fmt::format("{} mode lets {} run without asking", mode, req.risk));
  }
  // Lower risks still ask while offline: a write in "approve" mode gets past this test and ends as
  // a question.
  if (ctx.offline && rank >= Rank(kSend)) {
    return V(kDeny, "offline",
             fmt::format("offline: {} needs the person, so it is denied until they can answer", req.risk));
  }
  return V(kAsk, "ask", fmt::format("{} mode asks the person before {}", mode, req.risk));
}

Applied Apply(const Request& req, std::string_view answer, Millis now) {
  // An answer does not depend on the access mode, so an empty one, which is lawful, is passed and
  // just the request is judged.
  if (std::string problem = Check(req, ""); !problem.empty()) {
    return {.verdict = V(kDeny, "unlawful", std::move(problem))};
  }
  if (answer == "deny") {
    return {.verdict = V(kDeny, "answer.deny", "the person said no"),
            .grant = MakeGrant(req, "deny", req.who.session, now, kSessionMs)};
  }
  // No grant is returned, so the next identical request is decided afresh.
  if (answer == "once") return {.verdict = V(kAllow, "answer.once", "allowed once")};
  if (answer == "always") {
    // A send answered "always" gets a grant for 2'592'000'000 ms, 30 days, with no session. A
    // payment given the same answer falls through to a 12 hour grant tied to the asking session.
    if (Rank(req.risk) < Rank(kPay)) {
      return {.verdict = V(kAllow, "answer.always", "allowed always for this scope"),
              .grant = MakeGrant(req, "always", "", now, kAlwaysMs)};
    }
    // Paying and publishing are never allowed for good: the answer lasts
    // for this session only.
    return {.verdict = V(kAllow, "answer.always.capped",
                         fmt::format("allowed for this session: {} is never allowed always", req.risk)),
            .grant = MakeGrant(req, "session", req.who.session, now, kSessionMs)};
  }
  if (answer == "session") {
    return {.verdict = V(kAllow, "answer.session", "allowed for this session"),
            .grant = MakeGrant(req, "session", req.who.session, now, kSessionMs)};
  }
  if (answer == "ask_owner") {
    return {.verdict = V(kAsk, "answer.ask_owner", "passed to the owner, waiting for their answer")};
  }
  // An unrecognised answer, an empty one included, counts as a no for this request but leaves no
  // grant, so it is not remembered.
  return {.verdict = V(kDeny, "unlawful",
                       fmt::format("unknown answer {}: once, session, always, deny or ask_owner",
                                   base::Quote(answer)))};
}

std::string ExpiryWords(Millis expiresAt, Millis now) {
  // Stored expiries may sit at either end of the range: the difference is
  // held there rather than wrapped.
  const Millis left = base::SatSub(expiresAt, now);
  if (left <= 0) return "expired";
  if (left < 60'000) return "expires in less than a minute";
  // Minutes round up: 60'000 ms is 1 minute and 61'000 ms is 2. The branch ends at 59 minutes,
  // since anything longer would round up to "60 minutes".
  if (left <= 3'540'000) return "expires in " + Counted((left + 59'999) / 60'000, "minute");
  // Hours and days round down, so 7'199'999 ms is still 1 hour. The floor of 1 covers the gap just
  // above 59 minutes, where the division gives 0.
  if (left < 86'400'000) return "expires in " + Counted(std::max<Millis>(left / 3'600'000, 1), "hour");
  return "expires in " + Counted(left / 86'400'000, "day");
}

std::string Question(const Request& req) {
  std::string q = fmt::format("{} wants to {}: {}", AskerWords(req.who), ActionWords(req.what.action),
                              req.what.target);
  if (!req.where.machine.empty() || !req.where.project.empty()) {
    const std::string place = req.where.machine + " / " + req.where.project;
    // With one half of the place missing, the joined text has a loose separator, as in "lab-mac /
    // "; trimming leaves "lab-mac". With both missing the bracket is dropped altogether.
    q += fmt::format(" (on {})", TrimAny(place, " /"));
  }
  return q;
}

constexpr auto kContextFields =
    base::JsonFields(base::OmitEmpty("mode", &Context::mode), base::OmitEmpty("readingOff", &Context::readingOff),
                     base::OmitEmpty("offline", &Context::offline), base::Key("now", &Context::now));
base::Json ToJSON(const Context& x) { return base::EncodeFields(x, kContextFields); }

// The order here is the key order of the JSON. An "always" grant has an empty session, so that key
// is left out for it.
constexpr auto kGrantFields =
    base::JsonFields(base::Key("scope", &Grant::scope), base::Key("risk", &Grant::risk),
                     base::Key("answer", &Grant::answer), base::OmitEmpty("session", &Grant::session),
                     base::Key("at", &Grant::at), base::Key("expiresAt", &Grant::expiresAt));
base::Json ToJSON(const Grant& x) { return base::EncodeFields(x, kGrantFields); }

constexpr auto kVerdictFields = base::JsonFields(
    base::Key("outcome", &Verdict::outcome), base::Key("rule", &Verdict::rule), base::Key("reason", &Verdict::reason));
base::Json ToJSON(const Verdict& x) { return base::EncodeFields(x, kVerdictFields); }

Request GoldenRequest(std::string_view rung) {
  Request r;
  r.where = {.machine = "lab-mac", .project = "monorepo"};
  // Set before the branches, so a rung that matches none of them keeps its own word as the risk
  // while taking the send request's asker and action.
  r.risk = Risk(rung);
  if (rung == kRead) {
    r.who = {.kind = "qor", .id = "", .session = "chat-1"};
    r.what = {.action = "file", .target = "src/app.ts"};
  } else if (rung == kWrite) {
    r.who = {.kind = "agent", .id = "claude", .session = "tab-7"};
    r.what = {.action = "file", .target = "src/app.ts"};
  } else if (rung == kPay) {
    r.who = {.kind = "automation", .id = "nightly", .session = "run-3"};
    r.what = {.action = "purchase", .target = "Paddle: Pro plan, 20 USD"};
  } else if (rung == kPublic) {
    r.who = {.kind = "qor", .id = "", .session = "chat-1"};
    r.what = {.action = "share", .target = "doc d-42 public link"};
  } else {
    r.who = {.kind = "agent", .id = "claude", .session = "tab-7"};
    r.what = {.action = "command", .target = "git push origin task/x"};
  }
  return r;
}

namespace {

DecideCase Case(std::string name, Request req, Context ctx, std::vector<Grant> grants = {}) {
  DecideCase c;
  c.name = std::move(name);
  // The scope, question and verdict are worked out from the arguments first; the moves below empty
  // them and must stay last.
  c.scope = Scope(req);
  c.question = Question(req);
  c.verdict = Decide(req, ctx, grants);
  c.request = std::move(req);
  c.context = std::move(ctx);
  c.grants = std::move(grants);
  return c;
}

void AddDecideCases(std::vector<DecideCase>& out) {
  const Millis t = kGoldenTime;
  for (std::string_view mode : {std::string_view(""), std::string_view("full"), std::string_view("check"),
                                std::string_view("approve"), std::string_view("off")}) {
    // Five modes by five rungs give 25 cases. The empty mode is listed beside "check" to record
    // that both decide alike.
    for (std::string_view rung : kLadder) {
      std::string name = mode.empty() ? fmt::format("default mode {}", rung) : fmt::format("mode {} {}", mode, rung);
      out.push_back(Case(std::move(name), GoldenRequest(rung), Context{.mode = std::string(mode), .now = t}));
    }
  }
  for (std::string_view rung : kLadder) {
    out.push_back(Case(fmt::format("offline check {}", rung), GoldenRequest(rung), Context{.offline = true, .now = t}));
    out.push_back(Case(fmt::format("offline full {}", rung), GoldenRequest(rung),
                       Context{.mode = "full", .offline = true, .now = t}));
  }
  out.push_back(Case("reading off read", GoldenRequest(kRead), Context{.mode = "full", .readingOff = true, .now = t}));
  out.push_back(
      Case("reading off write", GoldenRequest(kWrite), Context{.mode = "full", .readingOff = true, .now = t}));

  const Request send = GoldenRequest(kSend);
  // The grants come from Apply itself rather than being written by hand. Taking the value
  // unchecked relies on these three answers to a lawful send always carrying a grant.
  const Grant s = *Apply(send, "session", t).grant;
  const Grant a = *Apply(send, "always", t).grant;
  const Grant d = *Apply(send, "deny", t).grant;
  // Session and risk are not in the scope key, so tab8, lower and higher share the scope of `send`
  // and test the session and rank rules alone; other_target changes the key itself.
  Request tab8 = send;
  tab8.who.session = "tab-8";
  Request lower = send;
  lower.risk = Risk(kWrite);
  Request higher = send;
  higher.risk = Risk(kPay);
  Request other_target = send;
  other_target.what.target = "git push origin main";
  const Context soon{.now = t + 1000};

  out.push_back(Case("session grant answers the same step", send, soon, {s}));
  out.push_back(Case("session grant does not cross to another session", tab8, soon, {s}));
  // The time is exactly the expiry, which pins down that a grant has ended at that moment.
  out.push_back(Case("session grant expires", send, Context{.now = t + kSessionMs}, {s}));
  out.push_back(Case("always grant answers another session", tab8, soon, {a}));
  out.push_back(Case("always grant expires", tab8, Context{.now = t + kAlwaysMs}, {a}));
  out.push_back(Case("grant covers a lower rung", lower, Context{.mode = "approve", .now = t + 1000}, {a}));
  out.push_back(Case("grant does not cover a higher rung", higher, soon, {a}));
  out.push_back(Case("grant does not cover another target", other_target, soon, {a}));
  // "full" mode would let this send run, so the case shows the remembered no beating the mode. The
  // next one lists the yes first to show that order does not help it.
  out.push_back(Case("deny is remembered in the session", send, Context{.mode = "full", .now = t + 1000}, {d}));
  out.push_back(Case("deny wins over an allow", send, soon, {a, d}));
  out.push_back(Case("deny does not cross to another session", tab8, soon, {d}));
  out.push_back(Case("grant answers offline", send, Context{.offline = true, .now = t + 1000}, {s}));
  out.push_back(Case("off mode ignores grants", send, Context{.mode = "off", .now = t + 1000}, {a}));

  const Context at_t{.now = t};
  // `r` is reset from the lawful send before each change, so each case has one thing wrong and the
  // message can be traced to it.
  Request r = send;
  r.risk = "delete";
  out.push_back(Case("unknown risk", r, at_t));
  r = send;
  r.who.kind = "stranger";
  out.push_back(Case("unknown asker", r, at_t));
  r = send;
  r.what.action = "dance";
  out.push_back(Case("unknown action", r, at_t));
  r = send;
  r.what.target = "  ";
  out.push_back(Case("empty target", r, at_t));
  out.push_back(Case("unknown mode", send, Context{.mode = "yolo", .now = t}));
  r = send;
  r.where = {};
  out.push_back(Case("question without a place", r, at_t));
}

}  // namespace

Fixture Golden() {
  Fixture f;
  f.ladder = Texts(kLadder);
  f.askerKinds = Texts(kAskerKinds);
  f.actions = Texts(kActions);
  f.answerKinds = Texts(kAnswerKinds);
  f.modes = Texts(kModes);
  // One level past each end of the mapping is included, to record what unknown levels give.
  for (int64_t level = -1; level <= 5; ++level) f.levels.push_back({.level = level, .risk = RiskOfLevel(level)});
  AddDecideCases(f.decide);
  for (std::string_view rung : kLadder) {
    // "maybe" is not a lawful answer and records the denial for unknown ones. Six answers on five
    // rungs make the 30 cases.
    for (std::string_view answer : {"once", "session", "always", "deny", "ask_owner", "maybe"}) {
      const Request req = GoldenRequest(rung);
      Applied a = Apply(req, answer, kGoldenTime);
      f.apply.push_back({.name = fmt::format("{} {}", rung, answer),
                         .request = req,
                         .answer = std::string(answer),
                         .now = kGoldenTime,
                         .verdict = std::move(a.verdict),
                         .grant = std::move(a.grant)});
    }
  }
  // The offsets sit on and beside the points where the wording changes: 59'999 is "less than a
  // minute" and 60'000 is "1 minute"; 86'399'999 is "23 hours" and 86'400'000 is "1 day".
  for (Millis d : {-5000LL, 0LL, 1LL, 59999LL, 60000LL, 61000LL, 119999LL, 600000LL, 3599999LL, 3600000LL,
                   7199999LL, 43200000LL, 86399999LL, 86400000LL, 2592000000LL}) {
    const Millis at = kGoldenTime + d;
    f.words.push_back({.expiresAt = at, .now = kGoldenTime, .words = ExpiryWords(at, kGoldenTime)});
  }
  // Built from the constants because neither Decide nor Apply gives this verdict.
  f.expired = V(kDeny, std::string(kRuleExpired), std::string(kReasonExpired));
  return f;
}

constexpr auto kLevelCaseFields =
    base::JsonFields(base::Key("level", &LevelCase::level), base::Key("risk", &LevelCase::risk));
base::Json ToJSON(const LevelCase& x) { return base::EncodeFields(x, kLevelCaseFields); }

constexpr auto kDecideCaseFields = base::JsonFields(
    base::Key("name", &DecideCase::name), base::Key("request", &DecideCase::request),
    base::Key("context", &DecideCase::context), base::Key("grants", &DecideCase::grants),
    base::Key("scope", &DecideCase::scope), base::Key("question", &DecideCase::question),
    base::Key("verdict", &DecideCase::verdict));
base::Json ToJSON(const DecideCase& x) { return base::EncodeFields(x, kDecideCaseFields); }

constexpr auto kApplyCaseFields = base::JsonFields(
    base::Key("name", &ApplyCase::name), base::Key("request", &ApplyCase::request),
    base::Key("answer", &ApplyCase::answer), base::Key("now", &ApplyCase::now),
    base::Key("verdict", &ApplyCase::verdict), base::Key("grant", &ApplyCase::grant));
base::Json ToJSON(const ApplyCase& x) { return base::EncodeFields(x, kApplyCaseFields); }

constexpr auto kWordsCaseFields = base::JsonFields(
    base::Key("expiresAt", &WordsCase::expiresAt), base::Key("now", &WordsCase::now),
    base::Key("words", &WordsCase::words));
base::Json ToJSON(const WordsCase& x) { return base::EncodeFields(x, kWordsCaseFields); }

// The fixture's lists, its windows (written as one object of their own) and
// its cases, in that order.
constexpr auto kFixtureListFields = base::JsonFields(
    base::Key("ladder", &Fixture::ladder), base::Key("askerKinds", &Fixture::askerKinds),
    base::Key("actions", &Fixture::actions), base::Key("answerKinds", &Fixture::answerKinds),
    base::Key("modes", &Fixture::modes));
// Kept apart from the other tables because these three keys are nested under "windows" instead of
// standing at the top level.
constexpr auto kFixtureWindowFields =
    base::JsonFields(base::Key("askMs", &Fixture::askMs), base::Key("sessionMs", &Fixture::sessionMs),
                     base::Key("alwaysMs", &Fixture::alwaysMs));
constexpr auto kFixtureCaseFields =
    base::JsonFields(base::Key("levels", &Fixture::levels), base::Key("decide", &Fixture::decide),
                     base::Key("apply", &Fixture::apply), base::Key("words", &Fixture::words),
                     base::Key("expired", &Fixture::expired));
base::Json ToJSON(const Fixture& f) {
  // The order of these steps sets the order of the keys: the lists, then "windows", then the
  // cases, which are added to the same top-level object.
  base::Json j = base::EncodeFields(f, kFixtureListFields);
  j["windows"] = base::EncodeFields(f, kFixtureWindowFields);
  base::AppendFields(j, f, kFixtureCaseFields);
  return j;
}

}  // namespace qvl::approve
