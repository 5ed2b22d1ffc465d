// qvl sessions, started as the built program over a temporary home that
// holds the runner's terminal records and the agents' own conversations.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace {

using qvl::base::Join;

void Put(const std::string& root, const std::string& rel, const std::string& text) {
  ASSERT_TRUE(qvl::base::MkdirAll(qvl::base::Dir(Join(root, rel)), 0700));
  ASSERT_TRUE(qvl::base::WriteFileAtomic(Join(root, rel), text, 0600));
}

class SessionsCli : public ::testing::Test {
 protected:
  qvl::proc::Output Qvl(std::vector<std::string> args) {
    qvl::proc::Command cmd;
    cmd.argv = {qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl", "sessions"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = qvl::e2e::BaseEnv(home_.path());
    cmd.env->push_back("TZ=UTC");
    cmd.dir = home_.path();
    cmd.timeout = std::chrono::seconds(60);
    auto out = qvl::proc::Run(qvl::Context::Background(), cmd);
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    return out ? *out : qvl::proc::Output{};
  }
  void SetUp() override {
    const std::string& h = home_.path();
    Put(h, ".quorvel/terminal/s1.json",
        R"({"sid":"s1","scope":"ws","cmd":"claude","cwd":"/work/app","thread":"t1","started":"2026-12-01T10:00:00Z","ended":"2026-12-01T10:30:00Z","reason":"exit"})");
    Put(h, ".quorvel/terminal/s2.json",
        R"({"sid":"s2","scope":"ws","cmd":"shell","started":"2026-12-01T11:00:00Z"})");
    Put(h, ".claude/projects/-work-app/t1.jsonl",
        R"({"type":"user","timestamp":"2026-12-01T10:00:00Z","message":{"content":"ship it"}})" "\n"
        R"({"type":"assistant","timestamp":"2026-12-01T10:01:00Z","message":{"content":[{"type":"text","text":"shipping"},{"type":"tool_use","id":"a","name":"Bash","input":{"command":"git push origin main && curl -H 'Authorization: Bearer sk-secretvalue' -d x=1 https://api.example.com"}}]}})" "\n");
  }
  qvl::testutil::TempDir home_{"sessions-cli-home-"};
};

TEST_F(SessionsCli, ListsTheCutOffSessionWithItsEffects) {
  auto out = Qvl({});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            "CUT OFF     claude 01.12 10:30  ws\n"
            "    shipping\n"
            "    claude --resume t1\n"
            "    effects: 2 changed the world (push, remote-write)\n"
            "\n"
            "1 session(s): 0 waiting for you, 1 cut off mid-work.\n");

  auto json = Qvl({"--format", "json", "--unfinished"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = qvl::base::Unmarshal(json.out);
  ASSERT_TRUE(doc) << json.out;
  const auto& rows = (*doc)["sessions"];
  ASSERT_EQ(rows.size(), 1u) << json.out;
  EXPECT_EQ(rows[0]["state"].as_string(), "interrupted");
  EXPECT_EQ(rows[0]["effects"]["known"].as_int(), 2);
  EXPECT_TRUE(qvl::base::HasSuffix(json.out, "}\n"));
}

TEST_F(SessionsCli, EffectsOfOneSessionBySidOrThread) {
  auto out = Qvl({"--effects", "t1"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("turn 2     01.12 10:01 push          git push origin main\n"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("remote-write"), std::string::npos) << out.out;
  // The credential in the command never reaches the terminal.
  EXPECT_EQ(out.out.find("sk-secretvalue"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("2 turn(s): 2 changed the world outside the working copy, 0 ran something whose effect is unknown.\n"),
            std::string::npos)
      << out.out;

  auto json = Qvl({"--effects", "s1", "--format", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = qvl::base::Unmarshal(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["agent"].as_string(), "claude");
  EXPECT_EQ((*doc)["effects"].size(), 2u);
  EXPECT_EQ((*doc)["turns"].as_int(), 2);

  auto missing = Qvl({"--effects", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "sessions: no recorded session \"nope\" on this machine (use the sid or the conversation id from `qvl "
            "sessions --format json`)\n");
}

TEST_F(SessionsCli, FlagErrorsAndUnbuiltVerbs) {
  auto bad = Qvl({"--limit", "many"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("Usage of sessions:"), std::string::npos) << bad.err;
  auto mirror = Qvl({"mirror", "--whatever"});
  EXPECT_EQ(mirror.exit_code, 1);
  EXPECT_EQ(mirror.err, "qvl sessions mirror: not in this build yet\n");
}

TEST(SessionsCliEmpty, NothingRecorded) {
  qvl::testutil::TempDir home("sessions-cli-empty-");
  qvl::proc::Command cmd;
  cmd.argv = {qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl", "sessions"};
  cmd.env = qvl::e2e::BaseEnv(home.path());
  cmd.timeout = std::chrono::seconds(60);
  auto out = qvl::proc::Run(qvl::Context::Background(), cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0) << out->err;
  EXPECT_EQ(out->out, "No recorded agent sessions on this machine yet.\n");
}

}  // namespace
