/*
 * Exercises the feature table, the mounting of its features on a mux, the ports their makers read,
 * and the machine and cloud calls a feature can make. Two static registrars fill the process-wide
 * table before any test runs, so the tests share it and depend on refused registrations leaving it
 * as it was. Mount tests pass that table through either a counting server double or a real server,
 * then send requests to the mux and read the recorded replies. The later tests work on temporary
 * folders, set environment variables, a swapped logger or zones hooks, and a fake control plane
 * that records what it receives.
 */
#include "runner/internal/features/featurehost/featurehost.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/features/featurehost/test_support.hpp"
#include "runner/internal/foundation/zones/zones.hpp"

namespace qvl::featurehost {
namespace {

using test_support::Body;
using test_support::CloudEnv;
using test_support::Env;
using test_support::FakeControlPlane;
using test_support::kToken;
using test_support::Runner;
using test_support::TempDir;

// ---- two features of the test's own ----
//
// This program links none of the runner's features: the table holds only
// "early" and "late", registered below as a feature registers itself.
// "late" is registered first but takes the later place, so the table's
// order is the places' and not the registrars'.

// The port "late" reads.
class Greeter {
 public:
  virtual ~Greeter() = default;
  virtual std::string Greeting() = 0;
};
// A port key joins a name to a C++ type. Listing this key in the registrar makes Mount look for
// "Greeter", and reading through it gives the maker a typed pointer.
constexpr PortKey<Greeter> kGreeterPort{"Greeter"};

// A type that is not the greeter's, under the greeter's name.
class NotAGreeter {
 public:
  virtual ~NotAGreeter() = default;
};
// Shares the name but not the type, so a lookup by name finds an entry while the type check fails.
// The refusal tests need exactly that mix.
constexpr PortKey<NotAGreeter> kNotAGreeterPort{"Greeter"};

// The text marks where a port came from, so a reply shows whether the server's or the wiring's
// greeter was used.
struct FixedGreeter : Greeter {
  explicit FixedGreeter(std::string text) : text(std::move(text)) {}
  std::string Greeting() override { return text; }
  std::string text;
};

// The name "late"'s maker gives its feature; a test changes it to show a
// maker that names another feature.
std::string g_late_name = "late";

// "late": GET /late answers its port's greeting and whether the maker saw
// the runner's lifetime, or 503 "late_off" without the port.
runnerkit::Feature makeLate(const Options& opts) {
  // Get gives an empty pointer when the port is absent. The maker does not fail on that: the route
  // is mounted anyway and the handler picks 503 or 200 when a request comes.
  std::shared_ptr<Greeter> greeter = opts.Ports.Get(kGreeterPort);
  const bool lifetime = opts.Lifetime.has_value();
  return {
      .Name = g_late_name,
      .Routes = [greeter, lifetime](net::Mux& mux, runnerkit::Host& host) -> Result<> {
        // The captures are by value because the handler runs long after the maker and its Options
        // are gone. The shared pointer also keeps the greeter alive for as long as the route
        // exists.
        runnerkit::Handler get = [greeter, lifetime](net::ResponseWriter& w, net::Request&) {
          if (!greeter) {
            (void)runnerkit::WriteErr(w, 503, "late_off", "no greeter on this runner");
            return;
          }
          (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"greeting", greeter->Greeting()},
                                                             {"lifetime", lifetime}});
        };
        // Guard takes the method table, so a method missing from it is refused before the handler
        // runs. Returning Handle's result lets a pattern collision travel up to Mount's caller.
        return mux.Handle("/late", host.Guard({{"GET", get}}));
      },
      .Answers = {},
  };
}

// Static objects in one source file are initialized in the order they are defined, so this row
// registers before "early" below. Place 20 is what puts it second.
const Registrar kLateRegistrar({.Name = "late", .Place = 20, .Make = makeLate, .Ports = {kGreeterPort}});

// A row holds the pattern, its methods separated by spaces, the error code and the message. "PUT
// DELETE" therefore gives two methods on one pattern, both answered with "early_off".
constexpr runnerkit::OffRoute kEarlyRoutes[] = {
    {"/early", "GET", "early_off", "early is off on this runner"},
    {"/early/{id}", "PUT DELETE", "early_off", "early is off on this runner"},
};

// "early": two routes answering 503 "early_off", as a feature whose
// service is off.
runnerkit::Feature makeEarly(const Options&) {
  return {.Name = "early",
          .Routes = [](net::Mux& mux, runnerkit::Host& host) {
            return runnerkit::RegisterOff(mux, host, "early", kEarlyRoutes);
          },
          .Answers = {}};
}

const Registrar kEarlyRegistrar({.Name = "early", .Place = 10, .Make = makeEarly, .Ports = {}});

// Keeps the order of the rows, so comparing its result checks the table's order as well as its
// content.
std::vector<std::string> names(const std::vector<Registration>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.Name);
  return out;
}

// ---- the registry ----

TEST(Registry, TheTableRunsByPlaceNotByRegistration) {
  const auto rows = Registered();
  EXPECT_EQ(names(rows), (std::vector<std::string>{"early", "late"}));
  // Fatal on purpose: rows[1] is read below and must exist.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Place, 10);
  EXPECT_EQ(rows[1].Place, 20);
  ASSERT_EQ(rows[1].Ports.size(), 1u);
  EXPECT_EQ(rows[1].Ports[0].Name(), "Greeter");
  EXPECT_TRUE(rows[1].Ports[0].Type() == typeid(Greeter));

  Options with_life;
  with_life.Lifetime = Context::Background();
  // The table is built once without a lifetime and once with one, because a maker has to return a
  // usable feature in both cases. Routes are only checked for being set here; nothing is mounted.
  for (const Options& opts : {Options{}, with_life}) {
    auto table = Features(opts);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].Name, "early");
    EXPECT_EQ(table[1].Name, "late");
    for (const auto& f : table) EXPECT_TRUE(f.Routes) << f.Name;
  }
}

// Each case is a registration with a single defect, and the whole message is compared, so a check
// that fires for another reason also fails the test. "Third" is a port no registered feature
// lists.
TEST(Registry, RefusesWhatWouldMakeTheTableAmbiguous) {
  constexpr PortKey<Greeter> kThirdPort{"Third"};
  auto maker = [](const Options&) { return runnerkit::Feature{.Name = "third", .Routes = {}, .Answers = {}}; };
  struct Case {
    Registration reg;
    std::string want;
  };
  std::vector<Case> cases;
  // Place 30 is free, so only the name can clash.
  cases.push_back({{.Name = "early", .Place = 30, .Make = maker, .Ports = {}},
                   R"(register feature "early": the name is registered twice)"});
  cases.push_back({{.Name = "third", .Place = 20, .Make = maker, .Ports = {}},
                   R"(register feature "third": place 20 is taken by feature "late")"});
  cases.push_back({{.Name = "third", .Place = 30, .Make = maker, .Ports = {kGreeterPort}},
                   R"(register feature "third": port "Greeter" is listed by feature "late")"});
  // Same expected text as the case above although the key's type differs: a port belongs to the
  // feature that lists its name, whatever type the key carries.
  cases.push_back({{.Name = "third", .Place = 30, .Make = maker, .Ports = {kNotAGreeterPort}},
                   R"(register feature "third": port "Greeter" is listed by feature "late")"});
  // No other feature lists "Third", so this refusal comes from comparing the registration's ports
  // with each other.
  cases.push_back({{.Name = "third", .Place = 30, .Make = maker, .Ports = {kThirdPort, kThirdPort}},
                   R"(register feature "third": it lists port "Third" twice)"});
  // With no name to quote, the message drops the quoted part that the other refusals have.
  cases.push_back({{.Name = "", .Place = 30, .Make = maker, .Ports = {}}, "register feature: a feature has no name"});
  cases.push_back({{.Name = "third", .Place = 30, .Make = nullptr, .Ports = {}},
                   R"(register feature "third": it has no maker)"});
  for (auto& c : cases) {
    auto r = RegisterFeature(c.reg);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Nothing refused reached the table.
  EXPECT_EQ(names(Registered()), (std::vector<std::string>{"early", "late"}));
}

TEST(RegistryDeathTest, ARefusedRegistrarEndsTheProgramWithTheReason) {
  // In this style the child process starts the test program afresh, so the static registrars run
  // there too and "late" is already taken when the statement is reached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A Registrar has no caller to return an error to, so it puts "featurehost: " before
  // RegisterFeature's message and ends the process.
  EXPECT_DEATH(Registrar({.Name = "late", .Place = 30, .Make = makeLate, .Ports = {}}),
               R"(featurehost: register feature "late": the name is registered twice)");
}

// ---- mounting ----

// A feature host server that counts which ports it was asked for.
struct CountingServer : test_support::PlainServer {
  std::map<std::string, int> asked;
  AnyPort greeter;  // what it offers as "Greeter"

  AnyPort Port(std::string_view name) override {
    // Counted before the answer is chosen, so a port the server does not have still shows up as
    // asked for.
    ++asked[std::string(name)];
    return name == "Greeter" ? greeter : AnyPort();
  }
};

// Sends the request straight into the mux with no token. That is enough for routes mounted through
// CountingServer, while the real server's guard needs Runner::Do.
net::ResponseRecorder get(net::Mux& mux, const std::string& target) {
  net::Request r("GET", target);
  net::ResponseRecorder w;
  mux.ServeHTTP(w, r);
  return w;
}

TEST(Mount, AsksTheServerOnceForEachPortTheWiringDidNotGive) {
  CountingServer srv;
  srv.greeter = AnyPort::Of(kGreeterPort, std::make_shared<FixedGreeter>("from the server"));
  net::Mux mux;
  auto m = Mount(mux, srv, {});
  ASSERT_TRUE(m) << m.error().Message();
  // Comparing the whole map also proves that no port besides "Greeter" was asked for; "early"
  // lists none.
  EXPECT_EQ(srv.asked, (std::map<std::string, int>{{"Greeter", 1}}));
  auto w = get(mux, "/late");
  EXPECT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(Body(w).value("greeting", ""), "from the server");
}

TEST(Mount, APortTheWiringGaveWinsOverTheServers) {
  CountingServer srv;
  srv.greeter = AnyPort::Of(kGreeterPort, std::make_shared<FixedGreeter>("from the server"));
  Options opts;
  opts.Ports.Set(kGreeterPort, std::make_shared<FixedGreeter>("from the wiring"));
  net::Mux mux;
  ASSERT_TRUE(Mount(mux, srv, opts));
  // The port was already in the options, so the server must not be asked at all. count() reads the
  // map without adding an entry as operator[] would.
  EXPECT_EQ(srv.asked.count("Greeter"), 0u);
  EXPECT_EQ(Body(get(mux, "/late")).value("greeting", ""), "from the wiring");
}

TEST(Mount, WithoutItsPortAFeatureAnswersItsOffCode) {
  CountingServer srv;
  net::Mux mux;
  ASSERT_TRUE(Mount(mux, srv, {}));
  // An empty AnyPort from the server means the port is absent and is no error: Mount succeeds and
  // the feature itself reports that it is off.
  EXPECT_EQ(srv.asked["Greeter"], 1);
  auto w = get(mux, "/late");
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(Body(w).value("error", ""), "late_off");
}

TEST(Mount, APortOfAnotherTypeIsRefused) {
  const AnyPort wrong = AnyPort::Of(kNotAGreeterPort, std::make_shared<NotAGreeter>());
  // A wrong port can arrive by two ways, from the server or from the wiring, and both have to end
  // in the same message.
  for (bool given : {false, true}) {
    CountingServer srv;
    Options opts;
    // Put files an AnyPort under a bare name, without a key that fixes the type. That is how a
    // mismatched port gets into the options and why Mount has to check it.
    if (given) opts.Ports.Put("Greeter", wrong);
    else srv.greeter = wrong;
    net::Mux mux;
    auto m = Mount(mux, srv, opts);
    ASSERT_FALSE(m) << "given " << given;
    EXPECT_EQ(m.error().Message(), "feature late: port Greeter is not of the type of its key");
    EXPECT_TRUE(mux.Patterns().empty()) << "nothing is mounted when a port is wrong";
  }
}

TEST(Mount, AMakerThatNamesAnotherFeatureIsRefused) {
  g_late_name = "later";
  CountingServer srv;
  net::Mux mux;
  auto m = Mount(mux, srv, {});
  // Restored before the first assertion, since a failed ASSERT leaves the test at once and "later"
  // would then stay set for the tests that follow.
  g_late_name = "late";
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), R"(feature late: its maker made a feature named "later")");
}

TEST(Mount, AfterTheServersGroupsOnTheSameMuxInTableOrder) {
  TempDir root;
  auto srv = server::NewServer(workspace::Manager{.Root = root.path()}, std::string(kToken), {}, nullptr, {});
  net::Mux mux;
  ASSERT_TRUE(srv->Register(mux));
  // Taken before Mount so that both the length and the prefix can be compared. With n patterns of
  // the server's own the result must be n + 3: two from "early" and one from "late", appended
  // after the unchanged n.
  const auto own = mux.Patterns();
  auto r = Mount(mux, *srv, {});
  ASSERT_TRUE(r) << r.error().Message();
  auto patterns = mux.Patterns();
  ASSERT_EQ(patterns.size(), own.size() + 3);
  EXPECT_TRUE(std::equal(own.begin(), own.end(), patterns.begin()));
  EXPECT_EQ(std::vector<std::string>(patterns.end() - 3, patterns.end()),
            (std::vector<std::string>{"/early", "/early/{id}", "/late"}));
}

TEST(Mount, ASecondMountCollidesAndIsRefused) {
  Runner runner;
  // Runner's mux already carries the features. The table is walked by place, so the first
  // collision is on a route of "early" and the error names that feature.
  auto again = Mount(runner.mux, *runner.srv, {});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("feature early"), std::string::npos) << again.error().Message();
}

TEST(Mount, FeatureRoutesAreGuardedByTheServer) {
  Runner runner;
  auto w = runner.Do("PUT", "/early/e1");
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(Body(w).value("error", ""), "early_off");
  // The third argument leaves out the token. The guard answers 401 before the feature's own 503,
  // so a caller without a token does not learn that the feature is off.
  auto anon = runner.Do("GET", "/early", false);
  EXPECT_EQ(anon.Code(), 401);
  EXPECT_EQ(Body(anon).value("error", ""), "unauthorized");
  // A method outside the route's table is the guard's 405.
  auto m = runner.Do("POST", "/early");
  EXPECT_EQ(m.Code(), 405);
  EXPECT_EQ(Body(m).value("error", ""), "method_not_allowed");
  // The workspace server offers no port, so "late" is off.
  EXPECT_EQ(Body(runner.Do("GET", "/late")).value("error", ""), "late_off");
  // The server's own groups still answer as before.
  EXPECT_EQ(runner.Do("GET", "/healthz", false).Code(), 200);
}

TEST(Mount, MakersSeeTheRunnersLifetime) {
  CountingServer srv;
  // A greeter is needed because only the 200 reply carries the "lifetime" field; the 503 does not.
  srv.greeter = AnyPort::Of(kGreeterPort, std::make_shared<FixedGreeter>("hi"));
  for (bool with_life : {false, true}) {
    Options opts;
    if (with_life) opts.Lifetime = Context::Background();
    net::Mux mux;
    ASSERT_TRUE(Mount(mux, srv, opts));
    // The fallback is the opposite of what is expected, so a missing field fails: with a lifetime
    // the fallback is false and the test wants true.
    EXPECT_EQ(Body(get(mux, "/late")).value("lifetime", !with_life), with_life);
  }
}

// ---- ports ----

TEST(Ports, ReadBackOnlyAsTheirKeysType) {
  PortSet ports;
  EXPECT_FALSE(ports.Get(kGreeterPort));
  auto greeter = std::make_shared<FixedGreeter>("hi");
  ports.Set(kGreeterPort, greeter);
  // Addresses are compared, so the set must hand back the same object and not a copy of it.
  EXPECT_EQ(ports.Get(kGreeterPort).get(), greeter.get());
  EXPECT_TRUE(ports.Find("Greeter").Holds(typeid(Greeter)));
  // The same name read as another type is no port at all.
  EXPECT_FALSE(ports.Get(kNotAGreeterPort));
  // Setting a null pointer clears the entry, so Has reports the port as absent instead of present
  // but empty.
  ports.Set(kGreeterPort, nullptr);
  EXPECT_FALSE(ports.Has("Greeter"));
}

// ---- the workspace side ----

TEST(Host, WorkspaceLookups) {
  TempDir root;
  ASSERT_TRUE(base::MkdirAll(base::Join(root.path(), "w1")));
  auto srv = server::NewServer(workspace::Manager{.Root = root.path()}, std::string(kToken), {}, nullptr, {});
  auto fh = ServerOf(*srv);
  auto host = NewHost(*fh);
  // The temporary root may itself lie behind a symbolic link. A named workspace comes back with
  // links resolved, while the empty name gives the root as it was configured, hence the two
  // different expectations.
  const std::string real_root = base::EvalSymlinks(root.path()).value_or(root.path());

  net::ResponseRecorder w0;
  auto empty = host->Workspace(w0, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, root.path());
  // A successful lookup leaves the response untouched, so the caller is still free to write its
  // own status and body.
  EXPECT_FALSE(w0.HeaderWritten());

  net::ResponseRecorder w1;
  auto ok = host->Workspace(w1, "w1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, base::Join(real_root, "w1"));

  net::ResponseRecorder w2;
  // On refusal Workspace has already written the reply, so the caller only has to return. A name
  // that climbs out of the root is a bad request, whereas a well-formed name without a folder, as
  // below, is a 404.
  EXPECT_FALSE(host->Workspace(w2, "../etc"));
  EXPECT_EQ(w2.Code(), 400);
  EXPECT_EQ(Body(w2).value("error", ""), "bad_request");

  net::ResponseRecorder w3;
  EXPECT_FALSE(host->Workspace(w3, "missing"));
  EXPECT_EQ(w3.Code(), 404);
  EXPECT_EQ(Body(w3).value("message", ""), "workspace not found");

  EXPECT_EQ(host->WorkspacesRoot(), root.path());

  auto bare = server::NewServer(workspace::Manager{}, std::string(kToken), {}, nullptr, {});
  // A manager without a root is valid and reports an empty one.
  EXPECT_EQ(ServerOf(*bare)->WorkspacesRoot(), "");
}

TEST(Host, DataDirUnderTheSecondRoot) {
  TempDir home;
  Env env;
  env.Set("HOME", home.path());
  auto machine = NewMachine();
  // Neither folder exists yet, so the answer is the path under the first root, with no need for it
  // to be there.
  EXPECT_EQ(machine->DataDir("tv"), base::Join(home.path(), ".qvl", "tv"));
  // The legacy root counts only when the first does not exist.
  ASSERT_TRUE(base::MkdirAll(base::Join(home.path(), ".qx", "tv")));
  // The same machine object now gives another answer, so the root is chosen on each call and not
  // once in NewMachine.
  EXPECT_EQ(machine->DataDir("tv"), base::Join(home.path(), ".qx", "tv"));
}

TEST(Host, GitRunsInTheFolder) {
  TempDir repo;
  auto machine = NewMachine();
  auto init = machine->Git(Context::Background(), repo.path(), {"init", "-q"});
  // Skips only when git cannot be found; any other failure of init falls through to the assertion.
  if (!init && init.error().Message().find("not found") != std::string::npos) GTEST_SKIP() << "no git";
  ASSERT_TRUE(init) << init.error().Message();
  auto top = machine->Git(Context::Background(), repo.path(), {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(*top, base::EvalSymlinks(repo.path()).value_or(repo.path()));  // trimmed, no newline
  // Git starts but exits with a failure, and that too must come back as an error result.
  auto bad = machine->Git(Context::Background(), repo.path(), {"no-such-command"});
  EXPECT_FALSE(bad);
}

TEST(Host, GitAndItsHooksGetNoCredentials) {
  TempDir home, repo;
  Env env;
  env.Set("HOME", home.path());  // no person's git settings
  env.Set("GIT_CONFIG_NOSYSTEM", "1");
  env.Set("TERMINAL_TOKEN", "terminal-secret");
  env.Set("QUORVEL_M2M_TOKEN", "m2m-secret");
  // An ordinary variable set beside the two tokens. It has to reach the hook, which shows that
  // variables are withheld by name and that the environment is not simply emptied.
  env.Set("QVL_FEATUREHOST_ORDINARY", "passes");
  auto machine = NewMachine();
  auto init = machine->Git(Context::Background(), repo.path(), {"init", "-q"});
  if (!init && init.error().Message().find("not found") != std::string::npos) GTEST_SKIP() << "no git";
  ASSERT_TRUE(init) << init.error().Message();

  // A pre-commit hook writes the environment git hands it.
  const std::string hooks = base::Join(home.path(), "hooks");
  const std::string seen = base::Join(home.path(), "hook-env");
  ASSERT_TRUE(base::MkdirAll(hooks));
  // The mode matters: git runs a hook only if it is executable. The script writes its whole
  // environment to a file outside the repository.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(hooks, "pre-commit"), "#!/bin/sh\nenv > \"" + seen + "\"\n", 0755));
  // The identity is given with -c because HOME is an empty folder and system settings are switched
  // off, so git has no other source for it. --allow-empty makes a commit without any file, and the
  // pre-commit hook still runs.
  auto commit = machine->Git(Context::Background(), repo.path(),
                             {"-c", "core.hooksPath=" + hooks, "-c", "user.name=t", "-c", "user.email=t@example.com",
                              "commit", "-q", "--allow-empty", "-m", "first"});
  ASSERT_TRUE(commit) << commit.error().Message();

  auto text = base::ReadFile(seen);
  ASSERT_TRUE(text) << "the hook did not run";
  std::set<std::string> lines;
  // Whole lines go into the set, so each check below matches a variable's name and value exactly.
  for (const auto& l : base::Split(*text, "\n")) lines.insert(l);
  EXPECT_TRUE(lines.contains("QVL_FEATUREHOST_ORDINARY=passes")) << *text;
  EXPECT_TRUE(lines.contains("GIT_TERMINAL_PROMPT=0")) << *text;  // the runner's git settings still apply
  EXPECT_FALSE(lines.contains("TERMINAL_TOKEN=terminal-secret")) << *text;
  EXPECT_FALSE(lines.contains("QUORVEL_M2M_TOKEN=m2m-secret")) << *text;
}

TEST(Host, GoRunsPanicSafeTasksThatEndWithTheMachine) {
  std::mutex mu;
  std::vector<std::string> lines;
  // Tasks log from their own threads, so the lines are guarded by the mutex. The callback refers
  // to locals of this test and must be taken out before they go away.
  safego::SetLogf([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  std::atomic<bool> waited_out = false;
  auto machine = NewMachine();
  machine->Go(Context::Background(), "feature/wait", [&](const Context& ctx) -> Result<> {
    // Returns early once the Context ends. If destroying the machine did not end it, the reset
    // below would block for an hour.
    ctx.WaitFor(std::chrono::hours(1));  // until the machine goes
    waited_out = true;
    return Fail(ctx.Err().value_or(Error("not ended")));
  });
  machine->Go(Context::Background(), "feature/broken", [](const Context&) -> Result<> { return Failf("broken"); });
  machine->Go(Context::Background(), "feature/boom", [](const Context&) -> Result<> {
    // An exception must not escape the task's thread, which would end the program. It is caught
    // and logged as a panic, and the tasks beside it are unaffected.
    throw std::runtime_error("boom");
  });
  // Has to come before the logger is removed and before the locals are read: the tasks write to
  // both `lines` and `waited_out` through references.
  machine.reset();  // ends the tasks' Context and waits for all three
  safego::SetLogf(nullptr);

  EXPECT_TRUE(waited_out);
  std::lock_guard lock(mu);
  // An error a task returns becomes one line made of the task's name and the error's message.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "safego: feature/broken: broken"), lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("safego: task feature/boom panicked"); }),
            1);
  // A task ended by its Context is not an error worth a line.
  for (const auto& l : lines) EXPECT_EQ(l.find("feature/wait"), std::string::npos) << l;
}

// ---- the egress rule ----

class MayLeaveTest : public ::testing::Test {
 protected:
  // Both hooks are process-wide, so the old ones are kept for TearDown. The profile is pinned so
  // that the one set on the machine running the test cannot decide the outcome.
  void SetUp() override {
    file_ = base::Join(dir_.path(), "zones.json");
    old_path_ = zones::SetPathFunc([this]() -> Result<std::string> { return file_; });
    old_profile_ = zones::SetProfileFunc([] { return std::string("personal"); });
  }
  void TearDown() override {
    // The path hook captures this fixture, which is destroyed after each test, so it must not stay
    // installed.
    zones::SetPathFunc(old_path_);
    zones::SetProfileFunc(old_profile_);
  }
  void WriteZones(std::string_view mode) {
    // Doubled braces are fmt's escape for single ones, which leaves "mode" as the only value
    // filled in. The one entry puts /src/acme and what lies below it in the work zone; /home/me/p
    // matches no entry.
    std::string body = fmt::format(R"({{"mode":"{}","entries":[{{"prefix":"/src/acme","zone":"work",)"
                                   R"("addedAt":"2026-01-01T00:00:00Z"}}]}})",
                                   mode);
    ASSERT_TRUE(base::WriteFileAtomic(file_, body + "\n", 0600));
  }

  TempDir dir_;
  std::string file_;
  zones::PathFunc old_path_;
  zones::ProfileFunc old_profile_;
};

TEST_F(MayLeaveTest, KindsZonesAndModes) {
  struct Case {
    std::string mode, kind, folder;
    bool want;
  };
  // Three things decide a case: the kind, the folder's zone and the mode. In the work folder
  // "paths" and "notes" go out only when linked, "code" in neither mode, and "metrics" even when
  // strict. "screen" is held back even for a folder outside the work zone.
  const std::vector<Case> cases = {
      {"strict", "code", "/home/me/p", true},     {"linked", "code", "/home/me/p", true},
      {"strict", "code", "/src/acme/x", false},   {"linked", "code", "/src/acme/x", false},
      {"strict", "paths", "/src/acme/x", false},  {"linked", "paths", "/src/acme/x", true},
      {"strict", "metrics", "/src/acme", true},   {"strict", "notes", "/src/acme", false},
      {"linked", "notes", "/src/acme", true},     {"linked", "recordings", "/src/acme", false},
      {"strict", "screen", "/home/me/p", false},  {"linked", "screen", "/src/acme", false},
  };
  for (const auto& c : cases) {
    WriteZones(c.mode);
    EXPECT_EQ(MayLeave(c.kind, c.folder), c.want) << c.mode << " " << c.kind << " " << c.folder;
    // A feature asks through its machine, which has to give the same answer as the free function.
    EXPECT_EQ(NewMachine()->MayLeave(c.kind, c.folder), c.want);
  }
}

TEST_F(MayLeaveTest, UnreadableZonesFileIsStrictAndWork) {
  // The file exists but does not parse, and that must not be taken for an empty list of zones.
  ASSERT_TRUE(base::WriteFileAtomic(file_, "not json", 0600));
  EXPECT_FALSE(MayLeave("paths", "/home/me/p"));  // every folder counts as work
  // Some kinds may leave even under the strictest reading, so a broken file does not stop
  // everything.
  EXPECT_TRUE(MayLeave("presence", "/home/me/p"));
  // The file is read on every call.
  WriteZones("linked");
  // Once the file parses again the linked mode applies at once, with no restart or reload.
  EXPECT_TRUE(MayLeave("paths", "/src/acme/x"));
}

// ---- control-plane calls ----

TEST(CloudDo, SendsThePartsHeadersAndBody) {
  FakeControlPlane cp;
  CloudEnv ce(cp, "/");
  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  ce.env.Set("QUORVEL_LLM_KEY", "sk-model");
  EXPECT_EQ(ControlBase(), cp.Base());

  net::Header extra;
  extra.Set("X-QVL-Agent", "qvl-tasks");
  extra.Set("X-QX-Anthropic-Key", "caller-wins");
  auto r = CloudDo(Context::Background(), "POST", "/api/ask", runnerkit::CloudBody::JSON({{"subject", "a<b"}}),
                   &extra);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  ASSERT_EQ(cp.Count(), 1u);
  const auto& s = cp.seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/api/ask");
  EXPECT_EQ(s.body, R"({"subject":"a\u003cb"})");
  EXPECT_EQ(s.header.Get("Authorization"), "Bearer dev-token");
  EXPECT_EQ(s.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(s.header.Get("X-QVL-Agent"), "qvl-tasks");
  // Values lists every value of the header, so this also rules out a second one added from the
  // model key in the environment. The caller's header wins.
  EXPECT_EQ(s.header.Values("X-QX-Anthropic-Key"), std::vector<std::string>{"caller-wins"});
}

TEST(CloudDo, BytesUnchangedAndNoContentTypeWithoutBody) {
  FakeControlPlane cp;
  CloudEnv ce(cp);
  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  // Raw sends the bytes as they are without checking that they parse, yet the request is still
  // labelled as JSON.
  ASSERT_TRUE(CloudDo(Context::Background(), "PATCH", "/api/admin/notes/7", runnerkit::CloudBody::Raw("not json"),
                      nullptr));
  ASSERT_TRUE(CloudDo(Context::Background(), "GET", "/api/ctx/tree", {}, nullptr));
  ASSERT_EQ(cp.Count(), 2u);
  EXPECT_EQ(cp.seen[0].body, "not json");
  EXPECT_EQ(cp.seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(cp.seen[1].body, "");
  EXPECT_FALSE(cp.seen[1].header.Has("Content-Type"));
}

TEST(CloudDo, AnyStatusComesBackWithItsBody) {
  FakeControlPlane cp;
  cp.status = 404;
  cp.reply = R"({"error":"nope"})";
  CloudEnv ce(cp);
  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  // Any HTTP status is a successful result; callers have to look at the status themselves.
  auto r = CloudDo(Context::Background(), "GET", "/api/x", {}, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"nope"})");
}

TEST(CloudDo, CapsTheReplyAtEightMiB) {
  FakeControlPlane cp;
  // The reply is 12345 bytes over the limit. The excess is cut off without an error and the status
  // stays 200, so a body of exactly kCloudReplyLimit bytes may be incomplete.
  cp.reply = std::string(kCloudReplyLimit + 12345, 'x');
  CloudEnv ce(cp);
  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  auto r = CloudDo(Context::Background(), "GET", "/api/big", {}, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), kCloudReplyLimit);
}

TEST(CloudDo, UnreachableControlPlaneIsAnError) {
  Env env;
  TempDir home;
  env.Set("HOME", home.path());
  env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  // Nothing is expected to listen on this port, so the connection itself fails. Unlike a 404, that
  // leaves no reply to hand back and is an error.
  env.Set("QUORVEL_CONTROL_URL", "http://127.0.0.1:1");
  auto r = CloudDo(Context::Background(), "GET", "/api/x", {}, nullptr);
  EXPECT_FALSE(r);
}

TEST(CloudDo, WithoutBearerNotLinkedAndNothingSent) {
  FakeControlPlane cp;
  CloudEnv ce(cp);
  auto cloud = NewCloud();
  // The second round adds a model key, which must change nothing: only a device token links the
  // machine.
  for (bool model_key : {false, true}) {
    if (model_key) ce.env.Set("ANTHROPIC_API_KEY", "sk-only-a-key");
    auto r = cloud->Do(Context::Background(), "GET", "/api/x", {}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), runnerkit::ErrNotLinked)) << r.error().Message();
    EXPECT_EQ(r.error().Message(),
              "this machine is not linked to an account: put the device token in QUORVEL_M2M_TOKEN or "
              "~/.quorvel/m2m.token");
    // Linked agrees with Do: a model key alone is no link.
    auto linked = cloud->Linked();
    ASSERT_FALSE(linked) << "model key " << model_key;
    EXPECT_TRUE(Is(linked.error(), runnerkit::ErrNotLinked));
  }
  // Both rounds were refused before a request was made, so the fake has seen none.
  EXPECT_EQ(cp.Count(), 0u);

  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  // The cloud object is the one made before the token was set, so the token is looked up on each
  // call.
  EXPECT_TRUE(cloud->Linked());
}

TEST(CloudDo, DeviceTokenFileLinksTheMachine) {
  FakeControlPlane cp;
  CloudEnv ce(cp);
  ASSERT_TRUE(base::MkdirAll(base::Join(ce.home.path(), ".quorvel"), 0700));
  // No token variable is set here, so the file alone has to link the machine. Its trailing newline
  // must be trimmed, or it would end up in the Authorization header.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ce.home.path(), ".quorvel", "m2m.token"), "file-token\n", 0600));
  auto cloud = NewCloud();
  EXPECT_TRUE(cloud->Linked());
  ASSERT_TRUE(cloud->Do(Context::Background(), "GET", "/api/x", {}, nullptr));
  ASSERT_EQ(cp.Count(), 1u);
  EXPECT_EQ(cp.seen[0].header.Get("Authorization"), "Bearer file-token");
}

TEST(CloudDo, CloudPassThroughTheMachine) {
  FakeControlPlane cp;
  cp.status = 201;
  CloudEnv ce(cp);
  auto machine = NewMachine();
  {
    net::Request r("GET", "/feedback/notes/1");
    net::ResponseRecorder w;
    // Being unlinked is not a failure of CloudPass: it writes the 409 reply itself and returns
    // success, so the caller must not write a second one.
    ASSERT_TRUE(runnerkit::CloudPass(w, r, *machine, "GET", "/api/admin/notes/1", std::nullopt));
    EXPECT_EQ(w.Code(), 409);
    EXPECT_EQ(Body(w).value("error", ""), "device_not_linked");
  }
  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  net::Request r("GET", "/feedback/notes/1");
  net::ResponseRecorder w;
  ASSERT_TRUE(runnerkit::CloudPass(w, r, *machine, "GET", "/api/admin/notes/1", std::nullopt));
  // The control plane's own status is passed on; 201 is not flattened to 200.
  EXPECT_EQ(w.Code(), 201);
  EXPECT_EQ(w.Body(), R"({"ok":true})");
}

TEST(CloudDo, CloudCallAddsTheTasksAgent) {
  FakeControlPlane cp;
  CloudEnv ce(cp);
  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  // The call passes no headers of its own, so the agent header seen below can only come from
  // cloudCall.
  ASSERT_TRUE(cloudCall(Context::Background(), "GET", "/api/board", {}));
  ASSERT_EQ(cp.Count(), 1u);
  EXPECT_EQ(cp.seen[0].header.Get("X-QVL-Agent"), "qvl-tasks");
}

}  // namespace
}  // namespace qvl::featurehost
