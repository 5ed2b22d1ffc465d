// qvl lanes, started as the built program on a bare machine.
#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace {

// No credentials, no Claude Code on the path, nothing listening locally.
qvl::proc::Output Lanes(const std::string& home, std::vector<std::string> args) {
  qvl::proc::Command cmd;
  cmd.argv = {qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl", "lanes"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (const auto& kv : qvl::e2e::BaseEnv(home)) {
    for (const char* drop : {"ANTHROPIC_API_KEY=", "QUORVEL_LLM_KEY=", "OPENAI_API_KEY=", "XAI_API_KEY=",
                             "DEEPSEEK_API_KEY=", "OPENROUTER_API_KEY=", "QUORVEL_M2M_TOKEN=", "QVL_CLAUDE_BIN=",
                             "OPENAI_COMPAT_BASE_URL=", "PATH=", "LOCAL_LLM_URL=", "QUORVEL_LLM_MODEL="}) {
      if (kv.starts_with(drop)) goto skip;
    }
    env.push_back(kv);
  skip:;
  }
  env.push_back("PATH=" + home);
  env.push_back("LOCAL_LLM_URL=http://127.0.0.1:" + std::to_string(qvl::e2e::FreePort()) + "/v1");
  cmd.env = env;
  cmd.timeout = std::chrono::seconds(60);
  return qvl::e2e::RunOrFail(cmd);
}

TEST(LanesCli, BareMachineListsEveryLaneClosedAndExitsOne) {
  qvl::testutil::TempDir home("lanes-home-");
  auto text = Lanes(home.path(), {});
  EXPECT_EQ(text.exit_code, 1) << text.err;
  auto lines = qvl::base::Split(qvl::base::TrimSpace(text.out), "\n");
  ASSERT_EQ(lines.size(), 11u) << text.out;
  for (const auto& l : lines) EXPECT_TRUE(qvl::base::HasPrefix(qvl::base::TrimSpace(l), "· ")) << l;

  auto json = Lanes(home.path(), {"--format", "json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  auto doc = qvl::base::Unmarshal(json.out);
  ASSERT_TRUE(doc) << json.out;
  ASSERT_EQ(doc->size(), 11u);
  for (const auto& lane : doc->as_array()) EXPECT_FALSE(lane["open"].as_bool()) << lane["prefix"].as_string();
}

}  // namespace
