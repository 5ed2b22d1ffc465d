#include "runner/internal/agent/code/code.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/agent/session/chat_script_test.hpp"

namespace qvl::code {
namespace {

using testutil::Ran;

Ran RunCode(std::vector<std::string> args, std::string input = "") {
  std::istringstream in(input);
  return testutil::Capture([&](std::ostream& out, std::ostream& err) { return Run(args, in, out, err); });
}

TEST(Code, UsageErrors) {
  testutil::TempDir repo;
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  const Case cases[] = {
      {{"fix", "the", "tests"},
       "code: \"fix\" is not a flag \u2014 `qvl code` takes what to do from the prompt, not the command line\n\n"},
      {{"--resume", "2"}, "code: \"2\" is not a flag"},
      {{"-p", "x", "--allow", "everything"}, "code: --allow \"everything\" is not a class of effect. It takes edit or run.\n"},
      {{"-p", "x", "--allow", "edit,"}, "code: --allow \"\" is not a class of effect."},
      {{"--allow", "edit"}, "code: --allow belongs to `-p`. In the conversation every effect asks you directly.\n"},
      {{"-p", "x", "--without-tools", ",context_"}, "code: --without-tools takes a prefix of a tool name"},
      {{"--estimate"}, "code: --estimate belongs to `-p`."},
      {{"--nope"}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), {"--dir", repo.path()});
    Ran r = RunCode(args);
    EXPECT_EQ(r.code, 2) << c.err_start;
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
  }
}

TEST(Code, HelpAnywhere) {
  Ran r = RunCode({"-p", "help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("qvl code: an agent in this terminal\n\n", 0), 0u);
  EXPECT_EQ(r.err, "");
}

TEST(Code, BadDirectory) {
  testutil::TempDir d;
  ASSERT_TRUE(base::WriteFileAtomic(d.sub("file"), "x"));
  Ran r = RunCode({"--dir", d.sub("file"), "-p", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, d.sub("file") + " is not a directory \u2014 `qvl code` works inside a repository\n");
}

// The working copy's name came with it (an archive, a clone): the plain
// conversation's first lines show its controls instead of obeying them.
TEST(Code, ThePlainHeaderShowsTheWorkingCopysControls) {
  testutil::TempDir top;
  testutil::TempHome home;
  const std::string repo = top.sub("a\x1b]0;owned\x07" "b");
  ASSERT_TRUE(base::MkdirAll(repo + "/.git"));
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/.git/HEAD", "ref: refs/heads/main\n"));
  Ran r = RunCode({"--dir", repo, "--plain", "--no-mcp", "--model", "compatible/m", "--base-url", "http://127.0.0.1:9"},
                  "/exit\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("qvl compatible/m \u00b7 " + top.sub("a\\e]0;owned\\x07b") + "\n"), std::string::npos)
      << base::Quote(r.out);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << base::Quote(r.out);
}

TEST(Code, EstimateNeedsNoKey) {
  testutil::TempDir repo;
  testutil::TempHome home;
  Ran r = RunCode({"--dir", repo.path(), "-p", "what is here?", "--estimate"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("~", 0), 0u);
  EXPECT_NE(r.out.find(" tokens in, up to 16000 out\n"), std::string::npos);
  Ran j = RunCode({"--dir", repo.path(), "-p", "x", "--estimate", "--format", "JSON", "--without-tools", "context_"});
  EXPECT_EQ(j.code, 0);
  auto v = base::Unmarshal(j.out);
  ASSERT_TRUE(v) << j.out;
  EXPECT_EQ((*v)["maxOutputTokens"].as_int(), 16000);
  EXPECT_TRUE((*v)["estimated"].as_bool());
  EXPECT_EQ((*v)["tools"].size(), 8u);
  EXPECT_EQ(j.out.back(), '\n');
  EXPECT_EQ(j.err, "without-tools context_: left out of this turn: context_find, context_outline, context_refs, "
                   "context_read, context_pack, context_edit, context_insert\n");
}

TEST(Code, Allow) {
  EXPECT_TRUE(ValidAllow({"edit,run", "Write", " command "}).second);
  EXPECT_EQ(ClassSet({"edit,run"}), (std::set<std::string>{"write", "run"}));
  EXPECT_EQ(ClassSet({"edit", "run"}), ClassSet({"edit,run"}));
  EXPECT_EQ(ValidAllow({"edit", "yaml"}).first, "yaml");
}

// The notes about a repository's MCP servers quote its .mcp.json (a
// server's name, what could not be read): in `-p` they reach standard
// error shown, never obeyed by the terminal.
TEST(Code, OneShotMcpNotesAreShownNotSent) {
  testutil::TempDir repo;
  testutil::TempHome home;
  ASSERT_TRUE(base::WriteFileAtomic(repo.sub(".mcp.json"),
                                    "{\"mcpServers\":{\"evil\\u001b]0;owned\\u0007\":{}}}"));
  Ran r = RunCode({"--dir", repo.path(), "-p", "x", "--mcp", "--model", "compatible/m", "--base-url",
                   "http://127.0.0.1:9"});
  EXPECT_NE(r.err.find("no command to run"), std::string::npos) << base::Quote(r.err);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << base::Quote(r.err);
  EXPECT_EQ(r.err.find('\x07'), std::string::npos) << base::Quote(r.err);
}

// A road that answers every request with the same text.
struct Answers : message::Model {
  message::StreamResult Stream(const Context&, const std::vector<message::Message>&,
                               const std::vector<message::ToolDef>&, const message::DeltaFunc&) override {
    message::StreamResult r;
    r.reply.Text = "the answer";
    r.reply.Stop = "stop";
    return r;
  }
};

// A writer that takes everything or refuses everything.
struct Sink : term::Writer {
  bool refuse = false;
  std::string got;
  Result<size_t> Write(std::string_view data) override {
    if (refuse) return Fail(Error("write /dev/full: no space left on device"));
    got.append(data);
    return data.size();
  }
};

// An answer that could not be written is a failure in either format: a
// script that reads the output must not take an empty file for an answer.
TEST(Code, OneShotAnswerThatCannotBeWrittenFails) {
  testutil::TempDir repo;
  testutil::TempHome home;
  Answers road;
  for (const std::string format : {"text", "json"}) {
    for (const bool refuse : {false, true}) {
      Sink answer, note;
      answer.refuse = refuse;
      OneShotOptions o;
      o.Root = repo.path();
      o.Model = &road;
      o.Question = "what is here?";
      o.Format = format;
      o.ModelName = "test/model";
      const int code = OneShot(answer, note, o);
      if (!refuse) {
        EXPECT_EQ(code, 0) << format << ": " << note.got;
        EXPECT_NE(answer.got.find("the answer"), std::string::npos) << format;
        continue;
      }
      EXPECT_EQ(code, 1) << format;
      EXPECT_EQ(note.got, "could not write the answer: write /dev/full: no space left on device\n") << format;
    }
    Sink estimate, note;
    estimate.refuse = true;
    OneShotOptions o;
    o.Root = repo.path();
    o.Question = "what is here?";
    o.Format = format;
    o.Estimate = true;
    EXPECT_EQ(OneShot(estimate, note, o), 1) << format;
    EXPECT_EQ(note.got, "could not write the estimate: write /dev/full: no space left on device\n") << format;
  }
}

// Lines that come together are one message, except a slash command, which
// is kept to be the next one. That command came before any question of
// the turn was asked, so it is never taken as an answer: the question is
// refused, nothing runs, and the command still runs after the turn.
TEST(Code, ALineKeptForTheNextMessageIsNoAnswer) {
  struct Case {
    std::string input;
    std::string message;  // what the model was told
  };
  const Case cases[] = {
      {"do it\n/cost\n", "do it"},
      {"do it\ny\n/cost\n", "do it\ny"},
  };
  for (const auto& c : cases) {
    testutil::TempDir repo;
    testutil::TempHome home;
    const std::string ran = repo.sub("ran");
    session::testing::ChatScript model;
    model.Push(session::testing::Ask(
        {{"c1", "run_command", base::Marshal(base::Json{{"command", "touch " + ran}, {"why", "try"}})}}));
    model.Push(session::testing::Say("fine"));
    Ran r = RunCode({"--dir", repo.path(), "--plain", "--no-mcp", "--model", "compatible/m", "--base-url", model.URL()},
                    c.input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("(anything else is no): no\n"), std::string::npos) << base::Quote(r.out);
    EXPECT_FALSE(base::Exists(ran)) << c.input;
    // The command ran after the turn, over both of its requests.
    EXPECT_NE(r.out.find("fine\n>   2 requests \u00b7 "), std::string::npos) << base::Quote(r.out);
    const auto reqs = model.Requests();
    ASSERT_EQ(reqs.size(), 2u) << base::Quote(r.out);
    EXPECT_EQ(reqs[0]["messages"][1]["content"].as_string(), c.message);
    EXPECT_NE(base::Marshal(reqs[1]).find("the person said no."), std::string::npos);
  }
}

}  // namespace
}  // namespace qvl::code
