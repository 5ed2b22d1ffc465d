// The runner's start-up opens the effects approvals book from the product
// home; a book file it cannot read leaves the answers in memory, said once.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

// Runs one whole life of a runner over `home` and hands back what Stop returns, which the caller
// searches as the log. The health check is an EXPECT, so a runner that stays unhealthy is still
// stopped and its log still returned. The home belongs to the caller, so a second call starts on
// whatever the first run or the test left there.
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

// Cuts the text from the marker up to the end of its line, or gives an empty string when the
// marker is absent. On a last line without a newline, npos - off is still larger than what
// remains, so substr runs to the end of the log.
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
  // An absent line passes too, since notBuiltLine then gives an empty string.
  EXPECT_EQ(notBuiltLine(log).find("effects book"), std::string::npos) << notBuiltLine(log);

  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  const std::string path = home.sub(".quorvel/approvals-effects.json");
  // The text is valid JSON; what is wrong is its shape, a number under `asks` where the next test
  // writes an array.
  ASSERT_TRUE(base::WriteFileAtomic(path, "{\"version\": 1, \"asks\": 7}", 0600));
  const std::string broken = runOnce(home);
  EXPECT_NE(broken.find("approvals book: approvals book " + path + " does not parse: "), std::string::npos) << broken;
  EXPECT_NE(broken.find("; answers stay in memory"), std::string::npos) << broken;
  // The file is left for the person to look at.
  auto text = base::ReadFile(path);
  // Asserted first because the next line dereferences the result.
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"version\": 1, \"asks\": 7}");
}

// The book's times come from its file: an ask open until the end of time
// is listed, its times written as the far future they are, not as the
// wrapped product of a conversion.
TEST(RunnerEffects, AnAskOpenUntilTheEndOfTimeIsListed) {
  testutil::TempDir home("effects-e2e");
  ASSERT_TRUE(base::MkdirAll(home.sub("ws")));
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  // The largest int64 overflows under any scaling up: times 1000 it wraps to -1000, an expiry long
  // past, and the ask would drop out of the list.
  const base::Json ask = {{"id", "e1"},
                          {"request", {{"command", "make deploy"}, {"cwd", home.sub("ws")}}},
                          {"scope", "s"},
                          {"question", "q"},
                          {"at", int64_t{1700000000000}},
                          {"expiresAt", std::numeric_limits<int64_t>::max()}};
  // Written before the runner is started, because the book is opened during start-up.
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/approvals-effects.json"),
                                    base::Marshal(base::Json{{"version", 1},
                                                             {"next", 2},
                                                             {"grants", nullptr},
                                                             {"asks", base::Json::array({ask})}}),
                                    0600));
  e2e::RunnerProcess runner(e2e::RunnerOptions{.home = home.path(),
                                               .token = "effects-token",
                                               .env = {"RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0",
                                                       "WORKSPACES_DIR=" + home.sub("ws")},
                                               .pipe_stderr = true});
  ASSERT_TRUE(runner.WaitHealthy());
  auto listed = e2e::Call(runner, "effects-token", "GET", "/approvals");
  // The streamed operands are evaluated only when the check fails, so Stop does not end the runner
  // on a passing run.
  ASSERT_EQ(listed.status, 200) << listed.body << runner.Stop();
  auto doc = base::Unmarshal(listed.body);
  ASSERT_TRUE(doc) << listed.body;
  // The quotes make the search match the whole string e1 and not a longer id that contains it.
  EXPECT_NE(listed.body.find("\"e1\""), std::string::npos) << listed.body;
}

}  // namespace
}  // namespace qvl
