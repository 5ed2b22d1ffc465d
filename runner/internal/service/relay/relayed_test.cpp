// Relayed requests against a local runner played by a loopback server that
// records what reaches it, and the rules for relayed socket addresses.
#include "runner/internal/service/relay/relayed.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::relay {
namespace {

using namespace std::chrono_literals;

// What one request brought to the local runner.
struct Seen {
  std::string method, target;
  net::Header header;
  std::string body;
};

class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(home_.sub(".quorvel"), 0700));
    auto record = [this](net::Request& r) {
      Seen s{.method = r.Method(), .target = r.RawPath(), .header = r.Header(), .body = ""};
      if (!r.RawQuery().empty()) s.target += "?" + r.RawQuery();
      auto body = r.ReadBody(16 << 20);
      s.body = body ? *body : "";
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      return s;
    };
    ASSERT_TRUE(mux_.Handle("/workspaces/", [record](net::ResponseWriter& w, net::Request& r) {
      Seen s = record(r);
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("ETag", "\"v1\"");
      w.Header().Set("Cache-Control", "no-store");
      w.Header().Set("X-Secret-Internal", "kept home");
      w.WriteHeader(s.method == "DELETE" ? 404 : 201);
      (void)w.Write(s.body.size() > 64 ? std::to_string(s.body.size()) : "{\"body\":\"" + s.body + "\"}");
    }));
    ASSERT_TRUE(mux_.Handle("/journal/", [record](net::ResponseWriter& w, net::Request& r) {
      (void)record(r);
      (void)w.Write("events");
    }));
    ASSERT_TRUE(mux_.Handle("/media/", [](net::ResponseWriter& w, net::Request& r) {
      const size_t n = r.RawPath() == "/media/over" ? kMaxBodyBytes + 1 : kMaxBodyBytes;
      (void)w.Write(std::string(n, 'm'));
    }));
    ASSERT_TRUE(mux_.Handle("/healthz", [](net::ResponseWriter& w, net::Request&) {
      w.Header().Set("Location", "http://127.0.0.1:1/elsewhere");
      w.WriteHeader(307);
    }));
    local_ = std::make_unique<net::testing::TestServer>(mux_.AsHandler());
    cfg_.LocalURL = local_->URL("/");  // the trailing "/" must not double
    cfg_.LocalToken = "local-token-123";
  }
  envelope Send(std::string method, std::string path, std::map<std::string, std::string> headers = {},
                std::string body = "") {
    envelope req;
    req.Type = "request";
    req.ID = "r1";
    req.Method = std::move(method);
    req.Path = std::move(path);
    req.Headers = std::move(headers);
    req.Body = base::Base64Encode(body);
    return forward(Context::Background(), cfg_, req);
  }
  std::vector<Seen> Seens() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  static std::string Body(const envelope& e) { return base::Base64Decode(e.Body).value_or("<bad base64>"); }

  testutil::TempHome home_{"relayed"};
  net::Mux mux_;
  std::unique_ptr<net::testing::TestServer> local_;
  Config cfg_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(Forward, PassesOnlyItsHeadersBothWaysAndMarksTheRequest) {
  envelope e = Send("patch", "/workspaces/w1?x=1&token=hub",
                    {{"content-type", " application/json "},
                     {"if-none-match", "\"v0\""},
                     {"x-qx-confirm", "push-subscription"},
                     {"origin", "https://evil.example"},
                     {"authorization", "Bearer hub-token"},
                     {"cookie", "a=b"}},
                    "hello");
  EXPECT_EQ(e.Type, "response");
  EXPECT_EQ(e.ID, "r1");
  EXPECT_EQ(e.Status, 201);
  EXPECT_EQ(Body(e), "{\"body\":\"hello\"}");
  const std::map<std::string, std::string> want = {
      {"content-type", "application/json"}, {"etag", "\"v1\""}, {"cache-control", "no-store"}};
  EXPECT_EQ(e.Headers, want);
  auto seen = Seens();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].target, "/workspaces/w1?x=1&token=hub");
  EXPECT_EQ(seen[0].body, "hello");
  const net::Header& h = seen[0].header;
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  EXPECT_EQ(h.Get("If-None-Match"), "\"v0\"");
  EXPECT_EQ(h.Get("X-Quorvel-Via"), "relay");
  EXPECT_EQ(h.Get("X-Quorvel-Journal"), "private");
  EXPECT_EQ(h.Get("Authorization"), "Bearer local-token-123");
  EXPECT_FALSE(h.Has("X-Qx-Confirm"));
  EXPECT_FALSE(h.Has("Origin"));
  EXPECT_FALSE(h.Has("Cookie"));

  // Header names are looked up in lower case only; a runner error passes
  // back as it is; no token means no Authorization.
  cfg_.LocalToken.clear();
  e = Send("DELETE", "/workspaces/w2", {{"Content-Type", "text/plain"}, {"content-type", "a\r\nX-Evil: 1"}});
  EXPECT_EQ(e.Status, 404);
  seen = Seens();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].header.Has("Content-Type"));
  EXPECT_FALSE(seen[1].header.Has("X-Evil"));
  EXPECT_FALSE(seen[1].header.Has("Authorization"));
}

TEST_F(Forward, TheRelaysOwnAnswersAtTheirLimits) {
  struct Case {
    std::string method, path, body64;
    int64_t status;
    std::string body;
    bool json;
  };
  const std::string exact = base::Base64Encode(std::string(kMaxBodyBytes, 'x'));
  const std::string over = base::Base64Encode(std::string(kMaxBodyBytes + 1, 'x'));
  const std::vector<Case> cases = {
      {"HEAD", "/workspaces/w", "", 405, "method not allowed", false},
      {"OPTIONS", "/workspaces/w", "", 405, "method not allowed", false},
      {"GET", "", "", 400, "invalid proxy path", false},
      {"GET", "//other-host/workspaces", "", 400, "invalid proxy path", false},
      {"GET", "http://127.0.0.1:1/workspaces", "", 400, "invalid proxy path", false},
      {"GET", "workspaces/w", "", 400, "invalid proxy path", false},
      {"POST", "/workspaces/w", "!!not base64", 413, "invalid or oversized request body", false},
      {"POST", "/workspaces/w", over, 413, "invalid or oversized request body", false},
      {"POST", "/workspaces/w", exact, 201, "", false},
      {"GET", "/media/exact", "", 200, "", false},
      {"GET", "/media/over", "", 502, "node response exceeded 8 MiB", false},
      // A redirect is passed back, never followed.
      {"GET", "/healthz", "", 307, "", false},
      {"GET", "/journal/events?after=3", "", 403, "journal_private", true},
      {"HEAD", "/journal/events", "", 403, "journal_private", true},
      {"GET", "/models", "", 403, "relay_door_closed", true},
  };
  for (const auto& c : cases) {
    envelope req;
    req.ID = "r";
    req.Method = c.method;
    req.Path = c.path;
    req.Body = c.body64;
    envelope e = forward(Context::Background(), cfg_, req);
    EXPECT_EQ(e.Status, c.status) << c.method << " " << c.path.substr(0, 40);
    const std::string body = Body(e);
    if (c.json) {
      auto doc = base::Unmarshal(body);
      ASSERT_TRUE(doc) << body;
      EXPECT_EQ((*doc)["error"], c.body) << c.path;
      EXPECT_EQ(e.Headers.at("content-type"), "application/json");
    } else if (!c.body.empty()) {
      EXPECT_EQ(body, c.body) << c.path;
      EXPECT_TRUE(e.Headers.empty()) << c.path;
    }
  }
  EXPECT_EQ(Body(Send("GET", "/journal")),
            R"({"error":"journal_private","message":"this machine keeps its journal local by default — set )"
            R"(QUORVEL_JOURNAL_SHARED=1 to read it from your other devices"})");

  // Shared, the journal is relayed and says so.
  testutil::ScopedEnv shared("QUORVEL_JOURNAL_SHARED", "1");
  envelope e = Send("GET", "/journal/events?after=3");
  EXPECT_EQ(e.Status, 200);
  ASSERT_FALSE(Seens().empty());
  EXPECT_EQ(Seens().back().header.Get("X-Quorvel-Journal"), "shared");

  // An unreachable runner is a 502 with the error's text.
  cfg_.LocalURL = "http://127.0.0.1:1";
  e = Send("GET", "/workspaces/w");
  EXPECT_EQ(e.Status, 502);
  EXPECT_NE(Body(e).find("127.0.0.1:1"), std::string::npos) << Body(e);
}

TEST_F(Forward, LocalJSONReadsAsALocalCall) {
  auto doc = localJSON(Context::Background(), "/workspaces/list?x=1", cfg_);
  ASSERT_FALSE(doc.has_value());  // 201 is not 200
  auto seen = Seens();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header.Has("X-Quorvel-Via"));
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer local-token-123");
  EXPECT_FALSE(localJSON(Context::Background(), "/media/exact", cfg_).has_value());  // not JSON
}

// A table row's answer: `want` when `err` is empty, else the error `err`.
void ExpectAnswer(const Result<std::string>& got, const std::string& want, const std::string& err,
                  const std::string& path) {
  if (err.empty()) {
    ASSERT_TRUE(got) << path << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << path;
  } else {
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Message(), err) << path;
  }
}

TEST(RelayedSockets, GuestPaths) {
  struct Case {
    std::string path, access, want, err;
  };
  const std::vector<Case> cases = {
      {"/workspaces/w1/terms/s1/guest?access=drive&x=1", "watch", "/workspaces/w1/terms/s1/guest?access=watch", ""},
      {"/workspaces/w1/terms/s1/guest", "drive", "/workspaces/w1/terms/s1/guest?access=drive", ""},
      {"/workspaces/w1/terms/s1/guest", "full", "", "guest access must be watch or drive"},
      {"/workspaces/w1/terms/s1/guest", "", "", "guest access must be watch or drive"},
      {"/workspaces/w1/terms/../guest", "watch", "", "invalid guest socket path"},
      {"/workspaces/w1/terms/..%2Fx/guest", "watch", "", "guest sockets may only reach a shared session"},
      {"/workspaces/w1/terms/a%2Fb/guest", "watch", "", "guest sockets may only reach a shared session"},
      {"/workspaces/w1/terms/../guest/guest", "watch", "", "guest sockets may only reach a shared session"},
      {"/workspaces/./terms/s/guest", "watch", "", "invalid guest socket path"},
      {"/workspaces//terms/s1/guest", "watch", "", "guest sockets may only reach a shared session"},
      {"/workspaces/w1/terms/s1/term", "drive", "", "guest sockets may only reach a shared session"},
      {"http://h/workspaces/w1/terms/s1/guest", "watch", "", "invalid guest socket path"},
      {"//h/workspaces/w1/terms/s1/guest", "watch", "", "invalid guest socket path"},
  };
  for (const auto& c : cases) {
    ExpectAnswer(guestSocketPath(c.path, c.access), c.want, c.err, c.path);
  }
}

// The path a guest socket opens is the one its checks passed: an escape in
// a segment stays an escape, so the local runner decodes it once, into that
// segment, and never reads a query or a second escape out of it.
TEST(RelayedSockets, GuestPathsOpenAsJudged) {
  struct Case {
    std::string path, access, want;
  };
  const std::vector<Case> cases = {
      // A "?" hidden in the session segment would cut the path at the
      // session and carry the guest's own access past the one granted.
      {"/workspaces/w1/terms/guest%3Faccess=drive%26x=/guest", "watch",
       "ws://127.0.0.1:7681/workspaces/w1/terms/guest%3Faccess=drive%26x=/guest?access=watch&token=tok"},
      {"/workspaces/term%3Fx=/terms/s1/guest", "drive",
       "ws://127.0.0.1:7681/workspaces/term%3Fx=/terms/s1/guest?access=drive&token=tok"},
      // An escaped "%" stays one: the runner reads "a%2Fb", not "a/b".
      {"/workspaces/w1/terms/a%252Fb/guest", "watch",
       "ws://127.0.0.1:7681/workspaces/w1/terms/a%252Fb/guest?access=watch&token=tok"},
      {"/workspaces/w1/terms/s1/guest", "watch",
       "ws://127.0.0.1:7681/workspaces/w1/terms/s1/guest?access=watch&token=tok"},
  };
  for (const auto& c : cases) {
    auto path = guestSocketPath(c.path, c.access);
    ASSERT_TRUE(path) << c.path << ": " << path.error().Message();
    ExpectAnswer(localSocketURL("http://127.0.0.1:7681", *path, "tok"), c.want, "", c.path);
  }
}

TEST(RelayedSockets, LocalAddressesAndEventStreams) {
  struct Case {
    std::string local, path, token, want, err;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:7681/", "/workspaces/w/terms/s/term?token=abc&cols=80", "tok",
       "ws://127.0.0.1:7681/workspaces/w/terms/s/term?cols=80&token=tok", ""},
      {"http://127.0.0.1:7681", "/workspaces/w/terms/s/term?token=abc", "", "ws://127.0.0.1:7681/workspaces/w/terms/s/term?token=abc", ""},
      {"https://127.0.0.1:7681", "/ws", "t", "wss://127.0.0.1:7681/ws?token=t", ""},
      {"http://127.0.0.1:7681", "/ports/80/tunnel", "", "ws://127.0.0.1:7681/ports/80/tunnel", ""},
      {"http://127.0.0.1:7681", "/screen/control/streams", "", "", "local path is not a WebSocket surface"},
      {"http://127.0.0.1:7681", "/ws/x", "", "", "local path is not a WebSocket surface"},
      {"http://127.0.0.1:7681", "ws", "", "", "invalid local socket path"},
      {"http://127.0.0.1:7681", "//h/ws", "", "", "invalid local socket path"},
      {"ftp://127.0.0.1:7681", "/ws", "", "", "invalid local runner scheme"},
      {"nonsense", "/ws", "", "", "invalid local runner URL"},
  };
  for (const auto& c : cases) {
    ExpectAnswer(localSocketURL(c.local, c.path, c.token), c.want, c.err, c.path);
  }

  for (std::string_view p : {"/runs/42/stream?token=x", "/flows/runs/7/stream", "/workspaces/w/script-runs/r/stream",
                             "/workspaces/w/sessions/s/transcript/stream", "runs/1/stream/"}) {
    EXPECT_TRUE(eventStreamPath(p)) << p;
  }
  for (std::string_view p : {"/runs//stream", "/runs/42/streams", "/runs/42/x/stream", "/workspaces/w/terms/s/term",
                             "/runs/%zz/stream"}) {
    EXPECT_FALSE(eventStreamPath(p)) << p;
  }
  EXPECT_EQ(localStreamURL("http://127.0.0.1:9/", "/runs/42/stream?token=x").value_or(""),
            "http://127.0.0.1:9/runs/42/stream");
  EXPECT_EQ(localStreamURL("http://127.0.0.1:9", "/runs/42/stream?b=2&token=x&a=1").value_or(""),
            "http://127.0.0.1:9/runs/42/stream?a=1&b=2");
  // A relative stream path stays beneath the root, never in the authority.
  EXPECT_EQ(localStreamURL("http://127.0.0.1:9", "runs/1/stream").value_or(""), "http://127.0.0.1:9/runs/1/stream");
  EXPECT_EQ(localStreamURL("http://127.0.0.1:9", "@evil.example/runs/1/stream").value_or(""),
            "http://127.0.0.1:9/@evil.example/runs/1/stream");

  net::DialRefusal refused{.status = 401, .body = std::string(4096, 'r')};
  auto [status, body] = refusedUpgrade(&refused, "tok-local");
  EXPECT_EQ(status, 401);
  EXPECT_EQ(base::Base64Decode(body).value_or("").size(), kRefusedBodyBytes);
  EXPECT_EQ(refusedUpgrade(nullptr, "tok-local"), (std::pair<int64_t, std::string>{502, ""}));
  net::DialRefusal empty{.status = 404, .body = ""};
  EXPECT_EQ(refusedUpgrade(&empty, "tok-local"), (std::pair<int64_t, std::string>{404, ""}));
}

TEST(RelayedSockets, ARefusedUpgradesBodyHidesTheLocalToken) {
  // The local token the upgrade carried, as written or as escaped in a
  // query, never goes back in the body; past the cut it was hidden first,
  // so no piece of it is left at the end.
  const std::string hidden(secretmask::kMarker);
  struct Case {
    std::string token, body, want;
  };
  const std::vector<Case> cases = {
      {"tok-local", R"(<a href="/w/x/term?cols=80&amp;token=tok-local">Moved Permanently</a>.)",
       "<a href=\"/w/x/term?cols=80&amp;token=" + hidden + "\">Moved Permanently</a>."},
      {"a b&c", "?token=a+b%26c and a b&c", "?token=" + hidden + " and " + hidden},
      {"tok-local", "tok-localtok-local", hidden + hidden},
      {"", "token=tok-local", "token=tok-local"},
      {"tok-local", std::string(kRefusedBodyBytes - 4, 'n') + "tok-local",
       std::string(kRefusedBodyBytes - 4, 'n') + hidden.substr(0, 4)},
  };
  for (const auto& c : cases) {
    net::DialRefusal r{.status = 301, .body = c.body};
    auto [code, got] = refusedUpgrade(&r, c.token);
    EXPECT_EQ(code, 301);
    EXPECT_EQ(base::Base64Decode(got).value_or("<bad>"), c.want) << c.body;
  }
}

TEST(RelayedSockets, TheQueueHoldsFiveHundredTwelveFramesAndCloseFiresOnce) {
  relaySocket s(false, "", "");
  for (size_t i = 0; i < kMaxQueuedFrames; ++i) {
    ASSERT_EQ(s.offer({.binary = true, .data = "x"}), relaySocket::Offer::kQueued) << i;
  }
  EXPECT_EQ(s.offer({.binary = true, .data = "x"}), relaySocket::Offer::kFull);
  auto first = s.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->binary);
  int fired = 0;
  s.onClose([&] { ++fired; });
  s.close();
  s.close();
  EXPECT_EQ(fired, 1);
  s.onClose([&] { ++fired; });  // late: at once
  EXPECT_EQ(fired, 2);
  EXPECT_FALSE(s.next().has_value());
  EXPECT_EQ(s.offer({.binary = false, .data = "y"}), relaySocket::Offer::kClosed);

  // A byte budget holds beside the frame count.
  relaySocket big(false, "", "");
  const std::string eight(kMaxBodyBytes, 'b');
  size_t queued = 0;
  while (big.offer({.binary = true, .data = eight}) == relaySocket::Offer::kQueued) ++queued;
  EXPECT_EQ(queued, kMaxQueuedBytes / kMaxBodyBytes);

  // The sockets of a session share one byte budget: a frame that would
  // pass it is refused to whichever socket it was for, and bytes that
  // leave (taken, or the socket closed or gone) make room again.
  auto budget = std::make_shared<std::atomic<size_t>>(0);
  auto a = std::make_shared<relaySocket>(false, "", "", budget, 10);
  auto b = std::make_shared<relaySocket>(false, "", "", budget, 10);
  EXPECT_EQ(a->offer({.binary = true, .data = "123456"}), relaySocket::Offer::kQueued);
  EXPECT_EQ(b->offer({.binary = true, .data = "1234"}), relaySocket::Offer::kQueued);
  EXPECT_EQ(b->offer({.binary = true, .data = "x"}), relaySocket::Offer::kFull);
  EXPECT_EQ(budget->load(), 10u);
  ASSERT_TRUE(b->next());
  EXPECT_EQ(budget->load(), 6u);
  EXPECT_EQ(b->offer({.binary = true, .data = "abcd"}), relaySocket::Offer::kQueued);
  a->close();
  EXPECT_EQ(budget->load(), 4u);
  b.reset();
  EXPECT_EQ(budget->load(), 0u);
}

}  // namespace
}  // namespace qvl::relay
