// The night shift at the runner's start-up: on with a reachable Redis
// (its password never in the log), off with a line that says why.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/redis/test_support.hpp"
#include "tests/e2e_support.hpp"

namespace qvl::e2e {
namespace {

// Takes `env` by value, so the two settings appended here never reach the caller's list. The
// health check is an EXPECT because gtest's ASSERT cannot be used in a function that returns a
// value; a runner that fails it is still stopped and its log returned.
std::string runAndStop(const std::string& home, std::vector<std::string> env) {
  env.push_back("QVL_WIPGUARD=0");
  env.push_back("RUNNER_SELF_SWAP=off");
  RunnerProcess r({.home = home, .token = "night-token", .env = std::move(env), .pipe_stderr = true});
  EXPECT_TRUE(r.WaitHealthy());
  return r.Stop();
}

TEST(RunnerNight, OnWithTheURLsPasswordHidden) {
  testutil::TempDir home("night-home-");
  redis::TestServer srv({.tcp = false, .password = "s3cret-pw", .args = {}});
  ASSERT_TRUE(srv.ok()) << srv.error();
  const std::string url = "unix://:s3cret-pw@" + srv.socket();
  const std::string log =
      runAndStop(home.path(), {"QUORVEL_REDIS_URL=" + url, "QUORVEL_NIGHT_REPO=" + home.sub("repo")});
  // Matches the whole parenthesis: only the password is masked, while the socket path and repo
  // stay readable.
  EXPECT_TRUE(base::Contains(log, "night shift: on (redis unix://:xxxxx@" + srv.socket() + ", repo " +
                                      home.sub("repo") + ")"))
      << log;
  EXPECT_FALSE(base::Contains(log, "s3cret-pw")) << log;
  EXPECT_FALSE(base::Contains(log, "night shift: off")) << log;
}

TEST(RunnerNight, OffLinesSayWhy) {
  // An empty `night_json` means no settings file is written. `want` is matched as a substring, so
  // a row may stop mid-message, as the "25:00" one does after "bad clock".
  struct Case {
    std::string url;
    std::string night_json;
    std::string want;
  };
  // Only the first URL has a malformed port; the others must get past URL parsing for the window
  // to be the reported reason.
  const Case cases[] = {
      {"redis://:hunter2@127.0.0.1:notaport", "", "night shift: off (nightshift: redis url: redis: bad url: port)"},
      {"redis://:hunter2@127.0.0.1:1", R"({"start":"25:00","end":"07:00"})",
       "night shift: off (nightshift: window: qor-life: bad clock"},
      {"redis://:hunter2@127.0.0.1:1", R"({"tz":"Mars/Base"})",
       "night shift: off (nightshift: window: unknown time zone Mars/Base)"},
  };
  for (const auto& c : cases) {
    testutil::TempDir home("night-home-");
    if (!c.night_json.empty()) {
      ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel")));
      // Must be on disk before `runAndStop`, which covers the runner's whole life.
      ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/night.json"), c.night_json));
    }
    const std::string log = runAndStop(home.path(), {"QUORVEL_REDIS_URL=" + c.url});
    EXPECT_TRUE(base::Contains(log, c.want)) << c.want << "\n" << log;
    EXPECT_FALSE(base::Contains(log, "hunter2")) << log;
    EXPECT_FALSE(base::Contains(log, "night shift: on")) << log;
  }
}

}  // namespace
}  // namespace qvl::e2e
