// Starts the built qvl-runner with a temporary HOME in which earlier runs
// left temporaries of killed writes beside their state files: the start
// removes the old ones in every state folder and keeps everything else.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

const std::string kRunner = qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl-runner";

void Age(const std::string& path, int64_t seconds) {
  ASSERT_TRUE(testutil::AgeFile(path, std::chrono::seconds(seconds)));
}

TEST(RunnerStart, RemovesStaleTemporariesBesideStateFiles) {
  auto made = base::MakeTempDir("runner-temps");
  ASSERT_TRUE(made);
  const std::string home = *made;
  // Each state folder with a state file, the temporary a killed write left
  // an hour ago, and one a write in progress made a moment ago.
  const std::vector<std::string> folders = {
      home + "/.qvl/stop",     home + "/.qvl/usage",
      home + "/.qvl/crash",    home + "/.quorvel",
      home + "/.qvl/workspaces/.fleet-runs",
      home + "/Library/Application Support/com.quorvel.desktop",
      home + "/.quorvel/local-ai",
      home + "/.quorvel/local-ai/runs",
      home + "/.qvl",
  };
  for (const auto& dir : folders) {
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/state.json", "{}", 0600));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/.x.tmp-123", "half", 0600));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/.x.tmp-456", "writing", 0600));
    Age(dir + "/state.json", 3600);
    Age(dir + "/.x.tmp-123", 3600);
  }
  // The reservation journal's and the model ladder's temporaries, named
  // after their files: an old one of each goes, a fresh one stays, and the
  // same names elsewhere are no temporaries of theirs.
  for (const std::string name : {".reservations-123", ".ladder-123.json"}) {
    ASSERT_TRUE(base::WriteFileAtomic(home + "/.quorvel/" + name, "half", 0600));
    Age(home + "/.quorvel/" + name, 3600);
    ASSERT_TRUE(base::WriteFileAtomic(home + "/.qvl/usage/" + name, "kept", 0600));
    Age(home + "/.qvl/usage/" + name, 3600);
  }
  ASSERT_TRUE(base::WriteFileAtomic(home + "/.quorvel/.reservations-456", "writing", 0600));
  // The assistant's answer cache names its temporaries after its files too.
  ASSERT_TRUE(base::MkdirAll(home + "/.qvl/answers", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/.qvl/answers/.answer-123", "half", 0600));
  Age(home + "/.qvl/answers/.answer-123", 3600);
  ASSERT_TRUE(base::WriteFileAtomic(home + "/.qvl/answers/.answer-456", "writing", 0600));
  // The stop switch's own temporaries, of the runner and of qvl-stop.
  ASSERT_TRUE(base::WriteFileAtomic(home + "/.qvl/stop/state.json.tmp-stopper-77", "half", 0600));
  Age(home + "/.qvl/stop/state.json.tmp-stopper-77", 3600);
  // The writers whose temporaries end in a fixed way, each in its own
  // folder: the terminal records, the fleet's run history, the checkpoint
  // records and the product home's state files written through
  // "<name>.tmp". An old one goes; a fresh one and the files stay.
  ASSERT_TRUE(base::MkdirAll(home + "/.quorvel/terminal", 0700));
  ASSERT_TRUE(base::MkdirAll(home + "/.qvl/workspaces/.checkpoints", 0700));
  struct Named {
    std::string path;
    bool old, stays;
  };
  const std::vector<Named> named = {
      {home + "/.quorvel/terminal/s1.0a1b2c.tmp", true, false},
      {home + "/.quorvel/terminal/s1.3d4e5f.tmp", false, true},
      {home + "/.quorvel/terminal/s1.json", true, true},
      {home + "/.quorvel/terminal/s1.log", true, true},
      {home + "/.qvl/workspaces/.fleet-runs/.run-1.0a1b2c.tmp", true, false},
      {home + "/.qvl/workspaces/.fleet-runs/.run-1.3d4e5f.tmp", false, true},
      {home + "/.qvl/workspaces/.checkpoints/state-0a1b2c3d", true, false},
      {home + "/.qvl/workspaces/.checkpoints/state-4e5f6a7b", false, true},
      {home + "/.qvl/workspaces/.checkpoints/0123456789abcdef0123456789abcdef.json", true, true},
      {home + "/.quorvel/pulse.json.tmp", true, false},
      {home + "/.quorvel/pulse-c1.json.tmp", true, false},
      {home + "/.quorvel/pulse.json", true, true},
      {home + "/.qvl/usage/pulse.json.tmp", true, true},
  };
  for (const auto& n : named) {
    ASSERT_TRUE(base::WriteFileAtomic(n.path, "{}", 0600));
    if (n.old) Age(n.path, 3600);
  }

  // The self-test prints its facts right after the common set-up and ends.
  const std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "TMPDIR=/tmp"};
  auto out = proc::Run(Context::Background(), proc::Command{.argv = {kRunner, "selftest"}, .env = env, .timeout = 60s});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exit_code, 0) << out->err;

  for (const auto& dir : folders) {
    EXPECT_FALSE(base::Exists(dir + "/.x.tmp-123")) << dir;
    EXPECT_TRUE(base::Exists(dir + "/.x.tmp-456")) << dir;
    EXPECT_TRUE(base::Exists(dir + "/state.json")) << dir;
  }
  EXPECT_FALSE(base::Exists(home + "/.qvl/stop/state.json.tmp-stopper-77"));
  EXPECT_FALSE(base::Exists(home + "/.quorvel/.reservations-123"));
  EXPECT_FALSE(base::Exists(home + "/.quorvel/.ladder-123.json"));
  EXPECT_TRUE(base::Exists(home + "/.quorvel/.reservations-456"));
  EXPECT_FALSE(base::Exists(home + "/.qvl/answers/.answer-123"));
  EXPECT_TRUE(base::Exists(home + "/.qvl/answers/.answer-456"));
  EXPECT_TRUE(base::Exists(home + "/.qvl/usage/.reservations-123"));
  EXPECT_TRUE(base::Exists(home + "/.qvl/usage/.ladder-123.json"));
  for (const auto& n : named) EXPECT_EQ(base::Exists(n.path), n.stays) << n.path;
  EXPECT_NE(out->err.find("removed 18 stale temporary file(s) of interrupted writes"), std::string::npos) << out->err;

  // Nothing left to remove: the next start says nothing about it.
  auto again =
      proc::Run(Context::Background(), proc::Command{.argv = {kRunner, "selftest"}, .env = env, .timeout = 30s});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->err.find("stale temporar"), std::string::npos) << again->err;
  EXPECT_TRUE(base::Exists(home + "/.qvl/stop/.x.tmp-456"));
  (void)base::RemoveAll(home);
}

}  // namespace
}  // namespace qvl
