// What the built qvl prints about a refusal whose words come from outside:
// a runner played on loopback refuses every request with a message that
// echoes a name holding an escape sequence, as a runner does when it names
// the workspace, branch or file it did not find. The terminal must get the
// sequence as text, never the sequence itself.
#include <gtest/gtest.h>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

TEST(QvlOutsideErrors, ARefusalThatEchoesANameWithAnEscapeSequencePrintsItVisibly) {
  e2e::LoopbackHost runner;
  (void)runner.mux().Handle("/", [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(500);
    (void)w.Write(R"({"error":"not_found","message":"no workspace \"\u001b[2J\u001b]0;owned\u0007gone\rx\" here"})");
  });
  runner.Start();
  testutil::TempDir home("outside-errors");
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"terms"}, {"terms", "watch"}, {"terms", "tail", "abc"}}) {
    const proc::Output got = e2e::RunOrFail(e2e::QvlCommand(
        home.path(), home.path(), words, {"QUORVEL_RUNNER_URL=" + runner.url(), "TERMINAL_TOKEN=outside-token"}));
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
  e2e::LoopbackHost runner;
  (void)runner.mux().Handle("/", [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(500);
    (void)w.Write(R"({"error":"not_found","message":"no workspace \"pay\u202efdp.exe\u2066x\u2069\" here"})");
  });
  runner.Start();
  testutil::TempDir home("outside-errors");
  const proc::Output got = e2e::RunOrFail(e2e::QvlCommand(
      home.path(), home.path(), {"terms"}, {"QUORVEL_RUNNER_URL=" + runner.url(), "TERMINAL_TOKEN=outside-token"}));
  EXPECT_EQ(got.exit_code, 1) << got.err;
  for (const char* mark : {"\u202e", "\u2066", "\u2069"}) EXPECT_FALSE(base::Contains(got.err, mark)) << got.err;
  EXPECT_TRUE(base::Contains(got.err, R"(no workspace "pay\u202efdp.exe\u2066x\u2069" here)")) << got.err;
}

}  // namespace
}  // namespace qvl
