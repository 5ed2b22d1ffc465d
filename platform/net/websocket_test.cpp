#include "platform/net/websocket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/client.hpp"
#include "platform/net/loop_websocket.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::net {
namespace {

using testing::DeafPeer;
using testing::Latch;
using testing::TestServer;

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mux_.Handle("GET /ws", [this](ResponseWriter& w, Request& r) {
      auto ws = AcceptWebSocket(w, r);
      if (!ws) {
        std::lock_guard lock(seen_mu_);
        accept_error_ = ws.error().Message();
        return;
      }
      {
        std::lock_guard lock(seen_mu_);
        seen_header_ = r.Header().Get("X-Client");
      }
      for (;;) {
        auto msg = (*ws)->Read();
        if (!msg) {
          std::lock_guard lock(seen_mu_);
          server_read_error_ = msg.error().Message();
          peer_close_ = (*ws)->PeerClose();
          break;
        }
        if (!(*ws)->Write(msg->data, msg->binary)) break;
      }
      server_done_.Set();
    }));
    // Two messages at once, then nothing until the client goes.
    ASSERT_TRUE(mux_.Handle("GET /pair", [this](ResponseWriter& w, Request& r) {
      auto ws = AcceptWebSocket(w, r);
      if (!ws) return;
      const bool sent = (*ws)->Write("one", false) && (*ws)->Write("two", false);
      std::shared_ptr<Latch> told;
      {
        std::lock_guard lock(seen_mu_);
        told = pair_sent_;
      }
      if (sent && told) told->Set();
      while ((*ws)->Read()) {
      }
    }));
    server_ = std::make_unique<TestServer>(mux_.AsHandler());
  }

  std::string WSURL() const { return WSURL("/ws"); }
  // The test server's URL for `path` (with its query, if any).
  std::string WSURL(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }
  // The server ends its connections and waits for their handlers, which
  // write into the members below: it goes first. Destroyed in member
  // order it went after them, and a handler ending then assigned its
  // error into a string already destroyed, whose new text was never freed.
  void TearDown() override {
    release_.Set();
    server_.reset();
  }

  Mux mux_;
  std::unique_ptr<TestServer> server_;
  // The handlers of connections still ending and of the next ones write
  // the members below at once.
  std::mutex seen_mu_;
  std::string accept_error_, seen_header_, server_read_error_;
  std::optional<CloseStatus> peer_close_;
  Latch server_done_;
  // What a handler that holds its connection waits for. A member, so that it
  // outlives the server's handlers: one still leaving Wait after a latch of
  // the test's own frame was gone wrote into the stack TearDown ran on.
  Latch release_;
  // Set by the /pair handler once both its messages went out.
  std::shared_ptr<Latch> pair_sent_;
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
  auto not_ws = DialWebSocket(Context::Background(), WSURL("/elsewhere?token=secret"));
  ASSERT_FALSE(not_ws);
  EXPECT_NE(not_ws.error().Message().find("404"), std::string::npos) << not_ws.error().Message();
  EXPECT_EQ(not_ws.error().Message().find("secret"), std::string::npos);
}

TEST_F(WebSocketTest, DialsOverAUnixSocket) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/ws.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto ln = ListenerFromFD(fd);
  ASSERT_TRUE(ln);
  Server server(mux_.AsHandler());
  server.AddListener(std::move(*ln));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread serving([&] { (void)server.Serve(ctx); });
  Header h;
  h.Set("X-Client", "over-unix");
  // The URL's host names the Host header only; the socket is where it goes.
  auto ws = DialWebSocket(Context::Background(), "ws://anywhere.invalid/ws",
                          DialOptions{.header = h, .unix_socket = path});
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Write("hello"));
  auto echo = (*ws)->Read(std::chrono::milliseconds(10000));
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->data, "hello");
  (void)(*ws)->Close();
  EXPECT_TRUE(server_done_.Wait(std::chrono::seconds(10)));
  EXPECT_EQ(seen_header_, "over-unix");
  auto gone = DialWebSocket(Context::Background(), "ws://x/ws", DialOptions{.unix_socket = dir.path() + "/none"});
  ASSERT_FALSE(gone);
  auto tls = DialWebSocket(Context::Background(), "wss://x/ws", DialOptions{.unix_socket = path});
  ASSERT_FALSE(tls);
  EXPECT_TRUE(Is(tls.error(), ErrInvalid));
  cancel();
  server.Close();
}

TEST_F(WebSocketTest, RefusedUpgradeGivesStatusAndFirstBodyBytes) {
  const std::string body = std::string(5000, 'x');
  ASSERT_TRUE(mux_.Handle("GET /refuse", [&](ResponseWriter& w, Request&) {
    w.WriteHeader(403);
    (void)w.Write(body);
  }));
  DialRefusal refusal;
  auto ws = DialWebSocket(Context::Background(), WSURL("/refuse"), {}, &refusal);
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

  // Nor is a connection the server ends after reading the request, without
  // answering it, as a process does that replaces itself mid-request.
  ASSERT_TRUE(mux_.Handle("GET /hangup", [](ResponseWriter& w, Request&) { (void)w.TakeOver(); }));
  DialRefusal dropped{.status = 7, .body = "stale"};
  auto hung = DialWebSocket(Context::Background(), WSURL("/hangup"), {}, &dropped);
  ASSERT_FALSE(hung);
  EXPECT_FALSE(Is(hung.error(), ErrRefused)) << hung.error().Message();
  EXPECT_EQ(hung.error().Message().find("status"), std::string::npos) << hung.error().Message();
  EXPECT_EQ(dropped.status, 0);
}

// A dial in the event loop: what it ends with, waited for in the test.
struct LoopDialed {
  Latch done;
  std::mutex mu;
  std::optional<Result<std::shared_ptr<LoopWebSocket>>> ws;
  DialRefusal refusal;
  LoopDialDone Done() {
    return [this](Result<std::shared_ptr<LoopWebSocket>> r, DialRefusal refused) {
      {
        std::lock_guard lock(mu);
        ws = std::move(r);
        refusal = std::move(refused);
      }
      done.Set();
    };
  }
  // Dials `url` in the loop with no header and messages up to 1 KiB, and
  // waits for the dial to end; false when it did not end in time.
  bool DialAndWait(const std::string& url) {
    DialLoopWebSocket(Context::Background(), url, {}, 1024, Done());
    return done.Wait(std::chrono::seconds(10));
  }
};

// A line break in a handshake field or the address, or a NUL in the
// address, is refused before anything is sent, by both dialers: the
// handshake would otherwise carry fields of the caller's text's making.
TEST_F(WebSocketTest, DialRefusesFieldsAndAddressesThatWouldSplitTheHandshake) {
  struct Case {
    const char* name;
    std::string tail;
    std::string key;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"value with CRLF", "", "X-Client", "a\r\nX-Injected: yes"},
      {"name with CRLF", "", "X-Injected: yes\r\nX-Client", "b"},
      {"address with CRLF", " HTTP/1.1\r\nX-Client: c\r\nX-A:", "", ""},
      {"address with NUL", std::string("\0/elsewhere", 11), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    if (!c.key.empty()) h.Set(c.key, c.value);
    auto ws = DialWebSocket(Context::Background(), WSURL() + c.tail, h);
    ASSERT_FALSE(ws);
    EXPECT_TRUE(Is(ws.error(), ErrInvalid)) << ws.error().Message();
    LoopDialed d;
    DialLoopWebSocket(Context::Background(), WSURL() + c.tail, h, 1024, d.Done());
    ASSERT_TRUE(d.done.Wait(std::chrono::seconds(10)));
    std::lock_guard lock(d.mu);
    ASSERT_FALSE(*d.ws);
    EXPECT_TRUE(Is(d.ws->error(), ErrInvalid)) << d.ws->error().Message();
  }
  EXPECT_EQ(seen_header_, "");
}

// Dialled in the loop, a WebSocket carries messages both ways with its
// header sent; a refused upgrade gives its status and body, a port without
// a listener and a URL of another scheme fail, and none holds a thread.
TEST_F(WebSocketTest, DialsInTheLoopAndCarriesMessagesBothWays) {
  Header h;
  h.Set("X-Client", "loop");
  LoopDialed d;
  DialLoopWebSocket(Context::Background(), WSURL() + "?token=secret", h, 1 << 20, d.Done());
  ASSERT_TRUE(d.done.Wait(std::chrono::seconds(10)));
  ASSERT_TRUE(*d.ws) << d.ws->error().Message();
  std::shared_ptr<LoopWebSocket> ws = **d.ws;
  std::mutex mu;
  std::vector<Message> got;
  Latch two, ended;
  ws->Start({.message =
                 [&, ws](Message m) {
                   std::lock_guard lock(mu);
                   got.push_back(std::move(m));
                   if (got.size() == 2) two.Set();
                   ws->Resume();
                 },
             .pong = {},
             .ended = [&](const qvl::Error&) { ended.Set(); }});
  ws->Send(std::make_shared<const std::string>("text"), false, {});
  ws->Send(std::make_shared<const std::string>(std::string("\x00\x01", 2)), true, {});
  ASSERT_TRUE(two.Wait(std::chrono::seconds(10)));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got[0].data, "text");
    EXPECT_FALSE(got[0].binary);
    EXPECT_EQ(got[1].data, std::string("\x00\x01", 2));
    EXPECT_TRUE(got[1].binary);
  }
  EXPECT_EQ(seen_header_, "loop");
  ws->Drop();
  EXPECT_TRUE(ended.Wait(std::chrono::seconds(10)));

  const std::string body(5000, 'r');
  ASSERT_TRUE(mux_.Handle("GET /refuse", [&](ResponseWriter& w, Request&) {
    w.WriteHeader(409);
    (void)w.Write(body);
  }));
  LoopDialed refused;
  ASSERT_TRUE(refused.DialAndWait(WSURL("/refuse")));
  ASSERT_FALSE(*refused.ws);
  EXPECT_TRUE(Is(refused.ws->error(), ErrRefused)) << refused.ws->error().Message();
  EXPECT_EQ(refused.refusal.status, 409);
  EXPECT_EQ(refused.refusal.body, body.substr(0, kRefusalBodyLimit));

  LoopDialed nobody;
  ASSERT_TRUE(nobody.DialAndWait("ws://127.0.0.1:1/ws?token=secret"));
  ASSERT_FALSE(*nobody.ws);
  EXPECT_FALSE(Is(nobody.ws->error(), ErrRefused));
  EXPECT_EQ(nobody.refusal.status, 0);
  EXPECT_EQ(nobody.ws->error().Message().find("secret"), std::string::npos) << nobody.ws->error().Message();

  // A connection ended after the request with no answer is no refusal.
  ASSERT_TRUE(mux_.Handle("GET /hangup", [](ResponseWriter& w, Request&) { (void)w.TakeOver(); }));
  LoopDialed hung;
  ASSERT_TRUE(hung.DialAndWait(WSURL("/hangup")));
  ASSERT_FALSE(*hung.ws);
  EXPECT_FALSE(Is(hung.ws->error(), ErrRefused)) << hung.ws->error().Message();
  EXPECT_EQ(hung.ws->error().Message().find("status"), std::string::npos) << hung.ws->error().Message();
  EXPECT_EQ(hung.refusal.status, 0);

  LoopDialed tls;
  ASSERT_TRUE(tls.DialAndWait("wss://127.0.0.1:1/ws"));
  ASSERT_FALSE(*tls.ws);
  EXPECT_TRUE(Is(tls.ws->error(), ErrInvalid));
}

// A server that takes the connection and never answers the upgrade: the
// dial ends as soon as its context does.
// Reading ends once, whatever ends the connection: also while the last
// message is still with its handler, which has not asked for the next one
// (it waits for somewhere to put it). A caller that drops such a
// connection, or lets it go, is told it ended; nothing would tell it
// otherwise, as no read is under way to fail.
TEST_F(WebSocketTest, ALoopSocketDroppedWhileItsHandlerHoldsAMessageStillEnds) {
  for (const std::string how : {"drop", "reset", "let go"}) {
    LoopDialed d;
    DialLoopWebSocket(Context::Background(), WSURL(), {}, 1 << 20, d.Done());
    ASSERT_TRUE(d.done.Wait(std::chrono::seconds(10))) << how;
    ASSERT_TRUE(*d.ws) << d.ws->error().Message();
    std::shared_ptr<LoopWebSocket> ws = **d.ws;
    Latch held, ended;
    std::atomic<int> ends{0};
    // The handler keeps the message and never resumes.
    ws->Start({.message = [&](Message) { held.Set(); },
               .pong = {},
               .ended =
                   [&](const qvl::Error&) {
                     ++ends;
                     ended.Set();
                   }});
    ws->Send(std::make_shared<const std::string>("held"), false, {});
    ASSERT_TRUE(held.Wait(std::chrono::seconds(10))) << how;
    if (how == "drop") {
      ws->Drop();
    } else if (how == "reset") {
      ws->Reset();
    } else {
      ws.reset();
      d.ws.reset();  // the last owner
    }
    EXPECT_TRUE(ended.Wait(std::chrono::seconds(10))) << how;
    if (ws) ws->Resume();  // a late ask for the next message reads nothing more
    if (ws) ws->Drop();
    // Once the loop has run what was posted, it was still told only once.
    LoopDialed after;
    ASSERT_TRUE(after.DialAndWait(WSURL())) << how;
    EXPECT_EQ(ends.load(), 1) << how;
  }
}

// A connection dropped just after its handler asked for the next message,
// which had already arrived: that read completes without the socket, and
// reading still ends, once, with nothing more handed on. A caller that
// drops a connection asks for no more messages, so only this read can tell
// it the connection ended.
TEST_F(WebSocketTest, ALoopSocketDroppedWhileItsNextMessageIsAlreadyReadStillEnds) {
  for (const std::string how : {"drop", "reset", "let go"}) {
    auto sent = std::make_shared<Latch>();
    {
      std::lock_guard lock(seen_mu_);
      pair_sent_ = sent;
    }
    LoopDialed d;
    DialLoopWebSocket(Context::Background(), WSURL("/pair"), {}, 1 << 20, d.Done());
    ASSERT_TRUE(d.done.Wait(std::chrono::seconds(10))) << how;
    ASSERT_TRUE(*d.ws) << d.ws->error().Message();
    std::shared_ptr<LoopWebSocket> ws = **d.ws;
    // Both messages are here before reading starts.
    ASSERT_TRUE(sent->Wait(std::chrono::seconds(10))) << how;
    Latch ended;
    std::atomic<int> messages{0}, ends{0};
    LoopWebSocket* raw = ws.get();
    // On the first message the handler asks for the next and then drops
    // the connection, both from the loop, so the drop reaches the loop
    // before the read that finds the second message completes.
    ws->Start({.message =
                   [&, raw](Message) {
                     if (++messages != 1) return;
                     raw->Resume();
                     if (how == "drop") {
                       raw->Drop();
                     } else if (how == "reset") {
                       raw->Reset();
                     } else {
                       ws.reset();
                       d.ws.reset();  // the last owner
                     }
                   },
               .pong = {},
               .ended =
                   [&](const qvl::Error&) {
                     ++ends;
                     ended.Set();
                   }});
    EXPECT_TRUE(ended.Wait(std::chrono::seconds(10))) << how;
    // Once the loop has run what was posted, it was told only once, and
    // of the second message nothing.
    LoopDialed after;
    ASSERT_TRUE(after.DialAndWait(WSURL())) << how;
    EXPECT_EQ(ends.load(), 1) << how;
    EXPECT_EQ(messages.load(), 1) << how;
  }
}

TEST_F(WebSocketTest, ALoopDialEndsWithItsContext) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t n = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  LoopDialed d;
  DialLoopWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ws", {}, 1024, d.Done());
  // The upgrade arrives and is never answered.
  const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(conn, &c, 1) == 1) head += c;
  EXPECT_TRUE(head.starts_with("GET /ws HTTP/1.1\r\n")) << head;
  EXPECT_FALSE(d.done.Wait(std::chrono::milliseconds(0)));
  cancel();
  ASSERT_TRUE(d.done.Wait(std::chrono::seconds(10)));
  ASSERT_FALSE(*d.ws);
  EXPECT_NE(d.ws->error().Message().find("context canceled"), std::string::npos) << d.ws->error().Message();
  ::close(conn);
  ::close(fd);
}

TEST_F(WebSocketTest, ReadDeadlineEndsASilentPeerButNotAPromptOne) {
  ASSERT_TRUE(mux_.Handle("GET /silent", [this](ResponseWriter& w, Request& r) {
    auto ws = AcceptWebSocket(w, r);
    if (!ws) return;
    (void)(*ws)->Write("first");
    release_.Wait();  // then nothing
  }));
  auto ws = DialWebSocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/silent");
  ASSERT_TRUE(ws) << ws.error().Message();
  auto first = (*ws)->Read(std::chrono::seconds(60));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->data, "first");
  auto silent = (*ws)->Read(std::chrono::milliseconds(200));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(Is(silent.error(), ErrTimeout)) << silent.error().Message();
}

// A server whose sockets wait in the event loop: it echoes every message,
// answers "close" with a last message and a close, and records how reading
// ended.
class LoopWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mux_.Handle("GET /loop", [this](ResponseWriter& w, Request& r) {
      auto accepted = AcceptLoopWebSocket(w, r, 1024);
      if (!accepted) return;
      std::shared_ptr<LoopWebSocket> ws = std::move(*accepted);
      std::weak_ptr<LoopWebSocket> weak = ws;
      {
        std::lock_guard lock(mu_);
        last_ = ws;
        ++accepted_;
      }
      ws->Start(LoopWebSocket::Handlers{
          .message =
              [this, weak](Message m) {
                auto ws = weak.lock();
                if (!ws) return;
                if (m.data == "close") {
                  ws->Send(std::make_shared<const std::string>("last words"), false, {});
                  ws->Close(4001, "asked");
                } else if (m.data == "burst") {
                  // More than a peer that reads nothing can take in.
                  auto piece = std::make_shared<const std::string>(65536, 'b');
                  for (int i = 0; i < 16; ++i) ws->Send(piece, true, {});
                } else {
                  ws->Send(std::make_shared<const std::string>(m.data), m.binary, [this](Result<> r) {
                    if (!r) ++send_failures_;
                  });
                }
                ws->Resume();
              },
          .pong = {},
          .ended =
              [this, ws](const qvl::Error& e) {
                {
                  std::lock_guard lock(mu_);
                  ended_ = e;
                }
                ended_latch_.Set();
                // The last this handler touches of the fixture, which
                // TearDown keeps until every accepted connection got here.
                std::lock_guard lock(mu_);
                ++ends_;
                all_ended_.notify_all();
              },
      });
      returned_.Set();
    }));
    server_ = std::make_unique<TestServer>(mux_.AsHandler());
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/loop"; }
  std::optional<qvl::Error> Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  Mux mux_;
  std::unique_ptr<TestServer> server_;
  Latch returned_, ended_latch_;
  std::mutex mu_;
  std::optional<qvl::Error> ended_;
  int accepted_ = 0, ends_ = 0;  // connections started, and those whose end was handled
  std::condition_variable all_ended_;
  std::shared_ptr<LoopWebSocket> last_;
  std::atomic<int> send_failures_{0};
  std::shared_ptr<LoopWebSocket> Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      last_.reset();
    }
    // The connections' handlers write into this fixture, and a connection
    // may end after the server is gone (its socket lives on in the
    // handlers, until its peer closes): the fixture stays until every
    // accepted connection's end was handled. Gone before that, an end
    // handled later wrote its error into freed memory, and the copy of
    // its text was reported as a leak at exit.
    server_.reset();
    std::unique_lock lock(mu_);
    EXPECT_TRUE(all_ended_.wait_for(lock, std::chrono::seconds(30), [&] { return ends_ == accepted_; }))
        << ends_ << " of " << accepted_ << " connections ended";
  }
};

TEST_F(LoopWebSocketTest, EchoesInOrderAfterTheHandlerReturned) {
  auto ws = DialWebSocket(Context::Background(), URL());
  ASSERT_TRUE(ws) << ws.error().Message();
  // The handler gave the socket to the loop and is gone.
  ASSERT_TRUE(returned_.Wait());
  const std::string bin("\x00\x01\xff", 3);
  ASSERT_TRUE((*ws)->Write(bin, true));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*ws)->Write(fmt::format("m{}", i)));
  auto first = (*ws)->Read();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->binary);
  EXPECT_EQ(first->data, bin);
  for (int i = 0; i < 50; ++i) {
    auto m = (*ws)->Read();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_FALSE(m->binary);
    EXPECT_EQ(m->data, fmt::format("m{}", i));
  }
  EXPECT_TRUE((*ws)->Close(kCloseNormal, "done"));
  ASSERT_TRUE(ended_latch_.Wait());
  ASSERT_TRUE(Ended());
  EXPECT_TRUE(Is(*Ended(), ErrClosed)) << Ended()->Message();
  EXPECT_EQ(Ended()->Message(), "websocket: close 1000: done");
  EXPECT_EQ(send_failures_.load(), 0);
}

TEST_F(LoopWebSocketTest, CloseGoesOutAfterWhatWasQueued) {
  auto ws = DialWebSocket(Context::Background(), URL());
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Write("close"));
  auto last = (*ws)->Read();
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->data, "last words");
  auto after = (*ws)->Read();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "websocket: close 4001: asked");
  EXPECT_TRUE(ended_latch_.Wait());
}

TEST_F(LoopWebSocketTest, MessageOverTheLimitEndsTheConnectionWith1009) {
  auto ws = DialWebSocket(Context::Background(), URL());
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Write(std::string(1025, 'x')));
  auto r = (*ws)->Read();
  ASSERT_FALSE(r);
  ASSERT_TRUE((*ws)->PeerClose());
  EXPECT_EQ((*ws)->PeerClose()->code, kCloseTooBig);
  ASSERT_TRUE(ended_latch_.Wait());
  EXPECT_TRUE(Is(*Ended(), ErrTooLarge)) << Ended()->Message();
}

// A peer that never reads never answers the close: the socket is closed
// anyway, and reading ends.
TEST_F(LoopWebSocketTest, PeerThatDoesNotAnswerTheCloseLosesTheSocket) {
  auto ws = DialWebSocket(Context::Background(), URL());
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Write("close"));
  EXPECT_TRUE(ended_latch_.Wait(std::chrono::seconds(20)));
}

#ifdef __linux__
// A peer that reads nothing, told to close: once the wait for its answer is
// over, the socket is reset, not closed in order behind what the peer will
// never take, so the peer learns at once and the system keeps nothing for
// it. Small or large, what was sent before makes no difference.
TEST_F(LoopWebSocketTest, PeerThatReadsNothingIsResetAfterTheClose) {
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "after a burst" : "after a few bytes");
    DeafPeer deaf(server_->Port(), "/loop");
    EXPECT_NE(deaf.status.find(" 101 "), std::string::npos) << deaf.status;
    if (burst) deaf.Say("burst");
    deaf.Say("close");
    EXPECT_TRUE(testutil::Eventually([&] { return deaf.Reset(); }, std::chrono::seconds(20)));
  }
}

// A peer that reads nothing shows as stalled once what was sent waits in
// the system, though nothing more is sent; one that reads never does.
TEST_F(LoopWebSocketTest, APeerThatTakesNothingShowsAsStalled) {
  {
    auto ws = DialWebSocket(Context::Background(), URL());
    ASSERT_TRUE(ws) << ws.error().Message();
    ASSERT_TRUE((*ws)->Write("burst"));
    for (int i = 0; i < 16; ++i) ASSERT_TRUE((*ws)->Read()) << i;
    auto server = Last();
    ASSERT_TRUE(server);
    // Once the peer's last acknowledgement is in (it may be held back a
    // moment), nothing waits for it, look after look.
    int clear = 0;
    EXPECT_TRUE(testutil::Eventually([&] {
      clear = server->StalledSinceMs() == 0 ? clear + 1 : 0;
      return clear >= 30;
    }));
  }
  const auto reader = Last();
  DeafPeer deaf(server_->Port(), "/loop");
  EXPECT_NE(deaf.status.find(" 101 "), std::string::npos) << deaf.status;
  ASSERT_TRUE(testutil::Eventually([&] { return Last() != reader; }));
  deaf.Say("burst");
  int64_t since = 0;
  EXPECT_TRUE(testutil::Eventually([&] {
    since = Last()->StalledSinceMs();
    return since != 0;
  }, std::chrono::seconds(20)));
  EXPECT_LE(since, std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count());
}
#endif

}  // namespace
}  // namespace qvl::net

namespace qvl::net {
namespace {

// A watched descriptor is served on the loop's thread for as long as its
// watch lives: what is left after a call brings the next call without a
// new change, and once the watch is gone nothing is called any more.
TEST(LoopWatch, CallsUntilDrainedAndNeverAfterItIsGone) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  std::atomic<int> calls{0};
  std::atomic<int> bytes{0};
  auto watch = WatchInLoop(fds[0], [&] {
    ++calls;
    char c;
    // One byte a call: the rest must bring more calls.
    if (::read(fds[0], &c, 1) != 1) return false;
    ++bytes;
    return true;
  });
  ASSERT_TRUE(watch);
  ASSERT_EQ(::write(fds[1], "abcde", 5), 5);
  EXPECT_TRUE(testutil::Eventually([&] { return bytes.load() == 5; }));
  ASSERT_EQ(::write(fds[1], "f", 1), 1);
  EXPECT_TRUE(testutil::Eventually([&] { return bytes.load() == 6; }));
  watch->reset();
  const int seen = calls.load();
  ASSERT_EQ(::write(fds[1], "g", 1), 1);
  // The loop serves a watch of its own after the write: by then a call
  // for the old one would have come.
  std::atomic<bool> other{false};
  int more[2];
  ASSERT_EQ(::pipe2(more, O_NONBLOCK | O_CLOEXEC), 0);
  auto next = WatchInLoop(more[0], [&] {
    other = true;
    char c;
    return ::read(more[0], &c, 1) == 1;
  });
  ASSERT_TRUE(next);
  ASSERT_EQ(::write(more[1], "h", 1), 1);
  EXPECT_TRUE(testutil::Eventually([&] { return other.load(); }));
  EXPECT_EQ(calls.load(), seen);
  next->reset();
  for (int fd : {fds[0], fds[1], more[0], more[1]}) ::close(fd);
}

}  // namespace
}  // namespace qvl::net
