/*
 * Converts between a task file and its card on the board, in both directions. Towards the board,
 * `TaskFileBody` gives the text that `TaskBoardCard` splits into description and checklist and
 * lays over the card already there. Towards the file, `TaskContentOf` reduces a card to title,
 * body and checklist, which `TaskFileWithContent` writes into an existing file; `TaskFileFromCard`
 * makes a new file from a card. The functions work from their arguments alone, the current time
 * included, and the two directions rely on the same banner, heading and item shapes.
 */
#include "features/board/runner/internal/taskcards/taskfile.hpp"

#include <ctime>

#include "platform/base/crypto.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"

namespace qvl::taskcards {

namespace {

using base::Json;
using base::Regex;

// The fields `TaskBoardCard` copies from an existing card; a field not named here is lost when the
// card is rebuilt.
constexpr std::string_view kKept[] = {
    "id",       "boardId",  "columnId", "epicId",   "sprintId",   "key",        "parentId", "title",
    "body",     "tags",     "labels",   "links",    "checklist",  "estimate",   "priority", "dueAt",
    "assignee", "origin",   "agent",    "session",  "ord",        "archivedAt", "createdAt", "updatedAt",
    "kind",     "area",     "whenBucket", "resolution", "doneAt"};
// `TaskBoardCard` lists the same names with their values in its own table, so a change here needs
// one there.
constexpr std::string_view kMirrored[] = {"boardId", "columnId", "key", "title", "body", "checklist", "archivedAt"};
// The first string of each row is what `ColumnOf` returns and what ends a card's `columnId`.
constexpr TaskColumn kColumns[] = {
    {"backlog", "Backlog", "backlog"},
    {"doing", "In progress", "doing"},
    {"review", "In review", "doing"},
    {"done", "Done", "done"},
};
constexpr std::string_view kCutMarker = "\n\n(cut here: the rest is in the file)";

// A key that matches holds no slash or dot, which keeps the path built in `TaskFileFromCard`
// directly under `.quorvel/tasks`.
constinit const base::LazyRegex kKeyPattern(R"(^([A-Z][A-Z0-9]{0,9})-(\d+)$)");
constinit const base::LazyRegex kHeading(R"((?m)^## +(.+?)\s*$)");
constinit const base::LazyRegex kItem(R"(^\s*-\s*\[( |x)\]\s+(.*)$)");
constinit const base::LazyRegex kFileFrontMatter(R"((?s)\A---\n(.*?)\n---\n(.*)\z)");
// Must match the line `TaskBoardBody` puts first. The wording after the colon is free, but if the
// start differed the banner would stay in the body and be written into the file.
constinit const base::LazyRegex kBanner("\\AMirrored from `[^`]*`: [^\n]*\n*");

bool isAcceptance(std::string_view headingText) {
  const std::string t = base::TrimSpace(headingText);
  return base::EqualFold(t, "Приёмка") || base::EqualFold(t, "Acceptance");
}

// The trimmed text of a level-two heading line, or nothing.
std::optional<std::string> headingOf(std::string_view line) {
  auto m = kHeading->FindSubmatch(line);
  if (!m) return std::nullopt;
  return base::TrimSpace((*m)[1]);
}

// Puts text on one line, as a checklist item takes one line in the file: "a\n  b" becomes "a b".
std::string foldSpace(std::string_view s) { return base::Join(base::Fields(s), " "); }

bool positive(const Json* v) { return v != nullptr && v->is_number() && v->as_double() > 0; }

std::string withoutBanner(std::string_view body) { return base::TrimSpace(kBanner->ReplaceAllLiteral(body, "")); }

std::string itemLines(const std::vector<TaskCheckText>& items) {
  std::string out;
  for (const TaskCheckText& c : items) out += std::string("- [") + (c.Done ? "x" : " ") + "] " + c.Text + "\n";
  return out;
}

// Needs `ms` of zero or more, since a negative remainder would print a minus sign; its caller
// checks `positive` first. 1500 gives `1970-01-01T00:00:01.500Z`.
std::string millisUTC(int64_t ms) {
  const int64_t secs = ms / 1000;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

std::span<const std::string_view> KeptCardFields() { return kKept; }
std::span<const std::string_view> MirroredFields() { return kMirrored; }
std::span<const TaskColumn> TaskColumns() { return kColumns; }

// An empty answer, for "dropped" or an unknown stage, is what makes `TaskBoardCard` archive the
// card.
std::string_view ColumnOf(std::string_view stage) {
  if (stage == "open") return "backlog";
  if (stage == "in_progress") return "doing";
  if (stage == "in_review") return "review";
  if (stage == "merged" || stage == "proven") return "done";
  return "";
}

bool IsBoardKey(std::string_view key) { return kKeyPattern->Match(key); }

std::string KeyPrefix(std::string_view key) {
  auto m = kKeyPattern->FindSubmatch(key);
  return m ? (*m)[1] : std::string();
}

// Takes the items out of the acceptance section and keeps the other text as the description. The
// acceptance heading itself is left out, and the next level-two heading ends the section. Text
// there that is neither an item nor its continuation moves to the description, so it is not lost.
SplitBody TaskSplit(std::string_view body) {
  SplitBody out;
  std::vector<std::string> kept;
  bool acceptance = false;
  // The item that an indented line may continue. It points into `out.items`, which can move when
  // it grows, so it is set again after each push.
  TaskCheck* last = nullptr;
  for (const std::string& line : base::Split(body, "\n")) {
    if (auto h = headingOf(line)) {
      acceptance = isAcceptance(*h);
      if (!acceptance) kept.push_back(line);
      last = nullptr;
      continue;
    }
    if (!acceptance) {
      kept.push_back(line);
      continue;
    }
    if (auto m = kItem->FindSubmatch(line)) {
      // Ids follow position (acc-1, acc-2), so moving an item gives it another id.
      out.items.push_back(TaskCheck{.ID = "acc-" + std::to_string(out.items.size() + 1),
                                    .Text = base::TrimSpace((*m)[2]),
                                    .Done = (*m)[1] == "x"});
      last = &out.items.back();
      continue;
    }
    const std::string trimmed = base::TrimSpace(line);
    if (trimmed.empty()) {
      last = nullptr;
      continue;
    }
    // "- [ ] one" followed by "  more" becomes the single item "one more"; a blank line between
    // them breaks the link.
    if (last != nullptr && (line[0] == ' ' || line[0] == '\t')) {
      last->Text += " " + trimmed;
      continue;
    }
    kept.push_back(line);
    last = nullptr;
  }
  out.description = base::TrimSpace(base::Join(kept, "\n"));
  return out;
}

std::string TaskBoardBody(std::string_view path, std::string_view description) {
  std::string body = "Mirrored from `" + std::string(path) +
                     "`: edit here or in the file; when both change, the next pass names it.\n\n" +
                     std::string(description);
  if (body.size() <= kMaxCardBody) return body;
  // Room for the marker is taken off first, so the body stays within `kMaxCardBody` with the
  // marker added.
  body.resize(base::CharStart(body, kMaxCardBody - kCutMarker.size()));
  body += kCutMarker;
  return body;
}

// "ABC-12" gives 12; a key of another shape, or a number `ParseInt` refuses, gives 0.
int64_t TaskOrd(std::string_view key) {
  auto m = kKeyPattern->FindSubmatch(key);
  if (!m) return 0;
  auto n = base::ParseInt((*m)[2], 10, 64);
  return n ? *n : 0;
}

// Compares the values as JSON text with sorted keys, so key order makes no difference. Null equals
// an empty list because a task without items yields a null checklist where the held card may have
// `[]`.
bool SameJSON(const Json& a, const Json& b) {
  auto norm = [](const Json& v) {
    auto again = base::Unmarshal(base::Marshal(v));
    return base::Marshal(base::SortKeys(again ? *again : v));
  };
  const std::string x = norm(a), y = norm(b);
  if (x == y) return true;
  auto empty = [](const std::string& s) { return s == "null" || s == "[]"; };
  return empty(x) && empty(y);
}

// `task.Stage` must be worked out before the call: an empty stage has no column, so the card would
// be archived like a dropped one.
BuiltCard TaskBoardCard(std::string_view boardID, const Json* existing, int64_t nowMs, const TaskCard& task,
                        std::string_view body) {
  if (existing != nullptr && !existing->is_object()) existing = nullptr;
  const SplitBody split = TaskSplit(body);
  Json checklist;  // null without items
  for (const TaskCheck& c : split.items) {
    checklist.push_back(Json{{"id", c.ID}, {"text", c.Text}, {"done", c.Done}});
  }
  Json columnId, archivedAt;
  if (const std::string_view col = ColumnOf(task.Stage); !col.empty()) {
    // Board "board:tasks-abc" with stage "in_progress" gives "board:tasks-abc:doing". `archivedAt`
    // stays null here, so a card archived earlier comes back.
    columnId = std::string(boardID) + ":" + std::string(col);
  } else {
    const std::string held = existing != nullptr ? existing->value("columnId", "") : std::string();
    columnId = held.empty() ? std::string(boardID) + ":backlog" : held;
    const Json* at = existing != nullptr ? existing->find("archivedAt") : nullptr;
    // Keeping the first archive time stops a later pass from seeing a change in an already
    // archived card.
    archivedAt = positive(at) ? *at : Json(nowMs);
  }
  const std::pair<std::string_view, Json> mirrored[] = {
      {"boardId", std::string(boardID)},
      {"columnId", columnId},
      {"key", task.Key},
      {"title", task.Title.empty() ? task.Key : task.Title},
      {"body", TaskBoardBody(task.Path, split.description)},
      {"checklist", checklist},
      {"archivedAt", archivedAt},
  };
  BuiltCard out{.card = Json::object(), .changed = existing == nullptr};
  if (existing != nullptr) {
    for (const auto& [name, value] : existing->items()) {
      for (std::string_view kept : kKept) {
        if (name == kept) {
          out.card[name] = value;
          break;
        }
      }
    }
  }
  for (const auto& [name, value] : mirrored) {
    if (existing != nullptr) {
      const Json* old = existing->find(name);
      if (!SameJSON(old != nullptr ? *old : Json(), value)) out.changed = true;
    }
    out.card[name] = value;
  }
  out.card["id"] = "card:task:" + task.Key;
  // Set only at creation. These names are all in `kKept`, so later passes carry over whatever
  // values the card then holds.
  if (existing == nullptr) {
    out.card["origin"] = "qor";
    out.card["agent"] = "qvl tasks";
    out.card["kind"] = "ticket";
    out.card["ord"] = TaskOrd(task.Key);
    out.card["createdAt"] = nowMs;
    out.card["links"] = Json::array({Json{{"kind", "file"}, {"ref", task.Path}, {"label", "task file"}}});
  }
  // An unchanged card keeps its old `updatedAt`.
  if (out.changed) out.card["updatedAt"] = nowMs;
  return out;
}

// Strips the banner and folds white space in the items, so those differences do not count as
// edits. Items left without text are dropped.
TaskContent TaskContentOf(const Json& card) {
  TaskContent c{.Title = card.value("title", ""), .Body = withoutBanner(card.value("body", "")), .Checklist = {}};
  const Json* list = card.is_object() ? card.find("checklist") : nullptr;
  if (list == nullptr || !list->is_array()) return c;
  for (const Json& e : list->as_array()) {
    const std::string text = foldSpace(e.value("text", ""));
    if (text.empty()) continue;
    const Json* done = e.is_object() ? e.find("done") : nullptr;
    c.Checklist.push_back(TaskCheckText{.Text = text, .Done = done != nullptr && done->as_bool()});
  }
  return c;
}

// Hashes only title, body, and each item's text and tick, not item ids. The first 12 bytes of the
// SHA-256 give 24 hex digits. Renaming a field in the JSON below would change the hash of the same
// content.
std::string TaskContentHash(const TaskContent& c) {
  Json checklist;
  for (const TaskCheckText& t : c.Checklist) checklist.push_back(Json{{"text", t.Text}, {"done", t.Done}});
  const Json content{{"Title", c.Title}, {"Body", c.Body}, {"Checklist", checklist}};
  return base::HexEncode(base::Sha256(base::Marshal(content)).substr(0, 12));
}

// Quotes and newlines in a title come out escaped, which holds it to one front matter line that
// `ParseTaskCard` can decode.
std::string JSONNoEscape(std::string_view text) {
  std::string out;
  base::AppendJSONString(out, text, /*escape_html=*/false);
  return out;
}

std::optional<CardFile> TaskFileFromCard(const Json& card) {
  const std::string key = card.value("key", "");
  // The key becomes both the `id` line and the file name, so a card without a proper key gives no
  // file.
  if (!IsBoardKey(key)) return std::nullopt;
  const std::string rawTitle = card.value("title", "");
  const std::string title = base::TrimSpace(rawTitle).empty() ? key : rawTitle;
  std::string text = "---\nid: " + key + "\ntitle: " + JSONNoEscape(title) + "\n";
  if (const std::string id = card.value("id", ""); !id.empty()) text += "card: " + id + "\n";
  if (const Json* at = card.find("createdAt"); positive(at)) {
    text += "opened: \"" + millisUTC(at->as_int()) + "\"\n";
  }
  text += "---\n\n";
  const std::string body = withoutBanner(card.value("body", ""));
  text += body.empty() ? "## Зачем\n\n(written on the board)" : body;
  text += "\n\n## Приёмка\n\n";
  text += itemLines(TaskContentOf(card).Checklist);
  return CardFile{.bytes = std::move(text), .path = ".quorvel/tasks/" + key + ".md"};
}

// A file without front matter gives an empty text, not the whole file.
std::string TaskFileBody(std::string_view text) {
  auto m = kFileFrontMatter->FindSubmatch(text);
  return m ? (*m)[2] : std::string();
}

// Keeps the front matter apart from its title and replaces the whole body. The checklist is not
// part of `c.Body`, so the acceptance section is built anew and put back where the old file had
// it, or at the end.
std::string TaskFileWithContent(std::string_view file, const TaskContent& c) {
  std::string front, rest;
  if (auto m = kFileFrontMatter->FindSubmatch(file)) {
    front = (*m)[1];
    rest = (*m)[2];
  } else {
    rest = std::string(file);
  }
  // Compiled per call: the title lines of one file.
  const Regex hasTitle = Regex::MustCompile("(?m)^title:");
  const Regex titleLine = Regex::MustCompile("(?m)^title:.*$");
  const std::string titleText = "title: " + JSONNoEscape(c.Title);
  if (hasTitle.Match(front)) {
    // The literal form matters: a title may hold characters that a replacement pattern would read
    // as group references.
    front = titleLine.ReplaceAllLiteral(front, titleText);
  } else {
    front += "\n" + titleText;
  }
  // The heading that followed the old acceptance section, if any.
  std::optional<std::string> after;
  bool prevAcceptance = false;
  for (const std::string& line : base::Split(rest, "\n")) {
    auto h = headingOf(line);
    if (!h) continue;
    if (prevAcceptance) {
      after = *h;
      break;
    }
    prevAcceptance = isAcceptance(*h);
  }
  const std::string block = "## Приёмка\n\n" + itemLines(c.Checklist);
  std::string body;
  bool placed = false;
  if (after) {
    const std::vector<std::string> lines = base::Split(c.Body, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      auto h = headingOf(lines[i]);
      if (!h || *h != *after) continue;
      std::vector<std::string> before(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i));
      std::vector<std::string> from(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
      // Trimming the newlines first leaves exactly one blank line before the section, however the
      // text above it ended.
      body = base::TrimRightByte(base::Join(before, "\n"), '\n') + "\n\n" + block + "\n" + base::Join(from, "\n");
      placed = true;
      break;
    }
  }
  if (!placed) body = base::TrimRightByte(c.Body, '\n') + "\n\n" + block;
  // Trimming also removes the blank lines that an empty `c.Body` would leave at the top.
  return "---\n" + front + "\n---\n\n" + base::TrimSpace(body) + "\n";
}

}  // namespace qvl::taskcards
