// A blame that git cannot finish within the route's limit, through the
// built runner: the answer says it ran out of time, and is never a blame
// without lines.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

TEST(GitBlameTimeout, AnswersATimeOutNotAnEmptyBlame) {
  testutil::TempDir home("blame-timeout-");
  const std::string repo = home.sub("ws/r");
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(repo, {{"a.txt", "one\ntwo\n"}}));
  // git first on the runner's search path, as slow as a blame of a file
  // too big for the limit on a slow machine; every other command is git's.
  auto real = proc::LookPath("git");
  ASSERT_TRUE(real);
  const std::string bin = home.sub("bin");
  ASSERT_TRUE(base::MkdirAll(bin, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/git",
                                    "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = blame ] && exec sleep 120; done\nexec " +
                                        *real + " \"$@\"\n",
                                    0755));
  // The route's limit set short at start, so the test waits seconds, not
  // git's usual half minute; the limit is what is under test, not its size.
  constexpr auto kLimit = 3s;
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(),
      .token = "t",
      .env = {"WORKSPACES_DIR=" + home.sub("ws"), "PATH=" + bin + ":/usr/bin:/bin", "QVL_WIPGUARD=0",
              "RUNNER_SELF_SWAP=off", "QVL_GIT_BLAME_TIMEOUT=3s"}});
  ASSERT_TRUE(runner.WaitHealthy());
  // Other git routes answer as ever through the same git.
  auto log = e2e::Call(runner, "t", "GET", "/workspaces/r/git/log");
  ASSERT_EQ(log.status, 200) << log.body;
  const auto start = std::chrono::steady_clock::now();
  auto blame = e2e::Call(runner, "t", "GET", "/workspaces/r/git/blame?path=a.txt", "", 90s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(blame.status, 504) << blame.body;
  auto j = base::Unmarshal(blame.body).value_or(base::Json());
  EXPECT_EQ(j.value("error", std::string()), "git_timeout") << blame.body;
  EXPECT_EQ(j.value("message", std::string()), "git blame did not finish within 3s");
  EXPECT_EQ(j.find("lines"), nullptr) << "a blame cut off is not a blame without lines";
  EXPECT_GE(took, kLimit);
  EXPECT_LT(took, 60s) << "git was ended at its limit, not when its sleep of 120s was over";
}

}  // namespace
}  // namespace qvl
