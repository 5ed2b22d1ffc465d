#include "platform/net/websocket.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"

namespace qvl::net {
namespace {

using testing::Latch;
using testing::TestServer;

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mux_.Handle("GET /ws", [this](ResponseWriter& w, Request& r) {
      auto ws = AcceptWebSocket(w, r);
      if (!ws) {
        accept_error_ = ws.error().Message();
        return;
      }
      seen_header_ = r.Header().Get("X-Client");
      for (;;) {
        auto msg = (*ws)->Read();
        if (!msg) {
          server_read_error_ = msg.error().Message();
          peer_close_ = (*ws)->PeerClose();
          break;
        }
        if (!(*ws)->Write(msg->data, msg->binary)) break;
      }
      server_done_.Set();
    }));
    server_ = std::make_unique<TestServer>(mux_.AsHandler());
  }

  std::string WSURL() const { return "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws"; }

  Mux mux_;
  std::unique_ptr<TestServer> server_;
  std::string accept_error_, seen_header_, server_read_error_;
  std::optional<CloseStatus> peer_close_;
  Latch server_done_;
};

TEST_F(WebSocketTest, EchoTextBinaryPingAndClose) {
  Header h;
  h.Set("X-Client", "test");
  auto ws = DialWebSocket(Context::Background(), WSURL(), h);
  ASSERT_TRUE(ws) << ws.error().Message();
  std::atomic<int> pongs{0};
  (*ws)->OnPong([&](std::string_view payload) {
    if (payload == "p1") ++pongs;
  });

  ASSERT_TRUE((*ws)->Write("hello"));
  auto m1 = (*ws)->Read();
  ASSERT_TRUE(m1) << m1.error().Message();
  EXPECT_EQ(m1->data, "hello");
  EXPECT_FALSE(m1->binary);

  std::string bin("\x00\x01\xff", 3);
  ASSERT_TRUE((*ws)->Write(bin, true));
  ASSERT_TRUE((*ws)->Ping("p1"));
  auto m2 = (*ws)->Read();  // the pong is handled while reading
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->data, bin);
  EXPECT_TRUE(m2->binary);

  // Writers on several threads; every message comes back whole.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE((*ws)->Write(fmt::format("t{}-{}-{}", t, i, std::string(1000, 'x'))));
    });
  }
  int got = 0;
  for (; got < 100; ++got) {
    auto m = (*ws)->Read();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->data.size() > 1000, true);
  }
  for (auto& w : writers) w.join();
  // One more round trip so the pong has surely been seen.
  ASSERT_TRUE((*ws)->Write("last"));
  ASSERT_TRUE((*ws)->Read());
  EXPECT_EQ(pongs.load(), 1);

  EXPECT_TRUE((*ws)->Close(4000, "bye"));
  ASSERT_TRUE(server_done_.Wait());
  EXPECT_EQ(seen_header_, "test");
  ASSERT_TRUE(peer_close_.has_value());
  EXPECT_EQ(peer_close_->code, 4000);
  EXPECT_EQ(peer_close_->reason, "bye");
  EXPECT_EQ(server_read_error_, "websocket: close 4000: bye");
  auto after = (*ws)->Write("x");
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrClosed));
}

TEST_F(WebSocketTest, ReadBlockedOnOneThreadEndsWhenAnotherCloses) {
  auto ws = DialWebSocket(Context::Background(), WSURL());
  ASSERT_TRUE(ws) << ws.error().Message();
  Result<Message> read_result;
  std::thread reader([&] { read_result = (*ws)->Read(); });
  EXPECT_TRUE((*ws)->Close(kCloseNormal, "done"));
  reader.join();
  ASSERT_FALSE(read_result);
  EXPECT_TRUE(Is(read_result.error(), ErrClosed)) << read_result.error().Message();
}

TEST_F(WebSocketTest, PlainRequestIsRefused400) {
  Client client;
  ClientRequest req;
  req.url = server_->URL("/ws");
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 400);
  EXPECT_NE(accept_error_.find("'upgrade' token not found"), std::string::npos) << accept_error_;
}

TEST_F(WebSocketTest, DialErrors) {
  auto bad_scheme = DialWebSocket(Context::Background(), "http://127.0.0.1:1/ws");
  ASSERT_FALSE(bad_scheme);
  EXPECT_TRUE(Is(bad_scheme.error(), ErrInvalid));
  auto not_ws = DialWebSocket(Context::Background(),
                              "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/elsewhere?token=secret");
  ASSERT_FALSE(not_ws);
  EXPECT_NE(not_ws.error().Message().find("404"), std::string::npos) << not_ws.error().Message();
  EXPECT_EQ(not_ws.error().Message().find("secret"), std::string::npos);
}

TEST_F(WebSocketTest, RefusedUpgradeGivesStatusAndFirstBodyBytes) {
  const std::string body = std::string(5000, 'x');
  ASSERT_TRUE(mux_.Handle("GET /refuse", [&](ResponseWriter& w, Request&) {
    w.WriteHeader(403);
    (void)w.Write(body);
  }));
  DialRefusal refusal;
  auto ws = DialWebSocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/refuse", {},
                          &refusal);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(Is(ws.error(), ErrRefused)) << ws.error().Message();
  EXPECT_EQ(refusal.status, 403);
  EXPECT_EQ(refusal.body, body.substr(0, kRefusalBodyLimit));

  // A connection that fails before any answer is no refusal.
  DialRefusal none{.status = 7, .body = "stale"};
  auto closed = DialWebSocket(Context::Background(), "ws://127.0.0.1:1/ws", {}, &none);
  ASSERT_FALSE(closed);
  EXPECT_FALSE(Is(closed.error(), ErrRefused));
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.body, "");
}

TEST_F(WebSocketTest, ReadDeadlineEndsASilentPeerButNotAPromptOne) {
  Latch release;
  ASSERT_TRUE(mux_.Handle("GET /silent", [&](ResponseWriter& w, Request& r) {
    auto ws = AcceptWebSocket(w, r);
    if (!ws) return;
    (void)(*ws)->Write("first");
    release.Wait();  // then nothing
  }));
  auto ws = DialWebSocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/silent");
  ASSERT_TRUE(ws) << ws.error().Message();
  auto first = (*ws)->Read(std::chrono::seconds(60));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->data, "first");
  auto silent = (*ws)->Read(std::chrono::milliseconds(200));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(Is(silent.error(), ErrTimeout)) << silent.error().Message();
  release.Set();
}

}  // namespace
}  // namespace qvl::net
