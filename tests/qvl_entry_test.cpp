// The qvl program as a new user meets it: the built binary, a private HOME,
// standard input that is not a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace {

using qvl::base::Json;

class QvlEntry : public ::testing::Test {
 protected:

  qvl::proc::Output Qvl(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                        std::string dir = "") {
    qvl::proc::Command cmd;
    cmd.argv = std::move(args);
    cmd.dir = std::move(dir);
    cmd.argv.insert(cmd.argv.begin(), qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl");
    cmd.env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin"};
    cmd.stdin_data = std::move(input);
    cmd.timeout = std::chrono::seconds(30);
    return qvl::e2e::RunOrFail(cmd);
  }
  void WriteHome(const std::string& rel, const std::string& body) {
    const std::string path = qvl::base::Join(home_, rel);
    ASSERT_TRUE(qvl::base::MkdirAll(qvl::base::Dir(path), 0700).has_value());
    ASSERT_TRUE(qvl::base::WriteFileAtomic(path, body, 0600).has_value());
  }

  qvl::testutil::TempDir temp_{"qvl-entry-"};
  std::string home_ = temp_.path();
};

TEST_F(QvlEntry, MistypedVerbGetsAHint) {
  auto r = Qvl({"cod"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "qvl: \"cod\" is not a verb. Did you mean \"code\"?\n"
            "if it was a question, ask it in full: qvl \"cod\"\n");
}

TEST_F(QvlEntry, BareQvlWithoutATerminalPrintsHelpOnStderr) {
  auto r = Qvl({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("this machine:\n  qvl onboard", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nin the conversation (bare `qvl`):\n  /help "), std::string::npos);
  EXPECT_TRUE(r.err.ends_with("\nthe engine itself (flows, policy tables, block graphs): qvl help\n"));
}

TEST_F(QvlEntry, CommandsManifest) {
  auto r = Qvl({"commands", "--format", "json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\"usage\": \"scan \\u003cpath\\u003e\""), std::string::npos);
  EXPECT_EQ(r.out.find('<'), std::string::npos);
  EXPECT_EQ(r.out.find('>'), std::string::npos);
  auto doc = qvl::base::Unmarshal(r.out);
  ASSERT_TRUE(doc.has_value()) << r.out.substr(0, 200);
  EXPECT_EQ((*doc)["verbs"].size(), 46u);
  EXPECT_EQ((*doc)["slash"].size(), 15u);
  EXPECT_EQ((*doc)["conversationFlags"].size(), 13u);
  EXPECT_EQ((*doc)["conversationFlags"][4]["summary"], "what to think with, as <provider>/<model>");
  // Without json the same surface is the help page.
  auto help = Qvl({"commands", "--format"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("this machine:\n", 0), 0u);
}

// What a command printed must reach its reader for the command to count as
// done: with standard output full or closed, a successful command ends
// with status 1 and says why, and a failing one keeps its own status.
TEST_F(QvlEntry, AnAnswerThatCannotBeWrittenIsNoSuccess) {
  const std::string qvl = qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl";
  struct Case {
    std::vector<std::string> words;
    std::string redirect;
    int code;
    std::string err;
  };
  const std::string unwritten = "qvl: standard output could not be written\n";
  const std::vector<Case> cases = {
      {{"version"}, ">/dev/full", 1, unwritten},
      {{"version"}, ">&-", 1, unwritten},
      {{"help"}, ">/dev/full", 1, unwritten},
      {{"commands"}, ">/dev/full", 1, unwritten},
      {{"commands", "--format", "json"}, ">/dev/full", 1, "commands: write error\n"},
      {{"completion", "no-such-shell"}, ">/dev/full", 2, ""},
      // Commands that start a child on the way: the /dev/null kept for
      // children must not take the closed output's number and swallow the
      // answer.
      {{"spend"}, ">&-", 1, unwritten},
      {{"lane"}, ">&-", 1, unwritten},
  };
  for (const Case& c : cases) {
    qvl::proc::Command cmd;
    cmd.argv = {"/bin/sh", "-c", "\"$0\" \"$@\" " + c.redirect, qvl};
    cmd.argv.insert(cmd.argv.end(), c.words.begin(), c.words.end());
    cmd.env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin"};
    cmd.timeout = std::chrono::seconds(30);
    auto r = qvl::e2e::RunOrFail(cmd);
    const std::string shown = c.words.front() + " " + c.redirect;
    EXPECT_EQ(r.exit_code, c.code) << shown << ": " << r.err;
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err) << shown;
  }
}

// A relative HOME ("~" that a script left unexpanded) names a different
// folder wherever qvl starts: it counts as no home folder, so nothing of the
// person's state is read from or written into the folder qvl was started in.
TEST_F(QvlEntry, ARelativeHomeIsNoHomeAndLeavesTheWorkingFolderAlone) {
  const std::string qvl = qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl";
  const std::string work = temp_.sub("work");
  ASSERT_TRUE(qvl::base::MkdirAll(work, 0700).has_value());
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  for (const std::string home : {"~", "home"}) {
    const std::string refused = "$HOME is not an absolute path: \"" + home + "\"\n";
    const std::vector<Case> cases = {
        {{"tokens"}, 1, "tokens: " + refused},
        {{"spend"}, 1, "qvl spend: " + refused},
        {{"learn"}, 0, ""},
        {{"terms"}, 0, ""},
    };
    for (const Case& c : cases) {
      qvl::proc::Command cmd;
      cmd.argv = {qvl};
      cmd.argv.insert(cmd.argv.end(), c.words.begin(), c.words.end());
      cmd.dir = work;
      cmd.env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin",
                                         "QUORVEL_RUNNER_URL=http://127.0.0.1:" + std::to_string(qvl::e2e::FreePort())};
      cmd.timeout = std::chrono::seconds(30);
      auto r = qvl::e2e::RunOrFail(cmd);
      const std::string shown = "HOME=" + home + " " + c.words.front();
      EXPECT_EQ(r.exit_code, c.code) << shown << ": " << r.err;
      if (!c.err.empty()) EXPECT_EQ(r.err, c.err) << shown;
      auto left = qvl::base::ReadDir(work);
      ASSERT_TRUE(left.has_value());
      EXPECT_TRUE(left->empty()) << shown << " left " << left->front().name << " in the working folder";
    }
  }
}

TEST_F(QvlEntry, Completion) {
  auto zsh = Qvl({"completion", " ZSH "});
  EXPECT_EQ(zsh.exit_code, 0);
  EXPECT_EQ(zsh.out.rfind("#compdef qvl quorvel\n# Generated by `qvl completion zsh`. Do not edit: regenerate.\n", 0),
            0u);
  EXPECT_NE(zsh.out.find("    'logout:revoke this machine'\\''s token and forget it here'\n"), std::string::npos);
  EXPECT_NE(zsh.out.find("    scan)\n      local -a vflags\n"), std::string::npos);
  auto tcsh = Qvl({"completion", "tcsh"});
  EXPECT_EQ(tcsh.exit_code, 2);
  EXPECT_EQ(tcsh.out, "");
  EXPECT_EQ(tcsh.err, "no completion for \"tcsh\" \u2014 qvl completion takes zsh, bash, fish\n");
  auto none = Qvl({"completion"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, "completion: which shell? zsh, bash, fish\n");
}

TEST_F(QvlEntry, LearnWithoutATerminal) {
  auto r = Qvl({"learn"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("6 things, on this repository.", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("1/6  Ask in your own words\n"), std::string::npos);
  EXPECT_EQ(r.out.find("2/6"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("stopped at step 1. `qvl learn` carries on from here.\n")) << r.out;
  auto saved = qvl::base::ReadFile(qvl::base::Join(home_, ".quorvel", "learn.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, "{\"step\":0}");
  // Two Enters and a q: the next run carries on from step 3.
  r = Qvl({"learn"}, "\n\nq\n");
  EXPECT_TRUE(r.out.ends_with("stopped at step 3. `qvl learn` carries on from here.\n")) << r.out;
  r = Qvl({"learn"});
  EXPECT_EQ(r.out.rfind("carrying on from step 3 of 6 (--restart starts over)\n\n3/6  Have a conversation\n", 0), 0u)
      << r.out;
}

TEST_F(QvlEntry, SaversReport) {
  auto none = Qvl({"savers"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out.rfind("context savers, last 7d, this machine\n"
                           "  saver          state        spent     saved  note\n"
                           "  prompt_cache   unknown          0         0\n",
                           0),
            0u)
      << none.out;
  WriteHome(".quorvel/savers.jsonl",
            "{\"at\":\"" + qvl::base::FormatRFC3339(qvl::base::Time::Now()) +
                "\",\"saver\":\"compact\",\"spent\":120,\"saved\":4000,\"estimated\":false}\n");
  auto json = Qvl({"savers", "--window=24h", "--format=json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  auto doc = qvl::base::Unmarshal(json.out);
  ASSERT_TRUE(doc.has_value()) << json.out;
  EXPECT_EQ((*doc)["window"], "24h");
  EXPECT_EQ((*doc)["savers"].size(), 9u);
  EXPECT_EQ((*doc)["savers"][2]["id"], "compact");
  EXPECT_EQ((*doc)["savers"][2]["state"], "on");
  EXPECT_EQ((*doc)["savers"][2]["saved"], 4000);
  EXPECT_EQ((*doc)["savers"][1]["state"], "off");
  EXPECT_EQ((*doc)["totals"]["savedExact"], 4000);

  auto bad = Qvl({"savers", "--window", "3d"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "savers: window must be 24h or 7d, not \"3d\"\n");
}

TEST_F(QvlEntry, FreeWordsAndHelpWords) {
  // Free words are a one-shot question to the coding agent, which needs a
  // road to a model first: with no credentials and no model named, a local
  // model is tried at once, and when none answers both reasons are given.
  auto free_words = Qvl({"explain", "this", "repo"});
  EXPECT_EQ(free_words.exit_code, 1);
  EXPECT_EQ(free_words.out, "");
  EXPECT_EQ(free_words.err.rfind(
                "qvl code has no credentials: put your Anthropic key in QUORVEL_LLM_KEY or ANTHROPIC_API_KEY, or sign "
                "this machine in with `qvl login`; a service token in QUORVEL_M2M_TOKEN or ~/.quorvel/m2m.token also "
                "opens the door. Nothing on this machine could take over either: ",
                0),
            0u)
      << free_words.err;
  EXPECT_TRUE(free_words.err.ends_with("\n`qvl lanes` shows which roads to a model are open on this machine\n"))
      << free_words.err;
  auto help = Qvl({"claude", "install", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("qvl claude: ", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  // qa shot is built: its help is its own usage.
  auto shot_help = Qvl({"qa", "shot", "--help"});
  EXPECT_EQ(shot_help.exit_code, 0);
  EXPECT_EQ(shot_help.out.rfind("qvl qa shot (--session <id> | --file <image>) [--label \"<what is on it>\"]\n", 0), 0u)
      << shot_help.out;
  // scan is built: its help flag is a usage answer of its own.
  auto scan_help = Qvl({"scan", "--help"});
  EXPECT_EQ(scan_help.exit_code, 2);
  EXPECT_EQ(scan_help.out, "");
  EXPECT_NE(scan_help.err.find("qvl scan <path> — read somebody else's repository as a map of blocks\n"),
            std::string::npos);
}

TEST_F(QvlEntry, WhyOutsideARepository) {
  auto r = Qvl({"why"}, std::nullopt, home_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "why: not inside a git repository \u2014 decisions live next to the code they explain\n");
  EXPECT_FALSE(qvl::base::Exists(qvl::base::Join(home_, ".quorvel", "decisions")));
}

// A folder's name is text of the file system, not the terminal's: a name
// that holds control sequences is shown with them spelled out, both when
// its zone is set and in the listing read back from the zones file.
TEST_F(QvlEntry, MachineZoneShowsAFolderNameAsText) {
  const std::string folder = home_ + "/x\x1b]0;title\x07y\x1b[2J";
  const std::string shown = home_ + "/x\\e]0;title\\x07y\\e[2J";
  auto set = Qvl({"machine", "zone", "work", folder});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out.rfind(shown + " is work\n", 0), 0u) << set.out;
  auto listed = Qvl({"machine", "zone"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\nwork         " + shown + "\n"), std::string::npos) << listed.out;
  for (const auto* r : {&set, &listed}) {
    EXPECT_EQ(r->out.find_first_of("\x1b\x07"), std::string::npos) << r->out;
  }
}

TEST_F(QvlEntry, MachineHealthFlags) {
  auto r = Qvl({"machine", "health", "--format", "json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "machine health: неизвестный флаг --format (см. --help)\n");
  r = Qvl({"machine", "health", "-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("qvl machine health: нагрузка", 0), 0u);
}

}  // namespace

namespace {

// Standard output as a pipe that another program made non-blocking (the
// flag lives on the pipe, shared by everyone who holds it), read slowly:
// a piece is taken only once the pipe is full. The answer arrives whole,
// as it does on an ordinary pipe, and the command succeeds.
TEST_F(QvlEntry, ANonBlockingOutputReadSlowlyGetsTheWholeAnswer) {
  const std::vector<std::string> words = {"commands", "--format", "json"};
  auto want = Qvl(words);
  ASSERT_EQ(want.exit_code, 0) << want.err;
  ASSERT_GT(want.out.size(), size_t{16} << 10);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  qvl::base::Fd r(p[0]), w(p[1]);
  ASSERT_EQ(::fcntl(w.get(), F_SETFL, O_NONBLOCK), 0);
  const int cap = ::fcntl(w.get(), F_SETPIPE_SZ, 4096);
  ASSERT_GT(cap, 0);
  std::atomic<bool> ended{false};
  std::string got;
  std::jthread reader([&] {
    for (;;) {
      int queued = 0;
      (void)qvl::testutil::Eventually(
          [&] { return ended.load() || (::ioctl(r.get(), FIONREAD, &queued) == 0 && queued >= cap); });
      char buf[4096];
      const ssize_t n = ::read(r.get(), buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  qvl::proc::Command cmd;
  cmd.argv = {"/bin/bash", "-c", R"("$0" "$@" >&3 3>&-)", qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl"};
  cmd.argv.insert(cmd.argv.end(), words.begin(), words.end());
  cmd.env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin"};
  cmd.extra_fds = {w.get()};
  cmd.timeout = std::chrono::seconds(60);
  auto slow = qvl::e2e::RunOrFail(cmd);
  w.Reset();
  ended = true;
  reader.join();
  EXPECT_EQ(slow.exit_code, 0) << slow.err;
  EXPECT_EQ(slow.err, "");
  EXPECT_EQ(got.size(), want.out.size());
  EXPECT_TRUE(got == want.out);
}

}  // namespace
