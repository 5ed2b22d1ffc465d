// The agent programs' sign-in and sign-out through the built runner, with
// the stand-in agent program under each program's name: a sign-in that
// prints a code and then an address shows both while it runs, a failed one
// its output's tail; an account's sign-in runs in its own home; a
// signed-in program is not started again; shutdown kills the sign-ins.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "signin-token";

using Reply = e2e::JsonReply;

Reply call(const e2e::RunnerProcess& runner, std::string method, std::string path, std::string body = "") {
  return e2e::ReplyOf(e2e::Call(runner, kToken, std::move(method), std::move(path), std::move(body)));
}

// Asks `done` until it holds, about thirty seconds at most.
template <class F>
bool until(F&& done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int countCalls(const std::string& log, const std::vector<std::string>& args) {
  int n = 0;
  for (const auto& c : fakeagent::Calls(log)) n += c.args == args ? 1 : 0;
  return n;
}

TEST(RunnerSignIn, SignInsShowTheirAddressFailuresAndEndWithTheRunner) {
  testutil::TempDir home{"signin-e2e"};
  const std::string bin = home.sub("bin");
  const std::string claude = fakeagent::Install(bin, "claude");
  const std::string codex = fakeagent::Install(bin, "codex");
  // The Antigravity program answers nothing but failure.
  const std::string agy = base::Join(bin, "agy");
  ASSERT_TRUE(base::WriteFileAtomic(agy, "#!/bin/sh\nexit 1\n", 0755));
  const std::string log = home.sub("calls");
  const std::string replay = home.sub("replay");
  ASSERT_TRUE(base::WriteFileAtomic(replay, "Your one-time code is WXYZ-4821\nThen open https://auth.example.com/device in a browser\n"));
  // No program is signed in: "codex login status" is refused and every
  // other command exits 1; "codex login" waits after its output.
  auto box = std::make_unique<e2e::RunnerProcess>(e2e::WithoutMachineAgents(
      home, kToken,
      {"CLAUDE_BIN=" + claude, "CODEX_BIN=" + codex, "ANTIGRAVITY_BIN=" + agy, "FAKE_AGENT_REPLAY=" + replay,
       "FAKE_AGENT_LOG=" + log, "FAKE_AGENT_REJECT=status", "FAKE_AGENT_EXIT=1", "FAKE_AGENT_SLEEP=600", "DISPLAY=",
       "WAYLAND_DISPLAY="}));
  const e2e::RunnerProcess& runner = *box;
  ASSERT_TRUE(runner.WaitHealthy());

  // Codex: the code and the address show while the sign-in runs.
  Reply started = call(runner, "POST", "/companion/providers/codex/login");
  ASSERT_EQ(started.status, 202) << base::Marshal(started.body);
  EXPECT_EQ(started.body["status"], "login_started");
  base::Json codex_state;
  ASSERT_TRUE(until([&] {
    Reply st = call(runner, "GET", "/companion/status");
    codex_state = st.body["management"]["codex"];
    return st.status == 200 && codex_state.find("loginUrl") != nullptr;
  })) << base::Marshal(codex_state);
  EXPECT_EQ(base::Marshal(codex_state),
            R"({"loginInProgress":true,"loginUrl":"https://auth.example.com/device","loginCode":"WXYZ-4821"})");
  Reply status = call(runner, "GET", "/companion/status");
  EXPECT_EQ(status.body["ok"], true);
  EXPECT_EQ(status.body["localAgent"], false);
  EXPECT_TRUE(status.body["agents"].is_object());
  EXPECT_TRUE(status.body["agentsAgeMs"].is_number());
  // Asking again changes nothing: one "codex login" runs.
  EXPECT_EQ(call(runner, "POST", "/companion/providers/codex/login").status, 202);
  EXPECT_EQ(countCalls(log, {"login"}), 1);

  // Claude: the sign-in fails and leaves its output's tail; the probes are
  // asked again after it.
  const int probes_before = countCalls(log, {"auth", "status", "--json"});
  ASSERT_EQ(call(runner, "POST", "/companion/providers/claude/login").status, 202);
  base::Json claude_state;
  ASSERT_TRUE(until([&] {
    claude_state = call(runner, "GET", "/companion/status").body["management"]["claude"];
    return claude_state.find("lastError") != nullptr;
  })) << base::Marshal(claude_state);
  EXPECT_EQ(base::Marshal(claude_state),
            R"({"loginInProgress":false,"lastError":"Your one-time code is WXYZ-4821\nThen open https://auth.example.com/device in a browser"})");
  EXPECT_TRUE(until([&] {
    (void)call(runner, "GET", "/companion/status");
    return countCalls(log, {"auth", "status", "--json"}) >= probes_before + 2;
  }));

  // A stored Claude account signs in in its own home.
  Reply added = call(runner, "POST", "/companion/accounts", R"({"provider":"claude","label":"Work","mode":"new"})");
  ASSERT_EQ(added.status, 202) << base::Marshal(added.body);
  ASSERT_TRUE(until([&] { return countCalls(log, {"auth", "login", "--claudeai"}) == 2; }));
  std::string account_home;
  for (const auto& c : fakeagent::Calls(log)) {
    if (c.args == std::vector<std::string>{"auth", "login", "--claudeai"}) account_home = c.Env("CLAUDE_CONFIG_DIR");
  }
  EXPECT_EQ(account_home, home.sub(".quorvel/accounts/claude/work"));
  base::Json view;
  ASSERT_TRUE(until([&] {
    view = call(runner, "GET", "/companion/accounts").body["accounts"][0];
    return view.find("lastError") != nullptr;
  })) << base::Marshal(view);
  EXPECT_EQ(view["id"], "claude-work");
  // The account's state is not among the programs'.
  EXPECT_EQ(call(runner, "GET", "/companion/status").body["management"].size(), 4u);

  // The Google sign-in has no window to open here.
  Reply google = call(runner, "POST", "/companion/providers/gemini/login");
  EXPECT_EQ(google.status, 409);
  EXPECT_EQ(google.body["error"], "provider_login_failed");
  EXPECT_TRUE(google.body["message"].as_string().starts_with("open gemini login: no display")) << base::Marshal(google.body);
  Reply unknown = call(runner, "POST", "/companion/providers/cursor/login");
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.body["message"], "unknown provider \"cursor\"");

  // Sign-out runs the program's own command and reports its failure.
  Reply out = call(runner, "POST", "/companion/providers/claude/logout");
  EXPECT_EQ(out.status, 409);
  EXPECT_EQ(out.body["error"], "provider_logout_failed");
  EXPECT_EQ(out.body["message"],
            "claude logout: Your one-time code is WXYZ-4821\nThen open https://auth.example.com/device in a browser");
  EXPECT_EQ(countCalls(log, {"auth", "logout"}), 1);
  EXPECT_EQ(call(runner, "POST", "/companion/providers/gemini/logout").body["message"],
            "Google sign-out is managed inside Antigravity CLI with /logout");

  // Shutdown kills the sign-in still running, and what it started.
  pid_t waiting = 0;
  for (const auto& c : fakeagent::Calls(log)) {
    if (c.args == std::vector<std::string>{"login"}) {
      waiting = static_cast<pid_t>(std::stol(base::TrimSpace(base::ReadFile(base::Join(c.dir, "child")).value_or("0"))));
    }
  }
  ASSERT_GT(waiting, 0);
  EXPECT_EQ(::kill(waiting, 0), 0);
  box.reset();
  EXPECT_TRUE(until([&] { return ::kill(waiting, 0) != 0; }));
}

TEST(RunnerSignIn, ASignedInProgramIsNotStartedAgain) {
  testutil::TempDir home{"signin-e2e-done"};
  const std::string codex = fakeagent::Install(home.sub("bin"), "codex");
  const std::string log = home.sub("calls");
  e2e::RunnerProcess runner(e2e::WithoutMachineAgents(home, kToken, {"CODEX_BIN=" + codex, "FAKE_AGENT_LOG=" + log}));
  ASSERT_TRUE(runner.WaitHealthy());
  Reply r = call(runner, "POST", "/companion/providers/codex/login");
  EXPECT_EQ(r.status, 200) << base::Marshal(r.body);
  EXPECT_EQ(r.body["status"], "already_authenticated");
  EXPECT_EQ(countCalls(log, {"login"}), 0);
  EXPECT_EQ(call(runner, "POST", "/companion/providers/claude/login").body["message"], "claude CLI is not installed");
  // Signing out succeeds with the program's own command.
  Reply out = call(runner, "POST", "/companion/providers/codex/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body["status"], "signed_out");
  EXPECT_EQ(countCalls(log, {"logout"}), 1);
}

}  // namespace
}  // namespace qvl
