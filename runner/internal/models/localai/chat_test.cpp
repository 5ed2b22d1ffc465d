#include "runner/internal/models/localai/chat.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"

namespace qvl::localai {
namespace {

// A local model server on loopback: /api/chat answers what the test set.
struct ChatServer {
  std::mutex mu;
  int status = 200;
  std::string answer;
  std::string seen_body;
  std::string seen_auth;
  net::Mux mux;
  std::unique_ptr<net::testing::TestServer> server;
  ChatServer() {
    (void)mux.Handle("POST /api/chat", [this](net::ResponseWriter& w, net::Request& r) {
      std::lock_guard l(mu);
      seen_body = r.ReadBody(1 << 20).value_or("");
      seen_auth = r.Header().Get("Authorization");
      w.WriteHeader(status);
      (void)w.Write(answer);
    });
    server = std::make_unique<net::testing::TestServer>(mux.AsHandler());
  }
};

TEST(OllamaChat, AsksTheServerAndReadsItsMessageOrItsError) {
  ChatServer fake;
  OllamaChat chat(fake.server->URL("/"), nullptr, "tok");
  fake.answer = R"({"model":"m","message":{"role":"assistant","content":"hello"},"done":true})";
  auto reply = chat.Ask(Context::Background(),
                        {.Model = "m", .Messages = {{.Role = "system", .Content = "s"}, {.Role = "user", .Content = "u"}},
                         .Tools = {}, .Stream = true, .Options = {{"num_predict", base::Json(12)}}, .Format = "",
                         .KeepAlive = "1m"});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->Content, "hello");
  EXPECT_EQ(fake.seen_body,
            R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
            R"("stream":false,"options":{"num_predict":12},"keep_alive":"1m"})");
  EXPECT_EQ(fake.seen_auth, "Bearer tok");

  struct Case {
    int status;
    std::string body;
    std::string err;
  };
  for (const Case& c : {Case{404, R"({"error":"model \"m\" not found"})", "ollama: model \"m\" not found"},
                        Case{500, "oops", "ollama answered 500 Internal Server Error"},
                        Case{200, R"({"done":true})", "ollama: unreadable reply: no message"}}) {
    fake.status = c.status;
    fake.answer = c.body;
    auto r = chat.Ask(Context::Background(), {.Model = "m"});
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_FALSE(DecodeChatReply("not json"));
}

}  // namespace
}  // namespace qvl::localai
