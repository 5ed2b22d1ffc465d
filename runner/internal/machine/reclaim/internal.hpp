// The working parts of the reclaim library, shared by its files and its
// tests: the walls that a path must pass before it is measured or removed,
// the busy check, git's judgment, the measure, and the seams a test replaces
// (the open-files listing, the effective user id, the device lookup).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/machine/reclaim/reclaim.hpp"

namespace qvl::reclaim {

// "refused \"<path>\": <why>", the form of every refusal of a wall or a
// judgment, so that it can stand as the reason an item stays.
[[nodiscard]] Error refusal(const std::string& path, std::string_view why);
// "refused \"<path>\": <cause>", the cause kept inside.
[[nodiscard]] Error refusalOf(const std::string& path, const Error& cause);

// Adds `key` to a JSON object only when `v` is not empty.
void putIfSet(base::Json::Object& o, const char* key, const std::string& v);

// What an item and the receipt line of its removal both say of the thing,
// in the order both write it: provider, path, ref and digest when set,
// then kind, bytes and frees.
template <class T>
void putThing(base::Json::Object& o, const T& t) {
  putIfSet(o, "provider", t.Provider);
  putIfSet(o, "path", t.Path);
  putIfSet(o, "ref", t.Ref);
  putIfSet(o, "digest", t.Digest);
  o.emplace_back("kind", t.Kind);
  o.emplace_back("bytes", t.Bytes);
  o.emplace_back("frees", t.Frees);
}

// One build-folder kind: the manifests one of which must lie beside it,
// and how it comes back.
struct Kind {
  std::vector<std::string> Manifests{};
  std::string Restore{};
};

// The kind of a build folder by its own name, or null: only node_modules,
// target, .next and .turbo are ever build folders.
[[nodiscard]] const Kind* buildKind(std::string_view name);

// The device number of a path itself (links not followed).
using DeviceLookup = std::function<Result<uint64_t>(const std::string& path)>;
[[nodiscard]] Result<uint64_t> deviceOf(const std::string& path);

// What a path must pass before it is measured or removed.
class wall {
 public:
  virtual ~wall() = default;
  // None when the path passes; else the refusal ("refused \"...\": ...").
  [[nodiscard]] virtual Result<> Check(const std::string& path) const = 0;
};

// The wall of build folders: strictly inside one of the roots the person
// named, never through a link, never a mount point.
class Guard : public wall {
 public:
  // The accepted roots, resolved through links.
  std::vector<std::string> roots;
  // The device lookup; deviceOf unless a test puts another.
  DeviceLookup deviceOf = reclaim::deviceOf;

  [[nodiscard]] Result<> Check(const std::string& path) const override;
};

// The guard of `roots`, or the refusal of the first root that is not an
// absolute existing folder or is too wide ("/", the home folder or a folder
// above it).
[[nodiscard]] Result<Guard> NewGuard(const std::vector<std::string>& roots);

// The wall of the toolchain caches: exactly one of the allowed paths, no
// link, no mount point.
class cacheWall : public wall {
 public:
  std::set<std::string, std::less<>> allowed;
  DeviceLookup deviceOf = reclaim::deviceOf;

  [[nodiscard]] Result<> Check(const std::string& path) const override;
};

// True when one of `names` lies in `folder` as a regular file (a link
// there does not count).
[[nodiscard]] bool hasManifest(const std::string& folder, const std::vector<std::string>& names);

// The paths open in the user's processes, from lsof; replaceable.
using OpenFilesFn = std::function<Result<std::vector<std::string>>(const Context& ctx)>;
extern OpenFilesFn openFiles;
// The real listing: lsof -w -n -P -Fn -u <real uid>, 60 s.
[[nodiscard]] Result<std::vector<std::string>> listOpenFiles(const Context& ctx);
// What openFiles gave: the paths, or none and why there are none.
struct OpenFiles {
  std::vector<std::string> paths{};
  std::optional<Error> err{};
};
[[nodiscard]] OpenFiles openFilesNow(const Context& ctx);
// The paths of lsof's name fields ("n/...") in `out`.
[[nodiscard]] std::vector<std::string> parseLsof(std::string_view out);
// The first open path at or below `path`, if any.
[[nodiscard]] std::optional<std::string> busy(std::string_view path, const std::vector<std::string>& open);

// The effective user id `Apply` checks; replaceable.
extern std::function<uid_t()> effectiveUid;

// Git's output and the run's error: git --no-optional-locks -C dir args,
// 20 s, standard error dropped.
struct GitRun {
  std::string out;
  std::optional<Error> error;
  int exit_code = -1;
  // Git itself did not start (not found or not executable).
  bool not_started = false;
};
[[nodiscard]] GitRun runGit(const Context& ctx, const std::string& dir, const std::vector<std::string>& args);

// None when git agrees the build folder can go; else the keep reason.
[[nodiscard]] Result<> gitJudge(const Context& ctx, const std::string& path);
// The latest time the repository around the build folder moved.
[[nodiscard]] Result<base::Time> repoPulse(const Context& ctx, const std::string& path);
// The top-level folder of the finished linked worktree the build folder
// lies in: merged into the default branch, nothing uncommitted.
[[nodiscard]] std::optional<std::string> finishedWorktree(const Context& ctx, const std::string& path);
// The full name of the default branch, or "".
[[nodiscard]] std::string defaultBranch(const Context& ctx, const std::string& dir);

// Bytes and frees of the tree at `path`; refuses a tree that holds a mount
// point.
[[nodiscard]] Result<std::pair<int64_t, int64_t>> measure(const std::string& path, const DeviceLookup& device_of);
// The latest modification of the path, of its entries and of the regular
// files beside it.
[[nodiscard]] Result<base::Time> lastTouched(const std::string& path);

// The judged item of one build folder.
[[nodiscard]] Item evaluate(const Context& ctx, const Guard& guard, const std::string& path, const Options& opts,
                            const std::vector<std::string>& open, const std::optional<Error>& open_err);

// The run id of a cleanup started at `t`: 20250314T091502Z (UTC).
[[nodiscard]] std::string runID(base::Time t);

// A receipt line read back; nullopt for a line that is not a receipt.
[[nodiscard]] std::optional<Receipt> decodeReceipt(std::string_view line);

// The outcome of one removed model and one removed folder or cache.
[[nodiscard]] RestoreLine restoreModel(const Context& ctx, const Ollama* o, const Receipt& r);
[[nodiscard]] RestoreLine restoreDir(const Receipt& r);

// ---- Toolchain caches ----

// The wall whose allowed set is the path of every kind of `c`.
[[nodiscard]] cacheWall wallOf(const Caches& c);
// The cache items of a scan: every kind judged in list order, those not on
// this machine left out.
[[nodiscard]] std::vector<Item> scanCaches(const Context& ctx, const Caches& c, const Options& opts);
// The judgment of one kind.
[[nodiscard]] Item evaluateCache(const Caches& c, const CacheKind& k, const Options& opts,
                                 const std::vector<std::string>& open, const std::optional<Error>& open_err);
// The kind whose path is exactly `path`, judged again with a fresh listing.
[[nodiscard]] Item reevaluateCache(const Context& ctx, const Caches& c, const std::string& path, const Options& opts);

// ---- Ollama models ----

// One model of the server's list.
struct listedModel {
  std::string Name{};
  std::string Digest{};
  base::Time Modified{};
};

// An Ollama manifest's blobs: digest to size, each digest once, the config
// first.
using blobSet = std::vector<std::pair<std::string, int64_t>>;
// The blob set of a manifest's JSON text.
[[nodiscard]] Result<blobSet> parseManifest(std::string_view text);

// True for namespace/name:tag (namespace optional) without "..".
[[nodiscard]] bool plainName(std::string_view name);
// namespace/name/manifests/tag ("library" when no namespace); "" for a
// name that is not plain.
[[nodiscard]] std::string registryPath(std::string_view name);
// ModelsDir/manifests/<registry host>/namespace/name/tag.
[[nodiscard]] std::string manifestFile(const Ollama& o, std::string_view name);
// ModelsDir/blobs/<digest with its first ":" made "-">.
[[nodiscard]] std::string blobFile(const Ollama& o, std::string_view digest);
// How many manifests below ModelsDir/manifests own each digest.
[[nodiscard]] std::map<std::string, int, std::less<>> blobOwners(const Ollama& o);
// The latest finishedAt of the ledger for the name (or the name without
// ":latest"); the zero time when there is none.
[[nodiscard]] base::Time lastUsedInLedger(const std::string& ledger, std::string_view name);
// The last access of a file, when the system records one.
[[nodiscard]] std::optional<base::Time> accessTime(const std::string& path);

// The server's list of models.
[[nodiscard]] Result<std::vector<listedModel>> listModels(const Context& ctx, const Ollama& o);
// The names of the loaded models.
[[nodiscard]] Result<std::set<std::string, std::less<>>> loaded(const Context& ctx, const Ollama& o);
// The registry's manifest digest for `name`: nullopt when the registry does
// not have it (or the name is not plain).
[[nodiscard]] Result<std::optional<std::string>> registryDigest(const Context& ctx, const Ollama& o,
                                                                std::string_view name);

// The model items of a scan; a silent server gives the one server entry.
[[nodiscard]] std::vector<Item> scanOllama(const Context& ctx, const Ollama& o, const Options& opts);
// The judgment of one listed model.
[[nodiscard]] Item evaluateModel(const Context& ctx, const Ollama& o, const listedModel& m, const Options& opts,
                                 const Result<std::set<std::string, std::less<>>>& loaded_now,
                                 const std::map<std::string, int, std::less<>>& owners);
// The model `name` judged again from a fresh list.
[[nodiscard]] Item reevaluateModel(const Context& ctx, const Ollama& o, const std::string& name, const Options& opts);
// Asks the server to delete the model.
[[nodiscard]] Result<> removeModel(const Context& ctx, const Ollama& o, const std::string& name);
// Asks the server to pull the model; the digest it lists afterwards.
[[nodiscard]] Result<std::string> pull(const Context& ctx, const Ollama& o, const std::string& name);

// Reads the file at `path` line by line (each line at most `max_line`
// bytes), handing every line to `fn`. A missing file is ErrNotExist.
[[nodiscard]] Result<> eachLine(const std::string& path, size_t max_line,
                                const std::function<void(std::string_view line)>& fn);

// Checks `path` against `w` and removes it with everything below it.
[[nodiscard]] Result<> remove(const wall* w, const std::string& path);

}  // namespace qvl::reclaim
