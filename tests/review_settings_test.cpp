// The review settings of a workspace through the built runner: both
// values are stored in .quorvel/review.json as sent, `shared` is answered
// from the repository's .gitignore, and saving never edits .gitignore, so
// the product folder's files keep being committed.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

constexpr const char* kToken = "review-settings-token";

proc::Output git(const std::string& dir, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir, "GIT_CONFIG_NOSYSTEM=1"};
  cmd.timeout = std::chrono::seconds(30);
  return e2e::RunOrFail(cmd);
}

TEST(ReviewSettings, SavingThemNeverStopsTheProductFolderFromBeingCommitted) {
  testutil::TempDir home("review-settings-");
  const std::string repo = home.sub("ws/w1");
  ASSERT_TRUE(base::MkdirAll(repo + "/.quorvel/tasks", 0755));
  ASSERT_EQ(git(repo, {"init", "-q", "-b", "main"}).exit_code, 0);
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/.quorvel/tasks/ABC-1.md", "# ABC-1\n", 0644));
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(), .token = kToken, .env = {"WORKSPACES_DIR=" + home.sub("ws"), "QVL_WIPGUARD=0"}});
  ASSERT_TRUE(runner.WaitHealthy());

  auto put = e2e::Call(runner, kToken, "PUT", "/workspaces/w1/git/review/settings", R"({"onPush":true,"shared":false})");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"onPush\":true,\"shared\":true}\n");
  EXPECT_FALSE(base::ReadFile(repo + "/.gitignore")) << "saving the settings wrote .gitignore";
  auto stored = base::ReadFile(repo + "/.quorvel/review.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "{\n  \"onPush\": true,\n  \"shared\": false\n}\n");
  auto added = git(repo, {"add", ".quorvel/tasks/ABC-1.md", ".quorvel/review.json"});
  EXPECT_EQ(added.exit_code, 0) << added.err;

  // A person who keeps the folder out of git sees it answered so.
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/.gitignore", "dist/\n.quorvel/\n", 0644));
  auto get = e2e::Call(runner, kToken, "GET", "/workspaces/w1/git/review/settings");
  EXPECT_EQ(get.body, "{\"onPush\":true,\"shared\":false}\n");
  auto again = e2e::Call(runner, kToken, "PUT", "/workspaces/w1/git/review/settings", R"({"onPush":false,"shared":true})");
  EXPECT_EQ(again.body, "{\"onPush\":false,\"shared\":false}\n");
  EXPECT_EQ(*base::ReadFile(repo + "/.gitignore"), "dist/\n.quorvel/\n");
}

}  // namespace
}  // namespace qvl
