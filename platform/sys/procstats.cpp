#include "platform/sys/procstats.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/base/allocator.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::sys::procstats {

namespace {

// The shared table and what guards it. Made once and never destroyed: the
// thread that keeps a table may still wait on it while the process ends.
struct Shared {
  std::mutex mu;
  // Wakes the keeper of the table when its time is up early: another
  // table replaced it.
  std::condition_variable replaced;
  std::shared_ptr<const Snapshot> last;
  base::Time taken;
  // Counts the tables made, so that a keeper knows whether its own is
  // still the shared one.
  uint64_t made = 0;
};

Shared& shared() {
  static Shared* const s = new Shared;
  return *s;
}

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

// Runs `ps` and makes its table, with what `ps` printed and the parsing
// in pages of their own that are given back at once: only the table is
// kept, copied out of there, so that the passing room leaves no resident
// holes among what stays.
Result<std::shared_ptr<const Snapshot>> makeTable(const Context& ctx) {
  std::optional<Snapshot> parsed;
  {
    base::ScratchHeap scratch;
    proc::Command cmd{.argv = {"ps", "-axo", "pid=,ppid=,rss=,pcpu=,comm="}, .timeout = std::chrono::seconds(5),
                      .fixed_locale = true};
    auto out = proc::Run(ctx, cmd);
    if (!out) return Fail(Wrap(out.error(), "ps"));
    if (out->exit_code != 0 || out->timed_out || out->canceled) {
      return Failf("ps: {}: {}", proc::ExitText(*out), base::TrimSpace(out->err));
    }
    parsed.emplace(Parse(out->out));
  }
  return std::make_shared<const Snapshot>(*parsed);
}

// Makes the table on a thread of its own, which keeps it once it is
// handed over and lets go of it once it is handed out no more (after
// kReuse, or when a newer table replaces table `mine`), then ends: the
// table and the room it was made in go back to the system with that
// thread. Made by the caller, the table would stay in the caller's memory
// until the next look, however long that is; and let go by another thread
// than the one it was made on, its room would stay resident until the
// maker allocated again, which an idle request thread never does. Nullopt
// when no thread can be had.
std::optional<Result<std::shared_ptr<const Snapshot>>> makeOnKeeper(const Context& ctx, uint64_t mine) {
  std::promise<Result<std::shared_ptr<const Snapshot>>> made;
  auto handed = made.get_future();
  try {
    std::thread([ctx, mine, made = std::move(made)]() mutable {
      Result<std::shared_ptr<const Snapshot>> got = Fail(Error("ps: no table"));
      try {
        // The caller's context is let go of once the table is made.
        const Context c = std::move(ctx);
        got = makeTable(c);
      } catch (const std::exception& e) {
        got = Fail(Error(std::string("ps: ") + e.what()));
      }
      std::shared_ptr<const Snapshot> table = got ? *got : nullptr;
      made.set_value(std::move(got));
      if (!table) return;
      Shared& sh = shared();
      std::unique_lock kl(sh.mu);
      sh.replaced.wait_for(kl, std::chrono::duration_cast<std::chrono::steady_clock::duration>(kReuse),
                           [&] { return sh.made != mine; });
      if (sh.made == mine) sh.last.reset();
      kl.unlock();
      table.reset();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // The keeper takes the shared lock only after it handed the table over,
  // so waiting for it with that lock held cannot hold it up.
  return handed.get();
}

// Makes a table and shares it; the caller holds the shared lock.
Result<std::shared_ptr<const Snapshot>> takeLocked(const Context& ctx, base::Time now) {
  Shared& s = shared();
  // The table it replaces goes first (unless a caller still holds it), and
  // its keeper ends.
  s.last.reset();
  const uint64_t mine = ++s.made;
  s.replaced.notify_all();
  auto got = makeOnKeeper(ctx, mine);
  // No thread to be had: the table is made here and kept until the next.
  if (!got) got = makeTable(ctx);
  if (!*got) return Fail(got->error());
  s.last = **got;
  s.taken = now;
  return s.last;
}

}  // namespace

Result<std::shared_ptr<const Snapshot>> Take(const Context& ctx) {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  const base::Time now = base::Time::Now();
  if (s.last && now.Sub(s.taken) < kReuse && now.Sub(s.taken) >= base::Duration::zero()) return s.last;
  return takeLocked(ctx, now);
}

Result<std::shared_ptr<const Snapshot>> TakeFresh(const Context& ctx) {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  return takeLocked(ctx, base::Time::Now());
}

}  // namespace qvl::sys::procstats
