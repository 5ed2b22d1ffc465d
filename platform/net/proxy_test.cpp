/*
 * Puts a proxying front server between a client and an upstream server on the loopback address,
 * and checks what each end sees. The upstream handlers mostly write what they received into the
 * reply body, so one comparison at the client covers the request's way out and the reply's way
 * back. Failures go another way: Front keeps the proxy's message and answers 502 itself while no
 * reply has begun. Options under test go in through a ProxyTarget whose base and path Front fills
 * in for each request.
 */
#include "platform/net/proxy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/client.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/procnet.hpp"

namespace qvl::net {
namespace {

using testing::Latch;
using testing::TestServer;

// A front server that proxies every request to `upstream` at the same path.
struct Front {
  explicit Front(std::string base, ProxyTarget extra = {})
      : server([this, base = std::move(base), extra](ResponseWriter& w, Request& r) {
          // A copy for each request: the captured options stay as the test gave them, while base
          // and path are set on the copy.
          ProxyTarget to = extra;
          to.base = base;
          // The decoded path, which the proxy escapes again: "/v1/a%20b/c" arrives as "/v1/a b/c"
          // and leaves with its %20 back. Passing the raw path would turn the "%" into "%25".
          to.path = r.Path();
          if (auto failed = Proxy(w, r, to, client)) {
            last_failure = failed->err.Message();
            // Once the reply has begun its status is already sent, so a 502 can only be written
            // when nothing has been.
            if (!failed->replied) Error(w, "upstream failed", 502);
          }
        }) {}
  // Declared before the server, so that the client and the message exist before the handler can
  // use them and are destroyed only after the server is.
  Client client;
  std::string last_failure;
  TestServer server;
};

TEST(Proxy, ForwardsTheRequestAndStreamsTheReplyBack) {
  TestServer upstream([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(size_t{64} << 20);
    std::string seen = r.Method() + " " + r.RawPath() + "?" + r.RawQuery() + " len=" +
                       std::to_string(body ? body->size() : 0) + " x-mine=" + r.Header().Get("X-Mine") +
                       " secret=" + r.Header().Get("X-Secret") + " foo=" + r.Header().Get("Foo") +
                       " host=" + r.Host();
    if (body && !body->empty()) seen += " last=" + std::string(1, body->back());
    w.Header().Set("X-Upstream", "yes");
    // Keep-Alive concerns one connection only, so the client must not find it in the reply.
    w.Header().Set("Keep-Alive", "timeout=5");
    w.WriteHeader(201);
    (void)w.Write(seen);
  });
  ProxyTarget extra;
  extra.drop_request_fields = {"X-Secret"};
  extra.reply_fields = [](Header& h) { h.Set("X-Edited", "1"); };
  Front front("http://127.0.0.1:" + std::to_string(upstream.Port()), extra);
  ClientRequest req;
  req.method = "POST";
  req.url = front.server.URL("/v1/a%20b/c?q=1&r=%2F");
  req.header.Set("X-Mine", "kept");
  req.header.Set("X-Secret", "token");
  // Naming Foo in Connection makes it a hop-by-hop field, so the upstream must see neither.
  req.header.Set("Connection", "Foo");
  req.header.Set("Foo", "hop");
  // 5,242,880 times "z" and one "!", 5,242,881 bytes in all; the length and the last byte together
  // show that the end of a large body arrived.
  req.body = std::string(size_t{5} << 20, 'z') + "!";
  req.timeout = std::chrono::seconds(60);
  auto resp = Client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "POST /v1/a%20b/c?q=1&r=%2F len=5242881 x-mine=kept secret= foo= host=127.0.0.1:" +
                            std::to_string(upstream.Port()) + " last=!");
  EXPECT_EQ(resp->header.Get("X-Upstream"), "yes");
  EXPECT_EQ(resp->header.Get("X-Edited"), "1");
  EXPECT_EQ(resp->header.Get("Keep-Alive"), "");
}

TEST(Proxy, APieceReachesTheClientBeforeTheUpstreamSendsTheNext) {
  // Ties the two ends together: a proxy that held the reply back until its end would let the
  // upstream's 30 second wait run out, and "two" would be missing from what the client got. The
  // client's own timeout is longer, so it does not end the exchange first.
  Latch first_seen;
  TestServer upstream([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: one\n\n");
    (void)w.Flush();
    // The second piece waits until the client has the first.
    if (!first_seen.Wait(std::chrono::seconds(30))) return;
    (void)w.Write("data: two\n\n");
  });
  Front front("http://127.0.0.1:" + std::to_string(upstream.Port()));
  ClientRequest req;
  req.url = front.server.URL("/stream");
  req.timeout = std::chrono::seconds(60);
  std::string got;
  req.on_body = [&](std::string_view chunk) {
    got += chunk;
    // Searches all that has come so far, as a piece may be split on its way.
    if (got.find("one") != std::string::npos) first_seen.Set();
    return true;
  };
  auto resp = Client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_TRUE(first_seen.IsSet());
  EXPECT_EQ(got, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/event-stream");
}

TEST(Proxy, RequestFieldsAreEditedAfterTheDrops) {
  TestServer upstream([](ResponseWriter& w, Request& r) {
    (void)w.Write("auth=" + r.Header().Get("Authorization") + " extra=" + r.Header().Get("X-Extra"));
  });
  ProxyTarget extra;
  extra.drop_request_fields = {"Authorization"};
  extra.request_fields = [](Header& h) {
    // Were the drops made after the edit, the new Authorization would be removed as well and the
    // upstream would answer with an empty "auth=".
    EXPECT_EQ(h.Get("Authorization"), "") << "the drops come first";
    h.Set("Authorization", "Bearer replaced");
    h.Set("X-Extra", "1");
  };
  Front front("http://127.0.0.1:" + std::to_string(upstream.Port()), extra);
  ClientRequest req;
  req.method = "POST";
  req.url = front.server.URL("/x");
  req.header.Set("Authorization", "Bearer client");
  req.timeout = std::chrono::seconds(30);
  auto resp = Client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "auth=Bearer replaced extra=1");
}

TEST(Proxy, ABodyPastTheLimitFailsTheForwardWhetherDeclaredOrNot) {
  std::atomic<int> reached{0};
  TestServer upstream([&](ResponseWriter& w, Request& r) {
    // This limit of 1 MiB is far above the 11 bytes sent at most, so a refusal comes from the
    // proxy's max_body and not from here.
    auto body = r.ReadBody(size_t{1} << 20);
    if (body) reached += 1;
    (void)w.Write(body ? "len=" + std::to_string(body->size()) : "cut");
  });
  ProxyTarget extra;
  extra.max_body = 10;
  Front front("http://127.0.0.1:" + std::to_string(upstream.Port()), extra);
  struct Case {
    std::string name;
    size_t size;
    bool chunked;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"at the limit, declared", 10, false, 200},
                                         {"at the limit, chunked", 10, true, 200},
                                         {"past the limit, chunked", 11, true, 502}}) {
    ClientRequest req;
    req.method = "POST";
    req.url = front.server.URL("/x");
    req.timeout = std::chrono::seconds(30);
    auto data = std::make_shared<std::string>(c.size, 'b');
    // The read position is shared, so copies of the source function go on from the same place.
    auto at = std::make_shared<size_t>(0);
    if (c.chunked) {
      req.body_source = [data, at](char* buf, size_t n) -> Result<size_t> {
        // At most 3 bytes a call: 11 bytes go as 3, 3, 3 and 2, so the limit of 10 is passed only
        // in the fourth piece, after others were read. A return of 0 then ends the body.
        const size_t k = std::min({n, data->size() - *at, size_t{3}});
        std::copy_n(data->data() + *at, k, buf);
        *at += k;
        return k;
      };
      req.body_size = -1;
    } else {
      req.body = *data;
    }
    auto resp = Client().Do(Context::Background(), req);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, c.status) << c.name << ": " << resp->body;
    if (c.status == 200) {
      EXPECT_EQ(resp->body, "len=" + std::to_string(c.size)) << c.name;
    }
  }
  // The two bodies of exactly 10 bytes count; the one of 11 must not be taken for a complete body.
  EXPECT_EQ(reached.load(), 2) << "the body past the limit never reaches the upstream whole";
}

TEST(Proxy, AnUnreachableUpstreamIsAFailureBeforeAnyReply) {
  testutil::RefusedPort refused;
  ASSERT_NE(refused.port(), 0);
  const int port = refused.port();
  Front front("http://127.0.0.1:" + std::to_string(port));
  ClientRequest req;
  req.url = front.server.URL("/x");
  req.timeout = std::chrono::seconds(30);
  auto resp = Client().Do(Context::Background(), req);
  // The exchange with the front succeeds, as the refused connection is the one behind it.
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 502);
  // The handler stores the message before it answers, so it is there once the reply has come.
  EXPECT_NE(front.last_failure.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << front.last_failure;
}

TEST(Proxy, PathsAreEscapedForTheRequestLine) {
  EXPECT_EQ(EscapePathKeepSlash("/api/chat"), "/api/chat");
  // "%" is escaped even where it could begin an escape, and the two bytes of a UTF-8 letter are
  // escaped one by one, while "/" stays.
  EXPECT_EQ(EscapePathKeepSlash("/a b/%/?#\x01\xc3\xa9"), "/a%20b/%25/%3F%23%01%C3%A9");
}

}  // namespace
}  // namespace qvl::net
