// The stop switch end to end: the built qvl-runner with a temporary HOME,
// and the built qvl-stop pressing it or recording the stop itself.
//
// The runner freezes the process trees of its live terminal sessions. This
// build has no terminal registry yet, so the runner has no sessions and a
// stop freezes nothing here; freezing real process trees is tested in the
// stop switch's own package tests.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

const std::string kRunner = e2e::BuiltRunner();
const std::string kStopper = qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl-stop";
constexpr const char* kToken = "stop-e2e-token-0123456789";

const std::string kStopOn =
    "Человек за этой машиной нажал «Стоп»: агентам не мешать экрану и ничего не делать, пока он сам не вернёт "
    "работу.";
const std::string kWatchDead =
    "Сторож «Стоп» на этой машине не отвечает, поэтому агентам не мешать экрану и не действовать на машине: работа "
    "вслепую запрещена. Попроси человека открыть Quorvel.";

using e2e::FreePort;

struct Home {
  testutil::TempDir tmp{"stop-e2e"};
  const std::string dir = tmp.path();
  std::string StateFile() const { return dir + "/.qvl/stop/state.json"; }
};

class Runner {
 public:
  Runner(const Home& home, int port, std::vector<std::string> env = {})
      : proc_(e2e::RunnerOptions{
            .exe = kRunner, .home = home.dir, .token = kToken, .env = std::move(env), .port = port}) {}
  bool WaitHealthy() { return proc_.WaitHealthy(); }
  Result<net::ClientResponse> Do(const std::string& method, const std::string& path, std::string body = "",
                                 const e2e::Fields& headers = {}, std::chrono::seconds timeout = 10s) {
    return e2e::Send(proc_, kToken, method, path, std::move(body), headers, timeout);
  }
  // A changing request is refused with 423 and, when `body` is given, with
  // that body.
  void ExpectRefused(const std::string& body = "") {
    auto refused = Do("POST", "/agents/claude/run", "{}");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 423);
    if (!body.empty()) EXPECT_EQ(refused->body, body);
  }
  // A reading request of `path` is not refused.
  void ExpectReadable(const std::string& path) {
    auto read = Do("GET", path);
    ASSERT_TRUE(read);
    EXPECT_NE(read->status, 423);
  }
  base::Json View() {
    auto r = Do("GET", "/stop");
    EXPECT_TRUE(r && r->status == 200);
    auto j = r ? base::Unmarshal(r->body) : Result<base::Json>(Fail(Error("no reply")));
    return j ? *j : base::Json();
  }

 private:
  e2e::RunnerProcess proc_;
};

proc::Output Stopper(const Home& home, int port, std::vector<std::string> args) {
  std::vector<std::string> argv = {kStopper};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = argv,
                                     .env = std::vector<std::string>{"HOME=" + home.dir, "PATH=/usr/bin:/bin",
                                                                     "QUORVEL_PORT=" + std::to_string(port),
                                                                     std::string("TERMINAL_TOKEN=") + kToken},
                                     .timeout = 20s});
  EXPECT_TRUE(out);
  return out ? *out : proc::Output{};
}

// Whether the runner has written the stop state file.
bool KeepsStateFile(const Home& home) { return base::Exists(home.StateFile()); }

TEST(StopSwitch, EngageRefuseChooseResume) {
  Home home;
  const int port = FreePort();
  Runner r(home, port);
  ASSERT_TRUE(r.WaitHealthy());

  base::Json off = r.View();
  EXPECT_EQ(off["stopped"], false);
  EXPECT_EQ(off["by"], "");
  EXPECT_FALSE(off.contains("since"));

  // A stop may be engaged through the relay too.
  auto engaged = r.Do("POST", "/stop", R"({"by":"tray"})", {{"X-Quorvel-Via", "relay"}});
  ASSERT_TRUE(engaged);
  ASSERT_EQ(engaged->status, 200) << engaged->body;
  auto view = base::Unmarshal(engaged->body);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["stopped"], true);
  EXPECT_EQ((*view)["by"], "tray");
  EXPECT_EQ((*view)["frozen"], 0);  // no terminal sessions in this build
  ASSERT_TRUE((*view)["since"].is_string());
  auto since = base::ParseRFC3339((*view)["since"].as_string());
  ASSERT_TRUE(since);

  ASSERT_TRUE(KeepsStateFile(home));
  {
    auto data = base::ReadFile(home.StateFile());
    ASSERT_TRUE(data);
    auto st = base::Unmarshal(*data);
    ASSERT_TRUE(st);
    // The keys in their order, indented by two spaces, no final newline.
    std::vector<std::string> keys;
    for (auto& [k, v] : st->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"stopped", "since", "by", "watchSeen"}));
    EXPECT_EQ(*data, base::MarshalIndent(*st));
    EXPECT_NE(data->back(), '\n');
    EXPECT_EQ((*st)["watchSeen"], "0001-01-01T00:00:00Z");
    EXPECT_TRUE((*st)["since"].as_string().ends_with("Z"));
    struct stat fs{}, ds{};
    ASSERT_EQ(::stat(home.StateFile().c_str(), &fs), 0);
    ASSERT_EQ(::stat(base::Dir(home.StateFile()).c_str(), &ds), 0);
    EXPECT_EQ(fs.st_mode & 0777, 0600u);
    EXPECT_EQ(ds.st_mode & 0777, 0700u);
  }

  // Changing requests are refused with the stop's body; reading ones pass.
  ASSERT_NO_FATAL_FAILURE(r.ExpectRefused("{\"error\":\"stopped\",\"message\":\"" + kStopOn + "\",\"reason\":\"stop_on\"}\n"));
  ASSERT_NO_FATAL_FAILURE(r.ExpectReadable("/flows"));

  // The choice and the heartbeat are refused through the relay.
  auto relayed_choice = r.Do("POST", "/stop/choose", R"({"choice":"resume"})", {{"X-Quorvel-Via", "relay"}});
  ASSERT_TRUE(relayed_choice);
  EXPECT_EQ(relayed_choice->status, 403);
  EXPECT_EQ(relayed_choice->body,
            "{\"error\":\"stop_local_only\",\"message\":\"Выбор после «Стоп» делается только на самой машине\"}\n");
  auto relayed_beat = r.Do("POST", "/stop/watch", R"({"hotkey":"ok"})", {{"X-Quorvel-Via", "relay"}});
  ASSERT_TRUE(relayed_beat);
  EXPECT_EQ(relayed_beat->status, 403);
  EXPECT_EQ(relayed_beat->body, "{\"error\":\"stop_local_only\",\"message\":\"Сторож стучит только с этой машины\"}\n");
  EXPECT_EQ(r.View()["stopped"], true);

  auto resumed = r.Do("POST", "/stop/choose", R"({"choice":"resume"})");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, 200) << resumed->body;
  EXPECT_EQ(base::Unmarshal(resumed->body).value()["stopped"], false);
  auto passes = r.Do("POST", "/agents/claude/run", "{}");
  ASSERT_TRUE(passes);
  EXPECT_EQ(passes->status, 400);  // past the stop: the call names no workspace
  auto again = r.Do("POST", "/stop/choose", R"({"choice":"resume"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, "{\"error\":\"not_stopped\",\"message\":\"Стоп не стоит: выбирать нечего\"}\n");
  {
    auto st = base::Unmarshal(*base::ReadFile(home.StateFile()));
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["stopped"], false);
  }
}

// The runner keeps the stop in ~/.qvl/stop/state.json.
TEST(StopSwitch, StateFileIsKept) {
  Home home;
  const int port = FreePort();
  Runner r(home, port);
  ASSERT_TRUE(r.WaitHealthy());
  auto engaged = r.Do("POST", "/stop", "");
  ASSERT_TRUE(engaged && engaged->status == 200);
  ASSERT_TRUE(KeepsStateFile(home));
  auto st = base::Unmarshal(*base::ReadFile(home.StateFile()));
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["stopped"], true);
  EXPECT_EQ((*st)["by"], "api");
}

// A heartbeat makes the watch expected; once it has been silent for longer
// than a beat keeps it alive (and the runner has run past its grace) the
// acting routes are refused until the next beat. The runner is given 3 s
// for both instead of its 15 s and 20 s, which the package's own tests
// hold it to.
TEST(StopSwitch, HeartbeatAndTheDeadWatch) {
  Home home;
  const int port = FreePort();
  Runner r(home, port, {"QVL_STOP_BEAT_FRESH=3s", "QVL_STOP_BOOT_GRACE=3s"});
  ASSERT_TRUE(r.WaitHealthy());
  auto beat = r.Do("POST", "/stop/watch", R"({"hotkey":"ok","pid":1234,"platform":"darwin","version":"x"})");
  ASSERT_TRUE(beat);
  ASSERT_EQ(beat->status, 200);
  EXPECT_EQ(beat->body, "{\"stopped\":false}\n");
  base::Json v = r.View();
  EXPECT_EQ(v["watch"]["expected"], true);
  EXPECT_EQ(v["watch"]["alive"], true);
  EXPECT_EQ(v["watch"]["red"], false);
  EXPECT_EQ(v["hotkey"], "⌃⌥⌘Esc");

  // Wait for the watch to go silent (bounded far above the 3 s).
  bool dead = false;
  for (int i = 0; i < 1600 && !dead; ++i) {
    std::this_thread::sleep_for(25ms);
    dead = r.View()["watch"]["alive"] == false;
  }
  ASSERT_TRUE(dead);
  v = r.View();
  EXPECT_EQ(v["watch"]["red"], true);
  EXPECT_EQ(v["watch"]["reason"], kWatchDead);
  ASSERT_NO_FATAL_FAILURE(r.ExpectRefused("{\"error\":\"stopped\",\"message\":\"" + kWatchDead + "\",\"reason\":\"watch_dead\"}\n"));
  ASSERT_NO_FATAL_FAILURE(r.ExpectReadable("/agents/claude/run"));  // reading is never refused for the watch

  ASSERT_TRUE(r.Do("POST", "/stop/watch", R"({"hotkey":"ok"})"));
  auto passes = r.Do("POST", "/agents/claude/run", "{}");
  ASSERT_TRUE(passes);
  EXPECT_EQ(passes->status, 400);  // past the stop: the call names no workspace
}

TEST(StopSwitch, PressReachesTheRunner) {
  Home home;
  const int port = FreePort();
  Runner r(home, port);
  ASSERT_TRUE(r.WaitHealthy());
  proc::Output out = Stopper(home, port, {"press"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  base::Json v = r.View();
  EXPECT_EQ(v["stopped"], true);
  EXPECT_EQ(v["by"], "hotkey");
}

// With no runner listening, qvl-stop records the stop itself; a runner
// started afterwards finds it in force.
TEST(StopSwitch, PressWithoutRunnerWritesTheState) {
  Home home;
  const int port = FreePort();
  proc::Output out = Stopper(home, port, {"press"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.err.find("раннер не ответил на Стоп (the Quorvel runner is not answering at http://127.0.0.1:" +
                         std::to_string(port) + "): Стоп записан на диск"),
            std::string::npos)
      << out.err;
  auto data = base::ReadFile(home.StateFile());
  ASSERT_TRUE(data);
  auto st = base::Unmarshal(*data);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["stopped"], true);
  EXPECT_EQ((*st)["by"], "hotkey");
  EXPECT_EQ((*st)["watchSeen"], "0001-01-01T00:00:00Z");
  // A second press while that stop stands writes it back unchanged.
  out = Stopper(home, port, {"press"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(*base::ReadFile(home.StateFile()), *data);
  auto dir = base::ReadDir(base::Dir(home.StateFile()));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->size(), 1u);  // no temporary file left behind

  Runner r(home, port);
  ASSERT_TRUE(r.WaitHealthy());
  base::Json v = r.View();
  ASSERT_EQ(v["stopped"], true);
  EXPECT_EQ(v["by"], "hotkey");
  ASSERT_NO_FATAL_FAILURE(r.ExpectRefused());
}

// A press that the runner did not answer in time is recorded by qvl-stop in
// the state file; the runner, still running, takes it from there as if the
// press had reached it, and from then on refuses what agents would do.
TEST(StopSwitch, APressRecordedInTheFileStopsTheRunningRunner) {
  Home home;
  const int port = FreePort();
  Runner r(home, port);
  ASSERT_TRUE(r.WaitHealthy());
  ASSERT_EQ(r.View()["stopped"], false);
  // Every write of the state file is a rename into its folder from a
  // temporary file named for its writer: the runner's own name shows that
  // it has engaged the stop it read there (the file's own name would not:
  // two renames onto it, unread, reach the reader as one event).
  const std::string folder = base::Dir(home.StateFile());
  ASSERT_TRUE(base::MkdirAll(folder, 0700));
  base::Fd renames(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(renames);
  ASSERT_GE(::inotify_add_watch(renames.get(), folder.c_str(), IN_MOVED_FROM), 0);

  // The press goes to an address where no runner answers, as a runner too
  // busy to answer within 3 s does not.
  const int silent = FreePort();
  proc::Output out = Stopper(home, silent, {"press"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_NE(out.err.find("Стоп записан на диск"), std::string::npos) << out.err;
  ASSERT_TRUE(KeepsStateFile(home));

  for (bool runner_wrote = false; !runner_wrote;) {
    pollfd ready{.fd = renames.get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&ready, 1, 20'000), 1)
        << "the running runner never took the stop recorded in " << home.StateFile() << ": " << base::Marshal(r.View());
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(renames.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->len > 0 && std::string_view(ev->name).starts_with("state.json.tmp-runner-")) runner_wrote = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  const base::Json v = r.View();
  EXPECT_EQ(v["stopped"], true) << base::Marshal(v);
  EXPECT_EQ(v["by"], "hotkey");
  ASSERT_NO_FATAL_FAILURE(
      r.ExpectRefused("{\"error\":\"stopped\",\"message\":\"" + kStopOn + "\",\"reason\":\"stop_on\"}\n"));
}

// An approval that waits when the person presses Stop is part of what the
// stop panel shows, and finishing the agents' work refuses it: the run that
// asked gets its answer instead of waiting on a person who has ended the
// work.
TEST(StopSwitch, TheStopShowsWaitingApprovalsAndFinishRefusesThem) {
  Home home;
  const int port = FreePort();
  Runner r(home, port);
  ASSERT_TRUE(r.WaitHealthy());

  Result<net::ClientResponse> asked = Fail(Error("not answered"));
  std::jthread asker([&] {
    asked = r.Do("POST", "/approvals/ask?wait=100000", R"({"who":"the fixer","subject":"deploy to prod","level":2})",
                 {}, 30s);
  });
  bool waiting = false;
  for (int i = 0; i < 1200 && !waiting; ++i) {
    auto list = r.Do("GET", "/approvals");
    auto rows = list ? base::Unmarshal(list->body) : Result<base::Json>(Fail(Error("no reply")));
    waiting = rows && rows->is_array() && rows->size() == 1;
    if (!waiting) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(waiting) << "the ask never showed among the approvals";

  auto engaged = r.Do("POST", "/stop", R"({"by":"tray"})");
  ASSERT_TRUE(engaged && engaged->status == 200);
  base::Json story = r.View()["story"];
  ASSERT_TRUE(story["approvals"].is_array()) << base::Marshal(story);
  ASSERT_EQ(story["approvals"].size(), 1u) << base::Marshal(story);
  EXPECT_EQ(story["approvals"][0],
            base::Json::object({{"lane", "you"}, {"who", "the fixer"}, {"subject", "deploy to prod"}}));

  auto finished = r.Do("POST", "/stop/choose", R"({"choice":"finish"})");
  ASSERT_TRUE(finished);
  ASSERT_EQ(finished->status, 200) << finished->body;
  asker.join();
  ASSERT_TRUE(asked) << asked.error().Message();
  EXPECT_EQ(asked->status, 200) << asked->body;
  auto verdict = base::Unmarshal(asked->body);
  ASSERT_TRUE(verdict) << asked->body;
  EXPECT_EQ((*verdict)["approved"], false);
  EXPECT_EQ((*verdict)["changes"], "Стоп: человек завершил работу агентов на этой машине");
  EXPECT_EQ(r.View()["story"]["approvals"].size(), 0u);
  auto left = r.Do("GET", "/approvals");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->body, "[]\n");
}

// Every answer of GET /stop shows the switch as it is now, on whichever
// event loop it is served, though each loop keeps the line it last wrote:
// a press by qvl-stop, a heartbeat and the choice to resume each show in
// the very next answer of every loop.
TEST(StopSwitch, EveryAnswerShowsTheSwitchAsItIsNow) {
  Home home;
  const int port = FreePort();
  Runner r(home, port);
  ASSERT_TRUE(r.WaitHealthy());
  // Readers at once, so that every loop has answered and keeps its line.
  const auto readers = [&](const std::function<void(const base::Json&)>& check) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) check(r.View());
      });
    }
    for (auto& t : threads) t.join();
  };
  readers([](const base::Json& v) { EXPECT_EQ(v["stopped"], false); });

  proc::Output out = Stopper(home, port, {"press"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  for (int i = 0; i < 20; ++i) {
    base::Json v = r.View();
    EXPECT_EQ(v["stopped"], true) << i;
    EXPECT_EQ(v["by"], "hotkey") << i;
  }
  readers([](const base::Json& v) { EXPECT_EQ(v["stopped"], true); });

  auto beat = r.Do("POST", "/stop/watch", R"({"hotkey":"ok","platform":"windows-11"})");
  ASSERT_TRUE(beat && beat->status == 200);
  readers([](const base::Json& v) {
    EXPECT_EQ(v["watch"]["expected"], true);
    EXPECT_EQ(v["hotkey"], "Ctrl+Alt+Shift+Esc");
  });

  auto resumed = r.Do("POST", "/stop/choose", R"({"choice":"resume"})");
  ASSERT_TRUE(resumed && resumed->status == 200);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(r.View()["stopped"], false) << i;
  readers([](const base::Json& v) {
    EXPECT_EQ(v["stopped"], false);
    EXPECT_FALSE(v.contains("since"));
  });
}

TEST(StopSwitch, StopperCommands) {
  Home home;
  const int port = FreePort();
  proc::Output v = Stopper(home, port, {"version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_FALSE(v.out.empty());
  EXPECT_EQ(v.out.back(), '\n');
  EXPECT_EQ(Stopper(home, port, {"--version"}).out, v.out);
  EXPECT_EQ(v.out, "0.9.58\n");
  proc::Output install = Stopper(home, port, {"install", "extra"});
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_TRUE(install.err.starts_with("qvl-stop install: ")) << install.err;
  proc::Output other = Stopper(home, port, {"-v"});
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_EQ(other.err,
            "qvl-stop: сторож «Стоп». Запуск без аргументов держит сочетание; `qvl-stop install` ставит его "
            "службой.\n");
  EXPECT_FALSE(base::Exists(home.StateFile()));
}

}  // namespace
}  // namespace qvl
