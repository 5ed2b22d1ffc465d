// The pool's rules over an engine played in memory: numbering, limits,
// holders, profiles, devices, folders and tapes.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/browserpool/browserpool.hpp"
#include "platform/browserpool/profiles.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::browserpool {
namespace {

using namespace std::chrono_literals;

// An engine in memory: pages are addresses with a text; what each call
// got is remembered.
class FakeDriver : public Driver, public Describer {
 public:
  // Guards the maps and the strings set by the calls below, since the wait test calls in from a
  // second thread. It is not recursive, so a method that holds it must not call another that locks
  // it.
  std::mutex mu;
  bool ready = true;
  std::map<std::string, Options> opened;
  std::map<std::string, std::string> urls;
  std::map<std::string, std::string> texts;  // by address
  std::optional<Described> described;
  std::string fail_goto;  // an address whose goto fails
  // Stays in force until a test clears it, so later clicks land on the same address again.
  std::string next_url;   // where a click or Enter leads, when set
  std::optional<std::string> next_text;  // what the page shows after a click or Enter
  std::vector<std::string> closed;
  std::optional<std::string> open_error;

  Result<ActResult> Act(const Context& c, const std::string& id, const browserpool::Act& act) override {
    // A wait is handled before the lock is taken: URL(id) locks the same mutex, and holding it for
    // the whole wait would block calls from other threads. WaitFor giving true means the context
    // ended before the time was up, which becomes the act's error.
    if (act.Kind == "wait") {
      if (c.WaitFor(std::chrono::milliseconds(act.MS))) return Fail(c.Err().value_or(Error(ErrCanceled)));
      return ActResult{URL(id), std::nullopt};
    }
    std::lock_guard lock(mu);
    if (act.Kind == "goto") {
      if (act.URL == fail_goto) return Failf("net::ERR_NAME_NOT_RESOLVED at {}", act.URL);
      urls[id] = act.URL;
      return ActResult{act.URL, std::nullopt};
    }
    if (act.Kind == "click" || (act.Kind == "press" && act.Key == "Enter")) {
      // The address moves first, so that next_text is stored under the page the act led to and not
      // under the one it left.
      if (!next_url.empty()) urls[id] = next_url;
      if (next_text) texts[urls[id]] = *next_text;
      // A click by coordinates hands its point back, which the pool shows as the session's cursor.
      // A click by selector falls through and gives no point.
      if (act.Kind == "click" && act.Selector.empty()) return ActResult{urls[id], Point{act.X, act.Y}};
    }
    return ActResult{urls[id], std::nullopt};
  }
  std::string CDP(const std::string& id) override {
    std::lock_guard lock(mu);
    return opened.contains(id) ? "http://127.0.0.1:9/" + id : "";
  }
  // The id is noted before the lookup, so closed also holds ids that were not open.
  Result<> Close(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    closed.push_back(id);
    if (!opened.erase(id)) return Fail(Error(ErrNoSession));
    return Ok();
  }
  // A set open_error returns before anything is stored, so a failed launch leaves no entry in
  // opened. Otherwise the profile folder is really made on disk, which gives the folder tests
  // something to see deleted.
  Result<> Open(const Context&, const std::string& id, const Options& opts) override {
    std::lock_guard lock(mu);
    if (open_error) return Fail(Error(*open_error));
    if (!opts.Profile.empty()) (void)base::MkdirAll(opts.Profile, 0700);
    opened[id] = opts;
    urls[id] = "about:blank";
    return Ok();
  }
  // Indexing with [] gives an empty text for a page no test has filled in, so a read here does not
  // fail.
  Result<std::string> Read(const Context&, const std::string& id, const ReadKind&) override {
    std::lock_guard lock(mu);
    return texts[urls[id]];
  }
  bool Ready() override { return ready; }
  Result<browserpool::Shot> Shot(const Context&, const std::string&) override {
    return browserpool::Shot{.Data = "jpg", .MIME = "image/jpeg", .Width = 1, .Height = 1};
  }
  std::string URL(const std::string& id) override {
    std::lock_guard lock(mu);
    return urls.contains(id) ? urls[id] : "";
  }
  // Gives the same answer whatever selector or point is asked for. An unset described is a
  // failure, while a set but empty Described{} is a success that names nothing; the tape test
  // relies on the second.
  Result<Described> Describe(const std::string&, std::optional<Point>) override {
    std::lock_guard lock(mu);
    if (!described) return Failf("nothing there");
    return *described;
  }
};

// Wires a pool to the fake driver and a temporary root. Members are destroyed in reverse order, so
// the pool goes before the profiles, the driver and the directory it works in; keep dir first and
// pool last.
struct Fixture {
  testutil::TempDir dir;
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  std::shared_ptr<Profiles> profiles = std::make_shared<Profiles>(dir.path());
  std::unique_ptr<Pool> pool;
  explicit Fixture(int max = 10, bool with_profiles = true, Context life = Context::Background()) {
    // Copied into a local so the profile callback holds its own string. It maps an id to a folder
    // directly under the root, s1 to <root>/s1, and that is where the tests look.
    const std::string root = dir.path();
    pool = std::make_unique<Pool>(PoolConfig{
        .driver = driver,
        .max = max,
        .profile = [root](std::string_view id) { return base::Join(root, id); },
        .profiles = with_profiles ? profiles : nullptr,
        .now = nullptr,
        .settle = 1ms,
        .life = life,
    });
  }
};

Context ctx() { return Context::Background(); }

// Returns void because the ASSERT macros leave the function with a plain return. A failure here
// therefore ends this helper and is reported, but the calling test runs on.
void putFile(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(path, data));
}

// Both things are wrong at once, a driver that is not ready and an unknown device, so the error
// that comes back shows which check runs first.
TEST(Pool, OpenChecksReadinessFirstThenTheDevice) {
  Fixture f;
  f.driver->ready = false;
  auto r = f.pool->Open(ctx(), {.Device = "toaster"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotInstalled));
  EXPECT_EQ(r.error().Message(), "browsers are not installed");
}

TEST(Pool, DevicesResolveFromPresetAndSize) {
  struct Case {
    OpenRequest req;
    std::string preset;
    int w, h;
    std::string error;
  };
  // A missing side falls back to the 1280x800 desktop: height 900 alone gives 1280x900 and the
  // name "custom", and width 100 alone is reported as 100x800. The bounds are inclusive, so 4096
  // passes and 239 does not. Preset names match by exact case. A size given along with a preset
  // overrides that side and keeps the preset's name, as in 430x852 for iphone-15.
  const std::vector<Case> cases = {
      {{}, "desktop", 1280, 800, ""},
      {{.Height = 900}, "custom", 1280, 900, ""},
      {{.Width = 100}, "", 0, 0, "viewport 100x800 is outside 240x320..4096x4096"},
      {{.Width = 239}, "", 0, 0, "viewport 239x800 is outside 240x320..4096x4096"},
      {{.Height = 4096}, "custom", 1280, 4096, ""},
      {{.Device = "iPhone-15"}, "", 0, 0, "unknown device preset \"iPhone-15\""},
      {{.Width = 430, .Device = "iphone-15"}, "iphone-15", 430, 852, ""},
      {{.Device = "pixel-8"}, "pixel-8", 412, 915, ""},
      {{.Device = "ipad-11"}, "ipad-11", 820, 1180, ""},
  };
  for (const auto& c : cases) {
    auto d = ResolveDevice(c.req);
    if (!c.error.empty()) {
      ASSERT_FALSE(d) << c.error;
      EXPECT_EQ(d.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->name, c.preset);
    EXPECT_EQ(d->width, c.w);
    EXPECT_EQ(d->height, c.h);
  }
  auto iphone = ResolveDevice({.Device = "iphone-15"});
  ASSERT_TRUE(iphone);
  EXPECT_TRUE(iphone->mobile);
  EXPECT_TRUE(iphone->touch);
  EXPECT_EQ(iphone->scale, 3);
  EXPECT_NE(iphone->userAgent.find("iPhone"), std::string::npos);

  // The engine gets what the preset says.
  Fixture f;
  auto s = f.pool->Open(ctx(), {.Device = "pixel-8", .Headed = true});
  ASSERT_TRUE(s);
  // A reference into the driver's map, valid as long as the session stays open, because Close
  // erases the entry.
  const Options& o = f.driver->opened.at(s->ID);
  EXPECT_EQ(o.Width, 412);
  EXPECT_TRUE(o.Mobile);
  EXPECT_EQ(o.Scale, 2.625);
  EXPECT_TRUE(o.Headed);
  EXPECT_EQ(o.Profile, base::Join(f.dir.path(), s->ID));
}

// Follows one pool through a run of opens and closes. The ids depend on each step before them, so
// an Open added in the middle shifts the numbers expected further down.
TEST(Pool, SessionsAreNumberedOnceAndTheLimitCountsOnlyLaunchedOnes) {
  Fixture f(2);
  auto s1 = f.pool->Open(ctx(), {.Owner = " agent:t1 ", .Purpose = "look"});
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->ID, "s1");
  // The owner is kept exactly as given, blanks included.
  EXPECT_EQ(s1->Owner, " agent:t1 ");
  EXPECT_EQ(s1->Step, "ready");
  EXPECT_EQ(s1->Status, "idle");
  EXPECT_EQ(s1->Holder, "agent");
  EXPECT_EQ(s1->CDP, "http://127.0.0.1:9/s1");
  auto s2 = f.pool->Open(ctx(), {});
  ASSERT_TRUE(s2);
  auto full = f.pool->Open(ctx(), {});
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), ErrPoolFull));
  EXPECT_EQ(full.error().Message(), "browser pool is full: 2 of 2 in use");
  ASSERT_TRUE(f.pool->Close(ctx(), "s1"));
  ASSERT_TRUE(f.pool->Close(ctx(), "s2"));
  // The limit frees up when sessions close, but the numbers do not start again: the next one is
  // s3, though s1 and s2 are gone. The refused Open above used no number.
  auto s3 = f.pool->Open(ctx(), {});
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->ID, "s3");
  auto gone = f.pool->Close(ctx(), "s1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNoSession));

  // A limit of zero is ignored and the old one stays.
  f.pool->SetMax(0);
  EXPECT_EQ(f.pool->Max(), 2);
  // Lowering the limit to 1 leaves s3 open. It fills the pool by itself, so the next Open is
  // refused.
  f.pool->SetMax(1);
  EXPECT_EQ(f.pool->Max(), 1);
  EXPECT_FALSE(f.pool->Open(ctx(), {}));

  // A failed launch leaves nothing behind and its number is not reused.
  f.pool->SetMax(5);
  f.driver->open_error = "chromium crashed";
  // This launch takes s4 and fails. The one session still listed is s3, no s4 folder remains, and
  // the next launch gets s5.
  auto failed = f.pool->Open(ctx(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "chromium crashed");
  EXPECT_EQ(f.pool->List().size(), 1u);
  EXPECT_FALSE(base::Exists(base::Join(f.dir.path(), "s4")));
  f.driver->open_error.reset();
  EXPECT_EQ(f.pool->Open(ctx(), {})->ID, "s5");
}

TEST(Pool, ClosingDeletesOnlyTheThrowawayFolder) {
  Fixture f;
  auto s = f.pool->Open(ctx(), {});
  ASSERT_TRUE(s);
  const std::string folder = base::Join(f.dir.path(), "s1");
  putFile(base::Join(folder, "Cookies"), "x");
  // The name s10 begins with s1, so this catches a delete that matches by prefix instead of by
  // whole name.
  putFile(base::Join(f.dir.path(), "s10", "keep"), "x");
  ASSERT_TRUE(f.pool->Close(ctx(), s->ID));
  EXPECT_FALSE(base::Exists(folder));
  EXPECT_TRUE(base::Exists(base::Join(f.dir.path(), "s10", "keep")));
  // A folder left by an earlier run is emptied before a session uses it.
  putFile(base::Join(f.dir.path(), "s2", "old"), "x");
  // This second Open of the pool becomes s2, the session whose folder was just given an old file.
  ASSERT_TRUE(f.pool->Open(ctx(), {}));
  EXPECT_FALSE(base::Exists(base::Join(f.dir.path(), "s2", "old")));
  f.pool->CloseAll(ctx());
  EXPECT_TRUE(f.pool->List().empty());
  EXPECT_FALSE(base::Exists(base::Join(f.dir.path(), "s2")));
}

TEST(Pool, APersonHoldingTheWheelStopsAgentsButNotReadsOrShots) {
  Fixture f;
  auto s = f.pool->Open(ctx(), {});
  ASSERT_TRUE(s);
  auto held = f.pool->Hold(s->ID, "human");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Holder, "human");
  // An empty By counts as an agent, so a caller that does not say who it is cannot act while a
  // person holds the session.
  for (std::string by : {"agent", ""}) {
    auto r = f.pool->Act(ctx(), s->ID, {.Kind = "goto", .By = by, .URL = "http://a/"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrHumanHolds));
  }
  // The refusal comes before the session is marked: neither the step label nor the status has
  // moved.
  auto now = f.pool->Get(s->ID);
  EXPECT_EQ(now->Step, "ready");
  EXPECT_EQ(now->Status, "idle");
  EXPECT_TRUE(f.pool->Read(ctx(), s->ID, "text"));
  EXPECT_TRUE(f.pool->Shot(ctx(), s->ID));
  auto by_person = f.pool->Act(ctx(), s->ID, {.Kind = "goto", .By = "human", .URL = "http://a/"});
  ASSERT_TRUE(by_person);
  EXPECT_EQ(by_person->URL, "http://a/");
  EXPECT_EQ(by_person->Step, "goto http://a/");
  // Only the exact word "human" takes the wheel; "Human" and an empty name both hand it back to
  // the agent. The hold is taken anew in each round so that there is something to hand back.
  for (std::string by : {"Human", ""}) {
    ASSERT_TRUE(f.pool->Hold(s->ID, "human"));
    EXPECT_EQ(f.pool->Hold(s->ID, by)->Holder, "agent");
  }
  EXPECT_TRUE(Is(f.pool->Hold("s9", "human").error(), ErrNoSession));
}

TEST(Pool, ActsLeaveLabelsAndAFailureSaysSo) {
  Fixture f;
  auto s = f.pool->Open(ctx(), {});
  f.driver->fail_goto = "http://nowhere/";
  auto r = f.pool->Act(ctx(), s->ID, {.Kind = "goto", .URL = "http://nowhere/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "net::ERR_NAME_NOT_RESOLVED at http://nowhere/");
  // After a failed act the session is idle again and can be used; the failure stays visible in the
  // label, as the act's own label with "failed: " in front.
  auto after = f.pool->Get(s->ID);
  EXPECT_EQ(after->Status, "idle");
  EXPECT_EQ(after->Step, "failed: goto http://nowhere/");
  // The label rounds to whole pixels, 10.6 to 11 and 20.2 to 20, while the cursor keeps the exact
  // values.
  auto click = f.pool->Act(ctx(), s->ID, {.Kind = "click", .X = 10.6, .Y = 20.2});
  ASSERT_TRUE(click);
  EXPECT_EQ(click->Step, "click 11,20");
  ASSERT_TRUE(click->Cursor);
  EXPECT_EQ(click->Cursor->X, 10.6);
  EXPECT_EQ(StepLabel({.Kind = "type", .Selector = "#q"}), "type into #q");
  EXPECT_EQ(StepLabel({.Kind = "press", .Key = "Enter"}), "press Enter");
  EXPECT_EQ(StepLabel({.Kind = "scroll", .MS = 5}), "scroll");
  EXPECT_EQ(StepLabel({.Kind = "hover"}), "hover");
  // Reads leave a label too, not just acts.
  ASSERT_TRUE(f.pool->Read(ctx(), s->ID, "links"));
  EXPECT_EQ(f.pool->Get(s->ID)->Step, "read links");
}

TEST(Pool, AGotoOpensOnlyWebAddressesAndAboutBlank) {
  struct Case {
    std::string url;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:8080/", true},
           {"HTTPS://Example.com/a?b=1#c", true},
           {"http://user@host.example/", true},
           {"http://[::1]:9/", true},
           {"about:blank", true},
           {"ABOUT:BLANK", true},
           {"file:///etc/passwd", false},
           {"FILE:///etc/passwd", false},
           {"chrome://settings", false},
           {"view-source:http://example.com/", false},
           {"data:text/html,<p>hi</p>", false},
           {"javascript:alert(1)", false},
           {"about:settings", false},
           {"about:blank#x", false},
           {"example.com", false},
           {"//example.com/", false},
           {"http://", false},
           {"http:///etc/passwd", false},
           {"http://:80/", false},
           {" file:///etc/passwd", false},
           {"fi\tle:///etc/passwd", false},
           {"http://exa\nmple.com/", false},
           {"ht\rtp://example.com/", false},
           {"", false},
       }) {
    auto r = GotoAllowed(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << base::Quote(c.url);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrBadAct)) << base::Quote(c.url);
    }
  }
  // A refused goto never reaches the browser and leaves the session as it was.
  Fixture f;
  auto s = f.pool->Open(ctx(), {});
  // A goto that succeeds first gives the session an address and a label that differ from a fresh
  // one, so the checks below would notice a change.
  ASSERT_TRUE(f.pool->Act(ctx(), s->ID, {.Kind = "goto", .URL = "http://example.com/"}));
  const auto before = f.pool->Get(s->ID);
  auto r = f.pool->Act(ctx(), s->ID, {.Kind = "goto", .URL = "file:///etc/passwd"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "browser act refused: goto takes http and https addresses (and about:blank) only, not "
            "\"file:///etc/passwd\"");
  EXPECT_EQ(f.driver->URL(s->ID), "http://example.com/");
  EXPECT_EQ(f.pool->Get(s->ID)->Step, before->Step);
  EXPECT_EQ(f.pool->Get(s->ID)->URL, "http://example.com/");
}

TEST(Pool, AWaitIsBoundedAndEndsWithItsRequestOrTheRunner) {
  // 30000 ms is the longest wait allowed and 30001 the first refused. Zero and negative times
  // pass.
  EXPECT_TRUE(WaitAllowed(30000));
  EXPECT_TRUE(WaitAllowed(0));
  EXPECT_TRUE(WaitAllowed(-5));
  auto r = WaitAllowed(1000000000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrBadAct));
  EXPECT_EQ(r.error().Message(),
            "browser act refused: a wait of 1000000000 ms is longer than an act may last (at most 30000 ms)");
  EXPECT_FALSE(WaitAllowed(30001));

  // life stands for the runner: it is handed to the pool when built, and calling stop() cancels it
  // for acts in progress.
  auto [life, stop] = WithCancel(Context::Background());
  Fixture f(10, true, life);
  auto s = f.pool->Open(ctx(), {});
  auto refused = f.pool->Act(ctx(), s->ID, {.Kind = "wait", .MS = 30001});
  ASSERT_FALSE(refused);
  EXPECT_EQ(f.pool->Get(s->ID)->Step, "ready") << "a refused wait marks nothing";
  // The longest wait there is ends with its request...
  auto [request, leave] = WithTimeout(Context::Background(), 50ms);
  const auto start = std::chrono::steady_clock::now();
  auto cut = f.pool->Act(request, s->ID, {.Kind = "wait", .MS = 30000});
  leave();
  ASSERT_FALSE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(f.pool->Get(s->ID)->Step, "failed: wait");
  // ... and with the runner, whatever its request does.
  Result<Session> waited{Session{}};
  // Act blocks for as long as the wait lasts, so it runs on its own thread. The thread is declared
  // after waited and joins when destroyed, so the captured reference stays valid even if an
  // assertion leaves the test early.
  std::jthread act([&] { waited = f.pool->Act(ctx(), s->ID, {.Kind = "wait", .MS = 30000}); });
  // Stopping before the wait has begun would test something else, so the session must first be
  // seen busy.
  ASSERT_TRUE(testutil::Eventually([&] { return f.pool->Get(s->ID)->Status == "busy"; }, 10s));
  const auto stopped = std::chrono::steady_clock::now();
  stop();
  // The join must come before waited is read, since the other thread writes it.
  act.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrCanceled)) << waited.error().Message();
}

TEST(Pool, StartUpRemovesTheFoldersOfSessionsNoBrowserHolds) {
  testutil::TempDir root, outside;
  // Zeroed and filled with one byte less than its size, so the name ends in a null even if it is
  // cut.
  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // Makes the number of a process that has ended: the child leaves at once and is reaped by
  // waitpid. It uses _exit so that it does not run the exit handlers or flush the buffers copied
  // from the test process.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // Builds a session folder, with a lock if asked. Chromium's SingletonLock is a symbolic link
  // whose target is the text "host-pid"; no file of that name needs to exist.
  auto folder = [&](const std::string& name, const std::string& lock = "") {
    putFile(root.path() + "/" + name + "/Default/Cookies", "c");
    if (!lock.empty()) {
      ASSERT_EQ(::symlink(lock.c_str(), (root.path() + "/" + name + "/SingletonLock").c_str()), 0);
    }
  };
  // With no lock at all, nothing holds the folder, and it is removed.
  folder("s2");
  folder("s3");
  folder("s11", std::string(host) + "-" + std::to_string(dead));  // a browser that is gone
  folder("s10", std::string(host) + "-" + std::to_string(::getpid()));  // one still running
  // The process number is dead on this machine, but that says nothing about another host, so the
  // folder must stay.
  folder("s12", "another-machine-" + std::to_string(dead));       // a browser elsewhere
  folder("sx");
  folder("profiles");
  putFile(root.path() + "/s5", "a file, not a session's folder");
  putFile(root.path() + "/profiles.json", "[]");
  putFile(outside.path() + "/keep/me", "mine");
  // A link with a session's name that points outside the root. Deleting through it would destroy
  // somebody else's files, so both the link and its target must survive.
  ASSERT_EQ(::symlink((outside.path() + "/keep").c_str(), (root.path() + "/s4").c_str()), 0);

  auto removed = SweepSessionFolders(root.path());
  // Sorted so the check does not depend on the order of the directory listing. As text, "s11"
  // comes before "s2".
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"s11", "s2", "s3"}));
  for (std::string gone : {"s2", "s3", "s11"}) EXPECT_FALSE(base::Exists(root.path() + "/" + gone)) << gone;
  for (std::string kept : {"s10", "s12", "sx", "profiles", "s5", "profiles.json"}) {
    EXPECT_TRUE(base::Exists(root.path() + "/" + kept)) << kept;
  }
  // Lstat looks at the link itself; a check that follows it would say nothing about whether s4 is
  // still a link.
  EXPECT_TRUE(base::Lstat(root.path() + "/s4")->is_symlink);
  EXPECT_EQ(base::ReadFile(outside.path() + "/keep/me").value_or(""), "mine");
  // A root that does not exist gives an empty list and no error.
  EXPECT_TRUE(SweepSessionFolders(root.path() + "/none").empty());
}

TEST(Pool, NamedProfilesAreSharedBusyAndStamped) {
  Fixture f;
  // The name becomes the id "work-mail". The opens below find the profile by "work mail",
  // "work-mail" and "Work mail" alike.
  auto p = f.profiles->Add("Work mail", "work", "");
  ASSERT_TRUE(p);
  // A profile that is not shared is closed to agents, and an empty By is again taken for one.
  for (std::string by : {"agent", ""}) {
    auto r = f.pool->Open(ctx(), {.Profile = "work mail", .By = by});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrProfileNotShared));
    EXPECT_EQ(r.error().Message(), std::string(ErrProfileNotShared.message) + " (Work mail)");
  }
  auto s = f.pool->Open(ctx(), {.Profile = "work-mail", .Headed = true, .By = "human"});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Profile, "work-mail");
  EXPECT_EQ(f.driver->opened.at(s->ID).Profile, base::Join(f.dir.path(), "profiles", "work-mail"));
  // One profile can be open in one session at a time, even for a person; the error names the
  // session that has it.
  auto busy = f.pool->Open(ctx(), {.Profile = "Work mail", .By = "human"});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrProfileBusy));
  EXPECT_EQ(busy.error().Message(), "browser profile is in use: Work mail is open in session " + s->ID);
  ASSERT_TRUE(f.pool->Close(ctx(), s->ID));
  // The headed session stamped the profile and kept its folder.
  EXPECT_TRUE(f.profiles->Find("work-mail")->SignedInAt.has_value());
  EXPECT_TRUE(base::Exists(base::Join(f.dir.path(), "profiles", "work-mail")));
  // Sharing the profile is what lets this Open through, as it names no By.
  ASSERT_TRUE(f.profiles->Patch("work-mail", {.Shared = true}));
  auto headless = f.pool->Open(ctx(), {.Profile = "work-mail"});
  ASSERT_TRUE(headless);
  // Renamed while its session is open. The id does not follow the new name, so "work-mail" still
  // finds it.
  ASSERT_TRUE(f.profiles->Patch("work-mail", {.Name = "Mail"}));
  const auto before = f.profiles->Find("work-mail")->SignedInAt;
  ASSERT_TRUE(f.pool->Close(ctx(), headless->ID));
  // Closing a session that was not headed leaves the sign-in time alone.
  EXPECT_EQ(f.profiles->Find("work-mail")->SignedInAt, before);

  auto unknown = f.pool->Open(ctx(), {.Profile = "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "no such browser profile: \"nope\"");

  // A pool built without a profile store refuses a named profile but still opens throwaway
  // sessions.
  Fixture bare(10, false);
  auto none = bare.pool->Open(ctx(), {.Profile = "x"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoProfile));
  EXPECT_TRUE(bare.pool->Open(ctx(), {}));
}

TEST(Pool, SignInOpensAHeldHeadedSessionEvenWhenTheFirstPageFails) {
  Fixture f;
  ASSERT_TRUE(f.profiles->Add("Bank", "", ""));
  f.driver->fail_goto = "http://bank.invalid/";
  // The failed first page does not fail the sign-in: the session is returned, held by the person,
  // and the failure shows in its step alone. The person can then carry on in the open window.
  auto s = f.pool->SignIn(ctx(), "bank", "http://bank.invalid/");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Owner, "you");
  EXPECT_EQ(s->Purpose, "Sign in: Bank");
  EXPECT_EQ(s->Holder, "human");
  EXPECT_TRUE(s->Headed);
  EXPECT_EQ(s->Device, "desktop");
  EXPECT_EQ(s->Step, "failed: goto http://bank.invalid/");
}

TEST(Pool, AdoptedSessionsNeedLoopbackAndAnAdopter) {
  Fixture f(1);
  ASSERT_TRUE(f.pool->Open(ctx(), {}));
  // The pool of one is already full, yet the error is about the driver and not about a full pool.
  auto r = f.pool->Adopt(ctx(), {.CDP = "http://127.0.0.1:9222"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "this browser driver cannot adopt a running browser");
  // The address is judged before the driver's ability to adopt: this driver cannot adopt at all,
  // but the far host is what gets reported.
  auto far = f.pool->Adopt(ctx(), {.CDP = "http://10.0.0.5:9222"});
  ASSERT_FALSE(far);
  EXPECT_TRUE(Is(far.error(), ErrNotLoopback));
  EXPECT_EQ(f.pool->List().size(), 1u);
}

TEST(Pool, LoopbackAddresses) {
  struct Case {
    std::string in;
    std::string out;
    std::string error;
  };
  const std::string lead = std::string(ErrNotLoopback.message) + ": ";
  // Surrounding blanks and trailing slashes are removed, while the scheme keeps its case. The host
  // is compared as a whole, so "127.0.0.1.evil" does not pass for beginning with a loopback
  // address. Blank input is reported as empty.
  const std::vector<Case> cases = {
      {"ws://[::1]:9222/devtools/browser/x", "ws://[::1]:9222/devtools/browser/x", ""},
      {" http://127.0.0.1:9222/ ", "http://127.0.0.1:9222", ""},
      {"HTTP://localhost:9222//", "HTTP://localhost:9222", ""},
      // What is given back reads back the same: the blanks before the
      // slashes go with them.
      {"ws://[::1]:9222/x  / /", "ws://[::1]:9222/x", ""},
      {"http://192.168.1.5:9222", "", lead + "host \"192.168.1.5\""},
      {"http://127.0.0.1.evil:9222", "", lead + "host \"127.0.0.1.evil\""},
      {"ftp://127.0.0.1/", "", lead + "scheme \"ftp\""},
      {"localhost:9222", "", lead + "\"localhost:9222\" is not an address"},
      {"", "", lead + "cdp is empty"},
      {"   ", "", lead + "cdp is empty"},
  };
  for (const auto& c : cases) {
    auto r = LoopbackCDP(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(Is(r.error(), ErrNotLoopback));
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(Pool, TapesRecordReplayableSteps) {
  Fixture f;
  auto s = f.pool->Open(ctx(), {});
  ASSERT_TRUE(f.pool->StartTape(s->ID));
  EXPECT_EQ(f.pool->TapeSteps(s->ID), 0);  // about:blank gives nothing
  ASSERT_TRUE(f.pool->Act(ctx(), s->ID, {.Kind = "goto", .URL = "http://127.0.0.1:5/inbox?q=1#top"}));
  // Starting again drops the old tape and begins from the page now open, so the first step is a
  // goto to "/inbox?q=1": path and query, without host or fragment.
  auto restarted = f.pool->StartTape(s->ID);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->Taping);
  f.driver->texts["http://127.0.0.1:5/inbox?q=1#top"] = "Inbox\nNo mail";
  f.driver->described = Described{.Role = "searchbox", .Name = "Search", .CSS = "#q"};
  // Keys pressed in one field join into a single type step, and Backspace takes back the last
  // letter: h, i, j, Backspace leaves "hi".
  for (std::string key : {"h", "i", "j", "Backspace"}) ASSERT_TRUE(f.pool->Act(ctx(), s->ID, {.Kind = "press", .Key = key}));
  // Enter on the same page shows a new line.
  f.driver->next_text = "Inbox\nNo mail\n3 results for hi\nok";
  ASSERT_TRUE(f.pool->Act(ctx(), s->ID, {.Kind = "press", .Key = "Enter"}));
  // Cleared so that the clicks below do not put the same text on their pages.
  f.driver->next_text.reset();
  // Scrolls in a row are added up, 300 and 200 giving one step of 500.
  ASSERT_TRUE(f.pool->Act(ctx(), s->ID, {.Kind = "scroll", .MS = 300}));
  ASSERT_TRUE(f.pool->Act(ctx(), s->ID, {.Kind = "scroll", .MS = 200}));
  // A click on a button that leads elsewhere: the new path.
  f.driver->described = Described{.Role = "button", .Name = "Save", .CSS = "#save"};
  f.driver->next_url = "http://127.0.0.1:5/done";
  ASSERT_TRUE(f.pool->Act(ctx(), s->ID, {.Kind = "click", .X = 5, .Y = 5}));
  // Clicks on nothing known record nothing; a name alone is text.
  f.driver->described = Described{};
  ASSERT_TRUE(f.pool->Act(ctx(), s->ID, {.Kind = "click", .X = 1, .Y = 1}));
  f.driver->described = Described{.Name = "Help"};
  f.driver->next_url.clear();
  ASSERT_TRUE(f.pool->Act(ctx(), s->ID, {.Kind = "click", .X = 2, .Y = 2}));
  // An act that brings its own selector is recorded by it: the step says css "#name", although the
  // driver would still describe "Help".
  ASSERT_TRUE(f.pool->Act(ctx(), s->ID, {.Kind = "type", .Selector = "#name", .Text = "Ann"}));
  ASSERT_TRUE(f.pool->Act(ctx(), s->ID, {.Kind = "wait", .MS = 1}));
  // The nine are goto, type, press, see, scroll, click, url, click and type. The unknown click and
  // the wait add none.
  EXPECT_EQ(f.pool->TapeSteps(s->ID), 9);

  auto steps = f.pool->StopTape(s->ID);
  ASSERT_TRUE(steps);
  Json got = Json::array();
  for (const auto& st : *steps) got.push_back(ToJSON(st));
  EXPECT_EQ(base::Marshal(got),
            R"([{"goto":"/inbox?q=1"},)"
            R"({"type":{"into":{"role":"searchbox","name":"Search"},"text":"hi"}},)"
            R"({"press":"Enter"},{"see":"3 results for hi"},)"
            R"({"scroll":500},)"
            R"({"click":{"role":"button","name":"Save"}},{"url":"/done"},)"
            R"({"click":{"text":"Help"}},)"
            R"({"type":{"into":{"css":"#name"},"text":"Ann"}}])");
  EXPECT_FALSE(f.pool->Get(s->ID)->Taping);
  // -1 means no tape is running, as distinct from 0 for a tape with nothing on it yet.
  EXPECT_EQ(f.pool->TapeSteps(s->ID), -1);
  // Stopping when nothing is being taped is not an error; it gives an empty list.
  auto none = f.pool->StopTape(s->ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(Is(f.pool->StartTape("s9").error(), ErrNoSession));
}

TEST(Pool, TheSessionLimitComesFromLimitsThenTheEnvironment) {
  testutil::TempDir home;
  testutil::ScopedEnv env("QUORVEL_BROWSER_SESSIONS", std::nullopt);
  EXPECT_EQ(SessionLimit(home.path()), 10);
  // The variable may be written in hexadecimal: "0x4" is 4.
  env.Set("QUORVEL_BROWSER_SESSIONS", "0x4");
  EXPECT_EQ(SessionLimit(home.path()), 4);
  // Zero counts as not set, so the default of 10 applies.
  env.Set("QUORVEL_BROWSER_SESSIONS", "0");
  EXPECT_EQ(SessionLimit(home.path()), 10);
  env.Set("QUORVEL_BROWSER_SESSIONS", "3");
  // A value below one in the file is passed over in favour of the environment's 3; the 7 written
  // next is valid and wins over it.
  putFile(base::Join(home.path(), "limits.json"), R"({"browserSessions":-2})");
  EXPECT_EQ(SessionLimit(home.path()), 3);
  putFile(base::Join(home.path(), "limits.json"), R"({"browserSessions":7})");
  EXPECT_EQ(SessionLimit(home.path()), 7);
}

TEST(Pool, TapeHelpers) {
  EXPECT_EQ(PathOf("http://h:1"), "/");
  EXPECT_EQ(PathOf("https://h/a/b?x=1&y#f"), "/a/b?x=1&y");
  // What is not a web address comes back unchanged.
  EXPECT_EQ(PathOf("about:blank"), "about:blank");
  EXPECT_EQ(PathOf("not a url"), "not a url");
  // "Same line" was there before and "ab" is too short, so the first line that counts is "Fresh
  // one", with its blanks trimmed. "later" is new too but comes after it.
  EXPECT_EQ(NewLine("a\nSame line", "Same line\nab\n  Fresh one  \nlater"), "Fresh one");
  // A line of 81 characters is too long to be picked, while three characters are enough.
  EXPECT_EQ(NewLine("", std::string(81, 'x') + "\nxyz"), "xyz");
  EXPECT_EQ(NewLine("one", "one"), "");
}

}  // namespace
}  // namespace qvl::browserpool
