/*
 * Puts approval requests before a person, blocks the raising thread until an answer or the end of
 * its context, and mirrors the open requests to a JSON file. Decide puts a shared waiter into a
 * map and sleeps on its condition variable; Answer, on another thread, takes the waiter out,
 * leaves the decision in it and wakes the sleeper. One mutex guards the maps and the decisions.
 * Persist takes it for a snapshot, so callers release it first, and the save runs under a second
 * mutex. Loading turns stored requests into orphans, which have no thread left to wake.
 */
#include "runner/internal/flows/execlanes/queue.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"

namespace qvl::execlanes {
namespace {

// Load, ParseQueueState and Save share this limit. Subjects are cut at 64 KiB, so 256 full ones
// (256 × 64 KiB = 16 MiB) fill it before any other field is counted.
constexpr size_t kMaxStateBytes = size_t{16} << 20;
// The most of a subject the file keeps: what stays open across a restart is
// shown so a person can tell which run it was, not read in full.
constexpr size_t kMaxStoredSubject = size_t{64} << 10;

// `subject` cut to the stored size on a character boundary, saying so.
std::string StoredSubject(const std::string& subject) {
  if (subject.size() <= kMaxStoredSubject) return subject;
  // subject[end] is the first byte left out. If a two-byte character sits at 65535 and 65536, the
  // byte at 65536 is a continuation byte, so `end` drops to 65535 and the character is left out
  // whole.
  size_t end = kMaxStoredSubject;
  // Back off continuation bytes so the kept part stays whole characters.
  while (end > 0 && (static_cast<unsigned char>(subject[end]) & 0xC0) == 0x80) --end;
  return subject.substr(0, end) + fmt::format(" [cut: {} bytes in all]", subject.size());
}

// Numeric ids compare as numbers, others as text.
bool IdLess(const std::string& a, const std::string& b) {
  auto na = base::ParseInt(a, 10);
  auto nb = base::ParseInt(b, 10);
  // "9" sorts before "10" here, where a text comparison would put "10" first.
  if (na && nb) return *na < *nb;
  return a < b;
}

std::string OrphanError(std::string_view id) {
  return fmt::format("the run behind approval {} did not survive a runner restart — start it again", base::Quote(id));
}

}  // namespace

constexpr auto kRequestFields =
    base::JsonFields(base::Key("id", &Request::id), base::Key("lane", &Request::lane), base::Key("who", &Request::who),
                     base::Key("block", &Request::block), base::Key("class", &Request::class_),
                     base::Key("subject", &Request::subject), base::OmitEmpty("orphaned", &Request::orphaned),
                     base::Key("level", &Request::level), base::OmitEmpty("at", &Request::at),
                     base::OmitEmpty("expiresAt", &Request::expiresAt), base::OmitEmpty("state", &Request::state));
base::Json ToJSON(const Request& r) { return base::EncodeFields(r, kRequestFields); }

constexpr auto kDecisionFields =
    base::JsonFields(base::Key("approved", &Decision::approved), base::OmitEmpty("changes", &Decision::changes));
base::Json ToJSON(const Decision& d) { return base::EncodeFields(d, kDecisionFields); }

base::Json ToJSON(const QueueState& s) {
  base::Json o = base::Json::object();
  o["next"] = s.next;
  base::Json open = base::Json::array();
  for (const Request& r : s.open) open.push_back(ToJSON(r));
  o["open"] = std::move(open);
  return o;
}

// A field added to Request needs an entry here and in kRequestFields, or it is lost across a
// restart.
Result<> FromJSON(const base::Json& v, Request& r) {
  base::ObjectMapper m(v, "Request");
  m.Map("id", r.id).Map("lane", r.lane).Map("who", r.who).Map("block", r.block).Map("class", r.class_);
  m.Map("subject", r.subject).Map("orphaned", r.orphaned).Map("level", r.level).Map("at", r.at);
  m.Map("expiresAt", r.expiresAt).Map("state", r.state);
  return m.Done();
}

constexpr auto kQueueStateFields =
    base::JsonFields(base::Key("next", &QueueState::next), base::Key("open", &QueueState::open));
Result<> FromJSON(const base::Json& v, QueueState& s) {
  return base::DecodeFields(v, s, "QueueState", kQueueStateFields);
}

Result<QueueState> ParseQueueState(std::string_view data) {
  if (data.size() > kMaxStateBytes) return Fail(Error("json: input too large", ErrTooLarge));
  auto doc = base::Unmarshal(data);
  if (!doc) return Fail(doc.error());
  QueueState s;
  if (auto r = FromJSON(*doc, s); !r) return Fail(r.error());
  return s;
}

QueueStore::~QueueStore() = default;
Decider::~Decider() = default;

Result<QueueState> FileQueueStore::Load() {
  // The mutex belongs to this object. Another store on the same path is not held off by it and
  // sees whole files because a save replaces the file in one rename.
  std::lock_guard lock(mu_);
  auto data = base::ReadFileLimit(path_, kMaxStateBytes);
  if (!data) {
    // Any other read error is passed on, so that a file which cannot be read is not taken for an
    // empty queue.
    if (Is(data.error(), ErrNotExist)) return QueueState{};
    return Fail(data.error());
  }
  auto state = ParseQueueState(*data);
  if (!state) return Fail(Errorf("approvals state at {} is unreadable: {}", path_, state.error().Message()));
  return state;
}

Result<> FileQueueStore::Save(const QueueState& state) {
  // Never write what Load would refuse: long subjects are kept cut, and a
  // state still past the limit is not written, so the file there stays
  // readable.
  QueueState kept = state;
  // Only the copy is cut; the waiting request in memory keeps its full subject for listings.
  for (Request& r : kept.open) r.subject = StoredSubject(r.subject);
  const std::string data = base::Marshal(ToJSON(kept));
  if (data.size() > kMaxStateBytes) {
    return Failf("approvals state at {} would be {} bytes, more than the {} it is read back at; not written", path_,
                 data.size(), kMaxStateBytes);
  }
  std::lock_guard lock(mu_);
  if (auto r = base::MkdirAll(base::Dir(path_), 0755); !r) return Fail(r.error());
  return base::WriteFileAtomic(path_, data, 0600);
}

std::string QueuePathIn(std::string_view home, std::string_view name) {
  std::string clean;
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
      clean.push_back(keep ? static_cast<char>(c) : '-');
      ++i;
      continue;
    }
    auto [rune, size] = base::DecodeRune(name.substr(i));
    (void)rune;
    clean.push_back('-');
    // Steps over the whole character, and by at least one byte, so the loop ends even if the
    // decoder reports a size of 0.
    i += std::max<size_t>(size, 1);
  }
  if (clean.empty()) clean = "lane";
  return base::Join(homedir::ProductHome(home), fmt::format("approvals-{}.json", clean));
}

Result<std::string> DefaultQueuePath(std::string_view name) {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return QueuePathIn(*home, name);
}

// One raised request and the meeting point of its decider and its answer.
struct Queue::Waiter {
  // The number in req.id kept as an integer, because waiting_ is ordered by text and would list
  // "10" before "2".
  uint64_t seq = 0;
  Request req;
  std::optional<Decision> decision;  // set by Answer under the queue's lock
  bool gone = false;                 // set by Decide when it stops waiting
  std::condition_variable cv;
};

// An empty `clock`, which the default argument gives, falls back to the current time, so clock_ is
// called without a check.
Queue::Queue(Clock clock) : clock_(clock ? std::move(clock) : Clock([] { return base::Time::Now(); })) {}

Queue::~Queue() = default;

void Queue::Observe(Observer hook) {
  std::lock_guard lock(mu_);
  observer_ = std::move(hook);
}

void Queue::Stamp(Request& r) const {
  const base::Time now = clock_().Local();
  r.at = base::FormatRFC3339(now);
  r.expiresAt = base::FormatRFC3339(now.Add(kRequestLifetime));
}

bool Queue::Expired(const Request& r) const {
  // A request with no expiry, or one that does not parse, counts as open and can still be
  // answered.
  if (r.expiresAt.empty()) return false;
  auto t = base::ParseRFC3339(r.expiresAt);
  if (!t) return false;
  return !clock_().Before(*t);
}

void Queue::Fails(const Error& err) const {
  if (on_failure_) on_failure_(err);
}

void Queue::Persist() {
  if (!store_) return;
  QueueState snap;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    snap.next = next_;
    std::vector<Request> orphans;
    for (const auto& [id, r] : orphaned_) orphans.push_back(r);
    std::sort(orphans.begin(), orphans.end(), [](const Request& a, const Request& b) { return IdLess(a.id, b.id); });
    std::vector<const Waiter*> waiting;
    // Plain pointers are enough here: the map owns the waiters and cannot change while mu_ is
    // held.
    for (const auto& [id, w] : waiting_) waiting.push_back(w.get());
    std::sort(waiting.begin(), waiting.end(), [](const Waiter* a, const Waiter* b) { return a->seq < b->seq; });
    snap.open = std::move(orphans);
    for (const Waiter* w : waiting) snap.open.push_back(w->req);
    gen = ++snapshot_gen_;
  }
  // Snapshots taken under the lock are saved after it; of two saves racing
  // here the earlier snapshot must not land last, so one that is older
  // than what was saved already is dropped.
  std::lock_guard save(save_mu_);
  // If snapshot 5 gets save_mu_ before snapshot 4, saved_gen_ is 5 when 4 arrives, and 4 returns
  // without writing.
  if (gen < saved_gen_) return;
  saved_gen_ = gen;
  if (auto r = store_->Save(snap); !r) Fails(r.error());
}

Result<Decision> Queue::Decide(const Context& ctx, Request req) {
  auto w = std::make_shared<Waiter>();
  Observer observer;
  {
    std::lock_guard lock(mu_);
    ++next_;
    req.id = std::to_string(next_);
    // Whatever the caller put in these two fields is dropped: Pending works out the state for each
    // listing, and only loading makes an orphan.
    req.state.clear();
    req.orphaned = false;
    Stamp(req);
    w->seq = static_cast<uint64_t>(next_);
    w->req = req;
    waiting_[req.id] = w;
    changes_.fetch_add(1, std::memory_order_acq_rel);
    // Copied under the lock and called after it, so the hook may call back into the queue without
    // blocking on mu_.
    observer = observer_;
  }
  Persist();
  if (observer) observer(req, nullptr);

  // The context's end wakes the waiter; the registration is made before the
  // lock is taken, since it runs at once when the context has already ended.
  auto wake = ctx.OnDone([this, w] {
    { std::lock_guard lock(mu_); }
    // Taking and releasing mu_ just before means a decider that found no reason to stop is by now
    // asleep. Without that, this notify could fall between its check and its sleep and be lost.
    w->cv.notify_all();
  });
  std::unique_lock lock(mu_);
  // An answer can arrive while Persist or the observer above still runs. The condition is tested
  // before sleeping, so such an early answer is returned at once.
  w->cv.wait(lock, [&] { return w->decision.has_value() || ctx.Done(); });
  // The decision is looked at first, so an answer delivered before the context ended is still
  // returned.
  if (w->decision) {
    Decision d = std::move(*w->decision);
    // Released before Cancel because the callback takes mu_, and released before Persist because
    // Persist takes it too.
    lock.unlock();
    wake.Cancel();
    Persist();
    return d;
  }
  w->gone = true;
  if (auto it = waiting_.find(req.id); it != waiting_.end() && it->second == w) {
    waiting_.erase(it);
    changes_.fetch_add(1, std::memory_order_acq_rel);
  }
  lock.unlock();
  wake.Cancel();
  Persist();
  auto err = ctx.Err();
  return Fail(err ? *err : Error(ErrCanceled));
}

std::vector<Request> Queue::Pending() const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& [id, r] : orphaned_) {
    out.push_back(r);
    out.back().state = "orphaned";
  }
  std::sort(out.begin(), out.end(), [](const Request& a, const Request& b) { return IdLess(a.id, b.id); });
  std::vector<const Waiter*> waiting;
  for (const auto& [id, w] : waiting_) waiting.push_back(w.get());
  std::sort(waiting.begin(), waiting.end(), [](const Waiter* a, const Waiter* b) { return a->seq < b->seq; });
  for (const Waiter* w : waiting) {
    out.push_back(w->req);
    out.back().state = Expired(w->req) ? "expired" : "pending";
  }
  return out;
}

Result<> Queue::Renew(std::string_view id) {
  bool renewed = false;
  bool orphan = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = waiting_.find(std::string(id)); it != waiting_.end()) {
      // A lapsed request is still in waiting_ and its Decide call still asleep, so a new stamp is
      // all it takes to reopen it.
      Stamp(it->second->req);
      changes_.fetch_add(1, std::memory_order_acq_rel);
      renewed = true;
    }
    orphan = orphaned_.contains(std::string(id));
  }
  if (orphan) return Fail(Error(OrphanError(id)));
  if (!renewed) return Failf("no approval is waiting under id {}", base::Quote(id));
  Persist();
  return Ok();
}

Result<> Queue::Answer(std::string_view id, bool approved, std::string_view changes) {
  const std::string key(id);
  std::shared_ptr<Waiter> w;
  bool orphan = false;
  Observer observer;
  Request req;
  {
    std::lock_guard lock(mu_);
    if (auto it = waiting_.find(key); it != waiting_.end()) {
      // Returns before the erase below, so the request stays listed and Renew can reopen it.
      if (Expired(it->second->req)) {
        return Failf("approval {} expired at {}: press \"Ask again\" to reopen it, then answer", base::Quote(id),
                     it->second->req.expiresAt);
      }
      w = it->second;
      waiting_.erase(it);
    }
    // Answering an orphan is how it is cleared: it leaves the map and the file, though the caller
    // still gets an error because no run receives the verdict.
    orphan = orphaned_.erase(key) > 0;
    if (w || orphan) changes_.fetch_add(1, std::memory_order_acq_rel);
    // The hand-over happens under the lock the decider waits with, so the
    // decision either reaches a live decider or is reported undelivered.
    if (w && !w->gone) {
      w->decision = Decision{.approved = approved, .changes = std::string(changes)};
      req = w->req;
      observer = observer_;
    }
  }
  if (orphan && !w) {
    Persist();
    return Fail(Error(OrphanError(id)));
  }
  if (!w) return Failf("no approval is waiting under id {}", base::Quote(id));
  if (req.id.empty()) return Failf("the run waiting under id {} is gone — the verdict was not delivered", base::Quote(id));
  // `w` shares ownership, so the condition variable exists even if the decider has already
  // returned.
  w->cv.notify_all();
  if (observer) {
    // Built afresh because the decider moves the stored decision out, perhaps before this point.
    const Decision d{.approved = approved, .changes = std::string(changes)};
    observer(req, &d);
  }
  // Nothing is saved here: the woken Decide call persists the queue, so the file may briefly still
  // show the request as open.
  return Ok();
}

std::shared_ptr<Queue> NewPersistentQueue(std::shared_ptr<QueueStore> store, FailureHook on_failure, Clock clock) {
  auto q = std::make_shared<Queue>(std::move(clock));
  // No lock is needed while loading, since no other thread can hold this queue before it is
  // returned.
  q->store_ = std::move(store);
  q->on_failure_ = std::move(on_failure);
  if (!q->store_) return q;
  auto state = q->store_->Load();
  if (!state) {
    q->Fails(state.error());
    return q;
  }
  // Numbering goes on from the stored value, raised by the loop if need be: with next 2 and an
  // open id "5", next_ becomes 5 and the next request gets "6".
  q->next_ = state->next;
  for (Request& r : state->open) {
    r.orphaned = true;
    r.state.clear();
    if (r.id.empty()) continue;
    // A sequence number below an id already used would hand it out twice.
    if (auto n = base::ParseInt(r.id, 10); n && *n > q->next_) q->next_ = *n;
    // operator[] copies the key before the assignment moves the request, so r.id is still intact
    // when it is read.
    q->orphaned_[r.id] = std::move(r);
  }
  return q;
}

}  // namespace qvl::execlanes
