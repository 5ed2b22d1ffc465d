// `qvl code` end to end: the built qvl against an OpenAI-compatible model
// played by a loopback server, in a temporary repository and HOME.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/pty.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/agent/history/history.hpp"
#include "runner/internal/agent/session/chat_script_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using session::testing::Ask;
using session::testing::ChatScript;
using session::testing::Say;

class CodeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.sub("repo");
    ASSERT_TRUE(base::MkdirAll(repo_));
    ASSERT_TRUE(base::WriteFileAtomic(repo_ + "/a.txt", "alpha\nbeta\n", 0640));
    ASSERT_TRUE(base::MkdirAll(dir_.sub("home")));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.sub("secret.txt"), "top secret\n"));
    ASSERT_EQ(::symlink(dir_.sub("secret.txt").c_str(), (repo_ + "/link").c_str()), 0);
  }
  proc::Output Qvl(std::vector<std::string> args, std::string input = "",
                   std::chrono::seconds timeout = std::chrono::seconds(30)) {
    proc::Command cmd;
    cmd.argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = repo_;
    cmd.env = std::vector<std::string>{"HOME=" + dir_.sub("home"), "PATH=/usr/bin:/bin", "TMPDIR=/tmp"};
    cmd.stdin_data = std::move(input);
    cmd.timeout = timeout;
    return e2e::RunOrFail(cmd);
  }
  std::string Edit() const {
    return base::Marshal(
        base::Json{{"path", "a.txt"}, {"blocks", "<<<<<<< SEARCH\nbeta\n=======\nBETA\n>>>>>>> REPLACE"}});
  }
  testutil::TempDir dir_;
  std::string repo_;
  ChatScript model_;
};

TEST_F(CodeE2E, OneShotEditWithAllow) {
  model_.Push(Ask({{"c1", "edit_file", Edit()}}));
  model_.Push(Say("beta is loud now"));
  auto out = Qvl({"-p", "shout beta", "--model", "compatible/m", "--base-url", model_.URL(), "--allow", "edit",
                  "--format", "json"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto j = base::Unmarshal(out.out);
  ASSERT_TRUE(j) << out.out;
  EXPECT_EQ((*j)["answer"].as_string(), "beta is loud now");
  ASSERT_EQ((*j)["effects"].size(), 1u);
  EXPECT_EQ((*j)["effects"][0].as_string(), "allowed edit_file a.txt (+1 \u22121)");
  EXPECT_EQ((*j)["requests"].as_int(), 2);
  EXPECT_EQ((*j)["model"].as_string(), "compatible/m");
  EXPECT_EQ(*base::ReadFile(repo_ + "/a.txt"), "alpha\nBETA\n");
  EXPECT_EQ(base::Stat(repo_ + "/a.txt")->mode & 0777, 0640u);
  EXPECT_EQ(out.err, "allowed edit_file a.txt (+1 \u22121)\n");
  EXPECT_EQ(model_.Paths()[0], "/v1/chat/completions");
  // One-shot answers keep no transcript.
  EXPECT_FALSE(base::Exists(dir_.sub("home/.quorvel/qvlcode")));
}

TEST_F(CodeE2E, OneShotEditRefusedWithoutAllow) {
  model_.Push(Ask({{"c1", "edit_file", Edit()}}));
  model_.Push(Say("I could not change it"));
  auto out = Qvl({"-p", "shout beta", "--model", "compatible/m", "--base-url", model_.URL()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "I could not change it\n");
  EXPECT_EQ(out.err,
            "refused edit_file a.txt (+1 \u22121)\n  (nothing was written: `qvl -p` does this only with --allow edit)\n");
  EXPECT_EQ(*base::ReadFile(repo_ + "/a.txt"), "alpha\nbeta\n");
  auto reqs = model_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["messages"][3]["content"].as_string().rfind("the person said no.", 0), 0u);
}

TEST_F(CodeE2E, PathJailRefusesWayOut) {
  model_.Push(Ask({{"c1", "read_file", R"({"path":"../secret.txt"})"},
                   {"c2", "read_file", "{\"path\":\"" + dir_.sub("secret.txt") + "\"}"},
                   {"c3", "read_file", R"({"path":"link"})"}}));
  model_.Push(Say("no way out"));
  auto out = Qvl({"-p", "read the secret", "--model", "compatible/m", "--base-url", model_.URL()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto msgs = model_.Requests()[1]["messages"];
  EXPECT_EQ(msgs[3]["content"].as_string(), "path leaves the repository: \"../secret.txt\"");
  EXPECT_EQ(msgs[4]["content"].as_string(),
            "path must be relative to the repository root: " + base::Quote(dir_.sub("secret.txt")));
  EXPECT_EQ(msgs[5]["content"].as_string(), "path leaves the repository: \"link\"");
  EXPECT_EQ(base::Marshal(model_.Requests()).find("top secret"), std::string::npos);
}

TEST_F(CodeE2E, EstimateAndUsageErrors) {
  auto est = Qvl({"-p", "what is this?", "--estimate"});
  EXPECT_EQ(est.exit_code, 0) << est.err;
  EXPECT_EQ(est.out.rfind("~", 0), 0u);
  EXPECT_NE(est.out.find(" tokens in, up to 16000 out\n"), std::string::npos);
  auto bad = Qvl({"code", "--allow", "edit"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "code: --allow belongs to `-p`. In the conversation every effect asks you directly.\n");
  auto word = Qvl({"code", "fix", "it"});
  EXPECT_EQ(word.exit_code, 2);
  auto none = Qvl({"-p", "x", "--model", "compatible/m"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("`qvl lanes` shows which roads to a model are open on this machine"), std::string::npos);
}

TEST_F(CodeE2E, ConversationKeepsATranscript) {
  model_.Push(Say("hello back"));
  auto out = Qvl({"code", "--plain", "--model", "compatible/m", "--base-url", model_.URL()}, "hello\n");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("hello back"), std::string::npos);
  auto files = base::ReadDir(dir_.sub("home/.quorvel/qvlcode"));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_TRUE(base::HasSuffix((*files)[0].name, "-hello.jsonl"));
  auto text = base::ReadFile(dir_.sub("home/.quorvel/qvlcode/" + (*files)[0].name));
  auto lines = base::Split(base::TrimSuffix(*text, "\n"), "\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ((*base::Unmarshal(lines[0]))["kind"].as_string(), "header");
  EXPECT_EQ((*base::Unmarshal(lines[1]))["kind"].as_string(), "turn");
  EXPECT_EQ((*base::Unmarshal(lines[2]))["kind"].as_string(), "user");
  EXPECT_EQ((*base::Unmarshal(lines[3]))["text"].as_string(), "hello back");
  EXPECT_EQ(base::Stat(dir_.sub("home/.quorvel/qvlcode/" + (*files)[0].name))->mode & 0777, 0600u);
}

}  // namespace
}  // namespace qvl

namespace qvl {
namespace {

// A --without-tools prefix that names no tool of the conversation is said,
// so a misspelt family is not mistaken for tools left out.
TEST_F(CodeE2E, WithoutToolsThatMatchNothingSaysSo) {
  auto out = Qvl({"code", "--plain", "--model", "compatible/m", "--base-url", model_.URL(), "--without-tools",
                  "nosuch_"},
                 "/exit\n");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE((out.out + out.err).find("without-tools nosuch_: nothing here begins with that, so nothing was left out"),
            std::string::npos)
      << out.out << out.err;
  EXPECT_EQ((out.out + out.err).find("left out of this conversation"), std::string::npos) << out.out << out.err;
}

TEST_F(CodeE2E, PipedConversationCostThenContinue) {
  model_.Push(session::testing::Say("hi there", 40, 12));
  auto first = Qvl({"code", "--plain", "--model", "compatible/m", "--base-url", model_.URL()}, "hello\n/cost\n/exit\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("hi there"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("  1 requests \u00b7 40 tokens in \u00b7 12 tokens out\n"), std::string::npos) << first.out;
  // A block between three double quotes arrives as one message.
  model_.Push(session::testing::Say("noted"));
  auto second = Qvl({"--continue", "--plain", "--model", "compatible/m", "--base-url", model_.URL()},
                    "\"\"\"\nline one\nline two\n\"\"\"\n");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  auto files = base::ReadDir(dir_.sub("home/.quorvel/qvlcode"));
  ASSERT_EQ(files->size(), 1u);
  EXPECT_NE(second.out.find("carrying on \"hello\" \u00b7 2 earlier messages \u00b7 " + (*files)[0].name), std::string::npos)
      << second.out;
  auto msgs = model_.Requests().back()["messages"];
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1]["content"].as_string(), "hello");
  EXPECT_EQ(msgs[2]["content"].as_string(), "hi there");
  EXPECT_EQ(msgs[3]["content"].as_string(), "line one\nline two");
  auto nothing = Qvl({"code", "--resume=3", "--plain", "--model", "compatible/m", "--base-url", model_.URL()});
  EXPECT_EQ(nothing.exit_code, 2);
  EXPECT_EQ(nothing.err, "--resume takes a number from 1 to 1\n");
}

// A conversation whose input is at its end, closed, or a stream without a
// line break (/dev/zero) ends by itself: it neither waits nor spins, and
// a model's wish to edit, never answered, changes nothing.
TEST_F(CodeE2E, AnInputThatEndsOrNeverSendsALineEndsTheConversation) {
  for (const std::string redirect : {"</dev/null", "0<&-", "</dev/zero"}) {
    model_.Push(Ask({{"c1", "edit_file", Edit()}}));
    model_.Push(Say("done"));
    proc::Command cmd;
    cmd.argv = {"/bin/bash", "-c", R"("$0" "$@" )" + redirect, base::BuiltPath("QVL_BIN_DIR") + "/qvl", "code",
                "--plain", "--model", "compatible/m", "--base-url", model_.URL()};
    cmd.dir = repo_;
    cmd.env = std::vector<std::string>{"HOME=" + dir_.sub("home"), "PATH=/usr/bin:/bin", "TMPDIR=/tmp"};
    cmd.timeout = std::chrono::seconds(30);
    const auto out = e2e::RunOrFail(cmd);
    EXPECT_FALSE(out.timed_out) << redirect;
    EXPECT_EQ(out.term_signal, 0) << redirect << ": " << out.err;
    EXPECT_EQ(*base::ReadFile(repo_ + "/a.txt"), "alpha\nbeta\n") << redirect;
    EXPECT_TRUE(model_.Requests().empty()) << redirect;
    EXPECT_EQ(out.exit_code, 0) << redirect << ": " << out.err;
  }
}

// The stop switch reaches `qvl code` too, though no runner holds it: a stop
// the person pressed (here with the built qvl-stop, which with no runner
// answering records it in the state file under the home folder) ends the
// turn, and nothing more is asked of the model or run, whether the stop was
// on before the turn, was pressed between two tool calls or while the model
// was answering; once the stop is released the agent works again.
TEST_F(CodeE2E, TheStopEndsTheTurnAndNoToolCallRunsAfterIt) {
  const std::string stopper = base::BuiltPath("QVL_BIN_DIR") + "/qvl-stop";
  const std::string home = dir_.sub("home");
  const std::string state = home + "/.qvl/stop/state.json";
  const std::string marker = dir_.sub("marker");
  const std::string kStopOn =
      "Человек за этой машиной нажал «Стоп»: агентам не мешать экрану и ничего не делать, пока он сам не вернёт "
      "работу.";
  // The press as the hotkey makes it, to a port where no runner answers.
  const std::string press = "HOME=" + home + " QUORVEL_PORT=" + std::to_string(e2e::FreePort()) + " " + stopper +
                            " press 2>/dev/null";
  const auto press_now = [&] {
    auto out = e2e::RunOrFail(proc::Command{.argv = {"sh", "-c", press}, .timeout = std::chrono::seconds(20)});
    EXPECT_EQ(out.exit_code, 0) << out.err;
  };
  const auto call = [](const std::string& id, const std::string& command) {
    return session::testing::Call{id, "run_command", base::Marshal(base::Json{{"command", command}, {"why", "go"}})};
  };
  enum class When { kBefore, kBetweenCalls, kWhileAnswering, kReleased };
  struct Case {
    std::string name;
    When when;
    bool converse;  // a conversation on piped input rather than one answer
    size_t asked;   // requests the model gets
    size_t gated;   // effects that reached the gate of the one answer
  };
  const std::vector<Case> cases = {
      {"on before the answer", When::kBefore, false, 0, 0},
      {"pressed between two calls", When::kBetweenCalls, false, 1, 1},
      {"pressed while the model answers", When::kWhileAnswering, false, 1, 0},
      {"on before the conversation", When::kBefore, true, 0, 0},
      {"pressed while the conversation's model answers", When::kWhileAnswering, true, 1, 0},
      {"released", When::kReleased, false, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(home + "/.qvl");
    (void)base::RemoveAll(marker);
    ASSERT_TRUE(base::WriteFileAtomic(repo_ + "/a.txt", "alpha\nbeta\n", 0640));
    ChatScript model;
    if (c.when == When::kBefore) press_now();
    if (c.when == When::kReleased) {
      ASSERT_TRUE(base::MkdirAll(home + "/.qvl/stop", 0700));
      ASSERT_TRUE(base::WriteFileAtomic(state, "{\n  \"stopped\": false,\n  \"by\": \"\"\n}", 0600));
    }
    // The first answer asks for an edit and a command (after a press of
    // the stop of its own, or a harmless command); the next would end the
    // turn.
    session::testing::Answer first =
        Ask({call("c0", c.when == When::kBetweenCalls ? press : "true"), {"c1", "edit_file", Edit()},
             call("c2", "touch " + marker)});
    first.asked = std::make_shared<session::testing::Hold>();
    if (c.when == When::kWhileAnswering) first.hold = std::make_shared<session::testing::Hold>();
    const auto asked = first.asked;
    const auto hold = first.hold;
    model.Push(std::move(first));
    model.Push(Say("beta is loud now"));
    std::vector<std::string> args = c.converse ? std::vector<std::string>{"code", "--plain"}
                                               : std::vector<std::string>{"-p", "shout beta", "--allow", "edit,run",
                                                                          "--format", "json"};
    args.insert(args.end(), {"--model", "compatible/m", "--base-url", model.URL()});
    proc::Output out;
    {
      std::jthread qvl([&] { out = Qvl(args, c.converse ? "shout beta\n/exit\n" : ""); });
      if (hold) {
        asked->Wait();
        press_now();
        hold->Open();
      }
    }
    EXPECT_EQ(model.Requests().size(), c.asked) << out.out << out.err;
    if (c.when == When::kReleased) {
      EXPECT_EQ(out.exit_code, 0) << out.err;
      EXPECT_EQ(*base::ReadFile(repo_ + "/a.txt"), "alpha\nBETA\n");
      EXPECT_TRUE(base::Exists(marker));
      continue;
    }
    auto st = base::ReadFile(state);
    ASSERT_TRUE(st);
    EXPECT_EQ(base::Unmarshal(*st).value()["stopped"], true);
    EXPECT_EQ(*base::ReadFile(repo_ + "/a.txt"), "alpha\nbeta\n");
    EXPECT_FALSE(base::Exists(marker));
    if (c.converse) {
      EXPECT_NE(out.out.find(kStopOn), std::string::npos) << out.out;
      continue;
    }
    EXPECT_EQ(out.exit_code, 1) << out.err;
    auto j = base::Unmarshal(out.out);
    ASSERT_TRUE(j) << out.out;
    EXPECT_EQ((*j)["error"], kStopOn);
    // Only what came before the press reached the gate; the calls after it
    // were answered with the stop.
    EXPECT_EQ((*j)["effects"].size(), c.gated) << base::Marshal(*j);
  }
}

// Whether `pid` (no child of ours) ends within a minute: its pidfd turns
// readable as it ends.
bool EndsWithinAMinute(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int rc = ::poll(&p, 1, 60'000);
  ::close(fd);
  return rc > 0;
}

// A person who stops `qvl` while a command the model asked for runs (Ctrl+C,
// a SIGTERM, the terminal closing) leaves nothing of that command running:
// the shell and what it started in the background end with qvl, and qvl
// ends by the signal.
TEST_F(CodeE2E, AStoppedQvlLeavesNoCommandOfTheModelRunning) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(proc::SignalText(sig));
    const std::string fifo = dir_.sub("started-" + std::to_string(sig));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened before qvl starts, so the command's write never waits for it.
    const int started = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(started, 0);
    ChatScript model;
    const std::string command = "sleep 1000 & echo $$ $! > " + fifo + "; wait";
    model.Push(Ask({{"c0", "run_command", base::Marshal(base::Json{{"command", command}, {"why", "go"}})}}));
    model.Push(Say("done"));
    proc::Command cmd{.argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl", "-p", "go", "--allow", "run", "--model",
                               "compatible/m", "--base-url", model.URL()},
                      .dir = repo_,
                      .env = std::vector<std::string>{"HOME=" + dir_.sub("home"), "PATH=/usr/bin:/bin", "TMPDIR=/tmp"}};
    for (auto& e : e2e::SanitizerEnv()) cmd.env->push_back(e);
    auto qvl = proc::Start(Context::Background(), cmd,
                           proc::StartOptions{.stdout_mode = proc::Stdio::kNull, .stderr_mode = proc::Stdio::kNull});
    ASSERT_TRUE(qvl) << qvl.error().Message();
    pollfd p{started, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the command never started";
    char buf[64] = {};
    ASSERT_GT(::read(started, buf, sizeof buf - 1), 0);
    ::close(started);
    pid_t shell = 0, background = 0;
    ASSERT_EQ(std::sscanf(buf, "%d %d", &shell, &background), 2) << buf;
    ASSERT_TRUE(qvl->Signal(sig));
    auto st = qvl->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->term_signal, sig) << "qvl ends by the signal, as a shell expects";
    const bool shell_ended = EndsWithinAMinute(shell);
    const bool background_ended = EndsWithinAMinute(background);
    EXPECT_TRUE(shell_ended) << "the model's command ran on";
    EXPECT_TRUE(background_ended) << "what the command started ran on";
    if (!shell_ended) ::kill(shell, SIGKILL);
    if (!background_ended) ::kill(background, SIGKILL);
  }
}

// A conversation ended by a signal while its line editor holds the
// terminal raw gives the terminal its mode back: the person's shell has
// its echo and its line editing again.
TEST_F(CodeE2E, AConversationEndedByASignalGivesTheTerminalItsModeBack) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(proc::SignalText(sig));
    std::vector<std::string> env = {"HOME=" + dir_.sub("home"), "PATH=/usr/bin:/bin", "TMPDIR=/tmp", "TERM=xterm"};
    for (auto& e : e2e::SanitizerEnv()) env.push_back(e);
    auto pty = proc::StartPty(proc::PtyCommand{
        .argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl", "code", "--plain", "--model", "compatible/m", "--base-url",
                 model_.URL()},
        .dir = repo_,
        .env = env,
        .rows = 24,
        .cols = 80});
    ASSERT_TRUE(pty) << pty.error().Message();
    const int master = (*pty)->MasterFD();
    const auto raw = [&] {
      termios t{};
      return ::tcgetattr(master, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0;
    };
    // The prompt waits with the terminal raw; what qvl prints is drained
    // meanwhile, so that it never waits on a full terminal.
    std::string seen;
    ASSERT_TRUE(testutil::Eventually([&] {
      char buf[4096];
      while (auto n = (*pty)->ReadNow(buf, sizeof buf)) {
        if (*n == 0) break;
        seen.append(buf, *n);
      }
      return raw();
    }, std::chrono::seconds(60))) << seen;
    ASSERT_EQ(::kill((*pty)->Pid(), sig), 0);
    char buf[4096];
    while ((*pty)->Read(buf, sizeof buf)) {
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(master, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << "the terminal was left raw";
    (void)(*pty)->Close();
  }
}

// A pipe or a device in the home where conversations and the typed lines
// are kept never holds `qvl`: the line history reads as none, a pipe or a
// link to /dev/zero among the conversations is passed over, and
// --continue carries on the newest real one. The run is given a short
// while, so that a blocking open fails the test instead of hanging it.
TEST_F(CodeE2E, PipesAndDevicesAmongTheKeptConversationsHoldNothing) {
  model_.Push(session::testing::Say("hi there"));
  auto first = Qvl({"code", "--plain", "--model", "compatible/m", "--base-url", model_.URL()}, "hello\n/exit\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string kept = dir_.sub("home/.quorvel/qvlcode");
  auto files = base::ReadDir(kept);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  const std::string real = (*files)[0].name;
  // Named to sort after the real one, so that they are looked at first.
  const std::string pipe = kept + "/99991231-235959-pipe.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (kept + "/99991231-235958-zero.jsonl").c_str()), 0);
  auto root = base::EvalSymlinks(repo_);
  ASSERT_TRUE(root);
  const std::string typed = dir_.sub("home/.quorvel/history/" + history::RepoKey(*root) + ".txt");
  ASSERT_TRUE(base::MkdirAll(base::Dir(typed)));
  ASSERT_EQ(::mkfifo(typed.c_str(), 0600), 0);

  model_.Push(session::testing::Say("noted"));
  auto second = Qvl({"--continue", "--plain", "--model", "compatible/m", "--base-url", model_.URL()}, "more\n",
                    std::chrono::seconds(15));
  EXPECT_FALSE(second.timed_out) << "qvl was still running: " << second.out;
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("carrying on \"hello\" \u00b7 2 earlier messages \u00b7 " + real), std::string::npos)
      << second.out;
  auto msgs = model_.Requests().back()["messages"];
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1]["content"].as_string(), "hello");
  EXPECT_EQ(msgs[3]["content"].as_string(), "more");
  for (const std::string& path : {pipe, typed}) {
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
  }
}

// A conversation whose `qvl` was killed in the middle of a record ends in a
// torn line. Carried on, the records written next begin on a line of their
// own: the turn the second session opened is kept, so the third one opens
// the next turn after it rather than a second turn of the same number.
TEST_F(CodeE2E, WhatIsSaidAfterATornRecordIsCarriedOn) {
  model_.Push(session::testing::Say("hi there"));
  auto first = Qvl({"code", "--plain", "--model", "compatible/m", "--base-url", model_.URL()}, "hello\n/exit\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto files = base::ReadDir(dir_.sub("home/.quorvel/qvlcode"));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  const std::string kept = dir_.sub("home/.quorvel/qvlcode/" + (*files)[0].name);
  auto text = base::ReadFile(kept);
  ASSERT_TRUE(text);
  ASSERT_TRUE(base::WriteFileAtomic(kept, *text + R"({"at":"2026-01-05T09:30:00Z","kind":"assistant","te)", 0600));

  model_.Push(session::testing::Say("noted"));
  auto second = Qvl({"--continue", "--plain", "--model", "compatible/m", "--base-url", model_.URL()}, "more\n");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  model_.Push(session::testing::Say("again"));
  auto third = Qvl({"--continue", "--plain", "--model", "compatible/m", "--base-url", model_.URL()}, "last\n");
  ASSERT_EQ(third.exit_code, 0) << third.err;
  std::vector<std::string> said;
  for (const auto& m : model_.Requests().back()["messages"].as_array()) {
    if (m["content"].is_string()) said.push_back(m["content"].as_string());
  }
  ASSERT_FALSE(said.empty());
  said.erase(said.begin());
  EXPECT_EQ(said, (std::vector<std::string>{"hello", "hi there", "more", "noted", "last"}));
  // Each session's turn, numbered on from the one before it.
  std::vector<std::pair<int64_t, int64_t>> turns;
  for (const auto& line : base::Split(*base::ReadFile(kept), "\n")) {
    auto rec = base::Unmarshal(line);
    if (!rec || !rec->is_object() || (*rec)["kind"].as_string() != "turn") continue;
    const auto& args = (*rec)["args"];
    turns.emplace_back(args["id"].as_int(), args["parent"].is_null() ? 0 : args["parent"].as_int());
  }
  EXPECT_EQ(turns, (std::vector<std::pair<int64_t, int64_t>>{{1, 0}, {2, 1}, {3, 2}}));
}

}  // namespace
}  // namespace qvl
