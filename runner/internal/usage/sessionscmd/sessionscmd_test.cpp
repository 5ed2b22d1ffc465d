#include "runner/internal/usage/sessionscmd/sessionscmd.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/lines.hpp"
#include "platform/testutil/private_file.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/terminals/terminal/transcript.hpp"

namespace qvl::sessionscmd {
namespace {

base::Time at(std::string_view s) { return *base::ParseRFC3339(s); }

class Sessions : public ::testing::Test {
 protected:
  void record(terminal::Record r) {
    const std::string dir = home_.sub(".quorvel/terminal");
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + r.SID + ".json", base::Marshal(terminal::ToJSON(r)), 0600));
  }
  void conversation(const std::string& cwd_slug, const std::string& thread, std::string_view text) {
    const std::string path = home_.sub(".claude/projects/" + cwd_slug + "/" + thread + ".jsonl");
    testutil::WritePrivateFile(path, text);
  }
  testutil::TempDir home_{"sessions-home-"};
};

constexpr std::string_view kCutOff =
    R"({"type":"user","timestamp":"2026-12-01T10:00:00Z","message":{"content":"deploy it, token=abc123"}})" "\n"
    R"({"type":"assistant","timestamp":"2026-12-01T10:00:01Z","message":{"content":[{"type":"text","text":"pushing"},{"type":"tool_use","id":"a","name":"Bash","input":{"command":"git push && make"}}]}})" "\n";

constexpr std::string_view kWaiting =
    R"({"type":"assistant","timestamp":"2026-12-01T09:00:00Z","message":{"content":[{"type":"text","text":"which branch?"}]}})" "\n"
    R"({"type":"user","timestamp":"2026-12-01T09:00:05Z","message":{"content":[{"type":"text","text":"main"}]}})" "\n";

TEST_F(Sessions, CollectsAgentSessionsLatestFirst) {
  record({.SID = "s1", .Scope = "ws", .Cmd = "claude", .Cwd = "/work/app", .Thread = "t-cut",
          .Started = at("2026-12-01T09:59:00Z"), .Ended = at("2026-12-01T10:05:00Z"), .Reason = "exit"});
  record({.SID = "s2", .Scope = "ws", .Cmd = "claude", .Cwd = "/work/app", .Thread = "t-wait",
          .Started = at("2026-12-01T08:00:00Z"), .Ended = at("2026-12-01T09:01:00Z")});
  record({.SID = "s3", .Scope = "other", .Cmd = "codex", .Thread = "gone", .Started = at("2026-12-01T07:00:00Z"),
          .Ended = at("2026-12-01T07:30:00Z")});
  record({.SID = "s4", .Scope = "ws", .Cmd = "shell", .Started = at("2026-12-01T11:00:00Z")});
  record({.SID = "s5", .Scope = "ws", .Cmd = "claude", .Cwd = "/work/app", .Thread = "t-cut",
          .Started = at("2026-12-01T06:00:00Z")});
  conversation("-work-app", "t-cut", kCutOff);
  conversation("-work-app", "t-wait", kWaiting);

  auto rows = Collect(home_.path(), "");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].SID, "s1");
  EXPECT_EQ((*rows)[0].State, "interrupted");
  // What the person wrote reaches the terminal through the secret mask.
  EXPECT_EQ((*rows)[0].Asked.find("abc123"), std::string::npos) << (*rows)[0].Asked;
  EXPECT_EQ((*rows)[0].Said, "pushing");
  EXPECT_EQ((*rows)[0].Resume, "claude --resume t-cut");
  EXPECT_EQ((*rows)[1].SID, "s2");
  EXPECT_EQ((*rows)[1].State, "waiting");
  EXPECT_EQ((*rows)[2].SID, "s3");
  EXPECT_EQ((*rows)[2].State, "empty");
  EXPECT_EQ((*rows)[2].Resume, "codex resume gone");
  EXPECT_TRUE((*rows)[3].Live);

  auto ws = Collect(home_.path(), "ws");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->size(), 3u);

  auto count = CountEffects((*rows)[0]);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Known, 1);
  EXPECT_EQ(count->Unknown, 1);
  EXPECT_EQ(count->Kinds, std::vector<std::string>{"push"});
  EXPECT_EQ(EffectLine(count), "effects: 1 changed the world (push), 1 ran something whose effect is unknown");
  EXPECT_FALSE(CountEffects((*rows)[2]));
  EXPECT_EQ(EffectLine(std::nullopt), "");
  EXPECT_EQ(EffectLine(EffectCount{}), "");

  std::ostringstream out;
  for (auto& r : *rows) r.Effects = CountEffects(r);
  Print(out, *rows, false);
  const std::string text = out.str();
  EXPECT_TRUE(testutil::HasAll(text, {"CUT OFF     claude ",
                                      "    asked: main\n",
                                      "    claude --resume t-wait\n",
                                      "no thread   codex ",
                                      "    codex resume gone\n",
                                      "running     claude ",
                                      "    effects: 1 changed the world (push), 1 ran something whose effect is unknown\n",
                                      "\n4 session(s): 1 waiting for you, 1 cut off mid-work.\n"
                                      "no thread: the runner of that session did not write down which conversation it was.\n"}));
  // A live session never shows a resume line, whatever its conversation says.
  EXPECT_EQ(text.find("claude --resume t-cut\n", text.find("running")), std::string::npos) << text;
}

TEST_F(Sessions, TheListingShowsTheRecordsControlBytes) {
  // A scope and a thread are what the session's record and its agent wrote
  // down: printed visibly, never obeyed by the terminal.
  record({.SID = "s1", .Scope = "ws\x1b[2J", .Cmd = "codex", .Thread = "t\x1b]0;owned\x07",
          .Started = at("2026-12-01T09:59:00Z"), .Ended = at("2026-12-01T10:05:00Z"), .Reason = "exit"});
  auto rows = Collect(home_.path(), "");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  std::ostringstream out;
  Print(out, *rows, false);
  const std::string text = out.str();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  EXPECT_TRUE(testutil::HasAll(text, {"  ws\\e[2J\n", "    codex resume t\\e]0;owned\\x07\n"})) << text;
}

TEST_F(Sessions, EmptyListings) {
  std::ostringstream a, b;
  Print(a, {}, false);
  Print(b, {}, true);
  EXPECT_EQ(a.str(), "No recorded agent sessions on this machine yet.\n");
  EXPECT_EQ(b.str(), "Nothing was left unfinished.\n");
  auto rows = Collect(home_.path(), "");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // Reading writes nothing: no store folder is made for an empty home.
  EXPECT_FALSE(base::Exists(home_.sub(".quorvel")));
}

TEST_F(Sessions, RowJsonLeavesOutEmptyKeys) {
  Row r;
  r.SID = "s";
  r.Cmd = "claude";
  r.Started = at("2026-12-01T10:00:00.25Z");
  r.Live = true;
  r.Effects = EffectCount{.Known = 0, .Unknown = 2, .Kinds = {}};
  EXPECT_EQ(base::Marshal(ToJson(r)),
            R"({"sid":"s","cmd":"claude","started":"2026-12-01T10:00:00.25Z","live":true,"state":"empty","effects":{"known":0,"unknown":2}})");
}

}  // namespace
}  // namespace qvl::sessionscmd
