// The backup-side index: its entries, its reader and the search in it.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/base/lines.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/usage/transcripts/transcripts.hpp"

namespace qvl::transcripts {

// Turns index entries into JSON lines and back, and searches them. EntryLine writes what ReadIndex
// reads: one object per line, checked field by field in EntryFromJSON. Entries that come out of
// ReadIndex have a non-empty ID and Path, and Find picks the copies of one session from such a
// list. SafeRel is a separate check that ReadIndex does not run, so a caller that builds a file
// path from an entry has to run it.
base::Json ToJSON(const Entry& e) {
  base::Json o = base::Json::object({{"id", e.ID}, {"agent", e.Agent}, {"device", e.Device}, {"path", e.Path}});
  auto& m = o.as_object();
  if (!e.Cwd.empty()) m.emplace_back("cwd", e.Cwd);
  if (!e.Branch.empty()) m.emplace_back("branch", e.Branch);
  if (!e.Task.empty()) m.emplace_back("task", e.Task);
  m.emplace_back("size", e.Size);
  m.emplace_back("modified", base::FormatRFC3339Nano(e.Modified.UTC()));
  return o;
}

std::string EntryLine(const Entry& e) { return base::Marshal(ToJSON(e), base::MarshalOptions{.escape_html = false, .indent = 0}); }

std::optional<Entry> EntryFromJSON(const base::Json& v) {
  if (!v.is_object()) return std::nullopt;
  Entry e;
  // A missing or null member leaves its field empty, but a member of another type rejects the
  // whole entry.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"id", &e.ID}, {"agent", &e.Agent}, {"device", &e.Device},
                          {"path", &e.Path}, {"cwd", &e.Cwd}, {"branch", &e.Branch}, {"task", &e.Task}}) {
    const base::Json* f = v.find(key);
    if (f == nullptr || f->is_null()) continue;
    if (!f->is_string()) return std::nullopt;
    *out = f->as_string();
  }
  if (const base::Json* s = v.find("size"); s != nullptr && !s->is_null()) {
    if (!s->is_integer()) return std::nullopt;
    e.Size = s->as_int();
  }
  if (const base::Json* m = v.find("modified"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    auto t = base::ParseRFC3339(m->as_string());
    if (!t) return std::nullopt;
    e.Modified = *t;
  }
  return e;
}

std::vector<Entry> ReadIndex(std::string_view text) {
  std::vector<Entry> out;
  for (std::string_view line : base::SplitLines(text)) {
    // An overlong line ends the reading, so the entries after it are dropped too; a line that does
    // not parse is only skipped.
    if (line.size() > kIndexLineMax) break;
    auto doc = base::Unmarshal(line);
    if (!doc) continue;
    auto e = EntryFromJSON(*doc);
    if (e && !e->ID.empty() && !e->Path.empty()) out.push_back(std::move(*e));
  }
  return out;
}

bool SafeRel(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos) return false;
  // A doubled or trailing slash gives an empty element, so a//b and a/ are refused like a/../b.
  for (const auto& el : base::Split(p, "/")) {
    if (el.empty() || el == "." || el == "..") return false;
  }
  return true;
}

Result<std::vector<Entry>> Find(const std::vector<Entry>& entries, std::string_view id, std::string_view device) {
  const std::string q = base::ToLower(base::TrimSpace(id));
  if (q.empty()) return Fail(Error("no session id"));
  std::vector<Entry> exact, prefix;
  for (const auto& e : entries) {
    if (!device.empty() && e.Device != device) continue;
    if (base::Contains(e.Path, "/subagents/")) continue;
    const std::string lid = base::ToLower(e.ID);
    if (lid == q) exact.push_back(e);
    // Below eight characters only the full id matches.
    if (base::RuneCount(q) >= 8 && base::HasPrefix(lid, q)) prefix.push_back(e);
  }
  std::vector<Entry> out;
  if (!exact.empty()) {
    out = std::move(exact);
  } else {
    std::set<std::string> ids;
    // Distinct ids are counted, not entries: one session held by two devices is no ambiguity.
    for (const auto& e : prefix) ids.insert(e.ID);
    if (ids.size() > 1) return Fail(Error(fmt::format("{} matches {} sessions: give more of the id", base::Quote(q), ids.size())));
    out = std::move(prefix);
  }
  if (out.empty()) return Fail(Error(fmt::format("no session {} in the mirror", base::Quote(q))));
  // Newest first, since Restore takes the front entry; equal times keep their index order.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Modified > b.Modified; });
  return out;
}

}  // namespace qvl::transcripts
