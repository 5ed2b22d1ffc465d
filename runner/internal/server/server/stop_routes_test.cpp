// The stop routes and the stop verdict through the real guard, and the
// watch of the stop state file, over a stop state file in a temporary
// folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/core/stopswitch/halt.hpp"
#include "runner/internal/core/stopswitch/stopswitch.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/server/server/stop_file.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStopRoutesToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

class StopRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = stopswitch::Path(home_);
  }

  // Builds and registers the server; `before` runs between the two.
  void Start(std::function<void(Server&)> before = nullptr) {
    srv_ = NewServer(Manager{.Root = home_ + "/workspaces"}, std::string(kStopRoutesToken), {}, nullptr,
                     {WithStopFile(path_)});
    srv_->halt().SetClock([this] {
      std::lock_guard lock(clock_mu_);
      return now_;
    });
    if (before) before(*srv_);
    auto r = srv_->Register(mux_);
    ASSERT_TRUE(r) << r.error().Message();
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(clock_mu_);
    now_ = now_.Add(d);
  }

  net::ResponseRecorder Do(const std::string& method, const std::string& target, std::string body = "",
                           std::string peer = "127.0.0.1:50000",
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request r(method, target);
    r.Header().Set("Authorization", "Bearer " + std::string(kStopRoutesToken));
    for (auto& [k, v] : headers) r.Header().Add(k, v);
    r.SetRemoteAddr(std::move(peer));
    if (!body.empty()) r.SetBody(std::move(body));
    net::ResponseRecorder w;
    mux_.ServeHTTP(w, r);
    return w;
  }
  base::Json JSON(const net::ResponseRecorder& w) {
    auto j = base::Unmarshal(w.Body());
    EXPECT_TRUE(j) << w.Body();
    return j ? *j : base::Json();
  }

  qvl::testutil::TempDir temp_{"stop-routes"};
  std::string home_ = temp_.path();
  std::string path_;
  std::mutex clock_mu_;
  base::Time now_ = base::Time::FromUnix(1797462000);
  std::unique_ptr<Server> srv_;
  net::Mux mux_;
};

// A request that acts for an agent (here one shell block of a graph) is
// ended by the stop as the background work is, rather than left to run to
// its own limit behind the person's back.
TEST_F(StopRoutes, TheStopEndsAnActingRequestMidWay) {
  Start();
  const std::string mark = home_ + "/started";
  const std::string invoke = base::Marshal(base::Json{
      {"block", base::Json{{"id", "b"},
                           {"name", "waits"},
                           {"language", "shell"},
                           {"entrypoint", "echo > '" + mark + "'; exec tail -f /dev/null"}}}});
  std::atomic<int> code{0};
  std::string body;
  {
    safego::Group running;
    running.Go(Context::Background(), "test/invoke", [&](const Context&) -> Result<> {
      net::Request r("POST", "/graph/invoke");
      r.Header().Set("Authorization", "Bearer " + std::string(kStopRoutesToken));
      r.SetRemoteAddr("127.0.0.1:50000");
      r.SetBody(invoke);
      // Its own end, so that a block the stop does not reach still ends.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
      r.SetContext(ctx);
      net::ResponseRecorder w;
      mux_.ServeHTTP(w, r);
      cancel();
      body = w.Body();
      code = w.Code();
      return Ok();
    });
    ASSERT_TRUE(testutil::Eventually([&] { return base::Exists(mark); })) << "the block never started";
    EXPECT_EQ(Do("POST", "/stop", R"({"by":"app"})").Code(), 200);
    EXPECT_TRUE(testutil::Eventually([&] { return code.load() != 0; })) << "the block ran on through the stop";
    (void)running.Wait();
  }
  EXPECT_EQ(code.load(), 422) << body;
  // While the stop is on, such a request is refused outright.
  EXPECT_EQ(Do("POST", "/graph/invoke", invoke).Code(), 423);
}

TEST_F(StopRoutes, EngageRefuseChooseResume) {
  Start();
  auto read = Do("GET", "/stop");
  ASSERT_EQ(read.Code(), 200);
  base::Json v = JSON(read);
  EXPECT_FALSE(v.contains("since"));
  EXPECT_EQ(v["by"], "");
  EXPECT_EQ(v["stopped"], false);
  EXPECT_EQ(v["story"]["sessions"], base::Json::array());
  EXPECT_FALSE(base::Exists(path_));

  // Through the relay a stop may still be engaged; a body in capitals is "api".
  auto engaged = Do("POST", "/stop", R"({"by":"HOTKEY"})", "127.0.0.1:1", {{"X-Quorvel-Via", "relay"}});
  ASSERT_EQ(engaged.Code(), 200);
  v = JSON(engaged);
  EXPECT_EQ(v["stopped"], true);
  EXPECT_EQ(v["by"], "api");
  EXPECT_EQ(v["since"], "2026-12-16T23:00:00Z");
  stopswitch::State st;
  ASSERT_TRUE(stopswitch::Load(path_, st));
  EXPECT_TRUE(st.Stopped);
  EXPECT_EQ(st.By, "api");

  // A changing request is refused with the stop's own body; reading passes.
  auto refused = Do("POST", "/agents/claude/run", "{}");
  EXPECT_EQ(refused.Code(), 423);
  EXPECT_EQ(refused.Body(), "{\"error\":\"stopped\",\"message\":\"" + std::string(stopswitch::kMessageStopOn) +
                                "\",\"reason\":\"stop_on\"}\n");
  EXPECT_EQ(Do("GET", "/flows").Code(), 200);

  struct Case {
    std::string body, peer;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string reply;
  };
  const std::string local_only =
      "{\"error\":\"stop_local_only\",\"message\":\"Выбор после «Стоп» делается только на самой машине\"}\n";
  const Case cases[] = {
      {R"({"choice":"resume"})", "127.0.0.1:1", {{"X-Quorvel-Via", "relay"}}, 403, local_only},
      {R"({"choice":"resume"})", "192.168.1.20:5555", {}, 403, local_only},
      {"not json", "127.0.0.1:1", {}, 400,
       "{\"error\":\"bad_request\",\"message\":\"body must be JSON {choice: resume|hold|finish}\"}\n"},
      {R"({"choice":"pause"})", "[::1]:1", {}, 400,
       "{\"error\":\"bad_request\",\"message\":\"choice must be resume, hold or finish\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = Do("POST", "/stop/choose", c.body, c.peer, c.headers);
    EXPECT_EQ(w.Code(), c.code) << c.body << " " << c.peer;
    EXPECT_EQ(w.Body(), c.reply) << c.body << " " << c.peer;
  }
  ASSERT_TRUE(stopswitch::Load(path_, st));
  EXPECT_TRUE(st.Stopped);  // none of them changed anything

  auto held = Do("POST", "/stop/choose", R"({"choice":"hold"})");
  ASSERT_EQ(held.Code(), 200);
  EXPECT_EQ(JSON(held)["held"], true);

  auto resumed = Do("POST", "/stop/choose", R"({"choice":"resume"})");
  ASSERT_EQ(resumed.Code(), 200);
  EXPECT_EQ(JSON(resumed)["stopped"], false);
  EXPECT_EQ(Do("POST", "/agents/claude/run", "{}").Code(), 400);  // passed the stop: no workspace named
  auto again = Do("POST", "/stop/choose", R"({"choice":"resume"})");
  EXPECT_EQ(again.Code(), 409);
  EXPECT_EQ(again.Body(), "{\"error\":\"not_stopped\",\"message\":\"Стоп не стоит: выбирать нечего\"}\n");
  // Another method on a stop route is the guard's 405.
  EXPECT_EQ(Do("GET", "/stop/choose").Code(), 405);
}

TEST_F(StopRoutes, WatchBeatsAndTheDeadWatch) {
  // A machine that heard a watch before this start.
  stopswitch::State seen;
  seen.WatchSeen = base::Time::FromUnix(1797400000).UTC();
  ASSERT_TRUE(stopswitch::Save(path_, seen));
  Start();

  const std::string watch_only = "{\"error\":\"stop_local_only\",\"message\":\"Сторож стучит только с этой машины\"}\n";
  auto relayed = Do("POST", "/stop/watch", R"({"hotkey":"ok"})", "127.0.0.1:1", {{"X-Quorvel-Via", "relay"}});
  EXPECT_EQ(relayed.Code(), 403);
  EXPECT_EQ(relayed.Body(), watch_only);
  auto lan = Do("POST", "/stop/watch", R"({"hotkey":"ok"})", "10.0.0.7:4000");
  EXPECT_EQ(lan.Code(), 403);
  EXPECT_EQ(lan.Body(), watch_only);
  auto bad = Do("POST", "/stop/watch", "[1]");
  EXPECT_EQ(bad.Code(), 400);
  EXPECT_EQ(bad.Body(),
            "{\"error\":\"bad_request\",\"message\":\"body must be JSON {hotkey: ok|failed, detail, pid, platform, "
            "version}\"}\n");

  // Within the grace after the start the silent watch still counts as alive.
  Advance(19s);
  EXPECT_EQ(Do("POST", "/agents/claude/run", "{}").Code(), 400);  // passed the stop: no workspace named
  Advance(1s);
  auto dead = Do("POST", "/agents/claude/run", "{}");
  EXPECT_EQ(dead.Code(), 423);
  EXPECT_EQ(dead.Body(), "{\"error\":\"stopped\",\"message\":\"" + std::string(stopswitch::kMessageWatchDead) +
                             "\",\"reason\":\"watch_dead\"}\n");
  EXPECT_EQ(Do("POST", "/workspaces/w1/dirs", "{}").Code() != 423, true);  // not an acting route

  auto beat = Do("POST", "/stop/watch", R"({"hotkey":"OK","detail":"  held   by\nanother app ","platform":"darwin","pid":42})");
  ASSERT_EQ(beat.Code(), 200);
  EXPECT_EQ(beat.Body(), "{\"stopped\":false}\n");
  EXPECT_EQ(Do("POST", "/agents/claude/run", "{}").Code(), 400);  // passed the stop: no workspace named
  base::Json v = JSON(Do("GET", "/stop"));
  EXPECT_EQ(v["watch"]["hotkey"], "failed");  // only exactly "ok" is ok
  EXPECT_EQ(v["watch"]["red"], true);
  EXPECT_EQ(v["watch"]["reason"],
            "Сочетание «Стоп» не удалось зарегистрировать: его занял кто-то другой (held by another app)");
  // The first-heard time was already set: a beat does not touch the file.
  stopswitch::State st;
  ASSERT_TRUE(stopswitch::Load(path_, st));
  EXPECT_EQ(st.WatchSeen, seen.WatchSeen);
  Advance(16s);
  EXPECT_EQ(Do("POST", "/agents/claude/run", "{}").Code(), 423);
}

TEST_F(StopRoutes, StoredStopRefusesFromTheStart) {
  stopswitch::State stored;
  stored.Stopped = true;
  stored.By = "hotkey";
  ASSERT_TRUE(stopswitch::Save(path_, stored, stopswitch::kStopperTemp));
  Start();
  EXPECT_EQ(Do("POST", "/agents/claude/run", "{}").Code(), 423);
  EXPECT_EQ(JSON(Do("GET", "/stop"))["by"], "hotkey");
}

// The screen agents' port, which every engaging of the stop holds: what a
// test waits on when the stop is engaged on a task of the server's own.
struct HeldScreen : stopswitch::ScreenAgents {
  std::mutex mu;
  std::condition_variable cv;
  int holds = 0;
  void hold(bool held) override {
    if (!held) return;
    {
      std::lock_guard lock(mu);
      ++holds;
    }
    cv.notify_all();
  }
  std::vector<stopswitch::ScreenAgent> recent(base::Duration) override { return {}; }
  bool WaitHolds(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return holds >= n; });
  }
};

// The stop state qvl-stop records when the hotkey is pressed.
stopswitch::State PressedByHotkey() {
  stopswitch::State pressed;
  pressed.Stopped = true;
  pressed.Since = base::Time::FromUnix(1797462000).UTC();
  pressed.By = "hotkey";
  return pressed;
}

// A stop that `qvl-stop` records in the file because the runner did not
// answer in time engages while the runner serves, though neither the stop
// folder nor the home root above it was there when it started; and so does
// a later one, after the person resumed.
TEST_F(StopRoutes, AStopWrittenIntoTheFileWhileServingEngages) {
  auto screen = std::make_shared<HeldScreen>();
  Start([&](Server& s) { s.halt().SetScreen(screen); });
  ASSERT_FALSE(base::Exists(base::Dir(base::Dir(path_))));
  stopswitch::State pressed = PressedByHotkey();
  ASSERT_TRUE(stopswitch::Save(path_, pressed, stopswitch::kStopperTemp));
  ASSERT_TRUE(screen->WaitHolds(1)) << "the stop written into " << path_ << " was not taken";
  base::Json v = JSON(Do("GET", "/stop"));
  EXPECT_EQ(v["stopped"], true);
  EXPECT_EQ(v["by"], "hotkey");
  auto refused = Do("POST", "/agents/claude/run", "{}");
  EXPECT_EQ(refused.Code(), 423);
  EXPECT_EQ(JSON(refused)["reason"], "stop_on");

  auto resumed = Do("POST", "/stop/choose", R"({"choice":"resume"})");
  ASSERT_EQ(resumed.Code(), 200);
  EXPECT_EQ(JSON(resumed)["stopped"], false);
  pressed.By = "";
  ASSERT_TRUE(stopswitch::Save(path_, pressed, stopswitch::kStopperTemp));
  ASSERT_TRUE(screen->WaitHolds(2)) << "the second stop written into " << path_ << " was not taken";
  v = JSON(Do("GET", "/stop"));
  EXPECT_EQ(v["stopped"], true);
  EXPECT_EQ(v["by"], "api");
}

// Every pass of the stop file's watch, as it is made.
class WatchPasses {
 public:
  struct Pass {
    std::string watched;
    std::vector<std::string> paths;  // of the events that woke it; "(lost)" for lost ones
  };

  StopWatchPass Hook() {
    return [this](std::string_view watched, const std::vector<gitwatch::FsEvent>& events) {
      Pass p{.watched = std::string(watched), .paths = {}};
      for (const auto& ev : events) p.paths.push_back(ev.lost ? "(lost)" : ev.path);
      {
        std::lock_guard lock(mu_);
        passes_.push_back(std::move(p));
      }
      cv_.notify_all();
    };
  }

  // The passes from the `from`th on up to the first one `last` picks, and
  // `from` past it; none when that one has not come within 20 s.
  std::optional<std::vector<Pass>> Until(size_t& from, const std::function<bool(const Pass&)>& last) {
    std::unique_lock lock(mu_);
    std::vector<Pass> out;
    const bool came = cv_.wait_for(lock, 20s, [&] {
      while (from < passes_.size()) {
        out.push_back(passes_[from++]);
        if (last(out.back())) return true;
      }
      return false;
    });
    if (!came) return std::nullopt;
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pass> passes_;
};

// The stop file's watch on a thread of its own, every pass of it heard,
// ended at the latest when the run goes.
struct WatchRun {
  explicit WatchRun(const std::string& path, StopWatcherMaker make = nullptr)
      : halt(std::make_shared<stopswitch::HaltState>()) {
    halt->SetPath(path);
    auto [c, e] = WithCancel(Context::Background());
    end = e;
    watching = std::jthread([this, path, c = c, make = std::move(make)] {
      ended = watchStopFile(c, halt, path, seen.Hook(), make);
    });
  }
  ~WatchRun() { (void)Finish(); }
  // Ends the watch, waits for it, and gives what it returned.
  Result<> Finish() {
    end();
    if (watching.joinable()) watching.join();
    return ended;
  }

  std::shared_ptr<stopswitch::HaltState> halt;
  WatchPasses seen;
  std::function<void()> end;
  Result<> ended = Ok();
  std::jthread watching;
};

// Started before the stop folder and the home root above it are there, the
// watch of the stop file moves down to the folder once it is made, and from
// then on hears nothing of the folders above: a change in the person's home
// or in the home root wakes it no more, while a stop written into the file
// is still taken, and so is one the folder brought when it came. When the
// folder is removed the watch goes back up, and it comes down again the
// same way.
TEST(StopFileWatch, OnceInItsFolderTheFoldersAboveWakeItNoMore) {
  testutil::TempDir home;
  const std::string path = stopswitch::Path(home.path());
  const std::string folder = base::Dir(path);
  const std::string root = base::Dir(folder);
  ASSERT_FALSE(base::Exists(root));
  WatchRun run(path);
  const auto& halt = run.halt;
  WatchPasses& seen = run.seen;
  const auto watches = [](std::string dir) {
    return [dir = std::move(dir)](const WatchPasses::Pass& p) { return p.watched == dir; };
  };
  const auto reports = [](std::string file) {
    return [file = std::move(file)](const WatchPasses::Pass& p) {
      return std::find(p.paths.begin(), p.paths.end(), file) != p.paths.end();
    };
  };
  size_t next = 0;
  ASSERT_TRUE(seen.Until(next, watches(home.path()))) << "the watch did not start on the home";

  stopswitch::State pressed = PressedByHotkey();
  // Where the watch comes down from, and whether the folder comes by a
  // rename with a stop already in it, which no event of the file tells.
  struct Round {
    std::string above;
    bool brings_stop;
  };
  for (const Round& round : {Round{home.path(), false}, Round{root, false}, Round{root, true}}) {
    SCOPED_TRACE("the watch came down from " + round.above + (round.brings_stop ? ", the folder bringing a stop" : ""));
    if (round.above == root) {
      ASSERT_TRUE(base::RemoveAll(folder));
      ASSERT_TRUE(seen.Until(next, watches(root))) << "the watch did not go up once " << folder << " was removed";
    }
    if (round.brings_stop) {
      const std::string made = base::Join(home.path(), "made");
      ASSERT_TRUE(base::MkdirAll(made, 0700));
      ASSERT_TRUE(stopswitch::Save(base::Join(made, base::Base(path)), pressed, stopswitch::kStopperTemp));
      ASSERT_TRUE(base::Rename(made, folder));
    } else {
      ASSERT_TRUE(base::MkdirAll(folder, 0700));
    }
    ASSERT_TRUE(seen.Until(next, watches(folder))) << "the watch did not come down to " << folder;
    EXPECT_EQ(halt->haltView().first, round.brings_stop);
    if (round.brings_stop) halt->resume();
    // Changes in both folders above, then one in the folder: only the last
    // is heard.
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(home.path(), "unrelated"), "x"));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(root, "unrelated"), "x"));
    const std::string probe = base::Join(folder, "probe");
    ASSERT_TRUE(base::WriteFileAtomic(probe, "x"));
    auto woke = seen.Until(next, reports(probe));
    ASSERT_TRUE(woke) << "the change in " << folder << " was not heard";
    std::vector<std::string> outside;
    for (const auto& p : *woke) {
      EXPECT_EQ(p.watched, folder);
      for (const std::string& heard : p.paths) {
        if (!heard.starts_with(folder + "/")) outside.push_back(heard);
      }
    }
    EXPECT_TRUE(outside.empty()) << "heard outside " << folder << ": " << base::Join(outside, ", ");
    // A stop written into the file is taken.
    ASSERT_TRUE(stopswitch::Save(path, pressed, stopswitch::kStopperTemp));
    ASSERT_TRUE(seen.Until(next, reports(path))) << "the stop written into " << path << " was not heard";
    EXPECT_TRUE(halt->haltView().first);
    halt->resume();
  }
  const Result<> ended = run.Finish();
  EXPECT_TRUE(ended) << ended.error().Message();
}

// A watch that holds no folder at all (none of them exists, as when the
// system gives no more watches) is not left deaf: once the folder is there
// it is watched, and a stop written before that is taken.
TEST(StopFileWatch, AWatchThatHoldsNoFolderTriesAgainAndTakesTheStop) {
  testutil::TempDir parent;
  const std::string home = base::Join(parent.path(), "later");
  const std::string path = stopswitch::Path(home);
  const std::string folder = base::Dir(path);
  ASSERT_EQ(base::Dir(base::Dir(folder)), home);
  WatchRun run(path);
  const auto& halt = run.halt;
  WatchPasses& seen = run.seen;
  size_t next = 0;
  ASSERT_TRUE(seen.Until(next, [](const WatchPasses::Pass& p) { return p.watched.empty(); }))
      << "the watch did not start";
  stopswitch::State pressed = PressedByHotkey();
  ASSERT_TRUE(base::MkdirAll(folder, 0700));
  ASSERT_TRUE(stopswitch::Save(path, pressed, stopswitch::kStopperTemp));
  ASSERT_TRUE(seen.Until(next, [&](const WatchPasses::Pass& p) { return p.watched == folder; }))
      << "the watch never came to " << folder;
  EXPECT_TRUE(halt->haltView().first) << "the stop written before the watch came was not taken";
  const Result<> ended = run.Finish();
  EXPECT_TRUE(ended) << ended.error().Message();
}

// With no watcher to be had (the system's notification instances used
// up), a stop written into the file is still taken, and the file is
// watched once a watcher can be had.
TEST(StopFileWatch, WithoutAWatcherTheFileIsReadUntilOneCanBeHad) {
  testutil::TempDir home;
  const std::string path = stopswitch::Path(home.path());
  const std::string folder = base::Dir(path);
  ASSERT_TRUE(base::MkdirAll(folder, 0700));
  std::atomic<bool> refuse{true};
  WatchRun run(path, [&]() -> Result<std::unique_ptr<gitwatch::FsWatcher>> {
    if (refuse.load()) return Fail(ErrnoError("inotify_init1", EMFILE));
    return gitwatch::FsWatcher::New();
  });
  const auto& halt = run.halt;
  WatchPasses& seen = run.seen;
  size_t next = 0;
  ASSERT_TRUE(seen.Until(next, [](const WatchPasses::Pass& p) { return p.watched.empty(); }))
      << "the watch did not start";
  stopswitch::State pressed = PressedByHotkey();
  ASSERT_TRUE(stopswitch::Save(path, pressed, stopswitch::kStopperTemp));
  EXPECT_TRUE(testutil::Eventually([&] { return halt->haltView().first; }))
      << "a stop written while no watcher could be had was not taken";
  halt->resume();
  refuse.store(false);
  ASSERT_TRUE(seen.Until(next, [&](const WatchPasses::Pass& p) { return p.watched == folder; }))
      << "the watch never came to " << folder << " once a watcher could be had";
  const Result<> ended = run.Finish();
  EXPECT_TRUE(ended) << ended.error().Message();
}

TEST(StopVerdict, PersonsOwnShell) {
  auto halt = std::make_shared<stopswitch::HaltState>();
  auto verdict = NewStopVerdict(halt);
  auto ask = [&](std::string target, std::string pattern, std::string peer, bool relay = false) {
    net::Request r("GET", target);
    r.SetPattern(std::move(pattern));
    r.SetRemoteAddr(std::move(peer));
    if (relay) r.Header().Set("X-Quorvel-Via", "relay");
    return verdict->stopVerdict(r);
  };
  // No stop, watch never heard: everything passes unmarked.
  StopVerdict v = ask("/ws?cmd=shell", "/ws", "127.0.0.1:1");
  EXPECT_FALSE(v.refuse || v.hand_shell);

  halt->engage("api");
  v = ask("/workspaces/w/term?cmd=shell", "/workspaces/{id}/term", "127.0.0.1:1");
  EXPECT_TRUE(!v.refuse && v.hand_shell && v.reason.empty() && v.message.empty());
  EXPECT_TRUE(ask("/ws?cmd=shell", "/ws", "[::1]:9").hand_shell);
  for (auto [target, peer, relay] : std::initializer_list<std::tuple<std::string, std::string, bool>>{
           {"/ws?cmd=shell", "192.168.1.2:1", false},
           {"/ws?cmd=shell", "127.0.0.1:1", true},
           {"/ws?cmd=claude", "127.0.0.1:1", false},
           {"/ws?cmd=shell&first=hi", "127.0.0.1:1", false},
           {"/ws?cmd=shell&sid=t9", "127.0.0.1:1", false},
       }) {
    StopVerdict no = ask(target, "/ws", peer, relay);
    EXPECT_TRUE(no.refuse && !no.hand_shell) << target << " " << peer;
    EXPECT_EQ(no.reason, "stop_on");
  }
  halt->markHand("t9", 0);
  EXPECT_TRUE(ask("/ws?cmd=shell&sid=t9", "/ws", "127.0.0.1:1").hand_shell);
  // A request that matched no pattern is judged by its path.
  EXPECT_TRUE(ask("/screen/frame", "", "127.0.0.1:1").refuse);
}

}  // namespace
}  // namespace qvl::server
