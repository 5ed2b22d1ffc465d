// Starts a copy of the built qvl-runner and makes it step onto another build
// without letting go of its port: the self-update against a release host
// played by a loopback server, the upgrade in place, and the self-swap watch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/on_exit.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

const std::string kBuiltRunner = e2e::BuiltRunner();
constexpr const char* kToken = "upgrade-e2e-token-0123456789";

#if defined(__aarch64__)
constexpr std::string_view kPlatformKey = "linux-arm64";
#else
constexpr std::string_view kPlatformKey = "linux-amd64";
#endif

using e2e::FreePort;

std::string Slurp(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : std::string();
}

// The built runner without its debugging sections, read once: the tests
// copy, hash and download it several times.
const std::string& RunnerBytes() {
  static const std::string bytes = [] {
    auto dir = base::MakeTempDir("runner-upgrade-bin");
    if (dir) {
      const std::string out = base::Join(*dir, "qvl-runner");
      auto r = proc::Run(Context::Background(),
                         proc::Command{.argv = {"objcopy", "--strip-debug", kBuiltRunner, out}, .timeout = 60s});
      std::string stripped = r && r->exit_code == 0 ? Slurp(out) : std::string();
      (void)base::RemoveAll(*dir);
      if (!stripped.empty()) return stripped;
    }
    return Slurp(kBuiltRunner);
  }();
  return bytes;
}

// Another build of the runner: the runner with a few bytes after its
// image, so that it runs the same but its digest differs.
std::string AnotherBuild(std::string_view mark) {
  std::string bytes = RunnerBytes();
  EXPECT_FALSE(bytes.empty());
  return bytes + "\n#" + std::string(mark) + "\n";
}

// Writes `bytes` as an executable at `path` the way a build lands: a new
// file renamed over the old one.
void Land(const std::string& path, std::string_view bytes) {
  ASSERT_TRUE(base::WriteFileAtomic(path, bytes, 0755));
}

// The inode of the socket listening on `port` on 127.0.0.1 ("" when none).
std::string ListeningInode(int port) {
  const std::string local = fmt::format("0100007F:{:04X}", port);
  for (const auto& line : base::Split(Slurp("/proc/net/tcp"), "\n")) {
    auto f = base::Fields(line);
    if (f.size() > 9 && f[1] == local && f[3] == "0A") return std::string(f[9]);
  }
  return "";
}

// What a process holds open, by kind ("socket", "pipe", "anon_inode:[eventfd]",
// a file's path), with how many of each.
std::map<std::string, int> OpenKinds(int pid) {
  std::map<std::string, int> kinds;
  auto entries = base::ReadDir(fmt::format("/proc/{}/fd", pid));
  if (!entries) return kinds;
  for (const auto& e : *entries) {
    char target[4096];
    const std::string link = fmt::format("/proc/{}/fd/{}", pid, e.name);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string t(target, static_cast<size_t>(n));
    if (t.starts_with("socket:")) t = "socket";
    if (t.starts_with("pipe:")) t = "pipe";
    ++kinds[t];
  }
  return kinds;
}

// What a process holds open once it is idle: the same in two looks 50 ms
// apart (a connection that has just ended may still be closing).
std::map<std::string, int> SettledKinds(int pid) {
  auto kinds = OpenKinds(pid);
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(50ms);
    auto again = OpenKinds(pid);
    if (again == kinds) break;
    kinds = std::move(again);
  }
  return kinds;
}

// Asks for /healthz over a new connection again and again until stopped,
// counting the answers and the refused connections.
class Poller {
 public:
  explicit Poller(std::string base) : base_(std::move(base)) {
    thread_ = std::jthread([this] {
      while (!stop_.load()) {
        net::ClientRequest req;
        req.method = "GET";
        req.url = base_ + "/healthz";
        req.timeout = 5s;
        auto r = net::Client().Do(Context::Background(), req);
        if (r && r->status == 200) {
          ++ok_;
        } else if (!r && (base::Contains(r.error().Message(), "refused") ||
                          base::Contains(r.error().Message(), "connect"))) {
          ++refused_;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Poller() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int ok() const { return ok_.load(); }
  int refused() const { return refused_.load(); }
  // Waits until more than `n` requests have been answered; false if that
  // takes longer than a machine ever needs.
  bool WaitOkAbove(int n) const {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (ok() > n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return ok() > n;
  }

 private:
  std::string base_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ok_{0}, refused_{0};
  std::jthread thread_;
};

// One client of the load below: requests /healthz over a raw socket again
// and again, keeping the connection alive between requests, and tells
// apart how each request ended.
class KeptAliveClient {
 public:
  // `fresh`: a new connection for every request.
  KeptAliveClient(int port, bool fresh) : port_(port), fresh_(fresh) {
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  ~KeptAliveClient() { Stop(); }
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    Disconnect();
  }
  int answered() const { return answered_.load(); }
  int retried() const { return retried_.load(); }
  // The requests whose connection ended without a whole answer, each
  // with what was seen.
  std::vector<std::string> dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  enum class Ended { kAnswered, kNoAnswer, kBroken };

  void Loop(const std::stop_token& st) {
    while (!st.stop_requested()) {
      bool reused = conn_.has_value();
      std::string why;
      Ended e = Once(why);
      if (e == Ended::kNoAnswer && reused) {
        // The connection was kept alive after an answer and the server
        // closed it without a byte of a new one: HTTP lets a client send
        // such a request again once, on a new connection, since a server
        // may close an idle connection at any moment and the request can
        // cross the close on the wire.
        ++retried_;
        e = Once(why);
      }
      if (e == Ended::kAnswered) {
        ++answered_;
      } else {
        std::lock_guard lock(mu_);
        dropped_.push_back(std::move(why));
      }
    }
  }

  void Disconnect() { conn_.reset(); }

  // One request on the kept connection (a new one when there is none).
  Ended Once(std::string& why) {
    if (!conn_) {
      conn_.emplace(port_);
      if (!conn_->Connected()) {
        why = fmt::format("connect: {}", std::strerror(errno));
        Disconnect();
        return Ended::kBroken;
      }
    }
    const std::string req = fmt::format("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", port_,
                                        fresh_ ? "Connection: close\r\n" : "");
    if (!conn_->Send(req)) {
      why = fmt::format("send: {}", std::strerror(errno));
      Disconnect();
      return Ended::kNoAnswer;
    }
    // Far beyond any answer; a hang fails the request.
    const auto got = conn_->ReadWholeResponse(30s);
    if (!got) {
      const std::string& part = conn_->buffer();
      why = fmt::format("{} after {} byte(s) of the answer{}", conn_->EndReason(), part.size(),
                        part.empty() ? "" : ": " + part.substr(0, 200));
      const Ended e = part.empty() ? Ended::kNoAnswer : Ended::kBroken;
      Disconnect();
      return e;
    }
    const std::string head = base::ToLower(got->substr(0, got->find("\r\n\r\n")));
    if (!base::Contains(head, "\r\ncontent-length:")) {
      why = "an answer without Content-Length: " + got->substr(0, got->find("\r\n\r\n"));
      Disconnect();
      return Ended::kBroken;
    }
    if (!got->starts_with("HTTP/1.1 200 ")) {
      why = "not 200: " + got->substr(0, 200);
      Disconnect();
      return Ended::kBroken;
    }
    if (fresh_ || base::Contains(head, "\r\nconnection: close")) Disconnect();
    return Ended::kAnswered;
  }

  const int port_;
  const bool fresh_;
  std::optional<net::testing::RawClient> conn_;
  std::atomic<int> answered_{0}, retried_{0};
  mutable std::mutex mu_;
  std::vector<std::string> dropped_;
  std::jthread thread_;
};

// A copy of the runner in its own folder, serving on a free port with its
// log in a file.
class Runner {
 public:
  explicit Runner(std::vector<std::string> extra_env) : proc_(Launch(std::move(extra_env))) {}

  bool WaitHealthy() { return proc_.WaitHealthy(); }

  Result<net::ClientResponse> Do(const std::string& method, const std::string& path, std::string body) {
    net::ClientRequest req;
    req.method = method;
    req.url = Base() + path;
    req.timeout = 30s;
    req.header.Add("Authorization", std::string("Bearer ") + kToken);
    if (!body.empty()) req.header.Add("Content-Type", "application/json");
    req.body = std::move(body);
    return net::Client().Do(Context::Background(), req);
  }

  // How many images have started serving (each logs one summary line).
  int Images() const {
    const std::string text = Slurp(log());
    int n = 0;
    for (size_t at = text.find("terminal mode;"); at != std::string::npos; at = text.find("terminal mode;", at + 1)) {
      ++n;
    }
    return n;
  }
  // Waits until `n` images have started serving.
  bool WaitImages(int n, std::chrono::milliseconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (Images() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool WaitLog(std::string_view text, std::chrono::milliseconds limit = 20s) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (base::Contains(Slurp(log()), text)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string Base() const { return proc_.Base(); }
  int port() const { return proc_.port(); }
  int pid() { return proc_.child().Pid(); }
  bool Running() { return ::kill(pid(), 0) == 0; }
  std::string home() const { return base::Join(dir_, "home"); }
  std::string log() const { return base::Join(dir_, "runner.log"); }
  const std::string& exe() const { return exe_; }
  const std::string& original() const { return original_; }
  std::string bin() const { return base::Join(dir_, "bin"); }

 private:
  // Lays out the folder (a copy of the runner in bin/, an empty home) and
  // starts the copy.
  e2e::RunnerProcess Launch(std::vector<std::string> extra_env) {
    EXPECT_TRUE(base::MkdirAll(bin()));
    EXPECT_TRUE(base::MkdirAll(home()));
    Land(exe_, original_);
    std::vector<std::string> env = {"WORKSPACES_DIR=" + base::Join(home(), "workspaces"), "RUNNER_LOG_FILE=" + log()};
    for (auto& e : extra_env) env.push_back(std::move(e));
    return e2e::RunnerProcess(e2e::RunnerOptions{.exe = exe_, .home = home(), .token = kToken, .env = std::move(env)});
  }

  testutil::TempDir tmp_{"runner-upgrade"};
  std::string dir_ = tmp_.path();
  std::string exe_ = base::Join(dir_, "bin", "qvl-runner");
  std::string original_ = RunnerBytes();
  e2e::RunnerProcess proc_;
};

// The release host: the manifest and artifacts of one version, or only the
// fixed-name artifact with its sum file.
class ReleaseHost {
 public:
  ReleaseHost() {
    (void)host_.mux().Handle("GET /{name}", [this](net::ResponseWriter& w, net::Request& r) {
      std::lock_guard lock(mu_);
      auto it = files_.find(r.PathValue("name"));
      if (it == files_.end()) {
        w.WriteHeader(404);
        return;
      }
      (void)w.Write(it->second);
    });
    host_.Start();
  }
  void Put(const std::string& name, std::string body) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(body);
  }
  std::string url() const { return host_.url(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  // Last: it stops serving before the files go away.
  e2e::LoopbackHost host_;
};

bool NoStagingFiles(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.name.starts_with(".qvl-node-")) return false;
  }
  return true;
}

std::vector<std::string> NodeEnv(const ReleaseHost& host) {
  return {"QUORVEL_NODE_MODE=1", "QUORVEL_NODE_SUPERVISOR=the test", "QUORVEL_NODE_BASE_URL=" + host.url(),
          "RUNNER_SELF_SWAP=off"};
}

TEST(RunnerUpgrade, SelfUpdateSwapsTheExecutableAndKeepsThePort) {
  ReleaseHost host;
  const std::string build = AnotherBuild("release 0.7.0");
  const std::string file = fmt::format("qvl-node-0.7.0-{}", kPlatformKey);
  base::Json artifact = {{"file", file}, {"sha256", base::Sha256Hex(build)}, {"size", build.size()}};
  host.Put("0.7.0.json", base::Marshal(base::Json({{"channel", "stable"},
                                                  {"version", "0.7.0"},
                                                  {"published", "2026-12-01T00:00:00Z"},
                                                  {"artifacts", {{std::string(kPlatformKey), artifact}}}})));
  host.Put(file, build);

  Runner r(NodeEnv(host));
  ASSERT_TRUE(r.WaitHealthy()) << Slurp(r.log());
  const std::string inode = ListeningInode(r.port());
  ASSERT_FALSE(inode.empty());
  Poller poll(r.Base());
  ASSERT_TRUE(poll.WaitOkAbove(0));  // it polls before the update starts

  auto reply = r.Do("POST", "/runner/self-update", R"({"version":"0.7.0"})");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 202) << reply->body;
  auto j = base::Unmarshal(reply->body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["updating"], true);
  EXPECT_EQ((*j)["from"], "0.6.1");
  EXPECT_EQ((*j)["version"], "0.7.0");
  EXPECT_EQ((*j)["path"], r.exe());
  EXPECT_EQ((*j)["previous"], r.exe() + ".prev");
  EXPECT_EQ((*j)["how"], "exec-in-place");
  EXPECT_EQ((*j)["supervisor"], "the test");

  ASSERT_TRUE(r.WaitImages(2)) << Slurp(r.log());
  ASSERT_TRUE(r.WaitHealthy());
  const int ok_before = poll.ok();
  (void)poll.WaitOkAbove(ok_before);  // the new build answers it too
  poll.Stop();

  EXPECT_TRUE(r.Running());  // the same process, now the new build
  EXPECT_EQ(Slurp(r.exe()), build);
  EXPECT_EQ(Slurp(r.exe() + ".prev"), r.original());
  EXPECT_TRUE(NoStagingFiles(r.bin()));
  EXPECT_EQ(ListeningInode(r.port()), inode);  // the socket itself was handed over
  EXPECT_FALSE(base::Exists(base::Join(r.home(), "runner-handover.json")));
  EXPECT_EQ(poll.refused(), 0);
  EXPECT_GT(poll.ok(), ok_before);

  // The new build holds the update slot afresh: asking for the version it
  // runs now (still 0.6.1 by its own word) is "nothing to do".
  auto again = r.Do("POST", "/runner/self-update", R"({"version":"0.6.1"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
}

TEST(RunnerUpgrade, ChecksumMismatchLeavesTheExecutableAlone) {
  ReleaseHost host;  // no manifest: the fixed name and its sum file
  const std::string build = AnotherBuild("release 0.7.1");
  const std::string file = fmt::format("qvl-node-0.7.1-{}", kPlatformKey);
  const std::string wrong = base::Sha256Hex("something else");
  host.Put(file, build);
  host.Put(file + ".sha256", base::ToUpper(wrong) + "  " + file + "\n");

  Runner r(NodeEnv(host));
  ASSERT_TRUE(r.WaitHealthy()) << Slurp(r.log());

  for (int attempt = 0; attempt < 2; ++attempt) {  // the slot is free again after a failure
    auto reply = r.Do("POST", "/runner/self-update", R"({"version":"0.7.1"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502) << reply->body;
    auto j = base::Unmarshal(reply->body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["error"], "artifact");
    EXPECT_EQ((*j)["message"], fmt::format("checksum mismatch for {}/{}: published {}, downloaded {}; the binary "
                                           "was left alone",
                                           host.url(), file, wrong, base::Sha256Hex(build)));
  }
  EXPECT_EQ(Slurp(r.exe()), r.original());
  EXPECT_FALSE(base::Exists(r.exe() + ".prev"));
  EXPECT_TRUE(NoStagingFiles(r.bin()));
  EXPECT_EQ(r.Images(), 1);
}

TEST(RunnerUpgrade, UpgradeHandsOverToTheSameBuild) {
  Runner r({"RUNNER_SELF_SWAP=off"});
  ASSERT_TRUE(r.WaitHealthy()) << Slurp(r.log());
  const std::string inode = ListeningInode(r.port());
  const auto held_before = SettledKinds(r.pid());

  Poller poll(r.Base());
  ASSERT_TRUE(poll.WaitOkAbove(0));
  auto reply = r.Do("POST", "/runner/upgrade", "");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 202);
  EXPECT_EQ(reply->body, "{\"replacing\":true,\"shells\":0}\n");
  ASSERT_TRUE(r.WaitImages(2)) << Slurp(r.log());
  ASSERT_TRUE(r.WaitHealthy());
  (void)poll.WaitOkAbove(poll.ok());
  poll.Stop();

  EXPECT_TRUE(r.Running());
  EXPECT_EQ(poll.refused(), 0);
  EXPECT_EQ(ListeningInode(r.port()), inode);
  EXPECT_FALSE(base::Exists(base::Join(r.home(), "runner-handover.json")));
  EXPECT_FALSE(base::Contains(Slurp(r.log()), "ignoring unusable state"));
  // Nothing of the old image leaked into the new one: once idle again it
  // holds what a fresh start holds, except that the copies of standard
  // output and error the resident log keeps (what the test gave it: no
  // output, and the copy of standard error the test keeps) are now the
  // log itself.
  auto expected = held_before;
  expected["/dev/null"] -= 1;
  EXPECT_EQ(expected.erase("/memfd:runner-stderr (deleted)"), 1u);
  expected[r.log()] += 2;
  auto held_after = OpenKinds(r.pid());
  for (auto end = std::chrono::steady_clock::now() + 20s;
       held_after != expected && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    held_after = OpenKinds(r.pid());
  }
  EXPECT_EQ(held_after, expected);
}

// An outbound request in flight at the upgrade (here the release host's
// manifest, which the host holds back) leaves nothing open in the next
// image: what it handed over it took as its own, and nothing else came.
TEST(RunnerUpgrade, AnOutboundRequestInFlightLeavesNothingInTheNextImage) {
  net::testing::Latch asked, release;
  e2e::LoopbackHost host;
  (void)host.mux().Handle("GET /{name}", [&](net::ResponseWriter& w, net::Request&) {
    asked.Set();
    (void)release.Wait(120s);
    w.WriteHeader(404);
  });
  host.Start();
  // The host lets its handler go before it is stopped, however the test ends.
  base::OnExit let_go{[&] { release.Set(); }};
  Runner r({"QUORVEL_NODE_MODE=1", "QUORVEL_NODE_SUPERVISOR=the test", "QUORVEL_NODE_BASE_URL=" + host.url(),
            "RUNNER_SELF_SWAP=off"});
  ASSERT_TRUE(r.WaitHealthy()) << Slurp(r.log());
  std::jthread update([&] { (void)r.Do("POST", "/runner/self-update", R"({"version":"0.7.0"})"); });
  ASSERT_TRUE(asked.Wait(60s)) << Slurp(r.log());

  auto reply = r.Do("POST", "/runner/upgrade", "");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 202) << reply->body;
  ASSERT_TRUE(r.WaitImages(2)) << Slurp(r.log());
  ASSERT_TRUE(r.WaitHealthy());
  EXPECT_EQ(e2e::PassedOnExec(r.pid()), std::vector<std::string>{});
}

// Requests in flight while the runner execs into its next image: each gets
// a whole answer, from the old image or the new one. Half the clients open
// a new connection per request (the old image took it, so it must answer
// it); the others keep theirs alive between requests.
TEST(RunnerUpgrade, UpgradeAnswersEveryRequestInFlight) {
  Runner r({"RUNNER_SELF_SWAP=off"});
  ASSERT_TRUE(r.WaitHealthy()) << Slurp(r.log());
  std::vector<std::unique_ptr<KeptAliveClient>> clients;
  for (int i = 0; i < 16; ++i) clients.push_back(std::make_unique<KeptAliveClient>(r.port(), i % 2 == 0));
  auto answered = [&] {
    int n = 0;
    for (auto& c : clients) n += c->answered();
    return n;
  };
  auto wait_answered_above = [&](int n) { return testutil::Eventually([&] { return answered() > n; }, 20s); };
  ASSERT_TRUE(wait_answered_above(100));

  // Twice: the image that took over hands over again.
  for (int image = 2; image <= 3; ++image) {
    auto reply = r.Do("POST", "/runner/upgrade", "");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 202) << reply->body;
    ASSERT_TRUE(r.WaitImages(image)) << Slurp(r.log());
    // The load goes on across the exec and a while on the new image.
    ASSERT_TRUE(wait_answered_above(answered() + 200));
  }
  for (auto& c : clients) c->Stop();

  int retried = 0;
  for (auto& c : clients) {
    retried += c->retried();
    for (const auto& why : c->dropped()) ADD_FAILURE() << "a request ended without its answer: " << why;
  }
  // A kept-alive connection is closed idle at most once per exec; more
  // resends than that would be requests dropped after they were read.
  EXPECT_LE(retried, 8 * 2) << "answered " << answered();
  EXPECT_TRUE(r.Running());
  EXPECT_FALSE(base::Contains(Slurp(r.log()), "are cut by the exec"));
}

TEST(RunnerUpgrade, SelfSwapStepsOntoAReplacedBinaryThatAnswers) {
  // The watch looks every 50 ms; where the test makes sure that nothing
  // happens, it gives the watch four looks (200 ms).
  Runner r({"RUNNER_SELF_SWAP_EVERY=50ms"});
  ASSERT_TRUE(r.WaitHealthy()) << Slurp(r.log());
  const std::string inode = ListeningInode(r.port());
  Poller poll(r.Base());

  // A file that prints nothing for --version is refused, once.
  Land(r.exe(), "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(r.WaitLog("does not answer --version, staying on this build")) << Slurp(r.log());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.Images(), 1);

  // A real build is stepped onto while nothing is in progress.
  const std::string build = AnotherBuild("swapped build");
  Land(r.exe(), build);
  ASSERT_TRUE(r.WaitLog("self-swap: no work, replacing this image with the new build at " + r.exe()))
      << Slurp(r.log());
  ASSERT_TRUE(r.WaitImages(2)) << Slurp(r.log());
  ASSERT_TRUE(r.WaitHealthy());
  (void)poll.WaitOkAbove(poll.ok());
  poll.Stop();

  const std::string log = Slurp(r.log());
  size_t told = 0;
  for (size_t at = log.find("does not answer --version"); at != std::string::npos;
       at = log.find("does not answer --version", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(poll.refused(), 0);
  EXPECT_EQ(ListeningInode(r.port()), inode);
  auto image = base::EvalSymlinks(fmt::format("/proc/{}/exe", r.pid()));
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, r.exe());  // the new file, not the replaced one
  // The new image arms its own watch on what it runs: no further swap.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.Images(), 2);
}

TEST(RunnerUpgrade, AnUnusableHandoverFileIsSetAsideAndServingStartsFresh) {
  testutil::TempDir dir("runner-upgrade-state");
  const std::string state = base::Join(dir.path(), "runner-handover.json");
  ASSERT_TRUE(base::WriteFileExclusive(state, "{\"version\":2}", 0600));
  {
    Runner r({"RUNNER_SELF_SWAP=off", "QVL_HANDOVER_STATE=" + state});
    ASSERT_TRUE(r.WaitHealthy()) << Slurp(r.log());
    EXPECT_TRUE(base::Contains(Slurp(r.log()), "handover: ignoring unusable state"));
  }
  EXPECT_FALSE(base::Exists(state));
  EXPECT_EQ(Slurp(state + ".bad"), "{\"version\":2}");
}

}  // namespace
}  // namespace qvl
