// The engine against Debian's Chromium, on pages a loopback server serves.
#include "platform/browserpool/chromium.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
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

TEST(Chromium, InstallRecordsTheSystemBrowserAndReadyFollowsIt) {
  if (!haveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  Engine e;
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

TEST(Chromium, DrivesAPageThroughEveryActReadAndShot) {
  if (!haveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  Engine e;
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

TEST(Chromium, AFailedNavigationIsTheEnginesError) {
  if (!haveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  Engine e;
  ASSERT_TRUE(SystemInstaller().Install());
  ASSERT_TRUE(e.driver->Open(bg(), "s1", {.Mobile = true, .Touch = true, .Scale = 2, .UserAgent = "qvl-test/1"}));
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const int port = ln->Port();
  ln = net::Listen("127.0.0.1:0");  // the first one is closed: nothing listens on its port
  auto r = e.driver->Act(bg(), "s1", {.Kind = "goto", .URL = fmt::format("http://127.0.0.1:{}/", port)});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("ERR_CONNECTION_REFUSED"), std::string::npos) << r.error().Message();
  ASSERT_TRUE(e.driver->Close(bg(), "s1"));
}

}  // namespace
}  // namespace qvl::browserpool
