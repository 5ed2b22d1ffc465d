// Disk reclaim: what on this disk can go, how much room that gives back,
// and why the rest stays; then the removal of what can go, each one
// recorded in a receipt before it happens.
//
// Only the sources the caller names are looked at: build folders
// (node_modules, target, .next, .turbo) inside the project folders in
// `Options::Roots`; nothing is found by walking the disk at large. A build
// folder may go only when it lies strictly inside a root, is no link and no
// mount point, has its project manifest beside it, git says it is ignored
// and holds nothing tracked or changed, it and its repository have been
// quiet long enough, and no process of the user holds a file inside it.
//
//   reclaim::Options opts;
//   opts.Roots = {"/home/me/code"};
//   opts.ReceiptPath = reclaim::defaultReceiptPath().value_or("");
//   auto items = reclaim::Scan(ctx, opts);          // never removes anything
//   if (!items) return Fail(items.error());
//   reclaim::Applied done = reclaim::Apply(ctx, *items, opts);
//   for (const auto& s : done.skips) std::cout << s.Label << ": " << s.Why << "\n";
//
// `Apply` judges every item again at the last moment, appends its receipt
// line (synced) before removing it, and refuses to run as the superuser.
// The models of the local Ollama server (`LocalOllama`) and the toolchain
// caches of the home folder (`LocalCaches`) are looked at only when
// `Options` carries their readers; a model or cache item handed to `Apply`
// without its reader stays with "this run was not asked to look there".
//
// Its routes, settings and limits, for the person who runs it: docs/machine.md.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"

namespace qvl::reclaim {

// One toolchain cache: its kind name (the item's `Kind`), its place
// relative to the home folder, and how it comes back.
struct CacheKind {
  std::string Name{};
  std::string Rel{};
  std::string Restore{};
};

// The toolchain caches of one home folder. Each lies at exactly one place;
// nothing is found by walking, so a path not on the list cannot be reached.
class Caches {
 public:
  // The home folder.
  std::string Home{};
  // Empty: the built-in list (knownCaches).
  std::vector<CacheKind> Kinds{};

  // `Home` resolved through links, or `Home` itself when that fails.
  [[nodiscard]] std::string base() const;
  // `Kinds`, or the built-in list when it is empty.
  [[nodiscard]] const std::vector<CacheKind>& kinds() const;
  // The cache path of one kind: base() joined with its Rel.
  [[nodiscard]] std::string pathOf(const CacheKind& k) const;
};

// The built-in list, in table order: go-build, golangci-lint, cargo-xwin,
// cocoapods, typescript, electron-builder, react-native, dotslash, homebrew,
// each inside Library/Caches of the home folder.
[[nodiscard]] const std::vector<CacheKind>& knownCaches();

// The caches of the user's home folder with the built-in list.
[[nodiscard]] Result<std::shared_ptr<Caches>> LocalCaches();

// The client of the local Ollama server. A model is offered only when a
// pull gives back exactly what is removed: a plain registry name, the
// manifest on disk is the one listed, and the public registry serves that
// very manifest. Removal and pull go through the server's API; Ollama's
// files are only read, never written.
class Ollama {
 public:
  // http://<loopback>:<port> of the local server.
  std::string API{};
  // The public registry's base address.
  std::string Registry{};
  // Ollama's model folder.
  std::string ModelsDir{};
  // The runner's usage ledger, read for the last use of a model.
  std::string LedgerPath{};
  // Every request is bounded by its own deadline (at most 30 s), except a
  // pull, which has none.
  net::Client Client{};
};

// The public registry and the folder under manifests/ named after its host.
inline constexpr std::string_view kOllamaRegistry = "https://registry.ollama.ai";
inline constexpr std::string_view kOllamaRegistryHost = "registry.ollama.ai";

// The client for this machine: OLLAMA_HOST (which must name this machine),
// OLLAMA_MODELS or ~/.ollama/models, ~/.quorvel/usage.jsonl.
[[nodiscard]] Result<std::shared_ptr<Ollama>> LocalOllama();

// The base address for the value of OLLAMA_HOST: empty gives
// http://127.0.0.1:11434; a host other than a loopback address (localhost
// and 0.0.0.0 count as 127.0.0.1) is refused.
[[nodiscard]] Result<std::string> localAPI(std::string_view value);

// One thing that occupies the disk: a build folder, a cache or a model.
struct Item {
  // "" for a build folder, "cache" for a toolchain cache, "ollama" for a
  // model or the Ollama server entry.
  std::string Provider{};
  // The absolute path of a build folder or cache; "" for Ollama entries.
  std::string Path{};
  // A model's name as Ollama lists it; "ollama" for the server entry.
  std::string Ref{};
  // A model's digest as Ollama lists it.
  std::string Digest{};
  // The build folder's own name (node_modules, target, .next, .turbo), a
  // cache kind, "model" or "server".
  std::string Kind{};
  // Apparent size: the sum of the sizes of the regular files inside.
  int64_t Bytes = 0;
  // What a removal would really give back: files with a single link.
  int64_t Frees = 0;
  // The latest sign of activity found; the zero time when the item was
  // refused before any time was read.
  base::Time LastTouched{};
  // How it comes back after removal: a sentence or a command.
  std::string Restore{};
  // A remark (today only the finished-worktree note).
  std::string Note{};
  // Why it stays; empty means it can go.
  std::string Keep{};

  // "cache", "restorable" or "judgment".
  [[nodiscard]] std::string Class() const;
  // The name of the item in every message: its path, "ollama" or
  // "ollama model <ref>".
  [[nodiscard]] std::string Label() const;
};

// The item as the command's JSON output and the receipts write it (empty
// optional keys left out).
[[nodiscard]] base::Json ToJson(const Item& item);

// The input of a scan and of the removal that follows it.
struct Options {
  // Project folders, or folders of projects, to look inside; absolute.
  std::vector<std::string> Roots{};
  // How long something must have been quiet before it is offered (see idle).
  base::Duration OlderThan{0};
  // Where `Apply` records removals; a scan does not use it.
  std::string ReceiptPath{};
  // Absent: models are not looked at.
  std::shared_ptr<reclaim::Ollama> Ollama{};
  // Absent: caches are not looked at.
  std::shared_ptr<reclaim::Caches> Caches{};

  // The quiet time: 14 days for zero, one day for anything below one day
  // (negative included), else OlderThan. Nothing touched within the last
  // day is ever offered.
  [[nodiscard]] base::Duration idle() const;
};

// Every item of the named sources, those that can go and those that stay,
// largest `Frees` first (ties keep discovery order). Fails only when there
// is nothing to look at or a root is refused; anything wrong with one item
// becomes that item's `Keep`.
[[nodiscard]] Result<std::vector<Item>> Scan(const Context& ctx, const Options& opts);

// An item that was not removed, and why.
struct Skip {
  std::string Label{};
  std::string Why{};
};

// What `Apply` did: the items removed (as judged at the last moment), the
// skips, and the error that stopped it (absent when it ran to the end).
struct Applied {
  std::vector<Item> removed{};
  std::vector<Skip> skips{};
  std::optional<Error> error{};
};

// Removes what a scan offered. Refuses as the superuser and without a
// receipt path; judges each offered item again from the disk, appends its
// receipt line and then removes it; a failed removal gets a second line
// with `failed`. When a receipt line cannot be written nothing more is
// removed. Items with a `Keep` are skipped with it, unjudged.
[[nodiscard]] Applied Apply(const Context& ctx, const std::vector<Item>& items, const Options& opts);

// What `CleanCache` did: the caches removed, the skips, every item that was
// not offered (build folders, models, caches that stay), and the error.
struct Cleaned {
  std::vector<Item> removed{};
  std::vector<Skip> skips{};
  std::vector<Item> left{};
  std::optional<Error> error{};
};

// Scans with `opts` and removes only the items of class cache that can go
// (each judged again and recorded as `Apply` does). A build folder or a
// model is never removed here, whatever `opts` names.
[[nodiscard]] Cleaned CleanCache(const Context& ctx, const Options& opts);

// One line of the receipt file.
struct Receipt {
  // The cleanup this line belongs to (UTC start of Apply, 20250314T091502Z).
  std::string Run{};
  // When the line was written.
  base::Time At{};
  std::string Provider{};
  std::string Path{};
  std::string Ref{};
  std::string Digest{};
  std::string Kind{};
  int64_t Bytes = 0;
  int64_t Frees = 0;
  std::string Restore{};
  // Only on the second line of a removal that failed: the error's text.
  std::string Failed{};

  // "ollama model <ref>" for a model, else the path.
  [[nodiscard]] std::string Label() const;
};

// The receipt as one JSON line (no newline).
[[nodiscard]] std::string EncodeReceipt(const Receipt& r);

// One recorded cleanup: the lines of one run id, failed removals left out.
struct Cleanup {
  std::string ID{};
  // The `at` of the run's first line in the file.
  base::Time At{};
  std::vector<Receipt> Receipts{};
};

// The cleanups of the receipt file, newest first; a missing file has none.
// Lines that are not receipts are passed over.
[[nodiscard]] Result<std::vector<Cleanup>> Runs(const std::string& receipt_path);

// The outcome of restoring one receipt.
struct RestoreLine {
  std::string Label{};
  std::string Outcome{};
  // Nothing is wrong.
  bool OK = false;
  // The person has to act (a folder that is not back yet).
  bool Manual = false;
};

// Restores the cleanup `id` ("last" for the newest): pulls every removed
// model back and checks its digest, and names the recipe of every folder
// that is not back. Only receipts whose label holds `only` (when not empty)
// are restored. It never runs an installer or a build.
[[nodiscard]] Result<std::vector<RestoreLine>> Restore(const Context& ctx, const std::string& id,
                                                       const std::string& only, const Options& opts);

// One alert of the free-space watch.
struct Alert {
  std::string volume{};
  base::Time at{};
  int64_t free = 0;
  int64_t total = 0;
  // Bytes known to be reclaimable, as the caller passed them.
  int64_t reclaimable = 0;
  // Days of free space left at the current rate; zero when no rate is known.
  double days = 0;
  std::string reason{};
  // Always "qvl disk clean".
  std::string command{};

  // The alert as one sentence.
  [[nodiscard]] std::string Message() const;
};

// The alert as JSON, every key present.
[[nodiscard]] base::Json ToJson(const Alert& a);

// Free and total bytes of the volume holding `path`.
struct Space {
  int64_t free = 0;
  int64_t total = 0;
};
[[nodiscard]] Result<Space> volumeSpace(const std::string& path);

// The volume the watch and the machine tools measure: the data volume on
// macOS, the root file system elsewhere.
[[nodiscard]] std::string dataVolume();

// The alerts of one look of the watch, and its error.
struct Look {
  std::vector<Alert> alerts{};
  std::optional<Error> error{};
};

// The least time between the oldest sample of the window and a look for
// the watch to name a rate: before it, only the free-space floor alerts.
inline constexpr base::Duration kMinRateSpan = std::chrono::hours(6);

// Whether this machine is about to run out of room. One look costs one
// statistics call per volume and scans nothing; every look leaves a sample
// in the history, which gives the rate (once the samples span
// kMinRateSpan) and remembers the alerts already given.
struct Watch {
  // The history file; empty: nothing is recorded.
  std::string HistoryPath{};
  std::vector<std::string> Volumes{};
  // How far back samples count for the rate; 14 days when zero.
  base::Duration Window{0};
  // Alert when the free space lasts less than this; 7 days when zero.
  base::Duration Runway{0};
  // Alert when less than this share is free; 0.1 when zero.
  double FreeFloor = 0;
  // The least time between two alerts of a volume unless free space fell
  // by a quarter; one day when zero.
  base::Duration Repeat{0};
  // Replaceable for tests: volumeSpace and the UTC clock when absent.
  std::function<Result<Space>(const std::string&)> statfs{};
  std::function<base::Time()> now{};

  // One look; `reclaimable` is what the caller knows can be given back.
  // The alerts come back also when only recording them failed.
  [[nodiscard]] Look Tick(int64_t reclaimable) const;
};

// The watch over dataVolume() with ~/.quorvel/reclaim/space.jsonl.
[[nodiscard]] Result<Watch> LocalWatch();

// ~/.quorvel/reclaim/receipts.jsonl, or the error of finding the home folder.
[[nodiscard]] Result<std::string> defaultReceiptPath();

// `qvl disk` with the words after "disk": 0 on success, 1 on a failure, 2 on
// a usage error.
[[nodiscard]] int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// `qvl disk restore` with the words after "restore".
[[nodiscard]] int runRestore(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The report of scanned items, in their order.
void report(std::ostream& out, const std::vector<Item>& items);

// Where the command gets its receipt path, Ollama client, caches and watch;
// replaceable (tests put their own).
extern std::function<Result<std::string>()> receiptPathFn;
extern std::function<Result<std::shared_ptr<Ollama>>()> localOllamaFn;
extern std::function<Result<std::shared_ptr<Caches>>()> localCachesFn;
extern std::function<Result<Watch>()> localWatchFn;

// A quiet time for people: whole days from 48 hours up ("14d"), else whole
// hours ("47h").
[[nodiscard]] std::string roundDays(base::Duration d);

}  // namespace qvl::reclaim
