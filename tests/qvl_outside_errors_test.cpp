// What the built qvl prints about a refusal whose words come from outside:
// a runner played on loopback refuses every request with a message that
// echoes a name holding an escape sequence, as a runner does when it names
// the workspace, branch or file it did not find. The terminal must get the
// sequence as text, never the sequence itself.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/procnet.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

// A runner played on loopback that refuses every request with the JSON
// `refusal`, and a home folder to run the built qvl against it from.
struct RefusingRunner {
  explicit RefusingRunner(std::string refusal) {
    (void)host.mux().Handle("/", e2e::JsonPage(std::move(refusal), 500));
    host.Start();
  }
  // What the built qvl gave running `words` against the runner.
  proc::Output Qvl(const std::vector<std::string>& words) const {
    return e2e::RunOrFail(e2e::QvlCommand(home.path(), home.path(), words,
                                          {"QUORVEL_RUNNER_URL=" + host.url(), "TERMINAL_TOKEN=outside-token"}));
  }

  e2e::LoopbackHost host;
  testutil::TempDir home{"outside-errors"};
};

TEST(QvlOutsideErrors, ARefusalThatEchoesANameWithAnEscapeSequencePrintsItVisibly) {
  const RefusingRunner runner(
      R"({"error":"not_found","message":"no workspace \"\u001b[2J\u001b]0;owned\u0007gone\rx\" here"})");
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"terms"}, {"terms", "watch"}, {"terms", "tail", "abc"}}) {
    const proc::Output got = runner.Qvl(words);
    const std::string said = base::Join(words, " ");
    EXPECT_EQ(got.exit_code, 1) << said << ": " << got.err;
    EXPECT_FALSE(base::Contains(got.err, "\x1b")) << said << ": " << got.err;
    EXPECT_FALSE(base::Contains(got.err, "\a")) << said;
    EXPECT_FALSE(base::Contains(got.err, "\r")) << said;
    EXPECT_TRUE(base::Contains(got.err, R"(no workspace "\e[2J\e]0;owned\x07gone\rx" here)")) << said << ": "
                                                                                             << got.err;
  }
}

// A name holding a right-to-left override draws the words after it
// reversed ("pay", the override and "fdp.exe" read as "payexe.pdf"), so
// the printed refusal names the override as text.
TEST(QvlOutsideErrors, ARefusalThatEchoesANameWithADirectionOverridePrintsItVisibly) {
  const RefusingRunner runner(
      R"({"error":"not_found","message":"no workspace \"pay\u202efdp.exe\u2066x\u2069\" here"})");
  const proc::Output got = runner.Qvl({"terms"});
  EXPECT_EQ(got.exit_code, 1) << got.err;
  for (const char* mark : {"\u202e", "\u2066", "\u2069"}) EXPECT_FALSE(base::Contains(got.err, mark)) << got.err;
  EXPECT_TRUE(base::Contains(got.err, R"(no workspace "pay\u202efdp.exe\u2066x\u2069" here)")) << got.err;
}

// A runner reached through a proxy that wants a login has the login in
// QUORVEL_RUNNER_URL; what qvl prints about that runner, answering or not,
// names the address without its password.
TEST(QvlOutsideErrors, TheRunnerAddressIsPrintedWithoutItsPassword) {
  const RefusingRunner runner(R"({"error":"not_found","message":"no such route"})");
  testutil::RefusedPort refused;
  ASSERT_NE(refused.port(), 0);
  const std::string password = "pr0xyPassw0rd";
  const std::string live = "http://who:" + password + "@" + runner.host.url().substr(std::string_view("http://").size());
  const std::string silent = "http://who:" + password + "@127.0.0.1:" + std::to_string(refused.port());
  struct Case {
    std::string url;
    std::vector<std::string> words;
  };
  // `qvl terms` without a runner reads the records on disk and names no
  // address. `qvl qa run` needs the browser pool for its one scenario.
  const Case cases[] = {{live, {"terms"}},
                        {live, {"runs"}},
                        {silent, {"runs"}},
                        {silent, {"qa", "shot", "--session", "s1", "--label", "l"}},
                        {silent, {"qa", "run"}}};
  ASSERT_TRUE(base::MkdirAll(base::Join(runner.home.path(), ".quorvel/qa/scenarios"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(runner.home.path(), ".quorvel/qa.yaml"),
                                    "envs:\n  local:\n    url: " + runner.host.url() + "/\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(runner.home.path(), ".quorvel/qa/scenarios/a.json"),
                                    R"({"title":"First","steps":[{"goto":"/"}]})", 0644));
  for (const Case& c : cases) {
    const proc::Output got = e2e::RunOrFail(e2e::QvlCommand(
        runner.home.path(), runner.home.path(), c.words, {"QUORVEL_RUNNER_URL=" + c.url, "TERMINAL_TOKEN=outside-token"}));
    const std::string said = base::Join(c.words, " ") + " at " + c.url;
    EXPECT_EQ(got.exit_code, 1) << said << ": " << got.err;
    EXPECT_FALSE(base::Contains(got.out + got.err, password)) << said << ": " << got.err;
    EXPECT_TRUE(base::Contains(got.err, "http://who:\xC2\xABhidden\xC2\xBB@127.0.0.1:")) << said << ": " << got.err;
  }
}

}  // namespace
}  // namespace qvl
