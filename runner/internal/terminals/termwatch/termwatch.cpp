/*
 * Builds rows describing terminal sessions out of what the runner reports as live and what
 * transcripts on disk still hold, then sorts, compares, encodes and prints them. Look and Resolve
 * share lookAt, which merges both sources, fills in zone, process, preview and last line, and
 * masks secrets in the text it shows. LiveRows is the light path that uses the live answer alone.
 * Diff turns two sets of rows into events, while Tail reads one transcript and first decides
 * whether its output may leave the machine. Where nothing answers, a Watcher function that is not
 * set is simply skipped.
 */
#include "runner/internal/terminals/termwatch/termwatch.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <span>

#include "platform/base/context.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/foundation/egress/egress.hpp"
#include "runner/internal/foundation/runnerdoor/runnerdoor.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/foundation/zones/zones.hpp"
#include "runner/internal/terminals/terminal/preview.hpp"

namespace qvl::termwatch {

namespace {

using namespace std::chrono_literals;

// Constant lists rather than sets: nothing is built for them when a
// program starts.
constexpr std::string_view kAgents[] = {"claude", "codex", "grok"};
// Names that busiestUnder does not report as the work of a session: shells and the like that
// merely host it. Their children are still searched.
constexpr std::string_view kNeverBusy[] = {"zsh", "-zsh", "bash", "-bash", "sh", "fish", "login", "qvl-runner", "ps"};

bool listed(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Drops the fraction: 30.9 seconds become 30. LiveRowsHoldUntil relies on this to know when the
// count next changes.
base::Duration wholeSeconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d); }

// The order of states in a list; a state not named here ranks with the ended ones.
int stateRank(std::string_view s) {
  if (s == "waiting") return 0;
  if (s == "working") return 1;
  if (s == "quiet") return 2;
  return 3;
}

// A record without an end time is placed by its start.
base::Time endedAt(const Row& r) { return r.Ended ? *r.Ended : r.Started; }

// The short folder, or the desk when there is no folder; may be empty, which subject and the Name
// in lookAt allow for.
std::string where(const Row& r) {
  std::string p = shortPath(r.Cwd);
  return p.empty() ? r.Desk : p;
}

// The busiest process if one was found, else the command, else a plain `shell`.
std::string who(const Row& r) { return !r.Proc.empty() ? r.Proc : (!r.Cmd.empty() ? r.Cmd : "shell"); }

std::string truncateChars(std::string_view s, size_t n) { return std::string(base::TruncateRunes(s, n)); }

// `s` padded with spaces or cut to `w` characters.
std::string pad(std::string_view s, int w) {
  // Counts characters, not bytes, so columns line up for non-ASCII text. A cut keeps room for the
  // ellipsis: ten characters at width 8 become seven and `…`.
  if (w <= 0) return "";
  size_t n = base::RuneCount(s);
  if (n <= static_cast<size_t>(w)) return std::string(s) + std::string(static_cast<size_t>(w) - n, ' ');
  if (w == 1) return truncateChars(s, 1);
  return truncateChars(s, static_cast<size_t>(w - 1)) + "…";
}

// A place too long for its column keeps only what follows the last slash, as the end of a path
// tells more than its start; pad cuts whatever is still too long.
std::string placeOf(std::string_view s, int w) {
  if (base::RuneCount(s) <= static_cast<size_t>(w)) return std::string(s);
  auto slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// The largest whole unit, rounded down: 59 seconds are `59s`, 90 are `1m` and 7200 are `2h`. Zero
// or a negative span gives an empty string.
std::string ago(base::Duration d) {
  if (d <= base::Duration(0)) return "";
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 86400) return fmt::format("{}h", s / 3600);
  return fmt::format("{}d", s / 86400);
}

// The last column depends on the state: why the session ended, how hard it works, or how long it
// has been silent.
std::string timing(const Row& r) {
  if (r.State == "ended") return r.Reason.empty() ? "closed" : r.Reason;
  if (r.State == "working") return r.CPU < 1 ? "printing" : fmt::format("{:.0f}% cpu", r.CPU);
  return ago(r.Quiet);
}

std::string line(const Row& r) {
  std::string state = r.State == "waiting" ? "WAITING" : r.State == "working" ? "WORKING" : r.State;
  std::string place = placeOf(where(r), 22);
  if (!r.Zone.empty() && r.Zone != "personal") {
    // The zone shares the 22 characters of the place column: for `work` the place is padded to 19
    // - 4 = 15, and ` (work)` adds seven.
    place = pad(place, 19 - static_cast<int>(r.Zone.size())) + " (" + r.Zone + ")";
  }
  std::string out = pad(state, 8) + " " + pad(r.SID.substr(0, std::min<size_t>(8, r.SID.size())), 8) + " " +
                    pad(who(r), 8) + " " + pad(place, 22) + " " + pad(timing(r), 10);
  // The preview comes after the padded columns; without it the padding at the end is trimmed by
  // the loop below.
  if (!r.Preview.empty()) out += " " + r.Preview;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Expects a summary of the very rows being printed, since the total is the sum of its four counts.
std::string headline(const Summary& s) {
  const int total = s.Waiting + s.Working + s.Quiet + s.Ended;
  if (s.Waiting == 1) return fmt::format("1 of {} terminals is waiting for you.", total);
  if (s.Waiting > 1) return fmt::format("{} of {} terminals are waiting for you.", s.Waiting, total);
  if (s.Working == 0) return fmt::format("{} terminals, all quiet.", total);
  return fmt::format("{} terminals, {} working, none waiting for you.", total, s.Working);
}

// A live session's row, with what the session itself tells; the text
// moves out of `l`.
Row liveRow(terminal::LiveInfo& l, base::Time now) {
  Row r;
  r.SID = std::move(l.SID);
  // Waiting wins over busy when a session reports both.
  r.State = l.Waiting ? "waiting" : l.Busy ? "working" : "quiet";
  r.Cmd = std::move(l.Cmd);
  // Copied before the next line moves the scope out of `l`; the two lines cannot trade places.
  r.Workspace = l.Scope;
  r.Scope = std::move(l.Scope);
  r.Desk = std::move(l.Desk);
  r.Cwd = std::move(l.Cwd);
  r.Thread = std::move(l.Thread);
  r.Started = l.Started;
  r.Bytes = l.Bytes;
  r.Pid = l.Pid;
  r.CPU = l.CPU;
  r.RSSKb = l.RSSKb;
  r.Guests = l.Guests;
  r.Attached = l.Attached;
  r.LastOutput = l.LastOutput;
  r.ThreadAgent = std::move(l.ThreadAgent);
  // A working session has no quiet time. The others count from the last output, or from the start
  // if nothing was ever printed, and stay at zero when neither time is known.
  if (r.State != "working") {
    base::Time from = !l.LastOutput.IsZero() ? l.LastOutput : l.Started;
    if (!from.IsZero()) r.Quiet = wholeSeconds(now.Sub(from));
  }
  return r;
}

// Waiting first, then working, quiet and ended; the freshest first within
// a state, the busiest among working ones; ties by id.
void sortRows(std::vector<Row>& rows) {
  // Each rule applies only when both rows share the state and differ in the value, so equal values
  // fall through to the id and the order does not depend on how the rows arrived.
  const auto before = [](const Row& a, const Row& b) {
    int ra = stateRank(a.State), rb = stateRank(b.State);
    if (ra != rb) return ra < rb;
    if (a.State == "ended" && endedAt(a) != endedAt(b)) return endedAt(a) > endedAt(b);
    if ((a.State == "waiting" || a.State == "quiet") && a.Quiet != b.Quiet) return a.Quiet < b.Quiet;
    if (a.State == "working" && a.CPU != b.CPU) return a.CPU > b.CPU;
    return a.SID < b.SID;
  };
  if (rows.size() > 16) {
    std::stable_sort(rows.begin(), rows.end(), before);
    return;
  }
  // A few rows, as a view of one person's shells mostly has: an insertion
  // sort (as stable) needs no buffer of rows besides.
  for (size_t i = 1; i < rows.size(); ++i) {
    size_t j = i;
    while (j > 0 && before(rows[i], rows[j - 1])) --j;
    if (j == i) continue;
    // With i = 3 and j = 1, row 3 is lifted out, rows 1 and 2 move up one place, and the lifted
    // row lands in slot 1.
    Row moving = std::move(rows[i]);
    std::move_backward(rows.begin() + static_cast<std::ptrdiff_t>(j), rows.begin() + static_cast<std::ptrdiff_t>(i),
                       rows.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    rows[j] = std::move(moving);
  }
}

// Carries ErrNoRecord, by which Resolve knows that nothing matched and that it may look further.
Error noRecord(std::string_view sid) { return Error("no transcript for session " + std::string(sid), ErrNoRecord); }

// The subject of an event's sentence: the program, and where it runs.
std::string subject(const Row& r) {
  std::string place = where(r);
  return place.empty() ? who(r) : who(r) + " in " + place;
}

// The order of events within one pass: what needs the person comes first, new sessions last.
int eventRank(std::string_view kind) {
  if (kind == "needs-you") return 0;
  if (kind == "gone") return 1;
  if (kind == "quiet") return 2;
  if (kind == "resumed") return 3;
  if (kind == "working") return 4;
  return 5;
}

}  // namespace

// `from` is left out for a session that was not there before, since it has no earlier state.
base::Json ToJSON(const Event& e) {
  base::Json o = base::Json::object();
  o["kind"] = e.Kind;
  o["row"] = ToJSON(e.Row);
  if (!e.From.empty()) o["from"] = e.From;
  return o;
}

// Matches rows by session id and reports only changes of state; a new preview or CPU figure gives
// no event. A session missing from `cur` is reported as gone with its last known row.
std::vector<Event> Diff(const std::vector<Row>& prev, const std::vector<Row>& cur) {
  // The keys are views into the ids of `prev`, and the set below holds views into `cur`; both
  // vectors outlive this call.
  std::map<std::string_view, const Row*> before;
  for (const Row& r : prev) before.emplace(r.SID, &r);
  std::set<std::string_view> now;
  std::vector<Event> out;
  for (const Row& r : cur) {
    now.insert(r.SID);
    auto it = before.find(r.SID);
    if (it == before.end()) {
      // A session first seen while already waiting is reported as needing the person, not as
      // opened, so the more urgent fact is not lost.
      out.push_back(Event{.Kind = r.State == "waiting" ? "needs-you" : "born", .Row = r, .From = ""});
      continue;
    }
    const std::string& from = it->second->State;
    if (from == r.State) continue;
    std::string kind = r.State == "quiet"     ? "quiet"
                       : r.State == "waiting" ? "needs-you"
                       : r.State == "working" ? (from == "waiting" ? "resumed" : "working")
                                              : "gone";
    out.push_back(Event{.Kind = std::move(kind), .Row = r, .From = from});
  }
  for (const Row& r : prev) {
    if (!now.contains(r.SID)) out.push_back(Event{.Kind = "gone", .Row = r, .From = r.State});
  }
  // Stable, so within a kind the events keep the order of the rows they came from.
  std::stable_sort(out.begin(), out.end(),
                   [](const Event& a, const Event& b) { return eventRank(a.Kind) < eventRank(b.Kind); });
  return out;
}

std::string Event::Line() const {
  const std::string s = subject(Row);
  // A preview of nothing but blanks counts as none, so the sentence does not end in a bare colon.
  const bool preview = !base::TrimSpace(Row.Preview).empty();
  if (Kind == "born") return s + " opened";
  if (Kind == "gone") return Row.Reason.empty() ? s + " is gone" : s + " is gone (" + Row.Reason + ")";
  if (Kind == "quiet") return s + " went quiet" + (preview ? ": " + Row.Preview : "");
  if (Kind == "resumed") return s + " went back to work";
  if (Kind == "working") return s + " started working";
  if (Kind == "needs-you") return s + " is waiting for you" + (preview ? ": " + Row.Preview : "");
  return s + " changed";
}

// A row's members in runs between the three it writes by hand: the quiet
// time in milliseconds, and the times of its last output and of its state,
// each left out while unknown.
constexpr auto kRowHead = base::JsonFields(
    base::Key("sid", &Row::SID), base::Key("state", &Row::State), base::OmitEmpty("cmd", &Row::Cmd),
    base::OmitEmpty("proc", &Row::Proc), base::OmitEmpty("scope", &Row::Scope), base::OmitEmpty("desk", &Row::Desk),
    base::OmitEmpty("cwd", &Row::Cwd), base::OmitEmpty("thread", &Row::Thread), base::Key("started", &Row::Started));
constexpr auto kRowMid = base::JsonFields(
    base::OmitEmpty("bytes", &Row::Bytes), base::OmitEmpty("pid", &Row::Pid), base::OmitEmpty("cpu", &Row::CPU),
    base::OmitEmpty("rssKb", &Row::RSSKb), base::OmitEmpty("guests", &Row::Guests), base::OmitEmpty("zone", &Row::Zone),
    base::OmitEmpty("preview", &Row::Preview), base::OmitEmpty("reason", &Row::Reason),
    base::OmitEmpty("code", &Row::Code), base::OmitEmpty("ended", &Row::Ended),
    base::OmitEmpty("workspace", &Row::Workspace), base::OmitEmpty("attached", &Row::Attached));
constexpr auto kRowLate =
    base::JsonFields(base::OmitEmpty("threadAgent", &Row::ThreadAgent), base::OmitEmpty("name", &Row::Name),
                     base::OmitEmpty("machine", &Row::Machine), base::OmitEmpty("agent", &Row::Agent));
constexpr auto kRowTail =
    base::JsonFields(base::OmitEmpty("waitingFor", &Row::WaitingFor), base::OmitEmpty("lastLine", &Row::LastLine));

// Members appear in the order they are added here, so moving a call reorders the output.
base::Json ToJSON(const Row& r) {
  base::Json o = base::EncodeFields(r, kRowHead);
  if (r.Quiet.count() != 0) o["quietMs"] = static_cast<int64_t>(r.Quiet.count());
  base::AppendFields(o, r, kRowMid);
  if (!r.LastOutput.IsZero()) o["lastOutput"] = base::FormatRFC3339Nano(r.LastOutput);
  base::AppendFields(o, r, kRowLate);
  if (!r.Since.IsZero()) o["since"] = base::FormatRFC3339Nano(r.Since);
  base::AppendFields(o, r, kRowTail);
  return o;
}

constexpr auto kSummaryFields =
    base::JsonFields(base::Key("waiting", &Summary::Waiting), base::Key("working", &Summary::Working),
                     base::Key("quiet", &Summary::Quiet), base::Key("ended", &Summary::Ended));
base::Json ToJSON(const Summary& s) { return base::EncodeFields(s, kSummaryFields); }

// The last two parts of a path: `/home/me/code/repo` gives `code/repo`, `/tmp` gives `tmp`, and
// `/` or blanks give an empty string. One trailing slash is ignored.
std::string shortPath(std::string_view path) {
  std::string p = base::TrimSpace(path);
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "";
  auto parts = base::Split(p, "/");
  if (parts.size() > 2) return parts[parts.size() - 2] + "/" + parts.back();
  return base::HasPrefix(p, "/") ? p.substr(1) : p;
}

// Reads lines of pid, parent pid, CPU share and command. A line with fewer than four fields or an
// unreadable pid is skipped, so one odd line does not lose the rest.
std::vector<ProcRow> parsePS(std::string_view out) {
  std::vector<ProcRow> rows;
  for (const auto& l : base::Split(out, "\n")) {
    auto f = base::Fields(l);
    if (f.size() < 4) continue;
    ProcRow r;
    auto a = std::from_chars(f[0].data(), f[0].data() + f[0].size(), r.pid);
    auto b = std::from_chars(f[1].data(), f[1].data() + f[1].size(), r.ppid);
    // from_chars stops at the first character that is not a digit, so the end pointer is checked
    // too: `12x` is refused, not read as 12.
    if (a.ec != std::errc() || a.ptr != f[0].data() + f[0].size() || b.ec != std::errc() ||
        b.ptr != f[1].data() + f[1].size()) {
      continue;
    }
    // stod throws on text that is no number; the process is then kept with zero CPU, since it may
    // still be the only candidate.
    try {
      r.cpu = std::stod(f[2]);
    } catch (...) {
      r.cpu = 0;
    }
    // A command may contain spaces, so the remaining fields are joined again before the folder is
    // cut off at the last slash.
    std::vector<std::string> rest(f.begin() + 3, f.end());
    std::string comm = base::Join(rest, " ");
    auto slash = comm.rfind('/');
    r.comm = slash == std::string::npos ? comm : comm.substr(slash + 1);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<ProcRow> takePS() {
  auto out = proc::Run(Context::Background(), proc::Command{.argv = {"ps", "-axo", "pid=,ppid=,pcpu=,comm="},
                                                           .timeout = 5s, .fixed_locale = true});
  // A failed or timed-out `ps` gives no rows; Proc then stays empty and the command is shown in
  // its place.
  if (!out || out->exit_code != 0) return {};
  return parsePS(out->out);
}

// Searches the descendants of `pid`, not the process itself, for the one with the highest CPU
// share. Returns an empty string when there is none outside kNeverBusy.
std::string busiestUnder(const std::vector<ProcRow>& procs, int pid) {
  if (pid < 1 || procs.empty()) return "";
  // Holds pointers into `procs`, which must not change while the walk runs.
  std::map<int, std::vector<const ProcRow*>> kids;
  for (const auto& p : procs) kids[p.ppid].push_back(&p);
  const ProcRow* best = nullptr;
  double best_cpu = -1;
  int best_depth = 0;
  std::function<void(int, int)> walk = [&](int parent, int depth) {
    // Nine levels at most, which also ends the walk should the parent links form a loop.
    if (depth >= 9) return;
    auto it = kids.find(parent);
    if (it == kids.end()) return;
    for (const ProcRow* c : it->second) {
      if (!c->comm.empty() && !listed(kNeverBusy, c->comm)) {
        // `best_cpu` starts at -1, so an idle process at 0 still qualifies. On equal CPU the one
        // nearer to the session wins.
        if (c->cpu > best_cpu || (c->cpu == best_cpu && (best == nullptr || depth < best_depth))) {
          best = c;
          best_cpu = c->cpu;
          best_depth = depth;
        }
      }
      // A process listed as its own parent would otherwise be walked again at every level.
      if (c->pid != parent) walk(c->pid, depth + 1);
    }
  };
  walk(pid, 0);
  return best ? best->comm : "";
}

// Uses the live answer alone: no process list, zone, store or masking. Unlike lookAt it returns
// every error of Live, the silent runner included.
Result<std::vector<Row>> Watcher::LiveRows() const {
  const base::Time now = Now ? Now() : base::Time::Now();
  std::vector<Row> rows;
  if (Live) {
    auto got = Live();
    if (!got) return Fail(got.error());
    rows.reserve(got->size());
    for (auto& l : *got) rows.push_back(liveRow(l, now));
  }
  sortRows(rows);
  return rows;
}

// Tells how long rows taken at `at` stay true if no session prints anything more: the earliest
// moment at which a state or a quiet count would change by itself. Returning `at` means they
// cannot be relied on beyond that moment.
base::Time Watcher::LiveRowsHoldUntil(const std::vector<Row>& rows, base::Time at) {
  // The upper bound, returned when no row sets a nearer one, as with an empty list.
  base::Time until = at.Add(std::chrono::hours(24));
  const auto limit = [&until](base::Time t) {
    if (t < until) until = t;
  };
  for (const auto& r : rows) {
    if (r.State == "working") {
      // Busy while the output is younger than kBusyFor.
      if (r.LastOutput.IsZero() || r.LastOutput.After(at)) return at;
      limit(r.LastOutput.Add(terminal::kBusyFor));
      continue;
    }
    // The same starting point as in liveRow. Output at 12:00:00.0 seen at 12:00:30.4 gives a count
    // of 30, which holds until 12:00:31.0.
    const base::Time from = !r.LastOutput.IsZero() ? r.LastOutput : r.Started;
    if (from.IsZero()) continue;  // no quiet seconds to count
    if (from.After(at)) return at;
    // Quiet is the whole seconds since `from`: it turns one more a second
    // after the count it holds.
    limit(from.Add(r.Quiet + std::chrono::seconds(1)));
  }
  return until;
}

Result<termwatch::Look> Watcher::Look(bool closed, bool waiting, std::string_view scope, int limit) const {
  return lookAt(closed, waiting, scope, limit, std::nullopt);
}

// With a `prefix` only ids that start with it are kept, and the cap on ended sessions is lifted;
// Resolve uses this, while Look passes none.
Result<termwatch::Look> Watcher::lookAt(bool closed, bool waiting, std::string_view scope, int limit,
                                        std::optional<std::string_view> prefix) const {
  const base::Time now = Now ? Now() : base::Time::Now();
  auto wanted = [&](const std::string& sid) { return !prefix || base::HasPrefix(sid, *prefix); };
  termwatch::Look out;
  std::vector<terminal::LiveInfo> live;
  if (Live) {
    auto got = Live();
    if (got) {
      live = std::move(*got);
    } else if (Is(got.error(), runnerdoor::ErrSilent)) {
      // No runner: what is on disk is all there is to show.
      out.silent = true;
    } else {
      return Fail(got.error());
    }
  }
  std::vector<ProcRow> ps;
  // The process list is taken once for all sessions, and not at all when none is live.
  if (Procs && !live.empty()) ps = Procs();
  std::set<std::string> live_ids;
  for (auto& l : live) {
    if (!scope.empty() && l.Scope != scope) continue;
    // Remembered so that a live session's own record on disk is not listed a second time as ended.
    live_ids.insert(l.SID);
    if (!wanted(l.SID)) continue;
    Row r = liveRow(l, now);
    if (Zone && !r.Cwd.empty()) r.Zone = Zone(r.Cwd);
    if (Store) r.Preview = Store->PreviewOf(r.SID, r.Scope);
    if (!ps.empty()) r.Proc = busiestUnder(ps, r.Pid);
    out.rows.push_back(std::move(r));
  }
  // Ended sessions are added on request, and also when the runner is silent, where they are all
  // there is.
  if ((closed || out.silent) && Store) {
    const int cap = limit <= 0 ? 10 : limit;
    int n = 0;
    for (const auto& rec : Store->Records(scope)) {
      // Only rows that were added count towards the cap; records skipped below do not use it up.
      if (!prefix && n >= cap) break;
      if (live_ids.contains(rec.SID) || !wanted(rec.SID)) continue;
      Row r;
      FillFromRecord(r, rec);
      r.State = "ended";
      r.Bytes = rec.Bytes;
      r.Code = rec.Code;
      if (Zone && !r.Cwd.empty()) r.Zone = Zone(r.Cwd);
      r.Preview = !rec.Preview.empty() ? rec.Preview : Store->PreviewOf(rec.SID, rec.Scope);
      r.Workspace = rec.Scope;
      r.ThreadAgent = rec.Agent;
      // For an ended row the quiet time is the time since it ended.
      if (r.Ended) r.Quiet = wholeSeconds(now.Sub(*r.Ended));
      out.rows.push_back(std::move(r));
      ++n;
    }
  }
  // Done before the loop below, so no transcript is read for a row that will not be shown.
  if (waiting) {
    std::erase_if(out.rows, [](const Row& r) { return r.State != "waiting"; });
  }
  for (auto& r : out.rows) {
    r.Machine = Machine;
    // What a session does is typed text: a command line may carry a token.
    r.Preview = secretmask::Mask(r.Preview).text;
    r.Cmd = secretmask::Mask(r.Cmd).text;
    // An agent named by the session itself wins, then a known one among the processes, then the
    // command.
    if (!r.ThreadAgent.empty()) {
      r.Agent = r.ThreadAgent;
    } else if (listed(kAgents, r.Proc)) {
      r.Agent = r.Proc;
    } else if (listed(kAgents, r.Cmd)) {
      r.Agent = r.Cmd;
    }
    std::string actor = !r.Agent.empty() ? r.Agent : who(r);
    std::string place = where(r);
    r.Name = place.empty() ? actor : actor + " in " + place;
    if (r.State == "ended") {
      r.Since = r.Ended ? *r.Ended : r.Started;
    } else if (r.State == "working") {
      r.Since = !r.LastOutput.IsZero() ? r.LastOutput : r.Started;
    } else {
      // Derived from whole seconds, so it may lie up to a second after the real last output.
      r.Since = r.Quiet > base::Duration(0) ? now.Add(-r.Quiet) : r.Started;
    }
    if (Store) {
      auto tail = Store->Tail(r.SID, r.Scope, 8192);
      if (tail) {
        auto lines = terminal::CleanTail(*tail, 4);
        // Walks back from the end to the last line that is not blank.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
          std::string t = base::TrimSpace(*it);
          if (t.empty()) continue;
          // Masked before it is shortened: a secret cut in half might no longer be recognised. The
          // cut leaves 159 characters and the ellipsis, 160 in all.
          std::string masked = secretmask::Mask(t).text;
          r.LastLine = base::RuneCount(masked) <= 160 ? masked : truncateChars(masked, 159) + "…";
          break;
        }
      }
    }
    if (r.State == "waiting") r.WaitingFor = r.LastLine;
  }
  // Sorting and counting come last, so the summary covers exactly the rows returned, after the
  // waiting filter.
  sortRows(out.rows);
  for (const auto& r : out.rows) {
    if (r.State == "waiting") {
      ++out.summary.Waiting;
    } else if (r.State == "working") {
      ++out.summary.Working;
    } else if (r.State == "quiet") {
      ++out.summary.Quiet;
    } else {
      ++out.summary.Ended;
    }
  }
  return out;
}

// Finds one session by full id or unique prefix, among the live ones first and then among the
// ended. A match among the live settles it: with `ab12` live and `ab99` ended, `ab` names the live
// one.
Result<Row> Watcher::Resolve(std::string_view id) const {
  auto pick = [&](const std::vector<Row>& rows) -> Result<Row> {
    // An exact id wins even when it is also the start of a longer one.
    for (const auto& r : rows) {
      if (r.SID == id) return r;
    }
    std::vector<const Row*> hits;
    for (const auto& r : rows) {
      if (base::HasPrefix(r.SID, id)) hits.push_back(&r);
    }
    if (hits.size() == 1) return *hits[0];
    if (hits.size() > 1) {
      std::vector<std::string> ids;
      for (auto* h : hits) ids.push_back(h->SID);
      return Fail(
          Error("several sessions start with " + std::string(id) + ": " + base::Join(ids, ", "), ErrAmbiguous));
    }
    return Fail(noRecord(id));
  };
  // An empty id is a prefix of every id, so it is turned away before the search.
  if (id.empty()) return Fail(noRecord(""));
  std::vector<Row> rows;
  if (Live) {
    auto got = Live();
    // A silent runner is no failure here, as the session may still be found on disk.
    if (!got && !Is(got.error(), runnerdoor::ErrSilent)) return Fail(got.error());
    for (const auto& l : got ? *got : std::vector<terminal::LiveInfo>{}) {
      rows.push_back(Row{.SID = l.SID,
                         .State = l.Waiting ? "waiting" : l.Busy ? "working" : "quiet",
                         .Cmd = l.Cmd,
                         .Scope = l.Scope,
                         .Desk = l.Desk,
                         .Cwd = l.Cwd,
                         .Thread = l.Thread,
                         .Started = l.Started});
    }
  }
  auto first = pick(rows);
  // Only a search that found nothing goes on; a match or an ambiguous prefix is returned at once.
  if (first || !Is(first.error(), ErrNoRecord)) return first;
  // Every ended session that the id names, however many have ended since:
  // a cap on how many are looked at would call an older one unknown.
  auto look = lookAt(true, false, "", 0, id);
  if (!look) return Fail(look.error());
  return pick(look->rows);
}

// Store failures are all reported as a missing transcript, while a refusal because of the zone has
// its own error, ErrSealed.
Result<TailOut> Watcher::Tail(std::string_view sid, std::string_view scope, int lines, bool leaving) const {
  const Error none = noRecord(sid);
  if (!Store) return Fail(none);
  auto rec = Store->Get(sid, scope);
  if (!rec) return Fail(none);
  TailOut out;
  if (Zone && !rec->Cwd.empty()) out.Zone = Zone(rec->Cwd);
  // Judged before the transcript is read, so a refused session never has its output loaded.
  // Anything but a clear allow refuses.
  if (leaving) {
    auto d = egress::Judge(egress::kRecordings, out.Zone, zones::Mode());
    if (d != egress::kAllow) {
      return Fail(Error("session " + std::string(sid) + " runs in the " + out.Zone +
                            " zone: its output does not leave this machine (qvl machine mode)",
                        ErrSealed));
    }
  }
  // Uses the scope stored in the record, not the one the caller passed.
  auto raw = Store->Tail(sid, rec->Scope, 262144);
  if (!raw) return Fail(none);
  // Masked as the lines that were typed (CleanTail undoes the screen's
  // wraps), so a secret that wrapped at the screen's edge is hidden whole.
  auto masked = secretmask::MaskAll(terminal::CleanTail(*raw, lines < 1 ? 40 : lines));
  out.Lines = std::move(masked.texts);
  out.Secrets = masked.changed;
  return out;
}

// Prints the rows in the order given. `waiting_only` changes only the sentence for an empty list;
// the filtering is up to the caller.
std::string Render(const std::vector<Row>& rows, const Summary& s, bool silent, bool waiting_only) {
  std::string out;
  if (silent) out += "The runner is not answering, so nothing here is live: these are the records on disk.\n";
  if (!rows.empty()) {
    out += headline(s) + "\n\n";
    for (const auto& r : rows) out += line(r) + "\n";
  } else {
    out += waiting_only ? "No terminal is waiting for you.\n" : "No terminal sessions on this machine.\n";
  }
  return out;
}

// A heading with state, short id, program and place, then the lines. The `personal` zone is not
// mentioned, and the notice about hidden values appears only when there are lines below it.
std::string RenderTail(const TailOut& tail, const Row& row) {
  std::string out = fmt::format("{} {} {} in {}", row.State, row.SID.substr(0, std::min<size_t>(8, row.SID.size())),
                                !row.Proc.empty() ? row.Proc : (!row.Cmd.empty() ? row.Cmd : "shell"),
                                !shortPath(row.Cwd).empty() ? shortPath(row.Cwd) : row.Desk);
  if (!row.Zone.empty() && row.Zone != "personal") out += fmt::format(" [{} zone]", row.Zone);
  out += "\n";
  if (!tail.Lines.empty()) {
    if (tail.Secrets) out += "values that look like secrets are hidden below\n";
    out += "\n" + base::Join(tail.Lines, "\n") + "\n";
  } else {
    out += "\nnothing has been printed in this session yet\n";
  }
  return out;
}

}  // namespace qvl::termwatch
