// qvl -p with no model named, on a machine whose Claude Code is a stand-in:
// the question goes to Claude Code, and the answer names the model it chose.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace {

TEST(ClaudeRoadCli, NoModelNamedAsksClaudeCode) {
  qvl::testutil::TempDir home("claude-cli-home-");
  qvl::testutil::TempDir repo("claude-cli-repo-");
  ASSERT_TRUE(qvl::base::MkdirAll(qvl::base::Join(repo.path(), ".git")));
  auto out = qvl::proc::Run(
      qvl::Context::Background(),
      qvl::e2e::QvlCommand(home.path(), repo.path(), {"-p", "hi", "--format", "json"},
                           {"QVL_CLAUDE_BIN=" + qvl::base::BuiltPath("QVL_FAKE_CLAUDE"), "FAKE_CLAUDE_MODE=text"}));
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->exit_code, 0) << out->err;
  auto doc = qvl::base::Unmarshal(out->out);
  ASSERT_TRUE(doc) << out->out;
  EXPECT_EQ((*doc)["model"].as_string(), "claude/claude-fake-4");
  EXPECT_EQ((*doc)["answer"].as_string(), "Hello from the fake.");
}

TEST(ClaudeRoadCli, ClaudeCodeCallsTheLentToolsThroughTheBridge) {
  qvl::testutil::TempDir home("claude-cli-home-");
  qvl::testutil::TempDir repo("claude-cli-repo-");
  qvl::testutil::TempDir rec("claude-cli-rec-");
  ASSERT_TRUE(qvl::base::MkdirAll(qvl::base::Join(repo.path(), ".git")));
  ASSERT_TRUE(qvl::base::WriteFileAtomic(qvl::base::Join(repo.path(), "README.md"), "# The lent readme\n", 0644));
  auto out = qvl::proc::Run(
      qvl::Context::Background(),
      qvl::e2e::QvlCommand(home.path(), repo.path(), {"-p", "read the readme", "--format", "json"},
                           {"QVL_CLAUDE_BIN=" + qvl::base::BuiltPath("QVL_FAKE_CLAUDE"), "FAKE_CLAUDE_MODE=tools",
                            "FAKE_CLAUDE_TOOL=read_file", "FAKE_CLAUDE_RECORD=" + rec.path()}));
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->exit_code, 0) << out->err;
  auto doc = qvl::base::Unmarshal(out->out);
  ASSERT_TRUE(doc) << out->out;
  const std::string answer = (*doc)["answer"].as_string();
  EXPECT_EQ(answer.rfind("Let me look.\nIt says: ", 0), 0u) << answer;
  EXPECT_NE(answer.find("# The lent readme"), std::string::npos) << answer;
  auto list = qvl::base::ReadFile(qvl::base::Join(rec.path(), "list.json"));
  ASSERT_TRUE(list);
  EXPECT_NE(list->find(R"("name":"read_file")"), std::string::npos);
}

}  // namespace
