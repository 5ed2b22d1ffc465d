// What a script that reads the built qvl's machine answers relies on, with
// a runner of its own behind the commands that ask one: standard output
// holds the JSON document alone, whatever the status; nothing on either
// stream draws on a terminal that is not there; a reader that stops early
// ends the command as the end of a pipe does, without words; and an answer
// that could not be written (standard output full or closed) is a failure
// that says so, never a success and never a bare status a script would
// take for the command's own answer.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

class QvlScriptOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::CommitFirst(repo_, {{"README.md", "hello\n"}});
    runner_ = std::make_unique<e2e::RunnerProcess>(e2e::WithoutMachineAgents(home_, "script-token"));
    ASSERT_TRUE(runner_->WaitHealthy());
  }

  // The built qvl with `words` in the repository, its standard output as
  // `shell` (a bash command line around "$0" "$@") makes it, for at most
  // `limit`.
  proc::Output Qvl(const std::vector<std::string>& words, const std::string& shell,
                   std::chrono::seconds limit = std::chrono::seconds(60)) const {
    std::vector<std::string> argv = {"/bin/bash", "-c", shell, base::BuiltPath("QVL_BIN_DIR") + "/qvl"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> env = e2e::BaseEnv(home_.path());
    env.push_back("QUORVEL_RUNNER_URL=" + runner_->Base());
    env.push_back("TERMINAL_TOKEN=script-token");
    return e2e::RunOrFail(
        proc::Command{.argv = std::move(argv), .dir = repo_, .env = std::move(env), .timeout = limit});
  }

  testutil::TempDir home_{"script-output"};
  std::string repo_ = home_.sub("ws/proj");
  std::unique_ptr<e2e::RunnerProcess> runner_;
};

TEST_F(QvlScriptOutput, AMachineAnswerIsItsJsonAloneAndAnUnwrittenOneIsNamed) {
  struct Case {
    std::vector<std::string> words;
    int code;  // the status of the answer itself
  };
  const std::vector<Case> cases = {
      {{"commands", "--format", "json"}, 0},
      {{"scan", "--format", "json", "."}, 0},
      {{"terms", "--format", "json"}, 0},
      {{"runs", "--json"}, 0},
      {{"models", "--json"}, 0},
      {{"lanes", "--format", "json"}, 0},
      {{"savers", "--format", "json"}, 0},
      {{"tokens", "--format", "json"}, 0},
      {{"sessions", "--format", "json"}, 0},
      {{"spend", "--json"}, 0},
      {{"learn", "--format", "json"}, 0},
      {{"machine", "health", "--json"}, 0},
      {{"lane", "--json"}, 0},
      // Answers whose status is part of the answer: a working copy with no
      // remote is work at risk, and one without task files is refused.
      {{"unpushed", "--json"}, 1},
      {{"tasks", "sync", "--json"}, 3},
  };
  for (const Case& c : cases) {
    const std::string said = base::Join(c.words, " ");
    const proc::Output plain = Qvl(c.words, R"("$0" "$@")");
    EXPECT_EQ(plain.exit_code, c.code) << said << ": " << plain.err;
    EXPECT_TRUE(base::Unmarshal(plain.out).has_value()) << said << ": " << plain.out.substr(0, 300);
    EXPECT_EQ(plain.err, "") << said;
    EXPECT_FALSE(base::Contains(plain.out, "\x1b")) << said;

    // The reader takes one byte and goes: the pipe's end, in silence.
    const proc::Output early = Qvl(c.words, R"("$0" "$@" | head -c1 >/dev/null; exit "${PIPESTATUS[0]}")");
    EXPECT_TRUE(early.exit_code == c.code || early.exit_code == 128 + SIGPIPE) << said << ": " << early.exit_code;
    EXPECT_EQ(early.err, "") << said;

    for (const std::string redirect : {">/dev/full", ">&-"}) {
      const proc::Output lost = Qvl(c.words, R"("$0" "$@" )" + redirect);
      EXPECT_EQ(lost.exit_code, c.code == 0 ? 1 : c.code) << said << " " << redirect << ": " << lost.err;
      // Said by the command in its own words or by qvl: never nothing.
      EXPECT_NE(lost.err, "") << said << " " << redirect;
      EXPECT_FALSE(base::Contains(lost.err, "\x1b")) << said << " " << redirect;
    }
  }
}

// A watch writes again every two seconds for as long as it is read: once
// its output no longer goes anywhere it ends, named, instead of asking the
// runner for ever.
TEST_F(QvlScriptOutput, AWatchWhoseOutputGoesNowhereEnds) {
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"models", "--watch"}, {"models", "--watch", "--json"}}) {
    const std::string said = base::Join(words, " ");
    for (const std::string redirect : {">/dev/full", ">&-"}) {
      // Its first round fails to write; a few seconds are rounds enough.
      const proc::Output lost = Qvl(words, R"("$0" "$@" )" + redirect, std::chrono::seconds(20));
      EXPECT_FALSE(lost.timed_out) << said << " " << redirect;
      EXPECT_EQ(lost.exit_code, 1) << said << " " << redirect << ": " << lost.err;
      EXPECT_EQ(lost.err, "qvl: standard output could not be written\n") << said << " " << redirect;
    }
    const proc::Output early = Qvl(words, R"("$0" "$@" | head -c1 >/dev/null; exit "${PIPESTATUS[0]}")");
    EXPECT_EQ(early.exit_code, 128 + SIGPIPE) << said << ": " << early.err;
    EXPECT_EQ(early.err, "") << said;
  }
}

}  // namespace
}  // namespace qvl
