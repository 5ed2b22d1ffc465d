/*
 * Runs OllamaChat against a recording server on loopback and checks both the exact request sent
 * and how each kind of answer is read. One chat object serves all the calls, and each Answer sets
 * what the following Ask receives.
 */
#include "runner/internal/models/localai/chat.hpp"

#include <gtest/gtest.h>

#include "platform/testutil/recording_server.hpp"

namespace qvl::localai {
namespace {

TEST(OllamaChat, AsksTheServerAndReadsItsMessageOrItsError) {
  // A local model server on loopback: /api/chat answers what the test set.
  testutil::RecordingServer fake;
  OllamaChat chat(fake.URL("/"), nullptr, "tok");
  fake.Answer(200, R"({"model":"m","message":{"role":"assistant","content":"hello"},"done":true})");
  // Stream is set to true here, yet the body expected below says false.
  auto reply = chat.Ask(Context::Background(),
                        {.Model = "m", .Messages = {{.Role = "system", .Content = "s"}, {.Role = "user", .Content = "u"}},
                         .Tools = {}, .Stream = true, .Options = {{"num_predict", base::Json(12)}}, .Format = "",
                         .KeepAlive = "1m"});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->Content, "hello");
  EXPECT_EQ(fake.Last().method + " " + fake.Last().path, "POST /api/chat");
  // The whole body is compared as text, so key order counts. The null Tools and the empty Format
  // must leave no key behind.
  EXPECT_EQ(fake.Last().body,
            R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
            R"("stream":false,"options":{"num_predict":12},"keep_alive":"1m"})");
  EXPECT_EQ(fake.Last().header.Get("Authorization"), "Bearer tok");

  struct Case {
    int status;
    std::string body;
    std::string err;
  };
  // One case for each way Ask fails after an answer: the server's own error text, a body that is
  // not JSON, and a 200 without a message.
  for (const Case& c : {Case{404, R"({"error":"model \"m\" not found"})", "ollama: model \"m\" not found"},
                        Case{500, "oops", "ollama answered 500 Internal Server Error"},
                        Case{200, R"({"done":true})", "ollama: unreadable reply: no message"}}) {
    fake.Answer(c.status, c.body);
    auto r = chat.Ask(Context::Background(), {.Model = "m"});
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_FALSE(DecodeChatReply("not json"));
}

}  // namespace
}  // namespace qvl::localai
