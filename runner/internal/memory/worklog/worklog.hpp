// What happened lately on this machine, newest first, in one list: the
// journal's notes and decisions, the decisions of the decide ledger, and
// the Claude Code and Codex conversations. Reading keeps no state and
// writes nothing.
//
//   auto sources = worklog::DefaultSources();
//   auto entries = worklog::Read(sources, {.Kinds = {"decision"}, .Text = "cache"});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"

namespace qvl::worklog {

struct Entry {
  // In UTC.
  base::Time At;
  // "note", "decision", "typed" or "session".
  std::string Kind;
  // The file the entry was read from.
  std::string Source;
  std::string Who;
  std::string Title;
  std::string Detail;
  // An id to follow: the event id, the contract or the conversation id.
  std::string Ref;
  std::string Project;
  // Typed entries: whether the decision agreed with the code's own answer.
  std::optional<bool> Agreed;
  // Typed entries: why no decision was made.
  std::string Failure;
};

// The JSON form, keys in field order, the optional ones only when set.
[[nodiscard]] base::Json ToJSON(const Entry& e);

// Where the three records are; an empty path or empty roots switch that
// record off.
struct Sources {
  std::string JournalPath;
  std::string DecidePath;
  journal::SessionRoots Sessions;
};

// The journal's default path, the decide ledger in the product home and the
// default conversation roots; each left empty when the home folder is
// unknown.
[[nodiscard]] Sources DefaultSources();

struct Query {
  // The zero time means no bound.
  base::Time Since{};
  // Below 1 means 50.
  int Limit = 0;
  // Empty means all.
  std::vector<std::string> Kinds{};
  // A search text, any letter case; empty means all.
  std::string Text{};
  // Empty means all.
  std::string Project{};
};

// A ledger line longer than this ends the ledger's reading.
inline constexpr size_t kMaxLedgerLine = size_t{1} << 20;

// One line of the decide ledger as a "typed" entry read from `source`;
// none for a blank line, a line that is not a JSON object, or one without
// an RFC 3339 `at`.
[[nodiscard]] std::optional<Entry> LedgerEntry(std::string_view line, const std::string& source);

// The matching entries, newest first (equal times keep journal, ledger,
// conversations order), cut to the limit. An unreadable record gives none.
[[nodiscard]] std::vector<Entry> Read(const Sources& sources, const Query& q);

}  // namespace qvl::worklog
