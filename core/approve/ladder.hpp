// The approval ladder: the rule book that answers allow, ask or deny for an
// approval request, turns a person's answer into a verdict and a lasting
// grant, and words questions and grant lifetimes for people.
//
// Everything here is a pure function. Nothing reads a clock: the caller
// passes the current time, in whole milliseconds since 1970-01-01 UTC.
// Unlawful input is never an error value: it is a deny verdict with the rule
// "unlawful" and a message that names the bad value and the lawful ones.
//
//   qvl::approve::Context ctx{.mode = "check", .now = now_ms};
//   qvl::approve::Verdict v = qvl::approve::Decide(req, ctx, grants);
//   if (v.outcome == qvl::approve::kAsk) {
//     show(qvl::approve::Question(req));            // "agent claude wants to run a command: ..."
//     qvl::approve::Applied a = qvl::approve::Apply(req, "session", now_ms);
//     if (a.grant) grants.push_back(*a.grant);      // answers this session for 12 hours
//   }
//   std::string left = qvl::approve::ExpiryWords(grant.expiresAt, now_ms);  // "expires in 3 hours"
//
// `Golden` builds the worked cases of every rule as one document; the
// engine's fixtures command writes it as "approve.json".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/approve/request.hpp"
#include "platform/base/json.hpp"

namespace qvl::approve {

// Whole milliseconds since 1970-01-01 UTC.
using Millis = int64_t;

// The asker kinds, in order: the assistant itself, then the others.
inline constexpr std::array<std::string_view, 5> kAskerKinds = {"qor", "agent", "automation", "game", "plugin"};
// The action words, in order.
inline constexpr std::array<std::string_view, 6> kActions = {"command", "file",     "network",
                                                             "screen",  "purchase", "share"};
// The answers a person may give to a question, in order.
inline constexpr std::array<std::string_view, 5> kAnswerKinds = {"once", "session", "always", "deny", "ask_owner"};
// The access modes, in order; an empty mode means "check".
inline constexpr std::array<std::string_view, 4> kModes = {"full", "check", "approve", "off"};

// Verdict outcomes.
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kDeny = "deny";

// How long a question waits for its answer.
inline constexpr Millis kAskMs = 600'000;
// How long a "session" or "deny" grant lasts.
inline constexpr Millis kSessionMs = 43'200'000;
// How long an "always" grant lasts.
inline constexpr Millis kAlwaysMs = 2'592'000'000;

// The rule and reason of a question that nobody answered in time (decided
// by the approvals book, which keeps the clock of open questions).
inline constexpr std::string_view kRuleExpired = "ask.expired";
inline constexpr std::string_view kReasonExpired = "nobody answered in time: the question expired, ask again";

// What the person has set and the moment of the decision.
struct Context {
  std::string mode{};       // JSON "mode", left out when empty; empty means "check"
  bool readingOff = false;  // JSON "readingOff", left out when false: the person switched reading off
  bool offline = false;     // JSON "offline", left out when false: the person cannot be reached
  Millis now = 0;           // JSON "now"

  friend bool operator==(const Context&, const Context&) = default;
};

// A remembered answer.
struct Grant {
  std::string scope{};    // JSON "scope": the answered request's `Scope`
  Risk risk{};            // JSON "risk": the answered request's risk
  std::string answer{};   // JSON "answer": "session", "always" or "deny"
  std::string session{};  // JSON "session", left out when empty: set for "session" and "deny"
  Millis at = 0;          // JSON "at": when it was given
  Millis expiresAt = 0;   // JSON "expiresAt"

  friend bool operator==(const Grant&, const Grant&) = default;
};

// What the ladder answers.
struct Verdict {
  std::string outcome{};  // JSON "outcome": kAllow, kAsk or kDeny
  std::string rule{};     // JSON "rule": the rule that decided ("mode.check", "grant.deny", ...)
  std::string reason{};   // JSON "reason": a sentence for the person

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// What `Apply` gives: the verdict, and the grant to remember for lasting
// answers ("session", "always", "deny").
struct Applied {
  Verdict verdict{};
  std::optional<Grant> grant{};

  friend bool operator==(const Applied&, const Applied&) = default;
};

// The risk that a numeric access level stands for: 0 "read", 1 and 2
// "write", 3 "send", 4 "pay"; any other level "send". No level is "public".
[[nodiscard]] Risk RiskOfLevel(int64_t level);

// The scope key of a request: asker kind, asker id, action, target, machine
// and project joined with "|" ("qor||file|src/app.ts|lab-mac|monorepo"),
// each "|" and "\\" inside a part written with a "\\" before it, so that
// two different requests never share a key. The session and the risk are
// not part of it.
[[nodiscard]] std::string Scope(const Request& req);

// Empty when the request and the mode are lawful, else the first problem:
// an unknown risk, asker kind or action, an empty target (after trimming
// white space), or an unknown mode (empty counts as "check").
[[nodiscard]] std::string Check(const Request& req, std::string_view mode);

// Whether `grant` answers `req` at `now`: the same scope, `now` before the
// expiry, and the same session for "session" and "deny" grants (any
// session for "always"). Other answers are never live.
[[nodiscard]] bool Live(const Grant& grant, const Request& req, Millis now);

// Decides a request: lawfulness, reading off, off mode, live deny grants,
// live allowing grants of at least the request's rank, then the mode's
// threshold ("full" up to send, "check" up to write, "approve" only read),
// asking above it, or denying at send and above while offline.
[[nodiscard]] Verdict Decide(const Request& req, const Context& ctx, const std::vector<Grant>& grants);

// Turns a person's answer ("once", "session", "always", "deny",
// "ask_owner") into a verdict and, for lasting answers, a grant given at
// `now`. "always" on "pay" and "public" is capped to a session grant.
[[nodiscard]] Applied Apply(const Request& req, std::string_view answer, Millis now);

// The remaining lifetime of a grant in words: "expired", "expires in less
// than a minute", "expires in 2 minutes", "expires in 1 hour", "expires in
// 30 days".
[[nodiscard]] std::string ExpiryWords(Millis expiresAt, Millis now);

// The question the person sees: "agent claude wants to run a command: git
// push origin task/x (on lab-mac / monorepo)".
[[nodiscard]] std::string Question(const Request& req);

// JSON forms, keys in the order of the fields above.
[[nodiscard]] base::Json ToJSON(const Context& c);
[[nodiscard]] base::Json ToJSON(const Grant& g);
[[nodiscard]] base::Json ToJSON(const Verdict& v);

// The golden document: the ladder's vocabularies and windows, and worked
// cases of every rule with the results the functions above give.

// One level of the level mapping.
struct LevelCase {
  int64_t level = 0;  // JSON "level"
  Risk risk{};        // JSON "risk"
};

// One worked `Decide`.
struct DecideCase {
  std::string name{};
  Request request{};
  Context context{};
  std::vector<Grant> grants{};  // written [] when empty
  std::string scope{};          // Scope(request)
  std::string question{};       // Question(request)
  Verdict verdict{};            // Decide(request, context, grants)
};

// One worked `Apply`.
struct ApplyCase {
  std::string name{};
  Request request{};
  std::string answer{};
  Millis now = 0;
  Verdict verdict{};
  std::optional<Grant> grant{};  // written null when none
};

// One worked `ExpiryWords`.
struct WordsCase {
  Millis expiresAt = 0;
  Millis now = 0;
  std::string words{};
};

// The golden document. JSON keys: ladder, askerKinds, actions, answerKinds,
// modes, windows {askMs, sessionMs, alwaysMs}, levels, decide, apply, words,
// expired.
struct Fixture {
  std::vector<std::string> ladder{};
  std::vector<std::string> askerKinds{};
  std::vector<std::string> actions{};
  std::vector<std::string> answerKinds{};
  std::vector<std::string> modes{};
  Millis askMs = kAskMs;
  Millis sessionMs = kSessionMs;
  Millis alwaysMs = kAlwaysMs;
  std::vector<LevelCase> levels{};
  std::vector<DecideCase> decide{};
  std::vector<ApplyCase> apply{};
  std::vector<WordsCase> words{};
  Verdict expired{};
};

// The fixed time of the golden cases.
inline constexpr Millis kGoldenTime = 1'790'000'000'000;

// The base request of the golden cases for one rung (machine "lab-mac",
// project "monorepo"); an unknown rung gives the "send" request with that risk.
[[nodiscard]] Request GoldenRequest(std::string_view rung);

// Builds the golden document: 7 levels, 56 decide cases, 30 apply cases and
// 15 expiry cases, each computed by the functions above.
[[nodiscard]] Fixture Golden();

// JSON forms of the golden document.
[[nodiscard]] base::Json ToJSON(const LevelCase& c);
[[nodiscard]] base::Json ToJSON(const DecideCase& c);
[[nodiscard]] base::Json ToJSON(const ApplyCase& c);
[[nodiscard]] base::Json ToJSON(const WordsCase& c);
[[nodiscard]] base::Json ToJSON(const Fixture& f);

}  // namespace qvl::approve
