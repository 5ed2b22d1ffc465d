#include "platform/sys/lowprio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/files.hpp"

namespace qvl::sys::lowprio {
namespace {

using ::testing::ElementsAre;

// The macOS wrapper as the lookup finds it when the program is present.
std::optional<Wrapper> macWrapper() {
  return FindWrapper([](const std::string& p) { return p == "/usr/sbin/taskpolicy"; });
}

TEST(FindWrapperTest, PresentOrNot) {
  auto w = macWrapper();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->program, "/usr/sbin/taskpolicy");
  EXPECT_THAT(w->args, ElementsAre("-c", "utility"));
  EXPECT_FALSE(FindWrapper([](const std::string&) { return false; }));
}

TEST(LowerWithTest, WrapsTheResolvedProgram) {
  auto git = proc::LookPath("git");
  ASSERT_TRUE(git) << git.error().Message();
  proc::Command cmd;
  cmd.argv = {"git", "log", "--oneline"};
  cmd.dir = "/tmp";
  cmd.env = std::vector<std::string>{"A=1"};
  proc::Command once = LowerWith(cmd, macWrapper());
  EXPECT_THAT(once.argv, ElementsAre("/usr/sbin/taskpolicy", "-c", "utility", *git, "log", "--oneline"));
  EXPECT_EQ(once.dir, "/tmp");
  EXPECT_EQ(once.env, cmd.env);

  // A second call wraps the wrapper.
  proc::Command twice = LowerWith(once, macWrapper());
  EXPECT_THAT(twice.argv, ElementsAre("/usr/sbin/taskpolicy", "-c", "utility", "/usr/sbin/taskpolicy", "-c", "utility",
                                      *git, "log", "--oneline"));
}

TEST(LowerWithTest, LeavesUnstartableAndUnwrappedCommandsAlone) {
  proc::Command missing;
  missing.argv = {"no-such-program-qvl", "x"};
  EXPECT_EQ(LowerWith(missing, macWrapper()).argv, missing.argv);
  proc::Command empty;
  EXPECT_TRUE(LowerWith(empty, macWrapper()).argv.empty());
  proc::Command blank;
  blank.argv = {""};
  EXPECT_EQ(LowerWith(blank, macWrapper()).argv, blank.argv);
  proc::Command git;
  git.argv = {"git", "status"};
  EXPECT_EQ(LowerWith(git, std::nullopt).argv, git.argv);
}

TEST(LowerTest, FollowsThisMachine) {
  proc::Command cmd;
  cmd.argv = {"git", "--version"};
  proc::Command lowered = Lower(cmd);
  if (base::Exists("/usr/sbin/taskpolicy")) {
    EXPECT_EQ(lowered.argv.front(), "/usr/sbin/taskpolicy");
  } else {
    EXPECT_EQ(lowered.argv, cmd.argv);
  }
  // Either way the command still runs.
  auto out = proc::Run(Context::Background(), lowered);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out.rfind("git version", 0), 0u) << out->out;
}

}  // namespace
}  // namespace qvl::sys::lowprio
