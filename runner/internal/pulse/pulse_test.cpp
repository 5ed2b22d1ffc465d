#include "runner/internal/pulse/pulse.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/models/localai/runtime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::pulse {
namespace {

using namespace std::chrono_literals;

base::Time at(int64_t unix) { return base::Time::FromUnix(unix).UTC(); }

void gitIn(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> full{"-c", "user.name=t", "-c", "user.email=t@example.com"};
  full.insert(full.end(), args.begin(), args.end());
  auto r = gitrun::gitOut(Context::Background(), dir, 30s, full);
  ASSERT_TRUE(r) << r.error->Message();
}

void makeRepo(const std::string& dir) {
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  ASSERT_TRUE(gitrun::gitInitMain(Context::Background(), dir, 30s));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, "a.txt"), "a\n"));
  gitIn(dir, {"add", "a.txt"});
  gitIn(dir, {"commit", "-q", "-m", "first|second part"});
}

TEST(PulseText, HumanAgeAndOneLine) {
  struct Age {
    base::Duration d;
    std::string want;
  };
  for (const Age& c : {Age{-5s, "under a minute"}, Age{59s, "under a minute"}, Age{60s, "1 min"}, Age{1h, "1 h"},
                       Age{47h + 59min, "47 h"}, Age{48h, "2 days"}, Age{24h * 9 + 5h, "9 days"}}) {
    EXPECT_EQ(humanAge(c.d), c.want);
  }
  struct Line {
    std::string in;
    size_t max;
    std::string want;
  };
  for (const Line& c : {Line{"a\n\t b  ", 10, "a b"}, Line{"abcdefghijk", 10, "abcdefghi…"},
                        // 9 bytes would split the "é": the cut backs off to 8.
                        Line{"abcdefghéx", 10, "abcdefgh…"}, Line{"", 3, ""}, Line{"abc", 0, ""}}) {
    EXPECT_EQ(oneLine(c.in, c.max), c.want) << c.in;
  }
  EXPECT_EQ(plain(" a \u2014 b\u2013c -- d "), "a, b, c, d");
}

TEST(PulseProposals, ReadsTheAgreedReplyAndDropsTheRest) {
  struct Case {
    std::string name;
    std::string reply;
    std::vector<std::string> muted, allowed;
    std::vector<std::string> kinds;  // of the kept proposals
    bool fails = false;
  };
  const std::string four =
      R"({"proposals":[{"kind":"commit","text":"a","ref":"x"},{"kind":"push","text":"b"},)"
      R"({"kind":"note","text":"c"},{"kind":"todo","text":"d"}]})";
  for (const Case& c : {
           Case{"prose around", R"(Here: {"proposals":[{"kind":" Commit ","text":"t"}]} bye)", {}, {}, {"commit"}},
           Case{"reversed braces", "} {", {}, {}, {}, true},
           Case{"no braces", "nothing", {}, {}, {}, true},
           Case{"broken json", R"({"proposals":[}")", {}, {}, {}, true},
           Case{"wrong type fails the reply", R"({"proposals":[{"kind":"note","text":7}]})", {}, {}, {}, true},
           Case{"no proposals key", R"({"other":1})", {}, {}, {}},
           Case{"four give three", four, {}, {}, {"commit", "push", "note"}},
           Case{"muted push", four, {"push"}, {}, {"commit", "note", "todo"}},
           Case{"only note allowed", four, {}, {"note"}, {"note"}},
           Case{"clone and unknown dropped",
                R"({"proposals":[{"kind":"clone","text":"a"},{"kind":"dance","text":"b"},{"kind":"rest","text":"c"}]})",
                {}, {}, {"rest"}},
           Case{"blank text dropped", R"({"PROPOSALS":[{"KIND":"note","Text":"   "}]})", {}, {}, {}},
       }) {
    auto got = ParseProposals(c.reply, c.muted, c.allowed);
    if (c.fails) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Is(got.error(), ErrNotAgreedJSON)) << c.name;
      EXPECT_EQ(got.error().Message(), "pulse: model reply is not the agreed JSON");
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    std::vector<std::string> kinds;
    for (const auto& p : *got) kinds.push_back(p.Kind);
    EXPECT_EQ(kinds, c.kinds) << c.name;
  }
  auto got = ParseProposals(R"({"proposals":[{"kind":"note","text":"Write it down \u2014 now!!","why":"a--b"}]})", {}, {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Text, "Write it down, now");
  const std::string long_text(200, 'x');
  got = ParseProposals(R"({"proposals":[{"kind":"note","text":")" + long_text + R"("}]})", {}, {});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].Text, std::string(139, 'x') + "…");

  Proposal a{.ID = {}, .At = at(1'800'000'000), .Kind = "note", .Text = "t", .Why = "w1", .Ref = "r", .Model = "m1"};
  Proposal b = a;
  b.Why = "w2";
  b.Model = "m2";
  EXPECT_EQ(proposalID(a), proposalID(b));
  EXPECT_EQ(proposalID(a).size(), 12u);
  b.Text = "u";
  EXPECT_NE(proposalID(a), proposalID(b));
  EXPECT_EQ(SystemPrompt().size(), 703u);
}

// The material may go to a model on another machine: what commit subjects
// and work-log lines carry of credentials is masked on the way.
TEST(PulseProposals, TheRequestCarriesTheMaterialMasked) {
  const std::string token = "ghp_0123456789abcdefABCDEFGH";
  Material m;
  m.Now = base::Time::Now();
  m.Since = m.Now.Add(-1h);
  m.Repos.push_back(RepoFact{.Name = "app", .Branch = "main", .Dirty = 1, .LastCommit = "use " + token + " for ci"});
  worklog::Entry e;
  e.At = m.Now;
  e.Kind = "typed";
  e.Title = "export API_KEY=sk-ant-abcdefghijklmnop";
  m.Worklog.push_back(e);
  ASSERT_NE(RenderMaterial(m).find(token), std::string::npos);
  const localai::ChatRequest req = ProposeRequest("m", m);
  ASSERT_EQ(req.Messages.size(), 2u);
  const std::string& sent = req.Messages[1].Content;
  EXPECT_EQ(sent.find(token), std::string::npos) << sent;
  EXPECT_EQ(sent.find("sk-ant-abcdefghijklmnop"), std::string::npos) << sent;
  EXPECT_NE(sent.find("- app on main"), std::string::npos) << sent;
  EXPECT_NE(sent.find(secretmask::kMarker), std::string::npos) << sent;
}

TEST(PulseMaterial, LooksAtRealRepositoriesOnly) {
  testutil::TempDir root("pulse-root");
  makeRepo(root.sub("app"));
  ASSERT_TRUE(base::WriteFileAtomic(root.sub("app/b.txt"), "new\n"));
  // A child that is no repository but holds worktrees.
  makeRepo(root.sub("tool/.worktrees/fix"));
  makeRepo(root.sub("tool/.worktrees/.hidden"));
  // A hidden child is never looked at.
  makeRepo(root.sub(".secret"));
  // A commit dated in the future.
  makeRepo(root.sub("future"));
  ASSERT_TRUE(base::WriteFileAtomic(root.sub("future/c.txt"), "c\n"));
  gitIn(root.sub("future"), {"add", "c.txt"});
  {
    testutil::ScopedEnv env("GIT_COMMITTER_DATE", "2099-01-01T00:00:00Z");
    env.Set("GIT_AUTHOR_DATE", "2099-01-01T00:00:00Z");
    gitIn(root.sub("future"), {"commit", "-q", "-m", "later"});
  }
  ASSERT_TRUE(base::WriteFileAtomic(root.sub("future/d.txt"), "d\n"));

  // A linked .worktrees that leads out of the root is not followed.
  testutil::TempDir outside("pulse-outside");
  makeRepo(outside.sub("elsewhere"));
  ASSERT_TRUE(base::MkdirAll(root.sub("linked"), 0755));
  ASSERT_EQ(::symlink(outside.path().c_str(), root.sub("linked/.worktrees").c_str()), 0);

  const auto dirs = repoDirs({root.path(), root.path()});
  EXPECT_EQ(dirs, (std::vector<std::string>{root.sub("app"), root.sub("future"), root.sub("tool/.worktrees/.hidden"),
                                            root.sub("tool/.worktrees/fix")}));

  const base::Time now = base::Time::Now();
  Material m = GatherMaterial(Context::Background(), {root.path()}, {}, now.Add(-24h), now);
  ASSERT_EQ(m.Repos.size(), 4u);
  EXPECT_EQ(m.Repos[0].Name, "app");
  EXPECT_EQ(m.Repos[0].Branch, "main");
  EXPECT_EQ(m.Repos[0].Dirty, 1);
  EXPECT_TRUE(m.Repos[0].NoUpstream);
  EXPECT_EQ(m.Repos[0].LastCommit, "first|second part");
  EXPECT_EQ(m.Repos[1].LastAge, base::Duration::zero());
  EXPECT_EQ(m.Repos[3].Name, "tool/fix");
  EXPECT_FALSE(m.Empty());
  const std::string text = RenderMaterial(m);
  EXPECT_NE(text.find("Since last look: 24 h\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- app on main: 1 uncommitted path(s), 0 commit(s) not pushed (no upstream); last commit "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("- future on main: 1 uncommitted path(s), 0 commit(s) not pushed (no upstream); last commit "
                      "under a minute ago: \"later\""),
            std::string::npos)
      << text;
  // Clean worktrees are not listed and do not count.
  EXPECT_EQ(text.find("tool/fix"), std::string::npos);
  Material clean = m;
  clean.Repos.erase(clean.Repos.begin(), clean.Repos.begin() + 2);
  EXPECT_TRUE(clean.Empty());

  const Material f = m.Focus(" APP ");
  ASSERT_EQ(f.Repos.size(), 1u);
  EXPECT_EQ(m.Focus("  ").Repos.size(), 4u);
  EXPECT_EQ(m.RepoNames(), (std::vector<std::string>{"app", "future", "tool/.hidden", "tool/fix"}));
  EXPECT_NE(m.Fingerprint(), f.Fingerprint());
  // Clean repositories do not count for the fingerprint.
  Material cleaner = m;
  cleaner.Repos.pop_back();
  EXPECT_EQ(m.Fingerprint(), cleaner.Fingerprint());
}

// A local model server speaking Ollama's chat on loopback.
struct ChatServer {
  std::mutex mu;
  int status = 200;
  std::string content = R"({"proposals":[]})";
  std::vector<std::string> bodies;
  net::Mux mux;
  std::unique_ptr<net::testing::TestServer> server;
  ChatServer() {
    (void)mux.Handle("POST /api/chat", [this](net::ResponseWriter& w, net::Request& r) {
      std::lock_guard l(mu);
      bodies.push_back(r.ReadBody(1 << 20).value_or(""));
      w.WriteHeader(status);
      base::Json reply = {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}};
      (void)w.Write(status == 200 ? base::Marshal(reply) : R"({"error":"model is sick"})");
    });
    // What the local runtime's probe asks of a running server.
    (void)mux.Handle("GET /api/version", [](net::ResponseWriter& w, net::Request&) { (void)w.Write(R"({"version":"0.6.0"})"); });
    (void)mux.Handle("GET /api/tags", [](net::ResponseWriter& w, net::Request&) {
      (void)w.Write(R"({"models":[{"name":"granite4:tiny-h","size":1000}]})");
    });
    server = std::make_unique<net::testing::TestServer>(mux.AsHandler());
  }
  size_t calls() {
    std::lock_guard l(mu);
    return bodies.size();
  }
};

struct Clock {
  std::mutex mu;
  base::Time now = base::Time::FromCivil({.year = 2026, .month = 12, .day = 19, .hour = 12});
  base::Time get() {
    std::lock_guard l(mu);
    return now;
  }
};

Material dirtyApp(base::Time now, int dirty) {
  Material m{.Now = now, .Since = now.Add(-1h), .Repos = {}, .Worklog = {}};
  m.Repos.push_back({.Name = "app", .Path = "/x/app", .Branch = "main", .Dirty = dirty});
  return m;
}

// The address of a chat server that has gone: a call there fails at once.
std::string goneURL() {
  auto dead = std::make_unique<ChatServer>();
  const std::string url = dead->server->URL("");
  dead.reset();
  return url;
}

// What one look of a fresh service over `cfg` gives.
TickResult lookOnce(const Config& cfg) {
  Service svc(cfg);
  return svc.Tick(Context::Background());
}

// A service's config on `clock`, in UTC, whose every look finds the one
// repository "app" with `dirty` changed files (read at the look).
Config clocked(Clock& clock, const int& dirty) {
  Config cfg;
  cfg.TZ = "UTC";
  cfg.Now = [&clock] { return clock.get(); };
  cfg.Gather = [&clock, &dirty](const Context&, base::Time) { return dirtyApp(clock.get(), dirty); };
  return cfg;
}

// A state file the pulse cannot read starts it afresh; its next change
// writes a new one and the old file, proposals and verdicts and all, is
// kept beside it.
TEST(PulseService, AnUnreadableStateIsKeptAsideNotWrittenOver) {
  const std::string too_big = "{}" + std::string(kMaxStateBytes, ' ');
  for (const std::string& damaged : {std::string("{\"proposals\":[{\"id\":\"p1\""), std::string("[]"), too_big}) {
    testutil::TempDir home("pulse-damaged");
    Config cfg;
    cfg.StatePath = home.sub("pulse.json");
    ASSERT_TRUE(base::WriteFileAtomic(cfg.StatePath, damaged, 0600));
    {
      Service svc(cfg);
      svc.SetEnabled(false);
    }
    auto kept = base::ReadFile(cfg.StatePath + ".broken");
    ASSERT_TRUE(kept) << damaged.substr(0, 30) << ": " << kept.error().Message();
    EXPECT_EQ(*kept, damaged);
    Service reread(cfg);
    EXPECT_FALSE(reread.GetStatus().On) << damaged.substr(0, 30);
  }
}

TEST(PulseService, OneLookAsksOnceAndKeepsItsState) {
  testutil::TempDir home("pulse-home");
  ChatServer fake;
  Clock clock;
  int dirty = 2;
  Config cfg = clocked(clock, dirty);
  cfg.StatePath = home.sub("q/pulse.json");
  cfg.DailyCeiling = 2;
  cfg.Pick = [&](const Context&) { return ModelPick{.Base = fake.server->URL(""), .Model = "m"}; };
  Service svc(cfg);
  EXPECT_EQ(svc.GetStatus().State, "waiting for the first tick");

  fake.content = R"(ok {"proposals":[{"kind":"commit","text":"Commit app","ref":"app"},)"
                 R"({"kind":"commit","text":"Again","ref":"app"},{"kind":"note","text":"Note it"}]})";
  TickResult r = svc.Tick(Context::Background());
  EXPECT_EQ(r.Outcome, "proposed");
  EXPECT_EQ(r.Calls, 1);
  EXPECT_EQ(r.Proposals, 2);  // the second commit for app is a twin
  ASSERT_EQ(fake.calls(), 1u);
  auto body = base::Unmarshal(fake.bodies[0]);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["format"].as_string(), "json");
  EXPECT_EQ((*body)["keep_alive"].as_string(), "1m");
  EXPECT_EQ((*body)["options"]["num_predict"].as_int(), 900);
  EXPECT_EQ((*body)["messages"][0]["content"].as_string(), SystemPrompt());
  EXPECT_NE((*body)["messages"][1]["content"].as_string().find("- app on main: 2 uncommitted"), std::string::npos);

  struct stat fst{}, dst{};
  ASSERT_EQ(::stat(cfg.StatePath.c_str(), &fst), 0);
  ASSERT_EQ(::stat(home.sub("q").c_str(), &dst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  auto stored = base::Unmarshal(*base::ReadFile(cfg.StatePath));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["callsToday"].as_int(), 1);
  EXPECT_EQ((*stored)["fingerprint"].as_string(), dirtyApp(clock.get(), 2).Fingerprint());
  EXPECT_EQ((*stored)["proposals"].size(), 2u);

  // Same facts: no call. Forced: a call.
  r = svc.Tick(Context::Background());
  EXPECT_EQ(r.Outcome, "nothing new");
  EXPECT_EQ(r.Reason, "same facts as last time");
  // The ceiling holds for forced looks too, after the second call.
  fake.content = "no json here";
  r = svc.Look(Context::Background());
  EXPECT_EQ(r.Outcome, "model failed");
  EXPECT_EQ(r.Reason, "pulse: model reply is not the agreed JSON");
  EXPECT_EQ(r.Calls, 1);
  r = svc.Look(Context::Background());
  EXPECT_EQ(r.Outcome, "ceiling");
  EXPECT_EQ(r.Reason, "2 model calls today, the ceiling");
  // A new day in the zone resets the count; a failing server is "model failed".
  clock.now = clock.now.Add(24h);
  fake.status = 500;
  dirty = 3;
  r = svc.Tick(Context::Background());
  EXPECT_EQ(r.Outcome, "model failed");
  EXPECT_EQ(r.Reason, "ollama: model is sick");
  // Quiet hours, then off.
  clock.now = base::Time::FromCivil({.year = 2026, .month = 12, .day = 21, .hour = 2});
  r = svc.Tick(Context::Background());
  EXPECT_EQ(r.Outcome, "quiet");
  EXPECT_EQ(r.Reason, "quiet hours 23:00 to 07:00");

  // Verdicts, mute and unmute; the state survives a new service.
  Status st = svc.GetStatus();
  ASSERT_EQ(st.Open.size(), 2u);
  EXPECT_EQ(st.State, "quiet");
  EXPECT_FALSE(svc.Verdict(st.Open[0].ID, "Done"));
  EXPECT_TRUE(Is(svc.Verdict("nope", "done").error(), ErrNoProposal));
  auto v = svc.Verdict(st.Open[1].ID, "mute");  // the commit, oldest first in Open's reverse
  ASSERT_TRUE(v);
  EXPECT_EQ(svc.GetStatus().Muted, std::vector<std::string>{v->Kind});
  svc.SetEnabled(false);
  EXPECT_EQ(svc.Tick(Context::Background()).Outcome, "off");
  Service again(cfg);
  Status st2 = again.GetStatus();
  EXPECT_FALSE(st2.On);
  EXPECT_EQ(st2.Recent.size(), 1u);
  EXPECT_EQ(st2.Open.size(), 1u);
  again.Unmute(v->Kind);
  EXPECT_TRUE(again.GetStatus().Muted.empty());
}

TEST(PulseService, NoModelAndMemoryTightAndAbsentServer) {
  Clock clock;
  const int dirty = 1;
  Config cfg = clocked(clock, dirty);
  {
    TickResult r = lookOnce(cfg);
    EXPECT_EQ(r.Outcome, "no model");
    EXPECT_EQ(r.Reason, "no model picker wired");
  }
  // A server that is not there: the call fails and still counts.
  const std::string url = goneURL();
  cfg.Pick = [&](const Context&) { return ModelPick{.Base = url, .Model = "m"}; };
  {
    Service svc(cfg);
    TickResult r = svc.Tick(Context::Background());
    EXPECT_EQ(r.Outcome, "model failed");
    EXPECT_EQ(r.Calls, 1);
    EXPECT_EQ(svc.Tick(Context::Background()).Reason, "same facts as last time");
  }
  cfg.Room = [](const Context&, const ModelPick&) { return std::pair{false, std::string("memory tight: 3% free")}; };
  cfg.Elsewhere = [](const Context&, const ModelPick&) {
    return std::pair{ModelPick{}, std::string("no other personal machine is online")};
  };
  Service svc(cfg);
  TickResult r = svc.Tick(Context::Background());
  EXPECT_EQ(r.Outcome, "memory tight");
  EXPECT_EQ(r.Reason, "memory tight: 3% free; no other personal machine is online");
  Status st = svc.GetStatus();
  EXPECT_EQ(st.State, "memory tight");
  EXPECT_EQ(st.Reason, "memory tight: 3% free; no other personal machine is online");
}

TEST(PulseService, ARepositoryNamedThreeTimesTodayGetsOneCloneProposal) {
  ChatServer fake;
  Clock clock;
  int dirty = 1;
  std::vector<std::string> born;
  bool exists = false;
  Config cfg = clocked(clock, dirty);
  cfg.Pick = [&](const Context&) { return ModelPick{.Base = fake.server->URL(""), .Model = "m"}; };
  cfg.CloneExists = [&](std::string_view) { return exists; };
  cfg.OnCloneAccepted = [&](std::string_view repo) -> Result<std::string> {
    if (!born.empty()) return Fail(Error("clones: a clone already watches that repository"));
    born.emplace_back(repo);
    return "QOR of " + std::string(repo);
  };
  Service svc(cfg);
  fake.content = R"({"proposals":[{"kind":"commit","text":"a","ref":"app"},{"kind":"push","text":"b","ref":"app"},)"
                 R"({"kind":"note","text":"c","ref":"app"}]})";
  TickResult r = svc.Tick(Context::Background());
  EXPECT_EQ(r.Proposals, 4);
  Status st = svc.GetStatus();
  ASSERT_FALSE(st.Open.empty());
  const Proposal clone = st.Open[0];
  EXPECT_EQ(clone.Kind, "clone");
  EXPECT_EQ(clone.Text, "Let a clone of QOR watch app: it came up 3 times today.");
  // While it is open no second one comes.
  dirty = 2;
  fake.content = R"({"proposals":[{"kind":"todo","text":"d","ref":"app"}]})";
  r = svc.Tick(Context::Background());
  EXPECT_EQ(r.Proposals, 1);
  ASSERT_TRUE(svc.Verdict(clone.ID, "done"));
  EXPECT_EQ(born, std::vector<std::string>{"app"});
  auto again = svc.Verdict(clone.ID, "done");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "clones: a clone already watches that repository");
  // A living clone bars the proposal.
  exists = true;
  dirty = 3;
  fake.content = R"({"proposals":[{"kind":"rest","text":"e","ref":"app"}]})";
  EXPECT_EQ(svc.Tick(Context::Background()).Proposals, 1);
}

// The runner's pick over the local runtime: no runtime, a runtime whose
// server is not running, and one whose server answers on loopback.
TEST(PulseService, TheLocalPickGivesTheModelOrItsReason) {
  Clock clock;
  const int dirty = 1;
  Config cfg = clocked(clock, dirty);
  cfg.Pick = LocalModelPick(nullptr);
  {
    TickResult r = lookOnce(cfg);
    EXPECT_EQ(r.Outcome, "no model");
    EXPECT_EQ(r.Reason, "local AI is off on this runner");
  }
  const std::string dead_url = goneURL();
  testutil::TempDir home("pulse-pick");
  localai::RuntimeConfig rc;
  rc.StatePath = home.sub("runtime.json");
  rc.HostBase = dead_url;
  rc.HostBinary = [] { return std::string(); };
  cfg.Pick = LocalModelPick(std::shared_ptr<localai::Runtime>(localai::NewRuntime(rc, nullptr)));
  {
    TickResult r = lookOnce(cfg);
    EXPECT_EQ(r.Outcome, "no model");
    EXPECT_EQ(r.Reason, "local model is not running on this machine");
  }
  // A running server: the look asks the model it names.
  ChatServer live;
  rc.HostBase = live.server->URL("");
  rc.StatePath = home.sub("runtime2.json");
  cfg.Pick = LocalModelPick(std::shared_ptr<localai::Runtime>(localai::NewRuntime(rc, nullptr)));
  Service svc(cfg);
  TickResult r = svc.Tick(Context::Background());
  EXPECT_EQ(r.Outcome, "proposed") << r.Reason;
  ASSERT_EQ(live.calls(), 1u);
  EXPECT_EQ((*base::Unmarshal(live.bodies[0]))["model"].as_string(), "granite4:tiny-h");
}

TEST(PulseFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/pulse", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::pulse
