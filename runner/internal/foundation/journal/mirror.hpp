// The runner's journal and its copy in the control plane's shared memory.
//
// The control plane keeps shared context as a tree: contexts hold groups,
// groups hold topics, topics hold sessions, sessions hold notes. The mirror
// files this machine under the context "Quorvel", its group "Машина", as one
// topic titled with the machine's name, with one session per run of the
// mirror; each event becomes one short note line in that session.
//
// Sending never delays or fails an append: `Send` puts the event in a queue
// of at most 64 and returns; when the queue is full the event is dropped
// with a log line. One background sender posts the notes, one request at a
// time, and never retries.
//
//   auto mirror = qvl::journal::NewMirror(qvlauth::ControlURL(), token, node_name,
//                                         {.logger = line_logger});  // null without a token
//   qvl::journal::Mirrored journal(*store, mirror);
//   (void)journal.Append(ev);  // appended, then queued for the control plane
//   ...
//   mirror->Close();           // the sender sends what is queued, then ends
//
// Its routes, settings and limits, for the person who runs it: docs/memory.md.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/journal/event.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::net {
class Client;
}

namespace qvl::journal {

// How many events may wait for the sender.
inline constexpr size_t kMirrorQueue = 64;
// The longest note title, in code points, before it is cut.
inline constexpr size_t kNoteTitleMax = 280;

// Receives one log line of the mirror (without its line feed).
using LineLogger = std::function<void(std::string_view line)>;
// Starts a named background task; the task gets a context of the starter's
// choosing. The runner passes its panic-safe starter here.
using Starter = std::function<void(std::string name, std::function<void(const Context&)> task)>;

// The name under which the sender is started.
inline constexpr std::string_view kSenderName = "journal/mirror";

struct MirrorOptions {
  // Where the mirror's lines go; null writes to standard error with the
  // prefix "journal-mirror: " and the local date and time.
  LineLogger logger{};
  // The HTTP client; null uses a client of the mirror's own.
  std::shared_ptr<const net::Client> client{};
  // The time limit of each request to the control plane.
  base::Duration timeout = std::chrono::seconds(10);
  // Starts the sender; null runs it on a std::jthread that the mirror owns
  // and joins when destroyed. The sender ends when the mirror is closed and
  // its queue is empty, whatever the task's context does.
  Starter start{};
};

// A copy of the runner's journal in the control plane. Safe to use from
// any thread.
class Mirror {
 public:
  // Closes the mirror; with the default sender thread, waits for it to
  // send what was queued (each request is bounded by the time limit).
  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  // Queues a copy of `ev` without waiting. A full queue drops it and logs
  // "queue full, dropping <source>/<kind>"; after Close it is dropped.
  void Send(const Event& ev);
  // Closes the queue, once; later calls do nothing. The sender still sends
  // the events already queued and then ends.
  void Close();

  // "runner/" and the machine's name: the author of the notes.
  [[nodiscard]] const std::string& AuthorID() const;

  struct State;

 private:
  friend std::shared_ptr<Mirror> NewMirror(std::string_view, std::string_view, std::string_view, MirrorOptions);
  explicit Mirror(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

// A mirror to the control plane at `base_url` (trailing "/" cut) with the
// service token `token` (sent as a bearer token), filing the notes under
// `name` (trimmed; the host name when empty, "this machine" when even that
// is unknown). Null when the token or the base address is blank: then
// nothing is mirrored. Starts the sender.
[[nodiscard]] std::shared_ptr<Mirror> NewMirror(std::string_view base_url, std::string_view token,
                                                std::string_view name, MirrorOptions opts = {});

// The note line of an event: its label ("заметка" for a note, "сессия" for
// a session, "починка" for a fix, else the kind), its source when that
// differs from the kind, and its project, joined with " · "; then ": " and
// the trimmed title, its secrets masked, then cut to 279 code points and
// "…" when longer than 280.
// The head alone when the title is blank.
[[nodiscard]] std::string NoteLine(const Event& ev);

// The runner's journal: a store and, optionally, a mirror. Every operation
// is the store's; only Append also hands the event to the mirror. Cheap to
// copy; copies share the store and the mirror.
class Mirrored : public Appender {
 public:
  // `mirror` may be null: the journal then works locally only.
  explicit Mirrored(Store store, std::shared_ptr<Mirror> mirror = nullptr);

  // The store's Append; when it succeeds and there is a mirror, a copy of
  // `ev` is sent to it (never waiting, never failing). The store's error is
  // returned unchanged and nothing is sent then.
  [[nodiscard]] Result<> Append(const Event& ev) const override;

  [[nodiscard]] Result<std::vector<Event>> List(const Query& q) const { return store_.List(q); }
  [[nodiscard]] Result<std::optional<Event>> ByID(std::string_view id) const { return store_.ByID(id); }
  [[nodiscard]] Result<std::vector<Event>> Fold(const Query& q) const { return store_.Fold(q); }
  [[nodiscard]] Result<Page> After(int64_t offset, const Query& q) const { return store_.After(offset, q); }
  [[nodiscard]] Result<int64_t> End() const { return store_.End(); }
  [[nodiscard]] Signal Changed() const { return store_.Changed(); }
  [[nodiscard]] const std::string& Path() const { return store_.Path(); }

  // The store underneath.
  [[nodiscard]] const Store& store() const { return store_; }
  // The mirror, or null.
  [[nodiscard]] const std::shared_ptr<Mirror>& mirror() const { return mirror_; }

 private:
  Store store_;
  std::shared_ptr<Mirror> mirror_;
};

}  // namespace qvl::journal
