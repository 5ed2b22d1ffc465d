#include "runner/internal/night/nightshift/brains.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::nightshift {
namespace {

class NightBrains : public ::testing::Test {
 protected:
  // A small program in the test's folder, run through the real runner.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.sub(name);
    EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, 0755));
    return path;
  }
  testutil::TempDir dir_{"night-brains-"};
  Context ctx_;
};

TEST_F(NightBrains, AskRunsTheProgramWithThePromptInTheContextsFolder) {
  const std::string bin = Script("claude", "printf '%s|' \"$@\"; printf 'in=%s pwd=%s\\n' \"$(cat)\" \"$(pwd)\"\n");
  testutil::TempDir work{"night-work-"};
  const Context in_tree = WithValue(ctx_, std::string(kDirKey), work.path());
  auto reply = ClaudeCLIHands(bin, "")(in_tree, "the prompt");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "-p|--output-format|text|--permission-mode|acceptEdits|in=the prompt pwd=" + work.path());
  reply = ClaudeCLIHands(bin, "opus")(in_tree, "x");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("-p|--model|opus|--output-format|")) << *reply;
  reply = CodexCLI(bin)(ctx_, "y");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("exec|--sandbox|read-only|-|in=y")) << *reply;
}

TEST_F(NightBrains, FailingProgramsErrorEndsWithTheirStderrTail) {
  const std::string loud = Script("loud", "head -c 600 /dev/zero | tr '\\0' a >&2; head -c 400 /dev/zero | tr '\\0' b >&2; exit 3\n");
  auto r = CLIAsk(loud, {})(ctx_, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), loud + ": exit status 3: " + std::string(400, 'b'));
  const std::string quiet = Script("quiet", "exit 1\n");
  r = CLIAsk(quiet, {})(ctx_, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), quiet + ": exit status 1");
  const std::string invalid = Script("invalid", "printf 'bad \\377 byte' >&2; exit 2\n");
  r = CLIAsk(invalid, {})(ctx_, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), invalid + ": exit status 2: bad \uFFFD byte");
  EXPECT_EQ(StderrTail("  \n x \n"), "x");
}

TEST_F(NightBrains, ProbesAndAvailableKeepOnlyWorkingBrainsInOrder) {
  const std::string signed_out = Script("claude-out", "echo '{\"loggedIn\": false}'\n");
  const std::string signed_in = Script("claude-in", "echo '{\"loggedIn\": true, \"x\": 1}'\n");
  const std::string garbage = Script("claude-garbage", "echo 'logged in'\n");
  const std::string codex = Script("codex", "[ \"$1\" = --version ] && echo codex 1.0\n");
  EXPECT_FALSE(DefaultProbe(signed_out, codex, "").claude(ctx_));
  EXPECT_FALSE(DefaultProbe(garbage, codex, "").claude(ctx_));
  EXPECT_TRUE(DefaultProbe(signed_in, codex, "").claude(ctx_));
  EXPECT_TRUE(DefaultProbe(signed_in, codex, "").codex(ctx_));
  EXPECT_FALSE(DefaultProbe(signed_in, dir_.sub("missing"), "").codex(ctx_));
  EXPECT_FALSE(DefaultProbe(signed_in, codex, "").local(ctx_));
  EXPECT_FALSE(DefaultProbe(signed_in, codex, "http://127.0.0.1:1/").local(ctx_));

  const std::vector<Brain> all = {{"claude", "claude", nullptr}, {"odd", "other", nullptr}, {"codex", "codex", nullptr},
                                  {"local", "local", nullptr}};
  auto names = [](const std::vector<Brain>& bs) {
    std::vector<std::string> n;
    for (const auto& b : bs) n.push_back(b.Name);
    return n;
  };
  const auto none = DefaultProbe(signed_out, dir_.sub("missing"), "");
  EXPECT_EQ(names(Available(ctx_, none.claude, none.codex, none.local, all)), std::vector<std::string>{"odd"});
  const auto some = DefaultProbe(signed_in, codex, "");
  EXPECT_EQ(names(Available(ctx_, some.claude, some.codex, some.local, all)),
            (std::vector<std::string>{"claude", "odd", "codex"}));
  EXPECT_EQ(names(Available(ctx_, nullptr, some.codex, nullptr, all)), (std::vector<std::string>{"odd", "codex"}));
}

}  // namespace
}  // namespace qvl::nightshift
