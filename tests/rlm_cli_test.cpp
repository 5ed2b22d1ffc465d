// qvl rlm, started as the built program inside a subfolder of a working
// copy: the report names the working copy's top, tells present from
// missing sources, prints one shelf alone, refuses an unknown shelf, and
// tells the person to start the runner when the recursive ask finds none.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace {

using qvl::base::Join;

class RlmCli : public ::testing::Test {
 protected:
  qvl::proc::Output Qvl(std::vector<std::string> args, const std::string& dir) {
    qvl::proc::Command cmd;
    cmd.argv = {qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl", "rlm"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // The runner's address names a port nothing listens on.
    cmd.env = {"HOME=" + home_.path(), "PATH=/usr/bin:/bin", "TMPDIR=" + tmp_.path(),
               "QUORVEL_RUNNER_URL=http://127.0.0.1:1"};
    cmd.dir = dir;
    cmd.timeout = std::chrono::seconds(60);
    return qvl::e2e::RunOrFail(cmd);
  }
  qvl::testutil::TempDir home_{"rlm-cli-home-"};
  qvl::testutil::TempDir repo_{"rlm-cli-repo-"};
  qvl::testutil::TempDir tmp_{"rlm-cli-tmp-"};
};

TEST_F(RlmCli, ReportShelvesAndRefusals) {
  const std::string& r = repo_.path();
  ASSERT_TRUE(qvl::base::MkdirAll(Join(r, ".git")));
  ASSERT_TRUE(qvl::base::MkdirAll(Join(r, "web/src")));
  ASSERT_TRUE(qvl::base::WriteFileAtomic(Join(r, "CLAUDE.md"), "rules\n", 0644));
  ASSERT_TRUE(qvl::base::MkdirAll(Join(home_.path(), ".claude/skills/mine")));
  ASSERT_TRUE(qvl::base::WriteFileAtomic(Join(home_.path(), ".claude/skills/mine/SKILL.md"), "x", 0644));

  auto text = Qvl({}, Join(r, "web/src"));
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("RLM этого дерева: " + r + "\n\n")) << text.out;
  EXPECT_NE(text.out.find("  CLAUDE.md  6 Б\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  ~/.claude/skills  1 файл, 1 Б\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("      ! нет на диске\n"), std::string::npos);
  EXPECT_NE(text.out.find("\nчего ещё нет\n"), std::string::npos);

  auto json = Qvl({"Rag", "--format", "json"}, r);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = qvl::base::Unmarshal(json.out);
  ASSERT_TRUE(doc) << json.out;
  ASSERT_EQ((*doc)["shelves"].size(), 1u);
  EXPECT_EQ((*doc)["shelves"][0]["shelf"].as_string(), "rag");
  EXPECT_EQ((*doc)["home"].as_string(), home_.path());
  EXPECT_EQ((*doc)["instructions"].size(), 8u);

  auto unknown = Qvl({"tools"}, r);
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "rlm: полки \"tools\" нет. Есть: prompts, specs, rag, recursion\n");

  auto ask = Qvl({"ASK", "why"}, r);
  EXPECT_EQ(ask.exit_code, 1);
  EXPECT_TRUE(ask.err.starts_with("rlm ask: the Quorvel runner is not answering at http://127.0.0.1:1")) << ask.err;
  EXPECT_TRUE(ask.err.ends_with("Петля живёт в раннере: поднимите его (`qvl up`) и повторите.\n")) << ask.err;
}

}  // namespace
