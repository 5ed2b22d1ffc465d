// The terminal tabs' DevTools doors of the built runner, on Debian's
// Chromium: each tab's door lets in only requests that carry its secret,
// name this machine and come from no web page, and serves the tab's own
// browser, which the runner drives over its pipe and which listens on no
// port of its own.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/procnet.hpp"
#include "tests/e2e_support.hpp"
#include "tests/terminals_support.hpp"

namespace qvl {
namespace {

using base::Json;
using namespace std::chrono_literals;
using termtest::Eventually;
using termtest::Runner;

Json sessions(Runner& r) {
  auto got = r.Do("GET", "/browser/sessions");
  if (!got || got->status != 200) return Json();
  return base::Unmarshal(got->body).value_or(Json())["sessions"];
}

// A DevTools client over one WebSocket.
struct Client {
  std::unique_ptr<net::WebSocket> ws;
  int64_t next = 0;
  explicit Client(const std::string& url) {
    auto d = net::DialWebSocket(Context::Background(), url);
    EXPECT_TRUE(d) << url << ": " << d.error().Message();
    if (d) ws = std::move(*d);
  }
  Json call(const std::string& method, Json params = Json::object(), const std::string& session = "") {
    if (!ws) return Json();
    Json msg = Json::object({{"id", ++next}, {"method", method}, {"params", std::move(params)}});
    if (!session.empty()) msg["sessionId"] = session;
    if (!ws->Write(base::Marshal(msg))) return Json();
    for (;;) {
      auto m = ws->Read(60000ms);
      if (!m) return Json();
      auto j = base::Unmarshal(m->data);
      if (j && (*j)["id"] == msg["id"]) return *j;
    }
  }
};

struct Get {
  int status = -1;
  std::string body;
};
Get get(const std::string& url) {
  net::ClientRequest req;
  req.url = url;
  req.timeout = 60s;
  auto r = net::Client().Do(Context::Background(), req);
  return r ? Get{r->status, r->body} : Get{};
}

// The page of a browser that shows `url`, read through a door: its
// session's text.
std::string readThrough(Client& c, const std::string& url) {
  auto targets = c.call("Target.getTargets");
  for (const auto& t : targets["result"]["targetInfos"].as_array()) {
    if (t["type"] != "page" || t["url"] != url) continue;
    auto att = c.call("Target.attachToTarget", Json::object({{"targetId", t["targetId"]}, {"flatten", true}}));
    const std::string s = att["result"]["sessionId"].as_string();
    auto v = c.call("Runtime.evaluate", Json::object({{"expression", "document.body.innerText"}}), s);
    return v["result"]["result"]["value"].as_string();
  }
  return "";
}

TEST(BrowserDoors, EachTabsDoorLetsInOnlyTheTabAndServesItsOwnBrowser) {
  if (!proc::LookPath("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  e2e::LoopbackHost site;
  for (std::string name : {"a", "b"}) {
    ASSERT_TRUE(site.mux().Handle("/" + name, [name](net::ResponseWriter& w, net::Request&) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write("<html><body>the page of tab " + name + "</body></html>");
    }));
  }
  site.Start();
  testutil::TempDir bin("door-agent");
  const std::string doors = bin.path() + "/doors";
  // A stand-in agent that writes down its tab's door, one line per tab.
  ASSERT_TRUE(base::WriteFileAtomic(bin.path() + "/claude",
                                    "#!/bin/sh\n"
                                    "[ -n \"$QUORVEL_CDP\" ] || exit 0\n"
                                    "printf '%s\\n' \"$QUORVEL_CDP\" >> '" + doors + "'\n"
                                    "exec sleep 600\n",
                                    0755));
  Runner r(false, {"CLAUDE_BIN=" + bin.path() + "/claude", "PLAYWRIGHT_BROWSERS_PATH=" + bin.path() + "/browsers"});
  ASSERT_TRUE(r.proc->WaitHealthy());
  auto installed = r.Do("POST", "/browser/install", R"({"confirm":true})");
  ASSERT_TRUE(installed && installed->status == 200);
  const std::string tab_a = termtest::OpenTab(r, R"({"cmd":"claude"})");
  ASSERT_FALSE(tab_a.empty());
  ASSERT_TRUE(Eventually([&] { return !base::TrimSpace(base::ReadFile(doors).value_or("")).empty(); }, 800));
  const std::string tab_b = termtest::OpenTab(r, R"({"cmd":"claude"})");
  ASSERT_FALSE(tab_b.empty());
  std::vector<std::string> lines;
  ASSERT_TRUE(Eventually(
      [&] {
        lines = base::Split(base::TrimSpace(base::ReadFile(doors).value_or("")), "\n");
        return lines.size() == 2;
      },
      800));
  const std::string door_a = lines[0], door_b = lines[1];
  ASSERT_TRUE(base::HasPrefix(door_a, "http://127.0.0.1:")) << door_a;
  ASSERT_NE(door_a, door_b);
  const std::string host_a = door_a.substr(7, door_a.find('/', 7) - 7);
  const int port_a = std::stoi(host_a.substr(host_a.find(':') + 1));
  const std::string secret_a = door_a.substr(door_a.find('/', 7));
  const std::string secret_b = door_b.substr(door_b.find('/', 7));

  // What is not the tab's own is refused, and opens no browser.
  struct Case {
    std::string what, target, host, extra;
  };
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const Case& c : std::vector<Case>{
           {"no secret", "/json/version", host_a, ""},
           {"the other tab's secret", secret_b + "/json/version", host_a, ""},
           {"a foreign Host", secret_a + "/json/version", "evil.example", ""},
           {"a foreign Host with the port", secret_a + "/json/version", "evil.example:" + std::to_string(port_a), ""},
           {"a foreign Origin", secret_a + "/json/version", host_a, "Origin: http://evil.example\r\n"},
           {"a foreign Origin on an upgrade", secret_a + "/devtools/browser/x", host_a,
            "Origin: http://evil.example\r\n" + upgrade},
           {"an upgrade without the secret", "/devtools/browser/x", host_a, upgrade},
       }) {
    net::testing::RawClient cl(port_a);
    ASSERT_TRUE(cl.Connected());
    ASSERT_TRUE(cl.Send("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.extra + "\r\n"));
    const std::string reply = cl.ReadResponse();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << c.what << ": " << reply;
  }
  EXPECT_TRUE(sessions(r).empty()) << base::Marshal(sessions(r));

  // The tab's own request opens its session, owned by the tab.
  auto version = get(door_a + "/json/version");
  ASSERT_EQ(version.status, 200) << version.body;
  auto v = base::Unmarshal(version.body);
  ASSERT_TRUE(v);
  const std::string browser_a = (*v)["webSocketDebuggerUrl"].as_string();
  EXPECT_TRUE(base::HasPrefix(browser_a, "ws://" + door_a.substr(7) + "/devtools/browser/")) << browser_a;
  auto listed = sessions(r);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["owner"], "agent:" + tab_a);
  auto vb = base::Unmarshal(get(door_b + "/json/version").body);
  ASSERT_TRUE(vb);
  const std::string browser_b = (*vb)["webSocketDebuggerUrl"].as_string();
  ASSERT_EQ(sessions(r).size(), 2u);

  // Each door drives its own browser; neither sees the other's pages.
  Client a(browser_a), b(browser_b);
  auto open_a = a.call("Target.createTarget", Json::object({{"url", site.url() + "/a"}}));
  ASSERT_TRUE(open_a["result"]["targetId"].is_string()) << base::Marshal(open_a);
  auto open_b = b.call("Target.createTarget", Json::object({{"url", site.url() + "/b"}}));
  ASSERT_TRUE(open_b["result"]["targetId"].is_string()) << base::Marshal(open_b);
  std::string text_a, text_b;
  ASSERT_TRUE(Eventually([&] { return (text_a = readThrough(a, site.url() + "/a")) == "the page of tab a"; }, 400))
      << text_a;
  ASSERT_TRUE(Eventually([&] { return (text_b = readThrough(b, site.url() + "/b")) == "the page of tab b"; }, 400))
      << text_b;
  EXPECT_EQ(readThrough(a, site.url() + "/b"), "");
  EXPECT_EQ(readThrough(b, site.url() + "/a"), "");
  // A page socket of tab b's browser is not reached through tab a's door.
  const std::string page_b = open_b["result"]["targetId"].as_string();
  auto dialed = net::DialWebSocket(Context::Background(), "ws://" + door_a.substr(7) + "/devtools/page/" + page_b);
  EXPECT_FALSE(dialed) << "tab a's door reached tab b's page";

  // No browser of the runner listens on a port: the doors are the only
  // way in.
  std::vector<int> browsers;
  for (int pid : testutil::ProcessTree(r.proc->child().Pid())) {
    if (testutil::CommandLine(pid).find("chromium") != std::string::npos) browsers.push_back(pid);
  }
  ASSERT_FALSE(browsers.empty());
  for (int pid : browsers) {
    EXPECT_EQ(testutil::CommandLine(pid).find("--remote-debugging-port"), std::string::npos) << pid;
  }
  EXPECT_TRUE(testutil::ListeningPorts(browsers).empty());
  // The sessions' own addresses are doors too: nothing without the secret.
  const std::string cdp = listed[0]["cdp"].as_string();
  ASSERT_TRUE(base::HasPrefix(cdp, "http://127.0.0.1:")) << cdp;
  EXPECT_EQ(get(cdp + "/json/version").status, 200);
  EXPECT_EQ(get(cdp.substr(0, cdp.rfind('/')) + "/json/version").status, 403);
}

}  // namespace
}  // namespace qvl
