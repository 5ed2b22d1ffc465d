// The journal file: an append-only file of JSON lines, one `Event` a line.
//
// Several processes write the same file (the runner, `qvl code`, the
// decision records, the MCP tools), each through its own `Store`. An append
// is one write of one whole line in append mode, then a full sync; a reader
// passes over any line that does not decode or is longer than 2 MiB, so one
// bad line never stops a read. Nothing here rewrites, compacts or rotates
// the file.
//
//   auto path = qvl::journal::DefaultPath();           // ~/.quorvel/journal.jsonl
//   auto store = qvl::journal::Open(*path);
//   if (auto ok = store->Append(ev); !ok) ...
//   auto notes = store->Fold({.Kind = "note", .Status = "open"});
//
// A follower reads what is new from where it stopped and sleeps between
// reads on the wake-up signal of this process's appends:
//
//   auto end = store->End();
//   for (;;) {
//     auto wake = store->Changed();             // take the signal first...
//     auto page = store->After(*end, query);    // ...then read, so no append is missed
//     if (!page) break;
//     send(page->Events);
//     *end = page->End;
//     if (!wake.Wait(ctx)) break;               // the context ended
//   }
//
// Other processes' appends do not fire this process's signal; a follower
// that must see them too reads again at its own pace.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/foundation/journal/event.hpp"
#include "runner/internal/foundation/oneshot/oneshot.hpp"

namespace qvl::journal {

// The longest line any read takes; longer lines are passed over.
inline constexpr size_t kMaxLine = size_t{2} << 20;
// The number of events a read returns when its query's Limit is 0 or less.
inline constexpr int kDefaultLimit = 500;

// The filter of the reads. An empty string matches everything; `Project`
// matches either `project` or `projectPath`; comparisons are byte for byte.
struct Query {
  std::string Project{};
  std::string Source{};
  std::string Kind{};
  std::string Status{};
  std::string Surface{};
  int Limit = 0;  // 0 or less means kDefaultLimit

  // True when `ev` passes every non-empty filter (the limit plays no part).
  [[nodiscard]] bool Matches(const Event& ev) const;
};

// An event as a follow read found it, with the offset just past its line
// feed.
struct Placed {
  journal::Event Event{};
  int64_t End = 0;
};

// What `After` found: the events, and the offset to continue from.
struct Page {
  std::vector<Placed> Events{};
  int64_t End = 0;
};

// A wake-up signal that fires once, for everybody who holds it. Cheap to
// copy; copies are the same signal. Only the store fires it.
class Signal : private oneshot::Signal {
 public:
  // A signal that has not fired.
  Signal() = default;

  // True once the signal has fired.
  using oneshot::Signal::Fired;
  // Waits until the signal fires (true) or `ctx` ends (false).
  using oneshot::Signal::Wait;

 private:
  friend class Store;
  using oneshot::Signal::Fire;
};

// Something that takes journal events: the plain `Store`, or the runner's
// `Mirrored` journal, which also copies them to the control plane.
class Appender {
 public:
  virtual ~Appender() = default;
  // Validates `ev` and appends it; see Store::Append.
  [[nodiscard]] virtual Result<> Append(const Event& ev) const = 0;
};

// The journal file at one path. Cheap to copy: copies share the lock of
// appends and whole-file reads and the wake-up signal. It keeps no file open
// between calls; every read reads the file afresh. Safe to use from any
// thread.
class Store : public Appender {
 public:
  // Validates `ev` (nothing is written when it breaks a rule, or when its
  // line would be longer than kMaxLine, which no read takes; the error
  // wraps ErrInvalid), then appends its line in one write in append mode,
  // creating the file with mode 0600, and syncs it to stable storage; then
  // fires the wake-up signal. When the file does not end in a line feed (a
  // writer died in the middle of a line), the line is preceded by one, so
  // only the torn line is lost. Appends of several processes are serialised
  // by a lock on the file.
  [[nodiscard]] Result<> Append(const Event& ev) const override;

  // The matching events in file order, the last `q.Limit` of them.
  [[nodiscard]] Result<std::vector<Event>> List(const Query& q) const;
  // The last line whose id equals `id` byte for byte; none when `id` is
  // blank or no line has it.
  [[nodiscard]] Result<std::optional<Event>> ByID(std::string_view id) const;
  // The journal folded by id (one entry per id, in order of first
  // appearance, holding its last version), then filtered on the last
  // versions, the last `q.Limit` of them.
  [[nodiscard]] Result<std::vector<Event>> Fold(const Query& q) const;

  // The matching events of the complete lines that begin at or after
  // `offset`, at most `q.Limit`, and the offset to continue from. A line
  // still missing its line feed is left for a later call. An offset inside
  // a line skips the rest of that line; one beyond the file's size (the
  // file was replaced) reads from the start. A negative offset decodes
  // nothing and walks the last 2 MiB to the end: see End. Takes no lock;
  // never returns a line whose line feed is not yet written.
  [[nodiscard]] Result<Page> After(int64_t offset, const Query& q) const;
  // The offset just past the last complete line.
  [[nodiscard]] Result<int64_t> End() const;
  // The signal that fires at the next successful append through this store
  // (or a copy of it).
  [[nodiscard]] Signal Changed() const;
  // The journal file's path.
  [[nodiscard]] const std::string& Path() const;

  struct Impl;

 private:
  friend Result<Store> Open(const std::string& path);
  explicit Store(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The default journal file: "journal.jsonl" in the folder ".quorvel" of the
// user's home folder; fails only when the home folder is unknown.
[[nodiscard]] Result<std::string> DefaultPath();

// A store for the journal at `path`. Creates the folder that holds it (and
// missing parents) with mode 0700; a failure reads "journal dir: <cause>".
// The file itself is neither created nor opened.
[[nodiscard]] Result<Store> Open(const std::string& path);

}  // namespace qvl::journal
