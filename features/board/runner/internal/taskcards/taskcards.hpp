// The task files of a working copy (`.quorvel/tasks/<KEY>.md`, Markdown
// with an optional front matter) as cards with a stage worked out from the
// file and from the repository's git history.
//
// Task files and git output are outside input: the readers take any bytes
// and drop what they cannot use.
//
//   taskcards::TaskCard c = taskcards::ParseTaskCard(text, "ABC-12");
//   taskcards::GitFacts facts = taskcards::ParseGitFacts(branches, onMain, log);
//   c.Stage = taskcards::StageOf(c, facts);
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"

namespace qvl::taskcards {

// One task as the list shows it.
struct TaskCard {
  std::string Key{};
  std::string Title{};
  std::string Stage{};  // "dropped" from the file; else worked out
  std::string Branch{};
  int64_t Done = 0;
  int64_t Total = 0;
  bool Waiting = false;
  std::string Path{};
  std::string CardID{};  // left out of JSON when empty
};
[[nodiscard]] base::Json ToJSON(const TaskCard& c);

// What git says about the tasks of a working copy.
struct GitFacts {
  std::set<std::string> branches{};                         // task/K and origin/task/K
  std::map<std::string, std::vector<std::string>> commits{};  // key to commit ids
  std::set<std::string> proven{};
  std::set<std::string> merged{};
};

// The card of one task file; `key` is the default key (the file name less
// ".md").
[[nodiscard]] TaskCard ParseTaskCard(std::string_view text, std::string_view key);
// True when some line of `body` is a proof line that names a proof.
[[nodiscard]] bool HasProofLine(std::string_view body);
// The log format of the "Task: " commits: the id and the body, each ended
// by a NUL, which a message cannot hold (it may hold any other byte).
inline constexpr std::string_view kTaskLogFormat = "--pretty=%H%x00%b%x00";
// The facts from git's outputs: the task branches (one a line), the
// commits on main (white-space separated) and the log of "Task: " commits
// (`kTaskLogFormat`).
[[nodiscard]] GitFacts ParseGitFacts(std::string_view branches, std::string_view onMain, std::string_view log);
// The card's stage.
[[nodiscard]] std::string StageOf(const TaskCard& c, const GitFacts& facts);
// The rank of a stage in the list's order.
[[nodiscard]] int StageRank(std::string_view stage);

}  // namespace qvl::taskcards
