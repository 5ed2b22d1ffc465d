/*
 * Runs both handlers directly, with a recorder in place of a connection, on process tables written
 * as text in which pid 70 plays the runner. The stop test also starts real `sleep` children and
 * writes their pids into its table, so that the signals can be seen to arrive. The list test works
 * out each sum from a small tree, then repeats the request without a table. The last test leaves
 * pid and uptime to the real process.
 */
#include "runner/internal/machine/computes/computes.hpp"

#include <gtest/gtest.h>

#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::computes {
namespace {

// A table of `ps` lines: pid, parent, resident KiB, CPU, name.
std::shared_ptr<const Snapshot> tableOf(std::string_view ps) {
  return std::make_shared<const Snapshot>(sys::procstats::Parse(ps));
}

// A body makes the request a POST, none a GET. The path is the same for both handlers because no
// route is looked up. A reply that is not JSON fails the test and comes back as an empty value.
std::pair<int, base::Json> call(void (*h)(net::ResponseWriter&, net::Request&, const Sources&), const Sources& src,
                                std::string body = "") {
  net::Request req(body.empty() ? "GET" : "POST", "/computes");
  if (!body.empty()) req.SetBody(std::move(body));
  net::ResponseRecorder w;
  h(w, req, src);
  auto v = base::Unmarshal(w.Body());
  EXPECT_TRUE(v) << w.Body();
  return {w.Code(), v ? *v : base::Json()};
}

TEST(Protects, TheRunnerAndItsAncestorsOnly) {
  // 1 -> 50 (login) -> 60 (shell) -> 70 (runner) -> 80 (its child); 90 aside.
  auto t = tableOf("1 0 10 0 init\n50 1 10 0 login\n60 50 10 0 zsh\n70 60 10 0 qvl-runner\n80 70 10 0 bash\n90 1 10 0 x\n");
  struct Case {
    int pid;
    std::string want;
  };
  const std::string self = "this is the engine itself: stopping it from here would close this panel";
  const std::string owner = "this process owns the engine: stopping it would take Quorvel with it";
  // 80 is below the runner, 90 beside it and 4242 in no row, so the walk up from 70 meets none of
  // them.
  for (const Case& c : std::vector<Case>{{70, self}, {60, owner}, {50, owner}, {80, ""}, {90, ""}, {4242, ""}}) {
    EXPECT_EQ(Protects(*t, c.pid, 70), c.want) << c.pid;
  }
  // A parent loop in a torn table ends the walk instead of spinning.
  auto loop = tableOf("70 71 10 0 a\n71 72 10 0 b\n72 71 10 0 c\n");
  // The walk goes 70, 71, 72 and back to 71, which it has already seen, so it ends without meeting
  // 99. In the next check 72 is met as the parent of 71.
  EXPECT_EQ(Protects(*loop, 99, 70), "");
  EXPECT_EQ(Protects(*loop, 72, 70), owner);
}

TEST(ComputesStop, RefusesBeforeTakingATableAndSignalsOthers) {
  int tables = 0;
  // Captured by reference and null at first, so `Table` fails until a table is assigned further
  // down; later calls then see the new one.
  std::shared_ptr<const Snapshot> t;
  Sources src{.Table = [&](const Context&) -> Result<std::shared_ptr<const Snapshot>> {
                ++tables;
                if (!t) return Fail(Errorf("ps: not here"));
                return t;
              },
              .Build = "",
              .Self = 70};
  // Too small, absent, of the wrong type, not JSON or beyond int: all get the same answer.
  for (std::string body : {R"({"pid":1})", R"({"pid":0})", R"({"pid":-5})", R"({})", R"({"pid":"12"})", "nope",
                           R"({"pid":99999999999})"}) {
    auto [code, v] = call(handleComputesStop, src, body);
    EXPECT_EQ(code, 400) << body;
    EXPECT_EQ(v["error"].as_string(), "bad_request") << body;
    EXPECT_EQ(v["message"].as_string(), "pid is required and must be above 1");
  }
  // The counter proves that a bad request costs no process table.
  EXPECT_EQ(tables, 0);

  // A well-formed pid gets past the parsing and meets the failing table.
  auto [code, v] = call(handleComputesStop, src, R"({"pid":80})");
  EXPECT_EQ(code, 503);
  EXPECT_EQ(v["error"].as_string(), "no_sample");

  // Two real processes of another program: TERM by default, KILL asked.
  proc::StartOptions opts;
  auto a = proc::Start(Context::Background(), {.argv = {"sleep", "60"}}, opts);
  auto b = proc::Start(Context::Background(), {.argv = {"sleep", "60"}}, opts);
  ASSERT_TRUE(a && b);
  // The rows place both children under the runner, whatever their real parent is; being its
  // descendant does not protect a process.
  t = tableOf(fmt::format("1 0 1 0 init\n60 1 1 0 zsh\n70 60 1 0 qvl-runner\n{} 70 1 0 sleep\n{} 70 1 0 sleep\n",
                          a->Pid(), b->Pid()));
  std::tie(code, v) = call(handleComputesStop, src, fmt::format(R"({{"pid":{}}})", a->Pid()));
  EXPECT_EQ(code, 200) << v;
  // Comparing the whole text also fixes the order of the keys.
  EXPECT_EQ(base::Marshal(v), fmt::format(R"({{"pid":{},"name":"sleep","signal":"TERM"}})", a->Pid()));
  auto ended = a->Wait();
  ASSERT_TRUE(ended);
  // The handler only reports that it sent a signal; the child's exit status shows which one ended
  // it.
  EXPECT_EQ(ended->term_signal, SIGTERM);
  std::tie(code, v) = call(handleComputesStop, src, fmt::format(R"({{"pid":{},"force":true}})", b->Pid()));
  EXPECT_EQ(v["signal"].as_string(), "KILL");
  ended = b->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->term_signal, SIGKILL);

  // Gone by now, though still in the table: the signal fails.
  std::tie(code, v) = call(handleComputesStop, src, fmt::format(R"({{"pid":{}}})", b->Pid()));
  // The Wait above has already collected this child, so kill finds no such process, while its row
  // still passes the table lookup.
  EXPECT_EQ(code, 500);
  EXPECT_EQ(v["error"].as_string(), "stop_failed");

  struct Case {
    int pid;
    int status;
    std::string error;
  };
  // 4242 has no row, 70 is the runner and 60 its parent. Each is refused before kill is reached,
  // so these invented pids are never signalled.
  for (const Case& c : std::vector<Case>{{4242, 404, "already_gone"}, {70, 403, "protected"}, {60, 403, "protected"}}) {
    std::tie(code, v) = call(handleComputesStop, src, fmt::format(R"({{"pid":{}}})", c.pid));
    EXPECT_EQ(code, c.status) << c.pid;
    EXPECT_EQ(v["error"].as_string(), c.error) << c.pid;
  }
}

TEST(Computes, PutsTheRunnersWorkBesideTheMachine) {
  // Below the runner hang a shell (80 with its child 81) and a script run (90 with its child 91);
  // zsh is its parent, and 200 and 201 are unrelated.
  auto t = tableOf(
      "1 0 5000 0 init\n60 1 100 0.5 zsh\n70 60 2000 3 qvl-runner\n80 70 300 1 bash\n81 80 700 2 node\n"
      "90 70 50 0 sh\n91 90 25 4 make\n200 1 9000 0 browser\n201 1 700 9 build\n");
  Sources src{
      .Shells = [](const Snapshot* snap) {
        std::vector<terminal::LiveInfo> live(1);
        live[0].SID = "s1";
        // Uses the table handed in by the handler, so the figure checked below shows that it was
        // passed on.
        live[0].RSSKb = snap ? snap->TreeOf(80).RSSKb : 0;
        return live;
      },
      .Scripts = [] {
        scriptruns::ScriptRun run{.ID = "r1", .Name = "build", .Cmd = "make", .Cwd = "", .Status = "running",
                                  .StartedAt = 5, .Folder = ""};
        return std::vector<scriptruns::Registry::LiveProc>{{run, 90}};
      },
      .Runs = [] {
        return std::vector<base::Json>{base::Json::object({{"id", "a"}, {"status", "running"}}),
                                       base::Json::object({{"id", "b"}, {"status", "succeeded"}}),
                                       base::Json::object({{"id", "c"}, {"status", "queued"}})};
      },
      .Machine = [](const Context&) { return stats::Machine{.Cpus = 4}; },
      .Table = [&](const Context&) -> Result<std::shared_ptr<const Snapshot>> { return t; },
      .Build = "v1.2.3",
      .Self = 70,
      .Uptime = [] { return int64_t{42}; },
  };
  auto [code, v] = call(handleComputes, src);
  ASSERT_EQ(code, 200);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  // The order counts here too, not just the presence of the keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"machine", "runner", "shells", "scripts", "runs", "total", "topRss",
                                             "topCpu", "sampled"}));
  // The runner's own row only: 2000 KiB and one process, without its children.
  EXPECT_EQ(base::Marshal(v["runner"]),
            R"({"pid":70,"build":"v1.2.3","uptimeSec":42,"rssKb":2000,"cpu":3,"procs":1})");
  // The shell and its child: 300 + 700.
  EXPECT_EQ(v["shells"][0]["rssKb"].as_int(), 1000);
  // The tree of pid 90: 50 + 25 KiB, CPU 0 + 4, two processes.
  EXPECT_EQ(base::Marshal(v["scripts"]),
            R"([{"id":"r1","name":"build","cmd":"make","status":"running","exitCode":-1,"startedAt":5,"lines":0,)"
            R"("pgid":90,"rssKb":75,"cpu":4,"procs":2}])");
  // The succeeded run is dropped and the others keep their order.
  EXPECT_EQ(base::Marshal(v["runs"]), R"([{"id":"a","status":"running"},{"id":"c","status":"queued"}])");
  // 2000 + 300 + 700 + 50 + 25 = 3075 KiB and 3 + 1 + 2 + 0 + 4 = 10 CPU over five processes; zsh,
  // above the runner, is not counted.
  EXPECT_EQ(base::Marshal(v["total"]), R"({"rssKb":3075,"cpu":10,"procs":5})");
  EXPECT_EQ(v["topRss"].size(), 8u);  // every process but pid 1
  EXPECT_EQ(v["topRss"][0]["pid"].as_int(), 200);
  EXPECT_FALSE(v["topRss"][0]["ours"].as_bool());
  // CPU ranks differently from memory: build leads with 9, then make with 4, ahead of the runner's
  // 3.
  EXPECT_EQ(v["topCpu"][0]["pid"].as_int(), 201);
  EXPECT_TRUE(v["topCpu"][1]["ours"].as_bool());  // make, under the runner
  EXPECT_TRUE(v["sampled"].as_bool());

  // Without a table: the same keys, no figures, nothing at the top.
  src.Table = [](const Context&) -> Result<std::shared_ptr<const Snapshot>> { return Fail(Errorf("no ps")); };
  std::tie(code, v) = call(handleComputes, src);
  EXPECT_EQ(code, 200);
  EXPECT_FALSE(v["sampled"].as_bool());
  EXPECT_EQ(base::Marshal(v["total"]), R"({"rssKb":0,"cpu":0,"procs":0})");
  EXPECT_EQ(base::Marshal(v["topRss"]), "[]");
  EXPECT_EQ(base::Marshal(v["topCpu"]), "[]");
  // The script run is still listed; only its figures fall to zero.
  EXPECT_EQ(v["scripts"][0]["procs"].as_int(), 0);
  EXPECT_EQ(v["runner"]["procs"].as_int(), 0);
  // Agent runs do not depend on the table, so the queued and the running one remain.
  EXPECT_EQ(v["runs"].size(), 2u);
}

TEST(Computes, ThisProcessHasAnUptime) {
  // With `Self` and `Uptime` unset, the handler asks the system about the test process itself.
  Sources src{.Table = [](const Context&) -> Result<std::shared_ptr<const Snapshot>> { return Fail(Errorf("x")); },
              .Build = ""};
  auto [code, v] = call(handleComputes, src);
  EXPECT_EQ(v["runner"]["pid"].as_int(), static_cast<int64_t>(::getpid()));
  EXPECT_GE(v["runner"]["uptimeSec"].as_int(), 0);
  // A test process is young, so a value left in clock ticks or counted from boot would usually
  // break this bound.
  EXPECT_LT(v["runner"]["uptimeSec"].as_int(), 3600);
}

}  // namespace
}  // namespace qvl::computes
