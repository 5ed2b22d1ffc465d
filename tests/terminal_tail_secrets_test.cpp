// What an agent reads of a real bash tab through `qvl mcp serve`'s
// terminals_tail, however narrow the screen: a token typed past the
// screen's edge is hidden whole (no piece of it on the next row), the
// lines typed read as typed, and a plain output line after a line that
// ends in a secret-sounding word is shown as it is.
#include <gtest/gtest.h>

#include "platform/proc/proc.hpp"
#include "tests/terminals_support.hpp"

namespace qvl {
namespace {

using namespace termtest;

constexpr std::string_view kSecret = "0123456789abcdefghijABCDEFGHIJklmnopqrst";

// The text terminals_tail gives an agent for session `sid`, asked of the
// built qvl in the workspace `dir`.
std::string agentTail(const Runner& r, const std::string& dir, const std::string& sid) {
  proc::Command cmd;
  cmd.argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl", "mcp", "serve"};
  cmd.dir = dir;
  std::vector<std::string> env = e2e::BaseEnv(r.home.path());
  env.push_back("QUORVEL_RUNNER_URL=" + r.proc->Base());
  env.push_back(std::string("TERMINAL_TOKEN=") + kToken);
  cmd.env = env;
  cmd.stdin_data = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"terminals_tail","arguments":{"sid":")" +
                   sid + "\"}}}\n";
  cmd.timeout = std::chrono::seconds(60);
  auto out = proc::Run(Context::Background(), cmd);
  EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error().Message());
  if (!out) return "";
  auto reply = base::Unmarshal(base::TrimSpace(out->out));
  EXPECT_TRUE(reply) << out->out;
  return reply ? (*reply)["result"]["content"][0]["text"].as_string() : "";
}

bool hasLine(const std::string& text, std::string_view line) {
  for (const auto& l : base::Split(text, "\n")) {
    if (base::TrimSpace(l) == line) return true;
  }
  return false;
}

TEST(TerminalTail, ASecretTypedPastTheEdgeIsHiddenWholeAndPlainLinesStay) {
  Runner r(false, {"SHELL=/bin/bash"});
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string dir = r.workspaces + "/w1";
  e2e::Git(dir, {"init", "-q"});
  const std::string typed = "export GH_TOKEN=ghp_" + std::string(kSecret);
  struct Case {
    int cols;
    bool by_key;  // typed one key at a time, or pasted as one piece
  };
  // Widths that put the screen's edge inside the name, right after it, in
  // the token, and past it; bash wraps a typed line differently from a
  // pasted one.
  const std::vector<Case> cases = {{24, false}, {24, true}, {30, false}, {33, false}, {33, true}, {40, false},
                                   {40, true},  {57, false}};
  for (const auto& c : cases) {
    const std::string name = "cols " + std::to_string(c.cols) + (c.by_key ? " typed" : " pasted");
    auto ws = r.Dial("/workspaces/w1/term?cmd=shell&hello=1&wheel=1");
    ASSERT_TRUE(ws) << name;
    auto hello = ws->Read();
    ASSERT_TRUE(hello) << name;
    const std::string sid = (*base::Unmarshal(hello->data))["sid"].as_string();
    ASSERT_TRUE(ws->Write("{\"cols\":" + std::to_string(c.cols) + ",\"rows\":24}", false)) << name;
    ASSERT_TRUE(ws->Write("PS1='wrap# '; echo ready$((1+1))\r", true)) << name;
    // Typing starts once the new prompt stands: keys that come before it
    // are echoed by the terminal ahead of the prompt, not by the line editor.
    std::string seen;
    while (seen.find("wrap# ", std::min(seen.size(), seen.find("ready2"))) == std::string::npos) {
      auto m = ws->Read();
      ASSERT_TRUE(m) << name << ": no prompt after ready2:\n" << seen;
      if (m->binary) seen += m->data;
    }
    if (c.by_key) {
      for (char k : typed) {
        ASSERT_TRUE(ws->Write(std::string(1, k), true)) << name;
        ASSERT_TRUE(ReadWebSocketUntil(*ws, std::string(1, k))) << name << ": no echo of " << k;
      }
      ASSERT_TRUE(ws->Write("\r", true)) << name;
    } else {
      ASSERT_TRUE(ws->Write(typed + "\r", true)) << name;
    }
    ASSERT_TRUE(ws->Write("echo AUDIT_$((6*7))\r", true)) << name;
    ASSERT_TRUE(ReadWebSocketUntil(*ws, "AUDIT_42\r\n")) << name;
    ASSERT_TRUE(ws->Write("printf 'the password\\nAUDIT_%s\\n' $((6*7+1))\r", true)) << name;
    ASSERT_TRUE(ReadWebSocketUntil(*ws, "AUDIT_43\r\n")) << name;

    std::string text;
    for (int attempt = 0; attempt < 80 && !hasLine(text, "AUDIT_43"); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(100ms);
      text = agentTail(r, dir, sid);
    }
    ASSERT_TRUE(hasLine(text, "AUDIT_43")) << name << ":\n" << text;
    for (size_t at = 0; at + 6 <= kSecret.size(); ++at) {
      EXPECT_EQ(text.find(kSecret.substr(at, 6)), std::string::npos)
          << name << ": a piece of the token reached the agent:\n" << text;
    }
    EXPECT_TRUE(hasLine(text, "wrap# export GH_TOKEN=«hidden»")) << name << ":\n" << text;
    EXPECT_TRUE(hasLine(text, "wrap# echo AUDIT_$((6*7))")) << name << ":\n" << text;
    EXPECT_TRUE(hasLine(text, "AUDIT_42")) << name << ":\n" << text;
    EXPECT_TRUE(hasLine(text, "the password")) << name << ":\n" << text;
    (void)r.Do("DELETE", "/workspaces/w1/terms/" + sid);
  }
}

}  // namespace
}  // namespace qvl
