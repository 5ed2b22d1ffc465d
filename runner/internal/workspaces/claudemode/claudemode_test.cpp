#include "runner/internal/workspaces/claudemode/claudemode.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/agent/mode/test_support.hpp"

namespace qvl::claudemode {
namespace {

using base::Json;
using namespace std::chrono_literals;

TEST(TabSettings, StatusLineAlwaysTheGateOnlyWhenAsked) {
  EXPECT_TRUE(claudeTabSettings("", true).empty()) << "no tap: Claude Code opens without --settings";
  EXPECT_EQ(claudeTabSettings("/usr/bin/qvl", false),
            (std::vector<std::string>{"--settings",
                                      R"({"statusLine":{"command":"'/usr/bin/qvl' claude statusline","type":"command"}})"}));
  // The keys come out sorted at each level, which is why `hooks` precedes `statusLine` and
  // `command` precedes `type`.
  EXPECT_EQ(claudeTabSettings("/usr/bin/qvl", true),
            (std::vector<std::string>{
                "--settings",
                R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"'/usr/bin/qvl' claude slice-gate","type":"command"}]}]},)"
                R"("statusLine":{"command":"'/usr/bin/qvl' claude statusline","type":"command"}})"}));
  // A single quote cannot stand inside single quotes, so the quoting closes them, adds an escaped
  // quote and opens them again.
  EXPECT_EQ(base::ShellQuote("/a/it's"), R"('/a/it'\''s')");
  EXPECT_EQ(base::ShellQuote(""), "''");
}

// The shell that runs a tab's hook command sees the program path unchanged,
// whatever quotes, blanks and dollars it holds.
TEST(TabSettings, TheShellRunsTheHookOfAnAwkwardPath) {
  testutil::TempDir tmp("tab settings");
  // The folder name holds a single quote, blanks, a dollar, backticks and double quotes,
  // characters a shell would act on if the path were not quoted.
  const std::string dir = tmp.sub("it's $HOME `x` \"q\"");
  const std::string qvl = base::Join(dir, "qvl");
  ASSERT_TRUE(base::MkdirAll(dir));
  // The script prints the arguments it got, so its output proves both that this very program ran
  // and that the words after the path arrived intact.
  ASSERT_TRUE(base::WriteFileAtomic(qvl, "#!/bin/sh\nprintf 'ran %s\\n' \"$*\"\n", 0755));
  for (bool gate : {false, true}) {
    auto args = claudeTabSettings(qvl, gate);
    ASSERT_EQ(args.size(), 2u);
    // The command is taken from the parsed JSON rather than the raw text, so JSON escaping and
    // shell quoting are checked together.
    auto settings = base::Unmarshal(args[1]);
    ASSERT_TRUE(settings) << args[1];
    std::vector<std::pair<std::string, std::string>> commands = {
        {(*settings)["statusLine"]["command"].as_string(), "ran claude statusline\n"}};
    if (gate) {
      commands.emplace_back((*settings)["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"].as_string(),
                            "ran claude slice-gate\n");
    } else {
      EXPECT_EQ(settings->find("hooks"), nullptr);
    }
    for (const auto& [command, want] : commands) {
      auto out = proc::Run(Context::Background(), proc::Command{.argv = {"/bin/sh", "-c", command}});
      ASSERT_TRUE(out);
      EXPECT_EQ(out->exit_code, 0) << command << ": " << out->err;
      EXPECT_EQ(out->out, want) << command;
    }
  }
}

// A probe stand-in: answers by program path, counts the calls.
struct FakeRun {
  // A program without an entry here counts as one that fails with no output.
  std::map<std::string, std::pair<bool, std::string>> answers;
  std::vector<std::string> calls;
  ProbeRun run() {
    // The function keeps a pointer to this object, so the FakeRun must outlive the Probes that
    // uses it. In return, a later change to `answers` is seen by the next probe.
    return [this](const std::string& program, const std::vector<std::string>& args, base::Duration limit) {
      // Checked on each fake call, so a probe that passes another limit fails whichever test runs
      // it.
      EXPECT_EQ(limit, kProbeLimit);
      calls.push_back(program + " " + base::Join(args, " "));
      auto it = answers.find(program);
      return it == answers.end() ? std::make_pair(false, std::string()) : it->second;
    };
  }
};

TEST(Probes, TheTapIsTheFirstAnsweringCandidateKeptTenMinutes) {
  FakeRun fake;
  std::vector<std::string> candidates = {"/usr/bin/qvl", "/opt/q/qvl"};
  base::Time now = base::Time::FromUnix(1'800'000'000);
  // Candidates and clock are captured by reference, so the test moves time by assigning `now`.
  Probes probes({.Candidates = [&] { return candidates; }, .Run = fake.run(), .Now = [&] { return now; }});

  // Nobody answers: empty, and the empty choice is kept.
  EXPECT_EQ(probes.claudeStatuslineTap(), "");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"/usr/bin/qvl claude statusline --probe",
                                                  "/opt/q/qvl claude statusline --probe"}));
  // The blanks around the banner must be trimmed away for this candidate to count later on.
  fake.answers["/opt/q/qvl"] = {true, "  qvl-statusline-tap 1 \n"};
  // One second short of 10 minutes: the stored empty choice still holds although a candidate would
  // answer by now.
  now = now.Add(9min + 59s);
  EXPECT_EQ(probes.claudeStatuslineTap(), "");
  EXPECT_EQ(fake.calls.size(), 2u) << "within 10 minutes nothing is probed again";

  // After 10 minutes the qvl installed meanwhile is found; a banner with
  // another number and a failing run do not count.
  fake.answers["/usr/bin/qvl"] = {true, "qvl-statusline-tap 2\n"};
  // Now the age is exactly 10 minutes, which already counts as expired, so both candidates are
  // asked again.
  now = now.Add(1s);
  EXPECT_EQ(probes.claudeStatuslineTap(), "/opt/q/qvl");
  // This time the banner is right but the run is marked as failed, so the first candidate is
  // passed over and the second one keeps the place.
  fake.answers["/usr/bin/qvl"] = {false, "qvl-statusline-tap 1\n"};
  now = now.Add(10min);
  EXPECT_EQ(probes.claudeStatuslineTap(), "/opt/q/qvl");
  // With both candidates answering, the earlier one wins; a missing line end does not matter.
  fake.answers["/usr/bin/qvl"] = {true, "qvl-statusline-tap 1"};
  now = now.Add(10min);
  EXPECT_EQ(probes.claudeStatuslineTap(), "/usr/bin/qvl");
  EXPECT_EQ(fake.calls.back(), "/usr/bin/qvl claude statusline --probe") << "the first answering one stops the search";
}

TEST(Probes, TheSliceGateProbeIsKeptPerProgram) {
  FakeRun fake;
  base::Time now = base::Time::FromUnix(1'800'000'000);
  // The candidate list plays no part in the gate probe, which is told its path, so it stays empty.
  Probes probes({.Candidates = [] { return std::vector<std::string>{}; }, .Run = fake.run(), .Now = [&] { return now; }});
  EXPECT_FALSE(probes.answersSliceGateProbe(""));
  EXPECT_TRUE(fake.calls.empty()) << "an empty path is never run";
  fake.answers["/a/qvl"] = {true, "qvl-slice-gate 1\n"};
  // This program answers with the banner of the other probe, which must not pass for the gate.
  fake.answers["/b/qvl"] = {true, "qvl-statusline-tap 1\n"};
  EXPECT_TRUE(probes.answersSliceGateProbe("/a/qvl"));
  EXPECT_FALSE(probes.answersSliceGateProbe("/b/qvl"));
  // From here /a/qvl would fail, so a true answer can come only from the cache.
  fake.answers["/a/qvl"] = {false, ""};
  now = now.Add(5min);
  EXPECT_TRUE(probes.answersSliceGateProbe("/a/qvl")) << "the stored answer within 10 minutes";
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"/a/qvl claude slice-gate --probe", "/b/qvl claude slice-gate --probe"}));
  // The two steps of 5 minutes add up to the full 10, so /a/qvl is run again and its new answer
  // replaces the old one.
  now = now.Add(5min);
  EXPECT_FALSE(probes.answersSliceGateProbe("/a/qvl"));
  // Three runs in all: two for /a/qvl and one for /b/qvl.
  EXPECT_EQ(fake.calls.size(), 3u);
}

// Here runProbe starts real children, one script for each way a probe can pass or fail.
TEST(Probes, LiveProbesRunTheProgramWithinItsLimit) {
  testutil::TempDir tmp("probes");
  auto script = [&](std::string_view name, std::string_view body) {
    return testutil::WriteScript(tmp.sub(std::string(name)), std::string(body) + "\n");
  };
  // It answers only to the exact arguments, so it also checks what the probe passes; the tab
  // before the banner must be trimmed.
  const std::string good = script("good", R"([ "$*" = "claude statusline --probe" ] && printf '\tqvl-statusline-tap 1\n')");
  // The banner is a prefix of this output, so a comparison by prefix would wrongly accept it.
  const std::string other = script("other", "echo qvl-statusline-tap 10");
  // The right text with exit code 1 must still be refused.
  const std::string failing = script("failing", "echo qvl-statusline-tap 1; exit 1");
  const std::string slow = script("slow", "sleep 5; echo qvl-statusline-tap 1");
  // 100000 bytes are far over the 4096 byte cap, so the output is cut and the probe refused.
  const std::string chatty = script("chatty", "yes qvl-statusline-tap 1 | head -c 100000");
  EXPECT_TRUE(answersStatuslineProbe(good, kProbeLimit));
  EXPECT_FALSE(answersStatuslineProbe(other, kProbeLimit));
  EXPECT_FALSE(answersStatuslineProbe(failing, kProbeLimit));
  // The script sleeps for 5 seconds and the limit is 200 ms, so the run ends by time-out before
  // anything is printed.
  EXPECT_FALSE(answersStatuslineProbe(slow, 200ms));
  EXPECT_FALSE(answersStatuslineProbe(chatty, kProbeLimit));
  EXPECT_FALSE(answersStatuslineProbe(tmp.sub("missing"), kProbeLimit));
  EXPECT_FALSE(answersStatuslineProbe("", kProbeLimit));

  ASSERT_TRUE(base::MkdirAll(tmp.sub("dir/qvl")));
  EXPECT_EQ(siblingTool(tmp.sub("dir"), "qvl"), "") << "a folder is no program";
  EXPECT_EQ(siblingTool(tmp.path(), "good"), good);
  EXPECT_EQ(siblingTool(tmp.path(), "missing"), "");
}

// ---- routes ----

struct ModeRoutes : ::testing::Test {
  // `bin` and `source` are built from `tmp`, and members are initialised in order of declaration,
  // so `tmp` must stay first.
  testutil::TempDir tmp{"claude-mode-routes"};
  std::string bin = tmp.sub("bin");
  std::string source = tmp.sub("market");
  runnerkit::Methods methods;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(bin));
    ASSERT_TRUE(base::MkdirAll(base::Join(source, ".claude-plugin")));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(bin, "claude"), std::string(mode::testing::kStandInClaude), 0755));
    put("version", "2.2.0");
    put("offered", "0.5.0");
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(source, ".claude-plugin", "marketplace.json"),
                                      R"({"plugins":[{"name":"quorvel","version":"0.5.0"}]})", 0644));
    // Routes calls this for each request, so the operations are rebuilt each time and see the
    // files as they are at that moment.
    methods = Routes([this] {
      mode::Ops ops;
      ops.RunClaude = [this](const std::vector<std::string>& args) -> Result<std::string> {
        proc::Command cmd{.argv = {base::Join(bin, "claude")}};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        auto out = proc::Run(Context::Background(), cmd);
        if (!out) return Fail(out.error());
        // The arguments and the trimmed error output form the message that the refusal bodies
        // below end with.
        if (out->exit_code != 0) return Failf("claude {}: {}", base::Join(args, " "), base::TrimSpace(out->err));
        return out->out;
      };
      ops.FindClaude = [this]() -> Result<std::string> {
        // The program is looked up on disk at each call, so deleting the file is enough to play a
        // machine without Claude Code.
        if (!base::Stat(base::Join(bin, "claude"))) return Fail(Error(ErrNotExist));
        return base::Join(bin, "claude");
      };
      ops.Source = [this](std::string*) -> Result<std::string> { return source; };
      return ops;
    });
  }
  void put(std::string_view name, std::string_view text) {
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(bin, name), std::string(text), 0644));
  }
  // Calls the handler of the method with a recorder in place of a connection; an unlisted method
  // would throw from `at`.
  std::pair<int, std::string> Do(std::string_view method) {
    net::Request r{std::string(method), "/claude/mode"};
    net::ResponseRecorder w;
    methods.at(std::string(method))(w, r);
    return {w.Code(), w.Body()};
  }
};

TEST_F(ModeRoutes, GetInstallRemoveThroughClaudeCodesCommands) {
  auto [code, body] = Do("GET");
  // 2.2.0 passes the minimum of 2.1.287 because its second number is larger, so isOldClaude is
  // false.
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, R"({"claudeVersion":"2.2.0","isOldClaude":false,"isInstalled":false,"isEnabled":false,)"
                  R"("modVersion":"","sourceVersion":"0.5.0","minVersion":"2.1.287",)"
                  R"("where":"Quorvel mode is not installed · Claude Code 2.2.0","next":"Next: qvl claude mode install"})"
                  "\n");
  std::tie(code, body) = Do("POST");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, R"J({"said":["Quorvel mode installed (0.5.0)",)J"
                  R"("Your todo list and board live behind a sign-in: /mcp in a session, pick quorvel, sign in once.",)"
                  R"("Open sessions pick it up after /reload-plugins; new ones have it already."]})"
                  "\n");
  auto log = base::ReadFile(base::Join(bin, "calls.log"));
  ASSERT_TRUE(log);
  // The marketplace must be added before the plugin is installed from it; matching both lines as
  // one string checks the order too.
  EXPECT_TRUE(base::Contains(*log, "plugin marketplace add " + source + "\nplugin install quorvel@quorvel\n")) << *log;
  auto state = base::Unmarshal(Do("GET").second);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["isInstalled"], Json(true));
  EXPECT_EQ((*state)["next"].as_string(), "Next: open a session, the band is above the prompt");

  // A removal that Claude Code refuses, then one that goes through.
  put("stuck", "");
  std::tie(code, body) = Do("DELETE");
  EXPECT_EQ(code, 409);
  EXPECT_EQ(body, R"({"error":"mode_remove","message":"the mod would not uninstall: claude plugin uninstall quorvel@quorvel: in use"})"
                  "\n");
  ASSERT_TRUE(base::Remove(base::Join(bin, "stuck")));
  std::tie(code, body) = Do("DELETE");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, R"({"said":["Quorvel mode removed.","Open sessions keep it until /reload-plugins or their next start."]})"
                  "\n");
  // Removing what is not there is no error: it says so and changes nothing.
  EXPECT_EQ(Do("DELETE").second, R"({"said":["Quorvel mode is not installed here; nothing to remove."]})"
                                 "\n");
}

TEST_F(ModeRoutes, RefusalsAndAMachineWithoutClaudeCode) {
  put("refuse", "");
  auto [code, body] = Do("POST");
  EXPECT_EQ(code, 409);
  EXPECT_EQ(body, R"({"error":"mode_install","message":"the marketplace at )" + source +
                      R"( was refused: claude plugin marketplace add )" + source + R"(: not a marketplace"})" "\n");
  // `refuse` is still in place, yet the reply now speaks of the version, so the version is checked
  // before the marketplace is added.
  put("version", "2.1.200");
  std::tie(code, body) = Do("POST");
  EXPECT_EQ(code, 409);
  EXPECT_EQ(body, R"({"error":"mode_install","message":"claude code 2.1.200 is older than 2.1.287, which is the first version that loads mods"})"
                  "\n");

  // Without the program GET still answers 200 with a reason, while installing and removing fail
  // with different codes.
  ASSERT_TRUE(base::Remove(base::Join(bin, "claude")));
  std::tie(code, body) = Do("GET");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, R"({"isInstalled":false,"reason":"Claude Code is not on this machine: install it (npm i -g )"
                  R"(@anthropic-ai/claude-code), then run this again","next":"Next: the mod's files are not here; install )"
                  R"(Quorvel or set QUORVEL_MODE_SOURCE"})"
                  "\n");
  std::tie(code, body) = Do("POST");
  EXPECT_EQ(code, 412);
  // Only the error code is compared here, not the wording.
  EXPECT_EQ(base::Unmarshal(body).value_or(Json())["error"], Json("mode_install"));
  std::tie(code, body) = Do("DELETE");
  EXPECT_EQ(code, 409);
  EXPECT_EQ(base::Unmarshal(body).value_or(Json())["error"], Json("mode_remove"));
}

}  // namespace
}  // namespace qvl::claudemode
