#include "runner/internal/runs/runs/engine.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "core/run/run.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/journal/event.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/runs/runs/gate.hpp"

namespace qvl::runs {

namespace {

using base::Duration;
using std::chrono::seconds;

constexpr Duration kMinSleep = std::chrono::milliseconds(50);
constexpr Duration kUnreachableWait = seconds(60);

std::string utcSecond(base::Time t) { return base::FormatRFC3339(base::Time::FromUnix(t.Unix()).UTC()); }

bool isWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string noteKey(const Run& run) {
  std::string k = run.status + "/" + std::to_string(run.cursor);
  if (const Step* s = run.Current()) k += "/" + s->status;
  return k;
}

}  // namespace

Error Permanent(const Error& err) { return Error(err.Message(), ErrPermanent); }
bool IsPermanent(const Error& err) { return Is(err, ErrPermanent); }

StepResult Failure(const Error& err, bool permanent) {
  StepResult r;
  r.Err = err;
  r.Permanent = permanent || IsPermanent(err);
  r.Progress = -1;
  return r;
}

// ---- templates ----

std::map<std::string, Json> EarlierOutputs(const Run& run) {
  std::map<std::string, Json> prev;
  for (int64_t i = 0; i < run.cursor && i < static_cast<int64_t>(run.steps.size()); ++i) {
    const Step& s = run.steps[static_cast<size_t>(i)];
    if (s.out.is_object() && !s.out.items().empty()) prev[s.spec.id] = s.out;
  }
  return prev;
}

std::string TextForm(const Json& v) { return run::Plain(v, run::Whole::kDecimal); }

std::vector<TemplateRef> FindTemplates(std::string_view text) {
  std::vector<TemplateRef> out;
  size_t from = 0;
  while (true) {
    const size_t open = text.find("{{", from);
    if (open == std::string_view::npos) break;
    size_t i = open + 2;
    while (i < text.size() && isBlank(text[i])) ++i;
    const size_t s0 = i;
    while (i < text.size() && isWordChar(text[i])) ++i;
    const size_t s1 = i;
    bool ok = s1 > s0 && i < text.size() && text[i] == '.';
    size_t k0 = 0, k1 = 0;
    if (ok) {
      k0 = ++i;
      while (i < text.size() && isWordChar(text[i])) ++i;
      k1 = i;
      while (i < text.size() && isBlank(text[i])) ++i;
      ok = k1 > k0 && i + 1 < text.size() && text[i] == '}' && text[i + 1] == '}';
    }
    if (!ok) {
      from = open + 1;
      continue;
    }
    out.push_back(TemplateRef{.pos = open,
                              .len = i + 2 - open,
                              .step = std::string(text.substr(s0, s1 - s0)),
                              .key = std::string(text.substr(k0, k1 - k0))});
    from = i + 2;
  }
  return out;
}

namespace {

std::string expandText(const std::string& s, const std::map<std::string, Json>& prev) {
  auto refs = FindTemplates(s);
  if (refs.empty()) return s;
  std::string out;
  size_t at = 0;
  for (const auto& ref : refs) {
    out.append(s, at, ref.pos - at);
    const Json* v = nullptr;
    if (auto it = prev.find(ref.step); it != prev.end() && it->second.is_object()) v = it->second.find(ref.key);
    if (v != nullptr) {
      out += TextForm(*v);
    } else {
      out.append(s, ref.pos, ref.len);
    }
    at = ref.pos + ref.len;
  }
  out.append(s, at, std::string::npos);
  return out;
}

Json expandValue(const Json& v, const std::map<std::string, Json>& prev) {
  switch (v.type()) {
    case Json::Type::kString:
      return Json(expandText(v.as_string(), prev));
    case Json::Type::kArray: {
      Json out = Json::array();
      for (const auto& e : v.as_array()) out.push_back(expandValue(e, prev));
      return out;
    }
    case Json::Type::kObject: {
      // The members keep their keys and order: each is put in as it comes,
      // never looked up among those before it (an args object of many keys
      // would cost the square of their number).
      Json::Object out;
      out.reserve(v.items().size());
      for (const auto& [k, e] : v.items()) out.emplace_back(k, expandValue(e, prev));
      return Json(std::move(out));
    }
    default:
      return v;
  }
}

}  // namespace

Json Expand(const Json& args, const std::map<std::string, Json>& prev) {
  if (prev.empty() || args.is_null() || (args.is_object() && args.items().empty())) return args;
  return expandValue(args, prev);
}

// ---- construction ----

Engine::Engine(Config cfg) : cfg_(std::move(cfg)) {}

Result<std::shared_ptr<Engine>> Engine::New(Config cfg) {
  if (!cfg.Now) cfg.Now = [] { return base::Time::Now(); };
  if (cfg.CallTimeout <= Duration(0)) cfg.CallTimeout = seconds(30);
  if (cfg.MaxIdle <= Duration(0)) cfg.MaxIdle = seconds(30);
  if (cfg.NoteEvery <= Duration(0)) cfg.NoteEvery = seconds(60);
  if (cfg.GatePoll <= Duration(0)) cfg.GatePoll = seconds(20);
  if (cfg.SaveRetry <= Duration(0)) cfg.SaveRetry = seconds(5);
  auto st = Store::Open(cfg.Dir);
  if (!st) return Fail(st.error());
  std::shared_ptr<Engine> e(new Engine(std::move(cfg)));
  e->st_.emplace(std::move(*st));
  Store::Loaded loaded = e->st_->Load();
  e->broken_ = std::move(loaded.broken);
  const base::Time now = e->now();
  for (auto& run : loaded.runs) {
    // Two files that claim one id: the older run keeps it; serving both
    // under one id would let the second overwrite the first's file.
    if (e->runs_.contains(run.id)) {
      e->broken_.push_back(run.id + ".json: another run file holds the id " + run.id);
      continue;
    }
    Step* s = run.Current();
    if (!run.Over() && s != nullptr && s->status == kRunning) {
      s->status = std::string(kWaiting);
      s->wakeAt = now;
      s->note = "resumed after runner restart";
      run.resumed++;
      run.updated = now;
      if (auto r = e->st_->Save(run); !r) return Fail(r.error());
    }
    e->order_.push_back(run.id);
    e->runs_.emplace(run.id, std::move(run));
  }
  return e;
}

// ---- callers outside the loop ----

Result<Run> Engine::Submit(const Spec& in) {
  if (auto r = in.Validate([this](std::string_view use) { return known(use); }); !r) return Fail(r.error());
  const Spec spec = WithRunnerGates(in);
  Run run;
  run.id = NewID();
  run.kind = spec.kind;
  run.title = spec.title;
  run.status = std::string(kActive);
  run.created = now();
  run.updated = run.created;
  for (const auto& s : spec.steps) {
    Step st;
    st.spec = s;
    st.status = std::string(kPending);
    st.progress = -1;
    run.steps.push_back(std::move(st));
  }
  {
    std::lock_guard lock(mu_);
    if (auto r = st_->SaveNew(run); !r) return Fail(r.error());
    order_.push_back(run.id);
    runs_.emplace(run.id, run);
  }
  // The loop first: a journal append waits for the disk.
  poke();
  note(run);
  return run;
}

std::optional<Run> Engine::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

std::vector<Run> Engine::List() const {
  std::lock_guard lock(mu_);
  std::vector<Run> out;
  out.reserve(order_.size());
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) out.push_back(runs_.at(*it));
  return out;
}

Result<Run> Engine::mutate(std::string_view id, const Change& change) {
  Run copy;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return Fail(Error(ErrRunNotFound));
    copy = it->second;
    const base::Time t = now();
    if (auto r = change(copy, t); !r) return Fail(r.error());
    copy.updated = t;
    if (auto r = st_->Save(copy); !r) return Fail(r.error());
    it->second = copy;
  }
  note(copy);
  poke();
  return copy;
}

Result<Run> Engine::Approve(std::string_view id, std::string_view step) {
  return mutate(id, [step](Run& run, base::Time) -> Result<> {
    Step* s = run.Current();
    if (run.Over() || s == nullptr || s->status != kGated || (!step.empty() && step != s->spec.id)) {
      return Fail(Error(ErrWrongState));
    }
    s->approved = true;
    s->status = std::string(kPending);
    s->wakeAt = {};
    run.status = std::string(kActive);
    return Ok();
  });
}

Result<Run> Engine::Cancel(std::string_view id, std::string_view reason) {
  const std::string why = base::TrimSpace(reason);
  return mutate(id, [&why](Run& run, base::Time t) -> Result<> {
    if (run.Over()) return Fail(Error(ErrWrongState));
    if (Step* s = run.Current()) {
      s->status = std::string(kCancelled);
      s->endedAt = t;
    }
    run.status = std::string(kCancelled);
    run.reason = why;
    return Ok();
  });
}

runs::Forecast Engine::Forecast(const Run& run) const { return ForecastOf(run, cfg_.History.get(), now()); }

runs::View Engine::View(const Run& run) const {
  runs::View v{.run = run, .forecast = Forecast(run), .headline = ""};
  v.headline = Headline(v.forecast, run);
  return v;
}

std::string Engine::StepDetail(const Step& step, const Run& run) const {
  return Detail(step.spec, Expand(step.spec.args, EarlierOutputs(run)));
}

// ---- the loop ----

void Engine::poke() {
  {
    std::lock_guard lock(pokeMu_);
    poked_ = true;
  }
  pokeCv_.notify_one();
}

void Engine::SetHeld(std::function<bool()> held) {
  {
    std::lock_guard lock(heldMu_);
    held_ = std::move(held);
  }
  poke();
}

bool Engine::held() const {
  std::function<bool()> f;
  {
    std::lock_guard lock(heldMu_);
    f = held_;
  }
  return f && f();
}

void Engine::Start(const Context& ctx) {
  auto reg = ctx.OnDone([this] { poke(); });
  while (!ctx.Done()) {
    (void)Pump(ctx);
    Duration wait = cfg_.MaxIdle;
    if (held()) {
      // Nothing advances while held; a second is soon enough to see the
      // stop lifted.
      wait = std::min<Duration>(wait, std::chrono::seconds(1));
    } else if (auto next = nextWake()) {
      const Duration ahead = next->Sub(now());
      if (ahead < wait) wait = ahead;
    }
    if (wait < kMinSleep) wait = kMinSleep;
    std::unique_lock lock(pokeMu_);
    pokeCv_.wait_for(lock, wait, [&] { return poked_ || ctx.Done(); });
    poked_ = false;
  }
}

std::optional<base::Time> Engine::dueAt(const Run& run, base::Time t) const {
  const Step* s = run.Current();
  if (run.Over() || s == nullptr) return std::nullopt;
  if (s->status == kPending) return t;
  if (s->status == kWaiting || s->status == kRetrying) return s->wakeAt.IsZero() ? t : s->wakeAt;
  if (s->status == kGated && !s->wakeAt.IsZero()) return s->wakeAt;
  return std::nullopt;
}

std::optional<base::Time> Engine::nextWake() const {
  const base::Time at = now();
  std::lock_guard lock(mu_);
  std::optional<base::Time> best;
  for (const auto& id : order_) {
    auto t = dueAt(runs_.at(id), at);
    if (t && (!best || *t < *best)) best = t;
  }
  return best;
}

int Engine::Pump(const Context& ctx) {
  if (held()) return 0;
  std::vector<std::string> due;
  {
    const base::Time t = now();
    std::lock_guard lock(mu_);
    for (const auto& id : order_) {
      auto at = dueAt(runs_.at(id), t);
      if (at && !(*at > t)) due.push_back(id);
    }
  }
  int n = 0;
  for (const auto& id : due) {
    // A stop pressed while an earlier run's step was under way holds the
    // rest of this turn too.
    if (ctx.Done() || held()) break;
    if (advance(ctx, id)) ++n;
  }
  notifyFinished(ctx);
  return n;
}

bool Engine::advance(const Context& ctx, const std::string& id) {
  Call call;
  Handler* handler = nullptr;
  bool new_attempt = false;
  Run copy;
  {
    std::unique_lock lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return false;
    copy = it->second;
    const base::Time t = now();
    Step* s = copy.Current();
    if (copy.Over() || s == nullptr) return false;
    if (!s->spec.gate.empty() && !s->approved && (s->status == kPending || s->status == kGated)) {
      lock.unlock();
      return gate(ctx, id);
    }
    if (s->status == kPending || s->status == kRetrying) {
      new_attempt = true;
      s->attempt++;
      s->token.clear();
      s->reason.clear();
      if (s->startedAt.IsZero()) s->startedAt = t;
    }
    s->status = std::string(kRunning);
    s->wakeAt = {};
    copy.updated = t;
    if (auto r = st_->Save(copy); !r) return false;
    it->second = copy;
    const std::map<std::string, Json> prev = EarlierOutputs(copy);
    call = Call{.Run = copy.id,
                .Kind = copy.kind,
                .Step = s->spec.id,
                .Args = Expand(s->spec.args, prev),
                .Raw = s->spec.args,
                .Attempt = s->attempt,
                .Token = s->token,
                .Started = s->startedAt,
                .Prev = prev,
                .Dir = base::Join(cfg_.Dir, copy.id, s->spec.id)};
    if (auto h = cfg_.Handlers.find(s->spec.use); h != cfg_.Handlers.end()) handler = h->second.get();
  }
  if (new_attempt) note(copy);
  auto [call_ctx, done] = WithTimeout(ctx, cfg_.CallTimeout);
  const StepResult res = safeCall(call_ctx, handler, call);
  done();
  Run after;
  bool saved = false;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return true;
    const Step* live = it->second.Current();
    if (it->second.Over() || live == nullptr || live->spec.id != call.Step) return true;
    after = it->second;
    const base::Time t = now();
    apply(after, res, t);
    after.updated = t;
    auto r = st_->Save(after, kRunFileRoom);
    if (!r && Is(r.error(), ErrRunTooLarge)) {
      // The outcome would make the file larger than the store reads back
      // (the run would be lost at the next start): the step fails with
      // why, a small record that is kept.
      after = it->second;
      apply(after, Failure(Errorf("the step's outcome could not be kept: {}", r.error().Message()), true), t);
      after.updated = t;
      r = st_->Save(after);
    }
    if (r) {
      it->second = after;
      saved = true;
    } else {
      // The outcome is lost, but the step must not hang as "running" until
      // the next start: it waits a little and the same attempt, with the
      // same token, is looked at again (a handler finds its own traces).
      Step* s = it->second.Current();
      s->status = std::string(kWaiting);
      s->wakeAt = t.Add(cfg_.SaveRetry);
      s->note = "could not save the step's outcome: " + r.error().Message();
    }
  }
  if (saved) note(after);
  poke();
  return true;
}

StepResult Engine::safeCall(const Context& ctx, Handler* h, const Call& call) const {
  if (h == nullptr) return Failure(Error("no handler for this step on this runner"), true);
  try {
    return h->Step(ctx, call);
  } catch (const std::exception& ex) {
    return Failure(Errorf("handler panicked: {}", ex.what()));
  } catch (...) {
    return Failure(Error("handler panicked: unknown exception"));
  }
}

void Engine::apply(Run& run, const StepResult& res, base::Time t) {
  Step& s = *run.Current();
  if (res.Err) {
    s.reason = res.Err->Message();
    s.token.clear();
    if (res.Permanent || s.spec.retry.max < s.attempt) {
      s.status = std::string(kFailed);
      s.endedAt = t;
      run.status = std::string(kFailed);
      run.reason = fmt::format("step {} failed after {} attempt(s): {}", base::Quote(s.spec.id), s.attempt, s.reason);
    } else {
      s.status = std::string(kRetrying);
      s.wakeAt = t.Add(seconds(s.spec.retry.Delay(s.attempt)));
      s.note = fmt::format("retry {} of {} at {}", s.attempt, s.spec.retry.max, utcSecond(s.wakeAt));
    }
    return;
  }
  if (res.Done) {
    s.status = std::string(kOK);
    s.endedAt = t;
    s.out = res.Out;
    s.progress = 1;
    s.note = res.Note;
    s.wakeAt = {};
    if (!s.startedAt.IsZero() && cfg_.History) (void)cfg_.History->Record(run.kind, s.spec.id, t.Sub(s.startedAt), t);
    run.cursor++;
    if (run.cursor >= static_cast<int64_t>(run.steps.size())) run.status = std::string(kOK);
    return;
  }
  s.status = std::string(kWaiting);
  s.wakeAt = res.WaitUntil.IsZero() || res.WaitUntil < t ? t : res.WaitUntil;
  s.token = res.Token;
  s.progress = std::isfinite(res.Progress) ? res.Progress : -1;
  s.note = res.Note;
  s.leftSec = 0;
  s.leftAt = {};
  if (res.Left > Duration(0)) {
    s.leftSec = std::chrono::duration_cast<seconds>(res.Left).count();
    s.leftAt = t;
  }
}

// ---- the gate step ----

bool Engine::gate(const Context& ctx, const std::string& id) {
  Run copy;
  std::string ticket;
  bool became = false;
  bool saved_ungated = false;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return false;
    copy = it->second;
    const base::Time t = now();
    Step* s = copy.Current();
    if (s == nullptr) return false;
    if (s->status != kGated) {
      s->status = std::string(kGated);
      s->note = "waiting for a person: " + s->spec.gate;
      copy.status = std::string(kGated);
      became = true;
    }
    if (!cfg_.Gate) {
      // Only Approve moves the step now: it is never due.
      s->wakeAt = {};
      copy.updated = t;
      saved_ungated = static_cast<bool>(st_->Save(copy));
      if (saved_ungated) it->second = copy;
    } else {
      ticket = s->gateTicket;
    }
  }
  if (!cfg_.Gate) {
    if (saved_ungated && became) note(copy);
    return false;
  }
  const std::string step_id = copy.Current()->spec.id;
  auto [call_ctx, done] = WithTimeout(ctx, cfg_.CallTimeout);
  Result<std::string> asked = std::string();
  Result<Verdict> checked = Verdict{};
  if (!ticket.empty()) {
    checked = cfg_.Gate->Check(call_ctx, ticket);
  } else {
    asked = cfg_.Gate->Ask(call_ctx, copy, *copy.Current());
  }
  done();
  Run after;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return true;
    const Step* live = it->second.Current();
    if (it->second.Over() || live == nullptr || live->spec.id != step_id ||
        (live->status == kPending && live->approved)) {
      return true;
    }
    after = it->second;
    const base::Time t = now();
    Step& s = *after.Current();
    s.status = std::string(kGated);
    after.status = std::string(kGated);
    std::optional<base::Time> next = t.Add(cfg_.GatePoll);
    const std::string cls = s.spec.gate;
    if (!ticket.empty() ? !checked : !asked) {
      next = t.Add(kUnreachableWait);
      s.note = "could not reach QOR: " + (!ticket.empty() ? checked.error() : asked.error()).Message();
    } else if (ticket.empty()) {
      s.gateTicket = *asked;
      s.note = "asked you in QOR (" + cls + ")";
    } else if (checked->Answered && checked->Approved) {
      s.approved = true;
      s.status = std::string(kPending);
      s.note = "approved in QOR";
      after.status = std::string(kActive);
      next.reset();
    } else if (checked->Answered) {
      s.status = std::string(kFailed);
      s.endedAt = t;
      s.reason = "declined in QOR";
      if (std::string a = base::TrimSpace(checked->Answer); !a.empty()) s.reason += ": " + a;
      after.status = std::string(kFailed);
      after.reason = fmt::format("step {}: {}", base::Quote(s.spec.id), s.reason);
      next.reset();
    }
    s.wakeAt = next.value_or(base::Time());
    after.updated = t;
    if (!st_->Save(after)) return true;
    it->second = after;
  }
  note(after);
  poke();
  return true;
}

// ---- journal notes and end notices ----

void Engine::note(const Run& run) {
  if (!cfg_.Journal) return;
  const base::Time t = now();
  const std::string key = noteKey(run);
  {
    std::lock_guard lock(mu_);
    auto it = noted_.find(run.id);
    if (it != noted_.end() && it->second.key == key && t.Sub(it->second.at) < cfg_.NoteEvery) return;
    noted_[run.id] = Noted{.key = key, .at = t};
  }
  journal::Event ev;
  ev.ID = "run:" + run.id;
  ev.At = utcSecond(t);
  ev.Source = "runs";
  ev.Kind = "run";
  ev.Title = Headline(ForecastOf(run, cfg_.History.get(), t), run);
  ev.Body = Lines(run);
  (void)cfg_.Journal->Append(ev);
}

void Engine::notifyFinished(const Context& ctx) {
  if (!cfg_.Notify) return;
  const base::Time t = now();
  std::vector<Run> todo;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : order_) {
      const Run& r = runs_.at(id);
      if ((r.status == kOK || r.status == kFailed) && !r.notified && t.Sub(r.updated) < std::chrono::hours(24)) {
        todo.push_back(r);
      }
    }
  }
  for (const auto& r : todo) {
    if (ctx.Done()) return;
    auto [call_ctx, done] = WithTimeout(ctx, cfg_.CallTimeout);
    auto sent = cfg_.Notify(call_ctx, r);
    done();
    if (!sent && !IsPermanent(sent.error())) continue;
    std::lock_guard lock(mu_);
    auto it = runs_.find(r.id);
    if (it == runs_.end()) continue;
    Run marked = it->second;
    marked.notified = true;
    if (st_->Save(marked)) it->second = std::move(marked);
  }
}

}  // namespace qvl::runs
