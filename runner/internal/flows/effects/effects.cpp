/*
 * Keeps a book of approval questions and lasting grants behind one mutex and mirrors it to a JSON
 * file. Raise() asks the ladder first, then joins an identical open ask, spends a waiting one-time
 * answer, or opens a new ask. Answer() settles that ask and others its grant covers, saves, then
 * passes verdicts to threads blocked in Wait() through their slots. The private helpers that read
 * the clock, prune, save or spend an answer expect the caller to hold the mutex, while emit()
 * takes it itself and so must be called with it free. Loading and saving go through the JSON
 * readers and writers here, and each observer line can be turned into a journal event.
 */
#include "runner/internal/flows/effects/effects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/time.hpp"

namespace qvl::effects {

// One blocked Wait() call. The waiting thread, the book's waiter list and the context hook share
// it, so it outlives whichever lets go first; the verdict is read and written only under the
// book's mutex.
struct Book::Slot {
  std::optional<approve::Verdict> verdict;
  std::condition_variable cv;
};

namespace {

// A book file far past this size is not one we wrote.
constexpr size_t kMaxFile = 64 << 20;
// How long a settled or lapsed ask stays listed after its expiry.
constexpr Millis kKeepMs = 3'600'000;

constexpr std::string_view kRuleOnceUsed = "answer.once.used";
constexpr std::string_view kReasonOnceUsed = "this one-time answer has already been used: ask again";

// Builds the refusals the book gives by itself, for a spent one-time answer or a lapsed ask,
// without consulting the ladder.
approve::Verdict deny(std::string_view rule, std::string_view reason) {
  return approve::Verdict{.outcome = std::string(approve::kDeny), .rule = std::string(rule),
                          .reason = std::string(reason)};
}

// The expiry instant already counts as lapsed: an ask opened at 1'800'000'000'000 with ten minutes
// to run is lapsed at exactly 1'800'000'600'000.
bool lapsed(const Ask& a, Millis now) { return now >= a.expiresAt; }
// Open means only that no verdict is stored. A lapsed ask, or one passed to the owner, is still
// open by this test, so callers check lapsed() separately.
bool open(const Ask& a) { return !a.verdict.has_value(); }
// The longest a wait is armed for: beyond any ask the book gives out, and
// within what the steady clock can add.
constexpr Millis kMaxWaitMs = Millis{366} * 24 * 3'600'000;

}  // namespace

}  // namespace qvl::effects

namespace qvl::approve {
// The book file's readers of the ladder's records.
Result<> FromJSON(const base::Json& v, Grant& g) {
  base::ObjectMapper m(v, "Grant");
  m.Map("scope", g.scope).Map("risk", g.risk).Map("answer", g.answer).Map("session", g.session);
  m.Map("at", g.at).Map("expiresAt", g.expiresAt);
  return m.Done();
}
constexpr auto kVerdictFields = base::JsonFields(
    base::Key("outcome", &Verdict::outcome), base::Key("rule", &Verdict::rule), base::Key("reason", &Verdict::reason));
Result<> FromJSON(const base::Json& v, Verdict& out) { return base::DecodeFields(v, out, "Verdict", kVerdictFields); }
}  // namespace qvl::approve

namespace qvl::effects {

Result<> FromJSON(const base::Json& v, Ask& a) {
  base::ObjectMapper m(v, "Ask");
  m.Map("id", a.id).Map("request", a.request).Map("scope", a.scope).Map("question", a.question).Map("at", a.at);
  m.Map("expiresAt", a.expiresAt).Map("passedToOwner", a.passedToOwner).Map("answer", a.answer);
  m.Map("verdict", a.verdict).Map("delivered", a.delivered).Map("words", a.words);
  return m.Done();
}

Result<> FromJSON(const base::Json& v, State& s) {
  // The struct starts at the current version 1, so it has to be zeroed before mapping, or an old
  // file would pass for a new one and skip the step in ParseState().
  s.version = 0;  // a file written before versions were recorded has none
  base::ObjectMapper m(v, "State");
  m.Map("version", s.version).Map("next", s.next).Map("grants", s.grants).Map("asks", s.asks);
  return m.Done();
}

base::Json ToJSON(const Ask& a) {
  base::Json out = base::Json::object();
  out["id"] = a.id;
  out["request"] = approve::ToJSON(a.request);
  out["scope"] = a.scope;
  out["question"] = a.question;
  out["at"] = a.at;
  out["expiresAt"] = a.expiresAt;
  // From here on, fields at their default are left out, and the struct's own defaults stand in
  // when the file is read back.
  if (a.passedToOwner) out["passedToOwner"] = true;
  if (!a.answer.empty()) out["answer"] = a.answer;
  if (a.verdict) out["verdict"] = approve::ToJSON(*a.verdict);
  if (a.delivered) out["delivered"] = true;
  // Asks() sets the words on the copies it returns, so wording made for a listing does not reach
  // the book file through save().
  if (!a.words.empty()) out["words"] = a.words;
  return out;
}

// A decision made by a grant belongs to no ask and carries no answer word, so both keys drop out
// of its body instead of appearing as empty strings.
constexpr auto kLineFields = base::JsonFields(
    base::Key("kind", &Line::kind), base::OmitEmpty("askId", &Line::askId), base::Key("request", &Line::request),
    base::OmitEmpty("answer", &Line::answer), base::Key("verdict", &Line::verdict), base::Key("at", &Line::at));
base::Json ToJSON(const Line& l) { return base::EncodeFields(l, kLineFields); }

base::Json ToJSON(const State& s) {
  base::Json out = base::Json::object();
  out["version"] = s.version;
  out["next"] = s.next;
  base::Json grants = base::Json::array();
  for (const auto& g : s.grants) grants.push_back(approve::ToJSON(g));
  out["grants"] = std::move(grants);
  base::Json asks = base::Json::array();
  for (const auto& a : s.asks) asks.push_back(ToJSON(a));
  out["asks"] = std::move(asks);
  return out;
}

journal::Event JournalEvent(const Line& l) {
  journal::Event ev;
  // An event without an ask is named by kind and time instead, for example
  // "effects-decided-1800000000000"; one for ask e1 becomes "effects-e1".
  ev.ID = l.askId.empty() ? fmt::format("effects-{}-{}", l.kind, l.at) : "effects-" + l.askId;
  ev.At = base::FormatRFC3339Milli(base::Time::FromUnixMilli(l.at).UTC());
  ev.Source = "effects";
  ev.Kind = "approval";
  ev.Title = fmt::format("{} {}: {} ({})", l.request.what.action, l.kind, l.verdict.outcome, l.verdict.rule);
  ev.Body = base::Marshal(ToJSON(l));
  return ev;
}

Result<State> ParseState(std::string_view data) {
  auto doc = base::Unmarshal(data);
  if (!doc) return Fail(doc.error());
  State s;
  if (auto r = FromJSON(*doc, s); !r) return Fail(r.error());
  if (s.version == 0) {
    // Before versions, a "once" answer was not marked when handed out: it
    // may have been used already, so it is never handed out again.
    for (Ask& a : s.asks) {
      if (a.answer == "once") a.delivered = true;
    }
  }
  return s;
}

Result<std::string> DefaultPath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(*home, ".quorvel", "approvals-effects.json");
}

Result<std::shared_ptr<Book>> Book::Open(const std::string& path) {
  // The constructor is private, which rules out make_shared here. The book must still be owned by
  // a shared_ptr, since Wait() takes a weak pointer to it.
  std::shared_ptr<Book> book(new Book());
  book->path_ = path;
  if (path.empty()) return book;
  auto data = base::ReadFileLimit(path, kMaxFile);
  if (!data) {
    // Only a missing file means an empty book. Any other read error is returned, so a book that
    // could not be read is not replaced by an empty one at the next save.
    if (Is(data.error(), ErrNotExist)) return book;
    return Fail(data.error());
  }
  auto state = ParseState(*data);
  if (!state) return Fail(Wrapf(state.error(), "approvals book {} does not parse", path));
  book->state_ = std::move(*state);
  return book;
}

void Book::Observe(std::function<void(const Line&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void Book::SetClock(std::function<Millis()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

// Reads clock_ without locking, so the caller holds the mutex. Tests replace the clock; otherwise
// wall time in nanoseconds is cut down to whole milliseconds.
Millis Book::now() const {
  if (clock_) return clock_();
  return base::Time::Now().UnixNano() / 1'000'000;
}

// Changes memory only; the file follows at the next save(). Grants go at their expiry, while asks
// linger for an hour so that a late answer is told "expired" and not "unknown". An ask opened at
// minute 0 expires at minute 10 and leaves the list at minute 70, whether it was settled or not.
void Book::prune(Millis now) {
  std::erase_if(state_.grants, [&](const approve::Grant& g) { return g.expiresAt <= now; });
  std::erase_if(state_.asks, [&](const Ask& a) {
    if (open(a) && !lapsed(a, now)) return false;
    // The book's times come from its file: one at either end of the range
    // reads as an age, not a wrapped difference.
    return base::SatSub(now, a.expiresAt) >= kKeepMs;
  });
}

Result<> Book::save() {
  // ParseState() has already marked the old one-time answers, so the state can be written under
  // the current version whatever file it came from.
  state_.version = 1;
  if (path_.empty()) return {};
  if (auto r = base::MkdirAll(base::Dir(path_), 0700); !r) return r;
  return base::WriteFileAtomic(path_, base::MarshalIndent(ToJSON(state_)), 0600);
}

// Hands out a settled one-time answer at most once. The ask must already have a verdict. The
// delivered mark is written to the file before the verdict is returned, so a reopened book does
// not give it out again; if the write fails, the mark is undone and the answer stays available.
Result<approve::Verdict> Book::takeOnce(Ask& a, Millis now) {
  if (a.delivered) return deny(kRuleOnceUsed, kReasonOnceUsed);
  if (lapsed(a, now)) return deny(approve::kRuleExpired, approve::kReasonExpired);
  a.delivered = true;
  if (auto w = save(); !w) {
    a.delivered = false;
    return Fail(w.error());
  }
  return *a.verdict;
}

void Book::emit(const std::vector<Line>& lines) {
  std::function<void(const Line&)> hook;
  {
    // The hook is copied under the lock and called outside it, so an observer may call back into
    // the book without deadlocking on the mutex, which is not recursive.
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (!hook) return;
  for (const Line& l : lines) hook(l);
}

Outcome Book::Raise(const approve::Request& req, const approve::Context& ctx) {
  std::unique_lock lock(mu_);
  const Millis t = now();
  prune(t);
  approve::Context c = ctx;
  // One clock reading serves pruning, the ladder and the new ask's times, so a grant cannot count
  // as live in one step and expired in the next.
  c.now = t;
  const approve::Verdict v = approve::Decide(req, c, state_.grants);
  // Any verdict but "ask" is final. It adds nothing to the book, so nothing is saved here.
  if (v.outcome != approve::kAsk) {
    lock.unlock();
    emit({Line{.kind = "decided", .askId = {}, .request = req, .answer = {}, .verdict = v, .at = t}});
    return Outcome{.verdict = v, .ask = std::nullopt, .error = std::nullopt};
  }
  for (Ask& a : state_.asks) {
    // Lapsed asks are passed over even while still listed, so repeating an expired request opens a
    // new ask under a new id.
    if (!(a.request == req) || lapsed(a, t)) continue;
    if (open(a)) {
      // Copied before unlocking, because another thread may then grow or prune the list this
      // reference points into.
      Ask copy = a;
      lock.unlock();
      emit({Line{.kind = "joined", .askId = copy.id, .request = req, .answer = {}, .verdict = v, .at = t}});
      return Outcome{.verdict = v, .ask = std::move(copy), .error = std::nullopt};
    }
    // Asks settled with other words are skipped. A lasting answer works through its grant, which
    // the ladder has already weighed above, so once Forget() removes the grant the same request is
    // asked anew.
    if (a.answer == "once" && !a.delivered) {
      auto taken = takeOnce(a, t);
      const std::string id = a.id;
      lock.unlock();
      if (!taken) return Outcome{.verdict = {}, .ask = std::nullopt, .error = taken.error()};
      emit({Line{.kind = "decided", .askId = id, .request = req, .answer = {}, .verdict = *taken, .at = t}});
      return Outcome{.verdict = *taken, .ask = std::nullopt, .error = std::nullopt};
    }
  }
  // The counter is stored in the file and raised before use, so ids continue after a reopen: a
  // saved 2 makes the next ask "e3".
  state_.next++;
  Ask a{.id = fmt::format("e{}", state_.next), .request = req, .scope = approve::Scope(req),
        .question = approve::Question(req), .at = t, .expiresAt = t + approve::kAskMs};
  state_.asks.push_back(a);
  auto w = save();
  lock.unlock();
  emit({Line{.kind = "asked", .askId = a.id, .request = req, .answer = {}, .verdict = v, .at = t}});
  Outcome out{.verdict = v, .ask = std::move(a), .error = std::nullopt};
  // The ask stays in memory even when the write failed, so the caller gets it together with the
  // error and can still wait on it.
  if (!w) out.error = w.error();
  return out;
}

Outcome Book::Answer(std::string_view id, std::string_view answer) {
  std::unique_lock lock(mu_);
  const Millis t = now();
  prune(t);
  auto it = std::find_if(state_.asks.begin(), state_.asks.end(), [&](const Ask& a) { return a.id == id; });
  if (it == state_.asks.end() || !open(*it)) return Outcome{.verdict = {}, .ask = std::nullopt, .error = ErrUnknownAsk};
  if (lapsed(*it, t)) return Outcome{.verdict = {}, .ask = std::nullopt, .error = ErrLapsedAsk};
  const size_t index = static_cast<size_t>(it - state_.asks.begin());
  approve::Applied applied = approve::Apply(it->request, answer, t);
  // A word the ladder does not accept changes nothing: the ask stays open for another answer.
  if (applied.verdict.rule == "unlawful") {
    return Outcome{.verdict = applied.verdict, .ask = std::nullopt, .error = Error(applied.verdict.reason)};
  }
  const std::string word(answer);
  // Passing the question to the owner settles nothing. The ask keeps its expiry, and threads
  // waiting on it go on waiting.
  if (applied.verdict.outcome == approve::kAsk) {
    it->passedToOwner = true;
    const approve::Request req = it->request;
    auto w = save();
    lock.unlock();
    emit({Line{.kind = "answered", .askId = std::string(id), .request = req, .answer = word,
               .verdict = applied.verdict, .at = t}});
    return Outcome{.verdict = applied.verdict, .ask = std::nullopt, .error = w ? std::nullopt : std::optional(w.error())};
  }
  it->answer = word;
  it->verdict = applied.verdict;
  std::vector<size_t> settled{index};
  if (applied.grant) {
    state_.grants.push_back(*applied.grant);
    for (size_t i = 0; i < state_.asks.size(); ++i) {
      Ask& other = state_.asks[i];
      if (i == index || !open(other) || lapsed(other, t)) continue;
      approve::Context c{.mode = "approve", .readingOff = false, .offline = false, .now = t};
      // Each other open ask is decided again with the new grant as the only one. Just the three
      // grant rules count, so a verdict the ladder reaches for another reason leaves that ask
      // open.
      approve::Verdict v = approve::Decide(other.request, c, {*applied.grant});
      if (v.rule == "grant.session" || v.rule == "grant.always" || v.rule == "grant.deny") {
        other.answer = word;
        other.verdict = v;
        settled.push_back(i);
      }
    }
  }
  const bool once = word == "once";
  Ask& asked = state_.asks[index];
  auto has = waiters_.find(asked.id);
  // With someone already waiting, the one-time answer is spent now, and one save records both the
  // answer and its delivery. With nobody waiting it stays undelivered for the next Raise() or
  // Wait().
  const bool marked = once && has != waiters_.end() && !has->second.empty();
  if (marked) asked.delivered = true;
  if (auto w = save(); !w) {
    if (marked) asked.delivered = false;
    return Outcome{.verdict = applied.verdict, .ask = std::nullopt, .error = w.error()};
  }
  std::vector<Line> lines;
  // Waiters are released only after the save succeeded. For "once" with three waiters, the one
  // registered first gets the verdict and the other two are told it is used.
  for (size_t i : settled) {
    Ask& a = state_.asks[i];
    auto found = waiters_.find(a.id);
    if (found != waiters_.end()) {
      bool first = true;
      for (auto& slot : found->second) {
        slot->verdict = (once && !first) ? deny(kRuleOnceUsed, kReasonOnceUsed) : *a.verdict;
        first = false;
        slot->cv.notify_all();
      }
      waiters_.erase(found);
    }
    lines.push_back(Line{.kind = "answered", .askId = a.id, .request = a.request, .answer = word,
                         .verdict = *a.verdict, .at = t});
  }
  lock.unlock();
  emit(lines);
  return Outcome{.verdict = applied.verdict, .ask = std::nullopt, .error = std::nullopt};
}

// An ask that has lapsed but is still listed can be renewed, since only a stored verdict rules it
// out.
Result<> Book::Renew(std::string_view id) {
  std::lock_guard lock(mu_);
  for (Ask& a : state_.asks) {
    if (a.id != id || !open(a)) continue;
    a.expiresAt = now() + approve::kAskMs;
    return save();
  }
  return Fail(ErrUnknownAsk);
}

Result<approve::Verdict> Book::Wait(const Context& ctx, std::string_view id) {
  auto slot = std::make_shared<Slot>();
  // Registered before the lock is taken: a context that has already ended
  // runs the hook at once, on this thread.
  std::weak_ptr<Book> self = weak_from_this();
  auto reg = ctx.OnDone([self, slot] {
    auto book = self.lock();
    if (!book) return;
    // Notifying under the mutex closes a gap: the waiter holds it from checking the context until
    // it sleeps, so the signal cannot fall in between and be lost.
    std::lock_guard lock(book->mu_);
    slot->cv.notify_all();
  });
  auto result = [&]() -> Result<approve::Verdict> {
    std::unique_lock lock(mu_);
    auto it = std::find_if(state_.asks.begin(), state_.asks.end(), [&](const Ask& a) { return a.id == id; });
    if (it == state_.asks.end()) return Fail(ErrUnknownAsk);
    if (!open(*it)) {
      if (it->answer == "once") return takeOnce(*it, now());
      return *it->verdict;
    }
    const std::string key(id);
    waiters_[key].push_back(slot);
    // An expiry already past gives 0 and ends the wait at once; one at the far end of the range is
    // cut to 366 days, so adding it to the steady clock cannot overflow.
    const Millis left = std::clamp<Millis>(base::SatSub(it->expiresAt, now()), 0, kMaxWaitMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(left);
    auto removeSlot = [&] {
      auto found = waiters_.find(key);
      if (found == waiters_.end()) return;
      std::erase(found->second, slot);
      if (found->second.empty()) waiters_.erase(found);
    };
    // A wait keeps the deadline it began with; a renewal needs a new wait.
    while (!slot->verdict) {
      if (ctx.Done()) {
        removeSlot();
        return Fail(ctx.Err().value_or(Error(ErrCanceled)));
      }
      // A verdict stored just as the deadline passes still wins over the timeout. A timeout leaves
      // the ask itself untouched, so it can be renewed and waited on again.
      if (slot->cv.wait_until(lock, deadline) == std::cv_status::timeout && !slot->verdict) {
        removeSlot();
        return deny(approve::kRuleExpired, approve::kReasonExpired);
      }
    }
    return *slot->verdict;
  }();
  // The inner lambda has returned by now and released the mutex, which the hook needs if it is
  // running at this moment.
  reg.Cancel();
  return result;
}

size_t Book::Waiters(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(id);
  return it == waiters_.end() ? 0 : it->second.size();
}

std::vector<Ask> Book::Asks() {
  std::lock_guard lock(mu_);
  const Millis t = now();
  prune(t);
  std::vector<Ask> out = state_.asks;
  for (Ask& a : out) {
    // A lapsed but unanswered ask gets words too, since open() does not look at the time.
    if (open(a)) a.words = approve::ExpiryWords(a.expiresAt, t);
  }
  std::stable_sort(out.begin(), out.end(), [](const Ask& a, const Ask& b) { return a.at < b.at; });
  return out;
}

std::vector<approve::Grant> Book::Grants() {
  std::lock_guard lock(mu_);
  prune(now());
  return state_.grants;
}

// Asks settled earlier through these grants keep their verdicts; only later requests are affected.
std::pair<int, std::optional<Error>> Book::Forget(std::string_view scope) {
  std::lock_guard lock(mu_);
  const size_t before = state_.grants.size();
  std::erase_if(state_.grants, [&](const approve::Grant& g) { return g.scope == scope; });
  const int removed = static_cast<int>(before - state_.grants.size());
  auto w = save();
  return {removed, w ? std::nullopt : std::optional<Error>(w.error())};
}

}  // namespace qvl::effects
