// Items, the scan of the named roots, and the judgment of one build folder.
#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/tree.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"

namespace qvl::reclaim {
namespace {

// The least quiet time idle() lets through, and the whole wait for a finished worktree in
// evaluate.
constexpr base::Duration kDay = std::chrono::hours(24);
constexpr size_t kEvaluators = 8;

}  // namespace

// The provider is tested first, so a cache that carries a restore text is still "cache", not
// "restorable".
std::string Item::Class() const {
  if (Provider == "cache") return "cache";
  if (!Restore.empty()) return "restorable";
  return "judgment";
}

std::string Item::Label() const {
  if (Provider == "ollama") return Kind == "server" ? "ollama" : "ollama model " + Ref;
  return Path;
}

base::Json ToJson(const Item& item) {
  base::Json::Object o;
  putThing(o, item);
  o.emplace_back("lastTouched", base::FormatRFC3339Nano(item.LastTouched.UTC()));
  o.emplace_back("restore", item.Restore);
  putIfSet(o, "note", item.Note);
  putIfSet(o, "keep", item.Keep);
  return base::Json(std::move(o));
}

// Zero stands for unset and gives 14 days. Anything else under a day, negative values included, is
// raised to a day: 2h becomes 24h, while 30 days stays as it is.
base::Duration Options::idle() const {
  if (OlderThan == base::Duration::zero()) return std::chrono::days(14);
  if (OlderThan < kDay) return kDay;
  return OlderThan;
}

// Rounds down, and changes unit at 48 hours: 47h59m reads "47h" and 71h reads "2d".
std::string roundDays(base::Duration d) {
  const int64_t hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (d >= std::chrono::hours(48)) return fmt::format("{}d", hours / 24);
  return fmt::format("{}h", hours);
}

// Gives the total size first, then the part that removal would free. Any failure drops both sums,
// so a partial total never reaches the caller.
Result<std::pair<int64_t, int64_t>> measure(const std::string& path, const DeviceLookup& device_of) {
  auto top = device_of(path);
  if (!top) return Fail(Wrapf(top.error(), "refused {}", base::Quote(path)));
  int64_t bytes = 0;
  int64_t frees = 0;
  auto walked = base::WalkNoFollow(path, [&](const base::WalkEntry& e) -> Result<base::WalkNext> {
    if (e.info.is_dir) {
      auto dev = device_of(e.path);
      // A device that cannot be read counts as a foreign one, so doubt refuses the folder too.
      if (!dev || *dev != *top) return Fail(Errorf("it holds a mount point at {}", e.path));
      return base::WalkNext::kContinue;
    }
    if (!e.info.is_regular) return base::WalkNext::kContinue;
    bytes += e.info.size;
    // Data with a second hard link outlives the removal of this name: a 4000 byte file with two
    // links adds 4000 to bytes and nothing to frees.
    if (e.info.nlink < 2) frees += e.info.size;
    return base::WalkNext::kContinue;
  });
  if (!walked) return Fail(Wrapf(walked.error(), "refused {}", base::Quote(path)));
  return std::pair{bytes, frees};
}

// The newest mtime among the folder, its direct entries and the regular files next to it, so an
// edit to a project file beside the folder counts as a touch. Entries that cannot be read are
// passed over, but an unreadable folder or parent is an error.
Result<base::Time> lastTouched(const std::string& path) {
  auto own = base::Lstat(path);
  if (!own) return Fail(own.error());
  base::Time latest = own->mtime;
  auto take = [&](const base::FileInfo& info) {
    if (info.mtime.After(latest)) latest = info.mtime;
  };
  auto inside = base::ReadDir(path);
  if (!inside) return Fail(inside.error());
  for (const auto& e : *inside) {
    if (auto info = base::Lstat(base::Join(path, e.name))) take(*info);
  }
  const std::string parent = base::Dir(path);
  auto beside = base::ReadDir(parent);
  if (!beside) return Fail(beside.error());
  for (const auto& e : *beside) {
    if (e.is_dir || e.is_symlink) continue;
    if (auto info = base::Lstat(base::Join(parent, e.name)); info && info->is_regular) take(*info);
  }
  return latest;
}

// Runs the checks in order and returns at the first objection, with its reason in Keep. An empty
// Keep at the end means the folder is offered. Sizes are set only once the guard and the measuring
// have passed, so an item refused there shows zero.
Item evaluate(const Context& ctx, const Guard& guard, const std::string& path, const Options& opts,
              const std::vector<std::string>& open, const std::optional<Error>& open_err) {
  Item it;
  it.Path = path;
  it.Kind = base::Base(path);
  if (const Kind* k = buildKind(it.Kind)) it.Restore = k->Restore;

  if (auto r = guard.Check(path); !r) {
    it.Keep = r.error().Message();
    return it;
  }
  auto sizes = measure(path, guard.deviceOf);
  if (!sizes) {
    it.Keep = sizes.error().Message();
    return it;
  }
  it.Bytes = sizes->first;
  it.Frees = sizes->second;
  if (auto r = gitJudge(ctx, path); !r) {
    it.Keep = r.error().Message();
    return it;
  }
  auto touched = lastTouched(path);
  if (!touched) {
    it.Keep = fmt::format("refused {}: cannot tell when it was last touched: {}", base::Quote(path),
                          touched.error().Message());
    return it;
  }
  it.LastTouched = *touched;
  auto pulse = repoPulse(ctx, path);
  if (!pulse) {
    it.Keep = fmt::format("refused {}: cannot tell when its repository last moved: {}", base::Quote(path),
                          pulse.error().Message());
    return it;
  }
  // The later time wins: a folder untouched for a month in a repository that moved yesterday is
  // one day old.
  if (pulse->After(it.LastTouched)) it.LastTouched = *pulse;

  base::Duration quiet = opts.idle();
  std::string under_test = path;
  // A finished worktree needs only a day of quiet, but the open-file test below then covers the
  // worktree's top, not just this folder.
  if (auto top = finishedWorktree(ctx, path)) {
    it.Note = "finished worktree: its branch is in the default branch and nothing is uncommitted";
    quiet = kDay;
    under_test = *top;
  }
  const base::Duration since = base::Time::Now().Sub(it.LastTouched);
  if (since < quiet) {
    it.Keep = fmt::format("touched {} ago, offered after {} of quiet", roundDays(since), roundDays(quiet));
    return it;
  }
  // Without a list of open files no use can be ruled out, so the folder stays.
  if (open_err) {
    it.Keep = fmt::format("refused {}: {}", base::Quote(path), open_err->Message());
    return it;
  }
  if (auto held = busy(under_test, open)) {
    it.Keep = fmt::format("in use: a process has {} open", *held);
    return it;
  }
  return it;
}

Result<std::vector<Item>> Scan(const Context& ctx, const Options& opts) {
  // Naming no source is an error; a source that holds nothing gives an empty list.
  if (opts.Roots.empty() && !opts.Ollama && !opts.Caches) {
    return Fail(Error("reclaim: nothing to look at: name folders, or ask for the models or the caches"));
  }
  // Models, then caches, one after another before the walk.
  std::vector<Item> sourced;
  if (opts.Ollama) sourced = scanOllama(ctx, *opts.Ollama, opts);
  if (opts.Caches) {
    for (auto& it : scanCaches(ctx, *opts.Caches, opts)) sourced.push_back(std::move(it));
  }
  std::vector<Item> items;
  if (!opts.Roots.empty()) {
    auto guard = NewGuard(opts.Roots);
    if (!guard) return Fail(guard.error());
    // Listed once and shared, so all folders are judged against the same snapshot.
    const OpenFiles open = openFilesNow(ctx);

    std::vector<std::string> found;
    std::set<std::string, std::less<>> seen;
    // The error callback answers Ok and the walk's result is dropped, so a root that fails partway
    // keeps what was found and does not fail the scan.
    for (const auto& root : guard->roots) {
      (void)base::WalkNoFollow(
          root,
          [&](const base::WalkEntry& e) -> Result<base::WalkNext> {
            // A root is never an item itself, even when its name is that of a build folder.
            if (e.path == root || !e.info.is_dir) return base::WalkNext::kContinue;
            const std::string name = base::Base(e.path);
            if (name == ".git") return base::WalkNext::kSkipDir;
            if (buildKind(name) == nullptr) return base::WalkNext::kContinue;
            // Overlapping roots can reach one folder twice; the set lets it in once. Skipping its
            // inside afterwards makes nested build folders part of the outer item.
            if (seen.insert(e.path).second) found.push_back(e.path);
            return base::WalkNext::kSkipDir;
          },
          [](const std::string&, const Error&) -> Result<> { return Ok(); });
    }

    // Sized before the jobs start: each writes only its own slot, so no lock is needed and the
    // order stays that of the walk.
    std::vector<Item> judged(found.size());
    {
      safego::Group evaluators(kEvaluators);
      for (size_t i = 0; i < found.size(); ++i) {
        evaluators.Go(ctx, "reclaim/evaluate", [&, i](const Context& c) -> Result<> {
          judged[i] = evaluate(c, *guard, found[i], opts, open.paths, open.err);
          return Ok();
        });
      }
      if (auto r = evaluators.Wait(); !r) return Fail(r.error());
    }
    items = std::move(judged);
  }
  for (auto& it : sourced) items.push_back(std::move(it));
  // Largest gain first. Ties keep their order: build folders, then models, then caches.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.Frees > b.Frees; });
  return items;
}

}  // namespace qvl::reclaim
