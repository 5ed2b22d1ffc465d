// The engine against Debian's Chromium, on pages a loopback server serves.
#include "platform/browserpool/chromium.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include <string>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/browserpool/devtools_door.hpp"
#include "platform/browserpool/profiles.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "platform/net/websocket.hpp"
#include "platform/testutil/procnet.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::browserpool {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHome = R"(<!doctype html><html><head><title>Home</title></head><body>
<h1>Welcome back</h1>
<label for="q">Search</label><input id="q" type="search">
<button id="save" onclick="document.getElementById('out').textContent='Saved ' + document.getElementById('q').value">Save</button>
<p id="out"></p>
<div style="display:none"><button>Hidden</button></div>
<a href="/done">Finish</a>
<div style="height:3000px;width:10px"></div>
</body></html>)";

// Serves the home page, /done, and a page of 250 links.
class Site {
 public:
  Site()
      : server_([](net::ResponseWriter& w, net::Request& r) {
          std::string body;
          if (r.Path() == "/done") {
            body = "<html><body><h1>All done</h1></body></html>";
          } else if (r.Path() == "/alert") {
            body = "<html><body><p>before</p><script>alert('hi there')</script><p>after</p></body></html>";
          } else if (r.Path() == "/confirm") {
            body = "<html><body style='margin:0'><button id='go' style='width:200px;height:100px' "
                   "onclick=\"confirm('Delete everything?')\">Delete</button></body></html>";
          } else if (r.Path() == "/leave") {
            body = "<html><body style='margin:0'><script>window.onbeforeunload = (e) => { e.preventDefault(); "
                   "e.returnValue = 'unsaved'; return 'unsaved'; };</script><input id='f' "
                   "style='width:200px;height:50px'></body></html>";
          } else if (r.Path() == "/report") {
            w.Header().Set("Content-Type", "application/octet-stream");
            w.Header().Set("Content-Disposition", "attachment; filename=\"report.txt\"");
            w.WriteHeader(200);
            (void)w.Write("quarterly numbers\n");
            return;
          } else if (r.Path() == "/get") {
            body = "<html><body><a id='get' href='/report' download='report.txt'>Get the report</a></body></html>";
          } else if (r.Path() == "/links") {
            body = "<html><body>";
            for (int i = 0; i < 250; ++i) body += fmt::format("<a href=\"/p{}\">link {}</a><br>", i, i);
            body += "</body></html>";
          } else {
            body = std::string(kHome);
          }
          w.Header().Set("Content-Type", "text/html; charset=utf-8");
          w.WriteHeader(200);
          (void)w.Write(body);
        }) {}
  std::string URL(std::string_view path) const { return server_.URL(path); }

 private:
  net::testing::TestServer server_;
};

bool haveChromium() { return proc::LookPath("chromium").has_value(); }

struct Engine {
  testutil::TempDir dir;
  testutil::ScopedEnv browsers{"PLAYWRIGHT_BROWSERS_PATH", std::nullopt};
  std::unique_ptr<PlaywrightDriver> driver;
  Engine() {
    browsers.Set("PLAYWRIGHT_BROWSERS_PATH", dir.path() + "/browsers");
    driver = std::make_unique<PlaywrightDriver>(dir.path() + "/browser");
  }
};

Context bg() { return Context::Background(); }

// Each test drives the system's Chromium through its own engine.
class Chromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  }
  Engine e;
};

TEST_F(Chromium, InstallRecordsTheSystemBrowserAndReadyFollowsIt) {
  SystemInstaller in;
  EXPECT_FALSE(e.driver->Ready());
  EXPECT_FALSE(in.Status().Present);
  // A folder of a browser that is no longer there does not count.
  ASSERT_TRUE(base::MkdirAll(e.dir.path() + "/browsers/chromium-1148/chrome-linux", 0700));
  ASSERT_TRUE(base::MkdirAll(e.dir.path() + "/browsers/chromium-old", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(e.dir.path() + "/browsers/chromium-old/executable", "/nowhere/chromium\n"));
  EXPECT_FALSE(e.driver->Ready());
  EXPECT_FALSE(in.Status().Present);
  EXPECT_EQ(in.Status().Path, e.dir.path() + "/browsers");
  auto missing = e.driver->Open(bg(), "s1", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotInstalled));
  ASSERT_TRUE(in.Install());
  EXPECT_TRUE(in.Status().Present);
  EXPECT_TRUE(e.driver->Ready());
  EXPECT_EQ(RecordedChromium(), *proc::LookPath("chromium"));
}

TEST_F(Chromium, DrivesAPageThroughEveryActReadAndShot) {
  ASSERT_TRUE(SystemInstaller().Install());
  Site site;
  ASSERT_TRUE(e.driver->Open(bg(), "s1", {.Width = 800, .Height = 600}));
  EXPECT_EQ(e.driver->URL("s1"), "about:blank");

  // The DevTools port answers /json/version on loopback.
  const std::string cdp = e.driver->CDP("s1");
  ASSERT_TRUE(base::HasPrefix(cdp, "http://127.0.0.1:")) << cdp;
  net::ClientRequest vreq;
  vreq.url = cdp + "/json/version";
  vreq.timeout = 20s;
  auto version = net::Client().Do(bg(), vreq);
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(version->status, 200);
  EXPECT_NE(version->body.find("webSocketDebuggerUrl"), std::string::npos);

  auto go = e.driver->Act(bg(), "s1", {.Kind = "goto", .URL = site.URL("/")});
  ASSERT_TRUE(go) << go.error().Message();
  EXPECT_EQ(go->URL, site.URL("/"));
  EXPECT_FALSE(go->At);

  auto text = e.driver->Read(bg(), "s1", "text");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("Welcome back"), std::string::npos);
  auto html = e.driver->Read(bg(), "s1", "html");
  ASSERT_TRUE(html);
  EXPECT_TRUE(base::HasPrefix(*html, "<!DOCTYPE html>")) << html->substr(0, 40);

  // A fill by role and name, then a click by text: the page shows both.
  auto typed = e.driver->Act(bg(), "s1", {.Kind = "type", .Selector = "role=searchbox[name=\"Search\"]", .Text = "hi"});
  ASSERT_TRUE(typed) << typed.error().Message();
  ASSERT_TRUE(typed->At);
  auto clicked = e.driver->Act(bg(), "s1", {.Kind = "click", .Selector = "text=\"Save\""});
  ASSERT_TRUE(clicked) << clicked.error().Message();
  ASSERT_TRUE(clicked->At);
  EXPECT_GT(clicked->At->X, 0);
  text = e.driver->Read(bg(), "s1", "text");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Saved hi"), std::string::npos) << *text;

  // Keys go to the focused field: Backspace, a letter, Enter.
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "click", .Selector = "#q"}));
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "press", .Key = "Backspace"}));
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "press", .Key = "o"}));
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "click", .Selector = "role=button[name=\"Save\"]"}));
  text = e.driver->Read(bg(), "s1", "text");
  EXPECT_NE(text->find("Saved ho"), std::string::npos) << *text;
  auto unknown = e.driver->Act(bg(), "s1", {.Kind = "press", .Key = "NoSuchKey"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Unknown key: \"NoSuchKey\"");
  // An empty fill clears the field; a key with Shift types the capital.
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "type", .Selector = "#q", .Text = ""}));
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "press", .Key = "Shift+A"}));
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "press", .Key = "Control+a"}));
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "click", .Selector = "#save"}));
  text = e.driver->Read(bg(), "s1", "text");
  EXPECT_NE(text->find("Saved A\n"), std::string::npos) << *text;

  // The element under a point, and the focused one.
  auto d = e.driver->Describe("s1", std::nullopt);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Role, "button");
  EXPECT_EQ(d->Name, "Save");
  EXPECT_EQ(d->CSS, "#save");
  auto blank = e.driver->Describe("s1", Point{790, 590});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Role, "");
  EXPECT_EQ(blank->CSS, "");

  // Scrolling, and a JPEG of the viewport.
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "scroll", .MS = 0}));
  auto shot = e.driver->Shot(bg(), "s1");
  ASSERT_TRUE(shot) << shot.error().Message();
  EXPECT_EQ(shot->MIME, "image/jpeg");
  EXPECT_EQ(shot->Width, 800);
  EXPECT_EQ(shot->Height, 600);
  ASSERT_GT(shot->Data.size(), 3u);
  EXPECT_EQ(shot->Data.substr(0, 3), "\xFF\xD8\xFF");

  // A click on a link navigates, and the remembered address follows.
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "click", .Selector = "text=Finish"}));
  EXPECT_TRUE(testutil::Eventually([&] { return e.driver->URL("s1") == site.URL("/done"); }, 60s))
      << e.driver->URL("s1");

  // An element that is there but never visible fails after the wait; an
  // unknown kind fails at once.
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "goto", .URL = site.URL("/")}));
  auto hidden = e.driver->Act(bg(), "s1", {.Kind = "click", .Selector = "text=\"Hidden\""});
  ASSERT_FALSE(hidden);
  EXPECT_NE(hidden.error().Message().find("to be visible"), std::string::npos) << hidden.error().Message();
  auto odd = e.driver->Act(bg(), "s1", {.Kind = "dance"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "browser act: unknown kind \"dance\"");

  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "goto", .URL = site.URL("/links")}));
  auto links = e.driver->Read(bg(), "s1", "links");
  ASSERT_TRUE(links);
  auto lines = base::Split(*links, "\n");
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines[0], "link 0 : " + site.URL("/p0"));

  ASSERT_TRUE(e.driver->Close(bg(), "s1"));
  auto again = e.driver->Close(bg(), "s1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrNoSession));
  EXPECT_EQ(e.driver->URL("s1"), "");
  EXPECT_EQ(e.driver->CDP("s1"), "");
}

TEST_F(Chromium, AFailedNavigationIsTheEnginesError) {
  ASSERT_TRUE(SystemInstaller().Install());
  ASSERT_TRUE(e.driver->Open(bg(), "s1", {.Mobile = true, .Touch = true, .Scale = 2, .UserAgent = "qvl-test/1"}));
  testutil::RefusedPort refused;
  ASSERT_NE(refused.port(), 0);
  auto r = e.driver->Act(bg(), "s1", {.Kind = "goto", .URL = fmt::format("http://127.0.0.1:{}/", refused.port())});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("ERR_CONNECTION_REFUSED"), std::string::npos) << r.error().Message();
  ASSERT_TRUE(e.driver->Close(bg(), "s1"));
}

// How long a failure took.
template <class F>
std::chrono::milliseconds timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(Chromium, APageShowingADialogIsReportedAtOnceWithItsText) {
  ASSERT_TRUE(SystemInstaller().Install());
  Site site;
  ASSERT_TRUE(e.driver->Open(bg(), "s1", {.Width = 800, .Height = 600}));
  const std::string alert = "the page has a dialog open: alert \"hi there\" (the page waits for an answer; a goto to "
                            "another address leaves it)";

  // A page that alerts while it loads: the goto says so rather than
  // waiting for a load that never comes.
  Result<ActResult> went{ActResult{}};
  EXPECT_LT(timed([&] { went = e.driver->Act(bg(), "s1", {.Kind = "goto", .URL = site.URL("/alert")}); }), 10s);
  ASSERT_FALSE(went);
  EXPECT_TRUE(Is(went.error(), ErrDialogOpen));
  EXPECT_EQ(went.error().Message(), "goto " + site.URL("/alert") + ": " + alert);
  // Reads, shots and acts are refused at once while it is open.
  Result<std::string> text{std::string()};
  Result<Shot> shot{Shot{}};
  Result<ActResult> typed{ActResult{}};
  EXPECT_LT(timed([&] {
              text = e.driver->Read(bg(), "s1", "text");
              shot = e.driver->Shot(bg(), "s1");
              typed = e.driver->Act(bg(), "s1", {.Kind = "press", .Key = "a"});
            }),
            2s);
  for (const Error* err : {&text.error(), &shot.error(), &typed.error()}) {
    EXPECT_TRUE(Is(*err, ErrDialogOpen)) << err->Message();
    EXPECT_EQ(err->Message(), alert);
  }
  // A goto leaves it, and the session works again.
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "goto", .URL = site.URL("/done")}));
  text = e.driver->Read(bg(), "s1", "text");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "All done");

  // A click that opens a confirm ends at once, naming it.
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "goto", .URL = site.URL("/confirm")}));
  Result<ActResult> clicked{ActResult{}};
  EXPECT_LT(timed([&] { clicked = e.driver->Act(bg(), "s1", {.Kind = "click", .Selector = "#go"}); }), 10s);
  ASSERT_FALSE(clicked);
  EXPECT_EQ(clicked.error().Message(),
            "the page has a dialog open: confirm \"Delete everything?\" (the page waits for an answer; a goto to "
            "another address leaves it)");

  // A page that asks before it is left: the goto away stops at its
  // question, and so does anything after it.
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "goto", .URL = site.URL("/leave")}));
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "click", .X = 50, .Y = 20}));  // the page needs a gesture first
  Result<ActResult> left{ActResult{}};
  EXPECT_LT(timed([&] { left = e.driver->Act(bg(), "s1", {.Kind = "goto", .URL = site.URL("/done")}); }), 10s);
  ASSERT_FALSE(left);
  EXPECT_TRUE(Is(left.error(), ErrDialogOpen)) << left.error().Message();
  EXPECT_NE(left.error().Message().find("beforeunload"), std::string::npos) << left.error().Message();
  auto again = e.driver->Act(bg(), "s1", {.Kind = "goto", .URL = site.URL("/")});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrDialogOpen));
  ASSERT_TRUE(e.driver->Close(bg(), "s1"));
}

TEST_F(Chromium, AWaitEndsWithItsContext) {
  ASSERT_TRUE(SystemInstaller().Install());
  ASSERT_TRUE(e.driver->Open(bg(), "s1", {}));
  auto [ctx, cancel] = WithTimeout(bg(), 200ms);
  Result<ActResult> waited{ActResult{}};
  EXPECT_LT(timed([&] { waited = e.driver->Act(ctx, "s1", {.Kind = "wait", .MS = 25000}); }), 5s);
  cancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded)) << waited.error().Message();
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "wait", .MS = 1}));
  ASSERT_TRUE(e.driver->Close(bg(), "s1"));
}

// A DevTools client over one WebSocket: calls, and the events seen meanwhile.
struct Client {
  std::unique_ptr<net::WebSocket> ws;
  int64_t next = 0;
  std::vector<base::Json> events;
  explicit Client(const std::string& url) {
    auto d = net::DialWebSocket(bg(), url);
    EXPECT_TRUE(d) << url << ": " << d.error().Message();
    if (d) ws = std::move(*d);
  }
  base::Json send(const base::Json& msg) {
    if (!ws || !ws->Write(base::Marshal(msg))) return base::Json();
    const base::Json id = msg["id"];
    for (;;) {
      auto m = ws->Read(20000ms);
      if (!m) return base::Json();
      auto j = base::Unmarshal(m->data);
      if (!j) return base::Json();
      if ((*j)["id"] == id) return *j;
      events.push_back(*j);
    }
  }
  base::Json call(std::string method, base::Json params = base::Json::object(), std::string session = "") {
    base::Json msg = base::Json::object({{"id", ++next}, {"method", method}, {"params", std::move(params)}});
    if (!session.empty()) msg["sessionId"] = session;
    return send(msg);
  }
};

TEST_F(Chromium, NoBrowserListensAndItsDoorServesItOverThePipe) {
  ASSERT_TRUE(SystemInstaller().Install());
  Site site;
  ASSERT_TRUE(e.driver->Open(bg(), "s1", {}));
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "goto", .URL = site.URL("/done")}));

  // The browser's processes listen on no port at all; only the driver's
  // own door does.
  const std::string cdp = e.driver->CDP("s1");
  ASSERT_TRUE(base::HasPrefix(cdp, "http://127.0.0.1:")) << cdp;
  const int door_port = std::stoi(cdp.substr(17, cdp.find('/', 17) - 17));
  std::vector<int> browser;
  for (int pid : testutil::ProcessTree(::getpid())) {
    if (pid != ::getpid()) browser.push_back(pid);
  }
  ASSERT_FALSE(browser.empty());
  for (int pid : browser) EXPECT_EQ(testutil::CommandLine(pid).find("remote-debugging-port"), std::string::npos);
  EXPECT_TRUE(testutil::ListeningPorts(browser).empty());
  EXPECT_TRUE(testutil::ListeningPorts({::getpid()}).contains(door_port));

  // Without its secret the door answers nothing.
  net::ClientRequest bare;
  bare.url = cdp.substr(0, cdp.rfind('/')) + "/json/version";
  bare.timeout = 10s;
  auto refused = net::Client().Do(bg(), bare);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  // With it: the browser's version and pages, addresses led by the secret.
  net::ClientRequest vreq;
  vreq.url = cdp + "/json/version/";
  vreq.timeout = 10s;
  auto version = net::Client().Do(bg(), vreq);
  ASSERT_TRUE(version && version->status == 200);
  auto v = base::Unmarshal(version->body);
  ASSERT_TRUE(v);
  const std::string browser_ws = (*v)["webSocketDebuggerUrl"].as_string();
  EXPECT_TRUE(base::HasPrefix(browser_ws, "ws://" + cdp.substr(7) + "/devtools/browser/")) << browser_ws;
  EXPECT_TRUE(base::HasPrefix((*v)["Browser"].as_string(), "Chrome/")) << version->body;
  vreq.url = cdp + "/json/list";
  auto list = net::Client().Do(bg(), vreq);
  ASSERT_TRUE(list && list->status == 200);
  auto pages = base::Unmarshal(list->body);
  ASSERT_TRUE(pages && pages->is_array());
  std::string page_ws, page_id;
  for (const auto& p : pages->as_array()) {
    if (p["url"] == site.URL("/done")) {
      page_ws = p["webSocketDebuggerUrl"].as_string();
      page_id = p["id"].as_string();
    }
  }
  ASSERT_FALSE(page_ws.empty()) << list->body;

  // A browser-wide client attaches to the page in a session of its own,
  // and reads it.
  Client b(browser_ws);
  auto targets = b.call("Target.getTargets");
  EXPECT_TRUE(targets["result"]["targetInfos"].is_array()) << base::Marshal(targets);
  auto att = b.call("Target.attachToTarget", base::Json::object({{"targetId", page_id}, {"flatten", true}}));
  const std::string mine = att["result"]["sessionId"].as_string();
  ASSERT_FALSE(mine.empty()) << base::Marshal(att);
  EXPECT_FALSE(att.contains("sessionId")) << "the client's own browser session needs no id";
  auto title = b.call("Runtime.evaluate", base::Json::object({{"expression", "document.body.innerText"}}), mine);
  EXPECT_EQ(title["result"]["result"]["value"], "All done") << base::Marshal(title);
  EXPECT_EQ(title["sessionId"], mine);
  // Sessions it did not make are not its to use.
  auto foreign = b.call("Runtime.evaluate", base::Json::object({{"expression", "1"}}), "0123456789ABCDEF");
  EXPECT_EQ(foreign["error"]["code"], -32001) << base::Marshal(foreign);
  // A page client speaks to the page without session ids; the runner's
  // own session goes on beside it.
  Client p(page_ws);
  auto sum = p.call("Runtime.evaluate", base::Json::object({{"expression", "6*7"}}));
  EXPECT_EQ(sum["result"]["result"]["value"], 42) << base::Marshal(sum);
  auto read = e.driver->Read(bg(), "s1", "text");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "All done");
  // Not JSON, or no id: answered as the browser would, and the socket stays.
  ASSERT_TRUE(p.ws->Write("nonsense"));
  auto bad = p.ws->Read(10000ms);
  ASSERT_TRUE(bad);
  EXPECT_EQ(base::Unmarshal(bad->data).value_or(base::Json())["error"]["code"], -32700) << bad->data;
  EXPECT_EQ(p.call("Runtime.evaluate", base::Json::object({{"expression", "1+1"}}))["result"]["result"]["value"], 2);

  // The session's close ends its clients (after what the browser still
  // said to them, a detach for one).
  ASSERT_TRUE(e.driver->Close(bg(), "s1"));
  for (Client* c : {&b, &p}) {
    int said = 0;
    while (c->ws->Read(20000ms)) ASSERT_LT(++said, 50) << "the socket stays open";
  }
  EXPECT_EQ(e.driver->CDP("s1"), "");
  auto gone = net::Client().Do(bg(), vreq);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 403);
}

TEST_F(Chromium, WhileHeldTheSessionsDoorRefusesAndItsSocketsEnd) {
  ASSERT_TRUE(SystemInstaller().Install());
  std::atomic<bool> held{false};
  e.driver->SetHeld([&] { return held.load(); });
  ASSERT_TRUE(e.driver->Open(bg(), "s1", {}));
  const std::string cdp = e.driver->CDP("s1");
  net::ClientRequest vreq;
  vreq.url = cdp + "/json/version";
  vreq.timeout = 10s;
  auto version = net::Client().Do(bg(), vreq);
  ASSERT_TRUE(version && version->status == 200);
  const std::string browser_ws =
      base::Unmarshal(version->body).value_or(base::Json())["webSocketDebuggerUrl"].as_string();
  Client b(browser_ws);
  ASSERT_TRUE(b.call("Target.getTargets")["result"]["targetInfos"].is_array());

  held = true;
  e.driver->EndSockets();
  int said = 0;
  while (b.ws->Read(20000ms)) ASSERT_LT(++said, 50) << "the socket stays open";
  auto refused = net::Client().Do(bg(), vreq);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 423) << refused->body;
  EXPECT_FALSE(net::DialWebSocket(bg(), browser_ws));
  // The runner's own driving is not the door's: it goes on.
  EXPECT_TRUE(e.driver->Read(bg(), "s1", "text"));

  held = false;
  Client again(browser_ws);
  EXPECT_TRUE(again.call("Target.getTargets")["result"]["targetInfos"].is_array());
  ASSERT_TRUE(e.driver->Close(bg(), "s1"));
}

// What a browser running on `profile` keeps of its singleton: the folder in
// the temporary folder that its socket link names, and the process its lock
// names.
std::string singletonFolder(const std::string& profile) {
  char buf[4096];
  const ssize_t n = ::readlink((profile + "/SingletonSocket").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return base::Dir(std::string(buf, static_cast<size_t>(n)));
}

pid_t browserPid(const std::string& profile) {
  char buf[512];
  const ssize_t n = ::readlink((profile + "/SingletonLock").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  const std::string lock(buf, static_cast<size_t>(n));
  return base::ParseDecimal<pid_t>(lock.substr(lock.rfind('-') + 1)).value_or(0);
}

bool entryThere(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Watches a folder for its removal: the kernel says so once it is gone.
class Removal {
 public:
  explicit Removal(const std::string& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_TRUE(fd_) << "inotify_init1: " << errno;
    EXPECT_GE(::inotify_add_watch(fd_.get(), folder.c_str(), IN_DELETE_SELF), 0) << folder;
  }
  // Whether the folder went within `limit`.
  bool Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      alignas(struct inotify_event) char buf[4096];
      for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
          const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
          if ((ev->mask & IN_DELETE_SELF) != 0) return true;
          p += sizeof(struct inotify_event) + ev->len;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd pfd {.fd = fd_.get(), .events = POLLIN, .revents = 0};
      (void)::poll(&pfd, 1, static_cast<int>(left.count()));
    }
  }

 private:
  base::Fd fd_;
};

// A pool over the real engine, with one named profile, as the runner makes it.
struct RealPool {
  std::string root;
  std::shared_ptr<Profiles> profiles;
  Pool pool;
  explicit RealPool(const std::string& r)
      : root(r),
        profiles(std::make_shared<Profiles>(r)),
        pool(PoolConfig{.driver = std::make_shared<PlaywrightDriver>(r),
                        .profile = [r](std::string_view id) { return base::Join(r, id); },
                        .profiles = profiles}) {}
};

TEST_F(Chromium, AKilledBrowserLeavesNothingInTheTemporaryFolderAndItsProfileOpensAgain) {
  ASSERT_TRUE(SystemInstaller().Install());
  RealPool rp(e.dir.path() + "/browser");
  auto work = rp.profiles->Add("Work", "", "");
  ASSERT_TRUE(work);
  const std::string profile = rp.profiles->FolderOf(work->ID);
  auto s = rp.pool.Open(bg(), {.Owner = "t", .Profile = work->ID, .By = "human"});
  ASSERT_TRUE(s) << s.error().Message();
  const std::string left = singletonFolder(profile);
  ASSERT_TRUE(base::HasPrefix(base::Base(left), "org.chromium.Chromium.")) << left;
  ASSERT_TRUE(base::Exists(left + "/SingletonSocket"));
  const pid_t pid = browserPid(profile);
  ASSERT_GT(pid, 0);

  // The browser is killed behind the pool's back: the pool sees it end and
  // clears what it could not.
  Removal removal(left);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(removal.Wait(30000ms)) << left << " stays";
  EXPECT_FALSE(entryThere(left));
  // Its session, now without a browser, closes; the profile keeps no link
  // of the dead browser's.
  (void)rp.pool.Close(bg(), s->ID);
  for (std::string n : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
    EXPECT_FALSE(entryThere(profile + "/" + n)) << n;
  }

  // The profile opens again, and a browser closed as asked leaves nothing
  // either.
  auto again = rp.pool.Open(bg(), {.Owner = "t", .Profile = work->ID, .By = "human"});
  ASSERT_TRUE(again) << again.error().Message();
  const std::string second = singletonFolder(profile);
  ASSERT_TRUE(base::Exists(second + "/SingletonSocket")) << second;
  EXPECT_NE(second, left);
  auto read = rp.pool.Read(bg(), again->ID, "text");
  EXPECT_TRUE(read) << read.error().Message();
  ASSERT_TRUE(rp.pool.Close(bg(), again->ID));
  EXPECT_FALSE(entryThere(second));
  EXPECT_FALSE(entryThere(profile + "/SingletonLock"));
}

TEST_F(Chromium, AThrowawaySessionKilledAndClosedLeavesNothingBehind) {
  ASSERT_TRUE(SystemInstaller().Install());
  RealPool rp(e.dir.path() + "/browser");
  auto s = rp.pool.Open(bg(), {.Owner = "t"});
  ASSERT_TRUE(s) << s.error().Message();
  const std::string folder = base::Join(rp.root, s->ID);
  const std::string left = singletonFolder(folder);
  ASSERT_TRUE(base::Exists(left + "/SingletonSocket")) << left;
  ASSERT_EQ(::kill(browserPid(folder), SIGKILL), 0);
  // Closed at once, before or after the pool saw the browser go.
  (void)rp.pool.Close(bg(), s->ID);
  EXPECT_FALSE(entryThere(left));
  EXPECT_FALSE(entryThere(folder));
}

// A page that starts a download writes into the session's own folder,
// which goes with the session, and never into the home folder of the
// person running the runner.
TEST_F(Chromium, ADownloadAPageStartsLandsInTheSessionsFolderOnly) {
  ASSERT_TRUE(SystemInstaller().Install());
  testutil::TempDir home;
  testutil::ScopedEnv env{"HOME", home.path()};
  env.Set("XDG_CONFIG_HOME", std::nullopt);
  env.Set("XDG_DOWNLOAD_DIR", std::nullopt);
  Site site;
  ASSERT_TRUE(e.driver->Open(bg(), "s1", {}));
  ASSERT_TRUE(e.driver->Act(bg(), "s1", {.Kind = "goto", .URL = site.URL("/get")}));
  auto clicked = e.driver->Act(bg(), "s1", {.Kind = "click", .Selector = "#get"});
  ASSERT_TRUE(clicked) << clicked.error().Message();
  const std::string kept = e.dir.path() + "/browser/s1/downloads/report.txt";
  const std::string home_copy = home.path() + "/Downloads/report.txt";
  // Chromium makes the file under its name before it writes it: the
  // download is done once all of its bytes are there.
  const std::string want = "quarterly numbers\n";
  const auto whole = [&want](const std::string& path) {
    auto st = base::Stat(path);
    return st && st->size == static_cast<int64_t>(want.size());
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!whole(kept) && !base::Exists(home_copy) && std::chrono::steady_clock::now() < deadline) {
    ::poll(nullptr, 0, 20);
  }
  EXPECT_FALSE(base::Exists(home_copy)) << "the download went to the home folder";
  ASSERT_TRUE(base::Exists(kept)) << "no download in the session's folder";
  auto body = base::ReadFile(kept);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, want);
  ASSERT_TRUE(e.driver->Close(bg(), "s1"));
}

// A runner killed together with its browser leaves a profile whose lock
// names a dead process; the next open of that profile clears the old
// browser's folder before a new browser takes the profile.
TEST_F(Chromium, AProfileABrowserDiedOnIsClearedWhenItOpensAgain) {
  ASSERT_TRUE(SystemInstaller().Install());
  RealPool rp(e.dir.path() + "/browser");
  auto work = rp.profiles->Add("Work", "", "");
  ASSERT_TRUE(work);
  const std::string profile = rp.profiles->FolderOf(work->ID);
  ASSERT_TRUE(base::MkdirAll(profile, 0700));
  proc::Command cmd;
  cmd.argv = {"chromium", "--headless=new", "--user-data-dir=" + profile, "--remote-debugging-port=0",
              "--no-first-run", "about:blank"};
  if (::geteuid() == 0) cmd.argv.push_back("--no-sandbox");
  proc::StartOptions so;
  so.stderr_mode = proc::Stdio::kPipe;
  auto child = proc::Start(bg(), cmd, so);
  ASSERT_TRUE(child) << child.error().Message();
  // The browser says where its DevTools listen only once it holds the
  // profile, singleton and all.
  std::string said;
  while (said.find("DevTools listening") == std::string::npos) {
    auto chunk = child->ReadStderr();
    ASSERT_TRUE(chunk) << said;
    said += *chunk;
  }
  const std::string left = singletonFolder(profile);
  ASSERT_TRUE(base::Exists(left + "/SingletonSocket")) << left;
  ASSERT_TRUE(child->Kill());
  ASSERT_TRUE(child->Wait());
  ASSERT_TRUE(entryThere(left)) << "a killed browser cannot clean up";

  auto s = rp.pool.Open(bg(), {.Owner = "t", .Profile = work->ID, .By = "human"});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(entryThere(left));
  EXPECT_NE(singletonFolder(profile), left);
  ASSERT_TRUE(rp.pool.Close(bg(), s->ID));
}

}  // namespace
}  // namespace qvl::browserpool
