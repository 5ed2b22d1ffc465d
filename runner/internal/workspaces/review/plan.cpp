/*
 * Decides which commands of a working copy are worth running as checks, and remembers their
 * results. Planning maps changed files to the module folders that own them, classifies each
 * module's commands, and keeps one command per kind and module, sorted by rank and cut to a limit.
 * For the memory, a fingerprint of a module's git state is hashed with the command and folder into
 * a key for the cache. The planning functions touch neither disk nor git; only the fingerprint
 * runs git, and the cache guards its map with its own mutex.
 */
#include "runner/internal/workspaces/review/plan.hpp"

#include <algorithm>
#include <set>

#include "platform/base/crypto.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/workspaces/review/rules.hpp"

namespace qvl::review {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kGitLimit = 30s;
constexpr size_t kCacheEntries = 256;
constexpr base::Duration kCacheAge = 24h;

// Compares the whole text, so "tsc --noEmit" is not "tsc"; such a command is recognised by its
// name instead.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Which kind is tried first matters more than which text matched: each kind
// is tried against the name and then the command before the next kind.
CheckKind kindOfEither(std::string_view name, std::string_view cmd) {
  struct Try {
    int rank;
    std::string_view label;
    bool (*test)(std::string_view);
  };
  // Must stay sorted by rank, because the first match is returned. "types" and "vet" share rank 1
  // but have separate labels, so a module can keep both.
  static constexpr Try tries[] = {
      {1, "types", [](std::string_view s) { return oneOf(s, {"typecheck", "tsc", "types"}); }},
      {1, "vet", [](std::string_view s) { return hasWord(s, "vet"); }},
      {2, "lint", [](std::string_view s) { return oneOf(s, {"lint", "eslint", "ruff"}); }},
      {3, "tests", [](std::string_view s) { return oneOf(s, {"test", "tests", "vitest", "pytest"}); }},
      {3, "tests", [](std::string_view s) { return hasWord(s, "test"); }},
      {4, "build", [](std::string_view s) { return s == "build"; }},
  };
  for (const auto& t : tries) {
    if (t.test(name) || t.test(cmd)) return {t.rank, std::string(t.label), true};
  }
  return {};
}

}  // namespace

CheckKind checkOf(std::string_view name, std::string_view cmd) {
  const std::string n = base::ToLower(base::TrimSpace(name));
  const std::string c = base::ToLower(base::TrimSpace(cmd));
  // Matched anywhere in the text and before any kind is tried, so a command with side effects is
  // not picked because it also mentions tests. The match is broad: "relationship-test" contains
  // "ship" and is left out too.
  for (std::string_view w : {"deploy", "publish", "release", "ship", "prod", "migrate"}) {
    if (base::Contains(n, w) || base::Contains(c, w)) return {};
  }
  return kindOfEither(n, c);
}

bool watches(std::string_view cmd) {
  const std::string c = base::ToLower(cmd);
  if (base::Contains(c, "--watch") || hasWord(c, "watch")) return true;
  // "-w" counts only when no word character follows: "tsc -w" watches, while "tsc -wx" and
  // "--write" do not.
  for (size_t at = c.find("-w"); at != std::string::npos; at = c.find("-w", at + 1)) {
    if (at + 2 == c.size() || !base::IsWordByte(c[at + 2])) return true;
  }
  return false;
}

std::string ownerOf(std::string_view path, const std::vector<std::string>& folders) {
  std::string best;
  for (const auto& f : folders) {
    if (f.empty()) continue;
    std::string_view d = f;
    if (base::HasSuffix(d, "/")) d.remove_suffix(1);
    // The slash test keeps "web" from owning "webxy/c", which shares only its first letters.
    const bool holds = path == f || (path.size() > d.size() && base::HasPrefix(path, d) && path[d.size()] == '/');
    // Returns the folder exactly as listed, with any slash at its end, because planHarness
    // compares it with Cwd by equality.
    if (holds && f.size() > best.size()) best = f;
  }
  return best;
}

// Works folder by folder, then orders all picks together before applying the limit, so what is
// dropped has the lowest priority over the whole plan and not just within one module.
Plan planHarness(const std::vector<std::string>& files, const std::vector<scriptruns::Runnable>& runnables, bool full,
                 int limit) {
  if (limit <= 0) limit = 6;
  std::vector<std::string> modules;
  for (const auto& r : runnables) {
    if (std::find(modules.begin(), modules.end(), r.Cwd) == modules.end()) modules.push_back(r.Cwd);
  }
  std::set<std::string> folders;
  if (full) {
    folders.insert(modules.begin(), modules.end());
  } else {
    // A file that no module holds adds "", the root, even when the root has no commands.
    for (const auto& f : files) folders.insert(ownerOf(f, modules));
  }
  Plan plan;
  for (const auto& folder : folders) {
    bool has_runnables = false;
    std::vector<std::pair<std::string, HarnessPick>> kept;  // label, pick
    for (const auto& r : runnables) {
      if (r.Cwd != folder) continue;
      has_runnables = true;
      if (watches(r.Cmd)) continue;
      const CheckKind k = checkOf(r.Name, r.Cmd);
      if (!k.check) continue;
      HarnessPick p{.Name = r.Name,
                    .Cmd = r.Cmd,
                    .Cwd = folder,
                    .Why = full ? "full sweep" : !folder.empty() ? "changes under " + folder : "changes outside any module",
                    .Rank = k.rank};
      auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& e) { return e.first == k.label; });
      if (it == kept.end()) {
        kept.emplace_back(k.label, std::move(p));
      } else if (p.Cmd.size() < it->second.Cmd.size()) {
        it->second = std::move(p);
      }
    }
    for (auto& [label, p] : kept) plan.picks.push_back(std::move(p));
    // A module without a usable check is reported, but the root only when it has commands of its
    // own; otherwise any stray file would list it.
    if (kept.empty() && (!folder.empty() || has_runnables)) {
      plan.uncovered.push_back(folder.empty() ? "(repo root)" : folder);
    }
  }
  std::sort(plan.picks.begin(), plan.picks.end(), [](const HarnessPick& a, const HarnessPick& b) {
    if (a.Rank != b.Rank) return a.Rank < b.Rank;
    if (a.Cwd != b.Cwd) return a.Cwd < b.Cwd;
    return a.Name < b.Name;
  });
  std::sort(plan.uncovered.begin(), plan.uncovered.end());
  if (plan.picks.size() > static_cast<size_t>(limit)) {
    plan.dropped.assign(plan.picks.begin() + limit, plan.picks.end());
    plan.picks.resize(static_cast<size_t>(limit));
  }
  return plan;
}

// Each status line has two state columns, a blank and then the path from offset 3. Deleted files
// must be left out because fingerprintOf passes the result to `git hash-object`, which fails on a
// file that is not there.
std::vector<std::string> dirtyPathsOf(std::string_view porcelain) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(porcelain, "\n")) {
    if (line.size() <= 3) continue;
    if (line[0] == 'D' || line[1] == 'D') continue;
    std::string path = base::TrimSpace(std::string_view(line).substr(3));
    if (const size_t arrow = path.find(" -> "); arrow != std::string::npos) path = path.substr(arrow + 4);
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

// The zero bytes keep the parts apart: without them command "a" in folder "b" would share a key
// with command "ab" in the root.
std::string cacheKey(std::string_view fingerprint, std::string_view cmd, std::string_view folder) {
  std::string data(fingerprint);
  data.push_back('\0');
  data += cmd;
  data.push_back('\0');
  data += folder;
  return base::Sha256Hex(data);
}

// Joins three views of the module, and any failing git call fails the whole, so no key is built
// from partial data. An empty module means no pathspec, hence the whole repository.
Result<std::string> fingerprintOf(const Context& ctx, const std::string& dir, std::string_view module) {
  const std::string m = base::TrimSpace(module);
  const auto scoped = [&](std::vector<std::string> args) {
    if (!m.empty()) {
      args.push_back("--");
      args.push_back(m);
    }
    return args;
  };
  gitrun::Text index = gitrun::gitOut(ctx, dir, kGitLimit, scoped({"ls-files", "-s"}));
  if (!index) return Fail(*index.error);
  // Listing every untracked file matters, since git would otherwise name only a new directory,
  // which cannot be hashed as a file.
  gitrun::Exec status = gitrun::gitExecEnv(ctx, dir, kGitLimit, {}, scoped({"status", "--porcelain", "--untracked-files=all"}));
  if (!status) return Fail(*status.error);
  std::string contents;
  // Status shows that a file is modified, not how. Without the hashes, a second edit of an already
  // dirty file would leave the fingerprint unchanged.
  if (auto paths = dirtyPathsOf(status.out); !paths.empty()) {
    std::vector<std::string> args{"hash-object", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    gitrun::Text hashes = gitrun::gitOut(ctx, dir, kGitLimit, args);
    if (!hashes) return Fail(*hashes.error);
    contents = hashes.text;
  }
  std::string data = index.text;
  data.push_back('\0');
  data += status.out;
  data.push_back('\0');
  data += contents;
  return base::Sha256Hex(data);
}

// Hands out a copy, so the caller can use it after the lock is released. An entry of exactly 24
// hours still counts; an older one is erased on the way.
std::optional<Cache::Entry> Cache::get(const std::string& key, base::Time now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (now.Sub(it->second.At) > kCacheAge) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void Cache::put(const std::string& key, int exit_code, std::vector<std::string> lines, base::Time now) {
  std::lock_guard lock(mu_);
  // The whole map is emptied rather than its oldest entry. The test comes before the insert, so
  // the map can hold 257 entries, and the next put leaves one.
  if (entries_.size() > kCacheEntries) entries_.clear();
  entries_[key] = Entry{.ExitCode = exit_code, .Lines = std::move(lines), .At = now};
}

size_t Cache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qvl::review
