// Code contracts of a working copy: `.quorvel/contracts.json` read and
// rewritten through a small document tree that keeps what the runner does
// not understand (unknown keys, their order, the exact text of numbers),
// the count and list of drafts, confirming drafts (stamped with the time
// and a content hash) and rejecting them into
// `.quorvel/contracts-rejected.jsonl`.
//
//   auto done = contracts::Confirm(folder, {"c1"}, false, now_ms);
//   if (!done.error) ... done.confirmed
//
// Every file is reached beneath the working copy without following a link
// out of it. Confirm and reject of every working copy share one lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::features::agents::contracts {

// Failures with their own answers.
inline constexpr Sentinel ErrNoDraft{"no draft with this id"};
inline constexpr Sentinel ErrNoFile{"no contracts file in this copy"};
inline constexpr Sentinel ErrNoList{"contracts file has no contracts list"};

// One JSON value that keeps a number's text and the order of keys.
struct Node {
  enum Kind { kNull = 0, kBool, kNumber, kString, kList, kObject };
  Kind kind = kNull;
  bool b = false;
  std::string s{};  // a string's value, or a number's text as it stood
  std::vector<Node> arr{};
  std::vector<std::string> keys{};
  std::vector<Node> vals{};

  // The value under `key` of an object, or null.
  [[nodiscard]] const Node* Get(std::string_view key) const;
  [[nodiscard]] Node* Get(std::string_view key);
  // Replaces the value of `key` in place, or appends the key at the end.
  void Set(std::string_view key, Node v);
  static Node String(std::string v);
  static Node Number(std::string text);
};

// Reads one JSON document (at most 512 levels deep); only white space may
// follow it.
[[nodiscard]] Result<Node> Parse(std::string_view text);
// Writes `n` as the ECMAScript JSON.stringify would with `indent` (numbers
// keep their own text).
void Write(const Node& n, std::string& out, std::string_view indent, const std::string& prefix = "");
// A string as JSON.stringify quotes it; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string QuoteJS(std::string_view s);
// ECMAScript's default string order: by UTF-16 code units.
[[nodiscard]] bool LessUTF16(std::string_view a, std::string_view b);

// A contract as the routes show it.
struct Pending {
  std::string ID{}, Name{}, Lang{};
  std::optional<std::vector<std::string>> Params{};  // absent when `signature` is no object
  std::optional<std::string> Returns{};
  bool Async = false;
  std::vector<std::string> Requires{}, Forbids{}, Invariants{};
  std::string SourceFile{}, TicketID{}, Supersedes{};
  int64_t CreatedAt = 0;
};
// {id, name, lang, params, returns, async, requires, forbids, invariants,
// sourceFile?, ticketId?, supersedes?, createdAt?}; `params` as [] when
// absent unless `null_params`.
[[nodiscard]] base::Json ToJSON(const Pending& p, bool null_params = false);
[[nodiscard]] Pending PendingOf(const Node& contract);

// The canonical text of a contract and its SHA-256 in hexadecimal.
[[nodiscard]] std::string Canonical(const Node& contract);
[[nodiscard]] std::string Hash(const Node& contract);

struct Count {
  int64_t drafts = 0, confirmed = 0;
  bool broken = false;
};
[[nodiscard]] Count CountIn(const std::string& folder);
// The drafts in file order; a missing file gives none.
[[nodiscard]] Result<std::vector<Pending>> ListPending(const std::string& folder);

struct Confirmed {
  std::string id, name, hash;
};
struct ConfirmResult {
  std::vector<Confirmed> confirmed;
  std::optional<Error> error;
};
// Confirms the drafts named by `ids`, or every draft when `all`.
[[nodiscard]] ConfirmResult Confirm(const std::string& folder, const std::vector<std::string>& ids, bool all,
                                    int64_t now_ms);

struct RejectResult {
  base::Json rejection;
  std::optional<Error> error;
};
// Logs the first draft `id` with the reason, by and time, then removes it.
[[nodiscard]] RejectResult Reject(const std::string& folder, std::string_view id, std::string_view reason,
                                  std::string_view by, int64_t now_ms);

// The status and code of a failure: 404 "not_a_draft", 404 "no_contracts",
// else 500 "contracts_unreadable".
[[nodiscard]] std::pair<int, std::string_view> StatusOf(const Error& err);

}  // namespace qvl::features::agents::contracts
