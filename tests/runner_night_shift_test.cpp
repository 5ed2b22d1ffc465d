// A whole night through the built runner: a seed queued and "sleep now" set
// in a real Redis, Claude Code and Codex played by small programs first on
// PATH, a real repository with a bare "forgejo" remote. The night's table
// reaches the ledger, the confirmed claim the skeptic agreed to is pushed as
// the night branch, and the brief lands in Redis.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/redis/redis.hpp"
#include "platform/redis/test_support.hpp"
#include "tests/e2e_support.hpp"
#include "tests/night_support.hpp"

namespace qvl::e2e {
namespace {

using namespace std::chrono_literals;

// One manual goal queued and "sleep now" set: the night starts at the
// service's next look.
void SeedTonight(redis::Client& redis) {
  const Context ctx;
  ASSERT_TRUE(redis.Do(ctx, {"RPUSH", "night:seeds", R"({"id":"manual:1","goal":"Fix login!","origin":"manual","source":"test","at":1})"}));
  ASSERT_TRUE(redis.Do(ctx, {"SET", "night:sleep-now", "1", "EX", "3600"}));
}

// The runner of a night: the brains first on PATH, the night's Redis and
// repository, a look each second.
RunnerOptions NightRunner(const std::string& home, const std::string& redis_url, const std::string& repo,
                          const std::string& bin) {
  return {.home = home,
          .token = "night-token",
          .env = {"PATH=" + bin + ":/usr/bin:/bin", "QUORVEL_REDIS_URL=" + redis_url, "QUORVEL_NIGHT_REPO=" + repo,
                  "OLLAMA_HOST=http://127.0.0.1:1", "QVL_WIPGUARD=0", "RUNNER_SELF_SWAP=off", "QUORVEL_NIGHT_TICK=1s"},
          .pipe_stderr = true};
}

// The date of the night that has started, "" before one has.
std::string ShiftDate(redis::Client& redis) {
  auto keys = redis.Do(Context(), {"KEYS", "night:shift:*"});
  std::string date;
  for (const auto& k : keys ? keys->elements : std::vector<redis::Reply>{}) {
    const std::string rest = k.str.substr(std::string("night:shift:").size());
    if (rest.find(':') == std::string::npos) date = rest;
  }
  return date;
}

// A night's world: a real Redis, a repository with a bare "forgejo"
// remote, and a folder for the brains that go first on PATH.
struct RunnerNightShift : ::testing::Test {
  testutil::TempDir home{"night-home-"};
  redis::TestServer srv;
  std::unique_ptr<redis::Client> db;
  const std::string repo = home.sub("repo"), remote = home.sub("forgejo.git"), bin = home.sub("bin");

  void SetUp() override {
    ASSERT_TRUE(srv.ok()) << srv.error();
    auto opened = redis::Client::Open(srv.url());
    ASSERT_TRUE(opened) << opened.error().Message();
    db = std::move(*opened);
    ASSERT_NO_FATAL_FAILURE(NightRepo(repo, remote));
    ASSERT_TRUE(base::MkdirAll(bin));
  }
};

TEST_F(RunnerNightShift, SleepNowRunsTheNightAndPushesTheAgreedBranch) {
  Context ctx;
  NightExplorer(bin);
  NightSkeptic(bin);

  ASSERT_NO_FATAL_FAILURE(SeedTonight(*db));
  RunnerProcess r(NightRunner(home.path(), srv.url(), repo, bin));
  ASSERT_TRUE(r.WaitHealthy());
  // The service looks at the sleep flag once a tick, a second here: the
  // flag set in Redis, not the route, is what starts the night.
  std::string date;
  std::map<std::string, std::string> hash;
  for (auto until = std::chrono::steady_clock::now() + 240s; std::chrono::steady_clock::now() < until;) {
    if (date.empty()) date = ShiftDate(*db);
    if (!date.empty()) {
      auto h = db->Do(ctx, {"HGET", "night:shift:" + date, "status"});
      if (h && h->str == "done") break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(date.empty());
  const std::string log = r.Stop();
  EXPECT_TRUE(base::Contains(log, "night shift: " + date + " starts with brains [claude, codex]")) << log;
  // The log line is logfmt: the quotes of the empty stop text come escaped.
  EXPECT_TRUE(base::Contains(log, "night shift: " + date + " ended, stop=\\\"\\\", seeds=1")) << log;

  auto ledger = db->Do(ctx, {"XRANGE", "night:shift:" + date + ":ledger", "-", "+"});
  ASSERT_TRUE(ledger);
  std::string speakers;
  for (const auto& e : ledger->elements) {
    if (e.elements.size() < 2) continue;
    const auto& fields = e.elements[1].elements;
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
      if (fields[i].str == "from") speakers += fields[i + 1].str + " ";
    }
  }
  EXPECT_EQ(speakers, "shift human explorer skeptic roundtable shift ");
  const std::string branch = "night/" + date + "/fix-login";
  auto brief = db->Do(ctx, {"GET", "night:shift:" + date + ":brief"});
  ASSERT_TRUE(brief);
  EXPECT_TRUE(base::Contains(brief->str, "Overnight: 1 confirmed, 0 contested, 1 branch for review.")) << brief->str;
  EXPECT_TRUE(base::Contains(brief->str, "- " + branch + " (Fix login!): pushed, green\n")) << brief->str;
  EXPECT_EQ(Git(remote, {"branch", "--list", "night/*"}), branch);
  EXPECT_EQ(Git(remote, {"show", branch + ":fix.txt"}), "fixed");
}

// Pressing stop while a brain works ends the night: the ask under way
// ends, no seat is asked again (the table's outcome included), and the
// night says it was stopped.
TEST_F(RunnerNightShift, TheStopEndsTheNightAndAsksNoSeatAgain) {
  Context ctx;
  const std::string asked = home.sub("asked.log");
  // Both brains write down every question; the explorer's first one says
  // so through a FIFO the test waits on, then waits on a FIFO nobody ever
  // writes to, as a brain thinks for as long as the night lasts: only its
  // end by the stop takes it away.
  const std::string reached = home.sub("explorer.fifo");
  ASSERT_EQ(::mkfifo(reached.c_str(), 0600), 0);
  const std::string never = home.sub("never.fifo");
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
  base::Fd waiting(::open(reached.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(waiting);
  const std::string answers =
      "in=$(cat)\n"
      "case \"$in\" in\n"
      "  *'The round table is over'*) echo summary >> '" + asked + "'; printf 'DECISION: keep\\nREJECTED:\\n';;\n"
      "  'You are the explorer'*) echo explorer >> '" + asked + "'; echo asked > '" + reached + "'; read -r _ < '" + never + "';;\n"
      "  *) echo other >> '" + asked + "'; echo 'NOTHING NEW';;\n"
      "esac\n";
  testutil::WriteScript(bin + "/claude", "if [ \"$1\" = auth ]; then echo '{\"loggedIn\": true}'; exit 0; fi\n" + answers);
  testutil::WriteScript(bin + "/codex", "if [ \"$1\" = --version ]; then echo 'codex 1.0'; exit 0; fi\n" + answers);

  ASSERT_NO_FATAL_FAILURE(SeedTonight(*db));
  RunnerProcess r(NightRunner(home.path(), srv.url(), repo, bin));
  ASSERT_TRUE(r.WaitHealthy());
  // The explorer's question has begun once its line comes through (a FIFO
  // opened before any writer reports nothing until one writes).
  pollfd reader{.fd = waiting.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&reader, 1, 120'000), 1) << "the explorer was never asked";
  auto stop = Send(r, "night-token", "POST", "/stop", R"({"by":"test"})");
  ASSERT_TRUE(stop) << stop.error().Message();
  ASSERT_EQ(stop->status, 200) << stop->body;
  // The stop has ended the shift by the time it answers; the runner waits
  // for the shift's last writes before it exits.
  (void)r.Stop();

  const std::string date = ShiftDate(*db);
  ASSERT_FALSE(date.empty());
  auto status = db->Do(ctx, {"HGET", "night:shift:" + date, "status"});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->str, "stopped");
  auto why = db->Do(ctx, {"HGET", "night:shift:" + date, "stop"});
  ASSERT_TRUE(why);
  EXPECT_EQ(why->str, "cancelled");
  auto said = base::ReadFile(asked);
  ASSERT_TRUE(said);
  // Nothing was asked after the explorer's question that the stop ended.
  EXPECT_TRUE(said->ends_with("explorer\n")) << *said;
  EXPECT_FALSE(base::Contains(*said, "summary")) << *said;
}

}  // namespace
}  // namespace qvl::e2e
