/*
 * Turns a task file's text into a card and git's text output into sets of task keys, then picks
 * one stage from the two. `ParseTaskCard` leaves the stage empty unless the file marks the task
 * dropped, so `StageOf` runs after it and after `ParseGitFacts`, looking up the card's key among
 * the keys of the "Task: " lines. Input that cannot be used gives empty fields or no facts, not an
 * error.
 */
#include "features/board/runner/internal/taskcards/taskcards.hpp"

#include "platform/base/json_fields.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/nul_records.hpp"
#include "platform/base/text.hpp"

namespace qvl::taskcards {

namespace {

// `taskfile.cpp` splits files with the same pattern; the two must agree on where the body starts.
constinit const base::LazyRegex kFrontMatter(R"((?s)\A---\n(.*?)\n---\n(.*)\z)");
constinit const base::LazyRegex kField(R"((?m)^([a-z]+):\s*(.+?)\s*$)");
// Only a small x ticks a box: `[X]` does not match at all, so it adds to neither count.
constinit const base::LazyRegex kCheckbox(R"((?m)^\s*-\s*\[( |x)\]\s+(.+)$)");

std::string fieldValue(std::string_view raw) {
  std::string v = base::TrimSpace(raw);
  // A quoted value is read as a JSON string, which decodes its escapes. If that fails, the quote
  // is dropped and the rest kept: `"open quote` gives `open quote`.
  if (base::HasPrefix(v, "\"")) {
    if (auto j = base::Unmarshal(v); j && j->is_string()) return j->as_string();
    v.erase(0, 1);
  }
  if (!v.empty() && v.back() == '"') v.pop_back();
  return v;
}

}  // namespace

base::Json ToJSON(const TaskCard& c) {
  static constexpr auto kFields = base::JsonFields(
      base::Key("key", &TaskCard::Key), base::Key("title", &TaskCard::Title), base::Key("stage", &TaskCard::Stage),
      base::Key("branch", &TaskCard::Branch), base::Key("done", &TaskCard::Done), base::Key("total", &TaskCard::Total),
      base::Key("waiting", &TaskCard::Waiting), base::Key("path", &TaskCard::Path),
      base::OmitEmpty("cardId", &TaskCard::CardID));
  return base::EncodeFields(c, kFields);
}

TaskCard ParseTaskCard(std::string_view text, std::string_view key) {
  TaskCard c;
  c.Key = std::string(key);
  auto m = kFrontMatter->FindSubmatch(text);
  if (!m) return c;
  bool dropped = false;
  for (const auto& f : kField->FindAllSubmatch((*m)[1])) {
    const std::string& name = f[1];
    const std::string value = fieldValue(f[2]);
    if (name == "id") {
      // `id: ""` decodes to an empty value and leaves the default key in place.
      if (!value.empty()) c.Key = value;
    } else if (name == "card") {
      c.CardID = value;
    } else if (name == "title") {
      c.Title = value;
    } else if (name == "dropped") {
      // The value's meaning is not read: `dropped: false` drops the task too.
      dropped = !value.empty();
    }
  }
  for (const auto& b : kCheckbox->FindAllSubmatch((*m)[2])) {
    ++c.Total;
    if (b[1] == "x") ++c.Done;
  }
  if (dropped) c.Stage = "dropped";
  return c;
}

bool HasProofLine(std::string_view body) {
  for (const std::string& line : base::Split(body, "\n")) {
    const std::string t = base::TrimSpace(line);
    if (t.size() <= 5 || base::ToLower(t.substr(0, 6)) != "proof:") continue;
    const std::string rest = base::TrimSpace(std::string_view(t).substr(6));
    if (!rest.empty() && !base::HasPrefix(base::ToLower(rest), "none")) return true;
  }
  return false;
}

GitFacts ParseGitFacts(std::string_view branches, std::string_view onMain, std::string_view log) {
  GitFacts f;
  for (const std::string& line : base::Split(branches, "\n")) {
    if (std::string b = base::TrimSpace(line); !b.empty()) f.branches.insert(std::move(b));
  }
  std::set<std::string> main;
  for (std::string& id : base::Fields(onMain)) main.insert(std::move(id));
  for (const std::vector<std::string>& rec : base::NulRecords(log, 2)) {
    // git puts a newline after each log record, so the ids after the first begin with one.
    const std::string id = base::TrimSpace(rec[0]);
    if (id.empty()) continue;
    const std::string& body = rec[1];
    const bool proof = HasProofLine(body);
    for (std::string line : base::Split(body, "\n")) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!base::HasPrefix(line, "Task: ")) continue;
      // The rest of the line is the key as it stands, so a trailing blank makes a different key.
      const std::string key = line.substr(6);
      f.commits[key].push_back(id);
      if (proof) f.proven.insert(key);
      if (main.contains(id)) f.merged.insert(key);
    }
  }
  return f;
}

std::string StageOf(const TaskCard& c, const GitFacts& facts) {
  // The order decides: the file's own "dropped" beats git, and a commit on main beats branches and
  // ticked boxes.
  if (c.Stage == "dropped") return "dropped";
  if (facts.merged.contains(c.Key)) return facts.proven.contains(c.Key) ? "proven" : "merged";
  const auto commits = facts.commits.find(c.Key);
  const bool hasCommits = commits != facts.commits.end() && !commits->second.empty();
  if (!hasCommits && !facts.branches.contains("task/" + c.Key) && !facts.branches.contains("origin/task/" + c.Key)) {
    return "open";
  }
  // Without the check on the total, a task with no boxes would compare 0 with 0 and be in review.
  if (c.Total > 0 && c.Done == c.Total) return "in_review";
  return "in_progress";
}

int StageRank(std::string_view stage) {
  if (stage == "in_review") return 0;
  if (stage == "merged") return 1;
  if (stage == "in_progress") return 2;
  if (stage == "open") return 3;
  if (stage == "proven") return 4;
  return 5;
}

}  // namespace qvl::taskcards
