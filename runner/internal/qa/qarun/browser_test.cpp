// The browser-pool client against a loopback stand-in for the runner.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::qarun {
namespace {

// Answers every request from a fixed table and remembers what it saw.
class FakeRunner {
 public:
  struct Seen {
    std::string method, raw_path, auth, type, body;
  };
  FakeRunner() {
    (void)mux_.Handle("/", [this](net::ResponseWriter& w, net::Request& r) {
      auto got = r.ReadBody(1 << 20);
      std::string body = got ? *got : "";
      {
        std::lock_guard lock(mu_);
        seen_.push_back({r.Method(), r.RequestURI(), r.Header().Get("Authorization"), r.Header().Get("Content-Type"),
                         body});
      }
      auto [status, answer] = reply(r.Method() + " " + r.Path());
      w.WriteHeader(status);
      (void)w.Write(answer);
    });
    server_ = std::make_unique<net::testing::TestServer>(mux_.AsHandler());
    port_ = server_->Port();
  }
  std::function<std::pair<int, std::string>(const std::string&)> reply;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  net::Mux mux_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<net::testing::TestServer> server_;
};

TEST(QABrowser, OperationsErrorsAndEscapedIds) {
  FakeRunner fake;
  fake.reply = [](const std::string& route) -> std::pair<int, std::string> {
    if (route == "POST /browser/sessions") return {200, R"({"id":"s1","owner":"agent:qa"})"};
    if (route == "GET /browser/sessions") return {200, R"({"sessions":[{"id":"s1","url":"http://app/x"}]})"};
    if (route == "POST /browser/sessions/s1/act") return {200, R"({"url":"http://app/after"})"};
    if (route == "GET /browser/sessions/s1/read") return {200, R"({"kind":"text","text":"Hello"})"};
    if (route == "GET /browser/sessions/s1/shot") return {200, "\xff\xd8img"};
    if (route == "DELETE /browser/sessions/s1") return {200, R"({"closed":"s1"})"};
    if (route == "POST /browser/sessions/busy/act") {
      return {409, R"({"error":"human_holds","message":" a person is driving this session, wait or ask before acting "})"};
    }
    if (route == "POST /browser/sessions/bare/act") return {502, ""};
    if (route == "POST /browser/sessions/code/act") return {404, R"({"error":"no_session"})"};
    return {404, R"({"error":"no_session","message":"no such browser session"})"};
  };
  HTTPBrowser b;
  b.Base = fake.url();
  b.Token = "tok";
  const Context ctx = Context::Background();
  EXPECT_EQ(*b.Open(ctx, "agent:qa", "desk"), "s1");
  EXPECT_EQ(*b.Act(ctx, "s1", base::Json::object({{"kind", "goto"}, {"url", "http://app/"}})), "http://app/after");
  EXPECT_EQ(*b.Text(ctx, "s1"), "Hello");
  EXPECT_EQ(*b.URL(ctx, "s1"), "http://app/x");
  EXPECT_EQ(b.URL(ctx, "s9").error().Message(), "session s9 is gone");
  EXPECT_EQ(*b.Shot(ctx, "s1"), "\xff\xd8img");
  EXPECT_TRUE(b.Close(ctx, "s1"));
  const base::Json act = base::Json::object({{"kind", "press"}, {"key", "Enter"}});
  EXPECT_EQ(b.Act(ctx, "busy", act).error().Message(), "a person is driving this session, wait or ask before acting");
  EXPECT_EQ(b.Act(ctx, "bare", act).error().Message(), "502 Bad Gateway");
  EXPECT_EQ(b.Act(ctx, "code", act).error().Message(), "no_session");

  // An id never leaves its one path segment.
  for (std::string id : {"../../stop", "s1/../../x", "a?b#c", "%2e%2e"}) {
    auto r = b.Act(ctx, id, act);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Message(), "no such browser session") << id;
  }
  EXPECT_FALSE(b.Act(ctx, "..", act));
  EXPECT_FALSE(b.Act(ctx, "", act));

  auto seen = fake.seen();
  ASSERT_GE(seen.size(), 14u);
  EXPECT_EQ(seen[0].body, R"({"owner":"agent:qa","purpose":"desk"})");
  for (const auto& s : seen) {
    EXPECT_EQ(s.auth, "Bearer tok");
    EXPECT_EQ(s.type, "application/json");
  }
  EXPECT_EQ(seen[2].raw_path, "/browser/sessions/s1/read?kind=text");
  EXPECT_EQ(seen[seen.size() - 4].raw_path, "/browser/sessions/%2E%2E%2F%2E%2E%2Fstop/act");
  EXPECT_EQ(seen[seen.size() - 3].raw_path, "/browser/sessions/s1%2F%2E%2E%2F%2E%2E%2Fx/act");
  EXPECT_EQ(seen[seen.size() - 2].raw_path, "/browser/sessions/a%3Fb%23c/act");
  EXPECT_EQ(seen[seen.size() - 1].raw_path, "/browser/sessions/%252e%252e/act");

  // No token: no Authorization header at all. A pool without browsers
  // answers without an id.
  fake.reply = [](const std::string&) -> std::pair<int, std::string> { return {200, R"({"browsersMissing":true})"}; };
  b.Token = "";
  EXPECT_EQ(b.Open(ctx, "o", "").error().Message(), "the browser pool did not return a session id");
  EXPECT_EQ(fake.seen().back().auth, "");
}

TEST(QABrowser, SilentRunnerAndDefaultSetup) {
  HTTPBrowser b;
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  b.Base = "http://127.0.0.1:" + std::to_string(ln->Port());
  ln->Close();  // nothing answers there now
  EXPECT_EQ(b.Open(Context::Background(), "o", "").error().Message(),
            "the Quorvel runner is not answering at " + b.Base + ": start Quorvel on this machine, then try again");
  // Behind a proxy that asks for a login, the message names the address
  // without its password.
  const std::string port = b.Base.substr(b.Base.rfind(':') + 1);
  b.Base = "http://who:pr0xyPassw0rd@127.0.0.1:" + port;
  EXPECT_EQ(b.Open(Context::Background(), "o", "").error().Message(),
            "the Quorvel runner is not answering at http://who:\xC2\xABhidden\xC2\xBB@127.0.0.1:" + port +
                ": start Quorvel on this machine, then try again");
}

TEST(QAApp, AnyAnswerCountsAsUp) {
  FakeRunner app;
  app.reply = [](const std::string& route) -> std::pair<int, std::string> {
    return {route == "GET /boom" ? 500 : 404, "no"};
  };
  EXPECT_TRUE(Reachable(Context::Background(), app.url() + "/missing"));
  EXPECT_TRUE(Reachable(Context::Background(), app.url() + "/boom"));
  std::ostringstream out;
  auto stop = EnsureUp(Context::Background(), "/", Env{app.url() + "/boom", "", false}, out);
  ASSERT_TRUE(stop) << stop.error().Message();
  (*stop)();
  EXPECT_EQ(out.str(), "");
}

TEST(QAFiles, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/files", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::qarun
