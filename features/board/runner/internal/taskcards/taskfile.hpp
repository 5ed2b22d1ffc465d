// The two forms of one task: its Markdown file in `.quorvel/tasks` and its
// card on the control plane's tasks board, with the pure conversions the
// mirror needs. Nothing here touches the disk or the network.
//
// A file's body is split into its description and its acceptance items
// (the sections headed "## Приёмка" or "## Acceptance"); a card carries the
// description under a banner and the items as its checklist. Both sides are
// compared by the content hash of their title, body and items, so the
// banner, the card's column and its other fields never count as a change.
//
//   auto [card, changed] = taskcards::TaskBoardCard("board:tasks-abc", existing, nowMs, task, body);
//   auto content = taskcards::TaskContentOf(card);
//   std::string h = taskcards::TaskContentHash(content);
//
// Cards come from the control plane and files from people: fields of the
// wrong type read as empty, nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "features/board/runner/internal/taskcards/taskcards.hpp"
#include "platform/base/json.hpp"

namespace qvl::taskcards {

// The longest card body: longer ones are cut with a marker line.
inline constexpr size_t kMaxCardBody = 20000;
// The card fields carried over when an existing card is rebuilt.
[[nodiscard]] std::span<const std::string_view> KeptCardFields();
// The card fields the mirror owns, in comparison order.
[[nodiscard]] std::span<const std::string_view> MirroredFields();

// One column of a tasks board.
struct TaskColumn {
  std::string_view id;
  std::string_view title;
  std::string_view role;
};
// The four columns in board order (the index is the column's `ord`).
[[nodiscard]] std::span<const TaskColumn> TaskColumns();
// The column id of a stage, or "" for a stage without one ("dropped").
[[nodiscard]] std::string_view ColumnOf(std::string_view stage);

// True when `key` has the shape PREFIX-N that the board mirrors.
[[nodiscard]] bool IsBoardKey(std::string_view key);
// The PREFIX of a board key, or "" for any other key.
[[nodiscard]] std::string KeyPrefix(std::string_view key);

// An acceptance item as the board's checklist holds it.
struct TaskCheck {
  std::string ID{};  // "acc-<n>", counted from 1 through the body
  std::string Text{};
  bool Done = false;
};
// An acceptance item as compared and written to files.
struct TaskCheckText {
  std::string Text{};
  bool Done = false;
  bool operator==(const TaskCheckText&) const = default;
};
// What a file and a card are compared by.
struct TaskContent {
  std::string Title{};
  std::string Body{};
  std::vector<TaskCheckText> Checklist{};
};

// A body split into its description (trimmed) and its acceptance items.
struct SplitBody {
  std::string description{};
  std::vector<TaskCheck> items{};
};
[[nodiscard]] SplitBody TaskSplit(std::string_view body);
// The card body: the mirror banner naming `path`, an empty line and the
// description; cut to at most kMaxCardBody bytes on a character boundary.
[[nodiscard]] std::string TaskBoardBody(std::string_view path, std::string_view description);
// The number of a board key; 0 for any other key.
[[nodiscard]] int64_t TaskOrd(std::string_view key);

// A card built from a task file and whether a mirrored field differs from
// `existing` (always true without one).
struct BuiltCard {
  base::Json card{};
  bool changed = false;
};
// `task` carries the file's key, title, stage and path; `body` is the
// file's body after the front matter.
[[nodiscard]] BuiltCard TaskBoardCard(std::string_view boardID, const base::Json* existing, int64_t nowMs,
                                      const TaskCard& task, std::string_view body);
// Whether two values are the same JSON, with null and [] the same.
[[nodiscard]] bool SameJSON(const base::Json& a, const base::Json& b);

// The content of a card: its title, its body without the banner, and its
// checklist with white space folded and empty items left out.
[[nodiscard]] TaskContent TaskContentOf(const base::Json& card);
// 24 lower-case hex digits over the content's standard JSON form.
[[nodiscard]] std::string TaskContentHash(const TaskContent& c);
// `text` as a JSON string literal with <, > and & left as they are.
[[nodiscard]] std::string JSONNoEscape(std::string_view text);

// A new task file made from a board card: its bytes and its path relative
// to the working copy. Empty for a card whose key is not a board key.
struct CardFile {
  std::string bytes{};
  std::string path{};
};
[[nodiscard]] std::optional<CardFile> TaskFileFromCard(const base::Json& card);
// `file` with the board's title, body and items in place of its own; the
// front matter's other lines are kept.
[[nodiscard]] std::string TaskFileWithContent(std::string_view file, const TaskContent& c);

// The body of a task file: what follows its front matter, or "" when it
// has none.
[[nodiscard]] std::string TaskFileBody(std::string_view text);

}  // namespace qvl::taskcards
