// The runner's start-up opens the effects approvals book from the product
// home; a book file it cannot read leaves the answers in memory, said once.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

std::string runOnce(const testutil::TempDir& home) {
  e2e::RunnerProcess runner(e2e::RunnerOptions{.exe = "",
                                               .home = home.path(),
                                               .token = "effects-token",
                                               .env = {"RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0",
                                                       "WORKSPACES_DIR=" + home.sub("ws")},
                                               .port = 0,
                                               .pipe_stderr = true,
                                               .dir = ""});
  EXPECT_TRUE(runner.WaitHealthy());
  return runner.Stop();
}

std::string notBuiltLine(const std::string& log) {
  const size_t off = log.find("services: not in this build yet: ");
  if (off == std::string::npos) return "";
  return log.substr(off, log.find('\n', off) - off);
}

TEST(RunnerEffects, TheBookOpensAtStartAndABrokenFileStaysInMemory) {
  testutil::TempDir home("effects-e2e");
  ASSERT_TRUE(base::MkdirAll(home.sub("ws")));
  const std::string log = runOnce(home);
  EXPECT_EQ(log.find("approvals book:"), std::string::npos) << log;
  EXPECT_EQ(notBuiltLine(log).find("effects book"), std::string::npos) << notBuiltLine(log);

  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  const std::string path = home.sub(".quorvel/approvals-effects.json");
  ASSERT_TRUE(base::WriteFileAtomic(path, "{\"version\": 1, \"asks\": 7}", 0600));
  const std::string broken = runOnce(home);
  EXPECT_NE(broken.find("approvals book: approvals book " + path + " does not parse: "), std::string::npos) << broken;
  EXPECT_NE(broken.find("; answers stay in memory"), std::string::npos) << broken;
  // The file is left for the person to look at.
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"version\": 1, \"asks\": 7}");
}

}  // namespace
}  // namespace qvl
