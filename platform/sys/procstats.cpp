#include "platform/sys/procstats.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "platform/base/allocator.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::sys::procstats {

namespace {

std::mutex g_mu;
std::shared_ptr<const Snapshot> g_last;
base::Time g_taken;

}  // namespace

std::vector<int> Snapshot::Subtree(int pid) const {
  std::vector<int> out;
  if (!Procs.contains(pid)) return out;
  std::set<int> seen;
  // An explicit stack: a parent loop in a damaged table must not recurse
  // without end, and each pid is taken once.
  std::vector<int> stack{pid};
  while (!stack.empty()) {
    int p = stack.back();
    stack.pop_back();
    if (!seen.insert(p).second) continue;
    out.push_back(p);
    auto it = Children.find(p);
    if (it == Children.end()) continue;
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
      if (!seen.contains(*c)) stack.push_back(*c);
    }
  }
  return out;
}

constexpr auto kTreeFields = base::JsonFields(base::Key("rssKb", &Tree::RSSKb), base::Key("cpu", &Tree::CPU),
                                               base::Key("procs", &Tree::Procs));
base::Json ToJSON(const Tree& t) { return base::EncodeFields(t, kTreeFields); }

constexpr auto kTopProcFields =
    base::JsonFields(base::Key("pid", &TopProc::Pid), base::Key("name", &TopProc::Name),
                     base::Key("rssKb", &TopProc::RSSKb), base::Key("cpu", &TopProc::CPU),
                     base::Key("ours", &TopProc::Ours));
base::Json ToJSON(const TopProc& p) { return base::EncodeFields(p, kTopProcFields); }

Tree Snapshot::TreeOf(int pid) const {
  Tree t;
  for (int p : Subtree(pid)) {
    const Proc& proc = Procs.at(p);
    t.RSSKb += proc.RSSKb;
    t.CPU += proc.CPU;
    ++t.Procs;
  }
  return t;
}

std::pair<std::vector<TopProc>, std::vector<TopProc>> Snapshot::Top(int n, const std::set<int>& ours) const {
  if (n <= 0) return {};
  std::vector<TopProc> all;
  for (const auto& [pid, p] : Procs) {
    if (pid <= 1) continue;
    all.push_back(TopProc{.Pid = pid, .Name = p.Name, .RSSKb = p.RSSKb, .CPU = p.CPU, .Ours = ours.contains(pid)});
  }
  std::vector<TopProc> by_mem = all, by_cpu = std::move(all);
  std::sort(by_mem.begin(), by_mem.end(), [](const TopProc& a, const TopProc& b) {
    return a.RSSKb != b.RSSKb ? a.RSSKb > b.RSSKb : a.Pid < b.Pid;
  });
  std::sort(by_cpu.begin(), by_cpu.end(), [](const TopProc& a, const TopProc& b) {
    return a.CPU != b.CPU ? a.CPU > b.CPU : a.Pid < b.Pid;
  });
  const auto cut = static_cast<size_t>(n);
  if (by_mem.size() > cut) by_mem.resize(cut);
  if (by_cpu.size() > cut) by_cpu.resize(cut);
  return {std::move(by_mem), std::move(by_cpu)};
}

Snapshot Parse(std::string_view ps_output) {
  Snapshot snap;
  for (const auto& line : base::Split(ps_output, "\n")) {
    auto fields = base::Fields(line);
    if (fields.size() < 4) continue;
    auto pid = base::Atoi(fields[0]);
    auto ppid = base::Atoi(fields[1]);
    auto rss = base::ParseInt(fields[2], 10, 64);
    auto cpu = base::ParseFloat(fields[3]);
    if (!pid || !ppid || !rss || !cpu) continue;
    // The command name may hold blanks ("tmux: server"): it is the rest of
    // the line after the fourth field, empty when `ps` printed none.
    std::vector<std::string> rest(fields.begin() + 4, fields.end());
    snap.Procs[*pid] = Proc{.Pid = *pid, .PPid = *ppid, .RSSKb = *rss, .CPU = *cpu, .Name = base::Join(rest, " ")};
  }
  for (const auto& [pid, p] : snap.Procs) {
    if (p.PPid != pid) snap.Children[p.PPid].push_back(pid);
  }
  return snap;
}

namespace {

// Runs `ps` and stores the snapshot; the caller holds g_mu.
Result<std::shared_ptr<const Snapshot>> takeLocked(const Context& ctx, base::Time now) {
  // The text of `ps` and its lines and fields take passing room that grows
  // with the machine's processes: it is made in pages of its own and given
  // back at once, and only the table is kept, copied out of there, so that
  // the passing room leaves no resident holes among what stays (the table
  // itself stays for later callers).
  std::optional<Snapshot> parsed;
  {
    base::ScratchHeap scratch;
    proc::Command cmd{.argv = {"ps", "-axo", "pid=,ppid=,rss=,pcpu=,comm="}, .timeout = std::chrono::seconds(5)};
    auto out = proc::Run(ctx, cmd);
    if (!out) return Fail(Wrap(out.error(), "ps"));
    if (out->exit_code != 0 || out->timed_out || out->canceled) {
      return Failf("ps: {}: {}", proc::ExitText(*out), base::TrimSpace(out->err));
    }
    parsed.emplace(Parse(out->out));
  }
  // The table it replaces goes first (unless a caller still holds it), so
  // that the new one is built in the room the old one leaves instead of
  // beside it: the two are never both resident for the shared table's sake.
  g_last.reset();
  g_last = std::make_shared<const Snapshot>(*parsed);
  parsed.reset();
  g_taken = now;
  return g_last;
}

}  // namespace

Result<std::shared_ptr<const Snapshot>> Take(const Context& ctx) {
  std::lock_guard lock(g_mu);
  const base::Time now = base::Time::Now();
  if (g_last && now.Sub(g_taken) < kReuse && now.Sub(g_taken) >= base::Duration::zero()) return g_last;
  return takeLocked(ctx, now);
}

Result<std::shared_ptr<const Snapshot>> TakeFresh(const Context& ctx) {
  std::lock_guard lock(g_mu);
  return takeLocked(ctx, base::Time::Now());
}

}  // namespace qvl::sys::procstats
