/*
 * Runs Client::Do against real sockets and checks what comes back, what the callbacks saw and,
 * through counters in the handlers, what reached the server. Most tests share a fixture that
 * starts an in-process server on a set of small routes; some add routes of their own to its mux
 * while the server is running. Latches order the client and the handlers where timing matters, so
 * cancellation and streaming are tested without sleeps. The event-stream parser is also fed alone,
 * byte by byte, and the unix socket transport talks to a one-shot server written with raw socket
 * calls.
 */
#include "platform/net/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/keep_answer.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/sse.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/procnet.hpp"

namespace qvl::net {
namespace {

using namespace std::chrono_literals;
using testing::Latch;
using testing::TestServer;

class ClientTest : public ::testing::Test {
 protected:
  // Sets up the shared routes, then starts the server. Handlers run while the test body is blocked
  // inside Do, so what a handler and a test share has to be a latch, an atomic or guarded by a
  // mutex.
  void SetUp() override {
    ASSERT_TRUE(mux_.Handle("GET /missing", [](ResponseWriter& w, Request&) { Error(w, "nothing here", 404); }));
    // Echoes a body of up to 1 MiB and reports the method and credentials it saw as response
    // headers. Together with the PUT route below, it leaves /echo without a DELETE handler, which
    // the 405 check in MethodsHeadersAndBodies relies on.
    ASSERT_TRUE(mux_.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
      auto body = r.ReadBody(1 << 20);
      w.Header().Set("X-Seen-Method", r.Method());
      w.Header().Set("X-Seen-Auth", r.Header().Get("Authorization"));
      (void)w.Write(body ? *body : "error");
    }));
    ASSERT_TRUE(mux_.Handle("PUT /echo", [](ResponseWriter& w, Request& r) {
      auto body = r.ReadBody(1 << 20);
      (void)w.Write("put:" + (body ? *body : "error"));
    }));
    // Writes nothing, so a client gets no answer while it waits. The latch tells a test that its
    // request is being handled; the wait ends early when the request's context does, and otherwise
    // after 20 seconds, so a handler can't block forever.
    ASSERT_TRUE(mux_.Handle("/hang", [this](ResponseWriter&, Request& r) {
      hang_started_.Set();
      r.Context().WaitFor(std::chrono::seconds(20));
    }));
    ASSERT_TRUE(mux_.Handle("/big", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(1000, 'b')); }));
    // Flushes after each piece so the body leaves in many small parts. A failed write or flush
    // means the client is gone, as in the tests that stop early, and ends the loop.
    ASSERT_TRUE(mux_.Handle("/stream", [](ResponseWriter& w, Request& r) {
      for (int i = 0; i < 50 && !r.Context().Done(); ++i) {
        if (!w.Write(fmt::format("chunk{};", i)) || !w.Flush()) return;
      }
    }));
    // Sends one comment and three events that differ on purpose: one with name, data and id, one
    // with two-line data and neither name nor id, and one with a name and id but empty data.
    ASSERT_TRUE(mux_.Handle("/events", [](ResponseWriter& w, Request&) {
      SSEWriter sse(w);
      (void)sse.Comment("hello");
      (void)sse.Send("status", "{\"ok\":true}", "1");
      (void)sse.Send("", "line one\nline two", "");
      (void)sse.Send("end", "", "3");
    }));
    ASSERT_TRUE(mux_.Handle("/held", [this](ResponseWriter& w, Request& r) {
      // The rest of the body waits until the client has seen the first part.
      if (!w.Write("first;") || !w.Flush()) return;
      // A client that held the body back until it was complete would never set the latch: the wait
      // would run out after 10 seconds and "second;" would be missing from the body.
      if (!first_seen_.Wait(std::chrono::seconds(10)) || r.Context().Done()) return;
      (void)w.Write("second;");
    }));
    // The Location is relative, so the client must resolve it against the request's address. The
    // short body tells this answer apart from the 1000 bytes of /big when the redirect is not
    // followed.
    ASSERT_TRUE(mux_.Handle("GET /moved", [](ResponseWriter& w, Request&) {
      w.Header().Set("Location", "/big");
      w.WriteHeader(302);
      (void)w.Write("gone to /big");
    }));
    server_ = std::make_unique<TestServer>(mux_.AsHandler());
  }

  // The order of these members matters: they are destroyed in reverse, so the server goes before
  // the latches and the mux that its handlers use. Declaring server_ above them would let a
  // running handler touch destroyed objects.
  Mux mux_;
  Latch hang_started_;
  Latch first_seen_;
  std::unique_ptr<TestServer> server_;
  Client client_;
};

// A 404 must come back as a response, not as an error. The newline at the end of the body is added
// by Error; the handler passes the text without it.
TEST_F(ClientTest, StatusTextHeadersAndBody) {
  ClientRequest req;
  req.url = server_->URL("/missing?token=secret");
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->status_text, "404 Not Found");
  EXPECT_EQ(resp->body, "nothing here\n");
  EXPECT_EQ(resp->header.Get("content-type"), "text/plain; charset=utf-8");
}

TEST_F(ClientTest, KeepUpToKeepsTheFirstBytesAndStopsThere) {
  // The whole streamed body is "chunk0;chunk1;...chunk49;".
  std::string whole;
  for (int i = 0; i < 50; ++i) whole += fmt::format("chunk{};", i);
  // The whole body is 390 bytes: ten pieces of 7 and forty of 8. A cap of 20 cuts inside the third
  // piece, just before its semicolon; 390 and 391 test the exact fit and a cap that is never
  // reached. Stopping at the cap must still give a successful response.
  for (const size_t cap : {size_t{1}, size_t{20}, whole.size(), whole.size() + 1}) {
    std::string kept;
    ClientRequest req;
    req.url = server_->URL("/stream");
    req.on_body = KeepUpTo(kept, cap);
    auto resp = client_.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(kept, whole.substr(0, cap)) << cap;
  }
  // Full already: a later piece adds nothing and still says stop.
  std::string full = "abc";
  // The string already holds 3 bytes against a cap of 2, so the room left can't be computed as cap
  // minus size in size_t: that would wrap to a huge number and let the piece in.
  auto keep = KeepUpTo(full, 2);
  EXPECT_FALSE(keep("d"));
  EXPECT_EQ(full, "abc");
  std::string some;
  // With a cap of 4, an empty piece and then "ab" leave room and ask for more. Of "cdef" only "cd"
  // fits, so the string ends as "abcd" and the callback says stop.
  auto more = KeepUpTo(some, 4);
  EXPECT_TRUE(more(""));
  EXPECT_TRUE(more("ab"));
  EXPECT_FALSE(more("cdef"));
  EXPECT_EQ(some, "abcd");
}

// The kept body is the response's, cut at the bound whatever max_body says
// (past max_body alone the request would fail); the status and header are
// the answer's own.
TEST_F(ClientTest, DoKeepingAnswersWithTheFirstBytesOfTheBody) {
  struct Case {
    std::string path;
    size_t cap;
    int status;
    std::string body;
  };
  // The caps lie below, at and above the 1000 bytes of /big, and the last case cuts an error
  // answer, so the bound is shown to work the same for a 404.
  const std::vector<Case> cases = {
      {"/big", 10, 200, std::string(10, 'b')},
      {"/big", 1000, 200, std::string(1000, 'b')},
      {"/big", 5000, 200, std::string(1000, 'b')},
      {"/missing", 4, 404, "noth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.cap));
    ClientRequest req;
    req.url = server_->URL(c.path);
    // Well below the 1000 bytes of /big: the cases with caps of 1000 and 5000 pass only if this
    // limit is not applied to the kept body.
    req.max_body = 100;
    auto resp = DoKeeping(Context::Background(), client_, req, c.cap);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
  }
  ClientRequest missing;
  missing.url = server_->URL("/missing");
  auto resp = DoKeeping(Context::Background(), client_, missing, 100);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ClientTest, RedirectsAreFollowedUnlessTurnedOff) {
  ClientRequest req;
  req.url = server_->URL("/moved");
  auto followed = client_.Do(Context::Background(), req);
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, std::string(1000, 'b'));

  // Stays off for the rest of the test, since the same request is reused. That is why the
  // dot-segment checks below see the 3xx answers themselves.
  req.follow_redirects = false;
  auto kept = client_.Do(Context::Background(), req);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header.Get("Location"), "/big");
  EXPECT_EQ(kept->body, "gone to /big");

  // Dot segments are resolved before sending unless the path goes as is;
  // then the server's router sees them and redirects.
  req.url = server_->URL("/x/../moved");
  // Resolved here, the path becomes /moved, so the 302 comes from that route. Sent as is, it
  // matches no route and the router answers 301 with the resolved path: the two status codes show
  // which path went out.
  auto resolved = client_.Do(Context::Background(), req);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(resolved->status, 302);
  req.path_as_is = true;
  auto as_is = client_.Do(Context::Background(), req);
  ASSERT_TRUE(as_is) << as_is.error().Message();
  EXPECT_EQ(as_is->status, 301);
  EXPECT_EQ(as_is->header.Get("Location"), "/moved");
}

// Plain http is trusted on this machine only: a request that starts there
// never follows a redirect that would carry it in the clear to an address
// that is not loopback. 0.0.0.0 reaches this machine's own listeners yet is
// no loopback address, so it stands for another machine here without the
// test sending anything off it; what the refusal names is the address and
// path, never the query.
TEST_F(ClientTest, PlainHttpFromThisMachineFollowsNoRedirectOffIt) {
  // Counts arrivals at /landed. The refusals are judged by this count as well as by the error,
  // since an error alone would not show that nothing was sent.
  std::atomic<int> reached{0};
  // Picks the target from the query: "off" leads to the address that is not loopback, anything
  // else to localhost. Both lead back to this same server, so a hop wrongly followed would be
  // counted.
  ASSERT_TRUE(mux_.Handle("GET /away", [&, port = server_->Port()](ResponseWriter& w, Request& r) {
    const std::string to = r.Query("to");
    w.Header().Set("Location", to == "off" ? fmt::format("http://0.0.0.0:{}/landed?token=t0p", port)
                                             : fmt::format("http://localhost:{}/landed", port));
    w.WriteHeader(302);
  }));
  ASSERT_TRUE(mux_.Handle("GET /landed", [&](ResponseWriter& w, Request&) {
    ++reached;
    (void)w.Write("landed");
  }));

  ClientRequest req;
  req.url = server_->URL("/away?to=off");
  auto off = client_.Do(Context::Background(), req);
  ASSERT_FALSE(off) << "followed to status " << off->status;
  EXPECT_NE(off.error().Message().find("http://0.0.0.0:" + std::to_string(server_->Port()) + "/landed"),
            std::string::npos)
      << off.error().Message();
  // The token is in the redirect's own Location, not in the address the test asked for, so the
  // query has to be cut from the target named in the error too.
  EXPECT_EQ(off.error().Message().find("t0p"), std::string::npos) << off.error().Message();
  EXPECT_EQ(reached.load(), 0);

  // Streamed, the refused hop reaches neither callback.
  int responses = 0;
  // Counts the call and returns true, so that the callback itself never stops the transfer: the
  // failure below can then come only from the refused redirect.
  req.on_response = [&](int, const Header&) { return ++responses, true; };
  req.on_body = [](std::string_view) { return true; };
  EXPECT_FALSE(client_.Do(Context::Background(), req));
  EXPECT_EQ(responses, 0);
  EXPECT_EQ(reached.load(), 0);

  // Nor does it go out on a connection already open to that address.
  ClientRequest direct;
  // Asking for this address directly is allowed, as the rule is about redirects. keep_alive leaves
  // the connection open, and the count of 1 proves the address does reach this server.
  direct.url = fmt::format("http://0.0.0.0:{}/landed", server_->Port());
  direct.keep_alive = true;
  ASSERT_TRUE(client_.Do(Context::Background(), direct));
  ASSERT_EQ(reached.load(), 1);
  ClientRequest kept;
  // A check made only when a new connection is opened would miss this hop, because an open one to
  // the target's host and port could be reused. The count must stay at 1.
  kept.url = server_->URL("/away?to=off");
  kept.keep_alive = true;
  EXPECT_FALSE(client_.Do(Context::Background(), kept));
  EXPECT_EQ(reached.load(), 1);

  // A redirect that stays on this machine is followed as before.
  ClientRequest near;
  near.url = server_->URL("/away?to=near");
  auto stays = client_.Do(Context::Background(), near);
  ASSERT_TRUE(stays) << stays.error().Message();
  EXPECT_EQ(stays->status, 200);
  EXPECT_EQ(stays->body, "landed");
  EXPECT_EQ(reached.load(), 2);
}

// The checks made before a request goes out read the scheme before "://"
// and the host as URLHost does; an address that libcurl would read as
// another scheme or host is refused before anything is sent, so no check
// is made on one place while the request goes to another. Each address
// below reaches this test's server if libcurl has its way, and none reads
// as loopback to the checks: the plain-http rule would let the redirect
// carry the request off this machine (0.0.0.0 stands for another machine,
// as above).
TEST_F(ClientTest, AddressesLibcurlReadsOtherwiseAreRefused) {
  // Unlike in the test above, both routes count here, so a request that got as far as /away shows
  // up even if its redirect was then refused.
  std::atomic<int> reached{0};
  ASSERT_TRUE(mux_.Handle("GET /away", [&, port = server_->Port()](ResponseWriter& w, Request&) {
    ++reached;
    w.Header().Set("Location", fmt::format("http://0.0.0.0:{}/landed", port));
    w.WriteHeader(302);
  }));
  ASSERT_TRUE(mux_.Handle("GET /landed", [&](ResponseWriter& w, Request&) {
    ++reached;
    (void)w.Write("landed");
  }));
  const int port = server_->Port();
  for (const char* form : {"http:/127.0.0.1:{}/away", "http:///127.0.0.1:{}/away", "HTTP:/127.0.0.1:{}/away",
                           "127.0.0.1:{}/away", "http://0x7f000001:{}/away", "http://2130706433:{}/away",
                           "http://127.1:{}/away", "http://%31%32%37.0.0.1:{}/away", "http://127.0.0.1%2e:{}/away"}) {
    ClientRequest req;
    // The format string is a loop variable, not a compile-time constant, so fmt needs it wrapped
    // in fmt::runtime.
    req.url = fmt::format(fmt::runtime(form), port);
    auto resp = client_.Do(Context::Background(), req);
    ASSERT_FALSE(resp) << req.url << " went out, status " << resp->status;
    EXPECT_TRUE(Is(resp.error(), ErrInvalid)) << req.url << ": " << resp.error().Message();
    EXPECT_EQ(reached.load(), 0) << req.url;
  }
  // What reads the same both ways goes as before: letter case, a login.
  for (const char* form : {"HTTP://127.0.0.1:{}/landed", "http://someone@127.0.0.1:{}/landed",
                           "http://LOCALHOST:{}/landed"}) {
    ClientRequest req;
    req.url = fmt::format(fmt::runtime(form), port);
    auto resp = client_.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << req.url << ": " << resp.error().Message();
    EXPECT_EQ(resp->body, "landed") << req.url;
  }
}

TEST_F(ClientTest, MethodsHeadersAndBodies) {
  ClientRequest req;
  req.method = "POST";
  req.url = server_->URL("/echo");
  req.header.Set("Authorization", "Bearer abc");
  req.body = std::string(5000, 'p');  // large enough that curl would ask for 100-continue
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_text, "200 OK");
  EXPECT_EQ(resp->body, req.body);
  EXPECT_EQ(resp->header.Get("X-Seen-Auth"), "Bearer abc");

  ClientRequest put;
  put.method = "PUT";
  put.url = server_->URL("/echo");
  put.body = "x";
  auto presp = client_.Do(Context::Background(), put);
  ASSERT_TRUE(presp);
  EXPECT_EQ(presp->body, "put:x");

  // The path is known but the method is not, so the router answers 405 and lists the methods it
  // has for that path.
  ClientRequest del;
  del.method = "DELETE";
  del.url = server_->URL("/echo");
  auto dresp = client_.Do(Context::Background(), del);
  ASSERT_TRUE(dresp);
  EXPECT_EQ(dresp->status, 405);
  EXPECT_EQ(dresp->header.Get("Allow"), "POST, PUT");
}

// The handler accepts the request and then stays silent, so the connection succeeds and the 200 ms
// must run out while the client waits for an answer.
TEST_F(ClientTest, TimeoutCoversTheWholeExchange) {
  ClientRequest req;
  req.url = server_->URL("/hang?token=secret");
  req.timeout = 200ms;
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrTimeout)) << resp.error().Message();
  EXPECT_EQ(resp.error().Message().find("secret"), std::string::npos) << "query kept out of errors";
  EXPECT_TRUE(resp.error().Message().starts_with("Get \"http://127.0.0.1:")) << resp.error().Message();
}

// A login written into the address is sent as basic credentials; its
// password stays out of the error as the query does.
TEST_F(ClientTest, APasswordInTheAddressIsKeptOutOfErrors) {
  // Takes the scheme off the server's address to leave host and port, so that a login can be
  // written in front of them.
  const std::string base = server_->URL("");
  const std::string host = base.substr(base.find("://") + 3);
  ClientRequest req;
  req.url = "http://deploy:s3cr3t-p%40ss@" + host + "/hang?x=1";
  req.timeout = 200ms;
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message().find("s3cr3t"), std::string::npos) << resp.error().Message();
  EXPECT_TRUE(resp.error().Message().starts_with("Get \"http://deploy:***@" + host + "/hang\": "))
      << resp.error().Message();
  // A name alone, and an at sign past the host, are no password. A port
  // nobody listens on makes every request fail, naming its address.
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string closed = "127.0.0.1:" + std::to_string(ln->Port());
  ln->Close();
  struct Case {
    std::string url, shown;
  };
  // In turn: a name without a password stays, and the query goes; an at sign in the path marks no
  // login, and the fragment goes; a password is masked while the path's at sign stays; and a login
  // splits at its first colon, so "a:b:c" shows as "a:***".
  for (const Case& c : {Case{"deploy@" + closed + "/x?t=1", "deploy@" + closed + "/x"},
                        Case{closed + "/x/a:b@c#f", closed + "/x/a:b@c"},
                        Case{"deploy:hunter22@" + closed + "/x@y", "deploy:***@" + closed + "/x@y"},
                        Case{"a:b:c@" + closed, "a:***@" + closed}}) {
    ClientRequest r;
    r.url = "http://" + c.url;
    auto got = client_.Do(Context::Background(), r);
    ASSERT_FALSE(got) << c.url;
    EXPECT_TRUE(got.error().Message().starts_with("Get \"http://" + c.shown + "\": ")) << got.error().Message();
  }
}

TEST_F(ClientTest, ContextCancelStopsTheRequest) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waits until the handler has the request, so the cancel hits an exchange in progress and not
  // one that has yet to start. The thread keeps its own copy of cancel.
  std::thread canceller([&, cancel = cancel] {
    hang_started_.Wait();
    cancel();
  });
  ClientRequest req;
  req.url = server_->URL("/hang");
  auto resp = client_.Do(ctx, req);
  // Joined before the assertions because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled)) << resp.error().Message();
}

TEST_F(ClientTest, MaxBodyRefusesLargerBodies) {
  ClientRequest req;
  req.url = server_->URL("/big");
  req.max_body = 100;
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrTooLarge)) << resp.error().Message();
  // The limit is inclusive: a body of exactly 1000 bytes passes with max_body at 1000.
  req.max_body = 1000;
  auto ok = client_.Do(Context::Background(), req);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body.size(), 1000u);
}

TEST_F(ClientTest, StreamedBodyCanStopEarly) {
  std::string seen;
  ClientRequest req;
  req.url = server_->URL("/stream");
  // Searches all that has arrived, not just the new piece, because a marker can be split between
  // two pieces. The semicolon keeps "chunk3;" from matching "chunk30;".
  req.on_body = [&](std::string_view chunk) {
    seen.append(chunk);
    return seen.find("chunk3;") == std::string::npos;
  };
  auto resp = client_.Do(Context::Background(), req);
  // Stopping from the callback is no failure: Do returns the status it already has, and the body
  // field stays empty because the bytes went to the callback.
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_NE(seen.find("chunk0;chunk1;chunk2;chunk3;"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("chunk49;"), std::string::npos);
}

// The callback for the first part releases the handler that sends the second, so this finishes
// with both parts only if on_body runs while the response is still open. The callbacks run on this
// thread, so seen and order need no lock.
TEST_F(ClientTest, StreamedBodyArrivesAsItIsSent) {
  std::string seen;
  std::vector<std::string> order;
  ClientRequest req;
  req.url = server_->URL("/held");
  req.on_response = [&](int status, const Header& header) {
    order.push_back(fmt::format("status {} {}", status, header.Has("Content-Type") ? "with header" : "bare"));
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    // Records only the first piece, so the expected order holds however many pieces the body
    // arrives in.
    if (seen.empty()) order.push_back("body");
    seen.append(chunk);
    if (seen.find("first;") != std::string::npos) first_seen_.Set();
    return true;
  };
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(seen, "first;second;");
  EXPECT_EQ(order, (std::vector<std::string>{"status 200 with header", "body"}));
}

// Returning false from on_response must keep the body from on_body and still make Do succeed, for
// an error status as well as for a 200.
TEST_F(ClientTest, ResponseCallbackSeesStatusAndCanStop) {
  for (const char* path : {"/missing", "/big"}) {
    int seen_status = 0;
    bool body = false;
    ClientRequest req;
    req.url = server_->URL(path);
    req.on_response = [&](int status, const Header&) {
      seen_status = status;
      return false;
    };
    req.on_body = [&](std::string_view) {
      body = true;
      return true;
    };
    auto resp = client_.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(seen_status, std::string_view(path) == "/missing" ? 404 : 200);
    EXPECT_FALSE(body) << path;
  }
}

TEST_F(ClientTest, KeepAliveRequestsShareOneConnectionOthersDoNot) {
  std::mutex mu;
  std::vector<std::string> peers;
  ASSERT_TRUE(mux_.Handle("GET /peer", [&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    // The peer address includes the client's port, which differs between connections open at once,
    // so counting distinct addresses counts connections.
    peers.push_back(r.RemoteAddr());
    (void)w.Write("ok");
  }));
  auto peersOf = [&](bool keep_alive) {
    {
      // The lock is released before the requests start. Held across them it would deadlock: the
      // handler needs it to answer, and Do waits for that answer.
      std::lock_guard lock(mu);
      peers.clear();
    }
    for (int i = 0; i < 3; ++i) {
      ClientRequest req;
      req.url = server_->URL("/peer");
      req.keep_alive = keep_alive;
      auto resp = client_.Do(Context::Background(), req);
      EXPECT_TRUE(resp && resp->status == 200 && resp->body == "ok");
    }
    std::lock_guard lock(mu);
    return std::set<std::string>(peers.begin(), peers.end()).size();
  };
  EXPECT_EQ(peersOf(true), 1u);
  EXPECT_EQ(peersOf(false), 3u);
}

// A line break or NUL in the method, the address, a field's name or value
// never reaches the wire: the request is refused before it is sent, and
// the refusal neither shows the value (it may be a token) nor carries a
// line break into a log. A tab and non-ASCII text in a value still go.
TEST_F(ClientTest, RequestsThatWouldSplitOnTheWireAreRefusedUnsent) {
  std::atomic<int> hits{0};
  ASSERT_TRUE(mux_.Handle("GET /seen", [&hits](ResponseWriter& w, Request& r) {
    ++hits;
    (void)w.Write(r.Header().Get("X-Token"));
  }));
  // An empty key or omit means that the case leaves that part of the request alone, so each case
  // breaks just one thing.
  struct Case {
    const char* name;
    std::string method;
    std::string url_tail;
    std::string key;
    std::string value;
    std::string omit;
  };
  // Strings with a NUL inside are built with an explicit length, since the constructor would
  // otherwise stop at the NUL. "secret", the NUL and "tail" make 11 bytes; the NUL and
  // "/../elsewhere" make 14.
  const std::vector<Case> cases = {
      {"value with CRLF", "GET", "", "X-Token", "secret\r\nX-Injected: yes", ""},
      {"value with LF", "GET", "", "X-Token", "secret\nX-Injected: yes", ""},
      {"value with NUL", "GET", "", "X-Token", std::string("secret\0tail", 11), ""},
      {"name with CRLF", "GET", "", "X-Injected: yes\r\nX-Token", "1", ""},
      {"name with a space", "GET", "", "X Token", "1", ""},
      {"method with CRLF", "GET /seen HTTP/1.1\r\nX-Injected: yes\r\nX-A:", "", "", "", ""},
      {"method with a space", "GET /other", "", "", "", ""},
      {"address with NUL", "GET", std::string("\0/../elsewhere", 14), "", "", ""},
      {"address with CRLF", "GET", " HTTP/1.1\r\nX-Injected: yes", "", "", ""},
      {"omitted name with CRLF", "GET", "", "", "", "Accept\r\nX-Injected: yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req;
    req.method = c.method;
    // The tail follows a path that exists, so an address cut off at its NUL would reach /seen and
    // raise the hit count checked after the loop.
    req.url = server_->URL("/seen") + c.url_tail;
    if (!c.key.empty()) req.header.Set(c.key, c.value);
    if (!c.omit.empty()) req.omit_headers.push_back(c.omit);
    auto resp = client_.Do(Context::Background(), req);
    ASSERT_FALSE(resp) << resp->status << " " << resp->body;
    EXPECT_TRUE(Is(resp.error(), ErrInvalid)) << resp.error().Message();
    const std::string msg = resp.error().Message();
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\r'), std::string::npos) << msg;
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  }
  EXPECT_EQ(hits.load(), 0);

  ClientRequest fine;
  fine.url = server_->URL("/seen");
  fine.header.Set("X-Token", "a\tb \xc3\xa9");
  auto resp = client_.Do(Context::Background(), fine);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "a\tb \xc3\xa9");
}

TEST_F(ClientTest, ConnectionRefusedIsAnError) {
  testutil::RefusedPort refused;
  ASSERT_NE(refused.port(), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(refused.port()) + "/";
  ClientRequest req;
  req.url = url;
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Message().starts_with("Get \"" + url + "\": ")) << resp.error().Message();
}

// One parser is kept across all pieces because an event may be split between them. The comment
// yields no event, so four writes give three events, and the last one is delivered although its
// data is empty.
TEST_F(ClientTest, ServerSentEventsRoundTrip) {
  SSEParser parser;
  std::vector<SSEEvent> events;
  std::string content_type;
  ClientRequest req;
  req.url = server_->URL("/events");
  req.on_body = [&](std::string_view chunk) {
    for (auto& ev : parser.Feed(chunk)) events.push_back(std::move(ev));
    return true;
  };
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(resp->header.Get("Cache-Control"), "no-cache");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "status");
  EXPECT_EQ(events[0].data, "{\"ok\":true}");
  EXPECT_EQ(events[0].id, "1");
  EXPECT_EQ(events[1].event, "");
  EXPECT_EQ(events[1].data, "line one\nline two");
  EXPECT_EQ(events[2].event, "end");
  EXPECT_EQ(events[2].data, "");
  // The second event carries no id, so the value moves from "1" to "3" with the last event.
  EXPECT_EQ(parser.LastEventID(), "3");
}

// Feeding single bytes splits each CRLF between two calls: the LF must be taken as the end of the
// same line, not as a blank line that would dispatch the event too early. In "\r\r" the second CR
// is a blank line and does dispatch it.
TEST(SSEParserTest, ByteByByteWithMixedLineEndings) {
  const std::string stream =
      ": comment\r\n"
      "retry: 1500\r\n"
      "event: a\r\n"
      "data:no space\r\n"
      "data:  two spaces\r\r"
      "id: 7\n"
      "data: x\n\n"
      "id: 8\n\n";  // an id alone dispatches nothing
  SSEParser parser;
  std::vector<SSEEvent> events;
  for (char c : stream) {
    for (auto& ev : parser.Feed(std::string_view(&c, 1))) events.push_back(std::move(ev));
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "a");
  // At most one space after the colon is dropped, so "data:  two spaces" keeps one, and the two
  // data lines are joined with a line feed.
  EXPECT_EQ(events[0].data, "no space\n two spaces");
  EXPECT_EQ(events[0].retry, 1500);
  EXPECT_EQ(events[1].data, "x");
  EXPECT_EQ(events[1].id, "7");
  // The last id line has no data and makes no event, yet it still moves the remembered id from 7
  // to 8.
  EXPECT_EQ(parser.LastEventID(), "8");
}

// A minimal HTTP server on a unix socket, as another local service would be.
TEST(ClientUnixSocketTest, TalksOverUnixSocket) {
  // The process id keeps parallel runs apart. A socket file left at this path would make bind
  // fail, hence the unlink first.
  std::string path = (std::filesystem::temp_directory_path() / ("qvl-net-" + std::to_string(getpid()) + ".sock")).string();
  ::unlink(path.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening before the client starts means its connection is queued even if the thread has not
  // reached accept yet.
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::string request_seen;
  std::thread srv([&] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    // One recv may return just part of the request, so it reads on until the blank line that ends
    // the header. A GET without a body has nothing after it.
    while (request_seen.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_seen.append(buf, static_cast<size_t>(n));
    }
    std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 7\r\nX-Unix: yes\r\nConnection: close\r\n\r\ncreated";
    (void)!::write(fd, reply.data(), reply.size());
    ::close(fd);
  });
  Client client;
  ClientRequest req;
  req.url = "http://localhost/v1/things?x=1";
  req.unix_socket = path;
  req.timeout = 10s;
  auto resp = client.Do(Context::Background(), req);
  // The join comes before request_seen is read: the thread writes that string without a lock, and
  // joining makes its writes visible here.
  srv.join();
  ::close(lfd);
  ::unlink(path.c_str());
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_text, "201 Created");
  EXPECT_EQ(resp->body, "created");
  EXPECT_EQ(resp->header.Get("X-Unix"), "yes");
  // The request line has the URL's path and query but not the socket's path: unix_socket changes
  // where the connection goes, not what is asked for.
  EXPECT_TRUE(request_seen.starts_with("GET /v1/things?x=1 HTTP/1.1\r\n")) << request_seen;
}

}  // namespace
}  // namespace qvl::net
