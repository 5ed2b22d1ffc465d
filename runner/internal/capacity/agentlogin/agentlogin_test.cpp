#include "runner/internal/capacity/agentlogin/agentlogin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::agentlogin {
namespace {

TEST(LoginTap, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

using testutil::Eventually;

// A sign-in program: records each start's arguments and environment in
// <dir>/starts, then runs `body` (sh).
std::string script(const testutil::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.sub(name);
  const std::string text = "#!/bin/sh\n"
                           "d='" + dir.path() + "'\n"
                           "echo \"$*\" >> \"$d/starts\"\n"
                           "env > \"$d/env.$$\"\n" +
                           body + "\n";
  EXPECT_TRUE(base::WriteFileAtomic(path, text, 0755).has_value());
  return path;
}

accounts::ProviderAccount account(std::string id, std::string provider, std::string home) {
  accounts::ProviderAccount a;
  a.ID = std::move(id);
  a.Provider = std::move(provider);
  a.Home = std::move(home);
  return a;
}

int starts(const testutil::TempDir& dir) {
  auto data = base::ReadFile(dir.sub("starts"));
  if (!data) return 0;
  return static_cast<int>(base::Split(base::TrimSpace(*data), "\n").size());
}

// Waits in the script until the test creates `file`.
std::string waitFor(const std::string& file) {
  return "while [ ! -e \"$d/" + file + "\" ]; do sleep 0.02; done";
}

void touch(const testutil::TempDir& dir, const std::string& name) {
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub(name), "", 0644).has_value());
}

TEST(LoginTap, FindsTheFirstAddressAndCodeEvenOneByteAtATime) {
  std::vector<std::pair<std::string, std::string>> told;
  loginTap tap([&](const std::string& u, const std::string& c) { told.emplace_back(u, c); });
  const std::string out =
      "Enter the code WXYZ-12345 at\n\x1b[94mhttps://auth.example.com/device?x=1\x1b[0m\n"
      "or https://other.example.com/ then ABCD-9999 here\n";
  for (char c : out) (void)tap.Write(std::string_view(&c, 1));
  EXPECT_EQ(tap.url(), "https://auth.example.com/device?x=1");
  EXPECT_EQ(tap.code(), "WXYZ-12345");
  // The code came first: it is told together with the first address, once.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::make_pair(std::string("https://auth.example.com/device?x=1"), std::string("WXYZ-12345")));
}

TEST(LoginTap, CodesMustBeWholeWordsAndTheTailIsBounded) {
  loginTap tap(nullptr);
  (void)tap.Write("xABCD-1234 ABCD-123456 ");
  EXPECT_EQ(tap.code(), "");
  (void)tap.Write("  QRST-5678.\n");
  EXPECT_EQ(tap.code(), "QRST-5678");
  std::string big(5000, 'e');
  big.back() = 'Z';
  (void)tap.Write(big + "\n\n  ");
  EXPECT_EQ(tap.failureText(), big.substr(big.size() - kLastErrorBytes));
  // Megabytes of output keep memory bounded and still end in the tail.
  for (int i = 0; i < 200; ++i) (void)tap.Write(std::string(64 << 10, 'a'));
  (void)tap.Write("the last words");
  EXPECT_TRUE(tap.failureText().ends_with("the last words"));
  EXPECT_EQ(tap.failureText().size(), kLastErrorBytes);
}

TEST(LoginTap, TheFailureTextHidesTokensAndShowsControls) {
  loginTap tap(nullptr);
  (void)tap.Write("refused sk-ant-oat01-abcdefghijklmnop\n\x1b]0;owned\x07\x1b[2J done\n");
  EXPECT_EQ(tap.failureText(), "refused \xC2\xABhidden\xC2\xBB\n\\e]0;owned\\x07\\e[2J done");
  // A cut that falls inside a character starts after it.
  loginTap wide(nullptr);
  std::string text = "\xC3\xA9" + std::string(kLastErrorBytes - 1, 'x');
  (void)wide.Write(text);
  EXPECT_EQ(wide.failureText(), std::string(kLastErrorBytes - 1, 'x'));
}

struct Fixture : ::testing::Test {
  testutil::TempDir dir{"agentlogin-"};
  std::atomic<int> forgets{0};
  std::atomic<int> quotaForgets{0};
  std::unique_ptr<AgentManager> mgr;

  void make(agentprobe::AgentBinaries bins, std::string terminal = "x-terminal-emulator") {
    mgr = std::make_unique<AgentManager>(std::move(bins), Options{.forget = [this] { ++forgets; },
                                                                  .forgetQuotas = [this] { ++quotaForgets; },
                                                                  .terminal = std::move(terminal)});
  }
  bool ended(std::string_view key) {
    return Eventually([&] { return !mgr->AccountState(key).LoginInProgress; });
  }
};

TEST_F(Fixture, ShowsTheCodeOnlyWithTheAddressAndClearsBothAtTheEnd) {
  const std::string codex = script(dir, "codex",
                                   "echo 'Your code: WXYZ-1234'\n" + waitFor("go") +
                                       "\necho 'Open https://auth.example.com/codex to sign in'\n" + waitFor("end"));
  make({.Codex = codex});
  ASSERT_TRUE(mgr->StartLogin("codex").has_value());
  EXPECT_TRUE(mgr->AccountState("codex").LoginInProgress);
  // A second start while it runs starts nothing new.
  ASSERT_TRUE(mgr->StartLogin("codex").has_value());
  ASSERT_TRUE(Eventually([&] { return starts(dir) == 1; }));
  // The code alone is not shown.
  ASSERT_TRUE(Eventually([&] { return base::Exists(dir.sub("starts")); }));
  EXPECT_EQ(mgr->AccountState("codex").LoginCode, "");
  touch(dir, "go");
  ASSERT_TRUE(Eventually([&] { return !mgr->AccountState("codex").LoginURL.empty(); }));
  AgentManagementStatus st = mgr->AccountState("codex");
  EXPECT_EQ(st.LoginURL, "https://auth.example.com/codex");
  EXPECT_EQ(st.LoginCode, "WXYZ-1234");
  EXPECT_EQ(base::Marshal(mgr->Status()["codex"]),
            R"({"loginInProgress":true,"loginUrl":"https://auth.example.com/codex","loginCode":"WXYZ-1234"})");
  touch(dir, "end");
  ASSERT_TRUE(ended("codex"));
  EXPECT_EQ(mgr->AccountState("codex"), AgentManagementStatus{});
  EXPECT_EQ(starts(dir), 1);
  EXPECT_EQ(starts(dir), 1);
  ASSERT_TRUE(Eventually([&] { return forgets.load() == 1; }));
  EXPECT_EQ(quotaForgets.load(), 0);
  // An ended sign-in starts again.
  ASSERT_TRUE(mgr->StartLogin("codex").has_value());
  ASSERT_TRUE(Eventually([&] { return starts(dir) == 2; }));
  touch(dir, "go");
  mgr->Close();
}

TEST_F(Fixture, AFailureKeepsTheTailOfItsOutputOrTheExitStatus) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string long_out = std::string(4999, 'x') + "Y";
  const Case cases[] = {
      {"printf '%s\\n\\n' '" + long_out + "' >&2; exit 1", long_out.substr(long_out.size() - 1200)},
      {"exit 3", "exit status 3"},
      {"echo '  sign-in refused  '; exit 1", "sign-in refused"},
  };
  for (const auto& c : cases) {
    testutil::TempDir d("agentlogin-fail-");
    make({.Grok = script(d, "grok", c.body)});
    ASSERT_TRUE(mgr->StartLogin("grok").has_value());
    ASSERT_TRUE(ended("grok"));
    AgentManagementStatus st = mgr->AccountState("grok");
    EXPECT_EQ(st.LastError, c.want) << c.body;
    EXPECT_EQ(st.LoginURL, "");
    mgr.reset();
  }
}

TEST_F(Fixture, AnAccountSignsInInItsOwnHomeWithTheStrippedEnvironment) {
  testutil::ScopedEnv env("TERMINAL_TOKEN", "runner-secret");
  const std::string claude = script(dir, "claude", "echo \"$CLAUDE_CONFIG_DIR\" > \"$d/home\"");
  make({.Claude = claude});
  const accounts::ProviderAccount acct = account("claude-work", "claude", dir.sub("work"));
  ASSERT_TRUE(mgr->StartAccountLogin(acct).has_value());
  ASSERT_TRUE(ended("claude-work"));
  EXPECT_EQ(base::TrimSpace(base::ReadFile(dir.sub("home")).value_or("")), dir.sub("work"));
  EXPECT_EQ(base::TrimSpace(base::ReadFile(dir.sub("starts")).value_or("")), "auth login --claudeai");
  // The runner's own credentials never reach a sign-in.
  bool leaked = false;
  const auto entries = base::ReadDir(dir.path());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    if (e.name.starts_with("env.")) leaked |= base::ReadFile(dir.sub(e.name))->find("runner-secret") != std::string::npos;
  }
  EXPECT_FALSE(leaked);
  ASSERT_TRUE(Eventually([&] { return quotaForgets.load() == 1 && forgets.load() == 1; }));
  // The account's state is its own; the status shows the four programs.
  const base::Json status = mgr->Status();
  ASSERT_EQ(status.size(), 4u);
  for (const char* k : {"claude", "codex", "gemini", "grok"}) EXPECT_EQ(base::Marshal(status[k]), R"({"loginInProgress":false})");
}

TEST_F(Fixture, RefusalsComeBeforeAnythingStarts) {
  make({.Codex = dir.sub("missing/codex")});
  struct Case {
    accounts::ProviderAccount acct;
    std::string want;
  };
  const Case cases[] = {
      {account("grok-a", "grok", dir.sub("g")), "grok has no verified per-account sign-in"},
      {account("claude", "claude", ""), "the login of this machine is managed by the CLI itself, not through a profile"},
      {account("codex-a", "codex", dir.sub("c")), "codex CLI is not installed"},
  };
  for (const auto& c : cases) {
    auto r = mgr->StartAccountLogin(c.acct);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(mgr->AccountState(c.acct.ID), AgentManagementStatus{});
  }
  auto r = mgr->StartLogin("cursor");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unknown provider \"cursor\"");
  EXPECT_EQ(mgr->StartLogin("claude").error().Message(), "claude CLI is not installed");
}

TEST_F(Fixture, CloseKillsARunningSignIn) {
  make({.Codex = script(dir, "codex", "echo 'open https://auth.example.com/x'; sleep 600 & wait")});
  ASSERT_TRUE(mgr->StartLogin("codex").has_value());
  ASSERT_TRUE(Eventually([&] { return !mgr->AccountState("codex").LoginURL.empty(); }));
  mgr->Close();
  AgentManagementStatus st = mgr->AccountState("codex");
  EXPECT_FALSE(st.LoginInProgress);
  EXPECT_EQ(st.LastError, "open https://auth.example.com/x");
  EXPECT_EQ(st.LoginURL, "");
  EXPECT_FALSE(mgr->StartLogin("codex").has_value());
}

TEST_F(Fixture, LogoutRunsTheProgramOrRefuses) {
  make({.Claude = script(dir, "claude", "echo 'not signed in' >&2; exit 2"),
        .Codex = script(dir, "codex", "echo bye"),
        .GoogleAI = script(dir, "agy", ""),
        .Grok = script(dir, "grok", "printf 'bad key sk-ant-api03-abcdefghijkl\\033[2J\\n' >&2; exit 1")});
  EXPECT_TRUE(mgr->Logout(Context::Background(), "codex").has_value());
  auto r = mgr->Logout(Context::Background(), "claude");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "claude logout: not signed in");
  EXPECT_EQ(mgr->Logout(Context::Background(), "gemini").error().Message(),
            "Google sign-out is managed inside Antigravity CLI with /logout");
  // What the program said reaches the person's apps masked and visible.
  EXPECT_EQ(mgr->Logout(Context::Background(), "grok").error().Message(),
            "grok logout: bad key \xC2\xABhidden\xC2\xBB\\e[2J");
  EXPECT_EQ(base::TrimSpace(base::ReadFile(dir.sub("starts")).value_or("")), "logout\nauth logout\nlogout");
  make({});
  EXPECT_EQ(mgr->Logout(Context::Background(), "grok").error().Message(), "grok CLI is not installed");
}

TEST_F(Fixture, GoogleSignInOpensATerminalWindowOnlyUnderADisplay) {
  const std::string agy = script(dir, "agy", "");
  const std::string term = script(dir, "term", "echo \"$*\" > \"$d/window\"; sleep 600 & wait");
  testutil::ScopedEnv env;
  env.Unset("DISPLAY");
  env.Unset("WAYLAND_DISPLAY");
  make({.GoogleAI = agy}, term);
  auto r = mgr->StartLogin("gemini");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("open gemini login: no display")) << r.error().Message();
  EXPECT_FALSE(base::Exists(dir.sub("window")));

  env.Set("DISPLAY", ":99");
  ASSERT_TRUE(mgr->StartLogin("gemini").has_value());
  EXPECT_EQ(base::TrimSpace(base::ReadFile(dir.sub("window")).value_or("")), "-e " + agy);
  EXPECT_EQ(mgr->AccountState("gemini"), AgentManagementStatus{});
  mgr->Close();

  const std::string broken = script(dir, "broken", "echo 'cannot open display' >&2; exit 1");
  make({.GoogleAI = agy}, broken);
  r = mgr->StartLogin("gemini");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open gemini login: cannot open display");

  make({.GoogleAI = dir.sub("none")});
  EXPECT_EQ(mgr->StartLogin("gemini").error().Message(),
            "Antigravity CLI is not installed; install it from https://antigravity.google/cli");
}

}  // namespace
}  // namespace qvl::agentlogin
