// Node mode of the built qvl-runner against a hub played by the test: a
// loopback WebSocket server that speaks the relay's envelopes. Pairing and
// the stored credentials, pings and a silent hub, a rejected pairing and a
// refused identity, and what `qvl machine status` says about them.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

const std::string kRunner = base::BuiltPath("QVL_BIN_DIR") + "/qvl-runner";
const std::string kQvl = base::BuiltPath("QVL_BIN_DIR") + "/qvl";

// Polls `cond` every 50 ms for up to two minutes.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The hub: each upgrade is handled by the script for its number (the last
// one repeats), after its headers are kept.
class Hub {
 public:
  // What a connection does: refuse with a status (no socket), or talk.
  struct Step {
    int refuse = 0;
    std::function<void(net::WebSocket&)> talk;
  };
  Hub() {
    EXPECT_TRUE(host_.mux().Handle("GET /api/nodes/connect", [this](net::ResponseWriter& w, net::Request& r) {
      Step step;
      {
        std::lock_guard lock(mu_);
        headers_.push_back(r.Header());
        if (!steps_.empty()) step = steps_[std::min(headers_.size(), steps_.size()) - 1];
      }
      if (step.refuse != 0) {
        w.WriteHeader(step.refuse);
        (void)w.Write("this pairing is unknown here");
        return;
      }
      auto ws = net::AcceptWebSocket(w, r);
      if (!ws || !step.talk) return;
      step.talk(**ws);
    }));
    host_.Start();
  }
  std::string url() const { return host_.url(); }
  // Replaces the scripts; the count of dials goes on.
  void Script(std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    base_ = headers_.size();
    steps_.clear();
    // Steps count from the next dial on.
    for (size_t i = 0; i < base_; ++i) steps_.push_back(steps.front());
    for (auto& s : steps) steps_.push_back(std::move(s));
  }
  std::vector<net::Header> Headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }
  size_t Dials() { return Headers().size(); }

 private:
  e2e::LoopbackHost host_;
  std::mutex mu_;
  std::vector<Step> steps_;
  std::vector<net::Header> headers_;
  size_t base_ = 0;
};

base::Json ReadJSON(net::WebSocket& ws) {
  auto msg = ws.Read(120s);
  if (!msg) return base::Json();
  auto doc = base::Unmarshal(msg->data);
  return doc ? *doc : base::Json();
}

void Send(net::WebSocket& ws, const std::string& json) { (void)ws.Write(json); }

// Reads until the runner goes.
void Drain(net::WebSocket& ws) {
  while (ws.Read()) {
  }
}

class NodeRelay : public ::testing::Test {
 protected:
  std::string State() const { return home_.path() + "/.quorvel/node.json"; }
  std::vector<std::string> Env() const {
    auto env = e2e::BaseEnv(home_.path());
    env.push_back("QVL_PTYD=0");
    return env;
  }
  // Starts node mode on a free loopback port with `args` after "node".
  void Start(std::vector<std::string> args) {
    port_ = e2e::FreePort();
    std::vector<std::string> argv = {kRunner, "node", "--listen", "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::StartOptions opts;
    opts.stderr_mode = proc::Stdio::kPipe;
    auto child = proc::Start(Context::Background(), proc::Command{.argv = argv, .env = Env()}, opts);
    ASSERT_TRUE(child) << child.error().Message();
    child_.emplace(std::move(*child));
  }
  // Stops the runner; all it wrote to standard error.
  std::string Stop() {
    if (!child_) return "";
    (void)child_->Signal(SIGTERM);
    std::string err = e2e::DrainStderr(*child_);
    (void)child_->Wait();
    child_.reset();
    return err;
  }
  void TearDown() override { (void)Stop(); }
  proc::Output Status() {
    auto out = proc::Run(Context::Background(),
                         proc::Command{.argv = {kQvl, "machine", "status"}, .env = Env(), .timeout = 60s});
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    return out ? *out : proc::Output{};
  }
  void WriteCreds(const std::string& token) {
    ASSERT_TRUE(base::MkdirAll(home_.path() + "/.quorvel", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(State(),
                                      R"({"controlUrl":")" + hub_.url() +
                                          R"(","hubId":"hub-1","deviceId":"dev-1","deviceToken":")" + token + R"("})",
                                      0600));
  }
  static Hub::Step Paired(std::string device, std::string token) {
    return {.refuse = 0, .talk = [device, token](net::WebSocket& ws) {
              Send(ws, R"({"type":"paired","hubId":"hub-1","deviceId":")" + device + R"(","deviceToken":")" + token +
                           R"("})");
              (void)ReadJSON(ws);  // hello
              Drain(ws);
            }};
  }
  // Says the node is known, counts the hello it answers with, then waits.
  Hub::Step Connected() {
    return {.refuse = 0, .talk = [this](net::WebSocket& ws) {
              Send(ws, R"({"type":"connected"})");
              if (ReadJSON(ws)["type"] == "hello") ++hellos_;
              Drain(ws);
            }};
  }

  testutil::TempDir home_{"node-relay"};
  std::atomic<int> hellos_{0};
  Hub hub_;
  int port_ = 0;
  std::optional<proc::Child> child_;
};

TEST_F(NodeRelay, PairsKeepsTheCredentialsPrivateAnswersPingsAndRedialsASilentHubWithThem) {
  std::atomic<bool> ponged{false};
  base::Json hello;
  std::mutex hello_mu;
  hub_.Script({{.refuse = 0,
                .talk =
                    [&](net::WebSocket& ws) {
                      Send(ws, R"({"type":"paired","hubId":"hub-1","deviceId":"dev-1","deviceToken":"tok-d3adb33f"})");
                      {
                        std::lock_guard lock(hello_mu);
                        hello = ReadJSON(ws);
                      }
                      Send(ws, R"({"type":"ping","every":200})");
                      ponged = ReadJSON(ws)["type"] == "pong";
                      Drain(ws);  // silent from here: the runner drops us after 400ms
                    }},
               Connected()});
  Start({"--control", hub_.url(), "--pair", "code-1", "--name", "desk"});
  ASSERT_TRUE(Eventually([&] { return hub_.Dials() >= 2; })) << Stop();
  EXPECT_TRUE(ponged);
  {
    std::lock_guard lock(hello_mu);
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["name"], "desk");
    EXPECT_EQ(hello["version"], "0.6.1");
    EXPECT_TRUE(hello["providers"].is_object());
  }
  auto headers = hub_.Headers();
  EXPECT_EQ(headers[0].Get("X-QX-Node-Pair"), "code-1");
  EXPECT_EQ(headers[1].Get("X-QX-Node-Pair"), "");
  EXPECT_EQ(headers[1].Get("Authorization"), "Node tok-d3adb33f");
  EXPECT_EQ(headers[1].Get("X-QX-Node-Id"), "dev-1");

  auto stored = base::ReadFile(State());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "{\n  \"controlUrl\": \"" + hub_.url() +
                         "\",\n  \"hubId\": \"hub-1\",\n  \"deviceId\": \"dev-1\",\n  \"deviceToken\": \"tok-d3adb33f\"\n}\n");
  EXPECT_EQ(base::Stat(State())->mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(home_.path() + "/.quorvel")->mode & 0777, 0700u);

  // A restart dials with the stored credentials straight away.
  std::string err = Stop();
  EXPECT_NE(err.find("node paired as dev-1"), std::string::npos) << err;
  EXPECT_NE(err.find("hub silent for 400ms, redialing"), std::string::npos) << err;
  EXPECT_EQ(err.find("tok-d3adb33f"), std::string::npos) << err;
  const size_t before = hub_.Dials();
  hub_.Script({Connected()});
  Start({"--control", hub_.url()});
  const int hellos = hellos_.load();
  ASSERT_TRUE(Eventually([&] { return hub_.Dials() > before; }));
  EXPECT_EQ(hub_.Headers()[before].Get("Authorization"), "Node tok-d3adb33f");
  // The node says it is connected before its hello reaches the hub.
  ASSERT_TRUE(Eventually([&] { return hellos_.load() > hellos; })) << Stop();
  err = Stop();
  EXPECT_NE(err.find("node dev-1 connected"), std::string::npos) << err;
  EXPECT_EQ(err.find("tok-d3adb33f"), std::string::npos) << err;

  auto status = Status();
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("machine    paired as dev-1\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("identity   ok — this machine holds its own credentials\n"), std::string::npos);
}

TEST_F(NodeRelay, RefusedIdentityStopsDiallingKeepsServingAndAPairingDropEndsIt) {
  WriteCreds("tok-old-value");
  hub_.Script({{.refuse = 0, .talk = [](net::WebSocket& ws) { (void)ws.Close(4423, "it lives on the studio mac"); }}});
  Start({"--control", hub_.url()});
  const std::string record = home_.path() + "/.quorvel/node-identity.json";
  ASSERT_TRUE(Eventually([&] { return base::Exists(record); })) << Stop();
  EXPECT_EQ(base::Stat(record)->mode & 0777, 0600u);

  // The local runner keeps answering; the relay does not dial again.
  ASSERT_TRUE(e2e::WaitHealthy(port_));
  auto status = Status();
  EXPECT_EQ(status.exit_code, 1) << status.out;
  EXPECT_NE(status.out.find("identity   REFUSED: it lives on the studio mac\n"), std::string::npos) << status.out;
  EXPECT_EQ(hub_.Dials(), 1u);

  // A pairing code dropped beside the credentials ends the refusal without
  // a restart.
  hub_.Script({Paired("dev-2", "tok-new-value")});
  ASSERT_TRUE(base::WriteFileAtomic(State() + ".pair", "code-2\n", 0600));
  // The new credentials are written first and the refusal cleared after.
  ASSERT_TRUE(Eventually([&] {
    auto c = base::ReadFile(State());
    return c && c->find("dev-2") != std::string::npos && !base::Exists(record);
  })) << Stop();
  EXPECT_FALSE(base::Exists(State() + ".pair"));
  EXPECT_EQ(hub_.Headers().back().Get("X-QX-Node-Pair"), "code-2");
  EXPECT_EQ(Status().exit_code, 0);
  std::string err = Stop();
  EXPECT_NE(err.find("node relay refused: this node identity already lives on another machine: it lives on the studio "
                     "mac; local runner keeps serving"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("tok-old-value"), std::string::npos) << err;
  EXPECT_EQ(err.find("tok-new-value"), std::string::npos) << err;
}

TEST_F(NodeRelay, RejectedPairingWritesTheMarkAndADropRepairsWithoutARestart) {
  WriteCreds("tok-stale-value");
  hub_.Script({{.refuse = 401, .talk = nullptr}});
  Start({"--control", hub_.url()});
  const std::string mark = State() + ".rejected";
  ASSERT_TRUE(Eventually([&] { return base::Exists(mark); })) << Stop();
  auto doc = base::Unmarshal(*base::ReadFile(mark));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["reason"], "node credentials rejected by " + hub_.url() + " (401): this pairing is unknown here");
  EXPECT_EQ(base::Stat(mark)->mode & 0777, 0600u);

  hub_.Script({Paired("dev-3", "tok-fresh-value")});
  ASSERT_TRUE(base::WriteFileAtomic(State() + ".pair", "code-3", 0600));
  ASSERT_TRUE(Eventually([&] {
    auto c = base::ReadFile(State());
    return c && c->find("dev-3") != std::string::npos;
  })) << Stop();
  EXPECT_TRUE(Eventually([&] { return !base::Exists(mark); }));
  std::string err = Stop();
  EXPECT_NE(err.find("node relay: pairing code handed over, pairing without a restart"), std::string::npos) << err;
  EXPECT_EQ(err.find("tok-stale-value"), std::string::npos) << err;
}

TEST_F(NodeRelay, UnpairedNodesAndBadControlURLsExitWithTheirSentence) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"--control", "http://127.0.0.1:1"}, "node is not paired: pass --pair once or restore the node state file"},
      {{"--control", "http://10.0.0.5", "--pair", "c"}, "--control must use HTTPS outside localhost"},
      {{"--control", "ws://plane.example", "--pair", "c"}, "--control must use WSS outside localhost"},
      {{"--control", "ftp://plane.example", "--pair", "c"}, "--control must use HTTPS or WSS"},
      {{"--control", "plane.example", "--pair", "c"}, "--control must be an absolute Quorvel URL"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kRunner, "node", "--listen", "127.0.0.1:" + std::to_string(e2e::FreePort())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out = proc::Run(Context::Background(), proc::Command{.argv = argv, .env = Env(), .timeout = 120s});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 1) << c.want << ": " << out->err;
    EXPECT_NE(out->err.find(c.want), std::string::npos) << out->err;
  }
  auto status = Status();
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("machine    not paired"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace qvl
