#include "runner/internal/browser/cdpgate/cdpgate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/context.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"

namespace qvl::cdpgate {
namespace {

using namespace std::chrono_literals;

// A browser's DevTools surface: /json/version names the address the door
// was reached by and the path it passed on, /devtools/page/1 echoes
// WebSocket messages until the door's life ends.
struct FakeBrowser final : browserpool::DevToolsServer {
  // `path` is what is left below the secret, with its leading slash, and `self` is host, port and
  // secret. Putting both into the answer lets a test check the two halves of the split. A socket
  // keeps this call running until it ends, whereas a JSON request returns at once.
  void Serve(const Context& life, net::ResponseWriter& w, net::Request& r, std::string_view path,
             std::string_view self) override {
    if (path == "/devtools/page/1") {
      auto ws = net::AcceptWebSocket(w, r);
      if (!ws) return;
      net::WebSocket* raw = ws->get();
      // The loop below blocks in Read, so the end of the door's life has to drop the socket from
      // outside for Read to fail and the handler to return. `reg` is declared after `ws` and so is
      // destroyed before it, while the pointer it captured is still good.
      auto reg = life.OnDone([raw] { raw->Drop(); });
      for (;;) {
        auto m = (*ws)->Read();
        // A failed read or write, whether the client went or the life ended, is the only way out
        // of the loop.
        if (!m || !(*ws)->Write("echo:" + m->data)) return;
      }
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"webSocketDebuggerUrl":"ws://)" + std::string(self) + R"(/devtools/page/1","path":")" +
                  std::string(path) + "?" + r.RawQuery() + "\"}");
  }
};

// Folds every transport failure, a refused connection or the five second limit, into status -1. No
// HTTP answer has that status, so a door that is gone cannot be mistaken for one that refuses.
net::ClientResponse get(const std::string& url) {
  net::ClientRequest req;
  req.url = url;
  req.timeout = 5s;
  auto r = net::Client().Do(Context::Background(), req);
  if (r) return *r;
  net::ClientResponse failed;
  failed.status = -1;
  return failed;
}

// The port and the path of a door's address ("http://127.0.0.1:53117/secret").
int portOf(const std::string& endpoint) {
  const std::string rest = endpoint.substr(endpoint.rfind(':') + 1);
  return std::stoi(rest.substr(0, rest.find('/')));
}
std::string pathOf(const std::string& endpoint) { return endpoint.substr(endpoint.find('/', 7)); }

// Follows one door from opening to closing. The session is opened under the key the door has when
// the first request arrives, not the one it was made with, because the handler reads the name
// inside its once block.
TEST(Gate, OpensOnTheFirstRequestWithTheKeyOfThatMoment) {
  auto browser = std::make_shared<FakeBrowser>();
  std::atomic<int> opens{0};
  std::string opened_key, opened_desk;
  // The two strings need no lock: the opener runs before the response is written, and the test
  // reads them only after `get` has returned.
  Gate gate([&](const std::string& key, const std::string& desk) -> Result<std::shared_ptr<browserpool::DevToolsServer>> {
    ++opens;
    opened_key = key;
    opened_desk = desk;
    return browser;
  });
  auto door = gate.Open("pending:1", "desk-a");
  ASSERT_TRUE(door.has_value()) << door.error().Message();
  EXPECT_EQ(*gate.Open("pending:1", "other"), *door);  // the second desk is ignored
  // The address carries the door's secret: 48 hex digits after the port.
  const std::string secret = pathOf(*door).substr(1);
  EXPECT_EQ(secret.size(), 48u) << *door;
  // Gives the gate's watch time to act on the new door, so that a session opened without a request
  // would show in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opens.load(), 0) << "a door nobody calls opens nothing";
  // Only this first call moves the door. The three after it must change nothing: an empty old key,
  // a key moved to itself and a key no door has each return early.
  gate.Rekey("pending:1", "s42");
  gate.Rekey("", "x");
  gate.Rekey("s42", "s42");
  gate.Rekey("unknown", "s43");
  auto version = get(*door + "/json/version?x=1");
  ASSERT_EQ(version.status, 200) << version.body;
  EXPECT_EQ(opens.load(), 1);
  EXPECT_EQ(opened_key, "s42");
  EXPECT_EQ(opened_desk, "desk-a");
  // The browser builds its addresses for the door it was reached by,
  // secret included, and sees the path below the secret.
  EXPECT_NE(version.body.find("ws://" + door->substr(7) + "/devtools/page/1"), std::string::npos) << version.body;
  EXPECT_NE(version.body.find("\"path\":\"/json/version?x=1\""), std::string::npos) << version.body;
  (void)get(*door + "/json/list");
  // The once flag is spent by the first request, so the second is served by the same browser
  // without another call of the opener.
  EXPECT_EQ(opens.load(), 1);

  // The DevTools socket carries messages both ways.
  std::string ws_url = "ws://" + door->substr(7) + "/devtools/page/1";
  auto ws = net::DialWebSocket(Context::Background(), ws_url);
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  ASSERT_TRUE((*ws)->Write(R"({"id":1,"method":"Page.navigate"})"));
  auto m = (*ws)->Read(5000ms);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->data, R"(echo:{"id":1,"method":"Page.navigate"})");

  // Closed: the socket through it goes, and the endpoint refuses.
  gate.Close("s42");
  // The second close finds no door under the key and returns; closing twice is allowed.
  gate.Close("s42");
  // Close cancels the door's life context, which drops the socket in FakeBrowser. The read fails
  // by that drop and not by its five second limit, unless the cancel never arrived.
  EXPECT_FALSE((*ws)->Read(5000ms).has_value());
  EXPECT_EQ(get(*door + "/json/version").status, -1);
}

// Two doors cover both sides of the stop: one with a session and a live socket, one never knocked
// at. The held function is asked anew on each admitted request, so flipping the flag takes effect
// without another SetHeld.
TEST(Gate, WhileHeldTheDoorsRefuseOpenNothingAndTheirSocketsEnd) {
  auto browser = std::make_shared<FakeBrowser>();
  std::atomic<int> opens{0};
  std::atomic<bool> held{false};
  Gate gate([&](const std::string&, const std::string&) -> Result<std::shared_ptr<browserpool::DevToolsServer>> {
    ++opens;
    return browser;
  });
  gate.SetHeld([&] { return held.load(); });
  auto used = gate.Open("s1", "");
  auto unused = gate.Open("s2", "");
  ASSERT_TRUE(used && unused);
  // Dialling s1 opens its session; s2 stays an idle listener with its once flag unspent, which is
  // what the count of 1 further down relies on.
  auto ws = net::DialWebSocket(Context::Background(), "ws://" + used->substr(7) + "/devtools/page/1");
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  ASSERT_TRUE((*ws)->Write("before"));
  ASSERT_TRUE((*ws)->Read(5000ms).has_value());
  EXPECT_EQ(opens.load(), 1);

  // The stop: the socket through the door ends, and nothing gets in.
  held = true;
  // The flag is raised before the sockets are ended. The other way round, a client could dial
  // again in between and keep a socket through the stop.
  gate.EndSockets();
  EXPECT_FALSE((*ws)->Read(5000ms).has_value());
  // The knock gives s2 its server, but the held check comes before the once block: it answers 423
  // and leaves the opening for later.
  for (const auto& door : {*used, *unused}) {
    auto r = get(door + "/json/version");
    EXPECT_EQ(r.status, 423) << door << " " << r.body;
    EXPECT_NE(r.body.find("stopped"), std::string::npos) << r.body;
  }
  EXPECT_FALSE(net::DialWebSocket(Context::Background(), "ws://" + used->substr(7) + "/devtools/page/1"));
  EXPECT_EQ(opens.load(), 1) << "a door first knocked at while held opens no session";
  // A stranger still gets the refusal it always gets, not word of the stop.
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(portOf(*used)) + "/json/version").status, 403);

  // Resumed: the doors serve again, sockets included.
  held = false;
  // The first request s2 gets past the held check opens its session, taking the count from 1 to 2.
  // Had the refusal spent the once flag, no session could follow.
  EXPECT_EQ(get(*unused + "/json/version").status, 200);
  EXPECT_EQ(opens.load(), 2);
  // EndSockets discarded the cancelled context, so this dial gets a new one. With the old one
  // kept, the socket would be dropped as soon as it was served.
  auto again = net::DialWebSocket(Context::Background(), "ws://" + used->substr(7) + "/devtools/page/1");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  ASSERT_TRUE((*again)->Write("after"));
  auto m = (*again)->Read(5000ms);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "echo:after");
}

TEST(Gate, OnlyTheTabsOwnRequestsGetInAndTheyOpenNothingElse) {
  auto browser = std::make_shared<FakeBrowser>();
  std::atomic<int> opens{0};
  Gate gate([&](const std::string&, const std::string&) -> Result<std::shared_ptr<browserpool::DevToolsServer>> {
    ++opens;
    return browser;
  });
  auto door = gate.Open("s1", "");
  ASSERT_TRUE(door.has_value());
  const int port = portOf(*door);
  const std::string at = std::to_string(port);
  const std::string path = pathOf(*door);
  std::string other = path;
  // Changes the last digit only, so the wrong secret has the right length and differs for certain,
  // whatever was drawn.
  other.back() = other.back() == '0' ? '1' : '0';
  struct Case {
    std::string what, target, host, extra;
    int status;
  };
  // Each case takes a request the door would admit and spoils one thing, the secret, the Host or
  // the Origin, so a 403 can be put down to that part alone. The requests are written out by hand
  // in order to set these headers freely.
  for (const Case& c : std::vector<Case>{
           {"no secret", "/json/version", "127.0.0.1:" + at, "", 403},
           {"another secret", other + "/json/version", "127.0.0.1:" + at, "", 403},
           {"a cut secret", path.substr(0, path.size() - 1) + "/json/version", "127.0.0.1:" + at, "", 403},
           {"a foreign Host", path + "/json/version", "evil.example:" + at, "", 403},
           {"a name below localhost", path + "/json/version", "localhost.evil.example:" + at, "", 403},
           {"a network address", path + "/json/version", "192.168.1.20:" + at, "", 403},
           {"a foreign Origin", path + "/json/version", "127.0.0.1:" + at, "Origin: http://evil.example\r\n", 403},
           {"the null Origin", path + "/json/version", "127.0.0.1:" + at, "Origin: null\r\n", 403},
           {"a foreign Origin on an upgrade", path + "/devtools/page/1", "127.0.0.1:" + at,
            "Origin: http://evil.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: "
            "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
            403},
       }) {
    net::testing::RawClient cl(port);
    ASSERT_TRUE(cl.Connected());
    ASSERT_TRUE(cl.Send("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.extra + "\r\n"));
    const std::string reply = cl.ReadResponse();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.what << ": " << reply;
  }
  EXPECT_EQ(opens.load(), 0) << "a refused request opens no browser session";
  // The tab's own requests: loopback by name or number, no Origin or the
  // door's own.
  for (const Case& c : std::vector<Case>{
           {"the address", path + "/json/version", "127.0.0.1:" + at, "", 200},
           {"localhost", path + "/json/version", "localhost:" + at, "", 200},
           {"its own Origin", path + "/json/version", "127.0.0.1:" + at, "Origin: http://127.0.0.1:" + at + "\r\n",
            200},
       }) {
    net::testing::RawClient cl(port);
    ASSERT_TRUE(cl.Send("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.extra + "\r\n"));
    const std::string reply = cl.ReadResponse();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << c.what << ": " << reply;
  }
  // The three admitted requests share one opening; the refused ones before them neither opened a
  // session nor spent the once flag.
  EXPECT_EQ(opens.load(), 1);
  // Two doors never share a secret.
  auto second = gate.Open("s2", "");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(pathOf(*second), path);
}

// The opener returns its error normally, so the once flag counts as spent and the stored error
// answers each later request. A tool that keeps knocking does not make the door try the pool
// again.
TEST(Gate, AFailedOpeningAnswersTheSameFailureEveryTime) {
  int opens = 0;
  Gate gate([&](const std::string&, const std::string&) -> Result<std::shared_ptr<browserpool::DevToolsServer>> {
    ++opens;
    return Fail(Error("the browser pool is full (4 sessions)"));
  });
  auto door = gate.Open("k", "");
  ASSERT_TRUE(door.has_value());
  for (int i = 0; i < 2; ++i) {
    auto r = get(*door + "/json/version");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "quorvel could not open a browser session: the browser pool is full (4 sessions)\n");
  }
  EXPECT_EQ(opens, 1);
  // An opener that gives no browser fails the door the same way.
  Gate none([](const std::string&, const std::string&) -> Result<std::shared_ptr<browserpool::DevToolsServer>> {
    // A successful result that holds a null pointer takes a branch of its own in the handler and
    // gets a fixed message, rather than being stored and served from.
    return std::shared_ptr<browserpool::DevToolsServer>();
  });
  auto d = none.Open("k", "");
  ASSERT_TRUE(d.has_value());
  auto r = get(*d + "/");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with("quorvel could not open a browser session: ")) << r.body;
}

// When the new key is taken, the door already there wins. The moved one has left the map by then,
// so Rekey stops it after releasing the gate's lock; its address goes dead and the other's stays
// as it was.
TEST(Gate, RekeyOntoATakenKeyStopsTheMovedDoor) {
  auto browser = std::make_shared<FakeBrowser>();
  Gate gate([&](const std::string&, const std::string&) -> Result<std::shared_ptr<browserpool::DevToolsServer>> {
    return browser;
  });
  auto first = gate.Open("s1", "");
  auto second = gate.Open("pending:2", "");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  gate.Rekey("pending:2", "s1");
  EXPECT_EQ(get(*second + "/json/version").status, -1);
  EXPECT_EQ(get(*first + "/json/version").status, 200);
  EXPECT_EQ(*gate.Open("s1", ""), *first);
}

}  // namespace
}  // namespace qvl::cdpgate
