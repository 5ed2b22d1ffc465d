/*
 * Tool output passes through the two parsers into a cache that callers read by process id.
 * LookMany serves what it can from cache_, hands the other ids to fg_many_, and lets BranchOf
 * climb the folders on disk for each answer. A failed tool, a vanished process or a folder outside
 * a repository shows up as empty strings, not as an error. Lookups run one at a time under fetch_,
 * while mu_ is held just for the short accesses to cache_; where both are needed, fetch_ is taken
 * first.
 */
#include "runner/internal/terminals/shellwhere/shellwhere.hpp"

#include <charconv>
#include <set>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/core/spawns/spawns.hpp"

namespace qvl::shellwhere {

namespace {

using namespace std::chrono_literals;

// What a tool wrote on its standard output, also when it failed or ran out
// of time; each start counts in the runner's spawn counter.
std::string run(std::vector<std::string> argv) {
  // Has to come before the next line, which moves argv away.
  spawns::Default().Note(argv.front());
  auto out = proc::Run(Context::Background(), proc::Command{.argv = std::move(argv), .timeout = 2s, .fixed_locale = true});
  return out ? out->out : std::string();
}

// A HEAD of "ref: refs/heads/feature/x" gives "feature/x": only the prefix goes, later slashes
// stay. A ref outside refs/heads/ is returned whole. Other text is taken for a commit id and cut
// to 7 characters, and text shorter than that gives "".
std::string headBranch(const std::string& gitdir) {
  auto head = base::ReadFileLimit(base::Join(gitdir, "HEAD"), 4096);
  if (!head) return "";
  std::string t = base::TrimSpace(*head);
  if (base::HasPrefix(t, "ref:")) {
    std::string ref = base::TrimSpace(std::string_view(t).substr(4));
    if (base::HasPrefix(ref, "refs/heads/")) ref = ref.substr(11);
    return ref;
  }
  return t.size() > 6 ? t.substr(0, 7) : "";
}

}  // namespace

std::map<int, std::pair<int, std::string>> parsePsRows(std::string_view out) {
  std::map<int, std::pair<int, std::string>> rows;
  for (const auto& line : base::Split(out, "\n")) {
    auto f = base::Fields(line);
    if (f.size() < 2) continue;
    auto pid = base::ParseDecimal<int>(f[0]);
    auto tpgid = base::ParseDecimal<int>(f[1]);
    if (!pid || !tpgid || *pid <= 0) continue;
    std::string name;
    if (f.size() > 2) {
      // The rest of the line after the first two fields, spaces kept.
      std::string_view l = line;
      // The second field is searched for behind the first, since both can be the same number: in "
      // 10    10 -zsh" this finds the 10 at offset 8, not the one at 2, and leaves " -zsh".
      size_t at = l.find(f[0]);
      at = l.find(f[1], at + f[0].size()) + f[1].size();
      name = base::TrimSpace(l.substr(at));
      if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    }
    // A process id met twice keeps its last row.
    rows[*pid] = {*tpgid, name};
  }
  return rows;
}

std::map<int, std::string> parseLsofCwds(std::string_view out) {
  std::map<int, std::string> cwds;
  int current = 0;
  for (const auto& line : base::Split(out, "\n")) {
    if (base::HasPrefix(line, "p")) {
      // An unreadable id becomes 0, so the names after it are dropped and not credited to the
      // process before.
      current = base::ParseDecimal<int>(std::string_view(line).substr(1)).value_or(0);
    } else if (base::HasPrefix(line, "n/") && current > 0 && !cwds.contains(current)) {
      // The first absolute name of a process wins; only the "n" is cut off, the "/" stays.
      cwds[current] = line.substr(1);
    }
  }
  return cwds;
}

// ps has to run first, because its rows name the group leaders whose folders lsof is then asked
// for. Each requested id gets an entry, even if neither tool knows it.
std::map<int, Fg> ForegroundMany(const std::vector<int>& pids) {
  std::map<int, Fg> out;
  if (pids.empty()) return out;
  auto rows = parsePsRows(run({"ps", "-ax", "-o", "pid=,tpgid=,comm="}));
  std::vector<int> look;
  std::set<int> seen;
  auto add = [&](int p) {
    if (p > 0 && seen.insert(p).second) look.push_back(p);
  };
  for (int p : pids) {
    add(p);
    if (auto it = rows.find(p); it != rows.end() && it->second.first > 0 && it->second.first != p) {
      add(it->second.first);
    }
  }
  std::vector<std::string> ids;
  for (int p : look) ids.push_back(std::to_string(p));
  // Without -a, lsof would join its filters with "or" and list far more than the current folders
  // of these processes.
  auto cwds = parseLsofCwds(run({"lsof", "-a", "-p", base::Join(ids, ","), "-d", "cwd", "-Fpn"}));
  for (int p : pids) {
    auto it = rows.find(p);
    if (it != rows.end() && it->second.first > 0 && it->second.first != p) {
      int leader = it->second.first;
      // If the leader's folder is unknown, control falls through to the shell's own folder with no
      // program name, even when ps gave one.
      if (auto c = cwds.find(leader); c != cwds.end()) {
        auto lr = rows.find(leader);
        out[p] = Fg{.Cwd = c->second, .Proc = lr != rows.end() ? lr->second.second : std::string()};
        continue;
      }
    }
    auto c = cwds.find(p);
    out[p] = Fg{.Cwd = c != cwds.end() ? c->second : std::string(), .Proc = ""};
  }
  return out;
}

// Climbs from the folder to "/" and stops at the first .git entry. A .git file, as in a worktree,
// points to the real folder by a "gitdir:" line, and a relative path there counts from the file's
// own folder. An unreadable HEAD still yields the root, with an empty branch.
std::pair<std::string, std::string> BranchOf(std::string_view folder) {
  if (folder.empty() || folder.front() != '/') return {"", ""};
  std::string dir = base::Clean(folder);
  for (;;) {
    const std::string dotgit = base::Join(dir, ".git");
    if (auto st = base::Stat(dotgit)) {
      std::string gitdir = dotgit;
      if (!st->is_dir) {
        auto text = base::ReadFileLimit(dotgit, 4096);
        if (!text) return {"", ""};
        std::string t = base::TrimSpace(*text);
        if (!base::HasPrefix(t, "gitdir:")) return {"", ""};
        gitdir = base::TrimSpace(std::string_view(t).substr(7));
        if (!base::HasPrefix(gitdir, "/")) gitdir = base::Clean(base::Join(dir, gitdir));
      }
      return {headBranch(gitdir), dir};
    }
    if (dir == "/") return {"", ""};
    auto slash = dir.rfind('/');
    // "/repo" has its only slash at 0, where a plain cut would leave "" and the check for "/"
    // would never end the loop.
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

Probe::Probe(base::Duration ttl, std::function<base::Time()> now,
             std::function<std::map<int, Fg>(const std::vector<int>&)> fg_many)
    : ttl_(ttl), now_(std::move(now)), fg_many_(std::move(fg_many)) {
  if (!now_) now_ = [] { return base::Time::Now(); };
  if (!fg_many_) fg_many_ = ForegroundMany;
}

// Fills out for the fresh asks and returns the indexes of the others. It locks mu_ itself, so the
// caller must not hold it. An id of 0 or below is no miss; its answer stays empty.
std::vector<size_t> Probe::misses(const std::vector<Ask>& asks, std::vector<Where>& out) {
  std::vector<size_t> miss;
  const base::Time t = now_();
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < asks.size(); ++i) {
    if (asks[i].Pid <= 0) continue;
    auto it = cache_.find(asks[i].Pid);
    // With a ttl of 20 s an entry aged 19 s is served and one aged 20 s is not; one taken exactly
    // at Since still counts.
    if (it != cache_.end() && t.Sub(it->second.at) < ttl_ && !it->second.at.Before(asks[i].Since)) {
      out[i] = it->second.where;
    } else {
      miss.push_back(i);
    }
  }
  return miss;
}

std::vector<Where> Probe::LookMany(const std::vector<Ask>& asks) {
  std::vector<Where> out(asks.size());
  if (asks.empty() || misses(asks, out).empty()) return out;
  std::lock_guard one(fetch_);
  // Asked again under fetch_, as another caller may have filled the cache during the wait.
  auto miss = misses(asks, out);
  if (miss.empty()) return out;
  std::vector<int> ids;
  std::set<int> seen;
  for (size_t i : miss) {
    if (seen.insert(asks[i].Pid).second) ids.push_back(asks[i].Pid);
  }
  auto fg = fg_many_(ids);
  const base::Time t = now_();
  std::map<int, Where> answers;
  for (int id : ids) {
    Fg f = fg.contains(id) ? fg[id] : Fg{};
    auto [branch, root] = BranchOf(f.Cwd);
    answers[id] = Where{.Cwd = f.Cwd, .Branch = branch, .Root = root, .Proc = f.Proc};
  }
  {
    std::lock_guard lock(mu_);
    for (auto& [id, w] : answers) cache_[id] = Entry{t, w};
    for (auto it = cache_.begin(); it != cache_.end();) {
      // Entries older than ten lifetimes go, so ids no longer asked about don't pile up.
      it = t.Sub(it->second.at) > ttl_ * 10 ? cache_.erase(it) : std::next(it);
    }
  }
  for (size_t i : miss) out[i] = answers[asks[i].Pid];
  return out;
}

}  // namespace qvl::shellwhere
