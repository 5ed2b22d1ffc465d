// qvl sessions, started as the built program over a temporary home that
// holds the runner's terminal records and the agents' own conversations.
#include <sys/stat.h>
#include <unistd.h>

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
    args.insert(args.begin(), "sessions");
    return qvl::e2e::RunOrFail(qvl::e2e::QvlCommand(home_.path(), home_.path(), std::move(args), {"TZ=UTC"}));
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
  // The guard's backup machine "box", reached by an ssh on PATH that runs
  // the remote script in the folder FAKE_BACKUP names instead.
  void UseBackup() {
    const std::string& h = home_.path();
    Put(h, ".quorvel/guard.json", R"({"backup":{"host":"box","dir":"bk/"}})");
    Put(h, "bin/ssh", "#!/bin/sh\nfor last; do :; done\ncd \"$FAKE_BACKUP\" && exec /bin/sh -c \"$last\"\n");
    ASSERT_EQ(::chmod(Join(h, "bin/ssh").c_str(), 0700), 0);
  }
  // `qvl sessions mirror` with the words `more`, its backup machine in
  // the folder `backup`.
  qvl::proc::Command Mirror(const std::string& backup, const std::vector<std::string>& more = {}) {
    const std::string& h = home_.path();
    qvl::proc::Command cmd;
    cmd.argv = {qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl", "sessions", "mirror"};
    cmd.argv.insert(cmd.argv.end(), more.begin(), more.end());
    cmd.env = std::vector<std::string>{"HOME=" + h, "PATH=" + Join(h, "bin") + ":/usr/bin:/bin", "TMPDIR=/tmp",
                                       "FAKE_BACKUP=" + backup};
    cmd.timeout = std::chrono::seconds(60);
    return cmd;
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
  // The mirror takes every word after its verb, and refuses what it does not know.
  auto flag = Qvl({"mirror", "--whatever"});
  EXPECT_EQ(flag.exit_code, 2);
  EXPECT_NE(flag.err.find("Usage of sessions mirror:"), std::string::npos) << flag.err;
  auto mirror = Qvl({"mirror", "--all"});
  EXPECT_EQ(mirror.exit_code, 1);
  EXPECT_EQ(mirror.err,
            "sessions mirror: no backup machine: add \"backup\": {\"host\": \"<ssh name>\"} to ~/.quorvel/guard.json\n");
  auto restore = Qvl({"restore", "abc"});
  EXPECT_EQ(restore.exit_code, 1);
  EXPECT_EQ(restore.err, "sessions restore: no backup host in ~/.quorvel/guard.json and no mirror on this disk\n");
  auto two = Qvl({"restore", "abc", "--json", "def"});
  EXPECT_EQ(two.exit_code, 2);
  EXPECT_EQ(two.err, "sessions restore: one session id at a time\n");
}

// The mirror through the built program, with an ssh on PATH that runs the
// remote script in a local folder standing in for the backup machine.
TEST_F(SessionsCli, MirrorSendsMaskedCopiesToTheBackup) {
  qvl::testutil::TempDir backup("sessions-cli-backup-");
  const std::string& h = home_.path();
  ASSERT_NO_FATAL_FAILURE(UseBackup());
  Put(h, ".claude/projects/-work-app/t2.jsonl", R"({"type":"user","password":"hunter22x"})" "\n");
  const qvl::proc::Command cmd = Mirror(backup.path(), {"--all"});
  auto out = qvl::proc::Run(qvl::Context::Background(), cmd);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->exit_code, 0) << out->err;
  // Both conversations of the home folder go: t1 of the fixture and t2.
  EXPECT_TRUE(qvl::base::HasPrefix(out->out, "2 transcripts, ")) << out->out;
  EXPECT_TRUE(qvl::base::HasSuffix(out->out, " sent to box; 0 still waiting\n")) << out->out;
  auto copies = qvl::base::Glob(Join(backup.path(), "bk/transcripts/*/claude/-work-app/t2.jsonl"));
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 1u);
  auto text = qvl::base::ReadFile(copies->front());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("hunter22x"), std::string::npos) << *text;
  EXPECT_TRUE(qvl::base::Exists(Join(h, ".qvl/transcripts-mirror.json")));

  // Nothing new: the next pass sends nothing and makes no connection.
  ASSERT_EQ(::unlink(Join(h, "bin/ssh").c_str()), 0);
  auto again = qvl::proc::Run(qvl::Context::Background(), cmd);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exit_code, 0) << again->err;
  EXPECT_EQ(again->out, "0 transcripts, 0 B sent to box; 0 still waiting\n");

  // Back on another machine from the copy on disk.
  qvl::testutil::TempDir other("sessions-cli-other-");
  qvl::testutil::TempDir work("sessions-cli-work-");
  qvl::proc::Command restore;
  restore.argv = {qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl", "sessions", "restore", "t2", "--mirror",
                  Join(backup.path(), "bk/transcripts"), "--cwd", work.path()};
  restore.env = qvl::e2e::BaseEnv(other.path());
  restore.timeout = std::chrono::seconds(60);
  auto back = qvl::proc::Run(qvl::Context::Background(), restore);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->exit_code, 0) << back->err;
  EXPECT_TRUE(qvl::base::HasPrefix(back->out, "restored: claude session t2 from ")) << back->out;
  EXPECT_TRUE(qvl::base::HasSuffix(back->out, "continue with:\n  cd '" + work.path() + "' && claude --resume t2\n")) << back->out;
}

// A pass whose only change is a line still being written, through the
// built program and the real tar of the stand-in backup machine: it
// succeeds with nothing sent, on a new transcript's first pass and later.
TEST_F(SessionsCli, MirrorOfAPartialLineSucceedsWithNothingSent) {
  qvl::testutil::TempDir backup("sessions-cli-partial-");
  const std::string& h = home_.path();
  ASSERT_NO_FATAL_FAILURE(UseBackup());
  const qvl::proc::Command cmd = Mirror(backup.path());
  auto first = qvl::proc::Run(qvl::Context::Background(), cmd);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->exit_code, 0) << first->err;
  // The fixture's transcripts are sent; now a new one with half a line.
  Put(h, ".claude/projects/-work-app/t3.jsonl", R"({"type":"user","text":"not yet)");
  auto partial = qvl::proc::Run(qvl::Context::Background(), cmd);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->exit_code, 0) << partial->err;
  EXPECT_EQ(partial->out, "0 transcripts, 0 B sent to box; 0 still waiting\n") << partial->err;
  Put(h, ".claude/projects/-work-app/t3.jsonl", R"({"type":"user","text":"now"})" "\n" R"({"type":"a)");
  auto whole = qvl::proc::Run(qvl::Context::Background(), cmd);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->exit_code, 0) << whole->err;
  EXPECT_TRUE(qvl::base::HasPrefix(whole->out, "1 transcripts, ")) << whole->out;
  Put(h, ".claude/projects/-work-app/t3.jsonl", R"({"type":"user","text":"now"})" "\n" R"({"type":"assist)");
  auto grown = qvl::proc::Run(qvl::Context::Background(), cmd);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->exit_code, 0) << grown->err;
  EXPECT_EQ(grown->out, "0 transcripts, 0 B sent to box; 0 still waiting\n") << grown->err;
  auto copies = qvl::base::Glob(Join(backup.path(), "bk/transcripts/*/claude/-work-app/t3.jsonl"));
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ(*qvl::base::ReadFile(copies->front()), R"({"type":"user","text":"now"})" "\n");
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
