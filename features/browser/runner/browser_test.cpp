// The browser routes behind the runner's guard, over a pool whose engine is
// played in memory (the real Chromium is driven in tests/browser_test.cpp).
#include "features/browser/runner/browser.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/browserpool/profiles.hpp"
#include "runner/internal/features/featurehost/test_support.hpp"

namespace qvl::features::browser {
namespace {

using base::Json;
using namespace featurehost::test_support;
using namespace std::chrono_literals;

class Engine : public browserpool::Driver, public browserpool::Installer {
 public:
  std::mutex mu;
  bool ready = true;
  bool install_fails = false;
  std::map<std::string, std::string> urls;
  std::map<std::string, std::string> texts;
  std::vector<browserpool::Act> acts;

  Result<browserpool::ActResult> Act(const Context&, const std::string& id, const browserpool::Act& a) override {
    std::lock_guard lock(mu);
    acts.push_back(a);
    if (a.Kind == "goto") urls[id] = a.URL;
    return browserpool::ActResult{urls[id], std::nullopt};
  }
  std::string CDP(const std::string& id) override { return "http://127.0.0.1:9/" + id; }
  Result<> Close(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    urls.erase(id);
    return Ok();
  }
  Result<> Open(const Context&, const std::string& id, const browserpool::Options&) override {
    std::lock_guard lock(mu);
    urls[id] = "about:blank";
    return Ok();
  }
  Result<std::string> Read(const Context&, const std::string& id, const browserpool::ReadKind& kind) override {
    std::lock_guard lock(mu);
    return kind + ":" + texts[urls[id]];
  }
  bool Ready() override { return ready; }
  Result<browserpool::Shot> Shot(const Context&, const std::string&) override {
    return browserpool::Shot{.Data = "\xFF\xD8jpeg", .MIME = "image/jpeg", .Width = 393, .Height = 852, .TakenAt = {}};
  }
  std::string URL(const std::string& id) override {
    std::lock_guard lock(mu);
    return urls.contains(id) ? urls[id] : "";
  }
  Result<> Install() override {
    if (install_fails) return Failf("Chromium is not on this machine");
    ready = true;
    return Ok();
  }
  browserpool::Install Status() override { return {.Present = ready, .Path = "/b", .About = "a"}; }
};

struct Routes {
  TempDir dir;
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::shared_ptr<browserpool::Pool> pool;
  std::unique_ptr<Runner> runner;

  explicit Routes(bool with_pool = true, bool with_store = true, int max = 10) {
    featurehost::Options opts;
    if (with_pool) {
      const std::string root = dir.path();
      pool = std::make_shared<browserpool::Pool>(browserpool::PoolConfig{
          .driver = engine,
          .max = max,
          .profile = [root](std::string_view id) { return base::Join(root, id); },
          .profiles = with_store ? std::make_shared<browserpool::Profiles>(root) : nullptr,
          .now = nullptr,
          .settle = 1ms});
      opts.Ports.Set(kBrowserPort, pool);
    }
    runner = std::make_unique<Runner>(std::move(opts));
  }

  net::ResponseRecorder Call(const std::string& method, const std::string& target, std::string body = "") {
    net::Request r(method, target);
    r.Header().Set("Authorization", Bearer());
    r.SetBody(std::move(body));
    net::ResponseRecorder w;
    runner->mux.ServeHTTP(w, r);
    return w;
  }
};

void expectErr(const net::ResponseRecorder& w, int status, std::string_view code, std::string_view message = {}) {
  EXPECT_EQ(w.Code(), status) << w.Body();
  auto j = base::Unmarshal(w.Body());
  ASSERT_TRUE(j) << w.Body();
  EXPECT_EQ((*j)["error"], std::string(code)) << w.Body();
  if (!message.empty()) {
    EXPECT_EQ((*j)["message"], std::string(message));
  }
}

TEST(BrowserRoutes, TheRouteTableIsWhatIsServed) {
  EXPECT_EQ(runnerkit::testing::ServedBy(New(nullptr)), runnerkit::testing::Listed(RouteTable()));
}

TEST(BrowserRoutes, WithoutAPoolEveryRouteIsUnavailable) {
  Routes r(false);
  for (const auto& route : RouteTable()) {
    const std::string path = base::ReplaceAll(route.pattern, "{id}", "s1");
    const std::string method = base::Split(route.methods, " ")[0];
    expectErr(r.Call(method, path, "{}"), 503, "browsers_unavailable", "browser sessions are not enabled on this runner");
  }
  Routes bare(true, false);
  expectErr(bare.Call("GET", "/browser/profiles"), 503, "profiles_unavailable");
  expectErr(bare.Call("POST", "/browser/profiles/x/signin", "{}"), 503, "profiles_unavailable");
  // The guard refuses methods a pattern does not take.
  EXPECT_EQ(bare.Call("DELETE", "/browser/sessions/adopt").Code(), 405);
}

TEST(BrowserRoutes, OpeningListsLimitsAndMissingBrowsers) {
  Routes r(true, true, 2);
  auto listed = Body(r.Call("GET", "/browser/sessions"));
  EXPECT_EQ(base::Marshal(listed),
            R"({"browsersMissing":false,"install":{"present":true,"path":"/b","about":"a"},"max":2,"sessions":[]})");
  auto opened = r.Call("POST", "/browser/sessions", "");
  ASSERT_EQ(opened.Code(), 200) << opened.Body();
  EXPECT_EQ(Body(opened)["id"], "s1");
  EXPECT_EQ(Body(opened)["device"], "desktop");
  expectErr(r.Call("POST", "/browser/sessions", "{nope"), 400, "bad_request", "body must be JSON");
  expectErr(r.Call("POST", "/browser/sessions", R"({"device":"toaster"})"), 502, "browser_failed",
            "unknown device preset \"toaster\"");
  EXPECT_EQ(r.Call("POST", "/browser/sessions", R"({"device":"iphone-15"})").Code(), 200);
  auto full = r.Call("POST", "/browser/sessions", "{}");
  expectErr(full, 409, "pool_full", "browser pool is full: 2 of 2 in use");
  EXPECT_EQ(Body(full)["max"], 2);
  EXPECT_EQ(Body(full)["inUse"], 2);
  EXPECT_EQ(Body(r.Call("GET", "/browser/sessions"))["sessions"].size(), 2u);

  r.engine->ready = false;
  auto missing = r.Call("POST", "/browser/sessions", "{}");
  EXPECT_EQ(missing.Code(), 200);
  EXPECT_EQ(Body(missing)["browsersMissing"], true);
  EXPECT_EQ(Body(r.Call("GET", "/browser/sessions"))["browsersMissing"], true);
  // Installing asks first, then installs; once there it says so at once.
  auto ask = Body(r.Call("POST", "/browser/install", "{}"));
  EXPECT_EQ(ask["installed"], false);
  EXPECT_EQ(ask["consequence"], "Records this machine's Chromium in /b. Nothing is downloaded, and nothing is "
                                "recorded until you confirm.");
  EXPECT_FALSE(r.engine->ready);
  r.engine->install_fails = true;
  expectErr(r.Call("POST", "/browser/install", R"({"confirm":true})"), 502, "install_failed");
  r.engine->install_fails = false;
  auto done = Body(r.Call("POST", "/browser/install", R"({"confirm":true})"));
  EXPECT_EQ(done["installed"], true);
  EXPECT_EQ(done["install"]["present"], true);
  EXPECT_FALSE(done.contains("consequence"));
  EXPECT_EQ(Body(r.Call("POST", "/browser/install", "not json"))["installed"], true);
}

TEST(BrowserRoutes, SessionRoutesMapThePoolsErrors) {
  Routes r;
  ASSERT_EQ(r.Call("POST", "/browser/sessions", "{}").Code(), 200);
  r.engine->texts["http://x/"] = "WELCOME BACK";
  auto act = r.Call("POST", "/browser/sessions/s1/act", R"({"kind":"goto","url":"http://x/"})");
  ASSERT_EQ(act.Code(), 200) << act.Body();
  EXPECT_EQ(Body(act)["url"], "http://x/");
  EXPECT_EQ(Body(act)["step"], "goto http://x/");
  expectErr(r.Call("POST", "/browser/sessions/s1/act", ""), 400, "bad_request", "body must be JSON");
  expectErr(r.Call("GET", "/browser/sessions/s99/read"), 404, "no_session", "no such browser session");
  EXPECT_EQ(base::Marshal(Body(r.Call("GET", "/browser/sessions/s1/read?kind=pdf"))),
            R"({"kind":"text","text":"text:WELCOME BACK"})");
  EXPECT_EQ(Body(r.Call("GET", "/browser/sessions/s1/read?kind=links"))["kind"], "links");
  auto shot = r.Call("GET", "/browser/sessions/s1/shot");
  EXPECT_EQ(shot.Code(), 200);
  EXPECT_EQ(shot.Body(), "\xFF\xD8jpeg");
  EXPECT_EQ(shot.SentHeader().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(shot.SentHeader().Get("Cache-Control"), "no-store");
  EXPECT_EQ(shot.SentHeader().Get("X-Viewport-Width"), "393");
  EXPECT_EQ(shot.SentHeader().Get("X-Viewport-Height"), "852");
  EXPECT_EQ(Body(r.Call("GET", "/browser/sessions/s1/cdp"))["cdp"], "http://127.0.0.1:9/s1");

  EXPECT_EQ(Body(r.Call("POST", "/browser/sessions/s1/hold", R"({"by":"human"})"))["holder"], "human");
  expectErr(r.Call("POST", "/browser/sessions/s1/act", R"({"kind":"scroll"})"), 409, "human_holds");
  EXPECT_EQ(r.Call("POST", "/browser/sessions/s1/act", R"({"kind":"scroll","by":"human"})").Code(), 200);
  expectErr(r.Call("POST", "/browser/sessions/s1/hold", ""), 400, "bad_request");
  EXPECT_EQ(Body(r.Call("POST", "/browser/sessions/s1/hold", R"({})"))["holder"], "agent");

  expectErr(r.Call("POST", "/browser/sessions/adopt", ""), 400, "bad_request",
            "body must be JSON: {cdp, label, kind, agent, match}");
  expectErr(r.Call("POST", "/browser/sessions/adopt", R"({"cdp":"http://10.1.2.3:9222"})"), 400, "not_loopback");

  EXPECT_EQ(Body(r.Call("GET", "/browser/sessions/s1/tape"))["steps"], -1);
  expectErr(r.Call("POST", "/browser/sessions/s1/tape", ""), 400, "bad_request", R"(body must be JSON: {"on": true|false})");
  EXPECT_EQ(Body(r.Call("POST", "/browser/sessions/s1/tape", R"({"on":true})"))["taping"], true);
  EXPECT_EQ(Body(r.Call("GET", "/browser/sessions/s1/tape"))["steps"], 1);
  EXPECT_EQ(base::Marshal(Body(r.Call("POST", "/browser/sessions/s1/tape", R"({"on":false})"))),
            R"({"steps":[{"goto":"/"}]})");

  EXPECT_EQ(base::Marshal(Body(r.Call("DELETE", "/browser/sessions/s1"))), R"({"closed":"s1"})");
  expectErr(r.Call("DELETE", "/browser/sessions/s1"), 404, "no_session");
}

TEST(BrowserRoutes, ProfilesAddShareSignInAndForget) {
  Routes r;
  expectErr(r.Call("POST", "/browser/profiles", R"({"name":"Fam","kind":"family"})"), 502, "browser_failed",
            "unknown profile kind \"family\" (personal, work or test)");
  auto added = r.Call("POST", "/browser/profiles", R"({"name":"Work mail","kind":"work"})");
  ASSERT_EQ(added.Code(), 200) << added.Body();
  EXPECT_EQ(Body(added)["id"], "work-mail");
  EXPECT_FALSE(Body(added).contains("signedInAt"));
  expectErr(r.Call("POST", "/browser/profiles", R"({"name":"WORK MAIL"})"), 409, "profile_exists");
  expectErr(r.Call("POST", "/browser/profiles", ""), 400, "bad_request", "body must be JSON");
  EXPECT_EQ(Body(r.Call("GET", "/browser/profiles"))["profiles"].size(), 1u);

  expectErr(r.Call("POST", "/browser/sessions", R"({"profile":"work-mail"})"), 403, "profile_not_shared");
  auto signin = r.Call("POST", "/browser/profiles/work-mail/signin", R"({"url":"http://mail/"})");
  ASSERT_EQ(signin.Code(), 200) << signin.Body();
  EXPECT_EQ(Body(signin)["holder"], "human");
  EXPECT_EQ(Body(signin)["url"], "http://mail/");
  expectErr(r.Call("POST", "/browser/profiles/work-mail/signin", "{}"), 409, "profile_busy");
  expectErr(r.Call("POST", "/browser/profiles/nope/signin", "{}"), 404, "no_profile");

  auto shared = r.Call("PATCH", "/browser/profiles/work-mail", R"({"shared":true,"color":" red "})");
  ASSERT_EQ(shared.Code(), 200);
  EXPECT_EQ(Body(shared)["shared"], true);
  EXPECT_EQ(Body(shared)["color"], "red");
  expectErr(r.Call("PATCH", "/browser/profiles/Work%20mail", R"({"shared":true})"), 404, "no_profile");

  // Forgetting closes the profile's sessions first.
  ASSERT_TRUE(base::MkdirAll(r.dir.path() + "/profiles/work-mail", 0700));
  EXPECT_EQ(base::Marshal(Body(r.Call("DELETE", "/browser/profiles/work-mail"))), R"({"forgotten":"work-mail"})");
  EXPECT_TRUE(r.pool->List().empty());
  EXPECT_FALSE(base::Exists(r.dir.path() + "/profiles/work-mail"));
  expectErr(r.Call("DELETE", "/browser/profiles/work-mail"), 404, "no_profile");
}

TEST(BrowserRoutes, FlowSteps) {
  Routes r;
  ASSERT_EQ(r.Call("POST", "/browser/sessions", "{}").Code(), 200);
  const std::string flows = R"(body must be JSON: {"step": {...}} in the qa/flows shape)";
  expectErr(r.Call("POST", "/browser/sessions/s1/step", ""), 400, "bad_request", flows);
  expectErr(r.Call("POST", "/browser/sessions/s1/step", R"({"step":3})"), 400, "bad_request", flows);
  expectErr(r.Call("POST", "/browser/sessions/s1/step", "{\"step\":{}}" + std::string(70000, ' ')), 400,
            "bad_request", flows);
  struct Case {
    std::string step;
    std::string message;
  };
  const std::vector<Case> bad = {
      {R"({"goto":"example.com"})", "goto needs an http:// or https:// address"},
      {R"({"goto":"HTTP://example.com"})", "goto needs an http:// or https:// address"},
      {R"({"click":{"role":"button"}})", "click needs a target with a role and name, a text or a css"},
      {R"({"type":{"into":{"css":"#pw"},"text":"hunter2"},"secret":true})",
       "a password step is typed by the person, never by the door"},
      {R"({"type":{"text":"x"},"secret":true})", "type needs a field to type into"},
      {R"({"scroll":0})", "a flow step has one of goto, click, type, press, scroll, see, url"},
      {R"({})", "a flow step has one of goto, click, type, press, scroll, see, url"},
  };
  for (const auto& c : bad) {
    expectErr(r.Call("POST", "/browser/sessions/s1/step", R"({"step":)" + c.step + "}"), 400, "bad_step", c.message);
  }
  // The password step touched nothing.
  EXPECT_TRUE(r.engine->acts.empty());
  // Also not on a session that does not exist.
  expectErr(r.Call("POST", "/browser/sessions/s9/step", R"({"step":{"type":{"into":{"css":"#pw"}},"secret":true}})"),
            400, "bad_step");

  r.engine->texts["http://x/"] = "WELCOME BACK";
  auto go = r.Call("POST", "/browser/sessions/s1/step", R"({"step":{"goto":"http://x/","see":"nothing"}})");
  ASSERT_EQ(go.Code(), 200) << go.Body();
  EXPECT_EQ(Body(go)["ok"], true);
  EXPECT_FALSE(Body(go).contains("waited"));
  auto click = r.Call("POST", "/browser/sessions/s1/step", R"({"step":{"click":{"role":"button","name":"Sa\"ve"}}})");
  ASSERT_EQ(click.Code(), 200);
  EXPECT_EQ(r.engine->acts.back().Selector, R"(role=button[name="Sa\"ve"])");
  ASSERT_EQ(r.Call("POST", "/browser/sessions/s1/step", R"({"step":{"scroll":-300}})").Code(), 200);
  EXPECT_EQ(r.engine->acts.back().MS, -300);
  auto seen = Body(r.Call("POST", "/browser/sessions/s1/step", R"({"step":{"see":"Welcome"}})"));
  EXPECT_EQ(seen["ok"], true);
  EXPECT_EQ(seen["waited"], true);
  auto url = Body(r.Call("POST", "/browser/sessions/s1/step", R"({"step":{"url":"//x"}})"));
  EXPECT_EQ(url["ok"], true);
  expectErr(r.Call("POST", "/browser/sessions/s9/step", R"({"step":{"see":"x"}})"), 404, "no_session");
  expectErr(r.Call("POST", "/browser/sessions/s9/step", R"({"step":{"press":"Enter"}})"), 404, "no_session");
  // A held session refuses acts but still answers expectations.
  ASSERT_EQ(r.Call("POST", "/browser/sessions/s1/hold", R"({"by":"human"})").Code(), 200);
  expectErr(r.Call("POST", "/browser/sessions/s1/step", R"({"step":{"press":"Enter"}})"), 409, "human_holds");
  EXPECT_EQ(Body(r.Call("POST", "/browser/sessions/s1/step", R"({"step":{"url":"x"}})"))["ok"], true);
}

TEST(BrowserRoutes, SelectorsOfFlowTargets) {
  EXPECT_EQ(SelectorOf("button", "Save", "", ""), R"(role=button[name="Save"])");
  EXPECT_EQ(SelectorOf("", "Save", "ignored", "#x"), R"(text="Save")");
  EXPECT_EQ(SelectorOf("button", "", "a<b>&\u2028", ""), R"(text="a\u003cb\u003e\u0026\u2028")");
  EXPECT_EQ(SelectorOf("button", "", "", "#x"), "#x");
  EXPECT_EQ(SelectorOf("", "", "", ""), "");
}

}  // namespace
}  // namespace qvl::features::browser
