/*
 * Answers two routes from the process table: one puts the runner's work beside the machine's
 * figures, the other signals a single process. Both handlers read their inputs through `Sources`,
 * and an absent function falls back to the real system or to an empty list. Within one request a
 * single table serves the script trees, the runner and the totals, so these figures belong
 * together. A table that cannot be taken leaves the list with zeros, but makes the stop route
 * refuse, because ancestry cannot be checked without it.
 */
#include "runner/internal/machine/computes/computes.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::computes {

namespace {

using base::Json;

int selfPid(const Sources& src) { return src.Self > 0 ? src.Self : static_cast<int>(::getpid()); }

// Whole seconds since this process started: its start in clock ticks after
// boot (the 22nd field of /proc/self/stat, counted after the command name,
// which may hold blanks and parentheses) against the time since boot.
int64_t selfUptime() {
  auto stat = base::ReadFileLimit("/proc/self/stat", 4096);
  auto up = base::ReadFileLimit("/proc/uptime", 256);
  if (!stat || !up) return 0;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  const auto fields = base::Fields(std::string_view(*stat).substr(close + 1));
  // The text after the name starts at field 3, so field 22 is at index 22 - 3 = 19 and 20 entries
  // are needed.
  if (fields.size() < 20) return 0;
  auto ticks = base::ParseInt(fields[19], 10, 64);
  const auto up_fields = base::Fields(*up);
  if (!ticks || up_fields.empty()) return 0;
  const std::string whole = up_fields[0].substr(0, up_fields[0].find('.'));
  auto since_boot = base::ParseInt(whole, 10, 64);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!since_boot || hz <= 0) return 0;
  // At 100 ticks a second, a start at 498050 ticks is 4980 whole seconds; 5000 seconds after boot
  // that gives 20.
  return std::max<int64_t>(0, *since_boot - *ticks / hz);
}

// Takes `o` by value so that callers can move it in; the three keys follow those it already holds.
Json treeFields(Json o, const sys::procstats::Tree& t) {
  o["rssKb"] = t.RSSKb;
  o["cpu"] = t.CPU;
  o["procs"] = t.Procs;
  return o;
}

// The caller must hold the returned pointer for as long as it uses references or iterators into
// the snapshot.
Result<std::shared_ptr<const Snapshot>> table(const Sources& src, const Context& ctx) {
  return src.Table ? src.Table(ctx) : sys::procstats::Take(ctx);
}

}  // namespace

std::string Protects(const Snapshot& table, int pid, int self) {
  // Compared first because the walk below tests only parents, never its starting point.
  if (pid == self) return "this is the engine itself: stopping it from here would close this panel";
  std::set<int> seen;
  // Ends at pid 1, at a process without a row, or at a pid met before, which stops a parent loop.
  for (int cur = self; cur > 1 && seen.insert(cur).second;) {
    auto it = table.Procs.find(cur);
    if (it == table.Procs.end()) break;
    cur = it->second.PPid;
    // Tested before the parent's own row is looked up, so an ancestor missing from the table is
    // still protected.
    if (cur == pid) return "this process owns the engine: stopping it would take Quorvel with it";
  }
  return "";
}

Result<> SignalProcess(int pid, bool force) {
  // For kill, 0 means the caller's process group and negative values mean groups or every process,
  // so the check is repeated here for callers other than the handler.
  if (pid <= 1) return Fail(Errorf("pid {} cannot be signalled", pid));
  if (::kill(pid, force ? SIGKILL : SIGTERM) != 0) return Fail(Errorf("{}", std::strerror(errno)));
  return Ok();
}

void handleComputes(net::ResponseWriter& w, net::Request& r, const Sources& src) {
  const int self = selfPid(src);
  auto taken = table(src, r.Context());
  // Borrowed from `taken`, which lives to the end of the function; null means that there is no
  // table.
  const Snapshot* snap = taken ? taken->get() : nullptr;

  Json shells = Json::array();
  if (src.Shells) {
    for (const auto& info : src.Shells(snap)) shells.push_back(terminal::ToJSON(info));
  }
  Json scripts = Json::array();
  if (src.Scripts) {
    for (const auto& live : src.Scripts()) {
      Json o = scriptruns::ToJSON(live.run);
      if (live.pgid != 0) o["pgid"] = live.pgid;
      scripts.push_back(treeFields(std::move(o), snap ? snap->TreeOf(live.pgid) : sys::procstats::Tree{}));
    }
  }
  // The runner alone: its own memory and CPU, one process.
  sys::procstats::Tree own;
  if (snap) {
    if (auto it = snap->Procs.find(self); it != snap->Procs.end()) {
      own = {.RSSKb = it->second.RSSKb, .CPU = it->second.CPU, .Procs = 1};
    }
  }
  Json runner = Json::object();
  runner["pid"] = self;
  runner["build"] = src.Build;
  runner["uptimeSec"] = src.Uptime ? src.Uptime() : selfUptime();
  runner = treeFields(std::move(runner), own);

  Json top_rss = Json::array();
  Json top_cpu = Json::array();
  sys::procstats::Tree total;
  if (snap) {
    // Counts the runner and everything below it, so shells and scripts in that tree are already
    // included and must not be added again.
    total = snap->TreeOf(self);
    const std::vector<int> below = snap->Subtree(self);
    const std::set<int> ours(below.begin(), below.end());
    // The set decides which rows are marked as ours; with an empty subtree the runner's pid alone
    // stands in.
    auto [by_rss, by_cpu] = snap->Top(10, ours.empty() ? std::set<int>{self} : ours);
    for (const auto& p : by_rss) top_rss.push_back(sys::procstats::ToJSON(p));
    for (const auto& p : by_cpu) top_cpu.push_back(sys::procstats::ToJSON(p));
  }
  Json runs = Json::array();
  if (src.Runs) {
    for (auto& run : src.Runs()) {
      // Points into `run`, so it must be read before the move. Records without a text status are
      // left out.
      const Json* status = run.find("status");
      if (status && status->is_string() && (status->as_string() == "queued" || status->as_string() == "running")) {
        runs.push_back(std::move(run));
      }
    }
  }
  const stats::Machine machine = src.Machine ? src.Machine(r.Context()) : stats::MachineInfo(r.Context());

  Json out = Json::object();
  out["machine"] = stats::ToJSON(machine);
  out["runner"] = std::move(runner);
  out["shells"] = std::move(shells);
  out["scripts"] = std::move(scripts);
  out["runs"] = std::move(runs);
  out["total"] = sys::procstats::ToJSON(total);
  out["topRss"] = std::move(top_rss);
  out["topCpu"] = std::move(top_cpu);
  // Tells zeros caused by a missing table from measured ones.
  out["sampled"] = snap != nullptr;
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

void handleComputesStop(net::ResponseWriter& w, net::Request& r, const Sources& src) {
  constexpr std::string_view kBadPid = "pid is required and must be above 1";
  auto body = runnerkit::DecodeObject(w, r, kBadPid);
  if (!body) return;
  runnerkit::Fields f{*body};
  const int64_t pid = f.integer("pid");
  const bool force = f.boolean("force");
  // The upper bound is tested on the 64-bit value, since 99999999999 would not survive the casts
  // to int below.
  if (!f.ok || pid <= 1 || pid > INT32_MAX) return (void)runnerkit::WriteErr(w, 400, "bad_request", kBadPid);
  auto taken = table(src, r.Context());
  if (!taken) {
    return (void)runnerkit::WriteErr(w, 503, "no_sample", "the machine did not answer ps, nothing was signalled");
  }
  const Snapshot& snap = **taken;
  auto it = snap.Procs.find(static_cast<int>(pid));
  if (it == snap.Procs.end()) {
    return (void)runnerkit::WriteErr(w, 404, "already_gone", "that process is no longer running");
  }
  if (std::string why = Protects(snap, static_cast<int>(pid), selfPid(src)); !why.empty()) {
    return (void)runnerkit::WriteErr(w, 403, "protected", why);
  }
  // A process that ended after the table was taken fails here with 500, not with the 404 above.
  if (auto sent = SignalProcess(static_cast<int>(pid), force); !sent) {
    return (void)runnerkit::WriteErr(w, 500, "stop_failed", sent.error().Message());
  }
  Json out = Json::object();
  out["pid"] = pid;
  out["name"] = it->second.Name;
  out["signal"] = force ? "KILL" : "TERM";
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

runnerkit::Methods ListRoute(Sources src) {
  // The closure owns its `Sources`, so the caller's object may go away once the route is made.
  return {{"GET", [src = std::move(src)](net::ResponseWriter& w, net::Request& r) { handleComputes(w, r, src); }}};
}

runnerkit::Methods StopRoute(Sources src) {
  return {
      {"POST", [src = std::move(src)](net::ResponseWriter& w, net::Request& r) { handleComputesStop(w, r, src); }}};
}

}  // namespace qvl::computes
