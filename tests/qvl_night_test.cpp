// The built qvl steers the night shift in a real Redis of its own: a seed
// queued from the shell is the one the runner's shift pops, the stop tap
// is the one it reads, and a Redis that is gone is named without its
// password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/redis/test_support.hpp"
#include "runner/internal/night/nightshift/state.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

proc::Output night(const std::string& home, const std::string& url, std::vector<std::string> words) {
  words.insert(words.begin(), "night");
  return e2e::RunOrFail(e2e::QvlCommand(home, home, std::move(words), {"QUORVEL_REDIS_URL=" + url}));
}

TEST(QvlNight, SeedsAndTheStopTapLandInTheShiftsState) {
  redis::TestServer srv(redis::TestServer::Config{.tcp = true});
  ASSERT_TRUE(srv.ok()) << srv.error();
  testutil::TempDir home("qvl-night-");
  auto st = nightshift::NewRedisState(srv.url());
  ASSERT_TRUE(st) << st.error().Message();

  auto seeded = night(home.path(), srv.url(), {"seed", "look", "at", "the", "shell", "picker"});
  EXPECT_EQ(seeded.exit_code, 0) << seeded.err;
  EXPECT_TRUE(base::HasPrefix(seeded.out, "queued manual:")) << seeded.out;
  auto seeds = (*st)->PopSeeds(Context::Background(), 5);
  ASSERT_TRUE(seeds);
  ASSERT_EQ(seeds->size(), 1u);
  EXPECT_EQ((*seeds)[0].Goal, "look at the shell picker");
  EXPECT_EQ(seeded.out, "queued " + (*seeds)[0].ID + ": look at the shell picker\n");

  auto paused = night(home.path(), srv.url(), {"pause"});
  EXPECT_EQ(paused.out, "paused: no new rounds will start\n");
  EXPECT_TRUE(*(*st)->Paused(Context::Background()));

  auto status = night(home.path(), srv.url(), {"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(base::Contains(status.out, "\npaused: yes\nshifts: none yet\n")) << status.out;
  EXPECT_TRUE(base::Contains(status.out, "workers: none alive\n")) << status.out;

  auto gone = night(home.path(), "redis://me:hunter2@127.0.0.1:" + std::to_string(e2e::FreePort()), {"status"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_TRUE(base::HasPrefix(gone.err, "qvl night status: ")) << gone.err;
  EXPECT_TRUE(base::HasSuffix(gone.err, "(redis at redis://me:xxxxx@127.0.0.1:" + gone.err.substr(gone.err.rfind(':') + 1)))
      << gone.err;
  EXPECT_FALSE(base::Contains(gone.err, "hunter2")) << gone.err;
}

}  // namespace
}  // namespace qvl
