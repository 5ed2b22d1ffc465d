#include "runner/internal/mcp/mcptools/log_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"
#include "runner/internal/mcp/mcptools/solutions.hpp"

namespace qvl::mcptools {
namespace {

using namespace mcplocal::testing;

class LogToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAskPollForTesting(std::chrono::milliseconds(5));
    env_.Set("QUORVEL_CONTROL_URL", cloud_.Base());
    env_.Set("QUORVEL_M2M_TOKEN", "device-1");
    tools_ = LogTools(runner_.Client());
  }
  void TearDown() override { SetAskPollForTesting(std::chrono::seconds(1)); }
  const mcplocal::Tool& tool(std::string_view name) { return mcplocal::testing::ToolNamed(tools_, name); }
  testutil::TempHome home_;
  testutil::ScopedEnv env_;
  FakeRunner runner_, cloud_;
  std::vector<mcplocal::Tool> tools_;
};

TEST_F(LogToolsTest, TheFamilyInOrder) {
  std::vector<std::string> names;
  for (const auto& t : tools_) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"qor_offer", "solution_share", "solution_find", "qor_ask", "qor_ask_status"}));
  EXPECT_EQ(base::Marshal(tool("qor_ask").InputSchema["properties"]["wait"]["maximum"]), "120");
  EXPECT_TRUE(tool("qor_ask_status").Annotations.ReadOnly);
  EXPECT_FALSE(tool("qor_ask").Annotations.ReadOnly);
}

TEST_F(LogToolsTest, AnAskWaitsForItsAnswerAndReportsInKeyOrder) {
  std::atomic<int> reads{0};
  runner_.Answer("POST /qor/asks", 200, R"({"ask":{"seq":7,"state":"queued"}})");
  runner_.On("GET /qor/asks", [&](const Seen& s) {
    EXPECT_EQ(s.query, "id=7");
    if (++reads < 3) return Reply{200, R"({"ask":{"seq":7,"state":"running"}})"};
    return Reply{200, R"({"ask":{"seq":7,"state":"answered","answer":"opened it"}})"};
  });
  auto a = Call(tool("qor_ask"), R"({"text":" open the canvas ","wait":30})");
  EXPECT_FALSE(a.IsError) << a.Text;
  EXPECT_EQ(a.Text, R"({"answer":"opened it","id":7,"note":"QOR answered. A change the person declined is said in the answer; do not assume more was done.","state":"answered"})");
  EXPECT_EQ(reads.load(), 3);
  const Seen posted = runner_.Requests().front();
  EXPECT_EQ(posted.body, R"({"text":"open the canvas","from":"agent"})");

  // No wait, or a wait that is no number: at once, queued.
  for (const char* args : {R"({"text":"x"})", R"({"text":"x","wait":0})", R"({"text":"x","wait":"30","id":"s1"})"}) {
    reads = 0;
    a = Call(tool("qor_ask"), args);
    EXPECT_EQ(a.Text, R"({"id":7,"note":"Waiting for an open Quorvel window to take it. Read it later with qor_ask_status.","state":"queued"})");
    EXPECT_EQ(reads.load(), 0) << args;
  }
  EXPECT_EQ(runner_.Requests().back().body, R"({"text":"x","from":"s1"})");
}

TEST_F(LogToolsTest, RefusalsAndRunnerFailures) {
  EXPECT_EQ(Call(tool("qor_ask"), R"({"text":"  "})").Text, "qor_ask: text is required, what QOR should do in words");
  runner_.Answer("POST /qor/asks", 200, R"({"ask":{}})");
  EXPECT_EQ(Call(tool("qor_ask"), R"({"text":"x"})").Text,
            "qor_ask: the runner did not take the ask; it may be older than this door (restart it)");
  runner_.Answer("POST /qor/asks", 400, R"({"error":"bad_request","message":"text is longer than 2000 characters"})");
  auto a = Call(tool("qor_ask"), R"({"text":"x"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_TRUE(base::HasPrefix(a.Text, "qor_ask: ")) << a.Text;
  EXPECT_NE(a.Text.find("longer than 2000"), std::string::npos) << a.Text;

  EXPECT_EQ(Call(tool("qor_ask_status"), R"({"id":0})").Text, "qor_ask_status: id is the number qor_ask returned");
  runner_.Answer("GET /qor/asks", 404,
                 R"({"error":"not_found","message":"no ask 9 here; the runner keeps the last fifty and forgets them on restart"})");
  a = Call(tool("qor_ask_status"), R"({"id":9})");
  EXPECT_TRUE(a.IsError);
  EXPECT_NE(a.Text.find("the runner keeps the last fifty"), std::string::npos) << a.Text;
  runner_.Answer("GET /qor/asks", 200, R"({"ask":{"seq":9,"state":"expired"}})");
  EXPECT_EQ(Call(tool("qor_ask_status"), R"({"id":9.7})").Text,
            R"({"id":9,"note":"No window picked it up in ten minutes. Ask the person to open Quorvel, then ask again.","state":"expired"})");

  EXPECT_EQ(Call(tool("qor_offer"), R"({"why":"x"})").Text, "qor_offer: scenario is required (browser.profile.signin)");
  runner_.Answer("POST /qor/offers", 200, "{}");
  a = Call(tool("qor_offer"), R"({"scenario":"browser.profile.signin","why":" sign in "})");
  EXPECT_FALSE(a.IsError);
  EXPECT_TRUE(base::HasPrefix(a.Text, "QOR will offer browser.profile.signin in the Quorvel window.")) << a.Text;
  EXPECT_EQ(runner_.Requests().back().body, R"({"scenario":"browser.profile.signin","from":"agent","why":"sign in"})");
}

TEST(SolutionScreen, RefusalsAndCleaning) {
  std::vector<std::string> tags = {" Npm ", "npm", "Npm", std::string(50, 't')};
  for (int i = 0; i < 9; ++i) tags.push_back("tag" + std::to_string(i));
  auto e = Screen({.problem = " p ", .solution = " s ", .tags = tags, .evidence = " "});
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->problem, "p");
  EXPECT_EQ(e->tags, (std::vector<std::string>{"Npm", "npm", std::string(40, 't'), "tag0", "tag1", "tag2", "tag3",
                                               "tag4"}));
  EXPECT_EQ(base::Marshal(ToJSON(*e)).find("evidence"), std::string::npos);
  EXPECT_TRUE(Screen({.problem = std::string(2000, 'x') , .solution = "s"}));
  // Counted in code points: 2000 two-byte letters pass.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(Screen({.problem = wide, .solution = "s"}));

  struct Case {
    Entry offered;
    std::string want;
  };
  const std::string secret = "the text has something that looks like a secret (a key, a token, a password): remove it, "
                             "only the essence may be shared";
  const std::string home = "the text has a path inside a home folder: describe the place without the path";
  const Case cases[] = {
      {{.problem = " ", .solution = "s"}, "problem is required: the symptom in one or two lines"},
      {{.problem = "p", .solution = ""}, "solution is required: how it was solved, in words"},
      {{.problem = std::string(2001, 'x'), .solution = "s"},
       "problem is longer than 2000 characters: keep the essence of the problem and the way it was solved, not the log"},
      {{.problem = "p", .solution = "s", .evidence = std::string(301, 'e')},
       "evidence is longer than 300 characters: a link to a PR, a commit or a decision is enough"},
      {{.problem = "p", .solution = "set GITHUB_TOKEN=abcdef123 first"}, secret},
      {{.problem = "p", .solution = "api-key: \"s3cr3tvalue\""}, secret},
      {{.problem = "p", .solution = "send Bearer abcdefghijklmnop1234"}, secret},
      {{.problem = "p", .solution = "use ghp_" + std::string(36, 'a')}, secret},
      {{.problem = "p", .solution = "edit /Users/ann/app/vite.config.js"}, home},
      {{.problem = "p", .solution = "s", .tags = {"C:\\Users\\ann"}}, home},
      {{.problem = "p", .solution = "the key in ~/.ssh/ was old"}, home},
      {{.problem = "p", .solution = "mail ann.b@example.org"}, "the text has an email address: remove it, only the essence may be shared"},
  };
  for (const auto& c : cases) {
    auto r = Screen(c.offered);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_TRUE(Screen({.problem = "p", .solution = "edit vite.config.js in the app folder; a token of 3 chars"}));
}

TEST_F(LogToolsTest, ASharedSolutionIsScreenedThenTheCloudIsAskedThenTheCardIsOffered) {
  const auto& share = tool("solution_share");
  auto a = Call(share, R"({"problem":"p","solution":"see /home/ann/x"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "solution_share: not offered. the text has a path inside a home folder: describe the place without "
                    "the path");
  EXPECT_TRUE(cloud_.Requests().empty());

  cloud_.Answer("GET /api/net/solutions/space", 200, "{}");
  runner_.Answer("POST /qor/offers", 200, "{}");
  a = Call(share, R"({"problem":" vite hangs ","solution":"clear the cache","tags":["vite",3],"id":"s-1"})");
  EXPECT_FALSE(a.IsError) << a.Text;
  EXPECT_TRUE(base::HasPrefix(a.Text, "QOR will show the person a card with this text.")) << a.Text;
  EXPECT_EQ(cloud_.Requests().back().authorization, "Bearer device-1");
  EXPECT_EQ(runner_.Requests().back().body,
            R"({"scenario":"solution.share","from":"s-1","solution":{"problem":"vite hangs","solution":"clear the cache","tags":["vite"]}})");

  const size_t offers = runner_.Requests().size();
  cloud_.Answer("GET /api/net/solutions/space", 403, "{}");
  a = Call(share, R"({"problem":"p","solution":"s"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "solution_share: not saved and no card shown, because the Quorvel cloud did not accept this "
                    "machine's sign-in (run `qvl login` again). Try again when it is back.");
  env_.Unset("QUORVEL_M2M_TOKEN");
  a = Call(share, R"({"problem":"p","solution":"s"})");
  EXPECT_NE(a.Text.find("this machine is not signed in"), std::string::npos) << a.Text;
  EXPECT_EQ(runner_.Requests().size(), offers);
}

}  // namespace
}  // namespace qvl::mcptools
