/*
 * Takes the night's lock, seats the brains, collects seeds and works them one after another, then
 * stores a brief and releases the lock. For each seed, replies from the round table pass through
 * one callback that writes them to the ledger, renews the lock and feeds the claims table; the
 * worktree check and the skeptic's reviews then decide on a push. State calls are wrapped in a
 * retry helper, and once it gives up, `down_` makes the seed loop end. Two contexts are in use:
 * `ctx_` stops work on cancellation, while `book_` ignores it so that records can still be
 * written. The lock must come before the first write, and the seating before any seed is worked.
 */
#include "runner/internal/night/nightshift/run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/memory/memory/memory.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/night/roundtable/roundtable.hpp"

namespace qvl::nightshift {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Renewed after each recorded reply, so it has to outlast the longest stretch between two
// renewals. It also sets how long the closing writes may wait for the state.
constexpr auto kLockTTL = std::chrono::hours(1);
constexpr auto kHeartbeatTTL = std::chrono::seconds(90);
constexpr auto kRedisPatience = std::chrono::minutes(10);
constexpr auto kRedisBackoffMax = std::chrono::seconds(30);
using Steady = std::chrono::steady_clock;
// Why a run ends when another runner took its lock.
constexpr std::string_view kLockLost = "lock held by another runner";
// These names are also the keys of `seats_`; Table looks them up with at(), which throws if a role
// has no seat.
constexpr std::string_view kRoles[3] = {"explorer", "skeptic", "scribe"};

// An unknown role gets an empty text here, whereas Lens falls back to the scribe's wording.
std::string RoleText(std::string_view role) {
  if (role == "explorer") {
    return "You are the explorer of a night shift. The owner is asleep; nobody will answer questions.\n"
           "Dig into the seed below: read the code and the docs in the worktree, look outside if needed, and "
           "prototype in the worktree when a change is the shortest proof.\n"
           "Every finding you want kept must be stated as a claim with evidence from this worktree (file:line, a "
           "command and its output, a URL, a memory record).\n"
           "Never touch core/, migrations, .forgejo/, infra/, keys or .env files, and never delete a file: propose "
           "deletions in words instead.\n";
  }
  if (role == "skeptic") {
    return "You are the skeptic of a night shift. Your job is to refute.\n"
           "For each claim on the table: open the referenced file or run the referenced command yourself, check "
           "that the evidence says what the claim says, and look for a counterexample.\n"
           "Review every claim you checked. Agree only when you reproduced the evidence; say cannot-check when you "
           "could not; disagree with the exact reason.\n"
           "You never edit files. You may state your own claims when you found something the explorer missed.\n";
  }
  if (role == "scribe") {
    return "You are the scribe of a night shift. You keep the claims table and write the morning brief.\n"
           "Watch which claims still have no review from a different brain and ask for it. Point out claims "
           "without evidence. Do not restate what the others said.\n"
           "When asked for the outcome, write DECISION and REJECTED exactly as requested.\n";
  }
  return "";
}

// The block names, fields and verdict words are what the brains are told to write, so they must
// change together with ParseBlocks.
constexpr std::string_view kClaimFormat =
    "How to state a claim (one fenced block per claim, JSON inside):\n"
    "```claim\n"
    "{ \"text\": \"one sentence that can be checked\", \"evidence\": [{ \"kind\": \"file|command|url|memory\", "
    "\"ref\": \"path:line, the command, the URL or the record id\", \"excerpt\": \"what the evidence shows\" }] }\n"
    "```\n"
    "How to review a claim from the table (one fenced block per review):\n"
    "```review\n"
    "{ \"claim\": \"<claim id from the table>\", \"verdict\": \"agree|disagree|cannot-check\", \"note\": \"why\" }\n"
    "```\n"
    "Claim ids are assigned by the shift and listed in the table; use them as written.\n"
    "A claim without evidence stays unsupported. If you have nothing to add, answer exactly NOTHING NEW.\n";

std::string Lens(std::string_view role) {
  if (role == "explorer") {
    return "dig into the seed: read the code and docs, search outside, prototype in the worktree, and state what "
           "you found as claims with evidence";
  }
  if (role == "skeptic") {
    return "refute: reproduce what the explorer claims, run the checks, follow every reference, look for "
           "counterexamples, and review each claim; you never edit files";
  }
  return "keep the claims table honest: note which claims still lack a second brain, ask for missing evidence, and "
         "prepare the morning brief";
}

std::string RFC3339(base::Time t) { return base::FormatRFC3339(base::Time::FromUnix(t.Unix()).UTC()); }

// One run's working state; lives for one call of Shift::Run.
class Runner {
 public:
  // WithoutCancel lets ledger lines, status fields and the unlock go out through `book_` after
  // `ctx` has been cancelled.
  Runner(const Shift& sh, const Context& ctx, std::string date)
      : sh_(sh), ctx_(ctx), book_(WithoutCancel(ctx)), date_(std::move(date)) {}

  Result<ShiftResult> Run();

 private:
  void Log(const std::string& line) const {
    if (sh_.Log) sh_.Log(line);
  }
  // This clock only stamps records and measures the budget. Outage limits and the lock deadline
  // use the steady clock, so a replaced or adjusted wall clock does not move them.
  base::Time Now() const { return sh_.Now ? sh_.Now() : base::Time::Now(); }
  // A failed write is logged and not reported to the caller. Pass `final` for fields that record
  // the run's end, so that they are retried even after the run gave up.
  void SetShift(const std::map<std::string, std::string>& fields, bool final = false) {
    auto r = patient([&] { return sh_.State->SetShift(book_, date_, fields); }, final);
    if (!r) Log(fmt::format("night shift: set shift: {}", r.error().Message()));
  }
  // An unreadable pause flag counts as not paused, so Run looks at `down_` right after asking.
  bool Paused(const Context& ctx) {
    auto p = patient([&] { return sh_.State->Paused(ctx); });
    if (!p) {
      Log(fmt::format("night shift: paused: {}", p.error().Message()));
      return false;
    }
    return *p;
  }
  // Run passes the current index when that seed was not begun and the next one when it was. The
  // seeds also stay in the night's hash; Gather drops the duplicate if a later run meets both
  // copies.
  void Requeue(const std::vector<Seed>& seeds, size_t from) {
    for (size_t i = from; i < seeds.size(); ++i) {
      if (auto r = patient([&] { return sh_.State->PushSeed(book_, seeds[i]); }, true); !r) {
        Log(fmt::format("night shift: requeue {}: {}", seeds[i].ID, r.error().Message()));
      }
    }
  }

  // Runs one call of the shared state; when the state cannot be reached
  // it waits for it and calls again. An ordinary call waits up to the
  // patience of the run and then gives the run up (`down_`); a `final`
  // one, which records the run's end, waits as long as the lock lives. A
  // call after the run gave up fails at once unless it is final.
  template <class F>
  auto patient(F&& op, bool final = false) -> decltype(op()) {
    // The call is made once even after the run gave up. It may also be repeated after an answer
    // was lost, so `op` can have taken effect before; Run allows for this when locking.
    auto r = op();
    // Only an unreachable state is worth waiting for; any other error goes straight back to the
    // caller.
    while (!r && Unreachable(r.error())) {
      if (down_ && !final) break;
      if (!await(r.error(), final)) {
        // A wait cut short by cancellation is not an outage that ran out of patience, so `down_`
        // stays empty and the run ends as cancelled.
        if (!final && !down_ && !ctx_.Done()) {
          down_ = r.error();
          Log(fmt::format("night shift: redis stayed unreachable for {}, the shift of {} stops: {}",
                          base::FormatDuration(patience()), date_, r.error().Message()));
        }
        break;
      }
      r = op();
    }
    return r;
  }
  // Waits with back-off for the state to answer a harmless read; true
  // when it does before the limit and before the run ends.
  bool await(const Error& err, bool final);
  base::Duration patience() const {
    return sh_.RedisPatience > base::Duration{0} ? sh_.RedisPatience : base::Duration(kRedisPatience);
  }
  // Call it after each successful Lock or Extend; final calls take this deadline as their limit.
  void lockHeld() { lock_until_ = Steady::now() + kLockTTL; }
  void Seating();
  Result<std::vector<Seed>> Gather();
  SeedResult RunSeed(const Seed& seed);
  std::string Table(const std::string& folder, const Seed& seed, ClaimTable& table);
  ShiftResult Finish();

  // Held by reference, and `seats_` points into its Brains, so the Shift and that vector must stay
  // unchanged while the run lasts.
  const Shift& sh_;
  Context ctx_;
  Context book_;
  std::string date_;
  std::string owner_;
  std::map<std::string, const Brain*> seats_;
  std::string note_;
  ShiftResult result_;
  bool lock_lost_ = false;
  // The state out of reach: since when (this outage), whether an outage
  // happened since the lock was last extended, and the error the run gave
  // up on.
  std::optional<Steady::time_point> outage_since_;
  base::Duration backoff_{};
  bool outage_seen_ = false;
  std::optional<Error> down_;
  Steady::time_point lock_until_{};
};

// The outage start and the back-off are members, so successive calls share one limit instead of
// each getting a fresh one. They are reset only when the state answers, which also keeps the log
// line and OnRedis(true) to one per outage.
bool Runner::await(const Error& err, bool final) {
  if (!outage_since_) {
    outage_since_ = Steady::now();
    backoff_ = std::chrono::seconds(1);
    Log(fmt::format("night shift: redis unreachable, the shift of {} waits for it: {}", date_, err.Message()));
    if (sh_.OnRedis) sh_.OnRedis(true, err.Message());
  }
  const Steady::time_point until = final ? lock_until_ : *outage_since_ + patience();
  const base::Duration most = sh_.RedisBackoffMax > base::Duration{0} ? sh_.RedisBackoffMax : base::Duration(kRedisBackoffMax);
  for (;;) {
    const Steady::time_point now = Steady::now();
    if (now >= until) return false;
    // With the defaults the pauses are 1, 2, 4, 8, 16 and then 30 s. If the probes took no time,
    // 31 s plus eighteen pauses of 30 s make 571 s, and the last pause is cut to 29 s to end at
    // the 600 s limit.
    const base::Duration pause = std::min<base::Duration>(backoff_, until - now);
    // WaitFor returns true when the context ends, so a cancelled run stops waiting even for a
    // final call.
    if (ctx_.WaitFor(pause)) return false;
    backoff_ = std::min<base::Duration>(backoff_ * 2, most);
    auto probe = sh_.State->Paused(book_);
    // An error of another sort is still an answer, which proves the state can be reached again.
    if (probe || !Unreachable(probe.error())) {
      Log(fmt::format("night shift: redis is back, the shift of {} goes on after {}", date_,
                      base::FormatDuration(std::chrono::duration_cast<base::Duration>(Steady::now() - *outage_since_))));
      outage_since_.reset();
      // Stays set until the lock is confirmed once more, because the lock may have vanished during
      // the outage.
      outage_seen_ = true;
      if (sh_.OnRedis) sh_.OnRedis(false, "");
      return true;
    }
  }
}

// Reports through `result_.Stop` and leaves `seats_` empty when the brains do not suffice; Run
// then gathers no seeds and goes straight to the brief.
void Runner::Seating() {
  if (auto d = Distinct(sh_.Brains); !d) {
    result_.Stop = d.error().Message();
    return;
  }
  const auto& b = sh_.Brains;
  // Distinct passes an empty or one-element list, so both sizes need their own check.
  if (b.empty()) {
    result_.Stop = "no brains";
  } else if (b.size() == 1) {
    result_.Stop = "one brain only";
  } else if (b.size() == 2) {
    // The first brain sits twice, as explorer and scribe, so only the skeptic brings a second
    // view. The note carries this into the brief.
    seats_ = {{"explorer", &b[0]}, {"skeptic", &b[1]}, {"scribe", &b[0]}};
    note_ = "scribe without its own brain, agreement counted over two";
  } else {
    seats_ = {{"explorer", &b[0]}, {"skeptic", &b[1]}, {"scribe", &b[2]}};
  }
}

// Seeds of an earlier run of the same date come first, then newly popped ones. With A and B in the
// hash and B and C popped, the result is A, B, C.
Result<std::vector<Seed>> Runner::Gather() {
  auto hash = patient([&] { return sh_.State->Shift(ctx_, date_); });
  if (!hash) return Fail(hash.error());
  std::vector<Seed> seeds;
  std::map<std::string, bool> taken;
  // Drops seeds without an ID and keeps the first of two with the same ID.
  auto take = [&](const Seed& s) {
    if (s.ID.empty() || taken.contains(s.ID)) return;
    taken[s.ID] = true;
    seeds.push_back(s);
  };
  if (auto it = hash->find("seeds"); it != hash->end() && !it->second.empty()) {
    auto j = base::Unmarshal(it->second);
    if (j && j->is_array()) {
      std::vector<Seed> earlier;
      bool ok = true;
      for (const Json& item : j->as_array()) {
        Seed s;
        if (!FromJSON(item, s)) {
          // One unreadable entry discards the whole stored list; a partial list is not used.
          ok = false;
          break;
        }
        earlier.push_back(std::move(s));
      }
      if (ok) {
        for (const auto& s : earlier) take(s);
      }
    }
  }
  // The number popped does not shrink by the seeds already in the hash, so the list can be longer
  // than this: two earlier seeds and five new ones give seven. Run's budget check decides how many
  // are begun.
  const int n = sh_.Budget.Seeds < 1 ? 5 : sh_.Budget.Seeds;
  auto popped = patient([&] { return sh_.State->PopSeeds(ctx_, n); });
  if (!popped) return Fail(popped.error());
  for (const auto& s : *popped) take(s);
  if (!seeds.empty()) {
    Json list = Json::array();
    for (const auto& s : seeds) list.as_array().push_back(ToJSON(s));
    const std::string field = base::Marshal(list);
    // Written before any seed is worked, so that a run that dies leaves its popped seeds for the
    // next one. A failed write is logged and the run goes on.
    if (auto r = patient([&] { return sh_.State->SetShift(ctx_, date_, {{"seeds", field}}); }); !r) {
      Log(fmt::format("night shift: set shift: {}", r.error().Message()));
    }
  }
  return seeds;
}

// Returns an empty string when the round table ran to its end, otherwise the stop reason. RunSeed
// hands it on, and Run compares "paused", "cancelled" and the lost-lock text literally, so the
// wording must stay in step.
std::string Runner::Table(const std::string& folder, const Seed& seed, ClaimTable& table) {
  auto [tctx, cancel] = WithCancel(ctx_);
  std::atomic<bool> paused{false};
  const base::Duration poll = sh_.PausePoll > base::Duration{0} ? sh_.PausePoll : base::Duration(30s);
  safego::Group watch;
  // Looks at the pause flag while the table talks and cancels `tctx` when it is set. The first
  // look comes after one poll interval, as Run has just asked. Cancelling `tctx` also ends this
  // loop.
  watch.Go(tctx, "nightshift/pause watch", [&, cancel = cancel](const Context& wctx) -> Result<> {
    while (!wctx.WaitFor(poll)) {
      if (Paused(book_)) {
        paused = true;
        cancel();
        break;
      }
    }
    return Ok();
  });

  const Context in_tree = WithValue(tctx, std::string(kDirKey), folder);
  std::vector<roundtable::Seat> seats;
  for (std::string_view role : kRoles) {
    const Brain* brain = seats_.at(std::string(role));
    roundtable::Seat s;
    s.Name = std::string(role);
    s.Lens = Lens(role);
    if (brain->Ask) {
      // What a seat is told leaves for its program and its provider: the
      // seed, the claims and what the others said go with their secrets
      // masked.
      s.Ask = [role, brain, &table, folder](const Context& c, const std::string& prompt) -> Result<std::string> {
        return brain->Ask(WithValue(c, std::string(kDirKey), folder),
                          secretmask::Mask(Prefix(role, table) + prompt).text);
      };
    }
    seats.push_back(std::move(s));
  }
  roundtable::Request req;
  req.Question = SeedCard(seed);
  req.Seats = std::move(seats);
  req.Rounds = sh_.Budget.Rounds < 1 ? 4 : sh_.Budget.Rounds;
  req.Summarist = "scribe";
  std::atomic<int32_t> round{0};
  // Handles one reply in a fixed order: ledger, lock, heartbeat, claims. The ledger comes first
  // because a resumed run rebuilds its claims from those lines; a reply that cannot be recorded
  // ends the callback before it reaches the table.
  auto out = roundtable::Run(in_tree, req, [&](const std::string& from, const std::string& raw) -> Result<> {
    // Replies are stored and shown as valid text, whatever bytes a program wrote.
    const std::string text = base::ToValidUTF8(raw);
    Line line{.ID = "", .From = from, .Text = text, .At = Now().UnixMilli()};
    auto id = patient([&] { return sh_.State->AppendLedger(book_, date_, line); });
    if (!id) return Fail(id.error());
    auto extended = patient([&] { return sh_.State->Extend(book_, owner_, kLockTTL); });
    // Without a recent outage this error can only be taken to mean another owner, so retaking the
    // lock is tried only when `outage_seen_` is set. If Lock answers false, somebody else has it
    // and the run ends below.
    if (!extended && Is(extended.error(), ErrLockHeld) && outage_seen_) {
      // A state that came back without the lock (a store started afresh):
      // nobody holds it, and this run takes it again.
      auto again = patient([&] { return sh_.State->Lock(book_, owner_, kLockTTL); });
      if (again && *again) {
        Log(fmt::format("night shift: the lock of {} was gone when redis came back; taken again", date_));
        extended = Ok();
      }
    }
    if (extended) {
      lockHeld();
      outage_seen_ = false;
    }
    // Only a lock held elsewhere ends the table; other failures to extend are logged and the reply
    // is still absorbed.
    if (auto& r = extended; !r) {
      Log(fmt::format("night shift: extend lock: {}", r.error().Message()));
      if (Is(r.error(), ErrLockHeld)) {
        // Another runner has the night now: nothing more is asked, checked
        // or pushed from here.
        lock_lost_ = true;
        cancel();
        return Fail(r.error());
      }
    }
    // Replies from a sender that is not a seated role get no heartbeat.
    if (seats_.contains(from)) {
      Heartbeat hb{.PID = static_cast<int>(::getpid()), .Turn = *id, .Role = from, .At = Now().UnixMilli()};
      if (auto r = patient([&] { return sh_.State->Heartbeat(book_, from, hb, kHeartbeatTTL); }); !r) {
        Log(fmt::format("night shift: heartbeat {}: {}", from, r.error().Message()));
      }
    }
    // The explorer's replies are what counts rounds: the first one writes "1".
    if (from == "explorer") SetShift({{"round", std::to_string(++round)}});
    table.Absorb(from, text);
    return Ok();
  });
  // The watch sleeps between polls until its context ends, so Wait would hang here if nothing had
  // been cancelled yet.
  cancel();
  (void)watch.Wait();
  // A lost lock and a pause both cancel the table, which may then report an error of its own. The
  // specific reasons are tested first so that they are not hidden behind it.
  if (lock_lost_) return std::string(kLockLost);
  if (paused) return "paused";
  if (ctx_.Done()) return "cancelled";
  if (!out) return "roundtable: " + out.error().Message();
  return "";
}

// Works one seed and puts failures into `res.Stop` instead of returning an error. The ledger
// decides the path: a finished seed is only reported, a started one is judged from its recorded
// lines, and a new one goes to the round table.
SeedResult Runner::RunSeed(const Seed& seed) {
  SeedResult res;
  res.Seed = seed;
  // Run appends this seed's result only after the call returns, so `result_.Seeds` holds just the
  // earlier ones and the branch cannot clash with itself.
  res.Branch = BranchFor(date_, result_.Seeds, seed);
  SetShift({{"status", "running"}, {"round", "0"}, {"seed", seed.ID}, {"branch", res.Branch}});
  auto ledger = patient([&] { return sh_.State->Ledger(ctx_, date_, ""); });
  if (!ledger) {
    res.Stop = "ledger: " + ledger.error().Message();
    return res;
  }
  std::map<std::string, std::string> brains;
  for (const auto& [role, b] : seats_) brains[role] = b->Name;
  ClaimTable table(sh_.State, book_, sh_.Log, sh_.Now, date_, seed.ID, brains);
  const Segment seg = SeedSegment(*ledger, seed.ID);
  // A finished seed needs no worktree and no new judgement; its claims are read back for the
  // brief. If that read fails, they are left empty.
  if (seg.Done) {
    if (auto all = patient([&] { return sh_.State->Claims(book_, date_); })) {
      for (const auto& c : *all) {
        if (c.SeedID == seed.ID) res.Claims.push_back(c);
      }
    }
    res.Resumed = true;
    res.Stop = "done in an earlier run";
    return res;
  }
  auto folder = sh_.Trees->Open(ctx_, res.Branch);
  if (!folder) {
    res.Stop = "worktree: " + folder.error().Message();
    return res;
  }
  if (!seg.Started) {
    // Recorded before the first question so that a later run recognises the seed as started.
    // SeedSegment matches this wording, "seed", ID and a space, so both must change together.
    Line start{.ID = "", .From = "shift", .Text = "seed " + seed.ID + " " + res.Branch, .At = Now().UnixMilli()};
    if (auto r = patient([&] { return sh_.State->AppendLedger(book_, date_, start); }); !r) {
      res.Stop = "ledger: " + r.error().Message();
      return res;
    }
    // Returning here writes no done line and leaves the worktree open, so the next run of the
    // night can pick the seed up as started.
    if (std::string stop = Table(*folder, seed, table); !stop.empty()) {
      res.Claims = table.Claims();
      res.Stop = stop;
      return res;
    }
  } else {
    res.Resumed = true;
    SetShift({{"resumed", "1"}});
    // Absorbing the recorded replies in ledger order rebuilds the claims without asking the brains
    // again.
    for (const auto& l : seg.Lines) table.Absorb(l.From, l.Text);
  }
  res.Claims = table.Claims();
  auto check = CheckWorktree(ctx_, *folder, sh_.Verify);
  if (check) {
    res.Report = {.Green = check->green, .Reds = check->reds, .Touched = check->touched};
  } else {
    // A check that could not be carried out counts as red, so nothing is pushed on its account.
    res.Report = {.Green = false, .Reds = {"check: " + check.error().Message()}, .Touched = {}};
  }
  std::string outcome;
  if (res.Report.Green) {
    // A confirmed status alone is not enough: at least one confirmed claim must also carry an
    // "agree" from the skeptic. One such claim suffices for the whole seed.
    bool agreed = false;
    for (const auto& c : res.Claims) {
      if (c.Status != "confirmed") continue;
      for (const auto& r : table.ReviewsOf(c.ID)) {
        if (r.By == "skeptic" && r.Verdict == "agree") agreed = true;
      }
    }
    if (!agreed) {
      outcome = "not pushed: the skeptic agreed to no claim";
    } else if (auto p = sh_.Trees->Push(ctx_, *folder, res.Branch); p) {
      res.Pushed = true;
      outcome = "pushed " + res.Branch;
    } else if (Is(p.error(), ErrNothingToPush)) {
      outcome = "not pushed: no changes in the worktree";
    } else {
      outcome = "not pushed: " + p.error().Message();
      res.Stop = "push: " + p.error().Message();
    }
  } else {
    outcome = "not pushed: red, " + base::Join(res.Report.Reds, "; ");
  }
  // Turns the outcome into the stop reason: "not pushed: red, a; b" becomes "red, a; b". A push
  // failure has set Stop already and keeps it.
  if (!res.Pushed && res.Stop.empty()) res.Stop = std::string(base::TrimPrefix(outcome, "not pushed: "));
  if (auto r = sh_.Trees->Close(book_, *folder); !r) {
    Log(fmt::format("night shift: close {}: {}", *folder, r.error().Message()));
  }
  // Comes last, after the verdict and whether or not anything was pushed, because this line makes
  // later runs skip the seed. The " done" after the ID is what SeedSegment looks for.
  Line done{.ID = "", .From = "shift", .Text = "seed " + seed.ID + " done: " + outcome, .At = Now().UnixMilli()};
  if (auto r = patient([&] { return sh_.State->AppendLedger(book_, date_, done); }); !r) {
    Log(fmt::format("night shift: ledger: {}", r.error().Message()));
  }
  return res;
}

// Also runs when no seed was worked, so a night stopped early still gets a brief. The brief is
// stored before the closing status.
ShiftResult Runner::Finish() {
  std::vector<std::string> notes;
  if (!note_.empty()) notes.push_back(note_);
  if (!result_.Stop.empty()) notes.push_back("stopped: " + result_.Stop);
  result_.Brief = BuildBrief(date_, result_.Seeds, base::Join(notes, ". "));
  if (auto r = patient([&] { return sh_.State->SetBrief(book_, date_, result_.Brief); }, true); !r) {
    Log(fmt::format("night shift: set brief: {}", r.error().Message()));
  }
  if (sh_.Memory != nullptr) {
    memory::Entry e;
    e.Kind = "summary";
    e.Text = result_.Brief;
    e.Source = "night shift";
    e.Tags = {"night", date_};
    if (auto r = sh_.Memory->Remember(std::move(e)); !r) Log(fmt::format("night shift: remember: {}", r.error().Message()));
  }
  // Only interruptions are marked "stopped". Other reasons, such as "no seeds" or "one brain
  // only", end as "done" with the reason in `stop`. The redis text is matched by its start because
  // the error message follows it.
  const bool stopped = result_.Stop == "paused" || result_.Stop == "cancelled" || result_.Stop == kLockLost ||
                       result_.Stop.starts_with(kRedisUnreachable);
  SetShift({{"status", stopped ? "stopped" : "done"}, {"stop", result_.Stop}, {"endedAt", RFC3339(Now())}}, true);
  return result_;
}

// Returns an error only when the lock or the seeds cannot be had; from then on, endings go through
// Finish.
Result<ShiftResult> Runner::Run() {
  result_.Date = date_;
  owner_ = sh_.Owner;
  if (owner_.empty()) {
    // The zeroed buffer and the length one short of it keep the name terminated even if it is cut.
    // The process ID tells two runs on the same host apart.
    char host[256] = {};
    (void)::gethostname(host, sizeof host - 1);
    owner_ = fmt::format("{}+{}", host, ::getpid());
  }
  auto locked = patient([&] { return sh_.State->Lock(ctx_, owner_, kLockTTL); });
  // Extend succeeds only for the owner, so it tells this run's own lock from one held by somebody
  // else.
  if (locked && !*locked && outage_seen_) {
    // The first try may have taken the lock before its answer was lost.
    if (auto mine = sh_.State->Extend(ctx_, owner_, kLockTTL)) locked = true;
  }
  if (!locked) return Fail(locked.error());
  if (!*locked) return Fail(ErrAlreadyRunning);
  lockHeld();
  outage_seen_ = false;
  // Declared only after the lock is held, so a refused run never tries to release it. The
  // destructor covers each return below, and runs after Finish has recorded the end.
  struct Unlock {
    Runner* r;
    ~Unlock() {
      auto u = r->patient([&] { return r->sh_.State->Unlock(r->book_, r->owner_); }, true);
      if (!u) r->Log(fmt::format("night shift: unlock: {}", u.error().Message()));
    }
  } unlock{this};
  const base::Time start = Now();
  SetShift({{"status", "running"}, {"startedAt", RFC3339(start)}, {"owner", owner_}});
  Seating();
  if (result_.Stop.empty() && Paused(ctx_)) result_.Stop = "paused";
  // Paused answers false when the state is out of reach, so the outage has to be checked
  // separately before seeds are gathered.
  if (result_.Stop.empty() && down_) result_.Stop = std::string(kRedisUnreachable) + down_->Message();
  std::vector<Seed> seeds;
  if (result_.Stop.empty()) {
    auto g = Gather();
    if (!g) {
      SetShift({{"status", "failed"}, {"stop", g.error().Message()}}, true);
      return Fail(g.error());
    }
    seeds = std::move(*g);
    if (seeds.empty()) result_.Stop = "no seeds";
  }
  // Any text in `result_.Stop` ends the loop. A seed's own stop, such as a red worktree, stays in
  // its result and the next seed is still worked.
  for (size_t i = 0; i < seeds.size() && result_.Stop.empty(); ++i) {
    std::string reason;
    if (ctx_.Done()) {
      reason = "cancelled";
    } else if (Paused(ctx_)) {
      reason = "paused";
    } else {
      nightshift::Budget b = sh_.Budget;
      if (b.Rounds < 1) b.Rounds = 4;
      if (b.Seeds < 1) b.Seeds = 5;
      // The index equals the number of seeds already handled in this run, those finished by an
      // earlier run included.
      auto v = b.Left(0, static_cast<int>(i), Now().Sub(start));
      if (!v.ok) reason = v.reason;
    }
    if (reason.empty() && down_) reason = std::string(kRedisUnreachable) + down_->Message();
    if (!reason.empty()) {
      result_.Stop = reason;
      // Seed i has not been begun, so it goes back with the rest.
      Requeue(seeds, i);
      break;
    }
    // Counts the seed about to start: with five seeds and i = 1 it writes "4 seeds".
    SetShift({{"budget_left", fmt::format("{} seeds", seeds.size() - i)}});
    result_.Seeds.push_back(RunSeed(seeds[i]));
    const std::string& s = result_.Seeds.back().Stop;
    if (s == "cancelled" || s == "paused" || s == kLockLost) {
      result_.Stop = s;
      // Seed i is left out here because it was already taken up; its entry in the hash and any
      // ledger lines let a later run deal with it.
      Requeue(seeds, i + 1);
    } else if (down_) {
      // Without the shared state no seed can be worked: the rest wait for
      // a later run of the night.
      result_.Stop = std::string(kRedisUnreachable) + down_->Message();
      Requeue(seeds, i + 1);
    }
  }
  return Finish();
}

}  // namespace

Result<ShiftResult> Shift::Run(const Context& ctx, const std::string& date) { return Runner(*this, ctx, date).Run(); }

// Compares each pair by Kind and names the first clash; names may repeat.
Result<> Distinct(const std::vector<Brain>& brains) {
  for (size_t i = 0; i < brains.size(); ++i) {
    for (size_t j = i + 1; j < brains.size(); ++j) {
      if (brains[i].Kind == brains[j].Kind) {
        return Failf("night shift needs different brains: {} and {} are both {}", brains[i].Name, brains[j].Name,
                     brains[i].Kind);
      }
    }
  }
  return Ok();
}

// "Fix: the  Café API!" becomes "fix-the-caf-api": the colon and spaces collapse into single
// dashes, and é is dropped because only ASCII letters and digits are kept.
std::string Slug(std::string_view text) {
  const std::string lower = base::ToLower(text);
  std::string out;
  bool dash = false;
  for (size_t i = 0; i < lower.size();) {
    auto [r, n] = base::DecodeRune(std::string_view(lower).substr(i));
    // Moves on by at least one byte, so the loop ends even if nothing could be decoded.
    i += n == 0 ? 1 : n;
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      // The dash is written only when another kept character follows, which rules out leading and
      // trailing dashes.
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += static_cast<char>(r);
    } else {
      dash = true;
    }
  }
  // The text is pure ASCII by now, so the cut cannot split a character, but it can land right
  // after a dash.
  if (out.size() > 40) {
    out.resize(40);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out.empty() ? "seed" : out;
}

std::string BranchFor(std::string_view date, const std::vector<SeedResult>& earlier, const Seed& seed) {
  const std::string base_name = fmt::format("night/{}/{}", date, Slug(seed.Goal));
  auto taken = [&](const std::string& b) {
    for (const auto& r : earlier) {
      if (r.Branch == b) return true;
    }
    return false;
  };
  std::string b = base_name;
  // Ends because `earlier` is finite and each try yields a new name.
  for (int n = 2; taken(b); ++n) b = fmt::format("{}-{}", base_name, n);
  return b;
}

std::string SeedCard(const Seed& s) {
  std::string out = fmt::format("Seed {}\nGoal: {}\nOrigin: {} ({})\n", s.ID, s.Goal, s.Origin, s.Source);
  if (!s.Benefit.empty()) out += fmt::format("Expected benefit: {}\n", s.Benefit);
  if (!s.LossLimit.empty()) out += fmt::format("Loss limit: {}\n", base::Join(s.LossLimit, "; "));
  if (!s.Check.empty()) out += fmt::format("Check: {}\n", s.Check);
  return out;
}

Segment SeedSegment(const std::vector<Line>& ledger, std::string_view seed_id) {
  Segment seg;
  bool inside = false;
  // The trailing space keeps the ID "s1" from matching a line about "s10".
  const std::string start = fmt::format("seed {} ", seed_id);
  const std::string done = fmt::format("seed {} done", seed_id);
  for (const auto& l : ledger) {
    if (l.From == "shift") {
      // Tested before the start pattern, since "seed s1 done: ..." also begins with "seed s1 ".
      if (l.Text.starts_with(done)) {
        seg.Done = true;
        return seg;
      }
      // A shift line about another seed turns this off, so replies at that seed's table are not
      // collected.
      inside = l.Text.starts_with(start);
      if (inside) seg.Started = true;
      continue;
    }
    if (inside) seg.Lines.push_back(l);
  }
  return seg;
}

std::string Prefix(std::string_view role, const ClaimTable& table) {
  return RoleText(role) + "\n" + std::string(kClaimFormat) + "\n" + table.Render() + "\n";
}

}  // namespace qvl::nightshift
