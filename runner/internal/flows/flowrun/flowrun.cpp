/*
 * Executes a planned flow as a chain of steps on one background task and publishes each change
 * twice, as an event in an in-memory log and as a journal line. Start builds the state, Approve
 * launches walk, walk runs chain to get the final status, and chain reports step results through
 * mark. The walk and outside callers share the status, the steps and the log under mu_. Journal
 * writing has its own lock and happens after mu_ is released, so numbers taken under mu_ restore
 * the order of the lines. A step that needs a person parks the walk on a condition variable until
 * Answer or cancellation wakes it.
 */
#include "runner/internal/flows/flowrun/flowrun.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/crypto.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/wake.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::flowrun {

namespace {

// Keys come sorted and once each: appended, never searched for.
Json valuesJSON(const ValueMap& v) {
  Json out = Json::object();
  out.as_object().reserve(v.size());
  for (const auto& [k, value] : v) out.as_object().emplace_back(k, value);
  return out;
}

std::string count(size_t n) { return n == 1 ? std::string("1 step") : fmt::format("{} steps", n); }

// Gives a pointer into flow.blocks, valid only while that flow lives unchanged, or null when no
// block has the name; callers check for null.
const schema::Block* blockNamed(const schema::Flow& flow, std::string_view name) {
  for (const schema::Block& b : flow.blocks) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

}  // namespace

constexpr auto kVerdictFields =
    base::JsonFields(base::OmitEmpty("outcome", &Verdict::Outcome), base::OmitEmpty("source", &Verdict::Source),
                     base::OmitEmpty("why", &Verdict::Why), base::OmitEmpty("proof", &Verdict::Proof));
Json ToJSON(const Verdict& v) { return base::EncodeFields(v, kVerdictFields); }

// Absent and empty Inputs or Values encode alike: the key is left out.
Json ToJSON(const StepState& s) {
  Json out = Json::object();
  out["step"] = s.Step;
  out["lane"] = s.Lane;
  out["status"] = s.Status;
  if (!s.Reason.empty()) out["reason"] = s.Reason;
  if (s.Inputs && !s.Inputs->empty()) out["inputs"] = valuesJSON(*s.Inputs);
  if (s.Values && !s.Values->empty()) out["values"] = valuesJSON(*s.Values);
  if (!s.Ask.empty()) out["ask"] = s.Ask;
  if (s.Verdict) out["verdict"] = ToJSON(*s.Verdict);
  return out;
}

Json ToJSON(const Event& e) {
  Json out = Json::object();
  out["seq"] = e.Seq;
  out["at"] = base::FormatRFC3339Nano(e.At.UTC());
  out["run"] = e.Run;
  out["status"] = e.Status;
  if (e.Step) out["step"] = ToJSON(*e.Step);
  return out;
}

// Eight random bytes make 16 digits; a result of any other length falls back to the clock's
// nanoseconds.
std::string NewID() {
  const std::string hex = base::RandomHex(8);
  if (hex.size() == 16) return "run-" + hex;
  return fmt::format("run-{}", base::Time::Now().UnixNano());
}

Result<std::shared_ptr<Run>> Run::Start(flowfile::Pair pair, Lanes lanes, Options opt) {
  const lane::Preference pref = pair.Run.Lanes.Preference();
  std::vector<lane::Offer> offers(pair.Run.Lanes.lanes.begin(), pair.Run.Lanes.lanes.end());
  // Planning comes before the pair is moved into the run, because it reads the pair's flow and
  // lane offers. A plan error returns before a Run exists.
  plan::Planned planned = plan::BuildWith(pair.Flow, nullptr, &offers, pref);
  if (planned.error) return Fail(Wrap(*planned.error, "plan"));
  std::shared_ptr<Run> run(new Run());
  // The id is read from opt here, ahead of the move of opt below.
  run->id_ = opt.ID.empty() ? NewID() : opt.ID;
  run->pair_ = std::move(pair);
  run->lanes_ = std::move(lanes);
  run->opt_ = std::move(opt);
  run->p_ = std::move(planned.plan);
  run->tasks_ = std::make_unique<safego::Group>();
  // steps_ gets one entry per plan step in plan order, so index i means the same step in both. It
  // never grows afterwards, which keeps indexes and references into it valid. Lane stays empty for
  // a step without a body in the run file; chain fails such a step when it gets there.
  for (const plan::Step& s : run->p_.steps) {
    StepState st{.Step = s.block, .Status = std::string(kPending)};
    if (auto it = run->pair_.Run.Bodies.find(s.block); it != run->pair_.Run.Bodies.end()) st.Lane = it->second.Lane;
    run->steps_.push_back(std::move(st));
  }
  Line line;
  {
    std::lock_guard lock(run->mu_);
    run->status_ = std::string(kAwaitingApproval);
    run->record(std::nullopt);
    line = run->lineFor(fmt::format("plan has {} and awaits approval", count(run->p_.steps.size())), "");
  }
  run->append(line);
  return run;
}

// The task uses this object, so it must end before the members go. Cancelling first also wakes a
// walk parked on a human answer; stop_ is empty if the run was never approved.
Run::~Run() {
  if (stop_) stop_();
  if (tasks_) (void)tasks_->Wait();
}

Result<> Run::Approve(const Context& ctx) {
  Line line;
  {
    std::lock_guard lock(mu_);
    // Status is checked and changed under one lock, so of two concurrent approvals only one starts
    // a walk and the other gets the error.
    if (status_ != kAwaitingApproval) return Failf("run {} is {}, not waiting for approval", id_, status_);
    status_ = std::string(kRunning);
    record(std::nullopt);
    line = lineFor("plan approved; execution started", "");
    // The walk ends with the caller's context, or when the run is dropped.
    auto [walk_ctx, stop] = WithCancel(ctx);
    stop_ = stop;
    tasks_->Go(walk_ctx, "flowrun/" + id_, [this](const Context& c) -> Result<> {
      walk(c);
      return {};
    });
  }
  append(line);
  return {};
}

// Settles the run: final status first, then the last journal line, and done_ closes at the end, so
// whoever waits on Done finds the final status in place. The line's body names the first failed or
// unknown-lane step that has its reason recorded.
std::string Run::walk(const Context& ctx) {
  const std::string result = chain(ctx);
  Line line;
  {
    std::lock_guard lock(mu_);
    status_ = result;
    waiting_ = -1;
    record(std::nullopt);
    std::string body;
    for (const StepState& s : steps_) {
      if (s.Status == kFailed || s.Status == kUnknownLane) {
        body = s.Reason.empty() ? std::string() : fmt::format("{}: {}", s.Step, s.Reason);
        break;
      }
    }
    line = lineFor(body, "");
  }
  append(line);
  done_.Close();
  return result;
}

// Explains why a step missing from the run file's bodies cannot run. A core body in the contract
// is reported first, then a non-effect block with no body; an effect block, or a name the flow
// lacks, gets the general message.
std::string Run::bodiless(const std::string& step) const {
  const schema::Block* b = blockNamed(pair_.Flow, step);
  if (b != nullptr && b->body) {
    return fmt::format("step {} carries a core body, and a flow run only executes lanes", base::Quote(step));
  }
  if (b != nullptr && b->blade != "effect") {
    return fmt::format("step {} has no body at all: neither the contract nor the run file says what it does",
                       base::Quote(step));
  }
  return fmt::format("this run file gives step {} no body", base::Quote(step));
}

// Returns nothing when the step may run, otherwise the reason to skip it. With a condition of
// "tests" is "failed" and tests ended ok, the result is "tests is ok, not failed". A skipped step
// satisfies neither "ok" nor "failed".
std::optional<std::string> Run::declined(const flowfile::Body& body) {
  if (!body.When) return std::nullopt;
  std::lock_guard lock(mu_);
  const flowfile::When& w = *body.When;
  for (const StepState& s : steps_) {
    if (s.Step != w.Step) continue;
    if (s.Status == kPending) return fmt::format("when names {}, which has not run yet", base::Quote(w.Step));
    if ((w.Is == "ok" && s.Status == kOK) || (w.Is == "failed" && s.Status == kFailed)) return std::nullopt;
    return fmt::format("{} is {}, not {}", w.Step, s.Status, w.Is);
  }
  return fmt::format("when names {}, which is not in this run", base::Quote(w.Step));
}

// Three outcomes: an error, an absent map when nothing is wired, or a map with one value per
// matched input. The lock is held throughout because the pointers lead into steps_, and each value
// is copied out before it is released.
Result<std::optional<ValueMap>> Run::inputs(const plan::Step& ps) {
  if (ps.wiring.matches.empty()) return std::optional<ValueMap>{};
  std::lock_guard lock(mu_);
  ValueMap out;
  for (const resolve::Match& m : ps.wiring.matches) {
    const StepState* producer = nullptr;
    for (const StepState& s : steps_) {
      if (s.Step == m.from) producer = &s;
    }
    // A failed producer is accepted because mark keeps the values its lane returned; an input may
    // still draw on one that was produced before the failure.
    if (producer == nullptr || (producer->Status != kOK && producer->Status != kFailed)) {
      return Failf("{}.{}: producer {} has no values yet", ps.block, m.input, m.from);
    }
    if (m.path.empty()) return Failf("{}.{}: producer {} emitted no output {}", ps.block, m.input, m.from, "\"\"");
    const Json* at = nullptr;
    if (producer->Values) {
      if (auto it = producer->Values->find(m.path[0]); it != producer->Values->end()) at = &it->second;
    }
    if (at == nullptr) {
      if (producer->Status == kFailed) {
        std::string msg = fmt::format("{} failed before it produced {}", m.from, base::Quote(m.path[0]));
        if (!producer->Reason.empty()) msg += ": " + producer->Reason;
        return Fail(Error(msg));
      }
      return Failf("{}.{}: producer {} emitted no output {}", ps.block, m.input, m.from, base::Quote(m.path[0]));
    }
    // path[0] named the output; the rest descend through record fields. For path report, summary,
    // title, the output "report" is found above, then "summary" is looked up in it and "title" in
    // that. A one-element path skips this loop.
    for (size_t i = 1; i < m.path.size(); ++i) {
      if (!at->is_object()) {
        return Failf("{}.{}: path {}: {} is not a record", ps.block, m.input, base::Join(m.path, "."),
                     base::Quote(m.path[i]));
      }
      const Json* next = at->find(m.path[i]);
      if (next == nullptr) {
        return Failf("{}.{}: path {}: field {} missing", ps.block, m.input, base::Join(m.path, "."),
                     base::Quote(m.path[i]));
      }
      at = next;
    }
    out[m.input] = *at;
  }
  return std::optional<ValueMap>(std::move(out));
}

// Returns the run's final status. An error that keeps a step from running returns at once and
// leaves later steps pending, while a lane's own failure only sets any_failed and the walk goes
// on.
std::string Run::chain(const Context& ctx) {
  bool any_failed = false;
  for (size_t i = 0; i < p_.steps.size(); ++i) {
    const plan::Step& ps = p_.steps[i];
    if (ctx.Done()) return std::string(kCancelled);
    auto bit = pair_.Run.Bodies.find(ps.block);
    if (bit == pair_.Run.Bodies.end()) {
      mark(i, kFailed, bodiless(ps.block), nullptr, std::nullopt);
      return std::string(kFailed);
    }
    const flowfile::Body& body = bit->second;
    std::string skipped_by;
    {
      // Skips spread along the wiring: if a is skipped, b that reads a is skipped, then c that
      // reads b. This must precede inputs, which would treat a skipped producer as an error and
      // stop the whole run.
      std::lock_guard lock(mu_);
      for (const resolve::Match& m : ps.wiring.matches) {
        for (const StepState& s : steps_) {
          if (s.Step == m.from && s.Status == kSkipped && skipped_by.empty()) skipped_by = m.from;
        }
      }
    }
    if (!skipped_by.empty()) {
      mark(i, kSkipped, fmt::format("{} was skipped, and its value never arrived", skipped_by), nullptr, std::nullopt);
      continue;
    }
    if (auto why = declined(body)) {
      mark(i, kSkipped, *why, nullptr, std::nullopt);
      continue;
    }
    auto lit = lanes_.find(body.Lane);
    if (lit == lanes_.end() || lit->second == nullptr) {
      // The step gets unknown_lane, but the run ends as failed, since unknown_lane is a step state
      // only.
      mark(i, kUnknownLane, fmt::format("this build does not know the lane {}", base::Quote(body.Lane)), nullptr,
           std::nullopt);
      return std::string(kFailed);
    }
    auto in_values = inputs(ps);
    if (!in_values) {
      mark(i, kFailed, in_values.error().Message(), nullptr, std::nullopt);
      return std::string(kFailed);
    }
    Line started;
    {
      // Inputs and Ask are stored before the lane is called, so followers can see what it was
      // given. Status is left alone here; mark or the waiting branch below sets it.
      std::lock_guard lock(mu_);
      steps_[i].Inputs = *in_values;
      steps_[i].Ask = body.Ask;
      record(i);
      started = lineFor(fmt::format("step {} started on lane {}", ps.block, body.Lane), ps.block);
    }
    append(started);
    std::function<void()> release;
    if (opt_.Hold && !body.Paths.empty()) {
      auto held = opt_.Hold(ps.block, body.Paths);
      if (!held) {
        mark(i, kFailed, held.error().Message(), nullptr, std::nullopt);
        return std::string(kFailed);
      }
      release = std::move(*held);
    }
    In in{.Step = ps.block, .Body = body, .Inputs = *in_values, .Dir = opt_.Dir, .Outs = {}};
    if (const schema::Block* b = blockNamed(pair_.Flow, ps.block)) {
      for (const model::Port& p : b->out) in.Outs.push_back(p.name);
    }
    Result<Out> out = lit->second->Run(ctx, in);
    // Paths are released as soon as the lane returns, before judging and before any wait for a
    // person, so a parked step does not keep them claimed.
    if (release) release();
    // An error or failure after the context ended counts as cancellation. A success is still
    // recorded, and the check at the top of the loop stops the next step; if it was the last step,
    // the run ends ok.
    if ((!out || out->Failed) && ctx.Done()) {
      mark(i, kCancelled, "the run was cancelled", nullptr, std::nullopt);
      return std::string(kCancelled);
    }
    std::optional<Verdict> kept;
    // Failed results are judged too, but errors and waiting steps are not. The verdict is only
    // stored with the step: it changes neither the step's status nor the run's.
    if (opt_.Accept && out && !out->Waiting) {
      Judged j{.Step = ps.block, .Lane = body.Lane, .Ask = body.Ask, .Outs = in.Outs, .Values = out->Values,
               .Reason = out->Reason, .Failed = out->Failed};
      auto [verdict, judged] = opt_.Accept(ctx, j);
      if (judged && !verdict.Outcome.empty()) kept = verdict;
    }
    if (!out) {
      mark(i, kFailed, out.error().Message(), nullptr, std::nullopt);
      return std::string(kFailed);
    }
    if (out->Waiting) {
      Line parked;
      {
        // waiting_, status_ and the cleared resume_ are set under one lock before the line is
        // appended. An answer that arrives before the wait below begins therefore leaves resume_
        // true, and the wait returns at once.
        std::lock_guard lock(mu_);
        steps_[i].Status = std::string(kWaiting);
        if (!out->Values.empty()) steps_[i].Values = out->Values;
        waiting_ = static_cast<int64_t>(i);
        status_ = std::string(kWaiting);
        resume_ = false;
        record(i);
        parked = lineFor(fmt::format("step {} waits for a human answer", ps.block), ps.block);
      }
      append(parked);
      auto reg = WakeOnDone(ctx, mu_, resumed_);
      std::unique_lock lock(mu_);
      resumed_.wait(lock, [&] { return resume_ || ctx.Done(); });
      // If an answer and cancellation coincide, the answer counts for this step. Answer has
      // already marked it ok, hence the continue without mark.
      const bool answered = resume_;
      resume_ = false;
      lock.unlock();
      reg.Cancel();
      if (!answered) return std::string(kCancelled);
      continue;
    }
    if (out->Failed) {
      std::string reason = std::string(base::TrimSpace(out->Reason));
      if (reason.empty()) reason = fmt::format("the {} lane failed and did not say why", body.Lane);
      mark(i, kFailed, reason, &out->Values, kept);
      any_failed = true;
      continue;
    }
    mark(i, kOK, "", &out->Values, kept);
  }
  // One failed step makes the run failed, even when a later step conditioned on that failure ended
  // ok.
  return std::string(any_failed ? kFailed : kOK);
}

// Takes mu_ itself, so callers must not hold it. Null values or an absent verdict leave what the
// step already has untouched.
void Run::mark(size_t i, std::string_view status, std::string reason, const ValueMap* values,
               const std::optional<Verdict>& verdict) {
  Line line;
  {
    std::lock_guard lock(mu_);
    StepState& s = steps_[i];
    if (verdict) s.Verdict = verdict;
    s.Status = std::string(status);
    s.Reason = reason;
    if (values != nullptr) s.Values = *values;
    record(i);
    std::string text = fmt::format("step {}: {}", s.Step, status);
    if (!reason.empty()) text += ": " + reason;
    line = lineFor(std::move(text), s.Step);
  }
  append(line);
}

Result<> Run::Answer(std::string_view step, const ValueMap& values) {
  Line line;
  {
    std::lock_guard lock(mu_);
    if (status_ != kWaiting || waiting_ < 0) return Failf("run {} is {} and asks nothing", id_, status_);
    StepState& s = steps_[static_cast<size_t>(waiting_)];
    if (s.Step != step) {
      return Failf("run {} waits on {}, not on {}", id_, base::Quote(s.Step), base::Quote(step));
    }
    if (!s.Values) s.Values = ValueMap{};
    // Answered keys overwrite the lane's own and the others stay: {a: 1, b: 2} answered with {b:
    // 3} becomes {a: 1, b: 3}.
    for (const auto& [k, v] : values) (*s.Values)[k] = v;
    s.Status = std::string(kOK);
    s.Reason.clear();
    waiting_ = -1;
    status_ = std::string(kRunning);
    // The index is taken from the reference because waiting_ has just been reset.
    record(static_cast<size_t>(&s - steps_.data()));
    line = lineFor(fmt::format("human answer received for step {}", s.Step), s.Step);
    resume_ = true;
  }
  append(line);
  resumed_.notify_all();
  return {};
}

// Call with mu_ held, after status_ and the step are updated, because the event copies both. Seq
// equals the event's index in log_, which lets Follow slice by position. The old signal closes
// only after the event is in the log and a fresh signal is in place, so a woken follower finds the
// event and a new signal to wait on.
void Run::record(std::optional<size_t> step) {
  Event e{.Seq = static_cast<int64_t>(log_.size()), .At = base::Time::Now().UTC(), .Run = id_, .Status = status_,
          .Step = std::nullopt};
  if (step) e.Step = steps_[*step];
  log_.push_back(std::move(e));
  Signal old = changed_;
  changed_ = Signal();
  old.Close();
}

std::string Run::stepsText() const { return count(p_.steps.size()); }

// Call with mu_ held: it captures the current status and takes the next sequence number.
Run::Line Run::lineFor(std::string text, std::string step) const {
  return Line{.text = std::move(text), .step = std::move(step), .status = status_, .seq = lines_made_++};
}

void Run::append(const Line& line) {
  if (!opt_.Journal) return;
  std::lock_guard lock(journal_mu_);
  if (line.seq < 0) {
    write(line);
    return;
  }
  early_.emplace(line.seq, line);
  // A line that never comes (its maker threw) holds the others back only
  // so far.
  constexpr size_t kMaxEarly = 64;
  while (!early_.empty() && (early_.begin()->first <= lines_written_ || early_.size() > kMaxEarly)) {
    write(early_.begin()->second);
    lines_written_ = std::max(lines_written_, early_.begin()->first + 1);
    early_.erase(early_.begin());
  }
}

// Runs under journal_mu_ without mu_, so it may read only the line itself and members that stay
// fixed after Start. The live status comes from line.status for that reason.
void Run::write(const Line& line) {
  journal::Event ev;
  ev.ID = id_;
  ev.At = base::FormatRFC3339Nano(base::Time::Now().UTC());
  ev.Source = "flow";
  ev.Kind = "run";
  ev.ProjectPath = opt_.Dir;
  if (!line.step.empty()) ev.Anchors.push_back(journal::Anchor{.Kind = "node", .NodeID = line.step});
  // A blank flow name falls back to the pair's name.
  const std::string name = base::TrimSpace(pair_.Flow.name).empty() ? pair_.Name : pair_.Flow.name;
  ev.Title = fmt::format("flow {}: {}, {}", name, line.status, stepsText());
  if (!base::TrimSpace(line.text).empty()) ev.Body = line.text;
  (void)opt_.Journal->Append(ev);
}

std::string Run::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::vector<StepState> Run::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

// Events and signal are taken under one lock, so no event can fall between them. With 5 events,
// from 9 becomes 5 and gives an empty list, and -1 becomes 0 and gives all of them.
std::pair<std::vector<Event>, Signal> Run::Follow(int64_t from) const {
  std::lock_guard lock(mu_);
  const int64_t n = static_cast<int64_t>(log_.size());
  from = std::clamp<int64_t>(from, 0, n);
  return {std::vector<Event>(log_.begin() + from, log_.end()), changed_};
}

}  // namespace qvl::flowrun
