// The night shift service: one per runner process, made at start-up when
// a Redis URL is configured. Once a minute it works out whether the
// machine sleeps (the night window and the person's last touch) and, when
// it does, whether tonight's shift should start in this process; the shift
// runs as a task of its own under the service's lifetime. The same service
// answers the runner's night routes: status, the list of shifts, seeding,
// pause, sleep now and touch.
//
//   auto svc = qvl::nightshift::Service::New(mem, log, cfg);
//   if (!svc) log("night shift: off (" + svc.error().Message() + ")");
//   else if (!*svc) log("night shift: off (QUORVEL_REDIS_URL is not set)");
//   else group.Go(root, "nightshift", [s = *svc](const qvl::Context& ctx) { s->Start(ctx); return qvl::Ok(); });
//
// Its routes, settings and limits, for the person who runs it: docs/night-shift.md.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/night/nightshift/clock.hpp"
#include "runner/internal/night/nightshift/state.hpp"
#include "runner/internal/night/nightshift/worktrees.hpp"

namespace qvl::memory {
class Service;
}
namespace qvl::safego {
class Group;
}

namespace qvl::nightshift {

// What the service is made from.
struct Config {
  // Blank after trimming: no service at all.
  std::string RedisURL{};
  std::string Repo{};
  // "23:00" to "07:00" when either end is empty.
  NightWindow Window{};
  // An IANA zone name or "Local" (the default).
  std::string TZ{};
  std::string ClaudeBin{};
  std::string CodexBin{};
  std::string OllamaBase{};
  std::string OllamaModel{};
  std::string ClaudeModel{};
  nightshift::Budget Budget{};
  // Between two ticks; 60 s when not positive.
  base::Duration Tick{0};
};

struct ShiftSummary {
  std::string Date{};
  std::string Status{};
  std::string Seed{};
  std::string Round{};
  std::string StartedAt{};
  std::string Stop{};
  bool Resumed = false;
};

// The status view.
struct Status {
  bool Enabled = true;
  LifeState State{};
  std::string Reason{};
  bool Paused = false;
  std::optional<ShiftSummary> Today{};
  std::map<std::string, Heartbeat> Workers{};
  NightWindow Window{};
};

// One recorded night.
struct ShiftView {
  std::string Date{};
  std::string Status{};
  std::string Brief{};
  std::vector<Claim> Claims{};
  std::vector<std::string> Branches{};
  std::vector<Line> Ledger{};
};

[[nodiscard]] base::Json ToJSON(const NightWindow& w);
[[nodiscard]] base::Json ToJSON(const ShiftSummary& t);
[[nodiscard]] base::Json ToJSON(const Status& s);
[[nodiscard]] base::Json ToJSON(const ShiftView& v);

// Every recorded night, newest first; fails as a whole on a Redis error.
[[nodiscard]] Result<std::vector<ShiftView>> ShiftsFrom(const Context& ctx, State& state);
// The night branches the shift's "seed <id> night/..." lines name, once
// each, in order.
[[nodiscard]] std::vector<std::string> BranchesFrom(const std::vector<Line>& lines);

class Service {
 public:
  using LogFunc = std::function<void(std::string_view line)>;
  // Runs one night's shift to its end.
  using ShiftFunc = std::function<void(const Context& ctx, const std::string& date)>;

  // The service, or none (and no error) when the Redis URL is blank.
  // Errors: "nightshift: window: ..." for a bad window or zone, or the
  // state's URL error.
  [[nodiscard]] static Result<std::shared_ptr<Service>> New(std::shared_ptr<memory::Service> mem, LogFunc logf,
                                                            Config cfg);
  // As New, over a state of the caller's (tests, other stores).
  [[nodiscard]] static Result<std::shared_ptr<Service>> NewWithState(std::shared_ptr<memory::Service> mem,
                                                                     LogFunc logf, Config cfg,
                                                                     std::shared_ptr<nightshift::State> state);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Ticks every Config::Tick (and at once after SleepNow) until `ctx`
  // ends; then waits for the shift it started, which ends with `ctx` too.
  void Start(const Context& ctx);
  // The life state now.
  [[nodiscard]] LifeReading Life();
  // Records the person's activity now; it ends a sleep order.
  void Touch();
  // Sets the shared sleep-now flag and wakes the service's own tick, so a
  // shift it starts runs under the service's lifetime, not the caller's.
  [[nodiscard]] Result<> SleepNow(const Context& ctx);
  [[nodiscard]] Result<> Pause(const Context& ctx, bool on);
  // Whether the person has stopped every agent: while it answers true no
  // shift starts. Unset, nothing holds the shift back.
  void SetHeld(std::function<bool()> held);
  // Ends every shift this service runs now; each records itself as
  // cancelled and its brains' processes end with it.
  void EndShifts();
  // Queues one seed made from a line of text.
  [[nodiscard]] Result<nightshift::Seed> Seed(const Context& ctx, const std::string& text);
  // Queues the seeds with an id and a goal; how many were queued (also
  // when an error stopped it).
  [[nodiscard]] Result<int> Seeds(const Context& ctx, const std::vector<nightshift::Seed>& seeds,
                                  int* pushed_on_error = nullptr);
  // Never fails: Redis errors become the reason.
  [[nodiscard]] nightshift::Status Status(const Context& ctx);

  [[nodiscard]] const Config& config() const { return cfg_; }
  [[nodiscard]] const std::shared_ptr<nightshift::State>& state() const { return state_; }
  [[nodiscard]] const std::string& owner() const { return owner_; }

  // For tests and the shift itself: the clock, the shift function and one
  // tick on the caller's thread (a shift it starts is a task of the
  // service, ended by `ctx`).
  void SetClock(std::function<base::Time()> now);
  void SetShift(ShiftFunc fn);
  void TickNow(const Context& ctx);
  // Waits until no shift of this service runs.
  void WaitShifts();
  // What a shift of this process says of Redis: lost (with why) or back.
  // The status view tells of each shift still waiting.
  void NoteRedis(const std::string& date, bool lost, const std::string& why);

 private:
  Service() = default;
  void tick(const Context& ctx);
  LifeReading life(base::Time now);
  void maybeStart(const Context& ctx, base::Time now);

  Config cfg_{};
  std::shared_ptr<nightshift::State> state_;
  // One night's run with the brains found now, to its end.
  void RunRealShift(const Context& ctx, const std::string& date);

  std::shared_ptr<memory::Service> mem_;
  LogFunc logf_;
  std::function<base::Time()> now_;
  std::string owner_;

  std::mutex mu_;
  base::Time last_touch_{};
  std::optional<base::Time> manual_sleep_at_{};
  std::map<std::string, bool> running_{};
  // Each running shift's stop, by night date: EndShifts ends it, and with
  // it the shift and every ask of its brains.
  std::map<std::string, std::pair<Context, std::function<void()>>> stops_{};
  std::function<bool()> held_;
  std::map<std::string, base::Time> last_ended_{};
  // Shifts of this process waiting for an unreachable Redis: by night
  // date, since when and why.
  std::map<std::string, std::pair<base::Time, std::string>> waiting_{};
  ShiftFunc run_shift_;
  bool wake_ = false;
  std::condition_variable wake_cv_;

  std::unique_ptr<safego::Group> shifts_;
};

}  // namespace qvl::nightshift
