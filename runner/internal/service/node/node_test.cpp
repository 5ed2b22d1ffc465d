#include "runner/internal/service/node/node.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chassis/chassis.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/service/node/auth.hpp"
#include "runner/internal/service/node/supervisor.hpp"

namespace qvl::node {
namespace {

using namespace std::chrono_literals;

// Generous limits so that a broken node mode fails a test instead of
// hanging it; they are never what a test asserts.
constexpr auto kPatience = 20s;

const char* const kEnvKeys[] = {"HOME",
                                "TERMINAL_TOKEN",
                                "QUORVEL_NODE_MODE",
                                "QUORVEL_NODE_STANDBY",
                                "QUORVEL_NODE_LISTEN",
                                "QUORVEL_NODE_STATE",
                                "QUORVEL_NODE_NAME",
                                "QUORVEL_PAIR_CODE",
                                "QUORVEL_CONTROL_URL",
                                "QUORVEL_RELAY_LOCAL_URL"};

std::string env(const char* key) {
  const char* v = std::getenv(key);
  return v == nullptr ? std::string() : std::string(v);
}

// A free loopback port (closed again; nothing else in the test binds ports
// at random, so it stays free long enough).
int freePort() {
  auto ln = net::Listen("127.0.0.1:0");
  EXPECT_TRUE(ln.has_value());
  return ln ? ln->Port() : 0;
}

// A loopback address nothing listens on.
std::string freeListen() { return "127.0.0.1:" + std::to_string(freePort()); }

// The local runner as the test plays it: a real HTTP server on the address
// node mode gives, with /healthz open and /whoami closed behind the token
// that node mode left in TERMINAL_TOKEN (as the real serving reads it).
struct FakeRunner {
  int health_status = 200;
  // Work done after the server stopped, standing in for the last snapshot
  // and clean-ups of the real runner.
  base::Duration cleanup_time{0};
  std::atomic<bool> called{false};
  std::atomic<bool> cleaned_up{false};
  std::mutex mu;
  ServeConfig seen;

  ServeFunc Func() {
    return [this](const Context& ctx, const ServeConfig& cfg) -> Result<> {
      called = true;
      {
        std::lock_guard lock(mu);
        seen = cfg;
      }
      const std::string token = env("TERMINAL_TOKEN");
      net::Mux mux;
      const int status = health_status;
      (void)mux.Handle("GET /healthz", [status](net::ResponseWriter& w, net::Request&) {
        w.WriteHeader(status);
        (void)w.Write("ok\n");
      });
      (void)mux.Handle("GET /whoami", [token](net::ResponseWriter& w, net::Request& r) {
        if (token.empty() || !base::ConstantTimeEqual(r.Header().Get("Authorization"), "Bearer " + token)) {
          net::Error(w, "unauthorized", 401);
          return;
        }
        (void)w.Write("runner\n");
      });
      auto ln = net::Listen(cfg.listen);
      if (!ln) return Fail(ln.error());
      net::Server server(mux.AsHandler());
      auto served = server.Serve(ctx, std::move(*ln));
      if (cleanup_time.count() > 0) std::this_thread::sleep_for(cleanup_time);
      cleaned_up = true;
      if (!served && !Is(served.error(), net::ErrServerClosed)) return served;
      return Ok();
    };
  }
};

// The relay as the test plays it: records its configuration, tells the test
// that node mode reached it, and waits for the end of its context.
struct FakeRelay {
  std::promise<relay::Config> started;
  std::atomic<bool> ran{false};

  relay::RunFunc Func() {
    return [this](const Context& ctx, const relay::Config& cfg) -> Result<> {
      if (!ran.exchange(true)) started.set_value(cfg);
      while (!ctx.WaitFor(1h)) {
      }
      return Ok();
    };
  }
};

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : kEnvKeys) env_.Unset(k);
    env_.Set("HOME", home_);
    env_.Set("QUORVEL_NODE_STATE", base::Join(home_, "node.json"));
  }

  chassis::Service Svc() {
    return chassis::New("runner", {chassis::WithLogSink([this](std::string_view line) {
                                     std::lock_guard lock(log_mu_);
                                     log_ += line;
                                   }),
                                   chassis::WithExit([this](int code) { exit_code_ = code; })});
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  std::string TokenPath() const { return base::Join(home_, std::string(kSharedTokenDir), "runner-token"); }

  // Runs node mode on a thread of its own until the test cancels it.
  struct Running {
    std::function<void()> cancel;
    std::future<int> result;
    int Stop() {
      cancel();
      if (result.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "node mode did not return";
        std::abort();
      }
      return result.get();
    }
  };
  Running Start(chassis::Service& svc, std::vector<std::string> args, Options opts) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Running r{cancel, std::async(std::launch::async, [&svc, args, ctx = ctx, opts = std::move(opts)]() mutable {
                return RunNode(ctx, svc, args, AgentPaths{"claude", "", "", ""}, "/work", std::move(opts));
              })};
    return r;
  }
  // Options that serve through `runner` and relay through `relay`.
  static Options Faked(FakeRunner& runner, FakeRelay& relay) {
    Options opts;
    opts.serve = runner.Func();
    opts.relay_run = relay.Func();
    return opts;
  }
  // Node mode started on `args`, serving through `runner` and relaying
  // through `relay`, on a service of the fixture's own (a new one each call).
  Running Start(FakeRunner& runner, FakeRelay& relay, std::vector<std::string> args) {
    svc_ = std::make_unique<chassis::Service>(Svc());
    return Start(*svc_, std::move(args), Faked(runner, relay));
  }
  // Waits for the relay, which node mode reaches only after /healthz said 200.
  static relay::Config AwaitRelay(FakeRelay& relay) {
    auto f = relay.started.get_future();
    if (f.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "node mode never reached the relay";
      std::abort();
    }
    return f.get();
  }

  static int Get(const std::string& url, const std::string& token = "") {
    net::Client client;
    net::ClientRequest req;
    req.url = url;
    req.timeout = 5s;
    if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().Message());
    return resp ? resp->status : 0;
  }

  testutil::TempDir temp_home_{"node-test-"};
  std::string home_ = temp_home_.path();
  testutil::ScopedEnv env_;
  std::mutex log_mu_;
  std::string log_;
  std::optional<int> exit_code_;
  // Last, so it goes first: its log sink writes into the members above.
  std::unique_ptr<chassis::Service> svc_;
};

TEST_F(NodeTest, RefusesListenAddressOffLoopback) {
  chassis::Service svc = Svc();
  FakeRunner runner;
  Options opts;
  opts.serve = runner.Func();
  int code = RunNode(Context::Background(), svc, {"--listen", "0.0.0.0:7681"}, {}, "", opts);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(exit_code_, 1);
  EXPECT_NE(Log().find("msg=fatal"), std::string::npos) << Log();
  EXPECT_NE(Log().find("--listen must use a loopback address; remote access goes through the outbound relay"),
            std::string::npos)
      << Log();
  EXPECT_FALSE(base::Exists(TokenPath()));
  EXPECT_FALSE(runner.called);
}

TEST_F(NodeTest, FreshHomeWritesTokenServesAndReusesIt) {
  const int port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const std::string base_url = "http://" + listen;
  std::string first_token;

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    // Every start is a new process: nothing of the last one's environment.
    env_.Unset("TERMINAL_TOKEN");
    env_.Unset("QUORVEL_NODE_MODE");
    FakeRunner runner;
    FakeRelay relay;
    Running node = Start(runner, relay, {"--listen", listen, "--name", "desk"});
    relay::Config cfg = AwaitRelay(relay);

    auto token = base::ReadFile(TokenPath());
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    auto file = base::Stat(TokenPath());
    auto dir = base::Stat(base::Dir(TokenPath()));
    ASSERT_TRUE(file && dir);
    EXPECT_EQ(file->mode & 0777, 0600u);
    EXPECT_EQ(dir->mode & 0777, 0700u);
    if (start == 0) first_token = *token;
    EXPECT_EQ(*token, first_token);

    EXPECT_EQ(env("TERMINAL_TOKEN"), *token);
    EXPECT_EQ(env("QUORVEL_NODE_MODE"), "1");
    EXPECT_EQ(Get(base_url + "/healthz"), 200);
    EXPECT_EQ(Get(base_url + "/whoami"), 401);
    EXPECT_EQ(Get(base_url + "/whoami", std::string(64, '0')), 401);
    EXPECT_EQ(Get(base_url + "/whoami", *token), 200);

    EXPECT_EQ(cfg.LocalToken, *token);
    EXPECT_EQ(cfg.LocalURL, base_url);
    EXPECT_EQ(cfg.Name, "desk");
    EXPECT_EQ(cfg.StatePath, base::Join(home_, "node.json"));
    {
      std::lock_guard lock(runner.mu);
      EXPECT_EQ(runner.seen.listen, listen);
      EXPECT_EQ(runner.seen.agents.claude, "claude");
      EXPECT_EQ(runner.seen.work_dir, "/work");
    }
    EXPECT_EQ(node.Stop(), 0);
    EXPECT_FALSE(exit_code_.has_value()) << Log();
    // The record quotes the message, so the %q quotes show escaped.
    EXPECT_NE(Log().find(R"(node mode; name=\"desk\" control=https://app.quorvel.com local=)" + base_url),
              std::string::npos)
        << Log();
  }
}

// A control address with a login in it (a proxy in front of the control
// plane): the node mode line shows it with the password hidden.
TEST_F(NodeTest, TheNodeLineHidesALoginInTheControlAddress) {
  FakeRunner runner;
  FakeRelay relay;
  Running node =
      Start(runner, relay, {"--listen", freeListen(), "--control", "https://node:pw-node-3@app.quorvel.com"});
  (void)AwaitRelay(relay);
  EXPECT_EQ(node.Stop(), 0);
  EXPECT_NE(Log().find("control=https://node:\xC2\xABhidden\xC2\xBB@app.quorvel.com local="), std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("pw-node-3"), std::string::npos) << Log();
}

TEST_F(NodeTest, GivenTokenIsTrimmedAndNotWritten) {
  env_.Set("TERMINAL_TOKEN", "  given-token \n");
  FakeRunner runner;
  FakeRelay relay;
  const std::string listen = freeListen();
  Running node = Start(runner, relay, {"--listen", listen});
  relay::Config cfg = AwaitRelay(relay);
  EXPECT_EQ(cfg.LocalToken, "given-token");
  EXPECT_EQ(env("TERMINAL_TOKEN"), "given-token");
  EXPECT_EQ(Get("http://" + listen + "/whoami", "given-token"), 200);
  EXPECT_EQ(node.Stop(), 0);
  EXPECT_FALSE(base::Exists(TokenPath()));
}

// Node mode used to leave as soon as the relay returned, so the process
// ended in the middle of the local runner's shutdown.
TEST_F(NodeTest, LeavesOnlyAfterTheLocalRunnerShutDown) {
  FakeRunner runner;
  runner.cleanup_time = 300ms;
  FakeRelay relay;
  Running node = Start(runner, relay, {"--listen", freeListen()});
  (void)AwaitRelay(relay);
  EXPECT_FALSE(runner.cleaned_up);
  EXPECT_EQ(node.Stop(), 0);
  EXPECT_TRUE(runner.cleaned_up) << "node mode returned before the local runner finished its clean-ups";
}

TEST_F(NodeTest, LocalRunnerFailuresAreFatal) {
  struct Case {
    std::string name;
    ServeFunc serve;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"error", [](const Context&, const ServeConfig&) -> Result<> { return Failf("listen tcp: address in use"); },
       "local runner died: listen tcp: address in use"},
      {"crash",
       [](const Context&, const ServeConfig&) -> Result<> { throw std::runtime_error("kaboom"); },
       "local runner died: task node/local-runner/serve panicked: kaboom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exit_code_.reset();
    {
      std::lock_guard lock(log_mu_);
      log_.clear();
    }
    chassis::Service svc = Svc();
    FakeRelay relay;
    Options opts;
    opts.serve = c.serve;
    opts.relay_run = relay.Func();
    // Without the local runner's death cutting the wait short this would
    // take the whole minute and end with "did not start".
    int code = RunNode(Context::Background(), svc, {"--listen", freeListen()}, {}, "", std::move(opts));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(exit_code_, 1);
    EXPECT_NE(Log().find(c.want), std::string::npos) << Log();
    EXPECT_FALSE(relay.ran);
  }
}

TEST_F(NodeTest, LocalRunnerThatNeverAnswers200IsFatal) {
  chassis::Service svc = Svc();
  FakeRunner runner;
  runner.health_status = 503;
  FakeRelay relay;
  Options opts = Faked(runner, relay);
  opts.health_limit = 300ms;
  const std::string listen = freeListen();
  int code = RunNode(Context::Background(), svc, {"--listen", listen}, {}, "", std::move(opts));
  EXPECT_EQ(code, 1);
  EXPECT_NE(Log().find("local runner did not start at http://" + listen), std::string::npos) << Log();
  EXPECT_FALSE(relay.ran);
  EXPECT_TRUE(runner.cleaned_up);
}

TEST_F(NodeTest, BadFlagIsFatal) {
  chassis::Service svc = Svc();
  FakeRunner runner;
  std::ostringstream usage;
  Options opts;
  opts.serve = runner.Func();
  opts.flag_output = &usage;
  EXPECT_EQ(RunNode(Context::Background(), svc, {"--bogus"}, {}, "", std::move(opts)), 1);
  EXPECT_NE(Log().find("flag provided but not defined: -bogus"), std::string::npos) << Log();
  EXPECT_NE(usage.str().find("Usage of qvl-node:"), std::string::npos) << usage.str();
  EXPECT_NE(usage.str().find("loopback runner address"), std::string::npos) << usage.str();
  EXPECT_FALSE(runner.called);
}

TEST_F(NodeTest, StandbyWaitsForTheWorkingRunnerThenLeaves) {
  auto held = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(held.has_value());
  const std::string listen = held->Addr();
  env_.Set("QUORVEL_NODE_STANDBY", "1");
  chassis::Service svc = Svc();
  FakeRunner runner;
  Options opts;
  opts.serve = runner.Func();
  opts.standby_poll = 20ms;
  Running node = Start(svc, {"--listen", listen}, std::move(opts));
  const std::string waiting = "standby: " + listen + " is held by the runner that is already working";
  testutil::Eventually([&] { return Log().find(waiting) != std::string::npos; }, kPatience);
  ASSERT_NE(Log().find(waiting), std::string::npos) << Log();
  held->Close();
  ASSERT_EQ(node.result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(node.result.get(), 0);
  EXPECT_NE(Log().find("standby: leaving so the supervisor starts a fresh runner"), std::string::npos) << Log();
  EXPECT_FALSE(runner.called);
  EXPECT_FALSE(base::Exists(TokenPath()));
}

TEST_F(NodeTest, StandbyWithTheAddressFreeStartsNormally) {
  env_.Set("QUORVEL_NODE_STANDBY", "1");
  FakeRunner runner;
  FakeRelay relay;
  Running node = Start(runner, relay, {"--listen", freeListen()});
  (void)AwaitRelay(relay);
  EXPECT_EQ(node.Stop(), 0);
  EXPECT_EQ(Log().find("standby:"), std::string::npos) << Log();
}

TEST(RequireLoopback, Table) {
  const std::string kLoopback = "--listen must use a loopback address; remote access goes through the outbound relay";
  struct Case {
    std::string addr;
    std::string want;  // "" passes
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7681", ""},
      {"LocalHost:7681", ""},
      {"localhost:0", ""},
      {"[::1]:7681", ""},
      {"127.0.0.5:80", ""},
      {"[::ffff:127.0.0.1]:80", ""},
      {"0.0.0.0:7681", kLoopback},
      {"192.168.1.5:7681", kLoopback},
      {":7681", kLoopback},
      {"[::]:7681", kLoopback},
      {"127.000.0.1:7681", kLoopback},
      {"localhost.example.com:7681", kLoopback},
      {"127.0.0.1", "--listen must be host:port: address 127.0.0.1: missing port in address"},
      {"::1:7681", "--listen must be host:port: address ::1:7681: too many colons in address"},
      {"[::1]", "--listen must be host:port: address [::1]: missing port in address"},
      {"", "--listen must be host:port: address : missing port in address"},
  };
  for (const Case& c : cases) {
    auto r = requireLoopback(c.addr);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.addr << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.addr;
      EXPECT_EQ(r.error().Message(), c.want) << c.addr;
    }
  }
}

TEST(TerminalAuth, Settlement) {
  int made = 0;
  std::vector<std::string> remembered;
  const TokenGenerator gen = [&]() -> Result<std::string> {
    ++made;
    return std::string("fresh");
  };
  const TokenRemember keep = [&](const std::string& t) { remembered.push_back(t); };

  EXPECT_EQ(terminalAuth("  given ", "shared", gen, keep).value(), "  given ");  // unchanged
  EXPECT_EQ(terminalAuth(" \t", "shared\n", gen, keep).value(), "shared");
  EXPECT_EQ(made, 0);
  EXPECT_EQ(terminalAuth("", " \n", gen, keep).value(), "fresh");
  EXPECT_EQ(remembered, std::vector<std::string>{"fresh"});
  EXPECT_EQ(terminalAuth("", "", gen, nullptr).value(), "fresh");

  auto failed = terminalAuth("", "", [] { return Result<std::string>(Fail(Errorf("no entropy"))); }, keep);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "no entropy");
  EXPECT_EQ(remembered.size(), 1u);
}

TEST_F(NodeTest, SharedTokenFile) {
  const std::string path = sharedTokenPath();
  EXPECT_EQ(path, TokenPath());
  EXPECT_EQ(sharedToken(path), "");
  EXPECT_EQ(sharedToken(""), "");

  rememberSharedToken(path, "abc123");
  EXPECT_EQ(base::ReadFile(path).value(), "abc123");  // no line end
  ASSERT_TRUE(base::WriteFileAtomic(path, "  abc123\n", 0600).has_value());
  EXPECT_EQ(sharedToken(path), "abc123");
  ASSERT_TRUE(base::WriteFileAtomic(path, " \n\t", 0600).has_value());
  EXPECT_EQ(sharedToken(path), "");

  rememberSharedToken(path, "");  // nothing to keep: the file stays
  EXPECT_EQ(base::ReadFile(path).value(), " \n\t");

  auto token = randomLocalToken();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*token, randomLocalToken().value());

  env_.Unset("HOME");
  EXPECT_EQ(sharedTokenPath(), "");
}

TEST(SplitCSV, OriginsList) {
  EXPECT_EQ(splitCSV(" http://a.test , ,http://b.test ,"), (std::vector<std::string>{"http://a.test", "http://b.test"}));
  EXPECT_EQ(allowedOrigins(""), (std::vector<std::string>{"http://localhost:5199", "http://127.0.0.1:5199"}));
  EXPECT_EQ(allowedOrigins("http://x.test"), (std::vector<std::string>{"http://x.test"}));
  EXPECT_TRUE(allowedOrigins(" , ").empty());  // set but blank replaces the default with nothing
}

TEST(RelayLocalURL, Table) {
  const std::string def = "http://127.0.0.1:7681";
  struct Case {
    std::string override_url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", def},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://127.0.0.9:9000/", "http://127.0.0.9:9000"},
      {"HTTP://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://localhost:9000", def},
      {"http://10.0.0.1:9000", def},
      {"https://127.0.0.1:9000", def},
      {"http://127.0.0.1", def},
      {"http://127.0.0.1:", def},
      {"http://127.0.0.1:9000/api", def},
      {"http://127.0.0.1:9000/?x=1", def},
      {"http://user@127.0.0.1:9000", def},
      {"127.0.0.1:9000", def},
  };
  for (const Case& c : cases) EXPECT_EQ(relayLocalURL(def, c.override_url), c.want) << c.override_url;
}

TEST(KeepLocalThroughRefusal, RefusalWaitsAndRedials) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  int runs = 0;
  int waits = 0;
  auto run = [&](const Context&) -> Result<> {
    ++runs;
    if (runs == 1) return Fail(Wrap(Error(relay::ErrIdentityRefused), "relay"));
    if (runs == 2) return Failf("dial: connection refused");
    return Ok();
  };
  auto wait = [&](const Context&, const std::string& path) {
    ++waits;
    EXPECT_EQ(path, "/s/node.json");
    return true;
  };
  auto r = keepLocalThroughRefusal(ctx, "/s/node.json", "http://127.0.0.1:1", run, wait, log);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "dial: connection refused");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(waits, 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "node relay refused: relay: this node identity already lives on another machine; local runner keeps "
            "serving http://127.0.0.1:1, the relay waits for node.json to change (`qvl machine status`, `qvl onboard "
            "--node <code> --takeover`)");
  EXPECT_EQ(lines[1], "node relay: the identity changed, dialing again");

  // The context ending, during the relay or the wait, is no error.
  runs = 0;
  auto refused_then_stop = [&](const Context&) -> Result<> { return Fail(Error(relay::ErrIdentityRefused)); };
  auto wait_stops = [&](const Context&, const std::string&) {
    cancel();
    return false;
  };
  EXPECT_TRUE(keepLocalThroughRefusal(ctx, "", "", refused_then_stop, wait_stops, log).has_value());
  EXPECT_TRUE(keepLocalThroughRefusal(ctx, "", "", [](const Context&) -> Result<> { return Failf("x"); }, wait_stops,
                                      log)
                  .has_value());
}

TEST(WaitForLocalRunner, EndsWithTheContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread stopper([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // Nothing listens on this port: probes fail until the context ends.
  auto r = waitForLocalRunner(ctx, "http://127.0.0.1:" + std::to_string(freePort()), kPatience);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
}

TEST(PortHeld, SeesAListener) {
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  const std::string addr = ln->Addr();
  EXPECT_TRUE(portHeld(addr));
  EXPECT_TRUE(portHeld("localhost:" + std::to_string(ln->Port())));
  ln->Close();
  EXPECT_FALSE(portHeld(addr));
  EXPECT_FALSE(portHeld("no-port"));
}

TEST(NodeSupervisor, Table) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool plist;
    std::string want;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false, "", false},
      {"plist", {}, true, "a LaunchAgent (com.quorvel.node)", true},
      {"none wins over plist", {{"QUORVEL_NODE_SUPERVISOR", " None "}}, true, "", false},
      {"explicit text", {{"QUORVEL_NODE_SUPERVISOR", " systemd (qvl.service) "}}, false, "systemd (qvl.service)", true},
      {"xpc", {{"XPC_SERVICE_NAME", "application.com.quorvel.node.123"}}, false,
       "a LaunchAgent (application.com.quorvel.node.123)", true},
      {"other xpc", {{"XPC_SERVICE_NAME", "com.apple.Terminal"}}, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvLookup lookup = [&](std::string_view k) {
      auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::string() : it->second;
    };
    std::vector<std::string> asked;
    FileTest exists = [&](const std::string& p) {
      asked.push_back(p);
      return c.plist;
    };
    std::string got = nodeSupervisor(lookup, "/h", exists);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(nodeSupervisorRestarts(lookup, got), c.restarts);
    for (const std::string& p : asked) EXPECT_EQ(p, "/h/Library/LaunchAgents/com.quorvel.node.plist");
  }
  EXPECT_EQ(nodeSupervisor([](std::string_view) { return std::string(); }, "", [](const std::string&) { return true; }),
            "");
}

TEST_F(NodeTest, FileExists) {
  EXPECT_FALSE(fileExists(home_));
  EXPECT_FALSE(fileExists(base::Join(home_, "missing")));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(home_, "f"), "x").has_value());
  EXPECT_TRUE(fileExists(base::Join(home_, "f")));
}

}  // namespace
}  // namespace qvl::node
