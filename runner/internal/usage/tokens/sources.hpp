// The usage sources: the journals in which agent programs, the runner and
// the local-model harness record the model calls made on this machine, and
// the reading of each journal line into a usage `Event`.
//
// Four sources, each bound to one home folder: Claude Code's session
// transcripts, Codex's session logs, the runner's usage ledger of background
// runs ("lane") and the local-model harness ledger ("local"). Only the keys
// named below are read from those files; everything else in them is theirs.
//
//   tokens::ClaudeCode cc(home);
//   auto files = cc.Files();                        // sorted, two levels deep
//   tokens::FileContext ctx;
//   auto off = tokens::readLines(files.Paths[0], 0, [&](std::string_view line) {
//     if (auto ev = cc.Parse(files.Paths[0], line, ctx)) use(*ev);
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/memory/tcc/tcc.hpp"

namespace qvl::tokens {

// Token counts come from other programs' files: their sums are held at the
// int64 bounds.
using base::SatAdd;

// One model call, or (read back from the index) one hourly group of calls.
struct Event {
  base::Time At;            // `at`: when the call ended
  std::string Agent;        // `agent`: "claude-code", "codex", "lane" or "local"
  std::string Payer;        // `payer`: "subscription", "api_key", "nobody" (or "resale")
  std::string Model;        // `model`, as the journal wrote it
  std::string Project;      // `project`
  std::string Session;      // `session`
  int64_t Input = 0;        // `input`: fresh input tokens
  int64_t CacheWrite = 0;   // `cacheWrite`
  int64_t CacheRead = 0;    // `cacheRead`
  int64_t Output = 0;       // `output`
  int64_t Calls = 0;        // `calls`, left out when 0; 0 counts as 1
  std::string Prompt;       // `prompt`, left out when empty

  // The four token counts added up.
  [[nodiscard]] int64_t Total() const { return SatAdd(SatAdd(Input, CacheWrite), SatAdd(CacheRead, Output)); }
  // How many calls the event stands for: `Calls`, at least 1.
  [[nodiscard]] int64_t CallCount() const { return Calls >= 1 ? Calls : 1; }
};

// The event as JSON, keys in field order.
[[nodiscard]] base::Json ToJSON(const Event& e);

// What earlier lines of one file said, for lines that do not repeat it.
// Every read of a file starts with a fresh one.
struct FileContext {
  std::string Model;
  std::string Project;
  std::string Session;
};

// A listed journal's size and modification time (Unix nanoseconds), taken
// by the walk through the folder it found the file in.
struct fileStamp {
  int64_t size = 0;
  int64_t modNs = 0;
};

// The journal files a source lists, and the error of the tree walk (when
// one happened) beside the files it still found.
struct Listing {
  std::vector<std::string> Paths;
  std::optional<Error> Err;
  // When the walk stat'ed the files itself: one per path, null for a file
  // that could not be stat'ed. Empty otherwise.
  std::vector<std::optional<fileStamp>> Stamps;
};

// What a walk keeps of one folder it listed: its modification and change
// times then (Unix nanoseconds) and the names it held. A folder's times
// change whenever an entry is added, removed or renamed in it, so while
// both are the same its names are too.
struct folderState {
  int64_t modNs = 0;
  int64_t changeNs = 0;
  std::vector<std::string> dirs;   // sub-folders (never links), sorted
  std::vector<std::string> files;  // `*.jsonl` entries that are neither folder nor link, sorted
};

// The folders a walk has listed, by path; `seen` collects the paths the
// last walks passed through, so folders no longer there can be forgotten.
struct folderCache {
  std::map<std::string, folderState> folders;
  std::set<std::string> seen;
  // The moment of the walk, Unix nanoseconds: a folder modified within
  // two seconds of it is not kept, since on a file system with coarse
  // timestamps a change later in the same tick would leave its time as is.
  int64_t nowNs = 0;
  // Set when a folder's entry was added, replaced or dropped.
  bool changed = false;
};

// One journal family.
class Source {
 public:
  virtual ~Source() = default;
  // The journal files that exist now, sorted.
  [[nodiscard]] virtual Listing Files() const = 0;
  // The source's name, also the `Agent` of its events.
  [[nodiscard]] virtual std::string Name() const = 0;
  // One line (with its newline) to an event; nullopt when the line records
  // no usage. Never fails: a bad line is just no event.
  [[nodiscard]] virtual std::optional<Event> Parse(std::string_view path, std::string_view line,
                                                   FileContext& ctx) const = 0;
  // The folder or file the source reads, shown in reports.
  [[nodiscard]] virtual std::string Root() const = 0;
  // `Files`, with the files stat'ed; a source that walks a tree lists again
  // only the folders `cache` does not hold unchanged.
  [[nodiscard]] virtual Listing filesCached(folderCache& cache) const {
    (void)cache;
    return Files();
  }
};

// A source whose lines name the model call they record, so that readers
// count a call written on several lines, or in several files, once.
class deduper {
 public:
  virtual ~deduper() = default;
  // The identity of the call the line records, "" when it has none.
  [[nodiscard]] virtual std::string dedupKey(std::string_view line) const = 0;
};

// Claude Code's session transcripts, `projects/<folder>/<session>.jsonl`.
struct ClaudeCode final : Source, deduper {
  std::string Home;
  // A Claude Code configuration folder; empty means `<Home>/.claude`.
  std::string Dir;

  ClaudeCode() = default;
  ClaudeCode(std::string home, std::string dir = "") : Home(std::move(home)), Dir(std::move(dir)) {}
  [[nodiscard]] Listing Files() const override;
  [[nodiscard]] std::string Name() const override { return "claude-code"; }
  [[nodiscard]] std::optional<Event> Parse(std::string_view path, std::string_view line,
                                           FileContext& ctx) const override;
  [[nodiscard]] std::string Root() const override;
  [[nodiscard]] Listing filesCached(folderCache& cache) const override;
  // `message.id`, else `uuid`; "" for a line that carries no usage.
  [[nodiscard]] std::string dedupKey(std::string_view line) const override;
};

// Codex's session logs, `sessions/YYYY/MM/DD/rollout-*.jsonl`.
struct Codex final : Source, deduper {
  std::string Home;

  Codex() = default;
  explicit Codex(std::string home) : Home(std::move(home)) {}
  [[nodiscard]] Listing Files() const override;
  [[nodiscard]] std::string Name() const override { return "codex"; }
  [[nodiscard]] std::optional<Event> Parse(std::string_view path, std::string_view line,
                                           FileContext& ctx) const override;
  [[nodiscard]] std::string Root() const override;
  [[nodiscard]] Listing filesCached(folderCache& cache) const override;
  // `payload.response_id`; "" for a line that is none of Codex's records.
  [[nodiscard]] std::string dedupKey(std::string_view line) const override;
};

// The runner's usage ledger of background runs, `~/.quorvel/usage.jsonl`.
struct Lanes final : Source, deduper {
  std::string Home;

  Lanes() = default;
  explicit Lanes(std::string home) : Home(std::move(home)) {}
  [[nodiscard]] Listing Files() const override;
  [[nodiscard]] std::string Name() const override { return "lane"; }
  [[nodiscard]] std::optional<Event> Parse(std::string_view path, std::string_view line,
                                           FileContext& ctx) const override;
  [[nodiscard]] std::string Root() const override;
  // The record's `id`.
  [[nodiscard]] std::string dedupKey(std::string_view line) const override;
};

// The local-model harness ledger, `~/.quorvel/harness/ledger.jsonl`, at its
// default place (a harness home moved by QVL_HARNESS_HOME is not followed).
struct Local final : Source {
  std::string Home;

  Local() = default;
  explicit Local(std::string home) : Home(std::move(home)) {}
  [[nodiscard]] Listing Files() const override;
  [[nodiscard]] std::string Name() const override { return "local"; }
  [[nodiscard]] std::optional<Event> Parse(std::string_view path, std::string_view line,
                                           FileContext& ctx) const override;
  [[nodiscard]] std::string Root() const override;
};

// Every `*.jsonl` (exact case) below `root`, entering folders at most
// `depth` levels below it (the root is level 0), sorted by bytes. Links are
// never followed nor collected, not even a root that is itself a link; a
// root that is missing or no folder gives nothing. An unreadable folder is
// skipped; the first such error comes back beside the files found.
[[nodiscard]] Listing globJSONL(const std::string& root, int depth);
// `globJSONL` with every file stat'ed through its folder's descriptor, and
// each folder's names taken from `cache` while its times are unchanged.
[[nodiscard]] Listing globJSONLCached(const std::string& root, int depth, folderCache& cache);

// The longest line `readLines` hands on; a longer one is consumed and passed
// over, so one runaway line cannot hold the process's memory.
inline constexpr size_t kMaxLine = size_t{64} << 20;

// Reads the complete lines of the file at `path` from byte `start`, each
// with its newline, through a 256 KiB buffer. Returns the offset after the
// last complete line: a last piece without a newline is left for when its
// writer finishes it. Opening or seeking failing returns `start` and the
// error. Only regular files are read; the open never blocks.
[[nodiscard]] std::pair<int64_t, std::optional<Error>> readLines(
    const std::string& path, int64_t start, const std::function<void(std::string_view)>& fn);

// How many journal files `readLines` has opened in this process: the index
// promises that an unchanged journal is never opened.
[[nodiscard]] int64_t JournalOpens();

// The project names of working folders: the name of the repository folder
// holding the path, else the path's own last element. Each answer is kept
// for the life of the object; lookups may come from any thread.
class ProjectNames {
 public:
  explicit ProjectNames(tcc::System sys) : sys_(std::move(sys)) {}
  // The project of working folder `path`; "(unknown)" for an empty one.
  // The walk up to the repository never probes inside a place the system
  // guards behind a consent prompt.
  [[nodiscard]] std::string Lookup(std::string_view path);

 private:
  tcc::System sys_;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> known_;
};

// `Lookup` of the process-wide names, on this machine's system.
[[nodiscard]] std::string projectFromPath(std::string_view path);

}  // namespace qvl::tokens
