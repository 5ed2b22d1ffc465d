// The records of an approval request: who asks, what is to be done, where
// it runs and how risky it is, with the risk ladder
// read < write < send < pay < public.
//
//   qvl::approve::Request req;
//   req.who = {.kind = "agent", .id = "claude", .session = "tab-7"};
//   req.what = {.action = "command", .target = "git push origin task/x"};
//   req.where = {.machine = "lab-mac", .project = "monorepo"};
//   req.risk = qvl::approve::kSend;
//   std::string wire = qvl::base::Marshal(qvl::approve::ToJSON(req));
//   if (qvl::approve::Rank(req.risk) >= qvl::approve::Rank(qvl::approve::kPay)) { ... }
//
// Words are compared exactly and case-sensitively.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::approve {

// The risk of a request: one rung of the ladder, as its word.
using Risk = std::string;

// The rungs, lowest first.
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kSend = "send";
inline constexpr std::string_view kPay = "pay";
inline constexpr std::string_view kPublic = "public";

// The ladder in order, lowest risk first.
inline constexpr std::array<std::string_view, 5> kLadder = {kRead, kWrite, kSend, kPay, kPublic};

// The position of `risk` on the ladder: 0 for "read" up to 4 for "public";
// -1 for a word that is not on it.
[[nodiscard]] int Rank(std::string_view risk);

// Who asks: an asker kind ("qor", "agent", "automation", "game", "plugin"),
// which one of that kind, and the conversation, tab or run it asks from.
struct WhoAsks {
  std::string kind{};     // JSON "kind"
  std::string id{};       // JSON "id", left out when empty
  std::string session{};  // JSON "session", left out when empty

  friend bool operator==(const WhoAsks&, const WhoAsks&) = default;
};

// What is to be done: an action word ("command", "file", "network",
// "screen", "purchase", "share") and exactly what it acts on.
struct WhatIsDone {
  std::string action{};  // JSON "action"
  std::string target{};  // JSON "target"

  friend bool operator==(const WhatIsDone&, const WhatIsDone&) = default;
};

// Where it runs.
struct WhereItRuns {
  std::string machine{};  // JSON "machine", left out when empty
  std::string project{};  // JSON "project", left out when empty

  friend bool operator==(const WhereItRuns&, const WhereItRuns&) = default;
};

// One approval request. Two requests are the same request when all eight
// texts are equal.
struct Request {
  WhoAsks who{};        // JSON "who"
  WhatIsDone what{};    // JSON "what"
  WhereItRuns where{};  // JSON "where"
  Risk risk{};          // JSON "risk"

  friend bool operator==(const Request&, const Request&) = default;
};

// JSON forms, keys in the order of the fields above.
[[nodiscard]] base::Json ToJSON(const WhoAsks& w);
[[nodiscard]] base::Json ToJSON(const WhatIsDone& w);
[[nodiscard]] base::Json ToJSON(const WhereItRuns& w);
[[nodiscard]] base::Json ToJSON(const Request& r);

// Reads the JSON forms into `out` (the form the runner's body decoder
// uses). Absent keys stay empty; a member that is not a string (or, for the
// parts of a request, not an object) is an error naming the key.
[[nodiscard]] Result<> FromJSON(const base::Json& j, WhoAsks& out);
[[nodiscard]] Result<> FromJSON(const base::Json& j, WhatIsDone& out);
[[nodiscard]] Result<> FromJSON(const base::Json& j, WhereItRuns& out);
[[nodiscard]] Result<> FromJSON(const base::Json& j, Request& out);

}  // namespace qvl::approve
