// Node mode of the built qvl-runner against a hub played by the test: a
// loopback WebSocket server that speaks the relay's envelopes. Pairing and
// the stored credentials, pings and a silent hub, a rejected pairing and a
// refused identity, and what `qvl machine status` says about them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

const std::string kRunner = e2e::BuiltRunner();
const std::string kQvl = base::BuiltPath("QVL_BIN_DIR") + "/qvl";

// Polls `cond` every 50 ms for up to two minutes.
bool Eventually(const std::function<bool()>& cond) { return testutil::Eventually(cond, 120s, 50ms); }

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
  std::mutex mu_;
  std::vector<Step> steps_;
  std::vector<net::Header> headers_;
  size_t base_ = 0;
  // Last, so that it goes first: a dial the runner sent just before it was
  // stopped can still be served while the hub goes away, and its handler
  // uses the members above.
  e2e::LoopbackHost host_;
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
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }
  // Starts node mode on a free loopback port with `args` after "node".
  void Start(std::vector<std::string> args) {
    port_ = e2e::FreePort();
    std::vector<std::string> argv = {kRunner, "node", "--listen", "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    // Standard error goes to a file, read when the runner stops: a pipe
    // nobody reads while a test runs would stall a runner that logs much.
    const std::string err_path = home_.path() + "/runner-" + std::to_string(++starts_) + ".err";
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err_fd, 0) << err_path;
    proc::StartOptions opts;
    opts.stderr_fd = err_fd;
    opts.die_with_parent = true;  // gone with a test program that crashes
    auto child = proc::Start(Context::Background(), proc::Command{.argv = argv, .env = Env()}, opts);
    ::close(err_fd);
    ASSERT_TRUE(child) << child.error().Message();
    child_.emplace(std::move(*child));
    err_path_ = err_path;
  }
  // Stops the runner; all it wrote to standard error.
  std::string Stop() {
    if (!child_) return "";
    (void)child_->Signal(SIGTERM);
    (void)child_->Wait();
    child_.reset();
    return base::ReadFile(err_path_).value_or("");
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
  std::vector<std::string> extra_env_;
  std::atomic<int> hellos_{0};
  Hub hub_;
  int port_ = 0;
  std::optional<proc::Child> child_;
  std::string err_path_;
  int starts_ = 0;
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
                      // The snapshot of the node's projects may come first.
                      for (int i = 0; i < 3 && !ponged; ++i) ponged = ReadJSON(ws)["type"] == "pong";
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

// The hub's side of one live node connection, driven from the test thread:
// everything the runner sends is kept, in order.
class Line {
 public:
  // Waits for the hub's thread to leave Serve.
  ~Line() {
    std::unique_lock lock(mu_);
    (void)cv_.wait_for(lock, 120s, [&] { return !serving_; });
  }
  // On the hub's handler thread: says connected, takes the hello, then
  // keeps what arrives until the runner goes.
  void Serve(net::WebSocket& ws) {
    {
      std::lock_guard lock(mu_);
      serving_ = true;
    }
    (void)ws.Write(R"({"type":"connected"})");
    base::Json hello = ReadJSON(ws);
    {
      std::lock_guard lock(mu_);
      hello_ = std::move(hello);
      ws_ = &ws;
    }
    cv_.notify_all();
    while (auto msg = ws.Read()) {
      auto doc = base::Unmarshal(msg->data);
      std::lock_guard lock(mu_);
      got_.push_back(doc ? *doc : base::Json());
      cv_.notify_all();
    }
    std::scoped_lock lock(write_mu_, mu_);
    ws_ = nullptr;
    serving_ = false;
    cv_.notify_all();
  }
  bool WaitOpen() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 120s, [&] { return ws_ != nullptr; });
  }
  // Writes one envelope; what arrives meanwhile is still read and kept, so
  // a hub that sends much never stops reading while it does.
  void Send(const std::string& json) {
    std::lock_guard write(write_mu_);
    net::WebSocket* ws = nullptr;
    {
      std::lock_guard lock(mu_);
      ws = ws_;
    }
    if (ws != nullptr) (void)ws->Write(json);
  }
  // The first envelope so far that matches, waiting up to two minutes.
  base::Json Await(const std::function<bool(const base::Json&)>& match) {
    std::unique_lock lock(mu_);
    base::Json found;
    (void)cv_.wait_for(lock, 120s, [&] {
      for (const auto& e : got_) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  base::Json Await(const std::string& type, const std::string& id) {
    return Await([&](const base::Json& e) { return e["type"] == type && e["id"] == id; });
  }
  std::vector<base::Json> All() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // How many envelopes so far match, waiting up to `limit` for `want` of
  // them.
  size_t AwaitCount(const std::function<bool(const base::Json&)>& match, size_t want,
                    std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    std::unique_lock lock(mu_);
    size_t seen = 0;
    size_t n = 0;
    (void)cv_.wait_for(lock, limit, [&] {
      for (; seen < got_.size(); ++seen) {
        if (match(got_[seen])) ++n;
      }
      return n >= want;
    });
    return n;
  }
  // The hello that opened the line.
  base::Json Hello() {
    std::lock_guard lock(mu_);
    return hello_;
  }

 private:
  std::mutex write_mu_;  // before mu_ when both are taken
  std::mutex mu_;
  std::condition_variable cv_;
  base::Json hello_;
  net::WebSocket* ws_ = nullptr;
  bool serving_ = false;
  std::vector<base::Json> got_;
};

std::string Str(const base::Json& v) { return v.is_string() ? v.as_string() : std::string(); }
std::string Decoded(const base::Json& e) { return base::Base64Decode(Str(e["body"])).value_or("<bad base64>"); }
std::string Quoted(std::string_view s) { return base::Marshal(base::Json(std::string(s))); }

// All the socket_data of `id` so far, decoded and joined; the pieces' sizes.
std::string Stream(Line& line, const std::string& id, std::vector<size_t>* sizes = nullptr) {
  std::string all;
  for (const auto& e : line.All()) {
    if (e["type"] != "socket_data" || e["id"] != id) continue;
    std::string piece = Decoded(e);
    if (sizes != nullptr) sizes->push_back(piece.size());
    all += piece;
  }
  return all;
}

class NodeRelayed : public NodeRelay {
 protected:
  static constexpr std::string_view kToken = "tok-local-5f1e2d3c4b";
  // Starts node mode, paired, with a live line to the hub.
  void Open() {
    WriteCreds("tok-device-77aa");
    extra_env_.push_back("TERMINAL_TOKEN=" + std::string(kToken));
    hub_.Script({{.refuse = 0, .talk = [this](net::WebSocket& ws) { line_.Serve(ws); }}});
    Start({"--control", hub_.url()});
    ASSERT_TRUE(line_.WaitOpen()) << Stop();
  }
  // One relayed request and its answer.
  base::Json Request(const std::string& method, const std::string& path, const std::string& headers = "{}",
                     const std::string& body64 = "") {
    const std::string id = "r" + std::to_string(++next_);
    line_.Send(R"({"type":"request","id":")" + id + R"(","method":")" + method + R"(","path":)" + Quoted(path) +
               R"(,"headers":)" + headers + R"(,"body":")" + body64 + R"("})");
    return line_.Await("response", id);
  }
  std::string OpenSocket(const std::string& path, const std::string& extra = "") {
    const std::string id = "s" + std::to_string(++next_);
    line_.Send(R"({"type":"socket_open","id":")" + id + R"(","path":)" + Quoted(path) + extra + "}");
    return id;
  }
  static std::string SocketDataText(const std::string& id, std::string_view data, bool binary) {
    return R"({"type":"socket_data","id":")" + id + R"(","body":")" + base::Base64Encode(data) + "\"" +
           (binary ? R"(,"binary":true)" : "") + "}";
  }
  void SocketData(const std::string& id, std::string_view data, bool binary) {
    line_.Send(SocketDataText(id, data, binary));
  }

  Line line_;
  int next_ = 0;
};

TEST_F(NodeRelayed, RequestsMeetTheRunnersGuardBehindTheRelaysRefusalsAndPathTricks) {
  Open();
  struct Case {
    std::string method, path, headers, body64;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", "{}", "", 200, ""},
      {"get", "/workspaces", "{}", "", 200, ""},
      {"GET", "/models", "{}", "", 403, "relay_door_closed"},
      {"GET", "/", "{}", "", 403, "relay_door_closed"},
      {"POST", "/machine/profile", R"({"content-type":"application/json"})", base::Base64Encode(R"({"privacy":"work"})"),
       403, "machine_setting_local_only"},
      {"POST", "/runner/self-update", "{}", "", 403, "relay_grant_required"},
      {"POST", "/companion/runs", "{}", "", 403, "relay_grant_required"},
      {"POST", "/claude/subscriptions", "{}", "", 403, "confirmation_required"},
      {"POST", "/claude/subscriptions", R"({"X-QX-Confirm":"push-bought-access"})", "", 403, "confirmation_required"},
      {"POST", "/companion/accounts/bought", "{}", "", 403, "confirmation_required"},
      {"GET", "/journal/events?after=3", "{}", "", 403, "journal_private"},
      {"HEAD", "/healthz", "{}", "", 405, ""},
      {"OPTIONS", "/workspaces", "{}", "", 405, ""},
      {"GET", "//other-host/workspaces", "{}", "", 400, ""},
      // An empty or relative target is no path on this machine, whatever
      // the section it would name once rooted.
      {"GET", "", "{}", "", 400, ""},
      {"POST", "", "{}", "", 400, ""},
      {"GET", "models", "{}", "", 400, ""},
      {"GET", "healthz", "{}", "", 400, ""},
      {"POST", "/workspaces", "{}", "!!", 413, ""},
      // The judged path and the routed path agree: a trick before a closed
      // door is refused, or reaches no handler.
      {"GET", "/workspaces/../models", "{}", "", 403, "relay_door_closed"},
      {"GET", "/workspaces%2F..%2Fmodels", "{}", "", 403, "relay_door_closed"},
      {"GET", "/workspaces/w1/..%2F..%2Fmodels", "{}", "", 403, "relay_door_closed"},
      {"GET", "//models", "{}", "", 403, "relay_door_closed"},
      {"GET", "///models", "{}", "", 403, "relay_door_closed"},
      {"GET", "/healthz/./../models", "{}", "", 403, "relay_door_closed"},
      {"POST", "/runner//self-update", "{}", "", 403, "relay_grant_required"},
      {"POST", "/runner/./self-update/", "{}", "", 403, "relay_grant_required"},
      {"POST", "/machine/%2E/profile", "{}", "", 403, "machine_setting_local_only"},
      {"GET", "/journal%2Fevents", "{}", "", 403, "journal_private"},
      // Nor does an escaped climb inside one segment leave a closed door:
      // the router keeps it in the segment, the rules see where it lands.
      {"POST", "/browser/sessions/..%2F..%2F..%2Fworkspaces/act", "{}", "", 403, "relay_door_closed"},
      {"PUT", "/machine/zones/..%2F..%2F..%2Fworkspaces", "{}", "", 403, "machine_setting_local_only"},
      {"GET", "/workspaces%2Fhome%2Fterms", "{}", "", 404, ""},
      {"GET", "/workspaces//home/terms", "{}", "", 301, ""},
      {"GET", "/workspaces/x/../home/terms", "{}", "", 301, ""},
  };
  for (const auto& c : cases) {
    base::Json r = Request(c.method, c.path, c.headers, c.body64);
    ASSERT_EQ(r["type"], "response") << c.method << " " << c.path;
    EXPECT_EQ(r["status"], int64_t{c.status}) << c.method << " " << c.path << ": " << Decoded(r);
    if (c.status == 400) EXPECT_EQ(Decoded(r), "invalid proxy path") << c.path;
    if (!c.code.empty()) {
      auto body = base::Unmarshal(Decoded(r));
      ASSERT_TRUE(body) << Decoded(r);
      EXPECT_EQ((*body)["error"], c.code) << c.path;
      EXPECT_EQ(r["headers"]["content-type"], "application/json") << c.path;
    }
  }
  // The relay carried the token: straight to the runner, the same route
  // without it is refused by the guard.
  net::ClientRequest direct;
  direct.url = "http://127.0.0.1:" + std::to_string(port_) + "/workspaces";
  auto resp = net::Client().Do(Context::Background(), direct);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 401);
  base::Json list = Request("GET", "/workspaces");
  EXPECT_TRUE(Str(list["headers"]["content-type"]).starts_with("application/json")) << base::Marshal(list);
  EXPECT_TRUE(base::Unmarshal(Decoded(list)).has_value()) << Decoded(list);

  // A work machine keeps personal data closed, at once.
  ASSERT_TRUE(base::WriteFileAtomic(home_.path() + "/.quorvel/profile.json", "{\"privacy\":\"work\"}\n", 0600));
  base::Json work = Request("GET", "/memory/facts");
  EXPECT_EQ(work["status"], 403);
  EXPECT_NE(Decoded(work).find("machine_is_work"), std::string::npos);
  const std::string guest = OpenSocket("/workspaces/home/terms/s1/guest", R"(,"guest":true,"access":"watch")");
  base::Json closed = line_.Await("socket_close", guest);
  EXPECT_TRUE(closed["status"].is_null()) << base::Marshal(closed);

  // Probes are acked with the runner's stamp.
  line_.Send(R"({"type":"probe","id":"p1"})");
  base::Json ack = line_.Await("probe_ack", "p1");
  EXPECT_EQ(ack["probe"]["seq"], 0);
  EXPECT_GT(ack["probe"]["runnerAt"].as_int(), 0);

  std::string err = Stop();
  EXPECT_NE(err.find("node relay: refused guest socket " + guest + ": this is a work machine"), std::string::npos)
      << err;
  EXPECT_EQ(err.find(kToken), std::string::npos) << err;
}

TEST_F(NodeRelayed, ALongRunReadThroughTheRelayCarriesNoSecretItsStepsPrinted) {
  // A finished run whose first step printed a token and whose second failed
  // on a bearer credential, as the runs engine keeps them on disk.
  ASSERT_TRUE(base::MkdirAll(home_.path() + "/.quorvel/runs", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(
      home_.path() + "/.quorvel/runs/r1.json",
      R"({"id":"r1","kind":"deploy","title":"Deploy","status":"failed","created":"2026-03-05T14:00:00Z",)"
      R"("updated":"2026-03-05T14:00:00Z","cursor":1,"steps":[)"
      R"({"id":"build","use":"shell","status":"ok","progress":1,)"
      R"("out":{"tail":"export GITHUB_TOKEN=ghp_0123456789abcdefXYZ0\nbuilt","log":"/tmp/out.log"}},)"
      R"({"id":"push","use":"shell","status":"failed","progress":-1,)"
      R"("reason":"exit 1: Authorization: Bearer s3cr3tvalue1234"}]})" "\n",
      0600));
  Open();
  for (const std::string path : {"/companion/runs/r1", "/companion/runs"}) {
    base::Json r = Request("GET", path);
    ASSERT_EQ(r["status"], 200) << path << ": " << Decoded(r);
    const std::string body = Decoded(r);
    EXPECT_NE(body.find("\"build\""), std::string::npos) << body;
    EXPECT_EQ(body.find("ghp_0123456789abcdefXYZ0"), std::string::npos) << path << ": " << body;
    EXPECT_EQ(body.find("s3cr3tvalue1234"), std::string::npos) << path << ": " << body;
  }
  (void)Stop();
}

// The local token rides in the query of every relayed socket's upgrade; an
// answer of the runner that repeats the address it was asked (a redirect to
// the cleaned path, whose page links to it) goes back to the hub without it.
TEST_F(NodeRelayed, ARefusedSocketCarriesNoLocalTokenBackToTheHub) {
  Open();
  for (const std::string path : {"/workspaces//home/term?cols=80", "/workspaces/x/../home/term",
                                 "/workspaces/./home/terms/s1/term?token=from-the-hub"}) {
    const std::string id = OpenSocket(path);
    base::Json closed = line_.Await("socket_close", id);
    ASSERT_TRUE(closed.is_object()) << path;
    EXPECT_EQ(closed["status"], 301) << path << ": " << base::Marshal(closed);
    const std::string body = Decoded(closed);
    // The page still says where the runner would have it go.
    EXPECT_NE(body.find("/home/"), std::string::npos) << path << ": " << body;
    EXPECT_EQ(body.find(kToken), std::string::npos) << path << ": " << body;
  }
  std::string err = Stop();
  EXPECT_EQ(err.find(kToken), std::string::npos) << err;
}

// Against the real runner the hello follows its companion routes: each
// agent program the status route knows, with whether it is installed. The
// snapshot lists the runner's workspaces with their sessions at once.
TEST_F(NodeRelayed, TheHelloAndTheSnapshotFollowTheRunnersOwnRoutes) {
  const std::string repo = home_.path() + "/ws/proj-a";
  ASSERT_TRUE(base::MkdirAll(repo, 0755));
  for (std::vector<std::string> git : {std::vector<std::string>{"git", "init", "-q", "-b", "main", repo},
                                       {"git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@example.com",
                                        "commit", "-q", "--allow-empty", "-m", "first"}}) {
    auto out = proc::Run(Context::Background(), proc::Command{.argv = git, .env = Env(), .timeout = 60s});
    ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error().Message());
  }
  extra_env_.push_back("WORKSPACES_DIR=" + home_.path() + "/ws");
  Open();
  const base::Json hello = line_.Hello();
  ASSERT_EQ(hello["type"], "hello");
  ASSERT_TRUE(hello["providers"].is_object()) << base::Marshal(hello);
  std::vector<std::string> providers;
  for (const auto& [name, p] : hello["providers"].as_object()) {
    providers.push_back(name);
    EXPECT_TRUE(p["installed"].is_bool()) << name;
  }
  EXPECT_EQ(providers, (std::vector<std::string>{"claude", "codex", "cursor", "gemini", "grok"}));
  EXPECT_EQ(hello["privacy"], "personal");
  // The self-test's facts, measured once for the process.
  EXPECT_GT(hello["facts"]["cpus"].as_int(), 0) << base::Marshal(hello);
  EXPECT_GT(hello["facts"]["memTotalKb"].as_int(), 0) << base::Marshal(hello);
  EXPECT_GE(hello["facts"]["benchMs"].as_int(), 1) << base::Marshal(hello);
  EXPECT_TRUE(hello["facts"]["docker"].is_bool()) << base::Marshal(hello);
  const base::Json snap = line_.Await([](const base::Json& e) { return e["type"] == "snapshot"; });
  ASSERT_TRUE(snap.is_object());
  const std::string text = base::Marshal(snap["snapshot"]);
  EXPECT_TRUE(snap["snapshot"]["sessions"].is_array()) << text;
  EXPECT_NE(text.find(R"({"id":"proj-a","name":"proj-a","branch":"main","dirty":false})"), std::string::npos) << text;
}

TEST_F(NodeRelayed, ARelayedShellCarriesTextAndBinaryBothWays) {
  Open();
  const std::string id = OpenSocket("/ws?cmd=shell&hello=1&token=not-the-runners");
  // The runner's hello is a text message.
  base::Json hello = line_.Await([&](const base::Json& e) { return e["type"] == "socket_data" && e["id"] == id; });
  ASSERT_TRUE(hello.is_object()) << Stop();
  EXPECT_FALSE(hello["binary"] == true);
  EXPECT_NE(Decoded(hello).find("\"type\":\"hello\""), std::string::npos) << Decoded(hello);
  // A text resize and binary keys go in; the shell's output comes back binary.
  SocketData(id, R"({"cols":101,"rows":31})", false);
  SocketData(id, "stty size; echo relayed$((6*7))\r", true);
  ASSERT_TRUE(testutil::Eventually([&] { return Stream(line_, id).find("relayed42") != std::string::npos; },
                                   120s))
      << Stream(line_, id);
  EXPECT_NE(Stream(line_, id).find("31 101"), std::string::npos) << Stream(line_, id);
  bool binary_seen = false;
  for (const auto& e : line_.All()) {
    if (e["type"] == "socket_data" && e["id"] == id && e["binary"] == true) binary_seen = true;
  }
  EXPECT_TRUE(binary_seen);
  // The hub's close ends it, and the runner says so once.
  line_.Send(R"({"type":"socket_close","id":")" + id + R"("})");
  EXPECT_TRUE(line_.Await("socket_close", id).is_object());
  std::string err = Stop();
  EXPECT_EQ(err.find(kToken), std::string::npos) << err;
}

// Of `fds` (as PassedOnExec lists them), the sockets of `pid` over TCP. A
// request the runner has in flight holds libcurl's wake-up pair of unix
// sockets, which libcurl opens without close-on-exec and no option
// changes; the exec into a next image marks it itself.
std::vector<std::string> TcpOf(int pid, const std::vector<std::string>& fds) {
  std::set<std::string> tcp;
  for (const char* table : {"tcp", "tcp6"}) {
    const std::string text = base::ReadFile("/proc/" + std::to_string(pid) + "/net/" + table).value_or("");
    for (const std::string& line : base::Split(text, "\n")) {
      const std::vector<std::string> f = base::Fields(line);
      if (f.size() > 9 && f[0] != "sl") tcp.insert("socket:[" + f[9] + "]");
    }
  }
  std::vector<std::string> out;
  for (const auto& fd : fds) {
    const size_t arrow = fd.find(" -> ");
    if (arrow == std::string::npos || !tcp.contains(fd.substr(arrow + 4))) continue;
    out.push_back(fd);
  }
  return out;
}

// A relayed socket is the runner's own connection to its local door: like
// every descriptor it holds, it closes when the runner execs its next
// image, which would otherwise hold it open for as long as it runs.
TEST_F(NodeRelayed, ARelayedSocketIsNotPassedOnToAnImageTheRunnerExecs) {
  Open();
  const std::string id = OpenSocket("/ws?cmd=shell&hello=1");
  base::Json hello = line_.Await([&](const base::Json& e) { return e["type"] == "socket_data" && e["id"] == id; });
  ASSERT_TRUE(hello.is_object()) << Stop();
  EXPECT_EQ(TcpOf(child_->Pid(), e2e::PassedOnExec(child_->Pid())), std::vector<std::string>{});
  line_.Send(R"({"type":"socket_close","id":")" + id + R"("})");
  EXPECT_TRUE(line_.Await("socket_close", id).is_object());
}

// How many threads of `pid` have a name that begins with `prefix` (the
// runner names each task's thread after it, "relay/..." for the relay's).
int ThreadsNamed(int pid, std::string_view prefix) {
  auto tasks = base::ReadDir("/proc/" + std::to_string(pid) + "/task");
  int n = 0;
  for (const auto& t : tasks.value_or(std::vector<base::DirEntry>{})) {
    auto comm = base::ReadFile("/proc/" + std::to_string(pid) + "/task/" + t.name + "/comm");
    if (comm && comm->starts_with(prefix)) ++n;
  }
  return n;
}

// The names of the threads of `pid`, each with how many bear it.
std::string ThreadNames(int pid) {
  std::map<std::string, int> names;
  auto tasks = base::ReadDir("/proc/" + std::to_string(pid) + "/task");
  for (const auto& t : tasks.value_or(std::vector<base::DirEntry>{})) {
    auto comm = base::ReadFile("/proc/" + std::to_string(pid) + "/task/" + t.name + "/comm");
    if (comm) ++names[base::TrimSpace(*comm)];
  }
  std::string out;
  for (const auto& [name, n] : names) out += fmt::format("{} x{}; ", name, n);
  return out;
}

// Thousands of relayed sockets through the built runner, onto its own
// terminal viewers: a session carries at most 256 at once and answers the
// rest busy at once, an open socket costs no thread of its own, a closed
// one gives its place back at once, and the runner's API answers all along.
TEST_F(NodeRelayed, ThousandsOfSocketsStayWithinTheCapAndCostNoThreadEach) {
  ASSERT_TRUE(base::MkdirAll(home_.path() + "/ws/proj", 0755));
  extra_env_.push_back("WORKSPACES_DIR=" + home_.path() + "/ws");
  extra_env_.push_back("SHELL=/bin/sh");
  Open();
  const int pid = child_->Pid();
  // Nine shells, each watched by at most 29 viewers (a terminal takes 32).
  std::vector<std::string> sids;
  for (int i = 0; i < 9; ++i) {
    base::Json r = Request("POST", "/workspaces/proj/terms", R"({"content-type":"application/json"})",
                           base::Base64Encode(R"({"cmd":"shell"})"));
    ASSERT_EQ(r["status"], 201) << Decoded(r);
    auto opened = base::Unmarshal(Decoded(r));
    ASSERT_TRUE(opened) << Decoded(r);
    sids.push_back(Str((*opened)["sid"]));
    ASSERT_FALSE(sids.back().empty()) << Decoded(r);
  }
  auto viewer = [&](int i) {
    return "/workspaces/proj/term?sid=" + sids[static_cast<size_t>(i) % sids.size()] + "&hello=1&take=0";
  };
  auto opened_in = [](const std::string& prefix) {
    return [prefix](const base::Json& e) {
      return e["type"] == "socket_data" && Str(e["id"]).starts_with(prefix) &&
             Decoded(e).find("\"type\":\"hello\"") != std::string::npos;
    };
  };
  auto closed_in = [](const std::string& prefix, std::optional<int64_t> status) {
    return [prefix, status](const base::Json& e) {
      if (e["type"] != "socket_close" || !Str(e["id"]).starts_with(prefix)) return false;
      return status ? e["status"] == *status : e["status"].is_null();
    };
  };
  auto healthy = [&] {
    net::ClientRequest direct;
    direct.url = "http://127.0.0.1:" + std::to_string(port_) + "/healthz";
    direct.timeout = std::chrono::seconds(10);
    auto resp = net::Client().Do(Context::Background(), direct);
    return resp && resp->status == 200 && Request("GET", "/healthz")["status"] == 200;
  };
  ASSERT_TRUE(healthy());
  const int64_t threads0 = e2e::ProcStatus(pid, "Threads");
  const int64_t rss0 = e2e::ProcStatus(pid, "VmRSS");
  ASSERT_GT(threads0, 0);
  // Under the address sanitizer freed memory stays in its quarantine (256
  // MiB by default), so the runner's resident size says nothing there.
  const bool sanitized = !proc::Getenv("ASAN_OPTIONS").empty();
  const int64_t rss_bound = sanitized ? INT64_MAX : 64 * 1024;

  // 2,000 at once: 256 open, the other 1,744 are answered busy.
  constexpr int kFlood = 2000;
  for (int i = 0; i < kFlood; ++i) {
    line_.Send(R"({"type":"socket_open","id":"f-)" + std::to_string(i) + R"(","path":)" + Quoted(viewer(i)) + "}");
  }
  EXPECT_EQ(line_.AwaitCount(closed_in("f-", 503), kFlood - 256), size_t{kFlood - 256});
  EXPECT_EQ(line_.AwaitCount(opened_in("f-"), 256), 256u)
      << base::Marshal(line_.Await([](const base::Json& e) { return e["id"] == "f-0"; })).substr(0, 600);
  const base::Json busy = line_.Await(closed_in("f-", 503));
  EXPECT_EQ(Decoded(busy),
            R"({"error":"node_busy","message":"this machine is answering too many requests at once, try again"})");
  const int64_t threads_open = e2e::ProcStatus(pid, "Threads");
  const int64_t rss_open = e2e::ProcStatus(pid, "VmRSS");
  EXPECT_TRUE(healthy());
  // Seven threads a socket was 1,792 more threads here, and two of them
  // the relay's own; 918 KiB a socket was some 230 MiB more. The relay
  // keeps a few threads whatever its sockets; what else grows is the
  // server's pool that answered the upgrades at once, which the cap bounds
  // and which lets its idle threads go in its own time.
  EXPECT_LE(ThreadsNamed(pid, "relay/"), 8) << ThreadNames(pid);
  EXPECT_LT(threads_open - threads0, 300) << threads0 << " threads before; now " << ThreadNames(pid);
  EXPECT_LT(rss_open - rss0, rss_bound) << rss0 << " KiB before, " << rss_open << " KiB with 256 open";
  // A shell of the hub's own still carries both ways past the cap: once a
  // viewer closes, its place is free.
  line_.Send(R"({"type":"socket_close","id":"f-0"})");
  ASSERT_EQ(line_.AwaitCount(closed_in("f-0", std::nullopt), 1), 1u);
  const std::string shell = OpenSocket("/ws?cmd=shell&hello=1");
  SocketData(shell, "echo relayed$((6*7))\r", true);
  ASSERT_TRUE(testutil::Eventually([&] { return Stream(line_, shell).find("relayed42") != std::string::npos; }, 120s))
      << Stream(line_, shell);
  line_.Send(R"({"type":"socket_close","id":")" + shell + R"("})");
  for (int i = 1; i < kFlood; ++i) line_.Send(R"({"type":"socket_close","id":"f-)" + std::to_string(i) + R"("})");
  // Each open one says it closed, once; the busy ones were closed already.
  EXPECT_EQ(line_.AwaitCount(closed_in("f-", std::nullopt), 256), 256u);
  // What the relay held for them goes at once: no relay thread lingers
  // for half a minute (the one that wrote to the hub ends when idle).
  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(testutil::Eventually([&] { return ThreadsNamed(pid, "relay/") <= 3; }, 20s))
      << ThreadsNamed(pid, "relay/") << " relay threads after the close";
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 10s);

  // Round after round, each place taken and given back: 2,048 more
  // sockets carried, none answered busy.
  constexpr int kRounds = 8;
  for (int r = 0; r < kRounds; ++r) {
    const std::string prefix = "r" + std::to_string(r) + "-";
    for (int i = 0; i < 256; ++i) {
      line_.Send(R"({"type":"socket_open","id":")" + prefix + std::to_string(i) + R"(","path":)" + Quoted(viewer(i)) +
                 "}");
    }
    ASSERT_EQ(line_.AwaitCount(opened_in(prefix), 256), 256u) << "round " << r;
    EXPECT_EQ(line_.AwaitCount(closed_in(prefix, 503), 1, std::chrono::milliseconds(0)), 0u) << "round " << r;
    for (int i = 0; i < 256; ++i) line_.Send(R"({"type":"socket_close","id":")" + prefix + std::to_string(i) + R"("})");
    ASSERT_EQ(line_.AwaitCount(closed_in(prefix, std::nullopt), 256), 256u) << "round " << r;
  }
  EXPECT_TRUE(healthy());
  // Nothing grew without bound round by round.
  EXPECT_LT(e2e::ProcStatus(pid, "Threads") - threads0, 300)
      << threads0 << " threads before; now " << ThreadNames(pid);
  ASSERT_TRUE(testutil::Eventually([&] { return ThreadsNamed(pid, "relay/") <= 3; }, 20s))
      << ThreadsNamed(pid, "relay/") << " relay threads after " << kRounds << " rounds";
  EXPECT_LT(e2e::ProcStatus(pid, "VmRSS") - rss0, rss_bound) << rss0 << " KiB before";
  std::string err = Stop();
  EXPECT_NE(err.find("node relay: 256 sockets are open; further ones are answered busy until one closes"),
            std::string::npos)
      << err.substr(0, 2000);
}

// A local runner played by the test, behind the relay's local address:
// it records what arrives.
class NodeRelayedFake : public NodeRelayed {
 protected:
  // 70 Claude accounts with quota windows enough to pass the hello's
  // budget, and one Codex account.
  static std::string CannedAccounts() {
    std::string a = R"({"accounts":[)";
    for (int i = 0; i < 70; ++i) {
      a += R"({"id":"acc-)" + std::to_string(i) + R"(","provider":"claude","label":")" + std::string(60, 'L') +
           R"(","authenticated":true,"connectionId":"conn","windows":[)";
      for (int j = 0; j < 4; ++j) {
        a += R"({"id":"window-)" + std::to_string(j) + std::string(50, 'w') + R"(","label":")" + std::string(40, 'l') +
             R"(","leftPct":50})" + (j < 3 ? "," : "");
      }
      a += "]},";
    }
    return a + R"({"id":"c1","provider":"codex","label":"work"}],"bought":[{"id":"seat-1","label":"Team","active":true}]})";
  }
  struct Arrival {
    std::string path, query;
    net::Header header;
    std::string body;
  };
  void SetUp() override {
    auto keep = [this](net::Request& r) {
      auto body = r.ReadBody(1 << 20);
      arrivals_.Add({r.RawPath(), r.RawQuery(), r.Header(), body ? *body : ""});
    };
    auto& mux = fake_.mux();
    ASSERT_TRUE(mux.Handle("/workspaces/", [keep](net::ResponseWriter& w, net::Request& r) {
      keep(r);
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("ETag", "\"e1\"");
      w.Header().Set("Cache-Control", "no-cache");
      w.Header().Set("X-Internal", "stays");
      (void)w.Write("{}");
    }));
    // The companion's answers the announcements read.
    auto canned = [keep](std::string body) {
      return [keep, body = std::move(body)](net::ResponseWriter& w, net::Request& r) {
        keep(r);
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(body);
      };
    };
    ASSERT_TRUE(mux.Handle("GET /companion/status",
                           canned(R"({"ok":true,"agents":{"claude":{"installed":true},"codex":{}},"agentsAgeMs":0})")));
    ASSERT_TRUE(mux.Handle("GET /companion/accounts", canned(CannedAccounts())));
    ASSERT_TRUE(mux.Handle("GET /companion/discover",
                           canned(R"({"found":[{"provider":"anthropic","source":"file","maskedTail":"sk-…7c1d"},)"
                                  R"({"provider":"openai","maskedTail":"sk-proj-…e9b2"}]})")));
    ASSERT_TRUE(mux.Handle("POST /runner/self-update", [keep](net::ResponseWriter& w, net::Request& r) {
      keep(r);
      (void)w.Write("updating");
    }));
    ASSERT_TRUE(mux.Handle("GET /stats/held", [this, keep](net::ResponseWriter& w, net::Request& r) {
      keep(r);
      (void)release_.Wait(std::chrono::seconds(300));
      (void)w.Write("released");
    }));
    ASSERT_TRUE(mux.Handle("GET /runs/{id}/stream", [keep](net::ResponseWriter& w, net::Request& r) {
      keep(r);
      w.Header().Set("Content-Type", "text/event-stream");
      for (int i = 0; i < 5; ++i) {
        if (!w.Write(std::string(20000, static_cast<char>('a' + i))) || !w.Flush()) return;
      }
    }));
    // Echo sockets: what arrives goes back with its kind.
    auto echo = [keep](net::ResponseWriter& w, net::Request& r) {
      keep(r);
      auto ws = net::AcceptWebSocket(w, r);
      if (!ws) return;
      while (auto msg = (*ws)->Read()) {
        if (!(*ws)->Write(msg->data, msg->binary)) break;
      }
    };
    for (const char* p : {"/workspaces/{id}/terms/{sid}/term", "/workspaces/{id}/terms/{sid}/guest",
                          "/screen/control/stream", "/screen/control/rtc/stream", "/screen/stream", "/ws"}) {
      ASSERT_TRUE(mux.Handle(std::string("GET ") + p, echo));
    }
    ASSERT_TRUE(mux.Handle("GET /ports/1/tunnel", [](net::ResponseWriter& w, net::Request&) {
      w.WriteHeader(409);
      (void)w.Write(std::string(3000, 'n'));
    }));
    // A socket that never reads what it is sent.
    ASSERT_TRUE(mux.Handle("GET /ports/2/tunnel", [this](net::ResponseWriter& w, net::Request& r) {
      auto ws = net::AcceptWebSocket(w, r);
      if (!ws) return;
      (void)release_.Wait(std::chrono::seconds(300));
    }));
    fake_.Start();
    extra_env_.push_back("QUORVEL_RELAY_LOCAL_URL=" + fake_.url() + "/");
  }
  void TearDown() override {
    release_.Set();
    NodeRelayed::TearDown();
  }
  std::vector<Arrival> Arrivals() const { return arrivals_.All(); }
  // The latest arrival at `path`.
  std::optional<Arrival> At(std::string_view path) {
    std::optional<Arrival> found;
    (void)testutil::Eventually(
        [&] {
          for (const auto& a : Arrivals()) {
            if (a.path == path) found = a;
          }
          return found.has_value();
        },
        120s);
    return found;
  }

  net::testing::Latch release_;
  e2e::Recorded<Arrival> arrivals_;
  e2e::LoopbackHost fake_;
};

// The hello announces what the local runner's companion routes answer:
// counted, cut, and fitted to the budget by dropping the quota windows
// first; of each found key only four characters.
TEST_F(NodeRelayedFake, TheHelloAnnouncesTheCompanionsAnswersWithinItsBudget) {
  Open();
  const base::Json hello = line_.Hello();
  ASSERT_EQ(hello["type"], "hello") << base::Marshal(hello);
  const base::Json& claude = hello["providers"]["claude"];
  ASSERT_TRUE(claude["accounts"].is_array()) << base::Marshal(hello["providers"]);
  EXPECT_EQ(claude["accounts"].size(), 64u);
  EXPECT_EQ(claude["accounts"][0]["label"].as_string(), std::string(40, 'L'));
  EXPECT_EQ(claude["accounts"][0]["connectionId"].as_string(), "conn");
  EXPECT_FALSE(claude["accounts"][0].contains("windows"));
  EXPECT_EQ(claude["bought"][0]["id"].as_string(), "seat-1");
  EXPECT_EQ(claude["keysFound"][0]["maskedTail"].as_string(), "7c1d");
  EXPECT_EQ(hello["providers"]["codex"]["keysFound"][0]["maskedTail"].as_string(), "e9b2");
  EXPECT_EQ(hello["providers"]["codex"]["accounts"][0]["label"].as_string(), "work");
  EXPECT_LE(base::Marshal(hello["providers"]).size(), 30000u);
  EXPECT_EQ(base::Marshal(hello).find("sk-"), std::string::npos);
  // The reads were the runner's own calls: its token, no relay mark.
  auto status = At("/companion/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->query, "fresh=1");
  EXPECT_EQ(status->header.Get("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(status->header.Get("X-Quorvel-Via"), "");
}

TEST_F(NodeRelayedFake, OnlyThePassedHeadersTravelAndGrantsOpenTheirDoorAtOnce) {
  Open();
  base::Json r = Request("PUT", "/workspaces/w1/files?x=1",
                         R"({"content-type":"application/json","if-none-match":"\"e0\"","x-qx-confirm":"push-subscription",)"
                         R"("origin":"https://plane.example","cookie":"c=1","x-quorvel-screen-owner":"someone"})",
                         base::Base64Encode("{\"a\":1}"));
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(base::Marshal(r["headers"]),
            R"({"cache-control":"no-cache","content-type":"application/json","etag":"\"e1\""})");
  auto a = At("/workspaces/w1/files");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->query, "x=1");
  EXPECT_EQ(a->body, "{\"a\":1}");
  EXPECT_EQ(a->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(a->header.Get("If-None-Match"), "\"e0\"");
  EXPECT_EQ(a->header.Get("X-Quorvel-Via"), "relay");
  EXPECT_EQ(a->header.Get("X-Quorvel-Journal"), "private");
  EXPECT_EQ(a->header.Get("Authorization"), "Bearer " + std::string(kToken));
  for (const char* never : {"X-Qx-Confirm", "Origin", "Cookie", "X-Quorvel-Screen-Owner"}) {
    EXPECT_FALSE(a->header.Has(never)) << never;
  }

  // The grants file is read afresh for every request at a door.
  EXPECT_EQ(Request("POST", "/runner/self-update")["status"], 403);
  ASSERT_TRUE(base::WriteFileAtomic(home_.path() + "/.quorvel/relay-grants.json", R"({"selfUpdate":true})"));
  base::Json granted = Request("POST", "/runner/self-update");
  EXPECT_EQ(granted["status"], 200);
  EXPECT_EQ(Decoded(granted), "updating");
}

TEST_F(NodeRelayedFake, TheTwoHundredFiftySeventhRequestAtOnceIsBusy) {
  Open();
  for (int i = 0; i < 257; ++i) {
    line_.Send(R"({"type":"request","id":"h)" + std::to_string(i) + R"(","method":"GET","path":"/stats/held"})");
  }
  base::Json busy = line_.Await([](const base::Json& e) { return e["type"] == "response" && e["status"] == 503; });
  ASSERT_TRUE(busy.is_object()) << Stop();
  EXPECT_EQ(busy["id"], "h256");
  EXPECT_NE(Decoded(busy).find("node_busy"), std::string::npos);
  release_.Set();
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        int done = 0;
        for (const auto& e : line_.All()) done += e["type"] == "response" && e["status"] == 200 ? 1 : 0;
        return done == 256;
      },
      120s));
}

TEST_F(NodeRelayedFake, AHeldRequestHoldsUpNoOtherAndTheNextOnesStillGetAnswers) {
  Open();
  line_.Send(R"({"type":"request","id":"held","method":"GET","path":"/stats/held"})");
  ASSERT_TRUE(At("/stats/held")) << Stop();
  // Answered one after another while the first is still held, each by
  // whichever thread is free.
  for (int i = 0; i < 5; ++i) {
    base::Json r = Request("GET", "/workspaces/w1/files");
    ASSERT_EQ(r["status"], 200) << Stop();
  }
  release_.Set();
  base::Json held = line_.Await("response", "held");
  ASSERT_TRUE(held.is_object()) << Stop();
  EXPECT_EQ(held["status"], 200);
  EXPECT_EQ(Decoded(held), "released");
  base::Json after = Request("GET", "/workspaces/w1/files");
  EXPECT_EQ(after["status"], 200);
}

TEST_F(NodeRelayedFake, SocketsStreamsAndTheirRules) {
  Open();
  // A terminal: both kinds both ways, the local token in the query.
  const std::string term = OpenSocket("/workspaces/w/terms/s/term?token=hub-token&cols=80",
                                      R"(,"screenOwner":"owner-1")");
  SocketData(term, "typed", true);
  SocketData(term, R"({"cols":90})", false);
  base::Json echoed_text;
  ASSERT_TRUE(testutil::Eventually([&] { return Stream(line_, term) == "typed{\"cols\":90}"; }, 120s))
      << Stream(line_, term);
  for (const auto& e : line_.All()) {
    if (e["type"] != "socket_data" || e["id"] != term) continue;
    EXPECT_EQ(e["binary"] == true, Decoded(e) == "typed") << Decoded(e);
  }
  auto t = At("/workspaces/w/terms/s/term");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->query, "cols=80&token=" + std::string(kToken));
  EXPECT_EQ(t->header.Get("X-Quorvel-Via"), "relay");
  EXPECT_FALSE(t->header.Has("X-Quorvel-Screen-Owner"));

  // The owner rides only on the control paths of non-guest sockets.
  const std::string control = OpenSocket("/screen/control/stream?x=1", R"(,"screenOwner":"owner-1")");
  const std::string plain = OpenSocket("/screen/stream", R"(,"screenOwner":"owner-1")");
  const std::string guest = OpenSocket("/workspaces/w/terms/s/guest?access=drive&token=x",
                                       R"(,"guest":true,"access":"watch","screenOwner":"owner-1")");
  const std::string rtc = OpenSocket("/screen/control/rtc/stream", R"(,"screenOwner":"owner-2")");
  auto rtc_seen = At("/screen/control/rtc/stream");
  ASSERT_TRUE(rtc_seen);
  EXPECT_EQ(rtc_seen->header.Get("X-Quorvel-Screen-Owner"), "owner-2");
  auto c = At("/screen/control/stream");
  auto p = At("/screen/stream");
  auto g = At("/workspaces/w/terms/s/guest");
  ASSERT_TRUE(c && p && g);
  EXPECT_EQ(c->header.Get("X-Quorvel-Screen-Owner"), "owner-1");
  EXPECT_FALSE(p->header.Has("X-Quorvel-Screen-Owner"));
  EXPECT_FALSE(g->header.Has("X-Quorvel-Screen-Owner"));
  EXPECT_EQ(g->query, "access=watch&token=" + std::string(kToken));
  // A watcher never types; a driver types key bytes only.
  SocketData(guest, "watched", true);
  const std::string driver =
      OpenSocket("/workspaces/w/terms/s2/guest", R"(,"guest":true,"access":"drive")");
  SocketData(driver, "text-dropped", false);
  SocketData(driver, "keys", true);
  SocketData(control, "ctl", false);
  ASSERT_TRUE(testutil::Eventually([&] { return Stream(line_, driver) == "keys"; }, 120s)) << Stream(line_, driver);
  ASSERT_TRUE(testutil::Eventually([&] { return Stream(line_, control) == "ctl"; }, 120s));
  EXPECT_EQ(Stream(line_, guest), "");
  (void)plain;
  (void)rtc;

  // An event stream comes in pieces of at most 32 KiB, without the hub's token.
  const std::string events = OpenSocket("/runs/42/stream?token=hub-token&after=1");
  base::Json ended = line_.Await("socket_close", events);
  ASSERT_TRUE(ended.is_object());
  EXPECT_TRUE(ended["status"].is_null());
  std::vector<size_t> sizes;
  const std::string got = Stream(line_, events, &sizes);
  EXPECT_EQ(got.size(), 100000u);
  EXPECT_EQ(got.substr(0, 20000), std::string(20000, 'a'));
  EXPECT_EQ(got.substr(80000), std::string(20000, 'e'));
  for (size_t n : sizes) EXPECT_LE(n, 32768u);
  auto s = At("/runs/42/stream");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->query, "after=1");
  EXPECT_EQ(s->header.Get("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(s->header.Get("Accept"), "text/event-stream");
  EXPECT_EQ(s->header.Get("X-Quorvel-Via"), "relay");

  // Refusals: the runner's own status and at most 1,024 bytes of its body;
  // the relay's 403 for a closed door; no surface, no status.
  const std::string refused = OpenSocket("/ports/1/tunnel");
  base::Json rc = line_.Await("socket_close", refused);
  EXPECT_EQ(rc["status"], 409);
  EXPECT_EQ(Decoded(rc), std::string(1024, 'n'));
  const std::string closed_door = OpenSocket("/models/ws");
  EXPECT_EQ(line_.Await("socket_close", closed_door)["status"], 403);
  const std::string journal = OpenSocket("/journal/stream");
  EXPECT_EQ(line_.Await("socket_close", journal)["status"], 403);
  const std::string not_socket = OpenSocket("/workspaces/w/files?token=hub-secret-query");
  EXPECT_TRUE(line_.Await("socket_close", not_socket)["status"].is_null());

  // A reused id closes the old socket; its close may reach the hub after
  // the new one opened, and the new one still works.
  const std::string again = OpenSocket("/ws");
  line_.Send(R"({"type":"socket_open","id":")" + again + R"(","path":"/workspaces/w/terms/s9/term"})");
  EXPECT_TRUE(line_.Await("socket_close", again).is_object());
  SocketData(again, "second", true);
  ASSERT_TRUE(testutil::Eventually([&] { return Stream(line_, again) == "second"; }, 120s)) << Stream(line_, again);

  std::string err = Stop();
  EXPECT_NE(err.find("node relay: refused socket " + not_socket +
                     " to /workspaces/w/files: local path is not a WebSocket surface"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("hub-secret-query"), std::string::npos) << err;
  EXPECT_EQ(err.find(kToken), std::string::npos) << err;
}

TEST_F(NodeRelayedFake, AStalledSocketClosesOnceItsQueueIsFull) {
  Open();
  const std::string id = OpenSocket("/ports/2/tunnel");
  // The local side takes nothing: once the system's buffers are full the
  // frames queue, and the 513th queued closes the socket.
  // One envelope, made once, sent again and again.
  const std::string frame = SocketDataText(id, std::string(8192, 'f'), true);
  int sent = 0;
  auto closed = [&] {
    for (const auto& e : line_.All()) {
      if (e["type"] == "socket_close" && e["id"] == id) return true;
    }
    return false;
  };
  while (!closed() && sent < 40000) {
    line_.Send(frame);
    ++sent;
  }
  EXPECT_TRUE(line_.Await("socket_close", id).is_object());
  EXPECT_GT(sent, 512);
}

}  // namespace
}  // namespace qvl
