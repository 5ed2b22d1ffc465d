// The approval queue behind a human lane: a block that needs a person's
// yes or no is raised as a `Request`, and the lane's `Decide` call waits
// until the person answers from another task (`Answer`), the caller gives
// up, or forever; a request lapses after ten minutes (listed as "expired")
// and `Renew` reopens it. A persistent queue writes its open requests
// through to a small JSON file, so that after a restart the requests whose
// runs were lost are listed as "orphaned" until someone clears them.
//
//   auto path = execlanes::DefaultQueuePath("you");     // ~/.quorvel/approvals-you.json
//   auto q = execlanes::NewPersistentQueue(std::make_shared<execlanes::FileQueueStore>(*path),
//                                          [](const Error& e) { log("approval queue state: {}", e); });
//   // lane task:   auto d = q->Decide(ctx, {.lane = "you", .block = "b1", .subject = "ship it"});
//   // route task:  q->Pending();  q->Answer("1", true, "");  q->Renew("1");
//
// Every operation is safe from any number of threads; no lock is held
// while waiting, saving or calling a hook.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::execlanes {

// One approval request.
struct Request {
  std::string id{};       // the queue's sequence number in decimal, set by the queue
  std::string lane{};     // the human lane asked
  std::string who{};      // who decides, in words
  std::string block{};    // the block that needs the approval
  std::string class_{};   // JSON "class": the capability class of the need
  std::string subject{};  // what is to be approved
  bool orphaned = false;  // open when the runner last stopped; its run is gone
  int64_t level = 0;      // passed through unchanged
  std::string at{};       // RFC 3339, whole seconds, local offset
  std::string expiresAt{};
  std::string state{};    // listings only: "pending", "expired" or "orphaned"

  friend bool operator==(const Request&, const Request&) = default;
};

// A person's answer.
struct Decision {
  bool approved = false;
  std::string changes{};  // what the person wants changed

  friend bool operator==(const Decision&, const Decision&) = default;
};

// What a store keeps: the last sequence number used and the open requests
// (orphaned ones first, then the waiting ones).
struct QueueState {
  int64_t next = 0;
  std::vector<Request> open{};
};

[[nodiscard]] base::Json ToJSON(const Request& r);
[[nodiscard]] base::Json ToJSON(const Decision& d);
[[nodiscard]] base::Json ToJSON(const QueueState& s);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Request& r);
[[nodiscard]] Result<> FromJSON(const base::Json& v, QueueState& s);

// Reads a queue file's bytes (at most 16 MiB; an empty `open` may be
// null). The error is the reader's message.
[[nodiscard]] Result<QueueState> ParseQueueState(std::string_view data);

// Where a queue's state is kept.
class QueueStore {
 public:
  virtual ~QueueStore();
  [[nodiscard]] virtual Result<QueueState> Load() = 0;
  [[nodiscard]] virtual Result<> Save(const QueueState& state) = 0;
};

// A store on one file of compact JSON; loads and saves of one store are
// serialised. A missing file is the empty state; unreadable content fails
// with "approvals state at %s is unreadable: %w". A save creates the
// folder (0755), writes "<path>.tmp" (0600) and renames it over the path.
// It writes only what a load reads back: each subject is kept to its first
// 64 KiB, marked as cut, and a state still past 16 MiB is refused.
class FileQueueStore : public QueueStore {
 public:
  explicit FileQueueStore(std::string path) : path_(std::move(path)) {}
  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] Result<QueueState> Load() override;
  [[nodiscard]] Result<> Save(const QueueState& state) override;

 private:
  std::string path_;
  std::mutex mu_;
};

// The file of a named queue: "approvals-<name>.json" directly in the
// product home (~/.quorvel), the name cleaned to ASCII letters, digits,
// "-" and "_" (any other character, a multi-byte one counting once,
// becomes "-"; an empty result is "lane"). Fails only without a home.
[[nodiscard]] Result<std::string> DefaultQueuePath(std::string_view name);
// The same under a given home folder.
[[nodiscard]] std::string QueuePathIn(std::string_view home, std::string_view name);

// The decider a human lane asks.
class Decider {
 public:
  virtual ~Decider();
  // Raises `req` and waits for the person's decision or the end of `ctx`.
  [[nodiscard]] virtual Result<Decision> Decide(const Context& ctx, Request req) = 0;
};

// Called with a request and no decision when it is raised, and with the
// decision when an answer is delivered.
using Observer = std::function<void(const Request&, const Decision*)>;
// Receives load and save failures of a persistent queue.
using FailureHook = std::function<void(const Error&)>;
// The clock the queue stamps and judges expiry with.
using Clock = std::function<base::Time()>;

// How long a request stays pending before it is listed as expired.
inline constexpr base::Duration kRequestLifetime = std::chrono::minutes(10);

class Queue : public Decider {
 public:
  // A memory-only queue: it never loads or saves.
  explicit Queue(Clock clock = nullptr);
  ~Queue() override;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Replaces the observer hook.
  void Observe(Observer hook);

  [[nodiscard]] Result<Decision> Decide(const Context& ctx, Request req) override;
  // The orphaned requests (ids in numeric order), then the waiting ones in
  // the order raised, each with `state` filled.
  [[nodiscard]] std::vector<Request> Pending() const;
  // Stamps a waiting request again (at and expiresAt move to now).
  [[nodiscard]] Result<> Renew(std::string_view id);
  // Delivers the person's decision to the waiting `Decide` call.
  [[nodiscard]] Result<> Answer(std::string_view id, bool approved, std::string_view changes);
  // A number (never 0) that changes whenever the requests Pending lists
  // change: one raised, answered, given up or stamped again.
  [[nodiscard]] uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  friend std::shared_ptr<Queue> NewPersistentQueue(std::shared_ptr<QueueStore>, FailureHook, Clock);
  struct Waiter;

  void Stamp(Request& r) const;
  [[nodiscard]] bool Expired(const Request& r) const;
  void Persist();
  void Fails(const Error& err) const;

  Clock clock_;
  std::shared_ptr<QueueStore> store_;
  FailureHook on_failure_;

  mutable std::mutex mu_;
  int64_t next_ = 0;
  std::map<std::string, std::shared_ptr<Waiter>> waiting_;  // by id
  std::map<std::string, Request> orphaned_;                  // by id
  // Raised (under mu_) by every change of waiting_ and orphaned_.
  std::atomic<uint64_t> changes_{1};
  Observer observer_;
  // Snapshots are numbered under mu_; a save never overwrites a later one.
  uint64_t snapshot_gen_ = 0;
  std::mutex save_mu_;
  uint64_t saved_gen_ = 0;
};

// A queue that loads `store` (a failure goes to `on_failure` and the
// queue starts empty), turns every open request into an orphan, and
// writes its state through to the store on every change.
[[nodiscard]] std::shared_ptr<Queue> NewPersistentQueue(std::shared_ptr<QueueStore> store, FailureHook on_failure,
                                                        Clock clock = nullptr);

}  // namespace qvl::execlanes
