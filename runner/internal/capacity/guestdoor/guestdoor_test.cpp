#include "runner/internal/capacity/guestdoor/guestdoor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/net/test_support.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/testutil/testutil.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/capacity/guestdoor/test_support.hpp"

namespace qvl::guestdoor {
namespace {

using namespace std::chrono_literals;
using base::Json;
using net::testing::Latch;
using net::testing::TestServer;
using doortest::Post;

// A stand-in provider under "/base": it records what reached it and
// answers "/base/echo" at once, "/base/stream" in two pieces (the second
// once the test has seen the first) and "/base/hold" when released.
struct Provider {
  std::mutex mu;
  std::vector<std::string> paths;
  net::Header last;
  std::string last_query;
  std::atomic<int> calls{0};
  Latch first_seen;
  Latch release;
  TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(size_t{1} << 20);
    {
      std::lock_guard lock(mu);
      paths.push_back(r.Path());
      last = r.Header();
      last_query = r.RawQuery();
    }
    calls += 1;
    w.Header().Set("Set-Cookie", "session=provider");
    w.Header().Set("X-Provider", "yes");
    if (r.Path() == "/base/stream") {
      w.Header().Set("Content-Type", "text/event-stream");
      (void)w.Write("data: one\n\n");
      (void)w.Flush();
      if (!first_seen.Wait(30s)) return;
      (void)w.Write("data: two\n\n");
      return;
    }
    if (r.Path() == "/base/hold") {
      (void)w.Flush();
      (void)release.Wait(30s);
    }
    w.WriteHeader(201);
    (void)w.Write(body ? "got " + std::to_string(body->size()) : "cut");
  }};
  std::string base() { return "http://127.0.0.1:" + std::to_string(server.Port()) + "/base/"; }
};

void testError(net::ResponseWriter& w, int status, std::string_view type, std::string_view message) {
  (void)runnerkit::WriteJSONAs(w, status, "application/json", Json::object({{"type", std::string(type)}, {"message", std::string(message)}}));
}

struct DoorTest : ::testing::Test {
  testutil::TempDir dir{"guestdoor-"};
  std::string signin = dir.sub("signin");
  Provider provider;

  void SetUp() override { ASSERT_TRUE(base::WriteFileAtomic(signin, "person-token", 0600)); }

  Spec spec() {
    Spec s = DialectSpec(testError, "resting now", "cannot reach");
    s.Routes = {{"/v1/echo", "/echo"}, {"/v1/stream", "/stream"}, {"/v1/hold", "/hold"}};
    s.Login = [path = signin, base = provider.base()](base::Time) -> Result<Login> {
      auto token = base::ReadFile(path);
      if (!token) return Fail(Error("no login here"));
      Login l{.Base = base, .Header = {}};
      l.Header.Set("Authorization", "Bearer " + *token);
      return l;
    };
    s.Strip = {"X-Provider-Only"};
    s.Rewrite = [](const net::Request& in, net::Header& out) { out.Set("X-Rewritten", in.Header().Get("X-In")); };
    s.MaxInFlight = 2;
    s.MaxBody = 100;
    return s;
  }
};

// A POST to the door's streaming route with the door's own key.
net::ClientRequest StreamRequest(const Door& door) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = door.URL() + "/v1/stream";
  req.header.Set("X-Api-Key", door.Key());
  req.timeout = 30s;
  return req;
}

std::string type(const net::ClientResponse& r) {
  auto j = base::Unmarshal(r.body);
  return j && j->is_object() ? j->value("type", "") : "";
}

TEST_F(DoorTest, TheDoorListensOnLoopbackWithAFreshKey) {
  auto a = Open(Context::Background(), spec());
  auto b = Open(Context::Background(), spec());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a)->URL().starts_with("http://127.0.0.1:")) << (*a)->URL();
  EXPECT_EQ((*a)->Key().size(), 74u);
  EXPECT_TRUE((*a)->Key().starts_with("qvl-guest-"));
  EXPECT_EQ((*a)->Key().find_first_not_of("0123456789abcdef", 10), std::string::npos);
  EXPECT_NE((*a)->Key(), (*b)->Key());
}

TEST_F(DoorTest, OnlyItsOwnKeyOpensIt) {
  auto door = Open(Context::Background(), spec());
  ASSERT_TRUE(door);
  const std::string key = (*door)->Key();
  std::string changed = key;
  changed.back() = changed.back() == 'a' ? 'b' : 'a';
  struct Case {
    std::string name;
    std::map<std::string, std::string> fields;
    int status;
  };
  const std::vector<Case> cases = {
      {"no key", {}, 401},
      {"bearer", {{"Authorization", "Bearer " + key}}, 201},
      {"api key field", {{"X-Api-Key", key}}, 201},
      {"bearer in lower case", {{"Authorization", "bearer " + key}}, 401},
      {"key alone in Authorization", {{"Authorization", key}}, 201},
      {"one character short", {{"X-Api-Key", key.substr(0, key.size() - 1)}}, 401},
      {"one character changed", {{"X-Api-Key", changed}}, 401},
      {"wrong api key wins over right bearer", {{"X-Api-Key", changed}, {"Authorization", "Bearer " + key}}, 401},
  };
  for (const auto& c : cases) {
    const int before = provider.calls.load();
    auto resp = Post(**door, "/v1/echo", c.fields);
    EXPECT_EQ(resp.status, c.status) << c.name << ": " << resp.body;
    if (c.status == 401) {
      EXPECT_EQ(resp.body, R"({"type":"authentication_error","message":"this door is not yours"})"
                           "\n")
          << c.name;
      EXPECT_EQ(provider.calls.load(), before) << c.name << ": nothing reaches the provider";
    }
  }
}

TEST_F(DoorTest, OnlyTheRoutesArePassed) {
  auto door = Open(Context::Background(), spec());
  ASSERT_TRUE(door);
  const std::map<std::string, std::string> key = {{"X-Api-Key", (*door)->Key()}};
  struct Case {
    std::string name, method, path;
    std::map<std::string, std::string> extra;
  };
  const std::vector<Case> cases = {
      {"GET", "GET", "/v1/echo", {}},
      {"not a route", "POST", "/v1/other", {}},
      {"trailing slash", "POST", "/v1/echo/", {}},
      {"a prefix of a route", "POST", "/v1/ec", {}},
      {"the provider's own path", "POST", "/echo", {}},
      {"escaped route", "POST", "/v1/%65cho", {}},
      {"upgrade", "POST", "/v1/echo", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}},
  };
  for (const auto& c : cases) {
    auto fields = key;
    fields.insert(c.extra.begin(), c.extra.end());
    auto resp = Post(**door, c.path, fields, "{}", c.method);
    EXPECT_EQ(resp.status, 404) << c.name << ": " << resp.body;
    EXPECT_EQ(type(resp), "not_found_error") << c.name;
  }
  EXPECT_EQ(provider.calls.load(), 0);
}

TEST_F(DoorTest, TheCredentialIsSwappedAndCookiesStayOut) {
  auto door = Open(Context::Background(), spec());
  ASSERT_TRUE(door);
  auto resp = Post(**door, "/v1/echo?beta=true&x=%2F",
                   {{"X-Api-Key", (*door)->Key()},
                    {"Authorization", "Bearer guest-own"},
                    {"Cookie", "session=guest"},
                    {"X-Provider-Only", "guest"},
                    {"X-Forwarded-For", "10.0.0.1"},
                    {"X-In", "seen"},
                    {"Content-Type", "application/json"}},
                   R"({"model":"m"})");
  ASSERT_EQ(resp.status, 201) << resp.body;
  EXPECT_EQ(resp.body, "got 13");
  EXPECT_EQ(resp.header.Get("Set-Cookie"), "");
  EXPECT_EQ(resp.header.Get("X-Provider"), "yes") << "the rest of the answer goes back unchanged";
  std::lock_guard lock(provider.mu);
  ASSERT_EQ(provider.paths, std::vector<std::string>{"/base/echo"}) << "the base path stays in front";
  EXPECT_EQ(provider.last_query, "beta=true&x=%2F");
  EXPECT_EQ(provider.last.Values("Authorization"), std::vector<std::string>{"Bearer person-token"});
  EXPECT_EQ(provider.last.Get("X-Api-Key"), "");
  EXPECT_EQ(provider.last.Get("Cookie"), "");
  EXPECT_EQ(provider.last.Get("X-Provider-Only"), "");
  EXPECT_EQ(provider.last.Get("X-Forwarded-For"), "");
  EXPECT_EQ(provider.last.Get("X-Rewritten"), "seen");
  EXPECT_EQ(provider.last.Get("Content-Type"), "application/json");
}

TEST_F(DoorTest, AStreamedAnswerArrivesInPieces) {
  auto door = Open(Context::Background(), spec());
  ASSERT_TRUE(door);
  net::ClientRequest req = StreamRequest(**door);
  req.body = "{}";
  std::string got;
  req.on_body = [&](std::string_view chunk) {
    got += chunk;
    // The provider holds its second piece until the first is here.
    if (got.find("one") != std::string::npos) provider.first_seen.Set();
    return true;
  };
  auto resp = net::Client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_TRUE(provider.first_seen.IsSet());
  EXPECT_EQ(got, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/event-stream");
}

TEST_F(DoorTest, BodiesAreBounded) {
  auto door = Open(Context::Background(), spec());
  ASSERT_TRUE(door);
  const std::map<std::string, std::string> key = {{"X-Api-Key", (*door)->Key()}};
  EXPECT_EQ(Post(**door, "/v1/echo", key, std::string(100, 'x')).status, 201);
  auto big = Post(**door, "/v1/echo", key, std::string(101, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(type(big), "request_too_large");
  EXPECT_EQ(provider.calls.load(), 1);
}

TEST_F(DoorTest, RequestsPastTheRoomAreRefusedAtOnce) {
  auto door = Open(Context::Background(), spec());
  ASSERT_TRUE(door);
  const std::map<std::string, std::string> key = {{"X-Api-Key", (*door)->Key()}};
  safego::Group held;
  std::atomic<int> done{0};
  for (int i = 0; i < 2; i++) {
    held.Go(Context::Background(), "held turn", [&](const Context&) -> Result<> {
      auto r = Post(**door, "/v1/hold", key);
      // The held answer's head went out before the provider waited.
      if (r.status == 200 && r.body == "got 2") done += 1;
      return Ok();
    });
  }
  for (int i = 0; i < 300 && provider.calls.load() < 2; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(provider.calls.load(), 2);
  auto busy = Post(**door, "/v1/echo", key);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.header.Get("Retry-After"), "1");
  EXPECT_EQ(type(busy), "rate_limit_error");
  provider.release.Set();
  ASSERT_TRUE(held.Wait());
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(Post(**door, "/v1/echo", key).status, 201) << "a place comes back when a turn ends";
}

TEST_F(DoorTest, TheSignInIsReadForEveryRequest) {
  auto door = Open(Context::Background(), spec());
  ASSERT_TRUE(door);
  const std::map<std::string, std::string> key = {{"X-Api-Key", (*door)->Key()}};
  ASSERT_TRUE(base::WriteFileAtomic(signin, "refreshed-token", 0600));
  ASSERT_EQ(Post(**door, "/v1/echo", key).status, 201);
  {
    std::lock_guard lock(provider.mu);
    EXPECT_EQ(provider.last.Get("Authorization"), "Bearer refreshed-token");
  }
  ASSERT_TRUE(base::Remove(signin));
  auto resting = Post(**door, "/v1/echo", key);
  EXPECT_EQ(resting.status, 503);
  EXPECT_EQ(resting.body, R"({"type":"api_error","message":"resting now"})"
                          "\n");
  EXPECT_EQ(resting.body.find("no login here"), std::string::npos) << "the reading's own error stays inside";
  EXPECT_EQ(provider.calls.load(), 1);

  auto refused = Open(Context::Background(), spec());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no login here");
}

TEST_F(DoorTest, AnUnreachableProviderIsABadGateway) {
  int port = 0;
  {
    auto ln = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    port = ln->Port();
  }
  Spec s = spec();
  s.Login = [port](base::Time) -> Result<Login> {
    return Login{.Base = "http://127.0.0.1:" + std::to_string(port), .Header = {}};
  };
  auto door = Open(Context::Background(), std::move(s));
  ASSERT_TRUE(door);
  auto resp = Post(**door, "/v1/echo", {{"X-Api-Key", (*door)->Key()}});
  EXPECT_EQ(resp.status, 502);
  EXPECT_EQ(resp.body, R"({"type":"api_error","message":"cannot reach"})"
                       "\n");
}

TEST_F(DoorTest, TheEndOfItsContextClosesTheDoor) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto door = Open(ctx, spec());
  ASSERT_TRUE(door);
  ASSERT_EQ(Post(**door, "/v1/echo", {{"X-Api-Key", (*door)->Key()}}).status, 201);
  cancel();
  bool refused = false;
  for (int i = 0; i < 300 && !refused; i++) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = (*door)->URL() + "/v1/echo";
    req.timeout = 5s;
    refused = !net::Client().Do(Context::Background(), req).has_value();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused) << "the port refuses connections once the context ended";
  (*door)->Close();
  (*door)->Close();
}

TEST_F(DoorTest, ClosingDropsAStreamInProgress) {
  auto door = Open(Context::Background(), spec());
  ASSERT_TRUE(door);
  net::ClientRequest req = StreamRequest(**door);
  std::string got;
  req.on_body = [&](std::string_view chunk) {
    got += chunk;
    if (got.find("one") != std::string::npos) (*door)->Close();
    return true;
  };
  auto resp = net::Client().Do(Context::Background(), req);
  provider.first_seen.Set();
  EXPECT_FALSE(resp && got.find("two") != std::string::npos) << "the stream was cut: " << got;
}

TEST(SplitBase, OriginAndPath) {
  struct Case {
    std::string in;
    bool ok;
    std::string origin, path;
  };
  for (const auto& c : std::vector<Case>{{"https://api.example.com", true, "https://api.example.com", ""},
                                         {"https://h:8443/v1/", true, "https://h:8443", "/v1"},
                                         {"http://127.0.0.1:9/backend-api/codex", true, "http://127.0.0.1:9",
                                          "/backend-api/codex"},
                                         {"ftp://h", false, "", ""},
                                         {"https://", false, "", ""},
                                         {"https://user@h", false, "", ""},
                                         {"https://h/?q", false, "", ""},
                                         {"https://h/a b", false, "", ""},
                                         {"", false, "", ""}}) {
    auto got = splitBase(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(got->origin, c.origin) << c.in;
      EXPECT_EQ(got->path, c.path) << c.in;
    }
  }
}

TEST(CheckUpstream, PlainHttpOnlyToThisMachine) {
  for (std::string ok : {"https://api.example.com", "https://h/v1", "http://127.0.0.1:8080/base", "http://localhost:9",
                         "http://[::1]:7/v1", "http://127.0.0.1"}) {
    EXPECT_TRUE(checkUpstream(ok)) << ok;
  }
  for (std::string bad : {"http://api.example.com", "http://127.0.0.1.example.com", "http://localhost.evil:80",
                          "http://127.0.0.1:80x", "http://[::1]x", "http://10.0.0.1:80", "ftp://127.0.0.1", ""}) {
    EXPECT_FALSE(checkUpstream(bad)) << bad;
  }
}

}  // namespace
}  // namespace qvl::guestdoor
