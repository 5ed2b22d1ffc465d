/*
 * Takes one tool call to an action, at once or on a background slot. `Judge` tries the cheap ways
 * out first: calls that are not serious, then floor rules, then a cached result, and only then the
 * client; `Verdict` turns the answers into a decision. Outside live mode `JudgeLater` can run the
 * same path as a task of `Slots` and hand its outcome over through an `OutcomeQueue`. The cache
 * holds the model's result and not the verdict, so thresholds and the cut-state check apply again
 * on a hit.
 */
#include "runner/internal/foundation/decide/judge.hpp"

#include <functional>
#include <memory>

#include "platform/base/text.hpp"

namespace qvl::decide {

namespace {

const std::vector<std::string>& ToolKinds() {
  static const std::vector<std::string> kinds = {"code", "paths"};
  return kinds;
}

// The action that stands: the verdict in live mode ("ask" without one),
// the caller's own action in any other mode.
std::string FinalOf(std::string_view mode, const Decision& d, std::string_view code_action) {
  // An empty Action means no verdict could be had, so in live mode a failed question goes to the
  // person and does not fall back to `code_action`.
  if (mode == kLive) return d.Action.empty() ? std::string("ask") : d.Action;
  return std::string(code_action);
}

void Record(const ToolJudge& j, const Line& line) {
  if (j.Ledger.empty()) return;
  (void)Append(j.Ledger, line);  // a lost line never changes the judgement
}

// The verdict rules shared by the tool gate and the action gate.
qvl::Result<Decision> Verdict(const std::map<std::string, Answer>& answers, const Contract& contract,
                              std::initializer_list<std::string_view> yes_questions) {
  // A missing threshold, or a missing or mistyped reversibility, is an error and not an "ask";
  // `Judge` then reports kShape.
  auto noul_yes = contract.Threshold("noulYes");
  if (!noul_yes) return qvl::Fail(noul_yes.error());
  auto act = contract.Threshold("actConfidence");
  if (!act) return qvl::Fail(act.error());
  auto rev = answers.find("reversibility");
  if (rev == answers.end()) return Failf("decide: contract {} answered without reversibility", contract.ID);
  if (rev->second.Type != "choice") {
    return Failf("decide: reversibility came back as {}, not a choice", base::Quote(rev->second.Type));
  }
  // The first question over the threshold names the rule, before the reversibility choice is
  // looked at. With noulYes at 0.5, an answer of 0.51 asks, while exactly 0.5 goes on to the next
  // question.
  for (auto q : yes_questions) {
    auto it = answers.find(std::string(q));
    if (it == answers.end()) return Failf("decide: contract {} answered without {}", contract.ID, q);
    if (it->second.Type == "noul" && it->second.Noul > *noul_yes) {
      return Decision{"ask", fmt::format("model:{}", q), fmt::format("{}: {:.2f}", q, it->second.Noul)};
    }
  }
  const Answer& r = rev->second;
  // "allow" needs both read_only and enough confidence. With actConfidence at 0.8, read_only at
  // 0.80 is allowed and at 0.79 becomes an ask under model:low_confidence.
  if (r.Choice != "read_only") return Decision{"ask", "model:reversibility", "reversibility: " + r.Choice};
  if (!r.Confidence) return Failf("decide: reversibility came back without confidence");
  if (*r.Confidence < *act) {
    return Decision{"ask", "model:low_confidence",
                    fmt::format("read_only at confidence {:.2f}, below {:.2f}", *r.Confidence, *act)};
  }
  return Decision{"allow", "model:read_only", fmt::format("read_only at confidence {:.2f}", *r.Confidence)};
}

}  // namespace

// ---- Cache ----

Cache::Cache(base::Duration life, Clock clock)
    : life_(life), clock_(clock ? std::move(clock) : Clock([] { return base::Time::Now(); })) {}

std::shared_ptr<Cache> NewCache(base::Duration life) { return std::make_shared<Cache>(life); }

std::optional<decide::Result> Cache::Get(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // An entry exactly `life_` old still counts; the sweep in `Put` uses the matching `>`, so both
  // agree on what has expired.
  if (clock_().Sub(it->second.second) <= life_) return it->second.first;
  entries_.erase(it);
  return std::nullopt;
}

void Cache::Put(const std::string& key, const decide::Result& result) {
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  base::Time now = clock_();
  // Replacing a key already held sweeps at the limit as well. With 512 entries that are all fresh,
  // the sweep removes nothing, the map is cleared and ends up holding just the new entry.
  if (entries_.size() >= kCacheMaxEntries) {
    std::erase_if(entries_, [&](const auto& e) { return now.Sub(e.second.second) > life_; });
    if (entries_.size() >= kCacheMaxEntries) entries_.clear();
  }
  entries_.insert_or_assign(key, std::make_pair(result, now));
}

size_t Cache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- Slots and the outcome queue ----

Slots::Slots(int n) : free_(n) {
  auto [life, stop] = WithCancel(Context::Background());
  life_ = life;
  stop_ = std::move(stop);
}

Slots::~Slots() {
  // The Context ends first, so running judgements can give up before their own deadline. The wait
  // has to happen here, while the mutex and the counter still exist, because a judgement calls
  // `Release` on this object as it ends.
  stop_();
  (void)tasks_.Wait();
}

// Starting a task takes no slot by itself: the caller must have won `TryAcquire` first, and `step`
// must see to the matching `Release`.
void Slots::Go(std::string name, std::function<void(const Context& ctx)> step) {
  tasks_.Go(life_, std::move(name), [step = std::move(step)](const Context& ctx) -> qvl::Result<> {
    step(ctx);
    return Ok();
  });
}

bool Slots::TryAcquire() {
  std::lock_guard lock(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

void Slots::Release() {
  std::lock_guard lock(mu_);
  ++free_;
}

std::shared_ptr<Slots> ProcessSlots() {
  static const std::shared_ptr<Slots> slots = std::make_shared<Slots>(kBackgroundSlots);
  return slots;
}

void OutcomeQueue::Put(ToolOutcome outcome) {
  std::lock_guard lock(mu_);
  // `taken_` keeps a second outcome out once the first was fetched and `outcome_` is empty again.
  // A closed queue drops outcomes too, so a producer must put before it closes.
  if (closed_ || outcome_ || taken_) return;
  outcome_ = std::move(outcome);
  cv_.notify_all();
}

void OutcomeQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<ToolOutcome> OutcomeQueue::Next(base::Duration limit) {
  std::unique_lock lock(mu_);
  // The condition also holds for an outcome or a close that came before the wait began. An outcome
  // put before the close is still handed out after it.
  cv_.wait_for(lock, limit, [&] { return outcome_.has_value() || closed_; });
  if (!outcome_) return std::nullopt;
  std::optional<ToolOutcome> out = std::move(outcome_);
  outcome_.reset();
  taken_ = true;
  return out;
}

bool OutcomeQueue::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- The judge ----

std::optional<ToolJudge> NewToolJudge(std::string_view mode, std::optional<decide::Client> client, std::string ledger) {
  // Any mode but "off" gives a judge, and `FinalOf` treats whatever is not live like shadow.
  // `Mask` and `Later` stay empty for the caller to set.
  if (mode == kOff || !client) return std::nullopt;
  auto contract = Load("tool-gate", 1);
  if (!contract) return std::nullopt;
  ToolJudge j;
  j.Client = std::make_shared<const decide::Client>(std::move(*client));
  j.Contract = std::move(*contract);
  j.Mode = Mode(mode);
  j.Ledger = std::move(ledger);
  j.Cache = NewCache(kCacheLife);
  return j;
}

ToolOutcome JudgeWithout(std::string_view code_action) {
  ToolOutcome o;
  o.Final = std::string(code_action);
  return o;
}

ToolOutcome ToolJudge::Judge(const Context& ctx, std::string_view code_action, const ToolCall& call) const {
  if (!call.Serious().first) return JudgeWithout(code_action);

  ToolOutcome out;
  out.Serious = true;
  // Floor rules see the call unmasked, and they return before the cache or the client is touched.
  if (auto floor = ToolFloor(call)) {
    Line line = NewLine(Contract, Mode, code_action, *floor, nullptr, "");
    line.FloorRule = floor->Rule;
    Record(*this, line);
    out.Decision = *floor;
    out.Floor = true;
    out.Final = FinalOf(Mode, *floor, code_action);
    return out;
  }

  // Masking works on a copy. The key is built from the masked state, so calls that differ only in
  // text masked to the same result share one cached answer.
  ToolCall masked = call;
  if (Mask) {
    masked.Args = Mask(masked.Args).first;
    masked.Command = Mask(masked.Command).first;
  }
  decide::State state = masked.State();
  std::string key = StateKey(state, Contract);

  std::optional<decide::Result> res;
  bool hit = false;
  if (Cache) {
    res = Cache->Get(key);
    hit = res.has_value();
  }
  if (!hit) {
    qvl::Result<decide::Result> asked =
        Client ? Client->Ask(ctx, state, ToolKinds(), Contract)
               : qvl::Result<decide::Result>(FailWith(kUnavailable, "no decision door configured on this machine"));
    if (!asked) {
      std::string failure = CodeOf(asked.error());
      // A failed question is recorded but not cached, so the next equal call asks again.
      Record(*this, NewLine(Contract, Mode, code_action, Decision{}, nullptr, failure));
      out.Failure = failure;
      out.Final = FinalOf(Mode, Decision{}, code_action);
      return out;
    }
    res = std::move(*asked);
  }

  auto verdict = ToolGate(res->Answers, Contract);
  // This runs on cache hits too: judges of different modes may share a cache, and a mismatched
  // result stored in shadow mode must still give no verdict in live mode. Returning here also
  // skips the `Put` below.
  if (!verdict || (res->ModelMismatch && Mode == kLive)) {
    Line line = NewLine(Contract, Mode, code_action, Decision{}, &*res, kShape);
    line.Cached = hit;
    Record(*this, line);
    out.Failure = std::string(kShape);
    out.Final = FinalOf(Mode, Decision{}, code_action);
    return out;
  }
  // The result goes in as the model gave it, with its StateTruncated flag, so `UncutOnly` can turn
  // an allow into an ask on later hits as well.
  if (!hit && Cache) Cache->Put(key, *res);
  *verdict = UncutOnly(*res, *verdict);
  Line line = NewLine(Contract, Mode, code_action, *verdict, &*res, "");
  line.Cached = hit;
  Record(*this, line);
  out.Decision = *verdict;
  out.Final = FinalOf(Mode, *verdict, code_action);
  return out;
}

std::pair<ToolOutcome, std::shared_ptr<OutcomeQueue>> ToolJudge::JudgeLater(const ToolCall& call,
                                                                            std::string_view code_action) const {
  auto queue = std::make_shared<OutcomeQueue>();
  if (Mode == kLive) {
    ToolOutcome now = Judge(Context::Background(), code_action, call);
    queue->Put(now);
    queue->Close();
    return {now, queue};
  }
  if (!call.Serious().first) {
    queue->Close();
    return {JudgeWithout(code_action), queue};
  }
  if (ToolFloor(call)) {
    // The floor outcome is only returned, and the queue closes empty; in live mode the outcome is
    // both returned and queued.
    ToolOutcome now = Judge(Context::Background(), code_action, call);
    queue->Close();
    return {now, queue};
  }
  ToolOutcome now;
  now.Serious = true;
  now.Final = std::string(code_action);
  std::shared_ptr<Slots> slots = Later ? Later : ProcessSlots();
  // With no slot free the call keeps `code_action`, marked serious but without a decision, and no
  // ledger line is written.
  if (!slots->TryAcquire()) {
    queue->Close();
    return {now, queue};
  }
  // Only shadow-mode judgements run here, so the outcome never changes the
  // action that already stood. The task owns a copy of the judge but not
  // the slots: they own the task and wait for it when they go.
  ToolJudge judge = *this;
  // A shared pointer kept in the task could become the last owner of the slots, and their
  // destructor would then wait for the very task it runs in.
  judge.Later = nullptr;
  Slots* owner = slots.get();
  owner->Go("decide/tool-judgement", [judge = std::move(judge), call, code = std::string(code_action), queue,
                                      owner](const Context& life) {
    struct Done {
      std::shared_ptr<OutcomeQueue> q;
      Slots* s;
      // The slot is free before the queue closes, so whoever sees the close
      // can judge again at once; a judgement that throws closes it as well.
      ~Done() {
        s->Release();
        q->Close();
      }
    } done{queue, owner};
    auto [ctx, cancel] = WithTimeout(life, kBackgroundDeadline);
    // The outcome can wake a waiter before the slot is free again; only the close tells that it
    // is.
    queue->Put(judge.Judge(ctx, code, call));
    cancel();
  });
  return {now, queue};
}

Decision UncutOnly(const decide::Result& result, Decision verdict) {
  if (!result.StateTruncated || verdict.Action != "allow") return verdict;
  return Decision{.Action = "ask",
                  .Rule = "model:state_cut",
                  .Reason = "the situation was cut to fit the contract, so part of it was never judged"};
}

qvl::Result<Decision> ToolGate(const std::map<std::string, Answer>& answers, const decide::Contract& contract) {
  return Verdict(answers, contract, {"deletes_data", "sends_out"});
}

qvl::Result<Decision> Gate(const std::map<std::string, Answer>& answers, const decide::Contract& contract) {
  // The order shows in the result: if deletes_data and publishes are both over the threshold, the
  // rule is model:deletes_data.
  return Verdict(answers, contract, {"deletes_data", "rewrites_history", "publishes", "outside_project"});
}

}  // namespace qvl::decide
