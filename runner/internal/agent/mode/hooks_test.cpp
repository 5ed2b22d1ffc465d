#include "runner/internal/agent/mode/hooks.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/capacity/claudequota/claudequota.hpp"
#include "runner/internal/capacity/claudeslices/claudeslices.hpp"

namespace qvl::mode {
namespace {

using base::Json;

// Hooks with a fixed clock and environment and no runner.
struct Fake {
  std::map<std::string, std::string, std::less<>> env;
  std::string cwd;
  std::string home;
  base::Time now = *base::ParseRFC3339("2026-12-19T13:00:00Z");
  std::optional<GateAnswer> answer;  // none: the runner is silent
  std::vector<Json> asked;
  std::optional<Touch> touch;
  std::vector<Json> touched;
  std::string tail;
  std::vector<std::string> ran;

  Hooks hooks() {
    Hooks h;
    h.Cwd = [this] { return cwd; };
    h.Env = [this](std::string_view n) {
      auto it = env.find(n);
      return it == env.end() ? std::string() : it->second;
    };
    h.Home = home;
    h.Now = [this] { return now; };
    h.RunnerUp = [] { return false; };
    h.AskRunner = [this](base::Time, const Json& body) -> Result<GateAnswer> {
      asked.push_back(body);
      if (!answer) return Fail(Error("the Quorvel runner is not answering"));
      return *answer;
    };
    if (!home.empty()) h.Ledger = home + "/.quorvel/decide.jsonl";
    h.TouchRunner = [this](const Json& body) -> Result<Touch> {
      touched.push_back(body);
      if (!touch) return Fail(Error("silent"));
      return *touch;
    };
    h.ReadTail = [this](const std::string&) -> Result<std::string> { return tail; };
    h.RunStatusline = [this](const std::string& c, const std::string& f, const std::string&) {
      ran.push_back(c + "@" + f);
      return std::string("theirs\n");
    };
    return h;
  }
};

std::string gate(Fake& f, std::string_view input) {
  std::istringstream in{std::string(input)};
  std::ostringstream out;
  EXPECT_EQ(RunGateHook(in, out, f.hooks()), 0);
  return out.str();
}

// The brief names the working copy's folder and the branch its HEAD file
// holds: printed as text, an escape sequence in them is shown, not obeyed.
TEST(Brief, TheTextShowsTheWorkingCopysControlBytes) {
  testutil::TempDir dir("brief-esc-");
  const std::string repo = dir.sub("app\x1b[2J");
  ASSERT_TRUE(base::MkdirAll(repo + "/.git"));
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/.git/HEAD", "ref: refs/heads/feat\x1b]0;owned\x07\n"));
  Fake f;
  std::istringstream in;
  std::ostringstream out;
  EXPECT_EQ(RunBrief({"--dir", repo}, in, out, f.hooks()), 0);
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find('\x07'), std::string::npos) << out.str();
  EXPECT_TRUE(base::HasPrefix(out.str(), "Quorvel: project app\\e[2J, branch feat\\e]0;owned\\x07.\n")) << out.str();
}

TEST(GateHook, AnswersOnlyWhereThePersonOrALiveRailDecided) {
  struct Case {
    std::string mode, rule, final, reason;
    std::string want;  // the verdict printed, "" for nothing
  };
  const Case cases[] = {
      {"shadow", "floor.ask", "deny", "no", ""},
      {"shadow", "grant.deny", "deny", "you said no", "deny"},
      {"live", "rail", "allow", "fine", ""},
      {"live", "answer.once", "allow", "fine", "allow"},
      {"live", "rail", "ask", "check", "ask"},
      {"live", "rail", "deny", "", "deny"},
      {"live", "rail", "maybe", "", ""},
      {"shadow", "grant.session", "maybe", "", ""},
      {"off", "grant.always", "ask", "x", "ask"},
  };
  for (const auto& c : cases) {
    Fake f;
    f.env["QUORVEL_DECIDE"] = "shadow";
    f.answer = GateAnswer{.Mode = c.mode, .Rule = c.rule, .Reason = c.reason, .Final = c.final};
    const std::string got = gate(f, R"({"tool_name":"Bash","tool_input":{"command":"git push"},"cwd":"/r"})");
    ASSERT_EQ(f.asked.size(), 1u) << c.rule;
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.mode << " " << c.rule << " " << c.final;
      continue;
    }
    auto v = base::Unmarshal(got);
    ASSERT_TRUE(v) << got;
    const Json& o = (*v)["hookSpecificOutput"];
    EXPECT_EQ(o["hookEventName"].as_string(), "PreToolUse");
    EXPECT_EQ(o["permissionDecision"].as_string(), c.want) << c.rule;
    const std::string want_reason =
        c.reason.empty() && c.want != "allow" ? "the decision could not be made, so a person decides" : c.reason;
    EXPECT_EQ(o["permissionDecisionReason"].as_string(), "Quorvel: " + want_reason);
  }
}

TEST(GateHook, AsksOnlyAboutSeriousCallsWhileTheRailIsOn) {
  testutil::TempDir repo("gate");
  ASSERT_TRUE(base::MkdirAll(repo.sub(".git")));
  Fake f;
  f.answer = GateAnswer{.Mode = "live", .Rule = "rail", .Final = "deny"};
  const std::string bash = R"({"tool_name":"Bash","tool_input":{"command":"git push"},"cwd":"/r"})";
  // Off: nothing is asked.
  EXPECT_EQ(gate(f, bash), "");
  EXPECT_TRUE(f.asked.empty());
  f.env["QUORVEL_DECIDE"] = "live";
  // Bad input, a read and an edit inside the repository are not asked about.
  for (std::string_view quiet : {"", "not json", R"({"tool_input":{}})",
                                 R"({"tool_name":"Read","tool_input":{"file_path":"/etc/passwd"}})"}) {
    EXPECT_EQ(gate(f, quiet), "") << quiet;
  }
  EXPECT_EQ(gate(f, R"({"tool_name":"Edit","tool_input":{"file_path":")" + repo.sub("a.cpp") +
                        R"(","old_string":"x","new_string":"y"},"cwd":")" + repo.path() + "\"}"),
            "");
  EXPECT_TRUE(f.asked.empty());
  // A write outside the repository is sent slimmed to its path.
  EXPECT_NE(gate(f, R"({"tool_name":"Write","tool_input":{"file_path":"/etc/hosts","content":"secret stuff"},)"
                    R"("cwd":")" + repo.path() + R"(","permission_mode":"default","session_id":"s1"})"),
            "");
  ASSERT_EQ(f.asked.size(), 1u);
  EXPECT_EQ(base::Marshal(f.asked[0]["tool_input"]), R"({"file_path":"/etc/hosts"})");
  EXPECT_EQ(f.asked[0]["session_id"].as_string(), "s1");
  // An empty cwd is filled with the working folder; a command goes whole.
  f.cwd = repo.path();
  (void)gate(f, R"({"tool_name":"Bash","tool_input":{"command":"git push","description":"d"}})");
  ASSERT_EQ(f.asked.size(), 2u);
  EXPECT_EQ(f.asked[1]["cwd"].as_string(), repo.path());
  EXPECT_EQ(f.asked[1]["tool_input"]["description"].as_string(), "d");
  EXPECT_FALSE(f.asked[1].contains("session_id"));
}

TEST(GateHook, AWriteThroughALinkOutOfTheRepositoryIsJudgedWhereItLands) {
  testutil::TempDir repo("gate");
  testutil::TempDir elsewhere("elsewhere");
  ASSERT_TRUE(base::MkdirAll(repo.sub(".git")));
  ASSERT_TRUE(base::MkdirAll(repo.sub("src")));
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), repo.sub("out").c_str()), 0);
  ASSERT_EQ(::symlink("src", repo.sub("inner").c_str()), 0);
  // A link to a file not made yet: a write through it makes the file.
  ASSERT_EQ(::symlink((elsewhere.path() + "/made.txt").c_str(), repo.sub("notes.txt").c_str()), 0);
  Fake f;
  f.env["QUORVEL_DECIDE"] = "live";
  f.answer = GateAnswer{.Mode = "live", .Rule = "rail", .Final = "ask"};
  auto write = [&](const std::string& path) {
    return gate(f, R"({"tool_name":"Write","tool_input":{"file_path":")" + path + R"(","content":"x"},"cwd":")" +
                       repo.path() + "\"}");
  };
  // Through a link inside the repository to a folder inside it: still the
  // repository's, nothing to ask.
  EXPECT_EQ(write(repo.sub("inner/a.cpp")), "");
  EXPECT_TRUE(f.asked.empty());
  // Through a link that leads out, to a file there or one to be made.
  auto real = base::EvalSymlinks(elsewhere.path());
  ASSERT_TRUE(real);
  for (const std::string name : {"new.txt", "deep/er/new.txt"}) {
    EXPECT_NE(write(repo.sub("out/" + name)), "") << name;
    ASSERT_FALSE(f.asked.empty()) << name;
    EXPECT_EQ(f.asked.back()["tool_input"]["file_path"].as_string(), base::Join(*real, name));
  }
  EXPECT_NE(write(repo.sub("notes.txt")), "");
  ASSERT_EQ(f.asked.size(), 3u);
  EXPECT_EQ(f.asked.back()["tool_input"]["file_path"].as_string(), base::Join(*real, "made.txt"));
}

TEST(GateHook, ASilentRunnerLeavesTheCallAloneAndWritesTheFailure) {
  testutil::TempDir home("gate");
  Fake f;
  f.home = home.path();
  f.env["QUORVEL_DECIDE"] = "shadow";
  EXPECT_EQ(gate(f, R"({"tool_name":"Bash","tool_input":{"command":"rm -rf /"},"permission_mode":"bypassPermissions"})"),
            "");
  EXPECT_EQ(gate(f, R"({"tool_name":"Bash","tool_input":{"command":"rm -rf /"}})"), "");
  auto text = base::ReadFile(home.path() + "/.quorvel/decide.jsonl");
  ASSERT_TRUE(text) << text.error().Message();
  const auto lines = base::Split(base::TrimSpace(*text), "\n");
  ASSERT_EQ(lines.size(), 2u);
  auto first = base::Unmarshal(lines[0]);
  auto second = base::Unmarshal(lines[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["contract"].as_string(), "tool-gate");
  EXPECT_EQ((*first)["mode"].as_string(), "shadow");
  EXPECT_EQ((*first)["failure"].as_string(), "transport");
  EXPECT_EQ((*first)["codeAction"].as_string(), "allow");
  EXPECT_EQ((*first)["finalAction"].as_string(), "allow");
  EXPECT_EQ((*second)["codeAction"].as_string(), "ask");
  EXPECT_EQ((*second)["finalAction"].as_string(), "ask");
}

TEST(ScreenHook, TellsThePausedScreenAndTheLastThingSaid) {
  Fake f;
  auto screen = [&f](std::string_view input, std::string* err_text) {
    std::istringstream in{std::string(input)};
    std::ostringstream out, err;
    const int code = RunScreen({"--hook"}, in, out, err, f.hooks());
    EXPECT_EQ(out.str(), "");
    *err_text = err.str();
    return code;
  };
  std::string err;
  const std::string hook = R"({"session_id":"s1","transcript_path":"/t","tool_name":"computer","cwd":"/w"})";
  f.tail = std::string(R"({"type":"assistant","message":{"content":"## Opening the **settings** page"}})") + "\n" +
           R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"computer"}]}})" + "\n";
  EXPECT_EQ(screen(hook, &err), 0);  // the runner is silent
  ASSERT_EQ(f.touched.size(), 1u);
  EXPECT_EQ(f.touched[0]["doing"].as_string(), "Opening the **settings** page");
  EXPECT_EQ(f.touched[0]["agent"].as_string(), "Claude Code");
  f.touch = Touch{.Paused = false, .Reason = ""};
  EXPECT_EQ(screen(hook, &err), 0);
  f.touch = Touch{.Paused = true, .Reason = "busy"};
  EXPECT_EQ(screen(hook, &err), 2);
  EXPECT_TRUE(err.starts_with("Человек за этой машиной попросил не мешать экрану.")) << err;
  f.touch = Touch{.Paused = true, .Reason = "Анна просит не мешать экрану до 15:00"};
  EXPECT_EQ(screen(hook, &err), 2);
  EXPECT_EQ(err, "Анна просит не мешать экрану до 15:00\n");
  // No session: nothing is touched.
  const size_t before = f.touched.size();
  EXPECT_EQ(screen(R"({"session_id":"  "})", &err), 0);
  EXPECT_EQ(f.touched.size(), before);
  // A long line is cut to 119 characters and an ellipsis.
  f.tail = R"({"type":"assistant","message":{"content":")" + std::string(50, 'a') + " " + std::string(100, 'b') +
           "\"}}";
  EXPECT_EQ(screen(hook, &err), 2);
  const std::string doing = f.touched.back()["doing"].as_string();
  EXPECT_EQ(base::RuneCount(doing), 120u);
  EXPECT_TRUE(doing.ends_with("…"));
  // What the agent said reaches the person's other devices: a token in it
  // is masked whole, before the cut could leave a head too short to know.
  f.tail = R"({"type":"assistant","message":{"content":")" + std::string(110, 'a') +
           " ghp_abcdefghijklmnopqrstuvwxyz0123 next\"}}";
  EXPECT_EQ(screen(hook, &err), 2);
  const std::string masked = f.touched.back()["doing"].as_string();
  EXPECT_EQ(masked.find("ghp_"), std::string::npos) << masked;
  EXPECT_TRUE(masked.starts_with(std::string(110, 'a') + " ")) << masked;

  std::istringstream none;
  std::ostringstream out, e2;
  EXPECT_EQ(RunScreen({}, none, out, e2, f.hooks()), 0);
  EXPECT_TRUE(out.str().starts_with("qvl claude screen --hook: the PreToolUse hook"));
}

TEST(ScreenHook, LastAssistantLine) {
  struct Case {
    std::string tail, want;
  };
  const Case cases[] = {
      {"", ""},
      {R"({"type":"user","message":{"content":"hi"}})", ""},
      {R"({"type":"assistant","message":{"content":"first\n\n- **last** line -\n  "}})", "**last** line"},
      {R"({"type":"assistant","message":{"content":"**Done** "}})", "Done"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"  "},)"
       R"({"type":"text","text":"> b"}]}})",
       "b"},
      {std::string(R"({"type":"assistant","message":{"content":"earlier"}})") + "\nnot json\n" +
           R"(  {"type":"assistant","message":{"content":[{"type":"tool_use"}]}}  )",
       "earlier"},
      {R"({"type":"assistant","message":{"content":42}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LastAssistantLine(c.tail), c.want) << c.tail;
}

TEST(StatuslineHook, BorrowsThePersonsOwnStatusLine) {
  testutil::TempDir tmp("sl");
  const std::string proj = tmp.sub("proj");
  const std::string cfg = tmp.sub("cfg");
  ASSERT_TRUE(base::MkdirAll(proj + "/.claude"));
  ASSERT_TRUE(base::MkdirAll(cfg));
  ASSERT_TRUE(base::MkdirAll(tmp.sub(".claude")));
  auto write = [](const std::string& p, std::string_view t) { ASSERT_TRUE(base::WriteFileAtomic(p, t)); };
  write(tmp.sub(".claude/settings.json"), R"({"statusLine":{"type":"command","command":" home-line "}})");
  write(cfg + "/settings.json", R"({"statusLine":{"command":"cfg-line"}})");
  EXPECT_EQ(TheirStatusline(tmp.path(), "", proj), "home-line");
  EXPECT_EQ(TheirStatusline(tmp.path(), cfg, proj), "cfg-line");
  write(proj + "/.claude/settings.json", R"({"model":"x"})");  // no statusLine: passed over
  EXPECT_EQ(TheirStatusline(tmp.path(), cfg, proj), "cfg-line");
  write(proj + "/.claude/settings.local.json", "{broken");  // unreadable: passed over
  EXPECT_EQ(TheirStatusline(tmp.path(), cfg, proj), "cfg-line");
  write(proj + "/.claude/settings.json", R"({"statusLine":{"type":"command","command":"/usr/bin/qvl claude statusline"}})");
  EXPECT_EQ(TheirStatusline(tmp.path(), cfg, proj), "");  // the tap itself, even with another below
  write(proj + "/.claude/settings.json", R"({"statusLine":{"type":"static","command":"x"}})");
  EXPECT_EQ(TheirStatusline(tmp.path(), cfg, proj), "");

  Fake f;
  f.home = tmp.path();
  f.env["CLAUDE_CONFIG_DIR"] = cfg;
  write(proj + "/.claude/settings.json", R"({"statusLine":{"command":"mine"}})");
  std::istringstream in(R"({"workspace":{"current_dir":")" + proj + R"("},"cwd":"/else"})");
  std::ostringstream out;
  EXPECT_EQ(RunStatusline({}, in, out, f.hooks()), 0);
  EXPECT_EQ(out.str(), "theirs\n");
  ASSERT_EQ(f.ran.size(), 1u);
  EXPECT_EQ(f.ran[0], "mine@" + proj);
  // Inside the borrowed line's own run nothing is borrowed again.
  f.env["QVL_STATUSLINE_TAP"] = "1";
  std::istringstream again(R"({"cwd":")" + proj + "\"}");
  std::ostringstream out2;
  EXPECT_EQ(RunStatusline({}, again, out2, f.hooks()), 0);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(f.ran.size(), 1u);
}

TEST(StatuslineHook, RecordsTheQuotaAndMarksAGranteesSessionOnce) {
  testutil::TempDir tmp("sl");
  Fake f;
  f.home = tmp.path();
  f.env["QVL_STATUSLINE_TAP"] = "1";
  f.env["CLAUDE_CONFIG_DIR"] = tmp.sub("cfg");
  f.env["QVL_GRANTEE"] = "agent:night";
  const std::string input =
      R"({"session_id":"s1","rate_limits":{"seven_day":{"used_percentage":61,"resets_at":1766200000}}})";
  for (int i = 0; i < 2; ++i) {
    std::istringstream in(input);
    std::ostringstream out;
    EXPECT_EQ(RunStatusline({}, in, out, f.hooks()), 0);
  }
  auto r = claudequota::Read(tmp.path(), tmp.sub("cfg"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->RateLimits.SevenDay);
  EXPECT_EQ(r->RateLimits.SevenDay->UsedPercentage, 61);
  auto marks = claudeslices::ReadMarks(tmp.path());
  ASSERT_TRUE(marks);
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ((*marks)[0].Profile, tmp.sub("cfg"));

  std::istringstream probe;
  std::ostringstream out;
  EXPECT_EQ(RunStatusline({"--probe"}, probe, out, f.hooks()), 0);
  EXPECT_EQ(out.str(), "qvl-statusline-tap 1\n");
}

TEST(InboxHook, HandsTheSeatWhatOtherSessionsSaid) {
  testutil::TempDir repo("inbox");
  ASSERT_TRUE(base::MkdirAll(repo.sub(".git")));
  Fake f;
  f.cwd = repo.path();
  auto inbox = [&f](std::string_view input, std::vector<std::string> args = {"--hook"}) {
    std::istringstream in{std::string(input)};
    std::ostringstream out;
    EXPECT_EQ(RunInbox(args, in, out, f.hooks()), 0);
    return out.str();
  };
  // A session id too short for a seat: nothing.
  EXPECT_EQ(inbox(R"({"session_id":"ab-"})"), "");
  // Nothing said yet: nothing.
  EXPECT_EQ(inbox(R"({"session_id":"abcd1234"})"), "");
  ASSERT_TRUE(agenthub::Post(agenthub::Dir(repo.path()), "all", "cc-other99", "ask", "who owns cart.go?", f.now));
  const std::string got = inbox(R"({"session_id":"abcd1234"})");
  auto v = base::Unmarshal(got);
  ASSERT_TRUE(v) << got;
  const Json& o = (*v)["hookSpecificOutput"];
  EXPECT_EQ(o["hookEventName"].as_string(), "UserPromptSubmit");
  const std::string text = o["additionalContext"].as_string();
  EXPECT_TRUE(text.starts_with("Messages from other agent sessions working in this repository")) << text;
  EXPECT_TRUE(base::Contains(text, "who owns cart.go?")) << text;
  EXPECT_FALSE(base::Contains(text, "older messages not shown")) << text;
  // Each message is handed over once.
  EXPECT_EQ(inbox(R"({"session_id":"abcd1234"})"), "");
}

TEST(InboxHook, TheTextKeepsTheNewestWithinItsBudgetAndCountsTheRest) {
  std::vector<agenthub::Message> many;
  for (int i = 0; i < 14; ++i) {
    agenthub::Message m;
    m.From = "cc-peer" + std::to_string(i);
    m.Kind = "say";
    m.Text = "note " + std::to_string(i) + " " + std::string(600, 'x');
    many.push_back(m);
  }
  const std::string text = InboxText(many, 3, "cc-me");
  EXPECT_LE(text.size(), 4096u);
  EXPECT_TRUE(base::Contains(text, "note 13 ")) << text;
  EXPECT_FALSE(base::Contains(text, "note 0 "));
  EXPECT_TRUE(text.ends_with(" older messages not shown; the full room history: .agent-hub/hub room all")) << text;
  EXPECT_FALSE(text.ends_with("\n3 older messages not shown; the full room history: .agent-hub/hub room all"));
}

TEST(InboxHook, TheBudgetHoldsForTextWhoseControlCharactersAreShownEscaped) {
  // Each control character is one byte as written and four ("\x01") as the
  // agent gets it; an escape is one and two ("\e"), and a secret becomes
  // the ten-byte marker.
  struct Case {
    std::string name, body;
  } cases[] = {
      {"controls", std::string(300, '\x01')},
      {"escapes", std::string(300, '\x1b')},
      {"secrets", "key sk-ant-api03-" + std::string(40, 'A') + " and again"},
  };
  for (const Case& c : cases) {
    std::vector<agenthub::Message> many;
    for (int i = 0; i < 10; ++i) {
      agenthub::Message m;
      m.From = "cc-peer" + std::to_string(i);
      m.Kind = "say";
      m.Text = "note " + std::to_string(i) + " " + c.body;
      many.push_back(m);
    }
    const std::string text = InboxText(many, 0, "cc-me");
    EXPECT_LE(text.size(), 4096u) << c.name;
    EXPECT_TRUE(base::Contains(text, "note 9 ")) << c.name << ": " << text;
    EXPECT_FALSE(base::Contains(text, "\x1b")) << c.name;
    EXPECT_FALSE(base::Contains(text, "sk-ant-")) << c.name;
  }
}

TEST(InboxHook, ASecretCutAtTheTextLimitIsStillHidden) {
  // The token straddles the 1,200-byte cut of a long message: what is left
  // of it before the cut must not reach the agent.
  agenthub::Message m;
  m.From = "cc-peer";
  m.Kind = "say";
  m.Text = std::string(1180, 'x') + " ghp_" + std::string(36, 'a') + " tail";
  const std::string text = InboxText({m}, 0, "cc-me");
  EXPECT_FALSE(base::Contains(text, "ghp_")) << text;
  EXPECT_LE(text.size(), 4096u);
}

TEST(SliceGateHook, BlocksAStoppedGranteeUntilTheStopsEnd) {
  testutil::TempDir tmp("sg");
  ASSERT_TRUE(base::MkdirAll(claudeslices::Dir(tmp.path())));
  ASSERT_TRUE(base::WriteFileAtomic(claudeslices::Dir(tmp.path()) + "/verdicts.json",
                                    R"({"on":true,"stops":{"agent:night":{"until":"2026-12-19T14:00:00Z",)"
                                    R"("sentence":"your slice is used up until 14:00"}}})"));
  Fake f;
  f.home = tmp.path();
  auto run = [&f](std::vector<std::string> args = {}) {
    std::istringstream in(R"({"prompt":"go"})");
    std::ostringstream out;
    EXPECT_EQ(RunSliceGate(args, in, out, f.hooks()), 0);
    return out.str();
  };
  EXPECT_EQ(run(), "");  // no grantee
  f.env["QVL_GRANTEE"] = "agent:night";
  EXPECT_EQ(run(), R"({"decision":"block","reason":"your slice is used up until 14:00"})" "\n");
  f.now = *base::ParseRFC3339("2026-12-19T14:00:00Z");
  EXPECT_EQ(run(), "");
  EXPECT_EQ(run({"--probe"}), "qvl-slice-gate 1\n");
}

}  // namespace
}  // namespace qvl::mode
