#include "runner/internal/memory/worklog/worklog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/decide/contract.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::worklog {

namespace {

bool wants(const Query& q, std::string_view kind) {
  return q.Kinds.empty() || std::find(q.Kinds.begin(), q.Kinds.end(), kind) != q.Kinds.end();
}

bool matches(const Entry& e, const Query& q, const std::string& text);

size_t capOf(const Query& q) { return q.Limit < 1 ? 50 : static_cast<size_t>(q.Limit); }

// The journal's entries that match the query, enough of them for the cut
// of `Read`: the newest events are read first, and a read that leaves the
// cut short reaches further back, so that a kind, a text or a time that
// only older events answer is not taken for nothing matching.
void journalEntries(const std::string& path, const Query& q, const std::string& text, std::vector<Entry>& out) {
  auto store = journal::Open(path);
  if (!store) return;
  constexpr int kWhole = std::numeric_limits<int>::max();
  const size_t want = capOf(q);
  int pool = journal::kDefaultLimit;
  std::vector<Entry> found;
  for (;;) {
    auto events = store->List(journal::Query{.Project = q.Project, .Limit = pool});
    if (!events) return;
    found.clear();
    std::optional<base::Time> earliest;
    for (const auto& ev : *events) {
      auto at = base::ParseRFC3339(ev.At);
      if (!at) continue;
      if (!earliest || *at < *earliest) earliest = *at;
      const std::string kind = ev.Kind == "decision" ? "decision" : "note";
      if (!wants(q, kind)) continue;
      std::string detail = ev.Body;
      if (ev.Decision && !ev.Decision->Why.empty()) {
        detail = base::TrimSpace(ev.Decision->Why + "\nrejected: " + ev.Decision->Alternatives);
      }
      Entry e{.At = *at,
              .Kind = kind,
              .Source = path,
              .Who = ev.Source,
              .Title = ev.Title,
              .Detail = std::move(detail),
              .Ref = ev.ID,
              .Project = ev.Project,
              .Agreed = std::nullopt,
              .Failure = {}};
      if (matches(e, q, text)) found.push_back(std::move(e));
    }
    // Enough for the cut, the whole journal read, or read back past the
    // time the query starts at (events are appended as they happen).
    const bool whole = events->size() < static_cast<size_t>(pool) || pool == kWhole;
    const bool before = !q.Since.IsZero() && earliest && *earliest < q.Since;
    if (found.size() >= want || whole || before) break;
    pool = pool > kWhole / 4 ? kWhole : pool * 4;
  }
  for (auto& e : found) out.push_back(std::move(e));
}

}  // namespace

std::optional<Entry> LedgerEntry(std::string_view raw, const std::string& path) {
  if (base::TrimSpace(raw).empty()) return std::nullopt;
  auto v = base::Unmarshal(raw);
  if (!v || !v->is_object()) return std::nullopt;
  auto at = base::ParseRFC3339(v->value("at", ""));
  if (!at) return std::nullopt;
  const std::string contract = v->value("contract", "");
  const std::string failure = v->value("failure", "");
  const std::string rail = v->value("rail", "");
  std::optional<bool> agreed;
  if (const base::Json* a = v->find("agreed"); a && a->is_bool()) agreed = a->as_bool();
  Entry e{.At = *at,
          .Kind = "typed",
          .Source = path,
          .Who = contract,
          .Title = failure.empty() ? contract + ": " + v->value("finalAction", "")
                                   : contract + ": no decision (" + failure + ")",
          .Detail = "mode " + v->value("mode", ""),
          .Ref = contract,
          .Project = {},
          .Agreed = agreed,
          .Failure = failure};
  if (!rail.empty()) e.Detail += ", rail " + rail;
  if (agreed && !*agreed) e.Detail += ", the decision disagreed with the code (it would have said " + v->value("codeAction", "") + ")";
  if (const base::Json* c = v->find("calibrated"); c && c->is_bool() && !c->as_bool()) {
    e.Detail += ", probabilities not calibrated";
  }
  return e;
}

namespace {

void ledgerEntries(const std::string& path, std::vector<Entry>& out) {
  // The ledger is opened without blocking and only as a regular file.
  auto fd = base::OpenBeneath(base::Dir(path), base::Base(path), O_RDONLY);
  if (!fd) return;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::vector<char> buf(size_t{64} << 10);
  std::string line;
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t at = 0;
    const size_t got = static_cast<size_t>(n);
    while (at < got) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + at, '\n', got - at));
      const size_t end = nl ? static_cast<size_t>(nl - buf.data()) : got;
      line.append(buf.data() + at, end - at);
      if (line.size() > kMaxLedgerLine) return;
      if (!nl) break;
      if (auto e = LedgerEntry(line, path)) out.push_back(std::move(*e));
      line.clear();
      at = end + 1;
    }
  }
  if (auto e = LedgerEntry(line, path)) out.push_back(std::move(*e));
}

void sessionEntries(const journal::SessionRoots& roots, const Query& q, std::vector<Entry>& out) {
  // The listing reads every conversation before it cuts; with a text to
  // match, the cut comes after the match, or an older conversation that
  // holds the text would be left out for newer ones that do not.
  const int limit = q.Text.empty() ? q.Limit : std::numeric_limits<int>::max();
  for (auto& s : journal::ListSessions(roots, q.Project, limit)) {
    std::string detail;
    if (!s.Model.empty()) detail = "model " + s.Model;
    if (s.Context > 0) {
      if (!detail.empty()) detail += ", ";
      detail += fmt::format("context {} tokens", s.Context);
    }
    out.push_back(Entry{.At = s.LastActivity,
                        .Kind = "session",
                        .Source = s.Path,
                        .Who = s.Agent,
                        .Title = s.Title.empty() ? s.ID : s.Title,
                        .Detail = std::move(detail),
                        .Ref = s.ID,
                        .Project = s.Project,
                        .Agreed = std::nullopt,
                        .Failure = {}});
  }
}

bool matches(const Entry& e, const Query& q, const std::string& text) {
  if (!q.Since.IsZero() && e.At < q.Since) return false;
  if (!q.Project.empty() && !e.Project.empty() && !base::EqualFold(e.Project, q.Project)) return false;
  if (text.empty()) return true;
  for (const std::string* f : {&e.Title, &e.Detail, &e.Who, &e.Ref}) {
    if (base::Contains(base::ToLower(*f), text)) return true;
  }
  return false;
}

}  // namespace

namespace {

constexpr auto kEntryFields = base::JsonFields(
    base::Key("at", &Entry::At), base::Key("kind", &Entry::Kind), base::Key("source", &Entry::Source),
    base::OmitEmpty("who", &Entry::Who), base::Key("title", &Entry::Title), base::OmitEmpty("detail", &Entry::Detail),
    base::OmitEmpty("ref", &Entry::Ref), base::OmitEmpty("project", &Entry::Project),
    base::OmitEmpty("agreed", &Entry::Agreed), base::OmitEmpty("failure", &Entry::Failure));

}  // namespace

base::Json ToJSON(const Entry& e) { return base::EncodeFields(e, kEntryFields); }

Sources DefaultSources() {
  Sources s;
  if (auto p = journal::DefaultPath()) s.JournalPath = *p;
  if (auto p = decide::LedgerPath()) s.DecidePath = *p;
  if (auto r = journal::DefaultSessionRoots()) s.Sessions = *r;
  return s;
}

std::vector<Entry> Read(const Sources& sources, const Query& q) {
  const std::string text = base::ToLower(q.Text);
  std::vector<Entry> all;
  if (!sources.JournalPath.empty() && (wants(q, "note") || wants(q, "decision"))) {
    journalEntries(sources.JournalPath, q, text, all);
  }
  if (!sources.DecidePath.empty() && wants(q, "typed")) ledgerEntries(sources.DecidePath, all);
  const bool roots = !sources.Sessions.ClaudeProjects.empty() || !sources.Sessions.CodexSessions.empty();
  if (roots && wants(q, "session")) sessionEntries(sources.Sessions, q, all);
  std::erase_if(all, [&](const Entry& e) { return !matches(e, q, text); });
  std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.At > b.At; });
  const size_t cap = capOf(q);
  if (all.size() > cap) all.resize(cap);
  // The log is read by agents and handed to models: what the person pasted
  // into a conversation, or an agent wrote into a note, reaches them only
  // through the secret mask. The search above still saw it whole.
  for (Entry& e : all) {
    e.Title = secretmask::Mask(e.Title).text;
    e.Detail = secretmask::Mask(e.Detail).text;
  }
  return all;
}

}  // namespace qvl::worklog
