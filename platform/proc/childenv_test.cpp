#include "platform/proc/childenv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qvl::proc::childenv {
namespace {

using ::testing::ElementsAre;

TEST(StripTest, DropsExactNamesOnly) {
  const std::vector<std::string> env = {
      "PATH=/usr/bin",
      "TERMINAL_TOKEN=abc",
      "CLAUDECODE=1",
      "CLAUDE_CODE_SESSION_ID=s1",
      "CLAUDE_CODE_THEME=dark",  // begins like a marker but is not one
      "QUORVEL_M2M_TOKEN=m2m",
      "LINEAR_API_KEY=lin",
      "CLAUDE_PLUGIN_DATA=/x",
      "NOEQUALS",
      "TERMINAL_TOKEN_EXTRA=keep",
      "HOME=/home/u",
  };
  const std::vector<std::string> before = env;
  EXPECT_THAT(Strip(env), ElementsAre("PATH=/usr/bin", "CLAUDE_CODE_THEME=dark", "NOEQUALS",
                                      "TERMINAL_TOKEN_EXTRA=keep", "HOME=/home/u"));
  EXPECT_EQ(env, before);
}

TEST(StripTest, EveryMarkerGoes) {
  std::vector<std::string> env;
  for (const char* n : {"CLAUDECODE", "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_ENTRYPOINT",
                        "CLAUDE_CODE_SESSION_ATTENDED", "CLAUDE_CODE_EXECPATH", "CLAUDE_CODE_MESSAGING_TOKEN",
                        "CLAUDE_CODE_MESSAGING_SOCKET", "CLAUDE_PID", "CLAUDE_PROJECT_DIR", "CLAUDE_PLUGIN_ROOT",
                        "CLAUDE_PLUGIN_DATA", "TERMINAL_TOKEN", "QUORVEL_M2M_TOKEN", "LINEAR_API_KEY",
                        "ORCHESTRATOR_TOKEN"}) {
    env.push_back(std::string(n) + "=");
  }
  env.push_back("KEEP=1");
  EXPECT_THAT(Strip(env), ElementsAre("KEEP=1"));
}

}  // namespace
}  // namespace qvl::proc::childenv
