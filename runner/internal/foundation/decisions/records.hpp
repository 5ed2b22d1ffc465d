// Decision records: why a piece of code is the way it is, kept beside it.
//
// A repository keeps its decisions in `.quorvel/decisions` at its root: one
// Markdown file per decision, named "NNNN-slug.md", with a YAML front matter
// (id, journal id, time, title, the paths it explains, ...) and a body of
// two or three sections (why, what was rejected, what it costs), plus an
// index `index.jsonl` with one JSON line per decision. The files are the
// truth; the index is a cache that `List` rebuilds whenever it no longer
// matches the folder.
//
//   auto root = qvl::decisions::RepoRoot(".");
//   if (!root) return Fail(root.error());   // not inside a git repository
//   auto found = qvl::decisions::ForPath(*root, "src/cache");
//   for (const auto& e : *found) fmt::print("{}  {}\n", e.ID, e.Title);
//
// Files are written with the Russian headings; the reader also accepts the
// English ones. Nothing is cached between calls: every operation reads the
// file system afresh. Writing a new numbered record (promotion from the
// journal) is in promote.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::decisions {

// The decisions folder relative to the repository root.
inline constexpr std::string_view kFolder = ".quorvel/decisions";
// The index file's name inside the decisions folder.
inline constexpr std::string_view kIndexName = "index.jsonl";
// The legacy index (one JSON array), read only while `index.jsonl` is absent.
inline constexpr std::string_view kLegacyIndexName = "index.json";

// The headings a written file uses.
inline constexpr std::string_view kWhyHeading = "## Почему так";
inline constexpr std::string_view kRejectedHeading = "## Что отвергли";
inline constexpr std::string_view kRisksHeading = "## Чем платим";

// One decision record as held in memory.
struct Decision {
  // The decision number; set by promotion, never read from a file (0 there).
  int Num = 0;
  // The number as text, at least four digits ("0007"); front matter `id`.
  std::string ID;
  // The journal event the decision was promoted from (`journalId`).
  std::string JournalID;
  // When it was decided, RFC 3339 as the journal holds it (`at`).
  std::string At;
  // One-line title (`title`).
  std::string Title;
  // Repository-relative paths the decision explains (`paths`).
  std::vector<std::string> Paths;
  // The commit the decision produced (`commit`).
  std::string Commit;
  // The task it belongs to (`task`).
  std::string Task;
  // The role of the agent that decided (`role`).
  std::string Role;
  // The number came from a reserve that marked it provisional.
  bool Provisional = false;
  // Body sections: why it is like this, what was rejected, what it costs.
  std::string Why;
  std::string Alternatives;
  std::string Risks;

  friend bool operator==(const Decision&, const Decision&) = default;
};

// One line of the index; also the wire form of the runner's decision list.
struct Entry {
  std::string ID;         // `id`
  std::string JournalID;  // `journalId`, left out when empty
  std::string Title;      // `title`
  std::vector<std::string> Paths;  // `paths`; null when empty
  std::string At;         // `at`
  std::string Commit;     // `commit`, left out when empty
  std::string File;       // `file`: the file's name inside the folder

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The JSON object of an entry, keys in field order.
[[nodiscard]] base::Json ToJSON(const Entry& e);
// The entry of a decoded JSON object (keys matched regardless of case);
// fails when `v` is not an object or a known key has the wrong type.
[[nodiscard]] Result<Entry> EntryFromJSON(const base::Json& v);
// The same, read into `e`.
[[nodiscard]] Result<> FromJSON(const base::Json& v, Entry& e);

// The decisions folder of a repository root: root + "/.quorvel/decisions".
[[nodiscard]] std::string Dir(std::string_view root);

// The repository root that holds `start`: the nearest folder, from `start`
// upward, that has an entry named ".git" (a folder, or a file in a linked
// worktree). The answer is absolute and clean. Outside a repository:
// "not inside a git repository — decisions live next to the code they explain".
[[nodiscard]] Result<std::string> RepoRoot(std::string_view start);

// The file-name slug of a title: lower-cased, Cyrillic transliterated to
// Latin, every other character a separator, separators collapsed, at most
// 56 bytes (cut at a whole word where it can); "decision" when nothing is left.
[[nodiscard]] std::string Slug(std::string_view title);

// "%04d-<slug>.md": FileName(7, "Use SQLite") == "0007-use-sqlite.md".
[[nodiscard]] std::string FileName(int num, std::string_view title);

// Writes the decision file for `d` at `path` (any name), mode 0644, in the
// one byte-exact layout: front matter, then the why, rejected and (when not
// empty) risks sections under the Russian headings.
[[nodiscard]] Result<> WriteFile(const std::string& path, const Decision& d);

// Reads a decision file, accepting either heading language. Fails with
// "<path>: no front matter", "<path>: front matter is not closed",
// "<path>: <yaml error>" or, when the rejected section is empty or absent,
// "<path>: no \"## Что отвергли\" section — that is a diff retold, not a decision".
// `Num` of the answer is 0; the three texts are trimmed.
[[nodiscard]] Result<Decision> ReadFile(const std::string& path);

// Rebuilds `index.jsonl` from the decision files (every non-folder entry
// ending ".md", in name order) and deletes the legacy `index.json`. Gives
// the number of entries; 0 and nothing written when the folder is missing.
// The first unreadable decision file aborts the rebuild with its error and
// leaves the index as it was.
[[nodiscard]] Result<int> Reindex(std::string_view root);

// Every decision of the repository in index order (id, then file name, as
// bytes). Uses the index when it matches the folder, else rebuilds it first.
// No decisions folder gives an empty list and creates nothing.
[[nodiscard]] Result<std::vector<Entry>> List(std::string_view root);

// The decisions of `List` that explain `path`: a recorded path equal to it,
// inside it, or a folder holding it (slashes at both ends ignored; the
// comparison is on text only).
[[nodiscard]] Result<std::vector<Entry>> ForPath(std::string_view root, std::string_view path);

// Whether any of `recorded` explains `asked` under the rule of `ForPath`.
[[nodiscard]] bool PathMatches(const std::vector<std::string>& recorded, std::string_view asked);

namespace internal {
// The index on disk without the freshness check: `index.jsonl` when it
// exists (its readable lines, sorted; none when no line is readable), else
// the legacy `index.json` as stored; none on any failure.
[[nodiscard]] std::optional<std::vector<Entry>> ReadIndex(std::string_view root);
// The readable lines of an index text, sorted; none when no line is readable.
[[nodiscard]] std::optional<std::vector<Entry>> ParseIndexLines(std::string_view data);
// The body section under `heading` (first occurrence anywhere), up to the
// next "\n## ", trimmed; "" when the heading does not occur.
[[nodiscard]] std::string NamedSection(std::string_view body, std::string_view heading);
}  // namespace internal

}  // namespace qvl::decisions
