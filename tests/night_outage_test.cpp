// A night shift of the built runner through a Redis outage: a real
// redis-server on a free port (its data kept on disk) is killed while the
// explorer works on the night's seed and started again once the status
// view says the shift waits for it. The shift rides it out: the night is
// recorded "done", the branch the skeptic agreed to is pushed, the lock is
// let go, and the log tells of the outage and the return.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/redis/redis.hpp"
#include "platform/redis/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"
#include "tests/night_support.hpp"

namespace qvl::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "night-outage-token";

TEST(NightOutage, TheShiftRidesOutARedisThatWentAwayAndCameBack) {
  testutil::TempDir home("night-outage-home-");
  redis::TestServer srv(redis::TestServer::Config{
      .tcp = true, .password = {}, .args = {"--appendonly", "yes", "--appendfsync", "always"}, .tls_cert = {},
      .tls_key = {}, .tls_ca = {}});
  ASSERT_TRUE(srv.ok()) << srv.error();
  auto raw = redis::Client::Open(srv.url());
  ASSERT_TRUE(raw) << raw.error().Message();
  Context ctx;

  const std::string repo = home.sub("repo"), remote = home.sub("forgejo.git"), bin = home.sub("bin"),
                    flags = home.sub("flags");
  ASSERT_NO_FATAL_FAILURE(NightRepo(repo, remote));
  ASSERT_TRUE(base::MkdirAll(bin));
  ASSERT_TRUE(base::MkdirAll(flags));
  // The explorer's first answer waits until the test lets it go: Redis is
  // killed meanwhile.
  NightExplorer(bin, "    touch '" + flags + "/asked'; while [ ! -f '" + flags + "/go' ]; do sleep 0.05; done;\n");
  NightSkeptic(bin);
  ASSERT_TRUE((*raw)->Do(ctx, {"RPUSH", "night:seeds",
                               R"({"id":"manual:1","goal":"Fix login!","origin":"manual","source":"test","at":1})"}));

  RunnerProcess r({.home = home.path(),
                   .token = kToken,
                   .env = {"PATH=" + bin + ":/usr/bin:/bin", "QUORVEL_REDIS_URL=" + srv.url(),
                           "QUORVEL_NIGHT_REPO=" + repo, "OLLAMA_HOST=http://127.0.0.1:1", "QVL_WIPGUARD=0",
                           "RUNNER_SELF_SWAP=off"},
                   .pipe_stderr = true});
  ASSERT_TRUE(r.WaitHealthy());
  auto sleep = Call(r, kToken, "POST", "/companion/night/sleep", "{}");
  ASSERT_LT(sleep.status, 300) << sleep.body;

  ASSERT_TRUE(testutil::Eventually([&] { return base::Exists(flags + "/asked"); }, 120s)) << "the explorer was never asked";
  srv.stop();
  ASSERT_TRUE(base::WriteFileAtomic(flags + "/go", ""));
  // The status view says the shift waits for Redis.
  std::string reason;
  ASSERT_TRUE(testutil::Eventually([&] {
    auto st = Call(r, kToken, "GET", "/companion/night/status");
    auto doc = base::Unmarshal(st.body);
    reason = doc ? (*doc)["reason"].as_string() : st.body;
    return base::Contains(reason, "waits for redis since");
  }, 60s)) << reason;
  EXPECT_TRUE(base::HasPrefix(reason, "redis: ")) << reason;
  ASSERT_TRUE(srv.restart()) << srv.error();

  auto again = redis::Client::Open(srv.url());
  ASSERT_TRUE(again);
  std::string date;
  ASSERT_TRUE(testutil::Eventually([&] {
    auto keys = (*again)->Do(ctx, {"KEYS", "night:shift:*"});
    for (const auto& k : keys ? keys->elements : std::vector<redis::Reply>{}) {
      const std::string rest = k.str.substr(std::string("night:shift:").size());
      if (rest.find(':') == std::string::npos) date = rest;
    }
    if (date.empty()) return false;
    auto h = (*again)->Do(ctx, {"HGET", "night:shift:" + date, "status"});
    return h && h->str == "done";
  }, 120s)) << "the night was never recorded done";
  // The shift records its end while it still holds the lock and lets the
  // lock go right after, so the lock is looked at until the shift is over.
  EXPECT_TRUE(testutil::Eventually([&] {
    auto lock = (*again)->Do(ctx, {"EXISTS", "night:lock"});
    return lock && lock->integer == 0;
  }, 10s)) << "the lock outlived the shift";
  auto stop = (*again)->Do(ctx, {"HGET", "night:shift:" + date, "stop"});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->str, "");
  // The status view says nothing of Redis any more.
  auto st = Call(r, kToken, "GET", "/companion/night/status");
  EXPECT_FALSE(base::Contains(st.body, "waits for redis")) << st.body;

  ASSERT_TRUE(r.child().Signal(SIGTERM));
  (void)r.child().Wait();
  const std::string log = r.DrainStderr();
  EXPECT_TRUE(base::Contains(log, "night shift: redis unreachable, the shift of " + date + " waits for it: ")) << log;
  EXPECT_TRUE(base::Contains(log, "night shift: redis is back, the shift of " + date + " goes on after ")) << log;
  EXPECT_TRUE(base::Contains(log, "night shift: " + date + " ended, stop=\\\"\\\", seeds=1")) << log;
  const std::string branch = "night/" + date + "/fix-login";
  proc::Command show;
  show.argv = {"git", "-C", remote, "branch", "--list", "night/*"};
  auto branches = proc::Run(Context::Background(), show);
  ASSERT_TRUE(branches);
  EXPECT_EQ(base::TrimSpace(branches->out), branch);
}

}  // namespace
}  // namespace qvl::e2e
