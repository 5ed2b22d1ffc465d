// The browser routes through the built runner, on Debian's Chromium, over
// pages a loopback server in the test serves.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/testutil/alive.hpp"
#include "platform/testutil/procnet.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl::e2e {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Starts the built runner on a temporary home and calls its browser routes over HTTP, with pages
// from a loopback site as the content under test. Browsers owns the home and the runner process,
// and a test normally installs first, opens sessions next, and then acts on them by id. Answers
// come back through Do when a test wants the raw status, or through J when 200 is expected. The
// home outlives one runner, so a test can kill the process, call Start again and see what the next
// runner clears or keeps. Checks on processes and folders go past HTTP and look at the machine
// itself.
constexpr std::string_view kToken = "browser-test-token";

// The tests lean on these details: the label gives the input its accessible name "Search", Save
// copies the input's value into the page as "Saved ...", the link leads to /done, and the 3000px
// block makes the page tall enough to scroll. Changing a text or id here changes the expected
// tape, reads and links below.
constexpr std::string_view kHome = R"(<!doctype html><html><head><title>Home</title></head><body>
<h1>Welcome back</h1>
<label for="q">Search</label><input id="q" type="search">
<button id="save" onclick="document.getElementById('out').textContent='Saved ' + document.getElementById('q').value">Save</button>
<p id="out"></p>
<a href="/done">Finish</a>
<div style="height:3000px;width:10px"></div>
</body></html>)";

// The pages of the test's site.
struct Site : HtmlSite {
  // The script of /alert runs while the page is still being parsed, so a goto there meets the open
  // dialog before the load can finish.
  Site()
      : HtmlSite({{"/", std::string(kHome)},
                  {"/done", "<html><body><h1>All done</h1></body></html>"},
                  {"/adopt-me", "<html><body>the person's own page</body></html>"},
                  {"/alert", "<html><body><p>saving</p><script>alert('Saved 3 items')</script></body></html>"}}) {}
};

bool haveChromium() { return proc::LookPath("chromium").has_value(); }

// Member order matters: members are destroyed in reverse, so the runner goes before the temporary
// home it works in.
struct Browsers {
  testutil::TempDir home;
  // Kept as a member so that a runner started later on this home gets the same settings as the
  // first.
  std::vector<std::string> env;
  std::unique_ptr<RunnerProcess> runner;
  explicit Browsers(std::vector<std::string> more = {}) : env(std::move(more)) {
    // The browsers folder lies inside the temporary home, so every test begins with nothing
    // installed, and an install survives a restart of the runner.
    env.push_back("PLAYWRIGHT_BROWSERS_PATH=" + home.path() + "/browsers");
    Start();
  }
  // A runner on this home (a new one, once the last has ended).
  void Start() {
    // The new process object is built before the assignment destroys the old one, so the previous
    // runner must have ended already, or two would share one home.
    runner = std::make_unique<RunnerProcess>(RunnerOptions{.home = home.path(), .token = std::string(kToken), .env = env});
    EXPECT_TRUE(runner->WaitHealthy());
  }
  // Generous: a Chromium starting under a loaded sanitized run is slow.
  net::ClientResponse Do(std::string method, std::string path, std::string b = "") {
    return Call(*runner, kToken, std::move(method), std::move(path), std::move(b), 120s);
  }
  // Expects 200 and parses the body either way. A wrong status is recorded but does not stop the
  // test, so use Do where another status is a legitimate answer. Only the body is moved, because
  // method and path are still needed for the failure text.
  Json J(std::string method, std::string path, std::string b = "") {
    auto r = Do(method, path, std::move(b));
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return e2e::ParseJson(r);
  }
  // Holds the throwaway session folders (s1, s2, ...), profiles.json, and the lasting folders
  // under profiles/.
  std::string Root() const { return base::Join(homedir::ProductHome(home.path()), "browser"); }
  // The confirm flag is what makes the install happen; without it the route only describes it. A
  // failed ASSERT here leaves this method, not the calling test.
  void Install() {
    auto done = J("POST", "/browser/install", R"({"confirm":true})");
    ASSERT_EQ(done["installed"], true) << base::Marshal(done);
  }
  // Installs the browsers and opens the first session, s1.
  void InstallAndOpenFirst() {
    // A fatal failure in Install returns only to this point, and the session is still requested.
    // Callers wrap the whole method in ASSERT_NO_FATAL_FAILURE to stop their test.
    Install();
    ASSERT_EQ(J("POST", "/browser/sessions", "{}")["id"], "s1");
  }
};

// Each test of the browsers, skipped where Chromium is not installed.
class BrowserE2E : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so no runner is started on a machine without
  // Chromium.
  void SetUp() override {
    if (!haveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  }
};

// Checks the status together with the machine-readable code in "error". The human text in
// "message" is compared by the tests that care about it.
void expectErr(const net::ClientResponse& r, int status, std::string_view code) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(e2e::ParseJson(r)["error"], std::string(code)) << r.body;
}

// Fills a pool of three, closes one session to make room, then stops the runner with three still
// open.
TEST_F(BrowserE2E, InstallThenSessionsOnEveryDeviceWithinTheLimit) {
  Browsers b({"QUORVEL_BROWSER_SESSIONS=3"});
  Site site;

  auto before = b.J("GET", "/browser/sessions");
  EXPECT_EQ(before["max"], 3);
  EXPECT_EQ(before["browsersMissing"], true);
  EXPECT_EQ(before["install"]["present"], false);
  EXPECT_EQ(before["install"]["path"], b.home.path() + "/browsers");
  // Asking for a session before the install is answered with 200 and browsersMissing, not with an
  // error status; J would record anything else.
  auto missing = b.J("POST", "/browser/sessions", "{}");
  EXPECT_EQ(missing["browsersMissing"], true);
  // Without confirm the answer states the consequence and changes nothing, which the absent folder
  // proves.
  auto ask = b.J("POST", "/browser/install", "{}");
  EXPECT_EQ(ask["installed"], false);
  EXPECT_TRUE(ask.contains("consequence"));
  EXPECT_FALSE(base::Exists(b.home.path() + "/browsers"));
  b.Install();
  EXPECT_EQ(b.J("GET", "/browser/sessions")["browsersMissing"], false);

  struct Dev {
    std::string device;
    int width, height;
  };
  // Three devices for a limit of three: the loop leaves the pool exactly full for the refusal
  // below. The sizes are the viewports expected both in the session and in the shot's headers.
  const std::vector<Dev> devices = {{"desktop", 1280, 800}, {"iphone-15", 393, 852}, {"pixel-8", 412, 915}};
  std::vector<std::string> ids;
  for (const auto& d : devices) {
    // The raw string stops inside the device value and the last piece closes it, giving for
    // example {"owner":"agent:t1","device":"pixel-8"}.
    auto s = b.J("POST", "/browser/sessions", R"({"owner":"agent:t1","device":")" + d.device + "\"}");
    ASSERT_TRUE(s["id"].is_string()) << base::Marshal(s);
    EXPECT_EQ(s["device"], d.device);
    EXPECT_EQ(s["width"], d.width);
    EXPECT_EQ(s["height"], d.height);
    EXPECT_EQ(s["step"], "ready");
    // A loopback DevTools address that answers /json/version.
    const std::string cdp = s["cdp"].as_string();
    ASSERT_TRUE(base::HasPrefix(cdp, "http://127.0.0.1:")) << cdp;
    net::ClientRequest req;
    req.url = cdp + "/json/version";
    req.timeout = 30s;
    auto v = net::Client().Do(Context::Background(), req);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->status, 200);
    // The page sees the device's viewport.
    ASSERT_EQ(b.Do("POST", "/browser/sessions/" + s["id"].as_string() + "/act",
                   R"({"kind":"goto","url":")" + site.URL("/") + "\"}")
                  .status,
              200);
    // The size is compared as header text, so for iphone-15 the shot must say "393" and "852".
    auto shot = b.Do("GET", "/browser/sessions/" + s["id"].as_string() + "/shot");
    EXPECT_EQ(shot.status, 200);
    EXPECT_EQ(shot.header.Get("X-Viewport-Width"), std::to_string(d.width));
    EXPECT_EQ(shot.header.Get("X-Viewport-Height"), std::to_string(d.height));
    ids.push_back(s["id"].as_string());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s3"}));
  // Shows that the folder exists while the session is open, so that its absence after the close
  // means something.
  EXPECT_TRUE(base::Exists(base::Join(b.Root(), "s2")));
  // A fourth session is over the limit: 409, with max and inUse both 3.
  auto full = b.Do("POST", "/browser/sessions", R"({"device":"ipad-11"})");
  expectErr(full, 409, "pool_full");
  EXPECT_EQ(e2e::ParseJson(full)["max"], 3);
  EXPECT_EQ(e2e::ParseJson(full)["inUse"], 3);
  // Closing deletes the throwaway folder; the next number is new.
  EXPECT_EQ(b.J("DELETE", "/browser/sessions/s2")["closed"], "s2");
  EXPECT_FALSE(base::Exists(base::Join(b.Root(), "s2")));
  // The close freed a place but not its number. The refused request above used no number either,
  // so this session is s4, neither s2 nor s5.
  auto ipad = b.J("POST", "/browser/sessions", R"({"device":"ipad-11"})");
  EXPECT_EQ(ipad["id"], "s4");
  EXPECT_EQ(ipad["width"], 820);
  EXPECT_EQ(b.J("GET", "/browser/sessions")["sessions"].size(), 3u);

  // At shutdown every session closes: the runner exits clean, and the
  // browsers it started are gone with their folders.
  const std::string cdp = ipad["cdp"].as_string();
  // SIGTERM asks for an orderly stop, and Wait returns once the process has ended, so the exit
  // code and the folder are checked after its cleanup.
  ASSERT_TRUE(b.runner->child().Signal(SIGTERM));
  auto st = b.runner->child().Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 0);
  net::ClientRequest req;
  req.url = cdp + "/json/version";
  req.timeout = 5s;
  // Success here is a request that gets no response at all: the address of the last session must
  // stop answering. It is retried because a browser may take a moment to go.
  EXPECT_TRUE(testutil::Eventually([&] { return !net::Client().Do(Context::Background(), req); }, 30s));
  EXPECT_FALSE(base::Exists(base::Join(b.Root(), "s4")));
}

// One session is used from start to end, and the steps build on each other: what is typed, clicked
// or opened earlier decides what later reads, tapes and expectations see.
TEST_F(BrowserE2E, ActsReadsHoldsTapesAndFlowSteps) {
  Browsers b;
  Site site;
  b.Install();
  // An empty body is accepted as well as "{}".
  auto s = b.J("POST", "/browser/sessions", "");
  ASSERT_EQ(s["id"], "s1");
  const std::string at = "/browser/sessions/s1";
  // Returns the raw response, since some acts below are meant to be refused.
  auto act = [&](const std::string& json) { return b.Do("POST", at + "/act", json); };

  auto go = act(R"({"kind":"goto","url":")" + site.URL("/") + "\"}");
  ASSERT_EQ(go.status, 200) << go.body;
  EXPECT_EQ(e2e::ParseJson(go)["url"], site.URL("/"));
  EXPECT_EQ(e2e::ParseJson(go)["step"], "goto " + site.URL("/"));
  // Finds the input by role and accessible name: type="search" makes it a searchbox, and the label
  // names it. The inner quotes are escaped for JSON, not for C++.
  ASSERT_EQ(act(R"({"kind":"type","selector":"role=searchbox[name=\"Search\"]","text":"hi"})").status, 200);
  auto click = act(R"({"kind":"click","selector":"text=\"Save\""})");
  ASSERT_EQ(click.status, 200) << click.body;
  EXPECT_TRUE(e2e::ParseJson(click)["cursor"].is_object());
  // "Saved hi" can appear only if the typing reached the input and the click ran the button's
  // handler, so this one read checks both acts.
  EXPECT_EQ(b.J("GET", at + "/read")["text"].as_string().find("Saved hi") != std::string::npos, true);
  // A scroll carries its distance in the "ms" field; on the tape below, 100 and 50 come out as a
  // scroll of 150.
  EXPECT_EQ(act(R"({"kind":"scroll","ms":300})").status, 200);
  EXPECT_EQ(act(R"({"kind":"wait","ms":10})").status, 200);
  auto html = b.J("GET", at + "/read?kind=html");
  EXPECT_EQ(html["kind"], "html");
  // The source spells the doctype in lower case. The upper case shows that the read gives the
  // browser's serialized document, not the bytes the site sent.
  EXPECT_TRUE(base::HasPrefix(html["text"].as_string(), "<!DOCTYPE html>"));
  auto links = b.J("GET", at + "/read?kind=links");
  // One link per entry, as its text and its address; the relative /done has been resolved against
  // the site.
  EXPECT_EQ(links["text"], "Finish : " + site.URL("/done"));
  auto shot = b.Do("GET", at + "/shot");
  EXPECT_EQ(shot.status, 200);
  EXPECT_EQ(shot.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(shot.header.Get("Cache-Control"), "no-store");
  // A JPEG starts with these three bytes, so the body is checked as well as its declared type.
  EXPECT_EQ(shot.body.substr(0, 3), "\xFF\xD8\xFF");
  // An address that cannot be loaded gives 502, and the session's step keeps the failed act under
  // a "failed: " prefix. The session stays usable.
  auto failed = act(R"({"kind":"goto","url":"http://127.0.0.1:1/"})");
  expectErr(failed, 502, "browser_failed");
  EXPECT_EQ(b.J("GET", "/browser/sessions")["sessions"][0]["step"], "failed: goto http://127.0.0.1:1/");

  // The person takes the wheel: agents wait, reads go on.
  EXPECT_EQ(b.J("POST", at + "/hold", R"({"by":"human"})")["holder"], "human");
  // The hold stops acts with 409 but not reads. It must be handed back to the agent before the
  // tape, whose acts would otherwise be refused too.
  expectErr(act(R"({"kind":"goto","url":")" + site.URL("/") + "\"}"), 409, "human_holds");
  EXPECT_EQ(b.Do("GET", at + "/read").status, 200);
  EXPECT_EQ(b.J("POST", at + "/hold", R"({"by":"agent"})")["holder"], "agent");

  // A tape of typing, Backspace, a click and scrolls.
  ASSERT_EQ(act(R"({"kind":"goto","url":")" + site.URL("/") + "\"}").status, 200);
  // Taping begins after the goto, yet the tape's first step is a goto of "/": it records where the
  // page stood when taping was turned on.
  EXPECT_EQ(b.J("POST", at + "/tape", R"({"on":true})")["taping"], true);
  ASSERT_EQ(act(R"({"kind":"click","selector":"#q"})").status, 200);
  // The keys o, k, x and Backspace leave "ok" in the input, and the tape must hold that result as
  // one type step, not four presses.
  for (std::string key : {"o", "k", "x", "Backspace"}) {
    ASSERT_EQ(act(R"({"kind":"press","key":")" + key + "\"}").status, 200) << key;
  }
  ASSERT_EQ(act(R"({"kind":"click","selector":"#save"})").status, 200);
  ASSERT_EQ(act(R"({"kind":"scroll","ms":100})").status, 200);
  ASSERT_EQ(act(R"({"kind":"scroll","ms":50})").status, 200);
  ASSERT_EQ(act(R"({"kind":"click","selector":"text=Finish"})").status, 200);
  // Eight steps from eight acts is a coincidence: four presses become one type and two scrolls
  // become one, while the opening goto, the "see" after Save and the "url" after Finish are added.
  EXPECT_EQ(b.J("GET", at + "/tape")["steps"], 8);
  auto tape = b.J("POST", at + "/tape", R"({"on":false})");
  // Addresses are taped without the site's origin. The text the Save click brought up becomes a
  // "see" expectation, and the navigation by Finish becomes a "url" one. The order of keys counts,
  // since the marshalled text is compared whole.
  EXPECT_EQ(base::Marshal(tape["steps"]),
            R"([{"goto":"/"},{"click":{"css":"#q"}},{"type":{"into":{"role":"searchbox","name":"Search"},"text":"ok"}},)"
            R"({"click":{"css":"#save"}},{"see":"Saved ok"},{"scroll":150},{"click":{"css":"text=Finish"}},)"
            R"({"url":"/done"}])");

  // Flow steps by role, text and css; expectations met or timed out.
  auto step = [&](const std::string& json) { return b.Do("POST", at + "/step", R"({"step":)" + json + "}"); };
  ASSERT_EQ(step(R"({"goto":")" + site.URL("/") + "\"}").status, 200);
  ASSERT_EQ(step(R"({"type":{"into":{"css":"#q"},"text":"flow"}})").status, 200);
  ASSERT_EQ(step(R"({"click":{"role":"button","name":"Save"}})").status, 200);
  // The page shows "Saved flow", so a match on "saved FLOW" proves that letter case is ignored.
  auto seen = e2e::ParseJson(step(R"({"see":"saved FLOW"})"));
  EXPECT_EQ(seen["ok"], true);
  EXPECT_EQ(seen["waited"], true);
  ASSERT_EQ(step(R"({"click":{"text":"Finish"}})").status, 200);
  auto url = e2e::ParseJson(step(R"({"url":"/done"})"));
  EXPECT_EQ(url["ok"], true);
  EXPECT_EQ(url["session"]["url"], site.URL("/done"));
  // An expectation that is not met comes back as a result with ok false and a reason, unlike a
  // refused step, which carries an error code.
  auto never = e2e::ParseJson(step(R"({"see":"a line this page never shows"})"));
  EXPECT_EQ(never["ok"], false);
  EXPECT_EQ(never["reason"], "not_seen");
  // A password step is refused before the session is touched.
  const std::string step_before = b.J("GET", "/browser/sessions")["sessions"][0]["step"].as_string();
  expectErr(step(R"({"type":{"into":{"css":"#q"},"text":"pw"},"secret":true})"), 400, "bad_step");
  EXPECT_EQ(b.J("GET", "/browser/sessions")["sessions"][0]["step"], step_before);

  EXPECT_EQ(b.J("DELETE", at)["closed"], "s1");
  expectErr(b.Do("GET", at + "/read"), 404, "no_session");
}

// Follows one profile through its rules: created private, shared, used by one session at a time,
// then forgotten together with its folder.
TEST_F(BrowserE2E, ProfilesKeepTheirFolderUntilForgotten) {
  Browsers b;
  b.Install();
  auto p = b.J("POST", "/browser/profiles", R"({"name":"Work mail","kind":"work","color":"teal"})");
  // The id is derived from the name: "Work mail" becomes "work-mail", which is also the folder's
  // name.
  EXPECT_EQ(p["id"], "work-mail");
  // Differs from the first name only in letter case, and still counts as a duplicate.
  expectErr(b.Do("POST", "/browser/profiles", R"({"name":"work MAIL"})"), 409, "profile_exists");
  struct stat st{};
  ASSERT_EQ(::stat(base::Join(b.Root(), "profiles.json").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new profile is not shared, so a session may not use it until the PATCH below. The profile is
  // found by name in any letter case, and the session reports its id.
  expectErr(b.Do("POST", "/browser/sessions", R"({"profile":"Work Mail"})"), 403, "profile_not_shared");
  EXPECT_EQ(b.J("PATCH", "/browser/profiles/work-mail", R"({"shared":true})")["shared"], true);
  auto s = b.J("POST", "/browser/sessions", R"({"profile":"WORK MAIL"})");
  EXPECT_EQ(s["profile"], "work-mail");
  const std::string folder = base::Join(b.Root(), "profiles", "work-mail");
  EXPECT_TRUE(base::Exists(folder));
  // The profile is already open in the session above, and a second one on the same folder is
  // refused.
  expectErr(b.Do("POST", "/browser/sessions", R"({"profile":"work-mail"})"), 409, "profile_busy");
  // Forgetting closes the session, then deletes the folder.
  EXPECT_EQ(b.J("DELETE", "/browser/profiles/work-mail")["forgotten"], "work-mail");
  EXPECT_TRUE(b.J("GET", "/browser/sessions")["sessions"].empty());
  EXPECT_FALSE(base::Exists(folder));
  EXPECT_TRUE(b.J("GET", "/browser/profiles")["profiles"].empty());
}

// The Chromium processes a runner started: its process tree, by program.
std::vector<int> chromiumOf(int runner) {
  std::vector<int> out;
  // Walks down from the runner's pid, so it must be called while the runner is alive; tests
  // collect the pids before they signal it. The match is on the whole command line, so Chromium's
  // helper processes count as well.
  for (int pid : testutil::ProcessTree(runner)) {
    if (testutil::CommandLine(pid).find("chromium") != std::string::npos) out.push_back(pid);
  }
  return out;
}

// Three ways a wait can end early: refused up front, abandoned by its client, or cut off by the
// runner's stop.
TEST_F(BrowserE2E, AWaitIsBoundedAndEndsWithItsClientOrTheRunner) {
  Browsers b;
  ASSERT_NO_FATAL_FAILURE(b.InstallAndOpenFirst());
  const std::string act = "/browser/sessions/s1/act";

  // Longer than an act may last: refused with the bound, nothing marked.
  auto huge = b.Do("POST", act, R"({"kind":"wait","ms":1000000000})");
  expectErr(huge, 400, "bad_act");
  EXPECT_EQ(e2e::ParseJson(huge)["message"],
            "browser act refused: a wait of 1000000000 ms is longer than an act may last (at most 30000 ms)");
  EXPECT_EQ(b.J("GET", "/browser/sessions")["sessions"][0]["step"], "ready");

  // A client that leaves ends its pause.
  net::ClientRequest leaving;
  // Built by hand because Do allows 120 s, and this client has to give up after 500 ms in the
  // middle of the pause.
  leaving.method = "POST";
  leaving.url = b.runner->Base() + act;
  leaving.header.Set("Authorization", "Bearer " + std::string(kToken));
  leaving.body = R"({"kind":"wait","ms":30000})";
  leaving.timeout = 500ms;
  const auto left_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(net::Client().Do(Context::Background(), leaving));
  // The 10 s limit is well under the 30 s pause, so seeing "failed: wait" in time means the pause
  // was cut short and did not simply run out.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return b.J("GET", "/browser/sessions")["sessions"][0]["step"] == "failed: wait"; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - left_at, 10s);

  // A pause in flight ends when the runner stops: it exits at once, and
  // its browsers with it.
  const std::vector<int> browsers = chromiumOf(b.runner->child().Pid());
  ASSERT_FALSE(browsers.empty());
  // Declared before the thread that fills it, and read only after the join below, so the two
  // threads do not touch it at the same time.
  net::ClientResponse waited;
  std::jthread client([&] { waited = b.Do("POST", act, R"({"kind":"wait","ms":30000})"); });
  // Waits until the session is busy; a signal sent earlier could reach the runner before the pause
  // had begun and prove nothing.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return b.J("GET", "/browser/sessions")["sessions"][0]["status"] == "busy"; }, 10s));
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.runner->child().Signal(SIGTERM));
  auto st = b.runner->child().Wait();
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 0);
  // A runner that sat out the pause would need close to 30 s.
  EXPECT_LT(took, 8s) << "the runner waited for the pause";
  client.join();
  EXPECT_NE(waited.status, 200);
  EXPECT_TRUE(testutil::Eventually(
      [&] { return std::none_of(browsers.begin(), browsers.end(), testutil::Alive); }, 20s));
  EXPECT_FALSE(base::Exists(base::Join(b.Root(), "s1")));
}

TEST_F(BrowserE2E, APageThatOpensADialogIsReportedAtOnceWithItsText) {
  Browsers b;
  Site site;
  ASSERT_NO_FATAL_FAILURE(b.InstallAndOpenFirst());
  const std::string at = "/browser/sessions/s1";
  // Reads and shots answer with exactly this text, while a goto puts its own name and address in
  // front of it.
  const std::string dialog =
      "the page has a dialog open: alert \"Saved 3 items\" (the page waits for an answer; a goto to another "
      "address leaves it)";
  auto start = std::chrono::steady_clock::now();
  auto go = b.Do("POST", at + "/act", R"({"kind":"goto","url":")" + site.URL("/alert") + "\"}");
  expectErr(go, 409, "dialog_open");
  EXPECT_EQ(e2e::ParseJson(go)["message"], "goto " + site.URL("/alert") + ": " + dialog);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // Reads and shots answer at once, naming the dialog and its text.
  for (std::string path : {at + "/read", at + "/read?kind=html", at + "/shot"}) {
    start = std::chrono::steady_clock::now();
    auto r = b.Do("GET", path);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << path;
    expectErr(r, 409, "dialog_open");
    EXPECT_EQ(e2e::ParseJson(r)["message"], dialog) << path;
  }
  // A goto to another page leaves it, and the session reads again.
  ASSERT_EQ(b.Do("POST", at + "/act", R"({"kind":"goto","url":")" + site.URL("/done") + "\"}").status, 200);
  EXPECT_EQ(b.J("GET", at + "/read")["text"], "All done");
}

TEST_F(BrowserE2E, AGotoOpensOnlyWebAddresses) {
  Browsers b;
  Site site;
  ASSERT_NO_FATAL_FAILURE(b.InstallAndOpenFirst());
  const std::string act = "/browser/sessions/s1/act";
  // Puts the session on a known page first, so that the end of the test can show that none of the
  // refused addresses moved it.
  ASSERT_EQ(b.Do("POST", act, R"({"kind":"goto","url":")" + site.URL("/done") + "\"}").status, 200);
  // Besides plain foreign schemes, the list has view-source: wrapped around an otherwise accepted
  // http address, and a file address behind a leading space. The message must quote each one as it
  // was sent, space included.
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "chrome://settings", "view-source:" + site.URL("/done"),
                          "data:text/html,<p>hi</p>", "javascript:document.body.innerText", " file:///etc/passwd"}) {
    // Marshalled rather than pasted into a raw string, so that characters in the address are
    // escaped correctly.
    auto r = b.Do("POST", act, base::Marshal(Json::object({{"kind", "goto"}, {"url", url}})));
    expectErr(r, 400, "bad_act");
    EXPECT_EQ(e2e::ParseJson(r)["message"],
              "browser act refused: goto takes http and https addresses (and about:blank) "
              "only, not " +
                  base::Quote(url));
  }
  // The page stayed where it was.
  auto s = b.J("GET", "/browser/sessions")["sessions"][0];
  EXPECT_EQ(s["url"], site.URL("/done"));
  EXPECT_EQ(b.J("GET", "/browser/sessions/s1/read")["text"], "All done");
  ASSERT_EQ(b.Do("POST", act, R"({"kind":"goto","url":"about:blank"})").status, 200);
}

TEST_F(BrowserE2E, AKilledRunnersSessionFoldersGoAtTheNextStart) {
  Browsers b;
  ASSERT_NO_FATAL_FAILURE(b.InstallAndOpenFirst());
  ASSERT_EQ(b.J("POST", "/browser/sessions", R"({"device":"pixel-8"})")["id"], "s2");
  // Gives the next start something it must keep: clearing s1 and s2 may not touch the profiles.
  ASSERT_EQ(b.J("POST", "/browser/profiles", R"({"name":"Work mail"})")["id"], "work-mail");
  for (std::string id : {"s1", "s2"}) ASSERT_TRUE(base::Exists(base::Join(b.Root(), id))) << id;
  const std::vector<int> browsers = chromiumOf(b.runner->child().Pid());
  ASSERT_FALSE(browsers.empty());
  // SIGKILL cannot be caught, so the runner gets no chance to close sessions or delete folders.
  ASSERT_TRUE(b.runner->child().Signal(SIGKILL));
  ASSERT_TRUE(b.runner->child().Wait());
  // The browsers end with their pipe; their folders stay behind...
  EXPECT_TRUE(testutil::Eventually(
      [&] { return std::none_of(browsers.begin(), browsers.end(), testutil::Alive); }, 20s));
  for (std::string id : {"s1", "s2"}) EXPECT_TRUE(base::Exists(base::Join(b.Root(), id))) << id;
  // ... until the next runner starts on this home.
  b.Start();
  // Start returns after waiting for the runner to be healthy, and the folders are checked without
  // a retry: the clearing must be done by then.
  for (std::string id : {"s1", "s2"}) EXPECT_FALSE(base::Exists(base::Join(b.Root(), id))) << id;
  EXPECT_TRUE(base::Exists(base::Join(b.Root(), "profiles.json")));
  EXPECT_EQ(b.J("GET", "/browser/profiles")["profiles"].size(), 1u);
  auto s = b.J("POST", "/browser/sessions", "{}");
  // Numbering begins again with the new process, so s1 is free once the old folder is gone. No
  // second install is needed, as the browsers folder stayed in the home.
  EXPECT_EQ(s["id"], "s1");
  EXPECT_EQ(s["step"], "ready");
}

// The folder a browser running on `profile` keeps in the temporary folder,
// as the profile's socket link names it; "" when there is none.
std::string singletonFolder(const std::string& profile) {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. A missing
  // link gives -1, and the result is "". For a link to /tmp/x/SingletonSocket the result is
  // /tmp/x.
  const ssize_t n = ::readlink((profile + "/SingletonSocket").c_str(), buf, sizeof buf - 1);
  return n > 0 ? base::Dir(std::string(buf, static_cast<size_t>(n))) : std::string();
}

TEST_F(BrowserE2E, ARunnerKilledWithItsBrowsersLeavesNothingInTheTemporaryFolderOnceItStartsAgain) {
  Browsers b;
  b.Install();
  ASSERT_EQ(b.J("POST", "/browser/profiles", R"({"name":"Work mail"})")["id"], "work-mail");
  ASSERT_EQ(b.J("PATCH", "/browser/profiles/work-mail", R"({"shared":true})")["shared"], true);
  ASSERT_EQ(b.J("POST", "/browser/sessions", "{}")["id"], "s1");
  ASSERT_EQ(b.J("POST", "/browser/sessions", R"({"profile":"work-mail"})")["profile"], "work-mail");
  // Read while both browsers run: one on a throwaway folder, one on a profile that outlives its
  // session.
  const std::vector<std::string> left = {singletonFolder(base::Join(b.Root(), "s1")),
                                         singletonFolder(base::Join(b.Root(), "profiles", "work-mail"))};
  // Also catches a missing link: an empty folder name would turn the path into /SingletonSocket,
  // which does not exist.
  for (const auto& f : left) ASSERT_TRUE(base::Exists(f + "/SingletonSocket")) << f;
  // Runner and browsers are killed together. The runner is held first, so
  // that it cannot see its browsers go and clear after them.
  const std::vector<int> browsers = chromiumOf(b.runner->child().Pid());
  ASSERT_FALSE(browsers.empty());
  ASSERT_TRUE(b.runner->child().Signal(SIGSTOP));
  // The result is ignored, because a helper process may already have ended along with its parent.
  for (int pid : browsers) (void)::kill(pid, SIGKILL);
  // SIGKILL ends a stopped process too, so the runner never resumes between the two kills.
  ASSERT_TRUE(b.runner->child().Signal(SIGKILL));
  ASSERT_TRUE(b.runner->child().Wait());
  EXPECT_TRUE(testutil::Eventually(
      [&] { return std::none_of(browsers.begin(), browsers.end(), testutil::Alive); }, 20s));
  for (const auto& f : left) EXPECT_TRUE(base::Exists(f)) << "a killed browser cannot clean up: " << f;
  // The next runner clears what they left, and the profile opens again.
  b.Start();
  for (const auto& f : left) EXPECT_FALSE(base::Exists(f)) << f;
  // Reaching "ready" shows that the leftovers of the killed browser no longer keep the profile
  // from opening.
  EXPECT_EQ(b.J("POST", "/browser/sessions", R"({"profile":"work-mail"})")["step"], "ready");
}

TEST_F(BrowserE2E, AdoptsAChromiumThePersonRunsAndLeavesItRunning) {
  // A limit of one, which s1 uses up, so the adoption below takes place with the pool full.
  Browsers b({"QUORVEL_BROWSER_SESSIONS=1"});
  Site site;
  ASSERT_NO_FATAL_FAILURE(b.InstallAndOpenFirst());

  // The person's own Chromium, on a loopback port it picks.
  testutil::TempDir data;
  auto own = e2e::StartOwnChromium(data.path(), site.URL("/adopt-me"));
  ASSERT_FALSE(own.cdp.empty());
  const std::string port = own.port;
  const std::string cdp = own.cdp;

  // Same port, but an address outside the loopback range: refused for the host alone.
  expectErr(b.Do("POST", "/browser/sessions/adopt", R"({"cdp":"http://10.0.0.7:)" + port + "\"}"), 400,
            "not_loopback");
  // The browser is reachable, but "match" fits none of its pages, so the answer is 404 and the
  // message names the text that was looked for.
  auto none = b.Do("POST", "/browser/sessions/adopt", R"({"cdp":")" + cdp + R"(","match":"no-such-page"})");
  expectErr(none, 404, "no_page");
  EXPECT_NE(e2e::ParseJson(none)["message"].as_string().find("none matches \"no-such-page\""), std::string::npos);
  // A page that is still loading may not show its address yet.
  Json s;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        // The address is sent with a trailing slash, and the session must report it without one.
        // Do is used because J would record a failure for every early try.
        auto r = b.Do("POST", "/browser/sessions/adopt", R"({"cdp":")" + cdp + R"(/","match":"adopt-me"})");
        if (r.status != 200) return false;
        s = e2e::ParseJson(r);
        return true;
      },
      60s));
  // Adopted beside a full pool: not counted. (Each refused adoption used
  // a number, so the id is read back.)
  const std::string id = s["id"].as_string();
  EXPECT_NE(id, "s1");
  EXPECT_EQ(b.J("GET", "/browser/sessions")["sessions"].size(), 2u);
  EXPECT_EQ(s["adopted"], true);
  EXPECT_EQ(s["cdp"], cdp);
  EXPECT_EQ(s["label"], "desktop @ " + cdp);
  EXPECT_EQ(s["url"], site.URL("/adopt-me"));
  // The person's page may still be loading when it is adopted.
  EXPECT_TRUE(testutil::Eventually(
      [&] { return b.J("GET", "/browser/sessions/" + id + "/read")["text"] == "the person's own page"; }, 60s));
  auto shot = b.Do("GET", "/browser/sessions/" + id + "/shot");
  EXPECT_EQ(shot.status, 200);
  // The person's window has no device size to compare with, so it is enough that a real width is
  // reported.
  EXPECT_NE(shot.header.Get("X-Viewport-Width"), "0");
  EXPECT_EQ(b.J("DELETE", "/browser/sessions/" + id)["closed"], id);
  // Closing only disconnected: the person's browser runs on.
  auto still = own.child->TryWait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
  net::ClientRequest req;
  req.url = cdp + "/json/version";
  req.timeout = 30s;
  auto v = net::Client().Do(Context::Background(), req);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 200);
  // Closing the session left this browser running, so the test has to end it itself.
  own.Stop();
}

}  // namespace
}  // namespace qvl::e2e
