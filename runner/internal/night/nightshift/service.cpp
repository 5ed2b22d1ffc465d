/*
 * Keeps the night shift going inside the runner and reports on it. Start wakes on a timer or on a
 * request to sleep, tick asks life whether the owner is asleep, and maybeStart then launches at
 * most one task per night, which by default calls RunRealShift. The clock, the touch and sleep
 * times and the maps keyed by date are shared under mu_, which is released before the state or the
 * log is called. EndShifts stops running tasks, and Status gathers what the state and those maps
 * say. The code before the service turns its records into JSON and reads back past nights.
 */
#include "runner/internal/night/nightshift/service.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "platform/base/hostname.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/wake.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/night/nightshift/run.hpp"
#include "runner/internal/night/nightshift/seeds.hpp"

namespace qvl::nightshift {

using base::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDefaultStart = "23:00";
constexpr std::string_view kDefaultEnd = "07:00";
// After a shift of a night ended in this process, another start of that
// night waits this long.
constexpr base::Duration kRestartPause = 10min;

}  // namespace

constexpr auto kNightWindowFields =
    base::JsonFields(base::Key("start", &NightWindow::Start), base::Key("end", &NightWindow::End));
Json ToJSON(const NightWindow& w) { return base::EncodeFields(w, kNightWindowFields); }

// Date, status and resumed are written each time, so a reader finds resumed even when it is false.
// The others are left out when empty.
constexpr auto kShiftSummaryFields =
    base::JsonFields(base::Key("date", &ShiftSummary::Date), base::Key("status", &ShiftSummary::Status),
                     base::OmitEmpty("seed", &ShiftSummary::Seed), base::OmitEmpty("round", &ShiftSummary::Round),
                     base::OmitEmpty("startedAt", &ShiftSummary::StartedAt),
                     base::OmitEmpty("stop", &ShiftSummary::Stop), base::Key("resumed", &ShiftSummary::Resumed));
Json ToJSON(const ShiftSummary& t) { return base::EncodeFields(t, kShiftSummaryFields); }

constexpr auto kStatusFields = base::JsonFields(
    base::Key("enabled", &Status::Enabled), base::Key("state", &Status::State), base::Key("reason", &Status::Reason),
    base::Key("paused", &Status::Paused), base::OmitEmpty("today", &Status::Today),
    base::Key("workers", &Status::Workers), base::Key("window", &Status::Window));
Json ToJSON(const Status& s) { return base::EncodeFields(s, kStatusFields); }

constexpr auto kShiftViewFields =
    base::JsonFields(base::Key("date", &ShiftView::Date), base::Key("status", &ShiftView::Status),
                     base::Key("brief", &ShiftView::Brief), base::Key("claims", &ShiftView::Claims),
                     base::Key("branches", &ShiftView::Branches), base::Key("ledger", &ShiftView::Ledger));
Json ToJSON(const ShiftView& v) { return base::EncodeFields(v, kShiftViewFields); }

// Reads the branches out of the lines that start a seed. "seed s1 night/d/one" has three words and
// counts, while "seed s1 done: pushed night/d/one" has five and does not. A branch named again, as
// a resumed seed may do, is listed once, at its first place.
std::vector<std::string> BranchesFrom(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.From != "shift") continue;
    auto words = base::Fields(l.Text);
    if (words.size() != 3 || words[0] != "seed" || !base::HasPrefix(words[2], "night/")) continue;
    if (std::find(out.begin(), out.end(), words[2]) == out.end()) out.push_back(words[2]);
  }
  return out;
}

// One failed read fails the whole list, so a caller does not get a night with parts left out. A
// night without a status field is still listed, with an empty status.
Result<std::vector<ShiftView>> ShiftsFrom(const Context& ctx, State& state) {
  auto dates = state.Dates(ctx);
  if (!dates) return Fail(dates.error());
  std::vector<ShiftView> out;
  for (const auto& date : *dates) {
    ShiftView v;
    v.Date = date;
    auto shift = state.Shift(ctx, date);
    if (!shift) return Fail(shift.error());
    auto brief = state.Brief(ctx, date);
    if (!brief) return Fail(brief.error());
    auto claims = state.Claims(ctx, date);
    if (!claims) return Fail(claims.error());
    auto ledger = state.Ledger(ctx, date, "");
    if (!ledger) return Fail(ledger.error());
    if (auto it = shift->find("status"); it != shift->end()) v.Status = it->second;
    v.Brief = std::move(*brief);
    v.Claims = std::move(*claims);
    v.Ledger = std::move(*ledger);
    // Has to read v.Ledger, because the line above has moved the lines out of ledger.
    v.Branches = BranchesFrom(v.Ledger);
    out.push_back(std::move(v));
  }
  return out;
}

// ---- the service ----

Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<memory::Service> mem, LogFunc logf, Config cfg) {
  // Without a Redis address the service is off: the result is a success that holds a null pointer,
  // so callers must test both.
  if (base::TrimSpace(cfg.RedisURL).empty()) return std::shared_ptr<Service>();
  return NewWithState(std::move(mem), std::move(logf), std::move(cfg), nullptr);
}

Result<std::shared_ptr<Service>> Service::NewWithState(std::shared_ptr<memory::Service> mem, LogFunc logf, Config cfg,
                                                       std::shared_ptr<nightshift::State> state) {
  // A state passed in makes the address unnecessary.
  if (state == nullptr && base::TrimSpace(cfg.RedisURL).empty()) return std::shared_ptr<Service>();
  // A window given by half is replaced as a whole: a start of 22:00 without an end becomes 23:00
  // to 07:00.
  if (cfg.Window.Start.empty() || cfg.Window.End.empty()) {
    cfg.Window = {std::string(kDefaultStart), std::string(kDefaultEnd)};
  }
  if (cfg.TZ.empty()) cfg.TZ = "Local";
  if (cfg.Tick <= base::Duration(0)) cfg.Tick = 60s;
  // night.json wins over the given configuration.
  if (auto file = ReadNightConfig()) {
    // The file's window counts only when both ends are set, while its zone is taken on its own.
    if (!file->start.empty() && !file->end.empty()) cfg.Window = {file->start, file->end};
    if (!file->zone.empty()) cfg.TZ = file->zone;
  }
  // Called for its error alone; whether it is night now does not matter. It comes after the file
  // is applied, so a bad time or zone from there also fails at construction and not on each tick.
  if (auto in = InNightWindow(base::Time::Now(), cfg.Window.Start, cfg.Window.End, cfg.TZ); !in) {
    return Fail(Wrap(in.error(), "nightshift: window"));
  }
  if (state == nullptr) {
    auto st = NewRedisState(cfg.RedisURL);
    if (!st) return Fail(st.error());
    state = std::move(*st);
  }
  std::shared_ptr<Service> s(new Service());
  s->cfg_ = std::move(cfg);
  s->state_ = std::move(state);
  s->mem_ = std::move(mem);
  // An empty log function becomes one that does nothing, so the calls below need no check.
  s->logf_ = logf ? std::move(logf) : LogFunc([](std::string_view) {});
  s->now_ = [] { return base::Time::Now(); };
  // Host and process id, so two runners on one machine have different owner names.
  s->owner_ = fmt::format("{}+{}", base::HostName(), ::getpid());
  // Starting counts as a touch, so life has a time to measure from.
  s->last_touch_ = s->now_();
  s->shifts_ = std::make_unique<safego::Group>();
  // The shift function runs in the service's own tasks, which its
  // destructor waits for: the service outlives every call.
  Service* self = s.get();
  // Holds a plain pointer, since a shared_ptr kept in the service's own member would keep the
  // service alive for ever.
  s->run_shift_ = [self](const Context& ctx, const std::string& date) { self->RunRealShift(ctx, date); };
  return s;
}

void Service::RunRealShift(const Context& ctx, const std::string& date) {
  const std::string claude_bin = cfg_.ClaudeBin.empty() ? "claude" : cfg_.ClaudeBin;
  const std::string codex_bin = cfg_.CodexBin.empty() ? "codex" : cfg_.CodexBin;
  const Probes probes = DefaultProbe(claude_bin, codex_bin, cfg_.OllamaBase);
  const std::vector<Brain> all = {
      {"claude", "claude", ClaudeCLIHands(claude_bin, cfg_.ClaudeModel)},
      {"codex", "codex", CodexCLI(codex_bin)},
      {"local", "local", Ollama(cfg_.OllamaBase, cfg_.OllamaModel)},
  };
  Context stop;
  {
    std::lock_guard lock(mu_);
    // maybeStart files the stop under this date before it starts the task. If there is no entry,
    // the default Context stays in place.
    if (auto it = stops_.find(date); it != stops_.end()) stop = it->second.first;
  }
  // Drops the brains the probes do not offer and ties the rest to the stop, which is separate from
  // the shift's own context.
  std::vector<Brain> brains = HeldTo(stop, Available(ctx, probes.claude, probes.codex, probes.local, all));
  std::vector<std::string> names;
  for (const auto& b : brains) names.push_back(b.Name);
  logf_(fmt::format("night shift: {} starts with brains [{}]", date, base::Join(names, ", ")));
  GitWorktrees trees(cfg_.Repo);
  Shift sh;
  // The shift borrows the state, the worktrees and the memory as raw pointers. trees is local,
  // which is enough because Run returns before it goes.
  sh.State = state_.get();
  sh.Brains = std::move(brains);
  sh.Trees = &trees;
  sh.Memory = mem_.get();
  sh.Budget = cfg_.Budget;
  // Takes mu_ because SetClock may swap the clock during a shift, so it must not be called with
  // mu_ held.
  sh.Now = [this] {
    std::lock_guard lock(mu_);
    return now_();
  };
  sh.Verify = VerifyWorktree;
  sh.Owner = owner_;
  sh.Log = [this](std::string_view line) { logf_(line); };
  sh.OnRedis = [this, date](bool lost, const std::string& why) { NoteRedis(date, lost, why); };
  auto r = sh.Run(ctx, date);
  // A night held elsewhere is an expected outcome and gets its own log line, apart from real
  // failures.
  if (!r && Is(r.error(), ErrAlreadyRunning)) {
    logf_(fmt::format("night shift: {} is held by another runner", date));
  } else if (!r) {
    logf_(fmt::format("night shift: {} failed: {}", date, r.error().Message()));
  } else {
    logf_(fmt::format("night shift: {} ended, stop={}, seeds={}", date, base::Quote(r->Stop), r->Seeds.size()));
  }
}

// Waits but cancels nothing. A running shift has to end by itself, by its context or through
// EndShifts; until then the destructor blocks.
Service::~Service() {
  if (shifts_) (void)shifts_->Wait();
}

void Service::SetClock(std::function<base::Time()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
  // Moves the last touch onto the new clock. A touch from the old one could lie in the new clock's
  // future and upset the comparison with the sleep time.
  last_touch_ = now_();
}

// Applies to shifts started later, since maybeStart copies the function for each start.
void Service::SetShift(ShiftFunc fn) {
  std::lock_guard lock(mu_);
  run_shift_ = std::move(fn);
}

void Service::WaitShifts() { (void)shifts_->Wait(); }

// Keeps the time and cause of an outage for Status. The entry goes when Redis is back, or when the
// task ends while still waiting.
void Service::NoteRedis(const std::string& date, bool lost, const std::string& why) {
  std::lock_guard lock(mu_);
  if (lost) {
    waiting_[date] = {now_(), why};
  } else {
    waiting_.erase(date);
  }
}

// Blocks until ctx is done, and then until the shift tasks have ended too.
void Service::Start(const Context& ctx) {
  auto reg = WakeOnDone(ctx, mu_, wake_cv_);
  // Uses the real clock and not now_, so a clock set for the service changes what a tick sees but
  // not when ticks come.
  base::Time next = base::Time::Now().Add(cfg_.Tick);
  for (;;) {
    bool woken = false;
    {
      std::unique_lock lock(mu_);
      // The flag is read and cleared under the same lock, so a wake set before the wait begins is
      // not lost.
      wake_cv_.wait_until(lock, next.ToChrono(), [&] { return wake_ || ctx.Done(); });
      woken = wake_;
      wake_ = false;
    }
    if (ctx.Done()) break;
    if (!woken && base::Time::Now().Before(next)) continue;
    // A wake on request leaves next alone, so the regular tick still comes at its time.
    if (!woken) next = base::Time::Now().Add(cfg_.Tick);
    // Each tick under the starter: what escapes it is reported and the
    // ticks go on.
    (void)safego::Run(ctx, "nightshift/tick", [this](const Context& c) -> Result<> {
      tick(c);
      return Ok();
    });
  }
  reg.Cancel();
  (void)shifts_->Wait();
}

void Service::TickNow(const Context& ctx) { tick(ctx); }

LifeReading Service::life(base::Time now) {
  base::Time touch;
  std::optional<base::Time> sleep;
  {
    std::lock_guard lock(mu_);
    touch = last_touch_;
    sleep = manual_sleep_at_;
  }
  auto r = nightshift::Life(now, touch, cfg_.Window.Start, cfg_.Window.End, sleep, cfg_.TZ);
  // A window that cannot be worked out reads as awake, with the error as the reason, so no shift
  // starts on a doubtful reading.
  if (!r) return {"awake", r.error().Message(), false};
  return *r;
}

LifeReading Service::Life() {
  std::function<base::Time()> now;
  {
    std::lock_guard lock(mu_);
    // Copies the clock, because life takes mu_ itself.
    now = now_;
  }
  return life(now());
}

void Service::tick(const Context& ctx) {
  base::Time now;
  {
    std::lock_guard lock(mu_);
    now = now_();
  }
  auto took = state_->TakeSleepNow(ctx);
  if (!took) {
    // Goes on after a failed read: the window alone can still put the service to sleep.
    logf_(fmt::format("night shift: sleep flag: {}", took.error().Message()));
  } else if (*took) {
    std::lock_guard lock(mu_);
    // Places the sleep strictly after the last touch, since the later of the two decides. With
    // both at one instant, or a touch ahead of now, it becomes touch + 1ns. Touch does the same
    // the other way round.
    manual_sleep_at_ = now.After(last_touch_) ? now : last_touch_.Add(1ns);
  }
  if (life(now).state == "asleep") maybeStart(ctx, now);
}

// Checks what this process knows first and asks the state only after that. The lock is not held
// during those reads, so running_ is checked a second time before the task is entered.
void Service::maybeStart(const Context& ctx, base::Time now) {
  const std::string date = NightDate(now, cfg_.Window.Start, cfg_.Window.End, cfg_.TZ);
  {
    std::lock_guard lock(mu_);
    if (running_.contains(date)) return;
    // For a shift that ended at 01:00, a tick at 01:05 returns here and one at 01:10 goes on.
    if (auto it = last_ended_.find(date); it != last_ended_.end() && now.Sub(it->second) < kRestartPause) return;
  }
  auto paused = state_->Paused(ctx);
  if (!paused) {
    logf_(fmt::format("night shift: paused: {}", paused.error().Message()));
    return;
  }
  if (*paused) return;
  auto shift = state_->Shift(ctx, date);
  if (!shift) {
    logf_(fmt::format("night shift: shift {}: {}", date, shift.error().Message()));
    return;
  }
  const std::string status = shift->contains("status") ? shift->at("status") : "";
  // A finished night stays finished. One marked "stopped", or with no record yet, passes on and is
  // started or resumed.
  if (status == "done") return;
  if (status == "running") {
    auto workers = state_->Workers(ctx);
    if (!workers) {
      logf_(fmt::format("night shift: workers: {}", workers.error().Message()));
      return;
    }
    // A live worker means that some runner is still at it. With none alive, the "running" mark was
    // left behind and must not block the night.
    if (!workers->empty()) return;
    logf_(fmt::format("night shift: {} says running but nobody is alive, taking it over", date));
  }
  ShiftFunc run;
  std::function<bool()> held;
  // The stop is a context of its own: a shift that ends with the service
  // still has its outcome written, one ended by the stop asks nothing more.
  auto [stop_ctx, stop] = WithCancel(Context());
  auto [shift_ctx, end] = WithCancel(ctx);
  // Passes the stop on to the shift's context, but not the other way. The task holds the shared
  // registration, so the link lasts as long as the task.
  auto stopped = std::make_shared<Registration>(stop_ctx.OnDone(end));
  {
    std::lock_guard lock(mu_);
    // Another call may have started this night while the state was being read. The unused contexts
    // are ended before leaving.
    if (running_.contains(date)) {
      stop();
      return;
    }
    running_[date] = true;
    stops_[date] = {stop_ctx, stop};
    // Copied under the lock, so SetShift and SetHeld can change them while this start goes on.
    run = run_shift_;
    held = held_;
  }
  // Asked only once the shift's stop is where EndShifts finds it: a stop
  // pressed after this answer ends the shift, one pressed before keeps it
  // from starting.
  if (held && held()) {
    stop();
    std::lock_guard lock(mu_);
    // Undoes the entries made above. Left in place, they would keep this night from being started
    // again in this process.
    running_.erase(date);
    stops_.erase(date);
    return;
  }
  // The task may use the service: its destructor waits for every task.
  Service* self = this;
  shifts_->Go(shift_ctx, "nightshift/shift " + date,
              [self, run, date, stop, end, stopped](const Context& c) -> Result<> {
    struct Ended {
      Service* svc;
      std::string date;
      std::function<void()> stop, end;
      // Tidies up in a destructor, so it happens even when the shift throws. The time noted last
      // begins the pause before a restart.
      ~Ended() {
        end();
        stop();
        std::lock_guard lock(svc->mu_);
        svc->running_.erase(date);
        svc->stops_.erase(date);
        svc->waiting_.erase(date);
        svc->last_ended_[date] = svc->now_();
      }
    } ended{self, date, stop, end};
    if (run) run(c, date);
    return Ok();
  });
}

void Service::Touch() {
  std::lock_guard lock(mu_);
  base::Time t = now_();
  // A touch at or before the sleep time is moved to 1ns after it, so that touching does end a
  // manual sleep.
  if (manual_sleep_at_ && !t.After(*manual_sleep_at_)) t = manual_sleep_at_->Add(1ns);
  last_touch_ = t;
}

Result<> Service::SleepNow(const Context& ctx) {
  // The flag is written before the wake, because the woken tick looks for it. If writing fails,
  // nobody is woken.
  if (auto r = state_->SleepNow(ctx); !r) return r;
  std::lock_guard lock(mu_);
  wake_ = true;
  wake_cv_.notify_all();
  return Ok();
}

Result<> Service::Pause(const Context& ctx, bool on) { return state_->Pause(ctx, on); }

void Service::SetHeld(std::function<bool()> held) {
  std::lock_guard lock(mu_);
  held_ = std::move(held);
}

// Signals the shifts and returns without waiting for them. The stops are copied out and called
// without the lock, because cancelling runs callbacks and a task that ends takes mu_.
void Service::EndShifts() {
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard lock(mu_);
    for (const auto& [date, stop] : stops_) ends.push_back(stop.second);
  }
  for (const auto& end : ends) end();
}

Result<nightshift::Seed> Service::Seed(const Context& ctx, const std::string& text) {
  base::Time now;
  {
    std::lock_guard lock(mu_);
    now = now_();
  }
  auto seeds = SeedsForNight({}, {OwnerLine{text, now}}, now, 1);
  // Text of nothing but spaces yields no seed, and that is reported as an error.
  if (seeds.empty()) return Failf("nightshift: empty seed");
  if (auto r = state_->PushSeed(ctx, seeds.front()); !r) return Fail(r.error());
  return seeds.front();
}

// Seeds with a blank id or goal are skipped and not counted. If the third of three good seeds
// fails, pushed_on_error receives 2 and those two stay queued. On success it is left untouched.
Result<int> Service::Seeds(const Context& ctx, const std::vector<nightshift::Seed>& seeds, int* pushed_on_error) {
  int pushed = 0;
  for (const auto& s : seeds) {
    if (base::TrimSpace(s.ID).empty() || base::TrimSpace(s.Goal).empty()) continue;
    if (auto r = state_->PushSeed(ctx, s); !r) {
      if (pushed_on_error != nullptr) *pushed_on_error = pushed;
      return Fail(r.error());
    }
    ++pushed;
  }
  return pushed;
}

// Has no error result: a read that fails leaves its field at the default and adds a note, so an
// unreachable Redis still gives a usable answer.
nightshift::Status Service::Status(const Context& ctx) {
  base::Time now;
  {
    std::lock_guard lock(mu_);
    now = now_();
  }
  nightshift::Status st;
  LifeReading l = life(now);
  st.Enabled = true;
  st.State = l.state;
  st.Reason = l.reason;
  st.Window = cfg_.Window;
  std::vector<std::string> notes;
  if (auto p = state_->Paused(ctx); !p) {
    notes.push_back("paused: " + p.error().Message());
  } else {
    st.Paused = *p;
  }
  const std::string date = NightDate(now, cfg_.Window.Start, cfg_.Window.End, cfg_.TZ);
  if (auto sh = state_->Shift(ctx, date); !sh) {
    // A failed read is noted, while an empty hash just means that this night has no shift yet, and
    // Today stays unset.
    notes.push_back("shift: " + sh.error().Message());
  } else if (!sh->empty()) {
    auto field = [&](const char* k) { return sh->contains(k) ? sh->at(k) : std::string(); };
    st.Today = ShiftSummary{date,           field("status"), field("seed"),         field("round"),
                            field("startedAt"), field("stop"),   field("resumed") == "1"};
  }
  std::map<std::string, Heartbeat> partial;
  if (auto w = state_->Workers(ctx, &partial); !w) {
    notes.push_back("workers: " + w.error().Message());
  } else {
    st.Workers = std::move(*w);
  }
  {
    // A shift of this process that cannot reach Redis says so, also
    // while the reads above go through again.
    std::lock_guard lock(mu_);
    for (const auto& [night, w] : waiting_) {
      notes.push_back(fmt::format("the shift of {} waits for redis since {}: {}", night,
                                  base::FormatRFC3339(w.first.UTC()), w.second));
    }
  }
  // The notes replace the reason that life gave, joined as in "redis: paused: a; workers: b". The
  // state itself is kept.
  if (!notes.empty()) st.Reason = "redis: " + base::Join(notes, "; ");
  return st;
}

}  // namespace qvl::nightshift
