#include "runner/internal/mcp/mcplocal/runner_client.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/server.hpp"
#include "platform/testutil/private_file.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcplocal {
namespace {

class RunnerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"QUORVEL_RUNNER_URL", "QUORVEL_PORT", "TERMINAL_TOKEN"}) env_.Unset(k);
  }
  void WriteToken(const std::string& rel, const std::string& text) {
    const std::string p = home_.path() + "/" + rel;
    testutil::WritePrivateFile(p, text);
  }
  testutil::TempHome home_;
  testutil::ScopedEnv env_;
};

TEST_F(RunnerClientTest, FindsTheRunner) {
  struct Case {
    std::optional<std::string> url, port;
    std::string base;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "http://127.0.0.1:7681"},
      {std::nullopt, " 7700 ", "http://127.0.0.1:7700"},
      {"http://h:1/", std::nullopt, "http://h:1"},
      {"http://h:1//", std::nullopt, "http://h:1/"},
      {"/", "7700", "http://127.0.0.1:7700"},
  };
  for (const auto& c : cases) {
    env_.Set("QUORVEL_RUNNER_URL", c.url);
    env_.Set("QUORVEL_PORT", c.port);
    runnerClient rc = defaultRunner();
    EXPECT_EQ(rc.base, c.base);
    EXPECT_EQ(rc.timeout, std::chrono::seconds(60));
  }
}

TEST_F(RunnerClientTest, AGivenClientStandsOverTheDefault) {
  env_.Set("QUORVEL_RUNNER_URL", "http://h:1");
  env_.Set("TERMINAL_TOKEN", "found");
  const runnerClient own{.base = "http://own:2", .token = "mine", .timeout = std::chrono::seconds(5)};
  const runnerClient kept = runnerOr(own);
  EXPECT_EQ(kept.base, "http://own:2");
  EXPECT_EQ(kept.token, "mine");
  EXPECT_EQ(kept.timeout, std::chrono::seconds(5));
  const runnerClient found = runnerOr(std::nullopt);
  EXPECT_EQ(found.base, "http://h:1");
  EXPECT_EQ(found.token, "found");
}

TEST_F(RunnerClientTest, TokenSources) {
  EXPECT_EQ(defaultRunner().token, "");
  WriteToken("Library/Application Support/com.quorvel.desktop/runner-token", "  \n");
  WriteToken(".qx/runner-token", "second\n");
  EXPECT_EQ(defaultRunner().token, "second");
  WriteToken("Library/Application Support/com.quorvel.desktop/runner-token", "desk\n");
  EXPECT_EQ(defaultRunner().token, "desk");
  env_.Set("TERMINAL_TOKEN", "   ");
  EXPECT_EQ(defaultRunner().token, "desk");
  env_.Set("TERMINAL_TOKEN", " env ");
  EXPECT_EQ(defaultRunner().token, "env");
}

TEST_F(RunnerClientTest, SendsAndReads) {
  testing::FakeRunner fake;
  fake.Answer("GET /ok", 200, R"({"text":"fine"})");
  fake.Answer("POST /busy", 409, R"({"error":"busy","message":"the tab is busy: wait for it"})");
  fake.Answer("GET /bad", 502, "");
  fake.Answer("GET /list", 200, "[1,2]");

  runnerClient rc = fake.Client("secret");
  RunnerReply r = rc.Do(Context::Background(), "GET", "/ok", nullptr);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Body["text"].as_string(), "fine");

  const base::Json body = {{"a", "<b>"}};
  r = rc.Do(Context::Background(), "POST", "/busy", &body);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "the tab is busy: wait for it");
  EXPECT_EQ(r.Body["error"].as_string(), "busy");

  r = rc.Do(Context::Background(), "GET", "/bad", nullptr);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "502 Bad Gateway");

  r = rc.Do(Context::Background(), "GET", "/list", nullptr);
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Body.is_object());
  EXPECT_TRUE(r.Body.empty());

  const auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].authorization, "Bearer secret");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[1].body, R"({"a":"\u003cb\u003e"})");

  // Without a token no Authorization header goes out.
  (void)fake.Client("").Do(Context::Background(), "GET", "/ok", nullptr);
  EXPECT_EQ(fake.Requests().back().authorization, "");

  RunnerText t = rc.Text(Context::Background(), "GET", "/ok");
  EXPECT_FALSE(t.Err);
  EXPECT_EQ(t.Body, R"({"text":"fine"})");
  t = rc.Text(Context::Background(), "POST", "/busy");
  ASSERT_TRUE(t.Err);
  EXPECT_EQ(t.Err->Message(), "409 Conflict");
  fake.Answer("GET /log", 200, std::string(100000, 'x'));
  t = rc.Text(Context::Background(), "GET", "/log");
  EXPECT_FALSE(t.Err);
  EXPECT_EQ(t.Body.size(), kMaxTextReply);
}

TEST_F(RunnerClientTest, ARunnerThatIsDown) {
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const int port = ln->Port();
  ln->Close();
  runnerClient rc{.base = "http://127.0.0.1:" + std::to_string(port)};
  RunnerReply r = rc.Do(Context::Background(), "GET", "/terms", nullptr);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(),
            "the Quorvel runner is not answering at http://127.0.0.1:" + std::to_string(port) +
                " (start it, then try again)");
  EXPECT_EQ(r.Status, 0);

  // The login of a proxy in front of the runner stays out of the message.
  const runnerClient behind{.base = "http://who:pr0xyPassw0rd@127.0.0.1:" + std::to_string(port)};
  for (const auto& err : {behind.Do(Context::Background(), "GET", "/terms", nullptr).Err,
                          behind.Text(Context::Background(), "GET", "/terms").Err}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), "the Quorvel runner is not answering at http://who:\xC2\xABhidden\xC2\xBB@127.0.0.1:" +
                                  std::to_string(port) + " (start it, then try again)");
  }
  const RunnerReply bad = behind.Do(Context::Background(), "GET", "/terms/a b", nullptr);
  ASSERT_TRUE(bad.Err);
  EXPECT_FALSE(base::Contains(bad.Err->Message(), "pr0xyPassw0rd")) << bad.Err->Message();
}

TEST(RunnerClient, APathWithADotSegmentIsNotSent) {
  // An id of "." or ".." escaped into a path would be resolved on the way
  // and reach another route: "/terms/../tail" is "/tail".
  testing::FakeRunner fake;
  const runnerClient rc = fake.Client();
  for (std::string_view path : {"/terms/../tail?lines=4", "/browser/sessions/./act", "/companion/runs/..",
                                "/feedback/notes/.?x=1"}) {
    RunnerReply r = rc.Do(Context::Background(), "POST", path, nullptr);
    ASSERT_TRUE(r.Err) << path;
    EXPECT_EQ(r.Err->Message(), base::Quote(path) +
                                    " has a . or .. segment, which would ask the runner another route: nothing was sent");
    EXPECT_EQ(r.Status, 0);
    RunnerText t = rc.Text(Context::Background(), "GET", path);
    ASSERT_TRUE(t.Err) << path;
    EXPECT_EQ(t.Err->Message(), r.Err->Message());
  }
  EXPECT_TRUE(fake.Requests().empty());
  // Dots inside a segment, or in the query, are no dot segment.
  fake.Answer("GET /terms/..x/tail", 200, R"({"ok":true})");
  EXPECT_FALSE(rc.Do(Context::Background(), "GET", "/terms/..x/tail?q=../..", nullptr).Err);
  EXPECT_EQ(fake.RequestsTo("GET", "/terms/..x/tail").size(), 1u);
}

// A control character or a space in the path makes no URL: neither form
// of the request is sent, and both say why alike.
TEST(RunnerClient, APathThatMakesNoURLIsNotSent) {
  testing::FakeRunner fake;
  const runnerClient rc = fake.Client();
  for (std::string_view path : {"/terms/a b", "/terms/x\r\nHost: evil", "/terms/\x7f"}) {
    RunnerReply r = rc.Do(Context::Background(), "GET", path, nullptr);
    ASSERT_TRUE(r.Err) << path;
    EXPECT_EQ(r.Err->Message(),
              "parse " + base::Quote(rc.base + std::string(path)) + ": net/url: invalid control character in URL");
    EXPECT_EQ(r.Status, 0);
    RunnerText t = rc.Text(Context::Background(), "GET", path);
    ASSERT_TRUE(t.Err) << path;
    EXPECT_EQ(t.Err->Message(), r.Err->Message());
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(WorkspaceOf, ReadsTheRunnersListInEitherShape) {
  testing::FakeRunner fake;
  const runnerClient rc = fake.Client();
  for (std::string body : {R"([{"id":"w0","path":"/srv/other"},{"id":"w1","path":"/srv/repo/"}])",
                           R"({"items":[{"id":"w1","path":"/srv/repo"}]})",
                           R"({"workspaces":[{"id":"w1","path":"/srv/./repo"}]})"}) {
    fake.Answer("GET /workspaces", 200, body);
    EXPECT_EQ(workspaceOf(Context::Background(), rc, "/srv/repo"), "w1") << body;
    EXPECT_EQ(workspaceOf(Context::Background(), rc, "/srv/elsewhere"), "") << body;
  }
}

TEST(SortedJSON, CompactWithEveryObjectsKeysInOrder) {
  auto v = base::Unmarshal(R"({"z": 1, "a": {"y": [ {"q": 2, "b": null} ], "c": "x"}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(sortedJSON(*v), R"({"a":{"c":"x","y":[{"b":null,"q":2}]},"z":1})");
}

TEST(Escape, PathAndQuery) {
  EXPECT_EQ(PathEscape("a b/c?d"), "a%20b%2Fc%3Fd");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace qvl::mcplocal
