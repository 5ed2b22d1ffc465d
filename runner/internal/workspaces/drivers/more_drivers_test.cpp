// The Google, Grok and OpenCode drivers on the stand-in agent, their
// reducers, the prompt stamp and the sandbox's arguments and variables.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"

namespace qvl::drivers {
namespace {

using base::Json;

// Gives each test its own directory, call log and environment settings for running fake programs.
// The directory member must stay declared before the work path, whose initializer uses it.
struct NewDrivers : ::testing::Test {
  testutil::TempDir tmp{"more-drivers"};
  testutil::ScopedEnv env;
  std::string work = tmp.sub("work");
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(work, 0755));
    // lastCall reads this same path, so the two must change together.
    env.Set("FAKE_AGENT_LOG", tmp.sub("calls"));
    // A credential of the runner's own never reaches an agent program.
    env.Set("TERMINAL_TOKEN", "runner-secret");
  }
  // Sets what the fake programs print from now on, so it must come before the run it is meant for.
  // A second call overwrites the first text. A failed assertion in here leaves only this helper,
  // not the test that called it.
  void replay(std::string_view text) {
    ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("replay"), text, 0644));
    env.Set("FAKE_AGENT_REPLAY", tmp.sub("replay"));
  }
  // The log grows through a test, so this must be called right after the run being checked. With
  // an empty log it records a failure and returns an empty call, since back() on an empty vector
  // is undefined. The check is an EXPECT because ASSERT needs a function that returns void.
  fakeagent::Call lastCall() {
    auto calls = fakeagent::Calls(tmp.sub("calls"));
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? fakeagent::Call{} : calls.back();
  }
};

// Both programs are installed, and each case chooses by path: the real "agy" path runs
// Antigravity, while "none/agy" does not resolve and so falls through to Gemini.
TEST_F(NewDrivers, GoogleRunsAntigravityWhenInstalledElseGeminiWithItsArguments) {
  const std::string gemini = fakeagent::Install(tmp.sub("bin"), "gemini");
  const std::string agy = fakeagent::Install(tmp.sub("bin"), "agy");
  // The fences must be cut away for the answer to arrive under "outputs" as an object.
  replay("```json\n{\"done\":true}\n```\n");
  // The model is set for all four cases but is expected in the arguments of the Gemini chat alone.
  Context ctx = WithModel(Context::Background(), "gemini-3-pro");
  struct Case {
    std::string agy;
    bool chat;
    std::vector<std::string> args;
    std::string runner;
  } cases[] = {
      {agy, false, {"--print", "fix it", "--mode", "accept-edits"}, "google-antigravity"},
      {agy, true, {"--print", "fix it", "--mode", "plan", "--effort", "low", "--disable-slash-commands"},
       "google-antigravity-chat"},
      {tmp.sub("none/agy"), false, {"--prompt", "fix it", "--output-format", "text", "--approval-mode", "auto_edit"},
       "google-gemini-cli"},
      {tmp.sub("none/agy"), true,
       {"--prompt", "fix it", "--output-format", "text", "--approval-mode", "default", "--model", "gemini-3-pro"},
       "google-gemini-cli-chat"},
  };
  for (const auto& c : cases) {
    auto r = c.chat ? runGoogleChat(ctx, c.agy, gemini, work, "fix it", nullptr)
                    : runGoogle(ctx, c.agy, gemini, work, "fix it", nullptr);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)["runner"], c.runner);
    EXPECT_EQ((*r)["status"], "succeeded");
    EXPECT_EQ((*r)["outputs"], (Json{{"done", true}}));
    const auto call = lastCall();
    EXPECT_EQ(call.args, c.args) << c.runner;
    EXPECT_EQ(call.cwd, work);
    // SetUp put this variable in the test's own environment, so its absence here shows that it was
    // dropped on the way to the program.
    EXPECT_FALSE(call.Has("TERMINAL_TOKEN"));
  }
}

TEST_F(NewDrivers, AnInstructionThatLooksLikeAnOptionIsJoinedToItsFlag) {
  const std::string gemini = fakeagent::Install(tmp.sub("bin"), "gemini");
  const std::string grok = fakeagent::Install(tmp.sub("bin"), "grok");
  // One replay serves both programs. Grok reads it as an end event; for Google it is just the
  // printed answer, and only the arguments matter here.
  replay("{\"type\":\"end\",\"stopReason\":\"end_turn\"}\n");
  ASSERT_TRUE(runGoogle(Context::Background(), tmp.sub("none/agy"), gemini, work, "--yolo do it", nullptr));
  // The logged arguments do not include the program's name, so the first one is the joined flag
  // and prompt.
  EXPECT_EQ(lastCall().args.front(), "--prompt=--yolo do it");
  ASSERT_TRUE(runGrok(Context::Background(), grok, work, "--always-approve rm", nullptr));
  EXPECT_EQ(lastCall().args.front(), "--prompt=--always-approve rm");
  // The Antigravity form is checked on the argument builder directly, as this test installs no
  // such program.
  EXPECT_EQ(googleArgs(true, false, "-x", "")[0], "--print=-x");
}

TEST_F(NewDrivers, GoogleOutputAndAbnormalEnds) {
  const std::string gemini = fakeagent::Install(tmp.sub("bin"), "gemini");
  // Only a json fence is cut, so this answer must stay whole under "output", losing just its last
  // newline to trimming.
  replay("```yaml\na: 1\n```\n");
  // With exit code 3 the call still returns a result: the status and error tell of the failure,
  // and the output is kept beside them.
  env.Set("FAKE_AGENT_EXIT", "3");
  auto r = runGoogle(Context::Background(), tmp.sub("none/agy"), gemini, work, "x", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ((*r)["error"], "exit status 3");
  EXPECT_EQ((*r)["output"], "```yaml\na: 1\n```");
  // Neither path exists. The Gemini path is used as given, so the failure to start it comes back
  // as an error instead of a failed result.
  auto missing = runGoogle(Context::Background(), tmp.sub("none/agy"), tmp.sub("none/gemini"), work, "x", nullptr);
  EXPECT_FALSE(missing);
}

TEST(ReduceGrok, Cases) {
  struct Case {
    std::vector<std::string> lines;
    std::string status, error;
    // The kind of value picks the check: an object is compared with "outputs", a string with
    // "output", and nullptr leaves the answer unchecked.
    Json answer;
  } cases[] = {
      {{R"({"type":"text","data":"hel"})", R"({"type":"text","data":"lo"})",
        R"({"type":"end","stopReason":"end_turn","sessionId":"s1"})"},
       "succeeded", "", "hello"},
      {{"plain answer", "  ", "second line"}, "succeeded", "", "plain answer\nsecond line"},
      {{R"({"type":"text","data":"half"})", R"({"type":"end","stopReason":"cancelled"})"}, "failed",
       "The Grok turn was stopped", nullptr},
      {{R"({"type":"end","stopReason":"end_turn"})"}, "succeeded", "", "Grok finished without an answer"},
      {{R"({"type":"error","message":"HTTP 429 from upstream"})"}, "failed",
       "Grok says its limit is used up for now; try again later or pick another model", nullptr},
      {{R"({"type":"error","message":"User NOT Authenticated"})"}, "failed",
       "Grok is not signed in on this computer: connect it in the AI window", nullptr},
      {{R"({"type":"text","data":"partial"})"}, "failed", "Grok stopped before it finished this turn", nullptr},
      {{R"({"type":"text","data":"```json\n{\"a\":1}\n```"})", R"({"type":"end"})"}, "succeeded", "", Json{{"a", 1}}},
  };
  for (const auto& c : cases) {
    Json r = reduceGrok(c.lines, "xai-grok-cli");
    EXPECT_EQ(r["status"], c.status) << base::Marshal(r);
    EXPECT_EQ(r["runner"], "xai-grok-cli");
    // An empty expected error means the key is not compared.
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"], c.error);
    }
    if (c.answer.is_object()) {
      EXPECT_EQ(r["outputs"], c.answer);
    }
    if (c.answer.is_string()) {
      EXPECT_EQ(r["output"], c.answer);
    }
  }
  // The session id is taken from the end event even when the turn has no text.
  EXPECT_EQ(reduceGrok({R"({"type":"end","sessionId":"s9"})"}, "x")["sessionId"], "s9");
}

TEST_F(NewDrivers, GrokDriversPassTheirArgumentsAndFailAnUnfinishedTurn) {
  const std::string grok = fakeagent::Install(tmp.sub("bin"), "grok");
  replay("{\"type\":\"text\",\"data\":\"ok\"}\n{\"type\":\"end\",\"stopReason\":\"end_turn\"}\n");
  Context ctx = WithModel(Context::Background(), "grok-4");
  std::vector<std::string> seen;
  // The callback must see both raw lines, the end event included, and not just the answer text.
  auto r = runGrok(ctx, grok, work, "do", [&](std::string_view l) { seen.emplace_back(l); });
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["output"], "ok");
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(lastCall().args, (std::vector<std::string>{"-p", "do", "--output-format", "streaming-json",
                                                       "--always-approve", "-m", "grok-4"}));
  // This context carries no model, so "-m" must be missing from the arguments below.
  ASSERT_TRUE(runGrokChat(Context::Background(), grok, work, "ask", nullptr));
  EXPECT_EQ(lastCall().args, (std::vector<std::string>{"-p", "ask", "--output-format", "streaming-json",
                                                       "--permission-mode", "plan", "--tools",
                                                       "read_file,list_dir,grep"}));
  // The replayed stream is still complete, so reduceGrok alone would report success; the exit code
  // is what turns the turn into a failure.
  env.Set("FAKE_AGENT_EXIT", "1");
  auto died = runGrok(ctx, grok, work, "do", nullptr);
  ASSERT_TRUE(died);
  EXPECT_EQ((*died)["status"], "failed");
  EXPECT_EQ((*died)["error"], "Grok stopped before it finished this turn");
}

TEST(OpenCode, ConfigurationModelsFencesAndStamp) {
  // An empty name gives the default model. Otherwise spaces are trimmed and "ollama/" is put in
  // front unless it is already there, so "qwen3" and " ollama/qwen3 " end up the same.
  EXPECT_EQ(openCodeModel(""), "ollama/quorvel-code:latest");
  EXPECT_EQ(openCodeModel(" ollama/qwen3 "), "ollama/qwen3");
  EXPECT_EQ(openCodeModel("qwen3"), "ollama/qwen3");
  auto chat = openCodeConfig("qwen3", true);
  auto work = openCodeConfig("qwen3", false);
  ASSERT_TRUE(chat && work);
  auto c = base::Unmarshal(*chat);
  auto w = base::Unmarshal(*work);
  ASSERT_TRUE(c && w);
  const Json& perm = (*c)["agent"]["quorvel-local"]["permission"];
  // The sizes pin the permission lists: 11 entries for chat, 13 for a task. Adding or removing a
  // permission means changing the number here as well.
  EXPECT_EQ(perm.size(), 11u);
  EXPECT_FALSE(perm.contains("edit") || perm.contains("bash"));
  const Json& wperm = (*w)["agent"]["quorvel-local"]["permission"];
  EXPECT_EQ(wperm.size(), 13u);
  // Shell commands are allowed in general, with named patterns such as "npx wrangler*" denied
  // beside the "*" entry.
  EXPECT_EQ(wperm["bash"]["*"], "allow");
  EXPECT_EQ(wperm["bash"]["npx wrangler*"], "deny");
  EXPECT_EQ(wperm["bash"].size(), 8u);
  EXPECT_EQ((*w)["provider"]["ollama"]["models"]["qwen3"]["name"], "qwen3 \u00b7 local");
  EXPECT_EQ((*w)["provider"]["ollama"]["options"]["baseURL"], "http://127.0.0.1:11434/v1");
  // Keys sorted at every depth.
  EXPECT_EQ(base::Marshal(base::SortKeys(*w)), *work);
  EXPECT_TRUE(work->starts_with(R"({"agent":{"quorvel-local":{"description":)"));

  EXPECT_EQ(stripOpenCodeFences("```json\n{\"a\":1}\n```"), "{\"a\":1}");
  EXPECT_EQ(stripOpenCodeFences("```\nplain\n```"), "plain");
  // Without a closing fence nothing is removed, not even the opening line. This differs from
  // fencedObject, which cuts each fence by itself.
  EXPECT_EQ(stripOpenCodeFences("```json\nnot closed"), "```json\nnot closed");

  // The task and chat runners share one stamp, and a runner such as "claude-cli" gets an empty
  // one.
  EXPECT_EQ(promptHashOf("opencode-local"), promptHashOf("opencode-local-chat"));
  EXPECT_EQ(promptHashOf("opencode-local").size(), 13u);
  EXPECT_EQ(promptHashOf("claude-cli"), "");
  // Spaces and tabs at line ends, carriage returns and closing newlines do not change the stamp:
  // both texts count as "a\nb".
  EXPECT_EQ(promptHash("a  \r\nb\t\n\n"), promptHash("a\nb"));
  EXPECT_EQ(promptHash(""), "pe3b0c44298fc");  // SHA-256 of nothing
}

TEST(OpenCode, ParsesItsEvents) {
  // Separate text events are joined with a blank line between them, unlike Grok's pieces, and a
  // line that is not JSON is skipped.
  Json two = parseOpenCodeResult({R"({"type":"text","part":{"type":"text","text":"one"}})", "noise",
                                  R"({"type":"text","part":{"type":"text","text":"two"}})"});
  EXPECT_EQ(two["output"], "one\n\ntwo");
  EXPECT_EQ(two["status"], "succeeded");
  EXPECT_EQ(two["runner"], "opencode-ollama");
  Json obj = parseOpenCodeResult({R"({"type":"text","part":{"type":"text","text":"{\"k\":2}"}})"});
  EXPECT_EQ(obj["outputs"], (Json{{"k", 2}}));
  // Events without any text make the run a failure, where Grok's end event without text still
  // counts as success.
  Json none = parseOpenCodeResult({R"({"type":"step_start"})"});
  EXPECT_EQ(none["status"], "failed");
  EXPECT_EQ(none["error"], "OpenCode local agent produced no answer");
  // An error event fails the run but the text that came before it is kept. The error here is an
  // object with no message, so it is reported as its JSON.
  Json err = parseOpenCodeResult({R"({"type":"text","part":{"type":"text","text":"so far"}})",
                                  R"({"type":"error","error":{"name":"ProviderError"}})"});
  EXPECT_EQ(err["status"], "failed");
  EXPECT_EQ(err["error"], R"({"name":"ProviderError"})");
  EXPECT_EQ(err["output"], "so far");
}

TEST_F(NewDrivers, OpenCodeGetsItsWholeConfigurationInTheEnvironmentAndThePromptOnStdin) {
  const std::string opencode = fakeagent::Install(tmp.sub("bin"), "opencode");
  replay(R"({"type":"text","part":{"type":"text","text":"done"}})" "\n");
  // The variable is set beforehand to show that the driver's own configuration replaces an
  // inherited one.
  env.Set("OPENCODE_CONFIG_CONTENT", "{\"from\":\"the person\"}");
  // The prompt starts with "--" on purpose: it travels on stdin, so it needs no joining to a flag
  // and must not show up among the arguments. The empty model selects the default.
  auto r = runOpenCodeLocal(Context::Background(), opencode, work, "--help me", "", false, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["output"], "done");
  const auto call = lastCall();
  EXPECT_EQ(call.args, (std::vector<std::string>{"run", "--pure", "--format", "json", "--auto", "--thinking",
                                                 "--model", "ollama/quorvel-code:latest", "--agent", "quorvel-local",
                                                 "--dir", work}));
  EXPECT_EQ(call.stdin_data, "--help me");
  // The configuration takes the bare model name, while the "--model" argument above carries the
  // "ollama/" prefix.
  EXPECT_EQ(call.Env("OPENCODE_CONFIG_CONTENT"), *openCodeConfig("quorvel-code:latest", false));
  EXPECT_EQ(call.Env("OPENCODE_DISABLE_PROJECT_CONFIG"), "1");
  EXPECT_FALSE(call.Has("TERMINAL_TOKEN"));
}

TEST_F(NewDrivers, ChatDriversHandTheBridgeToTheirProgramAfterTheModel) {
  const std::string claude = fakeagent::Install(tmp.sub("bin"), "claude");
  const std::string codex = fakeagent::Install(tmp.sub("bin"), "codex");
  replay("{\"type\":\"result\",\"result\":\"ok\"}\n");
  // The model and the tool arguments sit in one context. Each driver must pick its own list, the
  // first for Claude and the second for Codex.
  Context ctx = WithClientTools(WithModel(Context::Background(), "m1"),
                                ClientToolArgs{.Claude = {"--mcp-config", "{}", "--allowedTools", "mcp__qor"},
                                               .Codex = {"-c", "mcp_servers.qor.url=\"u\""}});
  ASSERT_TRUE(runClaudeChat(ctx, claude, work, "hi", nullptr));
  auto c = lastCall().args;
  // Stepping back six places from the end is only valid with at least six arguments, so this must
  // stop the test first.
  ASSERT_GE(c.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(c.end() - 6, c.end()),
            (std::vector<std::string>{"--model", "m1", "--mcp-config", "{}", "--allowedTools", "mcp__qor"}));
  ASSERT_TRUE(runCodexChat(ctx, codex, work, "hi", nullptr));
  c = lastCall().args;
  // For Codex the position is searched for, so the check fixes the order from "--model" on but not
  // what stands before it.
  const auto model = std::find(c.begin(), c.end(), "--model");
  ASSERT_NE(model, c.end());
  EXPECT_EQ(std::vector<std::string>(model, model + 4),
            (std::vector<std::string>{"--model", "m1", "-c", "mcp_servers.qor.url=\"u\""}));
}

TEST(Sandbox, ArgumentsAndVariablesOnlyWhenTheContextCarriesIt) {
  const TaskSandbox sb = newTaskSandbox("/ws/.task-cache");
  // The settings are compared as exact text, so a change of key order or of an allowed domain
  // shows up here.
  EXPECT_EQ(sb.settings,
            R"({"sandbox":{"allowUnsandboxedCommands":false,"autoAllowBashIfSandboxed":true,"enabled":true,)"
            R"("filesystem":{"allowWrite":["/ws/.task-cache"]},"network":{"allowedDomains":["registry.npmjs.org",)"
            R"("registry.yarnpkg.com","pypi.org","files.pythonhosted.org","proxy.golang.org","sum.golang.org",)"
            R"("github.com","codeload.github.com","crates.io","index.crates.io","static.crates.io"],)"
            R"("strictAllowlist":true}}})");
  const std::vector<std::string> env{"GOCACHE=/mine", "PATH=/bin", "CARGO_HOME=/c"};
  // Without a sandbox in the context, arguments and variables must come back unchanged, including
  // the person's own cache paths.
  EXPECT_EQ(sandboxArgs(Context::Background(), {"-p"}), (std::vector<std::string>{"-p"}));
  EXPECT_EQ(sandboxEnv(Context::Background(), env), env);
  Context ctx = WithTaskSandbox(Context::Background(), sb);
  EXPECT_EQ(sandboxArgs(ctx, {"-p"}), (std::vector<std::string>{"-p", "--settings", sb.settings}));
  // GOCACHE and CARGO_HOME are already set in the input. Their old values are removed and the
  // sandbox's are added after what is left, so PATH comes first and no name appears twice.
  EXPECT_EQ(sandboxEnv(ctx, env),
            (std::vector<std::string>{"PATH=/bin", "GOCACHE=/ws/.task-cache/go-build", "GOMODCACHE=/ws/.task-cache/go-mod",
                                      "npm_config_cache=/ws/.task-cache/npm",
                                      "npm_config_store_dir=/ws/.task-cache/pnpm-store",
                                      "XDG_CACHE_HOME=/ws/.task-cache/xdg", "CARGO_HOME=/ws/.task-cache/cargo"}));
}

}  // namespace
}  // namespace qvl::drivers
