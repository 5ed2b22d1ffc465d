/*
 * Follows agent sessions and answers their turns, or prepares an answer for the user. Each tick
 * copies the live dispatches, reads each one's journal, and lets DecideReply choose between
 * waiting, typing a reply, suggesting one, escalating or closing the turn. Open loads the saved
 * state, Track adds a session, and Bind must supply the journal and typist before a tick does
 * anything. The lock mu_ guards the state but is released while journals are read, questions asked
 * or text typed. The claims in typing_ keep Send and collect from typing the same prepared reply
 * twice.
 */
#include "runner/internal/delegate/conductor.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"

namespace qvl::delegate {
namespace {

using base::Json;

// The state file is the conductor's own; this bounds what a damaged one costs.
constexpr size_t kMaxStateBytes = 64u << 20;
// An automatic reply becomes a suggestion when the session was typed into less than this long ago;
// at exactly 30 s it is typed again.
constexpr auto kTypedLately = std::chrono::seconds(30);

// The carriage return is what the Enter key sends to a terminal, so the text is submitted and not
// just entered. "yes" becomes "yes\r"; a text that already ends in one is left alone.
std::string withCR(std::string_view text) {
  std::string s(text);
  if (!s.ends_with('\r')) s += '\r';
  return s;
}

// One member of an object, left as it is when absent or null; a member of
// another JSON type is an error naming the key and the type it wants.
template <class T>
Result<> readMember(const Json& v, const char* key, T& out) {
  const Json* f = base::Field(v, key);
  if (!f || f->is_null()) return Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!f->is_string()) return Failf("json: cannot unmarshal into field {} of type string", key);
    out = f->as_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!f->is_bool()) return Failf("json: cannot unmarshal into field {} of type bool", key);
    out = f->as_bool();
  } else {
    // Any other type stops the build here instead of being read as a number.
    static_assert(std::is_same_v<T, int64_t>);
    if (!f->is_number()) return Failf("json: cannot unmarshal into field {} of type int64", key);
    out = f->as_int();
  }
  return Ok();
}
// An absent, null or empty string leaves `out` as it was; any other text must be a valid RFC 3339
// time.
Result<> readTime(const Json& v, const char* key, base::Time& out) {
  std::string s;
  if (auto r = readMember(v, key, s); !r) return r;
  if (s.empty()) return Ok();
  auto t = base::ParseRFC3339(s);
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

Result<Entry> entryFrom(const Json& v) {
  Entry e;
  if (!v.is_object()) return Failf("json: entry is not an object");
  // The braces run all the reads before the loop looks at the first result, so the error returned
  // is the first in this order, not the only one possible.
  for (auto r : {readTime(v, "at", e.At), readMember(v, "sid", e.SID), readMember(v, "label", e.Label),
                 readMember(v, "kind", e.Kind), readMember(v, "did", e.Did), readMember(v, "rule", e.Rule),
                 readMember(v, "reply", e.Reply), readMember(v, "excerpt", e.Excerpt)}) {
    if (!r) return Fail(r.error());
  }
  return e;
}

// Members the file lacks keep the values `s` came with, while a list that is present replaces the
// old one. A failure can leave `s` half filled, so the caller must discard it, as Open does.
Result<> stateFrom(const Json& v, State& s) {
  if (!v.is_object()) return Failf("json: cannot unmarshal {} into state", v.type_name());
  if (const Json* ds = base::Field(v, "dispatches"); ds && !ds->is_null()) {
    if (!ds->is_array()) return Failf("json: dispatches is not a list");
    s.Dispatches.clear();
    for (const Json& d : ds->as_array()) {
      Dispatch one;
      if (auto r = FromJSON(d, one); !r) return r;
      s.Dispatches.push_back(std::move(one));
    }
  }
  if (const Json* es = base::Field(v, "entries"); es && !es->is_null()) {
    if (!es->is_array()) return Failf("json: entries is not a list");
    s.Entries.clear();
    for (const Json& e : es->as_array()) {
      auto one = entryFrom(e);
      if (!one) return Fail(one.error());
      s.Entries.push_back(std::move(*one));
    }
    // New entries are appended at the end, so cutting from the front keeps the latest ones.
    if (s.Entries.size() > kMaxEntries) s.Entries.erase(s.Entries.begin(), s.Entries.end() - kMaxEntries);
  }
  if (auto r = readMember(v, "answering", s.Answering); !r) return r;
  if (const Json* p = base::Field(v, "policy"); p && !p->is_null()) {
    if (!p->is_object()) return Failf("json: policy is not an object");
    for (auto r : {readMember(*p, "next", s.Policy.Next), readMember(*p, "offer", s.Policy.Offer),
                   readMember(*p, "menu", s.Policy.Menu), readMember(*p, "question", s.Policy.Question)}) {
      if (!r) return r;
    }
  }
  return Ok();
}

}  // namespace

// These keys have to match the ones FromJSON reads below, or a field is lost on the next load. An
// OmitEmpty member is missing from the file when empty, which FromJSON accepts because it leaves
// absent members alone.
constexpr auto kDispatchFields = base::JsonFields(
    base::Key("sid", &Dispatch::SID), base::Key("scope", &Dispatch::Scope),
    base::OmitEmpty("thread", &Dispatch::Thread), base::Key("label", &Dispatch::Label),
    base::Key("agent", &Dispatch::Agent), base::Key("goal", &Dispatch::Goal), base::OmitEmpty("task", &Dispatch::Task),
    base::Key("startedAt", &Dispatch::StartedAt), base::Key("handledSeq", &Dispatch::HandledSeq),
    base::OmitEmpty("stopped", &Dispatch::Stopped), base::OmitEmpty("ask", &Dispatch::Ask),
    base::OmitEmpty("askSeq", &Dispatch::AskSeq), base::OmitEmpty("askReply", &Dispatch::AskReply));
Json ToJSON(const Dispatch& d) { return base::EncodeFields(d, kDispatchFields); }

// On an error `d` may already hold the members that did read, since they are stored before the
// results are checked.
Result<> FromJSON(const Json& v, Dispatch& d) {
  if (!v.is_object()) return Failf("json: cannot unmarshal {} into dispatch", v.type_name());
  for (auto r : {readMember(v, "sid", d.SID), readMember(v, "scope", d.Scope), readMember(v, "thread", d.Thread),
                 readMember(v, "label", d.Label), readMember(v, "agent", d.Agent), readMember(v, "goal", d.Goal),
                 readMember(v, "task", d.Task), readTime(v, "startedAt", d.StartedAt),
                 readMember(v, "handledSeq", d.HandledSeq), readMember(v, "stopped", d.Stopped),
                 readMember(v, "ask", d.Ask), readMember(v, "askSeq", d.AskSeq), readMember(v, "askReply", d.AskReply)}) {
    if (!r) return r;
  }
  return Ok();
}

// The writing side of entryFrom; a key added here needs its reader there.
constexpr auto kEntryFields =
    base::JsonFields(base::Key("at", &Entry::At), base::Key("sid", &Entry::SID), base::Key("label", &Entry::Label),
                     base::Key("kind", &Entry::Kind), base::Key("did", &Entry::Did), base::Key("rule", &Entry::Rule),
                     base::OmitEmpty("reply", &Entry::Reply), base::Key("excerpt", &Entry::Excerpt));
Json ToJSON(const Entry& e) { return base::EncodeFields(e, kEntryFields); }

// Read back in stateFrom, where a policy that names some of the keys leaves the others at their
// defaults.
constexpr auto kPolicyFields =
    base::JsonFields(base::Key("next", &Policy::Next), base::Key("offer", &Policy::Offer),
                     base::Key("menu", &Policy::Menu), base::Key("question", &Policy::Question));
Json ToJSON(const Policy& p) { return base::EncodeFields(p, kPolicyFields); }

constexpr auto kStateFields =
    base::JsonFields(base::Key("dispatches", &State::Dispatches), base::Key("entries", &State::Entries),
                     base::Key("answering", &State::Answering), base::Key("policy", &State::Policy));
Json ToJSON(const State& s) { return base::EncodeFields(s, kStateFields); }

// A missing file gives an empty conductor, but one that cannot be read or parsed is an error.
// Starting empty in that case would let the next save replace the file and lose its contents.
Result<std::shared_ptr<Conductor>> Conductor::Open(const std::string& dir, std::shared_ptr<Asker> asker) {
  if (auto r = base::MkdirAll(dir, 0700); !r) return Fail(r.error());
  // A folder made earlier with wider rights is narrowed: the log quotes the
  // agents' conversations.
  (void)base::Chmod(dir, 0700);
  std::shared_ptr<Conductor> c(new Conductor(base::Join(dir, "state.json"), std::move(asker)));
  auto data = base::ReadFileLimit(c->path_, kMaxStateBytes);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return c;
    return Fail(data.error());
  }
  auto v = base::Unmarshal(*data);
  if (!v) return Fail(Wrap(v.error(), fmt::format("delegate: {}", c->path_)));
  if (auto r = stateFrom(*v, c->state_); !r) return Fail(Wrap(r.error(), fmt::format("delegate: {}", c->path_)));
  return c;
}

// Until this is called Tick returns at once and Send fails with kNotBound. A tick under way keeps
// the pair it copied, so a replaced typist stays alive until that tick ends.
void Conductor::Bind(Journal journal, std::shared_ptr<Typist> typist) {
  std::lock_guard lock(mu_);
  journal_ = std::move(journal);
  typist_ = std::move(typist);
}

// The caller must hold mu_. The whole state is rewritten each time, readable by the owner alone.
Result<> Conductor::saveLocked() {
  return base::WriteFileAtomic(path_, base::MarshalIndent(ToJSON(state_)), 0600);
}

Result<Dispatch> Conductor::Track(Dispatch d) {
  if (base::TrimSpace(d.SID).empty() || base::TrimSpace(d.Scope).empty()) return Fail(Error(std::string(kSidScopeRequired)));
  std::lock_guard lock(mu_);
  // Progress belongs to the conductor, so whatever the caller put in these fields is reset. With
  // HandledSeq at 0, the first turn with a positive number counts as new.
  d.StartedAt = now_();
  d.HandledSeq = 0;
  d.Stopped = false;
  d.Ask.clear();
  d.AskSeq = 0;
  d.AskReply.clear();
  // A SID has one dispatch at most after this: tracking it again replaces the old one, which also
  // resumes a stopped session.
  std::erase_if(state_.Dispatches, [&](const Dispatch& x) { return x.SID == d.SID; });
  state_.Dispatches.push_back(d);
  if (auto r = saveLocked(); !r) return Fail(r.error());
  return d;
}

// True only if a live dispatch was found, so a second call for the same SID gives false. The
// dispatch stays in the list, marked as stopped.
bool Conductor::Stop(std::string_view sid) {
  std::lock_guard lock(mu_);
  for (auto& d : state_.Dispatches) {
    if (d.SID == sid && !d.Stopped) {
      d.Stopped = true;
      (void)saveLocked();
      return true;
    }
  }
  return false;
}

// Switching this off does not end the following: step still reads the turns but prepares replies
// where it would have typed them.
void Conductor::SetAnswering(bool on) {
  std::lock_guard lock(mu_);
  state_.Answering = on;
  (void)saveLocked();
}

State Conductor::Snapshot() {
  std::lock_guard lock(mu_);
  return state_;
}

// Types the prepared reply when the user asks for it, without waiting for an answer to the open
// question.
Result<> Conductor::Send(std::string_view sid) {
  Dispatch d;
  std::shared_ptr<Typist> typist;
  {
    std::lock_guard lock(mu_);
    const Dispatch* found = nullptr;
    for (const auto& x : state_.Dispatches) {
      if (x.SID == sid && !x.Stopped) found = &x;
    }
    if (!found || found->AskReply.empty()) return Fail(Error(std::string(kNothingPrepared)));
    // Copied because `found` points into the list, which may change once the lock is released.
    d = *found;
    typist = typist_;
    if (!typist) return Fail(Error(std::string(kNotBound)));
    // A second send while the first is typing finds nothing left to send.
    if (!claimLocked(d)) return Fail(Error(std::string(kNothingPrepared)));
  }
  // The lock is not held here, so slow typing does not hold up the other methods. If it fails, the
  // claim is returned and the prepared reply stays for another try.
  if (auto r = typist->Type(d.SID, d.Scope, withCR(d.AskReply)); !r) {
    unclaim(d.SID);
    return r;
  }
  // Recording clears the reply before the claim is given up. The other way round, a second Send in
  // between would find the reply still there and type it again.
  record(d.SID, d.AskSeq, "", 0, "", Entry{now_(), d.SID, d.Label, "", "answered", "by-you", d.AskReply, ""});
  unclaim(d.SID);
  return Ok();
}

// The caller holds mu_ and passes a copy taken earlier. The claim succeeds only if nobody is
// typing for this SID and the ask has not changed since: after a Send has recorded its reply, Ask
// and AskReply are empty, so a collect still holding the old copy is turned away.
bool Conductor::claimLocked(const Dispatch& d) {
  if (typing_.contains(d.SID)) return false;
  for (const auto& x : state_.Dispatches) {
    if (x.SID != d.SID || x.Stopped) continue;
    if (x.Ask != d.Ask || x.AskSeq != d.AskSeq || x.AskReply != d.AskReply) return false;
    typing_.insert(d.SID);
    return true;
  }
  return false;
}

// Each successful claim must end here, after a failure too, or Send and collect would refuse that
// session from then on. It takes mu_ itself, so the caller must have released it.
void Conductor::unclaim(std::string_view sid) {
  std::lock_guard lock(mu_);
  if (auto it = typing_.find(sid); it != typing_.end()) typing_.erase(it);
}

// Runs on the calling thread until `ctx` is done. The wait comes first, so the sessions are first
// read one interval after the start, and one tick ends before the next begins.
void Conductor::Start(const Context& ctx) {
  // The wait gives back what the tick held (its reading of the followed
  // sessions) rather than keeping it resident until the next one.
  while (!ctx.WaitFor(tick_)) Tick(ctx);
}

void Conductor::Tick(const Context& ctx) {
  std::vector<Dispatch> live;
  delegate::Policy policy;
  bool answering = true;
  Journal journal;
  std::shared_ptr<Typist> typist;
  {
    std::lock_guard lock(mu_);
    for (const auto& d : state_.Dispatches) {
      if (!d.Stopped) live.push_back(d);
    }
    policy = state_.Policy;
    answering = state_.Answering;
    journal = journal_;
    typist = typist_;
  }
  if (!journal || !typist) return;
  for (const auto& d : live) {
    // Checked between sessions, so a shutdown does not have to wait for the rest of the list.
    if (ctx.Done()) return;
    step(ctx, d, policy, answering, journal, *typist);
  }
}

// Called when a session's journal no longer exists. Other read errors leave the dispatch live and
// are tried again at the next tick.
void Conductor::markGone(std::string_view sid) {
  std::lock_guard lock(mu_);
  for (auto& d : state_.Dispatches) {
    if (d.SID == sid) d.Stopped = true;
  }
  (void)saveLocked();
}

void Conductor::step(const Context& ctx, const Dispatch& d, const delegate::Policy& policy, bool answering,
                     const Journal& journal, Typist& typist) {
  auto read = journal(d);
  if (!read) {
    if (Is(read.error(), ErrNotExist)) markGone(d.SID);
    return;
  }
  const Turn turn = ReadTurn(read->first, read->second);
  // An open ask goes first while the session has not moved past it: with AskSeq 7 and turn 7 the
  // answer is collected. At turn 8 the question is out of date, and the new turn is judged
  // instead.
  if (!d.Ask.empty() && asker_ && d.AskSeq >= turn.Seq) {
    collect(ctx, d, typist);
    return;
  }
  if (turn.Seq <= d.HandledSeq) return;
  Decision dec = DecideReply(turn, policy);
  // Nothing is recorded, so HandledSeq stays behind and the same turn is judged again at the next
  // tick.
  if (dec.Mode == "wait") return;
  Entry e{now_(), d.SID, d.Label, turn.Kind, "", dec.Rule, "", Excerpt(turn)};
  std::string mode = dec.Mode;
  if (mode == "auto") {
    const base::Time typed = typist.TypedAt(d.SID, d.Scope);
    // A zero time means no typing is known. After recent typing an automatic reply could land in
    // the middle of a line someone is still writing.
    const bool lately = !typed.IsZero() && now_().Sub(typed) < kTypedLately;
    if (!answering || lately) mode = "suggest";
  }
  if (mode == "auto") {
    // A failed attempt leaves the turn unhandled, so the next tick tries again.
    if (!typist.Type(d.SID, d.Scope, withCR(dec.Reply))) return;
    e.Did = "answered";
    e.Reply = dec.Reply;
    record(d.SID, turn.Seq, "", 0, "", std::move(e));
    return;
  }
  if (mode == "done") {
    e.Did = "done";
    record(d.SID, turn.Seq, "", 0, "", std::move(e));
    return;
  }
  if (mode != "suggest" && mode != "escalate") return;
  std::string ask_id;
  if (asker_) {
    auto [subject, body] = question(e.Excerpt, dec.Rule, dec.Reply, mode, d.Label);
    // If asking fails the id stays empty and the turn is still recorded with its reply, which Send
    // can deliver later.
    if (auto id = asker_->Ask(ctx, subject, body)) ask_id = std::move(*id);
  }
  if (mode == "suggest") {
    e.Did = "prepared";
    e.Reply = dec.Reply;
  } else {
    e.Did = "escalated";
  }
  // The turn counts as handled, so it is not judged twice, while the ask stays open under the same
  // number for collect.
  record(d.SID, turn.Seq, std::move(ask_id), turn.Seq, dec.Reply, std::move(e));
}

void Conductor::collect(const Context& ctx, const Dispatch& d, Typist& typist) {
  auto answer = asker_->Check(ctx, d.Ask);
  if (!answer || !answer->Answered) return;
  std::string text = base::TrimSpace(answer->Text);
  // Text the user wrote wins over the prepared reply, which is used for a bare approval. If both
  // are empty, nothing is typed and the turn is closed as declined.
  if (text.empty() && answer->Approved) text = d.AskReply;
  Entry e{now_(), d.SID, d.Label, "", "answered", "by-you", text, ""};
  // The answer read from the ask is this turn's only while the turn still
  // waits on that ask: a send at the computer may have typed it meanwhile.
  {
    std::lock_guard lock(mu_);
    if (!claimLocked(d)) return;
  }
  if (!text.empty()) {
    // On failure the ask is kept along with its answer, so the next tick can collect it again.
    if (!typist.Type(d.SID, d.Scope, withCR(text))) {
      unclaim(d.SID);
      return;
    }
  } else {
    e.Did = "declined";
  }
  record(d.SID, d.AskSeq, "", 0, "", std::move(e));
  unclaim(d.SID);
}

// Moves the dispatch forward, sets or clears its ask, adds the log entry and saves, all under one
// lock, so a snapshot sees either none or all of it.
void Conductor::record(std::string_view sid, int64_t seq, std::string ask, int64_t ask_seq, std::string reply,
                       Entry e) {
  std::lock_guard lock(mu_);
  for (auto& d : state_.Dispatches) {
    if (d.SID != sid) continue;
    // Never goes back: recording turn 7 when 9 is already handled leaves 9.
    d.HandledSeq = std::max(d.HandledSeq, seq);
    d.Ask = ask;
    d.AskSeq = ask_seq;
    d.AskReply = reply;
  }
  state_.Entries.push_back(std::move(e));
  if (state_.Entries.size() > kMaxEntries) {
    state_.Entries.erase(state_.Entries.begin(), state_.Entries.end() - kMaxEntries);
  }
  (void)saveLocked();
}

}  // namespace qvl::delegate
