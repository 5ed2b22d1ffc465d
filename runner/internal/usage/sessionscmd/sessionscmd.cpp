#include "runner/internal/usage/sessionscmd/sessionscmd.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/terminals/terminal/transcript.hpp"
#include "runner/internal/terminals/termwatch/termwatch.hpp"
#include "runner/internal/usage/agentlog/audit.hpp"
#include "runner/internal/usage/agentlog/effects.hpp"

namespace qvl::sessionscmd {

namespace {

// Conversation text fit for a terminal: secrets hidden, unprintable
// characters made visible.
std::string shown(std::string_view text) { return term::Visible(secretmask::Mask(text).text); }

std::string when(base::Time t) { return base::FormatLocal(t, "02.01 15:04"); }

base::Time moment(const Row& r) {
  if (r.Ended && *r.Ended > r.Started) return *r.Ended;
  return r.Started;
}

std::string cut(std::string_view s, size_t n) {
  if (base::RuneCount(s) <= n) return std::string(s);
  return std::string(base::TruncateRunes(s, n)) + "…";
}

std::string jsonOut(const base::Json& v) { return base::MarshalIndent(v) + "\n"; }

int runEffects(const std::vector<Row>& rows, const std::string& id, bool json, std::ostream& out, std::ostream& err) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.SID == id || r.Thread == id; });
  if (it == rows.end()) {
    err << "sessions: no recorded session " << base::Quote(id)
        << " on this machine (use the sid or the conversation id from `qvl sessions --format json`)\n";
    return 1;
  }
  if (it->Path.empty()) {
    err << "sessions: the conversation of " << id << " is not on this machine\n";
    return 1;
  }
  auto scan = agentlog::Effects(it->Cmd, it->Path);
  if (scan.Err) {
    err << "sessions: " << scan.Err->Message() << "\n";
    return 1;
  }
  for (auto& e : scan.List) e.What = shown(e.What);
  if (json) {
    base::Json list = nullptr;
    if (!scan.List.empty()) {
      list = base::Json::array();
      for (const auto& e : scan.List) list.as_array().push_back(agentlog::ToJson(e));
    }
    out << jsonOut(base::Json::object({
        {"agent", it->Cmd},
        {"effects", std::move(list)},
        {"known", scan.Known},
        {"sid", it->SID},
        {"thread", it->Thread},
        {"turns", scan.Turns},
        {"unknown", scan.Unknown},
    }));
    return 0;
  }
  if (scan.List.empty()) {
    out << scan.Turns << " turn(s), none of them reached outside the working copy.\n";
    return 0;
  }
  for (const auto& e : scan.List) {
    const std::string at = e.At.IsZero() ? "" : when(e.At);
    out << fmt::format("turn {:<5} {} {} {}\n", e.Turn, base::PadRight(at, 11),
                       base::PadRight(e.Sure ? e.Kind : "unknown", 13), cut(e.What, 110));
  }
  out << "\n"
      << scan.Turns << " turn(s): " << scan.Known << " changed the world outside the working copy, " << scan.Unknown
      << " ran something whose effect is unknown.\n"
      << "Going back to an earlier turn does not undo these: what was pushed, deployed or sent stays so.\n";
  return 0;
}

}  // namespace

base::Json ToJson(const Row& r) {
  base::Json o = base::Json::object();
  auto& m = o.as_object();
  auto opt = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) m.emplace_back(std::string(key), v);
  };
  m.emplace_back("sid", r.SID);
  m.emplace_back("cmd", r.Cmd);
  opt("scope", r.Scope);
  opt("cwd", r.Cwd);
  opt("thread", r.Thread);
  m.emplace_back("started", base::FormatRFC3339Nano(r.Started));
  if (r.Ended) m.emplace_back("ended", base::FormatRFC3339Nano(*r.Ended));
  opt("reason", r.Reason);
  m.emplace_back("live", r.Live);
  m.emplace_back("state", r.State);
  opt("asked", r.Asked);
  opt("said", r.Said);
  opt("resume", r.Resume);
  if (r.Effects) {
    base::Json e = base::Json::object({{"known", r.Effects->Known}, {"unknown", r.Effects->Unknown}});
    if (!r.Effects->Kinds.empty()) e.as_object().emplace_back("kinds", base::Json(r.Effects->Kinds));
    m.emplace_back("effects", std::move(e));
  }
  return o;
}

Result<std::vector<Row>> Collect(const std::string& home, std::string_view scope) {
  std::vector<Row> rows;
  const std::string dir = home + "/.quorvel/terminal";
  // No folder means no sessions; reading must not create it.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return rows;
  auto store = terminal::NewStore(dir);
  if (!store) return Fail(store.error());
  if (!*store) return rows;
  (*store)->WithHome(home);
  for (const auto& rec : (*store)->Records(scope)) {
    if (rec.Cmd.empty() || rec.Cmd == "shell") continue;
    Row r;
    termwatch::FillFromRecord(r, rec);
    r.Live = rec.Ended.IsZero();
    r.Path = agentlog::ConversationPath(home, rec.Cmd, rec.Cwd, rec.Thread);
    if (!r.Path.empty()) {
      if (auto a = agentlog::Audit(rec.Cmd, r.Path)) {
        r.State = a->State;
        r.Asked = shown(a->Asked);
        r.Said = shown(a->Said);
      }
    }
    if (!rec.Thread.empty()) {
      if (rec.Cmd == "codex") r.Resume = "codex resume " + rec.Thread;
      if (rec.Cmd == "claude") r.Resume = "claude --resume " + rec.Thread;
    }
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return moment(a) > moment(b); });
  return rows;
}

std::optional<EffectCount> CountEffects(const Row& row) {
  if (row.Path.empty()) return std::nullopt;
  auto scan = agentlog::Effects(row.Cmd, row.Path);
  if (scan.Err) return std::nullopt;
  EffectCount c{.Known = scan.Known, .Unknown = scan.Unknown, .Kinds = {}};
  std::set<std::string> kinds;
  for (const auto& e : scan.List) {
    if (e.Sure) kinds.insert(e.Kind);
  }
  c.Kinds.assign(kinds.begin(), kinds.end());
  return c;
}

std::string EffectLine(const std::optional<EffectCount>& c) {
  if (!c || (c->Known == 0 && c->Unknown == 0)) return "";
  std::vector<std::string> parts;
  if (c->Known > 0) parts.push_back(fmt::format("{} changed the world ({})", c->Known, base::Join(c->Kinds, ", ")));
  if (c->Unknown > 0) parts.push_back(fmt::format("{} ran something whose effect is unknown", c->Unknown));
  return "effects: " + base::Join(parts, ", ");
}

namespace {

void printRows(std::ostream& out, const std::vector<Row>& rows, bool unfinished) {
  if (rows.empty()) {
    out << (unfinished ? "Nothing was left unfinished.\n" : "No recorded agent sessions on this machine yet.\n");
    return;
  }
  int waiting = 0, cutoff = 0;
  bool nothread = false;
  for (const auto& r : rows) {
    if (r.Live) continue;
    waiting += r.State == "waiting";
    cutoff += r.State == "interrupted";
    nothread = nothread || r.State == "empty";
  }
  for (const auto& r : rows) {
    std::string label = "unknown";
    if (r.Live) {
      label = "running";
    } else if (r.State == "empty") {
      label = "no thread";
    } else if (r.State == "waiting") {
      label = "WAITING";
    } else if (r.State == "interrupted") {
      label = "CUT OFF";
    } else if (r.State == "finished") {
      label = "finished";
    }
    out << base::PadRight(label, 11) << " " << base::PadRight(r.Cmd, 6) << " " << when(moment(r)) << "  " << r.Scope
        << "\n";
    std::string text = (r.State == "waiting" && !r.Asked.empty()) ? "asked: " + r.Asked : r.Said;
    text = base::TrimSpace(text);
    if (!text.empty()) out << "    " << cut(text, 96) << "\n";
    if (!r.Resume.empty() && !r.Live && r.State != "finished") out << "    " << r.Resume << "\n";
    if (auto line = EffectLine(r.Effects); !line.empty()) out << "    " << line << "\n";
  }
  out << "\n" << rows.size() << " session(s): " << waiting << " waiting for you, " << cutoff << " cut off mid-work.\n";
  if (nothread) out << "no thread: the runner of that session did not write down which conversation it was.\n";
}

}  // namespace

void Print(std::ostream& out, const std::vector<Row>& rows, bool unfinished) {
  // Scopes and threads are what the session records and the agents wrote
  // down: the listing reaches the terminal with their controls made visible.
  std::ostringstream text;
  printRows(text, rows, unfinished);
  out << term::Visible(text.str());
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flag::FlagSet fs("sessions");
  fs.SetOutput(err);
  std::string* format = fs.String("format", "text", "text (default) or json");
  bool* unfinished = fs.Bool("unfinished", false, "only the ones that did not finish");
  int64_t* limit = fs.Int("limit", 20, "how many sessions at most");
  std::string* scope = fs.String("scope", "", "only this workspace");
  std::string* effects = fs.String("effects", "", "the turns of one session that changed the world outside the working copy");
  if (auto r = fs.Parse(args); !r) return 2;
  auto home = base::UserHomeDir();
  if (!home) {
    err << "sessions: no home directory: " << home.error().Message() << "\n";
    return 1;
  }
  auto rows = Collect(*home, *scope);
  if (!rows) {
    err << "sessions: " << rows.error().Message() << "\n";
    return 1;
  }
  const bool json = *format == "json";
  if (!effects->empty()) return runEffects(*rows, *effects, json, out, err);
  const bool none = rows->empty();
  std::vector<Row> kept;
  for (auto& r : *rows) {
    if (*unfinished && (r.Live || (r.State != "waiting" && r.State != "interrupted"))) continue;
    kept.push_back(std::move(r));
  }
  if (*limit > 0 && static_cast<size_t>(*limit) < kept.size()) kept.resize(static_cast<size_t>(*limit));
  for (auto& r : kept) r.Effects = CountEffects(r);
  if (json) {
    base::Json list = nullptr;
    if (!none) {
      list = base::Json::array();
      for (const auto& r : kept) list.as_array().push_back(ToJson(r));
    }
    out << jsonOut(base::Json::object({{"sessions", std::move(list)}}));
    return 0;
  }
  Print(out, kept, *unfinished);
  return 0;
}

}  // namespace qvl::sessionscmd
