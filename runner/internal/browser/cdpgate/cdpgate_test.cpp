#include "runner/internal/browser/cdpgate/cdpgate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/context.hpp"
#include "platform/net/client.hpp"
#include "platform/net/server.hpp"
#include "platform/net/websocket.hpp"

namespace qvl::cdpgate {
namespace {

using namespace std::chrono_literals;

// A browser's DevTools server: /json/version names the Host it was asked
// by, /devtools/page/1 echoes WebSocket messages.
struct FakeBrowser {
  std::unique_ptr<net::Server> server;
  std::string address;
  std::jthread thread;
  std::pair<Context, std::function<void()>> life = WithCancel(Context::Background());
  FakeBrowser() {
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln.has_value());
    address = "http://" + ln->Addr();
    server = std::make_unique<net::Server>([](net::ResponseWriter& w, net::Request& r) {
      if (r.Path() == "/devtools/page/1") {
        auto ws = net::AcceptWebSocket(w, r);
        if (!ws) return;
        for (;;) {
          auto m = (*ws)->Read();
          if (!m || !(*ws)->Write("echo:" + m->data)) return;
        }
      }
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"webSocketDebuggerUrl":"ws://)" + r.Host() + R"(/devtools/page/1","path":")" + r.Path() +
                    "?" + r.RawQuery() + "\"}");
    });
    server->AddListener(std::move(*ln));
    thread = std::jthread([this] { (void)server->Serve(life.first); });
  }
  ~FakeBrowser() {
    life.second();
    server->Close();
  }
};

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

TEST(Gate, OpensOnTheFirstRequestWithTheKeyOfThatMoment) {
  FakeBrowser browser;
  std::atomic<int> opens{0};
  std::string opened_key, opened_desk;
  Gate gate([&](const std::string& key, const std::string& desk) -> Result<std::string> {
    ++opens;
    opened_key = key;
    opened_desk = desk;
    return browser.address;
  });
  auto door = gate.Open("pending:1", "desk-a");
  ASSERT_TRUE(door.has_value()) << door.error().Message();
  EXPECT_EQ(*gate.Open("pending:1", "other"), *door);  // the second desk is ignored
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opens.load(), 0) << "a door nobody calls opens nothing";
  gate.Rekey("pending:1", "s42");
  gate.Rekey("", "x");
  gate.Rekey("s42", "s42");
  gate.Rekey("unknown", "s43");
  auto version = get(*door + "/json/version?x=1");
  ASSERT_EQ(version.status, 200) << version.body;
  EXPECT_EQ(opens.load(), 1);
  EXPECT_EQ(opened_key, "s42");
  EXPECT_EQ(opened_desk, "desk-a");
  // The browser builds its addresses for the door, which it was asked by.
  EXPECT_NE(version.body.find("ws://" + door->substr(7) + "/devtools/page/1"), std::string::npos) << version.body;
  EXPECT_NE(version.body.find("\"path\":\"/json/version?x=1\""), std::string::npos) << version.body;
  (void)get(*door + "/json/list");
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
  gate.Close("s42");
  EXPECT_FALSE((*ws)->Read(5000ms).has_value());
  EXPECT_EQ(get(*door + "/json/version").status, -1);
}

TEST(Gate, AFailedOpeningAnswersTheSameFailureEveryTime) {
  int opens = 0;
  Gate gate([&](const std::string&, const std::string&) -> Result<std::string> {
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
  Gate bad([](const std::string&, const std::string&) -> Result<std::string> { return std::string("nonsense"); });
  auto d = bad.Open("k", "");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(get(*d + "/").status, 502);
  // A session without a DevTools address: the forwarding fails each time.
  Gate gone([](const std::string&, const std::string&) -> Result<std::string> {
    return std::string("http://127.0.0.1:1");
  });
  auto g = gone.Open("k", "");
  ASSERT_TRUE(g.has_value());
  auto r = get(*g + "/json/version");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind("quorvel lost the browser session: ", 0), 0u) << r.body;
}

TEST(Gate, RekeyOntoATakenKeyStopsTheMovedDoor) {
  FakeBrowser browser;
  Gate gate([&](const std::string&, const std::string&) -> Result<std::string> { return browser.address; });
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
