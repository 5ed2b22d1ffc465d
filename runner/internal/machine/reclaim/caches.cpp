// The toolchain caches: a short fixed list of folders under the home
// folder, each at one exact place, each filled again by its own tool.
#include <string>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"

namespace qvl::reclaim {
namespace {

// Makes the path relative to the home folder, as Library/Caches/<folder>; pathOf puts the home in
// front. The name is shown as the item's kind and may differ from the folder, as with cocoapods
// and CocoaPods.
CacheKind Known(std::string name, std::string_view folder, std::string restore) {
  return CacheKind{.Name = std::move(name), .Rel = base::Join("Library", "Caches", folder), .Restore = std::move(restore)};
}

}  // namespace

const std::vector<CacheKind>& knownCaches() {
  // Browser caches and profiles are not on this list and never will be.
  static const std::vector<CacheKind> kinds = {
      Known("go-build", "go-build", "go build fills it again (the first build after is slower)"),
      Known("golangci-lint", "golangci-lint", "golangci-lint fills it again on the next run"),
      Known("cargo-xwin", "cargo-xwin", "cargo xwin downloads the Windows headers again"),
      Known("cocoapods", "CocoaPods", "pod install downloads the pods again"),
      Known("typescript", "typescript", "the editor downloads the type packages again"),
      Known("electron-builder", "electron-builder", "electron-builder downloads its helpers again"),
      Known("react-native", "ReactNative", "the next build downloads the archives again"),
      Known("dotslash", "dotslash", "dotslash downloads the tool again on first use"),
      Known("homebrew", "Homebrew", "brew downloads the bottles again"),
  };
  return kinds;
}

// Resolves links in the home path so that every path built from it has one spelling. When that
// fails, Home is used as given.
std::string Caches::base() const {
  if (auto real = base::EvalSymlinks(Home)) return *real;
  return Home;
}

// A non-empty Kinds replaces the built-in list entirely; it does not add to it.
const std::vector<CacheKind>& Caches::kinds() const { return Kinds.empty() ? knownCaches() : Kinds; }

std::string Caches::pathOf(const CacheKind& k) const { return base::Join(base(), k.Rel); }

Result<std::shared_ptr<Caches>> LocalCaches() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  auto c = std::make_shared<Caches>();
  c->Home = *home;
  return c;
}

// Allows exactly the paths that pathOf gives for this object's kinds. Apply builds it again right
// before a removal.
cacheWall wallOf(const Caches& c) {
  cacheWall w;
  for (const auto& k : c.kinds()) w.allowed.insert(c.pathOf(k));
  return w;
}

// Judges one cache folder. An empty Keep at the end means it may be removed; any other text is the
// reason it stays, and the first failed check decides. Sizes are filled in before the quiet-time
// check, so a folder kept for recent use still reports them.
Item evaluateCache(const Caches& c, const CacheKind& k, const Options& opts, const std::vector<std::string>& open,
                   const std::optional<Error>& open_err) {
  Item it;
  it.Provider = "cache";
  it.Path = c.pathOf(k);
  it.Kind = k.Name;
  it.Restore = k.Restore;

  // Lstat does not follow a link, so a dangling link counts as present. Errors other than a
  // missing path go on to the checks below.
  if (auto info = base::Lstat(it.Path); !info && Is(info.error(), ErrNotExist)) {
    it.Keep = "not on this machine";
    return it;
  }
  const cacheWall w = wallOf(c);
  if (auto r = w.Check(it.Path); !r) {
    it.Keep = r.error().Message();
    return it;
  }
  auto sizes = measure(it.Path, w.deviceOf);
  if (!sizes) {
    it.Keep = sizes.error().Message();
    return it;
  }
  it.Bytes = sizes->first;
  it.Frees = sizes->second;
  auto touched = lastTouched(it.Path);
  if (!touched) {
    it.Keep = fmt::format("refused {}: cannot tell when it was last touched: {}", base::Quote(it.Path),
                          touched.error().Message());
    return it;
  }
  it.LastTouched = *touched;
  const base::Duration quiet = opts.idle();
  const base::Duration since = base::Time::Now().Sub(it.LastTouched);
  // With 7 days of quiet asked for, a folder touched 3 days ago stays and one touched exactly 7
  // days ago passes. A time in the future gives a negative age, so that folder stays too.
  if (since < quiet) {
    it.Keep = fmt::format("touched {} ago, offered after {} of quiet", roundDays(since), roundDays(quiet));
    return it;
  }
  // Without a list of open files nobody can tell whether the folder is in use, so the failure
  // counts as a reason to keep it.
  if (open_err) {
    it.Keep = fmt::format("refused {}: {}", base::Quote(it.Path), open_err->Message());
    return it;
  }
  if (auto held = busy(it.Path, open)) {
    it.Keep = fmt::format("in use: a process has {} open", *held);
    return it;
  }
  return it;
}

std::vector<Item> scanCaches(const Context& ctx, const Caches& c, const Options& opts) {
  // One listing of open files serves all kinds; a removal takes a new one through reevaluateCache.
  const OpenFiles open = openFilesNow(ctx);
  std::vector<Item> items;
  for (const auto& k : c.kinds()) {
    Item it = evaluateCache(c, k, opts, open.paths, open.err);
    // Matches the exact text set in evaluateCache, so the two must change together. Other kept
    // items stay in the list with their reason.
    if (it.Keep == "not on this machine") continue;
    items.push_back(std::move(it));
  }
  return items;
}

// Looks the path up among the known kinds and judges it afresh with a new listing of open files.
// The comparison is by exact text, so if the home folder resolves elsewhere since the scan, the
// old path is refused.
Item reevaluateCache(const Context& ctx, const Caches& c, const std::string& path, const Options& opts) {
  const OpenFiles open = openFilesNow(ctx);
  for (const auto& k : c.kinds()) {
    if (c.pathOf(k) == path) return evaluateCache(c, k, opts, open.paths, open.err);
  }
  Item it;
  it.Provider = "cache";
  it.Path = path;
  it.Keep = fmt::format("refused {}: not a cache this run knows", base::Quote(path));
  return it;
}

}  // namespace qvl::reclaim
