#include "platform/net/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/header_tokens.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::net {
namespace {

using namespace std::chrono_literals;
using testing::Latch;
using testing::RawClient;
using testing::TestServer;

TEST(HeaderHasToken, ItemsOfTheListInAnyLetterCase) {
  using Ask = std::pair<std::string_view, std::string_view>;  // the list, the token
  for (const auto& [list, token] : {Ask{"close", "close"}, Ask{"keep-alive, Close", "close"}, Ask{"Upgrade", "upgrade"},
                                    Ask{" \tupgrade\t , x", "UPGRADE"}, Ask{"keep-alive,upgrade", "upgrade"}}) {
    EXPECT_TRUE(HeaderHasToken(list, token)) << list << " / " << token;
  }
  for (const auto& [list, token] :
       {Ask{"closed", "close"}, Ask{"clo se", "close"}, Ask{"", "close"}, Ask{",,", "close"}}) {
    EXPECT_FALSE(HeaderHasToken(list, token)) << list << " / " << token;
  }
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> calls{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(fmt::format("{{\"path\":\"{}\",\"remote\":\"{}\"}}", r.Path(), r.RemoteAddr()));
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = c.ReadResponse();
  std::string second = c.ReadResponse();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("\"path\":\"/one\""), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Length: "), std::string::npos) << first;
  EXPECT_NE(first.find("\"remote\":\"127.0.0.1:"), std::string::npos) << first;
  EXPECT_NE(second.find("\"path\":\"/two\""), std::string::npos) << second;
  EXPECT_EQ(calls.load(), 2);
  // The connection is still open for a third.
  ASSERT_TRUE(c.Send("HEAD /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(c.WaitEOF());
  EXPECT_TRUE(c.buffer().starts_with("HTTP/1.1 200 OK\r\n")) << c.buffer();
  EXPECT_NE(c.buffer().find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.buffer().ends_with("\r\n\r\n")) << "HEAD reply carries no body: " << c.buffer();
}

// With a foreign-host handler, a loopback listener hands a request that
// names another host to it, and every other request to the server's.
TEST(ServerTest, ForeignHostOnALoopbackListenerNeverReachesTheHandler) {
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  ServerOptions opts;
  opts.foreign_host = [&](ResponseWriter& w, Request&) {
    ++refused;
    w.WriteHeader(403);
    (void)w.Write("refused");
  };
  TestServer s(
      [&](ResponseWriter& w, Request&) {
        ++served;
        (void)w.Write("served");
      },
      opts);
  const std::string port = std::to_string(s.Port());
  struct Case {
    std::string head;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + port, false},
      {"Host: localhost:" + port, false},
      {"Host: evil.example:" + port, true},
      {"Host: evil.example", true},
      {"Host: localhost.evil.example", true},
  };
  for (const auto& c : cases) {
    RawClient cl(s.Port());
    ASSERT_TRUE(cl.Send("POST /x HTTP/1.1\r\n" + c.head + "\r\nContent-Length: 3\r\n\r\nabc"));
    const std::string reply = cl.ReadResponse();
    EXPECT_TRUE(reply.starts_with(c.refused ? "HTTP/1.1 403 " : "HTTP/1.1 200 ")) << c.head << ": " << reply;
    EXPECT_TRUE(reply.ends_with(c.refused ? "refused" : "served")) << c.head;
  }
  // An absolute target names its own host, which then counts.
  RawClient abs(s.Port());
  ASSERT_TRUE(abs.Send("GET http://evil.example/x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(abs.ReadResponse().starts_with("HTTP/1.1 403 "));
  // The connection serves on after a refusal.
  RawClient kept(s.Port());
  ASSERT_TRUE(kept.Send("GET /a HTTP/1.1\r\nHost: evil.example\r\n\r\nGET /b HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(kept.ReadResponse().starts_with("HTTP/1.1 403 "));
  EXPECT_TRUE(kept.ReadResponse().starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(served.load(), 3);
}

// A listener on every address is not a loopback one: no Host is refused
// there, even from a loopback client.
TEST(ServerTest, ForeignHostIsNotCheckedOnAListenerBeyondLoopback) {
  ServerOptions opts;
  opts.foreign_host = [](ResponseWriter& w, Request&) { w.WriteHeader(403); };
  Server server([](ResponseWriter& w, Request&) { (void)w.Write("served"); }, opts);
  auto ln = Listen("0.0.0.0:0");
  ASSERT_TRUE(ln.has_value()) << ln.error().Message();
  const int port = ln->Port();
  server.AddListener(std::move(*ln));
  std::thread t([&] { (void)server.Serve(Context::Background()); });
  RawClient c(port);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200 "));
  server.Close();
  t.join();
}

TEST(ServerTest, ReplyFieldsKeepTheirLinesAndNoneLeaksIntoTheNextReply) {
  // Replies on one connection share the thread's field storage: a field
  // set for one reply must not appear in the next, and a line break in a
  // value never starts a field of its own.
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/first") {
      w.Header().Set("X-Note", "a\r\nX-Evil: 1\nend");
      w.Header().Set("X-Only-First", "yes");
      // Longer than any head before it: the head's buffer grows as the
      // fields are written.
      w.Header().Set("X-Long", std::string(70 << 10, 'l'));
    }
    w.Header().Set("X-Path", r.Path());
    (void)w.Write("ok");
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string first = c.ReadResponse();
  const std::string second = c.ReadResponse();
  EXPECT_NE(first.find("\r\nX-Note: a  X-Evil: 1 end\r\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("\r\nX-Evil"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\nX-Only-First: yes\r\n"), std::string::npos) << first;
  EXPECT_NE(second.find("\r\nX-Path: /second\r\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("X-Only-First"), std::string::npos) << second;
  EXPECT_EQ(second.find("X-Note"), std::string::npos) << second;
  // Every line of both heads is a whole field of printable text.
  for (const std::string& reply : {first, second}) {
    const size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(reply.substr(head_end + 4), "ok");
    size_t at = reply.find("\r\n") + 2;  // past the status line
    while (at < head_end + 2) {
      const size_t eol = reply.find("\r\n", at);
      const std::string line = reply.substr(at, eol - at);
      EXPECT_NE(line.find(": "), std::string::npos) << line.substr(0, 80);
      EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char ch) { return ch >= ' ' && ch <= '~'; }))
          << line.substr(0, 80);
      at = eol + 2;
    }
  }
}

TEST(ServerTest, RequestsOfEverySizeAroundTheFirstReadOnOneConnection) {
  // The loop's first read of a request takes a couple of KiB; a header
  // just below, at and past that size is read on from there, on a
  // connection that is kept between them.
  TestServer s([](ResponseWriter& w, Request& r) { (void)w.Write(r.Path() + "=" + r.Header().Get("X-Pad")); });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Connected());
  const std::string head = "GET /p HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  for (size_t total : {size_t{100}, size_t{2047}, size_t{2048}, size_t{2049}, size_t{4096}, size_t{30000}}) {
    const std::string pad(total - head.size() - 4, 'a');
    ASSERT_TRUE(c.Send(head + pad + "\r\n\r\n")) << total;
    std::string resp = c.ReadResponse();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << total << ": " << resp.substr(0, 100);
    EXPECT_TRUE(resp.ends_with("/p=" + pad)) << total;
  }
}

TEST(ServerTest, BytesSentWhileTheHandlerRunsGoToTheConnectionsTaker) {
  // The client sends more right after its request; whether the loop has
  // read those bytes by the time the handler takes the connection, or they
  // still wait in the socket, the taker gets every one of them once.
  const std::string extra = "after-the-request:0123456789";
  constexpr int kRounds = 12;
  std::array<Latch, kRounds> in_handler, sent;
  std::atomic<int> round{0};
  TestServer s([&](ResponseWriter& w, Request&) {
    const int i = round.load();
    in_handler[i].Set();
    (void)sent[i].Wait();
    // Some rounds let the loop read the bytes first, others take at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
    auto taken = w.TakeOver();
    ASSERT_TRUE(taken) << taken.error().Message();
    std::string got = taken->Buffered();
    auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < extra.size() && std::chrono::steady_clock::now() < end) {
      pollfd p{taken->Fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char tmp[256];
      ssize_t n = ::recv(taken->Fd(), tmp, sizeof tmp, 0);
      if (n <= 0) break;
      got.append(tmp, static_cast<size_t>(n));
    }
    std::string reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", got.size(), got);
    (void)!::write(taken->Fd(), reply.data(), reply.size());
  });
  for (int i = 0; i < kRounds; ++i) {
    round = i;
    RawClient c(s.Port());
    ASSERT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(in_handler[i].Wait());
    ASSERT_TRUE(c.Send(extra));
    sent[i].Set();
    std::string resp = c.ReadResponse();
    EXPECT_TRUE(resp.ends_with("\r\n\r\n" + extra)) << i << ": " << resp;
  }
}

TEST(ServerTest, FlushStreamsBeforeTheHandlerReturns) {
  Latch got_first;
  TestServer s([&](ResponseWriter& w, Request&) {
    (void)w.Write("first;");
    (void)w.Flush();
    got_first.Wait();
    (void)w.Write("second;");
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("first;")) << c.buffer();
  EXPECT_NE(c.buffer().find("Transfer-Encoding: chunked"), std::string::npos) << c.buffer();
  EXPECT_EQ(c.buffer().find("Content-Length"), std::string::npos) << c.buffer();
  got_first.Set();
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n")) << c.buffer();
  EXPECT_NE(c.buffer().find("second;"), std::string::npos);
}

// The request's context ends when the client leaves, whether the handler
// is still waiting for it or has already read the whole body.
TEST(ServerTest, RequestContextEndsWhenClientDisconnects) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;  // what the handler reads first, when not empty
  };
  const std::vector<Case> cases = {
      {"without a body", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"after its body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      // A handler that has no use for the body (a POST that only starts
      // something) still learns that its client left.
      {"with its body never read", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Latch started, ended;
    TestServer s([&](ResponseWriter&, Request& r) {
      if (!tc.body.empty()) {
        auto body = r.ReadBody(1024);
        EXPECT_TRUE(body && *body == tc.body);
      }
      started.Set();
      if (r.Context().WaitFor(std::chrono::seconds(20))) ended.Set();
    });
    RawClient c(s.Port());
    ASSERT_TRUE(c.Send(tc.request));
    ASSERT_TRUE(started.Wait());
    c.Close();
    EXPECT_TRUE(ended.Wait());
  }
}

// Two long handlers, one after the other, on one loop: the second starts
// on the thread that took the loop over from the first, and the first
// ends before the second is handed off in turn. With one thread past the
// loops' own, the second can only be handed off to the first's thread
// once that thread is back, so that order is the only one. A client of
// the second that resets its connection still ends that request's
// context.
TEST(ServerTest, ARequestStartedByTheThreadThatTookTheLoopEndsWhenItsClientResets) {
  ServerOptions opts;
  opts.max_workers = 1;
  Latch in_first, release_first, in_stream, stream_ended;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        // Both stream, as a follower of a long run does: the head goes
        // out first, so neither asks for its loop back before it ends.
        w.Header().Set("Content-Type", "text/event-stream");
        w.WriteHeader(200);
        (void)w.Flush();
        if (r.Path() == "/first") {
          in_first.Set();
          release_first.Wait();
          return;
        }
        in_stream.Set();
        if (r.Context().WaitFor(std::chrono::seconds(20))) stream_ended.Set();
      },
      opts);
  RawClient first(s.Port());
  ASSERT_TRUE(first.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(in_first.Wait());
  RawClient stream(s.Port());
  ASSERT_TRUE(stream.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(in_stream.Wait());
  release_first.Set();
  ASSERT_TRUE(first.ReadUntil("\r\n0\r\n\r\n"));
  ASSERT_TRUE(stream.ReadUntil("\r\n\r\n"));
  // Closed with nothing lingering: the server gets a reset, not an end.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(::setsockopt(stream.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  stream.Close();
  EXPECT_TRUE(stream_ended.Wait()) << "the reset client's request context never ended";
}

TEST(ServerTest, SlowHeaderIsCutOffAndOthersStillServed) {
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  TestServer s([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  RawClient slow(s.Port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: x\r\n"));  // never finishes the header
  RawClient fast(s.Port());
  ASSERT_TRUE(fast.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(fast.ReadResponse().find("\r\n\r\nok"), std::string::npos);
  EXPECT_TRUE(slow.WaitEOF());
  EXPECT_EQ(slow.buffer(), "");
}

TEST(ServerTest, OversizedHeaderAnswered431) {
  ServerOptions opts;
  opts.max_header_bytes = 1024;
  TestServer s([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(16 << 10, 'a') + "\r\n\r\n"));
  EXPECT_TRUE(c.WaitEOF());
  EXPECT_TRUE(c.buffer().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << c.buffer();
}

TEST(ServerTest, MalformedRequestsAnswered400) {
  TestServer s([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  for (std::string req : {"GARBAGE\r\n\r\n", "GET /x HTTP/1.1\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    RawClient c(s.Port());
    ASSERT_TRUE(c.Send(req));
    EXPECT_TRUE(c.WaitEOF());
    EXPECT_TRUE(c.buffer().starts_with("HTTP/1.1 400 Bad Request")) << req << " -> " << c.buffer();
  }
}

// A body under a coding other than chunks alone is refused with the
// connection, never read as empty: the bytes sent as that body would
// otherwise be served as a request of their own.
TEST(ServerTest, ABodyUnderAnotherCodingIsNeverServedAsTheNextRequest) {
  std::atomic<int> calls{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    ++calls;
    (void)w.Write("served " + r.Path());
  });
  for (std::string coding : {"chunked, identity", "identity", "gzip, chunked"}) {
    SCOPED_TRACE(coding);
    RawClient c(s.Port());
    ASSERT_TRUE(c.Send("POST /outer HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                       "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c.WaitEOF());
    EXPECT_TRUE(c.buffer().starts_with("HTTP/1.1 501 Not Implemented\r\n")) << c.buffer();
    EXPECT_EQ(c.buffer().find("served"), std::string::npos) << c.buffer();
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerTest, BodiesChunkedAndCapped) {
  TestServer s([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(16);
    if (!body) {
      EXPECT_TRUE(Is(body.error(), ErrTooLarge));
      return Error(w, "too large", 413);
    }
    (void)w.Write("got:" + *body);
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  EXPECT_NE(c.ReadResponse().find("got:abcdefg"), std::string::npos);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'z')));
  std::string resp = c.ReadResponse();
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 413 ")) << resp;
  // The unread body was drained: the connection still serves.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
  EXPECT_NE(c.ReadResponse().find("got:hi"), std::string::npos);
}

// A reply given before the body has all come in, past what the server
// reads to keep the connection: the connection closes, but only after the
// rest has come in, so the client that is still sending reads the reply
// instead of a reset.
TEST(ServerTest, AnEarlyReplyOutlastsTheBodyStillBeingSent) {
  TestServer s([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(16);
    EXPECT_FALSE(body);
    return Error(w, "too large", 413);
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Connected());
  // More than the socket buffers hold: the client is still sending when
  // the reply goes out.
  const std::string body(16 << 20, 'z');
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string resp = c.ReadResponse();
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 413 ")) << resp;
  EXPECT_TRUE(c.WaitEOF());
}

TEST(ServerTest, ShutdownWaitsForRunningHandler) {
  Latch started, release;
  std::atomic<bool> finished{false};
  TestServer s([&](ResponseWriter& w, Request&) {
    started.Set();
    release.Wait();
    finished = true;
    (void)w.Write("done");
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  RawClient idle(s.Port());  // an idle connection is closed at once
  ASSERT_TRUE(idle.Connected());

  Result<> shut;
  std::thread t([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    shut = s.server().Shutdown(ctx);
    cancel();
  });
  EXPECT_TRUE(idle.WaitEOF());
  EXPECT_FALSE(finished.load());
  release.Set();
  t.join();
  EXPECT_TRUE(shut) << shut.error().Message();
  EXPECT_TRUE(finished.load());
  std::string resp = c.ReadResponse();
  EXPECT_NE(resp.find("done"), std::string::npos) << resp;
  EXPECT_NE(resp.find("Connection: close"), std::string::npos) << resp;
  auto served = s.Join();
  ASSERT_FALSE(served);
  EXPECT_TRUE(Is(served.error(), ErrServerClosed));
  RawClient late(s.Port());
  EXPECT_FALSE(late.Connected());
}

// An event stream never ends by itself: the graceful stop ends its request
// context, whether it streamed before the stop began or starts streaming
// while the stop waits for another request, instead of waiting for it
// until the deadline.
TEST(ServerTest, ShutdownEndsEventStreams) {
  Latch early_streaming, late_started, late_go;
  std::atomic<int> ended{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/late") {
      late_started.Set();
      late_go.Wait();
    }
    (void)w.Write("ready;");
    (void)w.Flush();
    if (r.Path() == "/early") early_streaming.Set();
    if (r.Context().WaitFor(std::chrono::seconds(60))) ++ended;
  });
  RawClient early(s.Port());
  ASSERT_TRUE(early.Send("GET /early HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(early_streaming.Wait());
  RawClient late(s.Port());
  ASSERT_TRUE(late.Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(late_started.Wait());
  RawClient idle(s.Port());  // closed at once: the stop has begun
  ASSERT_TRUE(idle.Connected());

  Result<> shut;
  std::thread t([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    shut = s.server().Shutdown(ctx);
    cancel();
  });
  EXPECT_TRUE(idle.WaitEOF());
  late_go.Set();
  t.join();
  EXPECT_TRUE(shut) << shut.error().Message();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(early.ReadUntil("0\r\n\r\n")) << early.buffer();
  EXPECT_TRUE(late.ReadUntil("0\r\n\r\n")) << late.buffer();
}

// Before another process takes the listener over: the request already
// taken is answered (and its connection closed after it), the idle
// kept-alive connection is closed, an event stream does not hold the
// pause, and a client that comes meanwhile waits in the backlog until
// serving resumes.
TEST(ServerTest, PauseAnswersWhatItTookAndKeepsNewClientsInTheBacklog) {
  Latch slow_started, release_slow, release_stream;
  std::atomic<int> late_calls{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      slow_started.Set();
      release_slow.Wait();
      (void)w.Write("slow done");
    } else if (r.Path() == "/stream") {
      w.Header().Set("Content-Type", "text/event-stream");
      (void)w.Flush();
      release_stream.Wait();
    } else {
      if (r.Path() == "/late") ++late_calls;
      (void)w.Write("ok");
    }
  });
  RawClient slow(s.Port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(slow_started.Wait());
  RawClient idle(s.Port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(idle.ReadResponse().find("ok"), std::string::npos);
  RawClient stream(s.Port());
  ASSERT_TRUE(stream.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stream.ReadUntil("\r\n\r\n"));

  Latch paused;
  Result<> pause;
  std::thread t([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    pause = s.server().Pause(ctx);
    cancel();
    paused.Set();
  });
  EXPECT_TRUE(idle.WaitEOF());
  RawClient late(s.Port());  // the kernel queues it; nobody accepts it
  ASSERT_TRUE(late.Connected());
  ASSERT_TRUE(late.Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(paused.IsSet());  // the slow request holds it
  release_slow.Set();
  std::string answer = slow.ReadResponse();
  EXPECT_NE(answer.find("slow done"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(slow.WaitEOF());
  ASSERT_TRUE(paused.Wait());
  t.join();
  EXPECT_TRUE(pause) << pause.error().Message();
  EXPECT_EQ(late_calls.load(), 0);

  s.server().Resume();
  answer = late.ReadResponse();
  EXPECT_NE(answer.find("ok"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << "kept alive again: " << answer;
  EXPECT_EQ(late_calls.load(), 1);
  ASSERT_TRUE(late.Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(late.ReadResponse().find("ok"), std::string::npos);
  release_stream.Set();
}

// Once Pause has returned, nobody is accepted any more, even while clients
// keep coming: a client that connects then waits in the backlog, so the
// process that takes the listener over is the one to answer it. A client
// taken after the pause returned would be lost with this process.
TEST(ServerTest, NoClientIsTakenOncePauseHasReturned) {
  std::atomic<int> calls{0};
  TestServer s([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.Write("ok");
  });
  std::atomic<bool> done{false};
  std::vector<std::jthread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      while (!done) {
        RawClient c(s.Port());
        if (c.Connected() && c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
          (void)c.ReadWholeResponse();
        }
      }
    });
  }
  // Ends the clients however the test ends, before they are joined.
  struct Stop {
    std::atomic<bool>& done;
    ~Stop() { done = true; }
  } stop{done};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(testutil::Eventually([&] { return calls.load() > 0; }, 10s));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    ASSERT_TRUE(s.server().Pause(ctx));
    cancel();
    const int at_pause = calls.load();
    std::this_thread::sleep_for(3ms);  // a window for a wrongly taken client to be served in
    ASSERT_EQ(calls.load(), at_pause) << "a client was taken after the pause, round " << i;
    s.server().Resume();
  }
}

// `wait` (a Pause or Shutdown while a request is held) given 100 ms gives
// up with the deadline's error.
void ExpectDeadlineEnds(const std::function<Result<>(const Context&)>& wait) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto r = wait(ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
}

TEST(ServerTest, PauseGivesUpAtItsDeadlineAndLeavesTheRequestRunning) {
  Latch started, release;
  std::atomic<bool> ctx_ended{false};
  TestServer s([&](ResponseWriter& w, Request& r) {
    started.Set();
    release.Wait();
    ctx_ended = r.Context().Done();
    (void)w.Write("done");
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  ExpectDeadlineEnds([&](const Context& ctx) { return s.server().Pause(ctx); });
  release.Set();
  std::string answer = c.ReadResponse();
  EXPECT_NE(answer.find("done"), std::string::npos) << answer;
  EXPECT_FALSE(ctx_ended.load());
}

TEST(ServerTest, ShutdownDeadlineEndsRequestContexts) {
  Latch started, ctx_ended;
  TestServer s([&](ResponseWriter&, Request& r) {
    started.Set();
    if (r.Context().WaitFor(std::chrono::seconds(20))) ctx_ended.Set();
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  ExpectDeadlineEnds([&](const Context& ctx) { return s.server().Shutdown(ctx); });
  EXPECT_TRUE(ctx_ended.Wait());
}

TEST(ServerTest, ListenerFromFDServesAndSetsCloseOnExec) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately without CLOEXEC
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  auto ln = ListenerFromFD(fd);
  ASSERT_TRUE(ln) << ln.error().Message();
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int port = ln->Port();
  EXPECT_EQ(ln->Addr(), "127.0.0.1:" + std::to_string(port));

  Server server([](ResponseWriter& w, Request&) { (void)w.Write("inherited"); });
  std::thread t([&] { (void)server.Serve(Context::Background(), std::move(*ln)); });
  RawClient c(port);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.ReadResponse().find("inherited"), std::string::npos);
  server.Close();
  t.join();

  int not_listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto bad = ListenerFromFD(not_listening);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalid));
  ::close(not_listening);
}

TEST(ServerTest, ListenerAndAcceptedSocketsAreCloseOnExec) {
  std::atomic<int> accepted_flags{-1};
  TestServer s([&](ResponseWriter& w, Request&) {
    auto taken = w.TakeOver();
    ASSERT_TRUE(taken) << taken.error().Message();
    accepted_flags = fcntl(taken->Fd(), F_GETFD);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ntaken";
    (void)!::write(taken->Fd(), reply.data(), reply.size());
  });
  EXPECT_NE(fcntl(s.ListenerFd(), F_GETFD) & FD_CLOEXEC, 0);
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.ReadResponse().find("taken"), std::string::npos);
  ASSERT_GE(accepted_flags.load(), 0);
  EXPECT_NE(accepted_flags.load() & FD_CLOEXEC, 0);
}

TEST(ServerTest, SeveralListeners) {
  Server server([](ResponseWriter& w, Request& r) { (void)w.Write("host=" + r.Host()); });
  auto a = Listen("127.0.0.1:0");
  auto b = Listen("localhost:0");
  ASSERT_TRUE(a && b);
  int pa = a->Port(), pb = b->Port();
  server.AddListener(std::move(*a));
  server.AddListener(std::move(*b));
  std::thread t([&] { (void)server.Serve(Context::Background()); });
  for (int port : {pa, pb}) {
    RawClient c(port);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h" + std::to_string(port) + "\r\n\r\n"));
    EXPECT_NE(c.ReadResponse().find("host=h" + std::to_string(port)), std::string::npos);
  }
  server.Close();
  t.join();
  // Both listeners are closed: a connection to either is refused. (Binding
  // the port again would also say so, but a port given back to the system
  // may be handed at once to another program's connection on a busy
  // machine.)
  for (int port : {pa, pb}) {
    RawClient c(port);
    EXPECT_FALSE(c.Connected()) << "port " << port << " still listens after Close";
  }
}

TEST(ServerTest, SlowHandlerDoesNotBlockOthers) {
  Latch release;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") release.Wait();
    (void)w.Write(r.Path());
  });
  RawClient slow(s.Port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawClient fast(s.Port());
  ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(fast.ReadResponse().find("/fast"), std::string::npos);
  release.Set();
  EXPECT_NE(slow.ReadResponse().find("/slow"), std::string::npos);
}

// A handler that holds its loop's thread gives the loop to another thread
// a millisecond after it starts, so that the requests of the loop's other
// connections are answered meanwhile: whether the server was idle before
// (the hand-off then has to wake whoever watches the handlers) or had just
// answered a quick request (then whoever watches was waiting for that one
// to come due, and has to find the slow one that came after it). The
// best of a few rounds must be well within the time a missed or late
// hand-off would take; a busy machine may delay any one round.
TEST(ServerTest, ALongHandlerGivesItsLoopAwayOnTime) {
  constexpr int kRounds = 5;
  constexpr auto kOnTime = 25ms;
  struct Case {
    const char* name;
    bool quick_first;  // a quick request on the same connection just before
  };
  for (const Case& tc : {Case{"after idling", false}, Case{"right after a quick request", true}}) {
    SCOPED_TRACE(tc.name);
    std::array<Latch, kRounds> in_slow, release;
    std::array<std::chrono::steady_clock::time_point, kRounds> slow_began{};
    TestServer s([&](ResponseWriter& w, Request& r) {
      if (r.Path().starts_with("/slow")) {
        const size_t k = std::stoul(r.Path().substr(5));
        slow_began[k] = std::chrono::steady_clock::now();
        in_slow[k].Set();
        release[k].Wait();
      }
      (void)w.Write("ok:" + r.Path());
    });
    // Both connections open before the rounds, so both belong to the
    // loop that accepted them first, the one the slow handlers hold.
    RawClient slow(s.Port()), fast(s.Port());
    ASSERT_TRUE(slow.Send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(slow.ReadResponse().find("ok:/warm"), std::string::npos);
    ASSERT_TRUE(fast.Send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(fast.ReadResponse().find("ok:/warm"), std::string::npos);
    auto best = std::chrono::steady_clock::duration::max();
    for (int k = 0; k < kRounds; ++k) {
      if (tc.quick_first) {
        ASSERT_TRUE(slow.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_NE(slow.ReadResponse().find("ok:/quick"), std::string::npos);
      } else {
        // The watcher has gone to sleep: the slow handler must wake it.
        ASSERT_TRUE(testutil::Eventually([&] { return s.server().Stats().watcher_asleep; }));
      }
      const std::string path = "/slow" + std::to_string(k);
      ASSERT_TRUE(slow.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(in_slow[k].Wait());
      ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
      // Answered only once another thread drives the loop: the slow
      // handler keeps its thread until released.
      const std::string reply = fast.ReadResponse();
      const auto answered = std::chrono::steady_clock::now();
      release[k].Set();
      ASSERT_NE(reply.find("ok:/fast"), std::string::npos) << "round " << k;
      ASSERT_NE(slow.ReadResponse().find("ok:" + path), std::string::npos) << "round " << k;
      best = std::min(best, answered - slow_began[k]);
    }
    EXPECT_LT(best, kOnTime) << "the quickest of " << kRounds << " hand-offs took "
                             << std::chrono::duration_cast<std::chrono::microseconds>(best).count() << " us";
  }
}

TEST(ServerTest, LoopsSleepOnceRequestsStop) {
  // Back-to-back requests make the loops look for work before they sleep;
  // once the client goes quiet they must sleep, not keep looking.
  TestServer s([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(c.Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(c.ReadResponse().find("ok"), std::string::npos);
  }
  const auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  std::this_thread::sleep_for(50ms);  // past any look still under way
  const auto before = cpu();
  std::this_thread::sleep_for(500ms);
  // A loop that kept looking would use the whole half second.
  EXPECT_LT(cpu() - before, 100ms);
}

// A handler that runs long gives its loop to another thread; once it
// ends, its own thread takes the loop back, so the requests that follow
// run on the thread that ran the loop before, and the one that filled in
// goes idle. (Were the loop left where it went, every slow request would
// move it on, and each thread it visits would keep pages for its work.)
TEST(ServerTest, TheThreadThatGaveItsLoopAwayTakesItBack) {
  Latch in_slow, release;
  std::mutex mu;
  std::map<std::string, std::thread::id> ran_on;
  TestServer s([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      ran_on[r.Path()] = std::this_thread::get_id();
    }
    if (r.Path() == "/slow") {
      in_slow.Set();
      release.Wait();
    }
    (void)w.Write("ok:" + r.Path());
  });
  const auto on = [&](const std::string& path) {
    std::lock_guard lock(mu);
    return ran_on[path];
  };
  RawClient slow(s.Port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(in_slow.Wait());
  RawClient fast(s.Port());
  ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(fast.ReadResponse().find("ok:/fast"), std::string::npos);
  ASSERT_NE(on("/fast"), on("/slow"));
  release.Set();
  ASSERT_NE(slow.ReadResponse().find("ok:/slow"), std::string::npos);
  // The slow request's thread asks for its loop back as its reply goes
  // out, but on a loaded machine the first requests after it may still
  // meet the other thread (two busy loops on the test's two cores show it);
  // the next test pins what a client usually meets.
  EXPECT_TRUE(testutil::Eventually([&] {
    if (!slow.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n")) return true;
    if (slow.ReadResponse().find("ok:/after") == std::string::npos) return true;
    return on("/after") == on("/slow");
  })) << "requests after the slow one never ran on its thread again";
  EXPECT_EQ(on("/after"), on("/slow"));
}

// A client that sends its next request the moment a long handler's reply
// reaches it meets that handler's thread at once, every time: the thread
// asks for its loop back before its reply goes out, and the thread that
// filled in hands the next request over with the loop instead of serving
// it. (Served there, its work would keep pages on a second thread.)
TEST(ServerTest, TheRequestAfterALongOneRunsOnTheLongOnesThread) {
  constexpr int kRounds = 20;
  std::array<Latch, kRounds> in_slow, release;
  std::mutex mu;
  std::map<std::string, std::thread::id> ran_on;
  TestServer s([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      ran_on[r.Path()] = std::this_thread::get_id();
    }
    if (r.Path().starts_with("/slow")) {
      const size_t k = std::stoul(r.Path().substr(5));
      in_slow[k].Set();
      release[k].Wait();
    }
    (void)w.Write("ok:" + r.Path());
  });
  const auto on = [&](const std::string& path) {
    std::lock_guard lock(mu);
    return ran_on[path];
  };
  RawClient c(s.Port());
  for (int k = 0; k < kRounds; ++k) {
    const std::string slow = "/slow" + std::to_string(k), after = "/after" + std::to_string(k);
    ASSERT_TRUE(c.Send("GET " + slow + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(in_slow[k].Wait());
    // The loop answers a malformed request by itself while the slow one
    // runs: another thread drives it, and no handler of its own can have
    // moved it on again.
    RawClient bad(s.Port());
    ASSERT_TRUE(bad.Send("GARBAGE\r\n\r\n"));
    ASSERT_TRUE(bad.WaitEOF());
    ASSERT_TRUE(bad.buffer().starts_with("HTTP/1.1 400 Bad Request")) << bad.buffer();
    release[k].Set();
    ASSERT_NE(c.ReadResponse().find("ok:" + slow), std::string::npos);
    ASSERT_TRUE(c.Send("GET " + after + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(c.ReadResponse().find("ok:" + after), std::string::npos);
    EXPECT_EQ(on(after), on(slow)) << "round " << k;
  }
}

// A handler that ends about as its loop is handed off: the hand-off can
// come after the handler found it still drives the loop and before its
// reply went out, and the client's next request, sent the moment that
// reply reaches it, would then be read and served by the thread that took
// the loop. Handlers that run from well under to well over the time a
// loop waits before it hands itself over (a millisecond) cover that
// moment; every request of the one client runs on one thread all the same.
TEST(ServerTest, ARequestAfterOneEndingAsItsLoopIsHandedOffRunsOnTheSameThread) {
  std::mutex mu;
  std::map<std::thread::id, int> served;
  TestServer s([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      ++served[std::this_thread::get_id()];
    }
    // Busy, not asleep, for the microseconds the path names.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(std::stoi(r.Path().substr(1)));
    while (std::chrono::steady_clock::now() < until) {
    }
    (void)w.Write("ok:" + r.Path());
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Connected());
  for (int round = 0; round < 3; ++round) {
    for (int us = 600; us <= 1400; us += 5) {
      const std::string path = "/" + std::to_string(us);
      ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_NE(c.ReadResponse().find("ok:" + path), std::string::npos);
    }
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(served.size(), 1u) << "the requests ran on " << served.size() << " threads";
}

// A handler a little over the time a loop waits before it hands itself
// over, while no thread of the pool is idle: it ends before a thread is
// started to take the loop, so the pool does not grow by one (which would
// keep a new thread, and its allocator pages, for the rest of its life).
TEST(ServerTest, AHandlerJustOverTheHandOffTimeStartsNoThreadWhenNoneIsIdle) {
  // How long the last handler took from its start to its reply: one kept
  // from its core past the new-thread time (a loaded machine) may rightly
  // be given a new thread, so only requests that stayed well under it
  // count.
  std::atomic<int64_t> took_us{0};
  TestServer s([&took_us](ResponseWriter& w, Request& r) {
    const auto start = std::chrono::steady_clock::now();
    if (r.Path() == "/busy") {
      // Busy, not asleep, for half again the hand-off time.
      const auto until = start + 1500us;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    (void)w.Write("ok:" + r.Path());
    took_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(c.ReadResponse().find("ok:/warm"), std::string::npos);
  // Once the watcher sleeps, no hand-off for the first request (which can
  // run long, doing things for the first time) is still to come.
  ASSERT_TRUE(testutil::Eventually([&] { return s.server().Stats().watcher_asleep; }));
  size_t workers = s.server().Stats().workers;
  int counted = 0;
  for (int i = 0; i < 40 && counted < 10; ++i) {
    ASSERT_TRUE(c.Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(c.ReadResponse().find("ok:/busy"), std::string::npos);
    if (took_us.load() < 4000) {
      EXPECT_EQ(s.server().Stats().workers, workers) << "after a handler of " << took_us.load() << " us";
      ++counted;
    } else {
      workers = s.server().Stats().workers;
    }
  }
  EXPECT_GT(counted, 0) << "every handler was kept from its core past 4 ms";
}

// Slow and quick requests on the connections of one loop, all at once:
// the loop changes hands while former drivers wait to take it back, and
// every request is still answered, the quick ones while slow ones run.
TEST(ServerTest, OverlappingSlowHandlersOnOneLoopAreAllAnswered) {
  constexpr int kClients = 8, kRounds = 100;
  TestServer s([](ResponseWriter& w, Request& r) {
    // Each longer than a loop keeps a handler before it hands itself
    // over, and of lengths that differ, so that slow handlers end while
    // others still run.
    if (r.Path().starts_with("/slow")) std::this_thread::sleep_for(std::chrono::milliseconds(r.Path().back() - '0'));
    (void)w.Write("ok:" + r.Path());
  });
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        RawClient c(s.Port());
        for (int k = 0; k < kRounds; ++k) {
          const std::string path = (k + i) % 2 == 0 ? "/slow" + std::to_string(1 + (k + i) % 3) : "/fast";
          if (!c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return;
          if (c.ReadResponse().find("ok:" + path) == std::string::npos) return;
          answered.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), kClients * kRounds);
  RawClient after(s.Port());
  ASSERT_TRUE(after.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(after.ReadResponse().find("ok:/fast"), std::string::npos);
}

}  // namespace
}  // namespace qvl::net
