#include "runner/internal/night/nightshift/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/redis/test_support.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::nightshift {
namespace {

using namespace std::chrono_literals;

base::Time berlinAt(int day, int hour, int minute) {
  return base::Time::FromCivil({.year = 2026, .month = 3, .day = day, .hour = hour, .minute = minute}, 3600);
}

// A clock the test moves by hand.
struct Clock {
  std::mutex mu;
  base::Time t;
  base::Time now() {
    std::lock_guard lock(mu);
    return t;
  }
  void set(base::Time v) {
    std::lock_guard lock(mu);
    t = v;
  }
};

class NightService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv_.ok()) << srv_.error();
    svc_ = make();
    ASSERT_NE(svc_, nullptr);
  }
  std::shared_ptr<Service> make(Config cfg = {}) {
    cfg.RedisURL = srv_.url();
    if (cfg.TZ.empty()) cfg.TZ = "Europe/Berlin";
    auto s = Service::New(nullptr, [this](std::string_view l) { log(l); }, cfg);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    if (!s || !*s) return nullptr;
    (*s)->SetClock([this] { return clock_.now(); });
    (*s)->SetShift([this](const Context& ctx, const std::string& date) { shift(ctx, date); });
    return *s;
  }
  void log(std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(l);
  }
  bool logged(std::string_view l) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), l) != lines_.end();
  }
  virtual void shift(const Context&, const std::string& date) {
    std::lock_guard lock(mu_);
    dates_.push_back(date);
    if (!end_status_.empty()) (void)svc_->state()->SetShift(Context(), date, {{"status", end_status_}});
  }
  std::vector<std::string> dates() {
    std::lock_guard lock(mu_);
    return dates_;
  }
  // Sets the clock, touches, and moves on by `idle`.
  void at(base::Time t, base::Duration idle = 31min) {
    clock_.set(t.Add(-idle));
    svc_->Touch();
    clock_.set(t);
  }
  void tick() {
    svc_->TickNow(Context());
    svc_->WaitShifts();
  }

  testutil::TempHome home_;
  redis::TestServer srv_;
  Clock clock_;
  std::shared_ptr<Service> svc_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> dates_;
  std::string end_status_ = "done";
};

TEST(NightServiceNew, OffConfiguredOrRefused) {
  testutil::TempHome home;
  auto off = Service::New(nullptr, nullptr, Config{.RedisURL = "  \t"});
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);
  Config bad_window{.RedisURL = "redis://127.0.0.1:1"};
  bad_window.Window = {"23:00", "7"};
  auto w = Service::New(nullptr, nullptr, bad_window);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "nightshift: window: qor-life: bad clock \"7\", want HH:MM");
  auto url = Service::New(nullptr, nullptr, Config{.RedisURL = "redis://h:port"});
  ASSERT_FALSE(url);
  EXPECT_TRUE(base::HasPrefix(url.error().Message(), "nightshift: redis url: ")) << url.error().Message();

  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel")));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/night.json"), R"({"start":"22:00"})"));
  Config given{.RedisURL = "redis://127.0.0.1:1"};
  given.Window = {"01:00", "05:00"};
  auto kept = Service::New(nullptr, nullptr, given);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->config().Window.Start, "01:00");
  EXPECT_EQ((*kept)->config().TZ, "Local");
  EXPECT_EQ((*kept)->config().Tick, 60s);
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/night.json"), R"({"start":"22:00","end":"06:00","tz":"Asia/Tokyo"})"));
  auto file = Service::New(nullptr, nullptr, given);
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->config().Window.Start, "22:00");
  EXPECT_EQ((*file)->config().TZ, "Asia/Tokyo");
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/night.json"), R"({"tz":"Mars/Base"})"));
  auto zone = Service::New(nullptr, nullptr, given);
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().Message(), "nightshift: window: unknown time zone Mars/Base");
}

TEST_F(NightService, OneShiftANightNeverAfterDone) {
  at(berlinAt(10, 2, 0), 20min);  // awake at night: nothing starts
  tick();
  EXPECT_TRUE(dates().empty());
  at(berlinAt(10, 2, 0));
  tick();
  EXPECT_EQ(dates(), std::vector<std::string>{"2026-03-09"});
  // Later that night, and after the pause: the night is done.
  at(berlinAt(10, 4, 0));
  tick();
  EXPECT_EQ(dates().size(), 1u);
  // The next night starts its own.
  at(berlinAt(11, 1, 0));
  tick();
  EXPECT_EQ(dates(), (std::vector<std::string>{"2026-03-09", "2026-03-10"}));
}

TEST_F(NightService, RunningNightsAreTakenOverOnlyWithoutALiveSeat) {
  const std::string date = "2026-03-09";
  ASSERT_TRUE(svc_->state()->SetShift(Context(), date, {{"status", "running"}}));
  ASSERT_TRUE(svc_->state()->Heartbeat(Context(), "explorer", Heartbeat{1, "1-0", "explorer", 1}, 90s));
  at(berlinAt(10, 2, 0));
  tick();
  EXPECT_TRUE(dates().empty());
  auto raw = redis::Client::Open(srv_.url());
  ASSERT_TRUE(raw);
  ASSERT_TRUE((*raw)->Do(Context(), {"DEL", "night:worker:explorer"}));
  tick();
  EXPECT_EQ(dates(), std::vector<std::string>{date});
  EXPECT_TRUE(logged("night shift: 2026-03-09 says running but nobody is alive, taking it over"));
}

TEST_F(NightService, PausedAndTheRestAfterAnEndedShift) {
  end_status_ = "failed";
  ASSERT_TRUE(svc_->Pause(Context(), true));
  at(berlinAt(10, 2, 0));
  tick();
  EXPECT_TRUE(dates().empty());
  ASSERT_TRUE(svc_->Pause(Context(), false));
  tick();
  EXPECT_EQ(dates().size(), 1u);
  // A failed night may start again, but not within 10 minutes of its end.
  at(berlinAt(10, 2, 9), 40min);
  tick();
  EXPECT_EQ(dates().size(), 1u);
  at(berlinAt(10, 2, 11), 40min);
  tick();
  EXPECT_EQ(dates().size(), 2u);
}

TEST_F(NightService, ShiftThatThrowsIsCaughtAndTheNightCanStartAgain) {
  svc_->SetShift([](const Context&, const std::string&) { throw std::runtime_error("brain on fire"); });
  at(berlinAt(10, 2, 0));
  tick();
  svc_->SetShift([this](const Context& ctx, const std::string& date) { shift(ctx, date); });
  at(berlinAt(10, 2, 11), 40min);
  tick();
  EXPECT_EQ(dates(), std::vector<std::string>{"2026-03-09"});
}

TEST_F(NightService, TheStopSwitchEndsTheRunningShiftAndHoldsBackTheNext) {
  std::atomic<bool> stopped{false};
  svc_->SetHeld([&] { return stopped.load(); });
  std::promise<void> entered;
  std::atomic<int> started{0};
  std::atomic<bool> ended_by_stop{false};
  svc_->SetShift([&](const Context& ctx, const std::string&) {
    if (started.fetch_add(1) == 0) entered.set_value();
    (void)ctx.WaitFor(120s);
    ended_by_stop = ctx.Done();
  });
  at(berlinAt(10, 2, 0));
  svc_->TickNow(Context());
  entered.get_future().wait();
  // The person presses stop while the shift's brains work.
  stopped = true;
  svc_->EndShifts();
  svc_->WaitShifts();
  EXPECT_TRUE(ended_by_stop);
  // Later ticks, past the pause after an ended shift, start nothing while
  // the stop is on...
  at(berlinAt(10, 2, 15), 40min);
  tick();
  EXPECT_EQ(started.load(), 1);
  // ... and the night goes on once the person lets the agents go.
  stopped = false;
  svc_->SetShift([this](const Context& ctx, const std::string& date) { shift(ctx, date); });
  tick();
  EXPECT_EQ(dates(), std::vector<std::string>{"2026-03-09"});
}

TEST_F(NightService, SleepNowByDayAndTouch) {
  at(berlinAt(10, 15, 0), 1min);
  EXPECT_EQ(svc_->Life().reason, "daytime");
  // The order is taken by the tick, even at the very instant of the touch.
  clock_.set(berlinAt(10, 15, 0));
  svc_->Touch();
  ASSERT_TRUE(svc_->SleepNow(Context()));
  tick();
  LifeReading l = svc_->Life();
  EXPECT_EQ(l.state, "asleep");
  EXPECT_EQ(l.reason, "told to sleep");
  EXPECT_FALSE(l.night);
  // The shift is dated that day, the night that begins that evening...
  EXPECT_EQ(dates(), std::vector<std::string>{"2026-03-10"});
  // ... which therefore does not start another.
  at(berlinAt(10, 23, 45));
  tick();
  EXPECT_EQ(dates().size(), 1u);
  // A touch ends the order, even at the same instant.
  clock_.set(berlinAt(11, 14, 0));
  ASSERT_TRUE(svc_->SleepNow(Context()));
  tick();
  EXPECT_EQ(svc_->Life().reason, "told to sleep");
  svc_->Touch();
  EXPECT_EQ(svc_->Life().reason, "daytime");
}

TEST_F(NightService, SleepNowWakesTheServicesOwnTickAndItsShiftOutlivesTheRequest) {
  svc_ = make(Config{.Tick = 1h});
  std::mutex mu;
  std::optional<Context> shift_ctx;
  svc_->SetShift([&](const Context& ctx, const std::string&) {
    {
      std::lock_guard lock(mu);
      shift_ctx = ctx;
    }
    (void)ctx.WaitFor(120s);
  });
  clock_.set(berlinAt(10, 15, 0));
  auto [root, stop] = WithCancel(Context());
  std::jthread ticker([&, ctx = root] { svc_->Start(ctx); });
  {
    auto [request, done] = WithCancel(Context());
    ASSERT_TRUE(svc_->SleepNow(request));
    done();
  }
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        std::lock_guard lock(mu);
        return shift_ctx.has_value();
      },
      30s));
  {
    // The request has ended; the shift's context has not.
    std::lock_guard lock(mu);
    EXPECT_FALSE(shift_ctx->Done());
  }
  stop();
  ticker.join();  // Start returns once its shift has ended with it
}

TEST_F(NightService, StatusSeedsAndShifts) {
  // At 08:00 today is the night that begins this evening.
  at(berlinAt(10, 8, 0), 1min);
  ASSERT_TRUE(svc_->state()->SetShift(Context(), "2026-03-10",
                                      {{"status", "running"}, {"seed", "s1"}, {"round", "2"}, {"resumed", "1"}}));
  ASSERT_TRUE(svc_->state()->SetShift(Context(), "2026-03-09", {{"status", "done"}}));
  ASSERT_TRUE(svc_->state()->Heartbeat(Context(), "skeptic", Heartbeat{7, "1-0", "skeptic", 9}, 90s));
  Status st = svc_->Status(Context());
  EXPECT_EQ(st.State, "awake");
  EXPECT_EQ(st.Reason, "daytime");
  ASSERT_TRUE(st.Today);
  EXPECT_EQ(st.Today->Date, "2026-03-10");
  EXPECT_EQ(st.Today->Seed, "s1");
  EXPECT_TRUE(st.Today->Resumed);
  EXPECT_EQ(base::Marshal(ToJSON(st)),
            R"({"enabled":true,"state":"awake","reason":"daytime","paused":false,)"
            R"("today":{"date":"2026-03-10","status":"running","seed":"s1","round":"2","resumed":true},)"
            R"("workers":{"skeptic":{"pid":7,"turn":"1-0","role":"skeptic","at":9}},"window":{"start":"23:00","end":"07:00"}})");

  auto one = svc_->Seed(Context(), "  look at the shell picker ");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->Goal, "look at the shell picker");
  auto empty = svc_->Seed(Context(), "   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "nightshift: empty seed");
  Seed good{.ID = "x:1", .Goal = "g1"};
  Seed no_goal{.ID = "x:2", .Goal = "  "};
  Seed good2{.ID = "x:3", .Goal = "g3"};
  auto n = svc_->Seeds(Context(), {good, no_goal, good2});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto queued = svc_->state()->PopSeeds(Context(), 10);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 3u);
  EXPECT_EQ((*queued)[2].ID, "x:3");

  ASSERT_TRUE(svc_->state()->AppendLedger(Context(), "2026-03-09", Line{"", "shift", "seed s1 night/2026-03-09/fix-login", 1}));
  ASSERT_TRUE(svc_->state()->AppendLedger(Context(), "2026-03-09", Line{"", "shift", "seed s1  night/2026-03-09/fix-login", 2}));
  ASSERT_TRUE(svc_->state()->AppendLedger(Context(), "2026-03-09", Line{"", "explorer", "seed s2 night/2026-03-09/x", 3}));
  ASSERT_TRUE(svc_->state()->AppendLedger(Context(), "2026-03-09", Line{"", "shift", "seed s1 done: pushed night/2026-03-09/fix-login", 4}));
  auto shifts = ShiftsFrom(Context(), *svc_->state());
  ASSERT_TRUE(shifts) << shifts.error().Message();
  ASSERT_EQ(shifts->size(), 2u);
  EXPECT_EQ((*shifts)[0].Date, "2026-03-10");
  EXPECT_EQ((*shifts)[1].Status, "done");
  EXPECT_EQ((*shifts)[1].Branches, std::vector<std::string>{"night/2026-03-09/fix-login"});
  EXPECT_EQ(base::Marshal(ToJSON((*shifts)[0])),
            R"({"date":"2026-03-10","status":"running","brief":"","claims":[],"branches":[],"ledger":[]})");
}

TEST_F(NightService, StatusWithRedisGone) {
  at(berlinAt(10, 2, 0));
  srv_.stop();
  Status st = svc_->Status(Context());
  EXPECT_EQ(st.State, "asleep");
  EXPECT_FALSE(st.Paused);
  EXPECT_FALSE(st.Today);
  EXPECT_TRUE(st.Workers.empty());
  EXPECT_TRUE(base::HasPrefix(st.Reason, "redis: paused: ")) << st.Reason;
  EXPECT_TRUE(base::Contains(st.Reason, "; shift: ")) << st.Reason;
  EXPECT_TRUE(base::Contains(st.Reason, "; workers: ")) << st.Reason;
  const std::string json = base::Marshal(ToJSON(st));
  EXPECT_TRUE(base::Contains(json, R"("workers":{})")) << json;
  EXPECT_FALSE(base::Contains(json, "today")) << json;
  // A tick logs and ends; nothing starts.
  tick();
  EXPECT_TRUE(dates().empty());
  std::lock_guard lock(mu_);
  ASSERT_FALSE(lines_.empty());
  EXPECT_TRUE(base::HasPrefix(lines_.front(), "night shift: sleep flag: ")) << lines_.front();
}

TEST_F(NightService, AShiftWaitingForRedisSaysSoInTheStatus) {
  at(berlinAt(10, 2, 0));
  svc_->NoteRedis("2026-03-09", true, "redis: dial: connection refused");
  Status st = svc_->Status(Context());
  EXPECT_EQ(st.Reason,
            "redis: the shift of 2026-03-09 waits for redis since 2026-03-10T01:00:00Z: redis: dial: connection refused");
  // Back: the life state's own reason again.
  svc_->NoteRedis("2026-03-09", false, "");
  EXPECT_EQ(svc_->Status(Context()).Reason, "night and idle 30m");
  // With Redis gone too, the note follows the failed reads.
  svc_->NoteRedis("2026-03-09", true, "gone");
  srv_.stop();
  st = svc_->Status(Context());
  EXPECT_TRUE(base::HasPrefix(st.Reason, "redis: paused: ")) << st.Reason;
  EXPECT_TRUE(base::HasSuffix(st.Reason, "; the shift of 2026-03-09 waits for redis since 2026-03-10T01:00:00Z: gone"))
      << st.Reason;
}

}  // namespace
}  // namespace qvl::nightshift
