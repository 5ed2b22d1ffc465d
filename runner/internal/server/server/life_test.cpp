// The life doors over a real pulse and clone registry in a temporary home,
// and the night doors over a fake night shift.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/clones/clones.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/night/nightshift/state.hpp"
#include "runner/internal/pulse/pulse.hpp"

namespace qvl::server {
namespace {

using base::Json;
using Handler = void (Server::*)(net::ResponseWriter&, net::Request&);

struct Answer {
  int code = 0;
  Json body;
};

Answer call(Server& s, Handler h, std::string method, std::string target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> path = {}) {
  net::Request r(std::move(method), target);
  if (!body.empty()) r.SetBody(std::move(body));
  for (auto& [k, v] : path) r.SetPathValue(k, v);
  net::ResponseRecorder w;
  (s.*h)(w, r);
  return {w.Code(), base::Unmarshal(w.Body()).value_or(Json())};
}

TEST(LifeDoors, MissingServicesAnswerASentenceOnly) {
  auto srv = NewServer(Manager{.Root = "/nonexistent-root"}, "t", {}, nullptr, {});
  const std::string pulse = "pulse is off on this runner (QUORVEL_PULSE=off or no home directory)";
  const std::string clones = "clones are off on this runner (the pulse is off or there is no home directory)";
  const std::string night = "night shift is off on this machine";
  const std::vector<std::pair<Handler, std::string>> cases = {
      {&Server::handlePulseStatus, pulse},   {&Server::handlePulseTick, pulse},
      {&Server::handlePulseNow, pulse},      {&Server::handlePulseEnabled, pulse},
      {&Server::handlePulseVerdict, pulse},  {&Server::handlePulseUnmute, pulse},
      {&Server::handleClonesList, clones},   {&Server::handleClonesCreate, clones},
      {&Server::handleClonesRetire, clones}, {&Server::handleClonesEnabled, clones},
      {&Server::handleClonesTick, clones},   {&Server::handleClonesVerdict, clones},
      {&Server::handleNightStatus, night},   {&Server::handleNightShifts, night},
      {&Server::handleNightSeeds, night},    {&Server::handleNightPause, night},
      {&Server::handleNightSleep, night},    {&Server::handleNightTouch, night},
  };
  for (const auto& [h, sentence] : cases) {
    Answer a = call(*srv, h, "POST", "/x", "not json");
    EXPECT_EQ(a.code, 503) << sentence;
    EXPECT_EQ(base::Marshal(a.body), base::Marshal(Json::object({{"error", sentence}})));
  }
}

// A pulse with two open proposals (a note and a clone of "app") over a
// clone registry, both in a temporary home.
struct Life : ::testing::Test {
  testutil::TempDir home{"life-doors"};
  std::shared_ptr<clones::Registry> registry;
  std::shared_ptr<pulse::Service> assistant;
  std::unique_ptr<Server> srv;

  void SetUp() override {
    const base::Time now = base::Time::Now();
    pulse::State st;
    st.Proposals = {
        pulse::Proposal{.ID = "p-note", .At = now, .Kind = "note", .Text = "write it down"},
        pulse::Proposal{.ID = "p-clone", .At = now, .Kind = "clone", .Text = "watch app", .Ref = "app"},
    };
    ASSERT_TRUE(base::WriteFileAtomic(home.sub("pulse.json"), base::MarshalIndent(pulse::ToJSON(st)), 0600));
    registry = std::make_shared<clones::Registry>(
        Context::Background(), home.sub("clones.json"),
        [this](const clones::Clone& c) {
          pulse::Config cc;
          cc.StatePath = home.sub("pulse-" + c.ID + ".json");
          cc.FocusRepo = c.Repo;
          cc.DailyCeiling = 8;
          return std::make_shared<pulse::Service>(std::move(cc));
        },
        nullptr, nullptr);
    pulse::Config cfg;
    cfg.StatePath = home.sub("pulse.json");
    cfg.DailyCeiling = 24;
    cfg.CloneExists = [r = registry](std::string_view repo) { return r->HasRepo(repo); };
    cfg.OnCloneAccepted = [r = registry](std::string_view repo) -> Result<std::string> {
      auto c = r->Create("", "qor", repo, {}, "pulse");
      if (!c) return Fail(c.error());
      return c->Name;
    };
    assistant = std::make_shared<pulse::Service>(std::move(cfg));
    srv = NewServer(Manager{.Root = "/nonexistent-root"}, "t", {}, nullptr,
                    {WithPulse(assistant), WithClones(registry)});
  }
  Answer verdict(const std::string& id, const std::string& body) {
    return call(*srv, &Server::handlePulseVerdict, "POST", "/companion/pulse/proposals/" + id, body, {{"id", id}});
  }
};

TEST_F(Life, PulseVerdictsAndTheirErrors) {
  struct Case {
    std::string id;
    std::string body;
    int code;
    std::string error;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"p-note", "{", 400, "bad_request", "invalid JSON body"},
           {"p-note", R"({"verdict":7})", 400, "bad_request", "invalid JSON body"},
           {"p-note", R"({"verdict":"maybe"})", 400, "bad_verdict", "pulse: verdict must be done, later or mute"},
           {"p-none", R"({"verdict":"done"})", 404, "no_proposal", "pulse: no such proposal"},
       }) {
    Answer a = verdict(c.id, c.body);
    EXPECT_EQ(a.code, c.code) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
    EXPECT_EQ(a.body["message"], c.message) << c.body;
  }
  // A clone already watches "app": accepting the clone proposal is a
  // conflict and leaves the proposal without a verdict.
  ASSERT_TRUE(registry->Create("Watcher", "", "app", {}, "person"));
  Answer a = verdict("p-clone", R"({"verdict":"done"})");
  EXPECT_EQ(a.code, 409);
  EXPECT_EQ(a.body["error"], "clone_conflict");
  EXPECT_EQ(a.body["message"], "clones: a clone already watches that repository");
  for (const pulse::Proposal& p : assistant->GetStatus().Open) {
    if (p.ID == "p-clone") EXPECT_EQ(p.Verdict, "");
  }
  // A mute verdict mutes the kind; the unmute door lifts it.
  a = verdict("p-note", R"({"verdict":"mute"})");
  ASSERT_EQ(a.code, 200);
  EXPECT_EQ(a.body["proposal"]["verdict"], "mute");
  EXPECT_EQ(base::Marshal(a.body["status"]["muted"]), R"(["note"])");
  a = call(*srv, &Server::handlePulseUnmute, "DELETE", "/companion/pulse/muted/note", "", {{"kind", "note"}});
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body["muted"].size(), 0u);
  // The switch: a body that is not JSON is refused, a good one obeyed.
  EXPECT_EQ(call(*srv, &Server::handlePulseEnabled, "POST", "/", R"({"on":"yes"})").code, 400);
  a = call(*srv, &Server::handlePulseEnabled, "POST", "/", R"({"on":false})");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body["on"], false);
}

TEST_F(Life, CloneDoorsAndTheirErrors) {
  Answer a = call(*srv, &Server::handleClonesList, "GET", "/companion/clones");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body["clones"].size(), 0u);
  EXPECT_EQ(a.body["maxLive"], 8);
  // The clone proposal, accepted, gives birth to a clone of "app".
  a = verdict("p-clone", R"({"verdict":"done"})");
  ASSERT_EQ(a.code, 200) << base::Marshal(a.body);
  EXPECT_TRUE(registry->HasRepo("app"));

  struct Case {
    std::string body;
    int code;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"[]", 400, "bad_request"},
           {R"({"repo":"lib","kinds":"note"})", 400, "bad_request"},
           {R"({"name":"x"})", 400, "bad_clone"},
           {R"({"repo":"app"})", 409, "clone_conflict"},
           {R"({"repo":"lib","parent":"nobody"})", 400, "bad_clone"},
       }) {
    a = call(*srv, &Server::handleClonesCreate, "POST", "/companion/clones", c.body);
    EXPECT_EQ(a.code, c.code) << c.body << " " << base::Marshal(a.body);
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
  a = call(*srv, &Server::handleClonesCreate, "POST", "/companion/clones", R"({"name":"Lib","repo":"lib"})");
  ASSERT_EQ(a.code, 201) << base::Marshal(a.body);
  const std::string id = a.body["clone"]["id"].as_string();
  EXPECT_EQ(a.body["clones"].size(), 2u);

  // An unknown clone: 404 before the body is read.
  a = call(*srv, &Server::handleClonesVerdict, "POST", "/", "not json", {{"id", "nope"}, {"pid", "p"}});
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(a.body["message"], "clones: no such clone");
  a = call(*srv, &Server::handleClonesVerdict, "POST", "/", R"({"verdict":"done"})", {{"id", id}, {"pid", "p"}});
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(a.body["error"], "no_proposal");
  EXPECT_EQ(call(*srv, &Server::handleClonesEnabled, "POST", "/", "x", {{"id", id}}).code, 400);
  a = call(*srv, &Server::handleClonesEnabled, "POST", "/", R"({"on":false})", {{"id", id}});
  EXPECT_EQ(a.code, 200);
  a = call(*srv, &Server::handleClonesTick, "POST", "/", "", {{"id", id}});
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body["tick"]["outcome"], "off");
  // Retired, the clone has no pulse any more.
  EXPECT_EQ(call(*srv, &Server::handleClonesRetire, "DELETE", "/", "", {{"id", id}}).code, 200);
  a = call(*srv, &Server::handleClonesTick, "POST", "/", "", {{"id", id}});
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(a.body["error"], "no_clone");
  a = call(*srv, &Server::handleClonesRetire, "DELETE", "/", "", {{"id", "nope"}});
  EXPECT_EQ(a.code, 404);
}

TEST(LifeDoors, CloneProposalWithoutARegistryIsClonesOff) {
  testutil::TempDir home("life-noclones");
  pulse::State st;
  st.Proposals = {pulse::Proposal{.ID = "c", .At = base::Time::Now(), .Kind = "clone", .Text = "t", .Ref = "app"}};
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("pulse.json"), base::MarshalIndent(pulse::ToJSON(st)), 0600));
  pulse::Config cfg;
  cfg.StatePath = home.sub("pulse.json");
  auto srv = NewServer(Manager{.Root = "/nonexistent-root"}, "t", {}, nullptr,
                       {WithPulse(std::make_shared<pulse::Service>(std::move(cfg)))});
  Answer a = call(*srv, &Server::handlePulseVerdict, "POST", "/", R"({"verdict":"done"})", {{"id", "c"}});
  EXPECT_EQ(a.code, 503);
  EXPECT_EQ(a.body["error"], "clones_off");
}

// A night shift whose shared state is up or down.
struct FakeNight : NightShift {
  bool down = false;
  bool slept = false;
  std::vector<std::string> lines;
  std::vector<std::string> pushed;
  Result<> fail() { return Failf("redis: dial tcp 127.0.0.1:1: connection refused"); }
  Json Status(const Context&) override {
    Json j = Json::object();
    j["enabled"] = true;
    j["reason"] = down ? "redis: paused: connection refused" : "";
    return j;
  }
  Result<Json> Shifts(const Context&) override {
    if (down) return Fail(fail().error());
    return Json::array();
  }
  Result<> SeedLine(const Context&, const std::string& text) override {
    if (down) return fail();
    lines.push_back(text);
    return Ok();
  }
  Result<int> Seeds(const Context&, const std::vector<nightshift::Seed>& seeds) override {
    if (down) return Fail(fail().error());
    int n = 0;
    for (const auto& s : seeds) {
      if (base::TrimSpace(s.ID).empty() || base::TrimSpace(s.Goal).empty()) continue;
      pushed.push_back(s.ID);
      ++n;
    }
    return n;
  }
  Result<> Pause(const Context&, bool) override { return down ? fail() : Ok(); }
  Result<> SleepNow(const Context&) override {
    if (down) return fail();
    slept = true;
    return Ok();
  }
  void Touch() override { slept = false; }
  std::string Life() override { return slept ? "asleep" : "drowsy"; }
};

TEST(LifeDoors, NightDoorsOverAFake) {
  auto night = std::make_shared<FakeNight>();
  auto srv = NewServer(Manager{.Root = "/nonexistent-root"}, "t", {}, nullptr, {WithNight(night)});
  struct Case {
    std::string body;
    bool down;
    int code;
    std::string key;  // "queued", or the error code
    Json want;
  };
  for (const Case& c : std::vector<Case>{
           {"nope", false, 400, "error", "bad_request"},
           {R"({"text":"  ","seeds":[]})", false, 400, "error", "bad_request"},
           {R"({"seeds":[{"id":7}]})", false, 400, "error", "bad_request"},
           {R"({"text":"tidy the docs","seeds":[{"id":"a","goal":"g"},{"id":"b"}]})", false, 200, "queued", 2},
           {R"({"seeds":[{"id":"c","goal":"g"}]})", false, 200, "queued", 1},
           {R"({"text":"x"})", true, 502, "error", "night_redis"},
       }) {
    night->down = c.down;
    Answer a = call(*srv, &Server::handleNightSeeds, "POST", "/companion/night/seeds", c.body);
    EXPECT_EQ(a.code, c.code) << c.body;
    EXPECT_EQ(a.body[c.key], c.want) << c.body << " " << base::Marshal(a.body);
  }
  night->down = false;
  EXPECT_EQ(call(*srv, &Server::handleNightSeeds, "POST", "/", R"({"text":" "})").body["message"],
            "text or seeds is required");
  EXPECT_EQ(night->lines, std::vector<std::string>{"tidy the docs"});
  EXPECT_EQ(night->pushed, (std::vector<std::string>{"a", "c"}));

  Answer a = call(*srv, &Server::handleNightPause, "POST", "/", R"({"on":true})");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body["paused"], true);
  a = call(*srv, &Server::handleNightSleep, "POST", "/");
  EXPECT_EQ(a.body["state"], "asleep");
  a = call(*srv, &Server::handleNightTouch, "POST", "/");
  EXPECT_EQ(a.body["state"], "drowsy");

  // Redis down: status and touch still answer, the rest 502.
  night->down = true;
  a = call(*srv, &Server::handleNightStatus, "GET", "/");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body["reason"].as_string().rfind("redis: ", 0), 0u);
  EXPECT_EQ(call(*srv, &Server::handleNightTouch, "POST", "/").code, 200);
  for (Handler h : {&Server::handleNightShifts, &Server::handleNightSleep}) {
    a = call(*srv, h, "POST", "/");
    EXPECT_EQ(a.code, 502);
    EXPECT_EQ(a.body["error"], "night_redis");
  }
  a = call(*srv, &Server::handleNightPause, "POST", "/", R"({"on":false})");
  EXPECT_EQ(a.code, 502);
}

}  // namespace
}  // namespace qvl::server
