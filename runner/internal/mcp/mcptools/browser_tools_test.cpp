#include "runner/internal/mcp/mcptools/browser_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using base::Json;
using namespace mcplocal::testing;

TEST(BrowserTools, ListedInOrderWithTheirHints) {
  testutil::TempDir root;
  auto tools = BrowserTools(mcplocal::runnerClient{.base = "http://127.0.0.1:1"}, root.path());
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"browser_open", "browser_adopt", "emulator_open", "browser_profiles",
                                             "browser_sessions", "browser_act", "browser_read", "browser_shot",
                                             "browser_close"}));
  EXPECT_EQ(base::Marshal(mcplocal::ToJSON(ToolNamed(tools, "browser_close").Annotations)),
            R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":true})");
  EXPECT_EQ(base::Marshal(mcplocal::ToJSON(ToolNamed(tools, "browser_read").Annotations)),
            R"({"readOnlyHint":true,"destructiveHint":false,"openWorldHint":true})");
  EXPECT_TRUE(base::HasSuffix(ToolNamed(tools, "browser_act").Description, std::string(kSessionRequired)));
  EXPECT_EQ(ToolNamed(tools, "browser_open").InputSchema["properties"]["device"]["enum"],
            Json::array({"desktop", "iphone-15", "pixel-8", "ipad-11"}));
}

TEST(BrowserTools, SessionToolsRefuseABlankIdBeforeAnyRequest) {
  FakeRunner runner;
  testutil::TempDir root;
  auto tools = BrowserTools(runner.Client(), root.path());
  for (std::string_view name : {"browser_act", "browser_read", "browser_shot", "browser_close"}) {
    for (std::string_view args : {R"({"session_id":"   ","kind":"goto"})", R"({"session_id":7})", "{}"}) {
      auto a = Call(ToolNamed(tools, name), args);
      EXPECT_TRUE(a.IsError) << name;
      EXPECT_EQ(a.Text, kSessionRequired) << name << " " << args;
    }
  }
  EXPECT_TRUE(runner.Requests().empty());
}

TEST(BrowserTools, SessionToolsRefuseADotSegmentIdBeforeAnyRequest) {
  // The request would resolve "/browser/sessions/.." to another route.
  FakeRunner runner;
  testutil::TempDir root;
  auto tools = BrowserTools(runner.Client(), root.path());
  for (std::string_view name : {"browser_act", "browser_read", "browser_shot", "browser_close"}) {
    for (std::string_view id : {".", ".."}) {
      auto a = Call(ToolNamed(tools, name), R"({"kind":"goto","session_id":")" + std::string(id) + R"("})");
      EXPECT_TRUE(a.IsError) << name << " " << id;
      EXPECT_EQ(a.Text, "session_id \"" + std::string(id) + "\" is not a browser session id") << name;
    }
  }
  EXPECT_TRUE(runner.Requests().empty()) << runner.Requests().front().method << " " << runner.Requests().front().path;
}

TEST(BrowserTools, OpenSendsWhatWasGivenAndSaysWhatTheRunnerSaid) {
  FakeRunner runner;
  testutil::TempDir root;
  auto tools = BrowserTools(runner.Client(), root.path());
  runner.Answer("POST /browser/sessions", 200, R"({"id":"s3","step":"ready"})");
  auto a = Call(ToolNamed(tools, "browser_open"),
                R"({"purpose":" check login ","device":"  ","width":1280.7,"height":"800"})");
  EXPECT_FALSE(a.IsError);
  EXPECT_EQ(a.Text, "session_id: s3\n" + std::string(kSessionRequired));
  auto e = Call(ToolNamed(tools, "emulator_open"), R"({"purpose":"menu","device":"pixel-8","owner":"claude:x"})");
  EXPECT_EQ(e.Text, "session_id: s3\ndevice: pixel-8\n" + std::string(kSessionRequired));
  auto seen = runner.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"owner":"agent","purpose":"check login","width":1280})");
  EXPECT_EQ(seen[1].body, R"({"owner":"claude:x","purpose":"menu","device":"pixel-8"})");
  EXPECT_EQ(seen[0].authorization, "Bearer tok");

  runner.Answer("POST /browser/sessions", 200, R"({"browsersMissing":true,"install":{"present":false}})");
  for (std::string_view name : {"browser_open", "emulator_open"}) {
    auto m = Call(ToolNamed(tools, name), R"({"purpose":"x","device":"ipad-11"})");
    EXPECT_TRUE(m.IsError);
    EXPECT_EQ(m.Text,
              "browsers are not installed on this machine yet; a human confirms the download in Quorvel (Browser → "
              "Sessions)");
  }
  runner.Answer("POST /browser/sessions", 409,
                R"j({"error":"pool_full","message":"all 4 browser sessions are in use (4 of 4)","max":4,"inUse":4})j");
  auto full = Call(ToolNamed(tools, "browser_open"), R"({"purpose":"x"})");
  EXPECT_TRUE(full.IsError);
  EXPECT_EQ(full.Text, "all 4 browser sessions are in use (4 of 4)");
}

TEST(BrowserTools, AdoptProfilesSessionsAndActAnswerInLines) {
  FakeRunner runner;
  testutil::TempDir root;
  auto tools = BrowserTools(runner.Client(), root.path());
  runner.Answer("POST /browser/sessions/adopt", 200, R"({"id":"s9","kind":"desktop","url":"http://127.0.0.1:5/"})");
  auto adopt = Call(ToolNamed(tools, "browser_adopt"), R"({"cdp":" http://127.0.0.1:9333 "})");
  EXPECT_EQ(adopt.Text, "session_id: s9\nkind: desktop · <nil>\nwindow: http://127.0.0.1:5/\n" +
                            std::string(kSessionRequired));
  EXPECT_EQ(runner.Requests()[0].body, R"({"cdp":"http://127.0.0.1:9333","label":"","kind":"","agent":"agent","match":""})");

  struct Case {
    std::string reply, want;
  };
  const std::vector<Case> profiles = {
      {R"({"profiles":[]})", "the owner has no browser profiles yet; they add one in Quorvel (Browser: QOR tabs, Profiles)"},
      {R"({"profiles":[{"name":"Work","id":"work","kind":"work","shared":false},{"name":"Home","id":"home","kind":"own","signedInAt":"2026-12-01T10:00:00Z"}]})",
       "Work (work) · work · not shared with agents · never signed in\n"
       "Home (home) · own · not shared with agents · signed in 2026-12-01T10:00:00Z\n"
       "none of these is shared with agents yet; ask the owner to share one in Browser: QOR tabs"},
      {R"({"profiles":[{"name":"Work","id":"work","kind":"work","shared":true,"signedInAt":""}]})",
       "Work (work) · work · shared with agents · never signed in"},
  };
  for (const auto& c : profiles) {
    runner.Answer("GET /browser/profiles", 200, c.reply);
    EXPECT_EQ(Call(ToolNamed(tools, "browser_profiles"), "{}").Text, c.want) << c.reply;
  }
  const std::vector<Case> sessions = {
      {R"({"sessions":"none"})", "no browser sessions are open"},
      {R"({"sessions":[{"id":"s1","owner":"agent","url":"about:blank","step":"ready"},)"
       R"({"id":"s2","owner":"claude:x","url":"http://a/","step":"goto http://a/","kind":"desktop","label":"trial"}]})",
       "s1 · agent · about:blank · ready\ns2 · claude:x · http://a/ · goto http://a/ · desktop: trial"},
  };
  for (const auto& c : sessions) {
    runner.Answer("GET /browser/sessions", 200, c.reply);
    EXPECT_EQ(Call(ToolNamed(tools, "browser_sessions"), "{}").Text, c.want) << c.reply;
  }

  runner.Answer("POST /browser/sessions/a b/act", 200, R"({"url":"http://a/","step":"type #q"})");
  auto act = Call(ToolNamed(tools, "browser_act"),
                  R"({"session_id":"a b","kind":" type ","selector":"#q","text":"  hi  ","url":"","ms":250.9})");
  EXPECT_FALSE(act.IsError) << act.Text;
  EXPECT_EQ(act.Text, "http://a/ · type #q");
  EXPECT_EQ(runner.Requests().back().body, R"({"kind":"type","selector":"#q","text":"hi","ms":250})");
  runner.Answer("POST /browser/sessions/s1/act", 409, R"({"error":"human_holds","message":"a person is driving s1"})");
  EXPECT_EQ(Call(ToolNamed(tools, "browser_act"), R"({"session_id":"s1","kind":"click"})").Text,
            "a person is driving s1");
  runner.Answer("DELETE /browser/sessions/s1", 200, R"({"closed":"s1"})");
  EXPECT_EQ(Call(ToolNamed(tools, "browser_close"), R"({"session_id":"s1"})").Text, "closed s1");
}

TEST(BrowserTools, ReadIsCutAtItsLimitAndMasked) {
  FakeRunner runner;
  testutil::TempDir root;
  auto tools = BrowserTools(runner.Client(), root.path());
  std::string page;
  runner.On("GET /browser/sessions/s1/read", [&](const Seen&) { return Reply{200, base::Marshal(Json{{"text", page}})}; });
  page = std::string(kMaxPageRead, 'a');
  EXPECT_EQ(Call(ToolNamed(tools, "browser_read"), R"({"session_id":"s1"})").Text, page);
  EXPECT_EQ(runner.Requests().back().query, "kind=text");
  page += "b";
  EXPECT_EQ(Call(ToolNamed(tools, "browser_read"), R"({"session_id":"s1","kind":"links&x"})").Text,
            std::string(kMaxPageRead, 'a') + "\n…(truncated)");
  EXPECT_EQ(runner.Requests().back().query, "kind=links%26x");
  // The cut ends on a whole letter: the agent gets no replacement character.
  page = "a";
  for (size_t i = 0; i < kMaxPageRead / 2; ++i) page += "\u0436";
  EXPECT_EQ(Call(ToolNamed(tools, "browser_read"), R"({"session_id":"s1"})").Text,
            page.substr(0, kMaxPageRead - 1) + "\n…(truncated)");
  // A key on the page and a terminal escape reach the agent as marks.
  page = "token ghp_0123456789abcdefABCDEF0123456789abcd here\x1b[2J";
  auto masked = Call(ToolNamed(tools, "browser_read"), R"({"session_id":"s1"})");
  EXPECT_FALSE(base::Contains(masked.Text, "0123456789abcdef")) << masked.Text;
  EXPECT_FALSE(base::Contains(masked.Text, "\x1b")) << masked.Text;
  EXPECT_TRUE(base::Contains(masked.Text, "«hidden»")) << masked.Text;
}

TEST(BrowserTools, ShotIsRenamedIntoPlaceUnderItsLastName) {
  FakeRunner runner;
  testutil::TempDir root, outside;
  auto tools = BrowserTools(runner.Client(), root.path());
  std::string image = "\xFF\xD8\xFF first";
  runner.On("GET /browser/sessions/s1/shot", [&](const Seen&) {
    return Reply{200, image, "image/jpeg"};
  });
  // The fake answers no viewport headers: the answer leaves them empty.
  auto a = Call(ToolNamed(tools, "browser_shot"), R"({"session_id":"s1"})");
  ASSERT_FALSE(a.IsError) << a.Text;
  const std::string file = root.path() + "/.quorvel/browser/s1.jpg";
  EXPECT_EQ(a.Text, file + " (viewport x)");
  EXPECT_EQ(base::ReadFile(file).value_or(""), image);
  const Seen s = runner.Requests().back();
  EXPECT_EQ(s.authorization, "Bearer tok");
  EXPECT_EQ(s.content_type, "");

  // A link planted at the name is replaced, never written through.
  const std::string victim = outside.path() + "/victim";
  ASSERT_TRUE(base::WriteFileAtomic(victim, "keep"));
  ASSERT_EQ(::symlink(victim.c_str(), (root.path() + "/.quorvel/browser/home.jpg").c_str()), 0);
  image = "second";
  auto b = Call(ToolNamed(tools, "browser_shot"), R"({"session_id":"s1","name":"../../../home"})");
  ASSERT_FALSE(b.IsError) << b.Text;
  EXPECT_EQ(b.Text, root.path() + "/.quorvel/browser/home.jpg (viewport x)");
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "keep");
  auto st = base::Lstat(root.path() + "/.quorvel/browser/home.jpg");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_regular);
  EXPECT_EQ(base::ReadFile(root.path() + "/.quorvel/browser/home.jpg").value_or(""), "second");

  // A folder linked out of the working copy is refused.
  testutil::TempDir other;
  ASSERT_TRUE(base::RemoveAll(root.path() + "/.quorvel"));
  ASSERT_EQ(::symlink(outside.path().c_str(), (root.path() + "/.quorvel").c_str()), 0);
  auto c = Call(ToolNamed(tools, "browser_shot"), R"({"session_id":"s1","name":"x"})");
  EXPECT_TRUE(c.IsError) << c.Text;
  EXPECT_FALSE(base::Exists(outside.path() + "/browser"));

  auto bad = Call(ToolNamed(tools, "browser_shot"), R"({"session_id":"s1","name":"a\u0001b"})");
  EXPECT_TRUE(bad.IsError);
  auto missing = Call(ToolNamed(tools, "browser_shot"), R"({"session_id":"s2"})");
  EXPECT_TRUE(missing.IsError);
  EXPECT_EQ(missing.Text, "shot failed: 404 Not Found");
  auto down = BrowserTools(mcplocal::runnerClient{.base = "http://127.0.0.1:1"}, root.path());
  EXPECT_EQ(Call(ToolNamed(down, "browser_shot"), R"({"session_id":"s1"})").Text,
            "the Quorvel runner is not answering at http://127.0.0.1:1");
}

}  // namespace
}  // namespace qvl::mcptools
