// The robot body as the built runner drives it: the test plays the spine on
// the far side of a pseudo-terminal that QUORVEL_BODY_PORT names, and the
// runner's body routes take the lease, send commands and answer replies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
constexpr const char* kToken = "body-e2e-token";

// A spine on the master side of a pseudo-terminal: answers a ping with
// "pong", a face with its confirmation and refuses a drive.
class Spine {
 public:
  Spine() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    path_ = ::ptsname(master_);
    // Keep a slave open so that the master reads no hang-up while the
    // runner opens and closes its side.
    keep_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    thread_ = std::jthread([this] { loop(); });
  }
  ~Spine() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (keep_ >= 0) ::close(keep_);
    if (master_ >= 0) ::close(master_);
  }
  const std::string& Path() const { return path_; }
  std::vector<std::string> Heard() const { return heard_.All(); }

 private:
  void loop() {
    std::string pending;
    char buf[256];
    while (!stop_) {
      pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0 || (p.revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        heard_.Add(line);
        std::string reply;
        if (line == "ping") reply = "pong\n";
        if (line.rfind("face:", 0) == 0) reply = "linked\nok face " + line.substr(5) + "\n";
        if (line.rfind("drive:", 0) == 0) reply = "err battery low\n";
        if (!reply.empty()) (void)!::write(master_, reply.data(), reply.size());
      }
    }
  }
  int master_ = -1, keep_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  e2e::Recorded<std::string> heard_;
  std::jthread thread_;
};

TEST(Body, TheRunnerDrivesASpineOnItsSerialPort) {
  Spine spine;
  ASSERT_FALSE(spine.Path().empty());
  testutil::TempDir home("body-e2e");
  ASSERT_TRUE(base::MkdirAll(home.sub("ws"), 0755));
  e2e::RunnerProcess runner(
      e2e::RunnerOptions{.home = home.path(),
                         .token = kToken,
                         .env = e2e::RunnerEnv(home.sub("ws"), {"QUORVEL_BODY_PORT=" + spine.Path()}),
                         .dir = home.path()});
  ASSERT_TRUE(runner.WaitHealthy());
  auto call = [&](const char* method, const std::string& path, std::string body = "") {
    auto resp = e2e::Call(runner, kToken, method, path, std::move(body));
    return std::pair{resp.status, e2e::BodyJson(resp)};
  };
  Json state;
  for (int i = 0; i < 100; ++i) {
    state = call("GET", "/body").second;
    if (state["connected"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(state["connected"], true) << base::Marshal(state);
  EXPECT_EQ(state["port"], spine.Path());
  EXPECT_EQ(state["face"], "search");

  auto [ping_st, ping] = call("POST", "/body/act", R"({"kind":"ping"})");
  EXPECT_EQ(ping_st, 200) << base::Marshal(ping);
  EXPECT_EQ(ping["reply"], "pong");
  auto [no_lease_st, no_lease] = call("POST", "/body/act", R"({"holder":"ann","kind":"face","name":"happy"})");
  EXPECT_EQ(no_lease_st, 403);
  EXPECT_EQ(no_lease["error"], "not_holder");

  auto [lease_st, lease] = call("POST", "/body/lease", R"({"holder":"ann","ttlSec":0})");
  ASSERT_EQ(lease_st, 200) << base::Marshal(lease);
  EXPECT_EQ(lease["lease"]["holder"], "ann");
  auto [taken_st, taken] = call("POST", "/body/lease", R"({"holder":"bob"})");
  EXPECT_EQ(taken_st, 409);
  EXPECT_EQ(taken["error"], "body_leased");
  EXPECT_EQ(taken["lease"]["holder"], "ann");
  auto [long_st, too_long] = call("POST", "/body/lease", R"({"holder":"ann","ttlSec":86401})");
  EXPECT_EQ(long_st, 400);
  EXPECT_EQ(too_long["message"], "bad action: lease needs a holder and ttl up to 24h");

  auto [face_st, face] = call("POST", "/body/act", R"({"holder":" ann ","kind":"face","name":"happy"})");
  EXPECT_EQ(face_st, 200) << base::Marshal(face);
  EXPECT_EQ(face["reply"], "ok face happy");
  auto [mouth_st, mouth] = call("POST", "/body/act", R"({"holder":"ann","kind":"mouth","level":0})");
  EXPECT_EQ(mouth_st, 200);
  EXPECT_EQ(mouth["reply"], "");
  auto [drive_st, drive] = call("POST", "/body/act", R"({"holder":"ann","kind":"drive","left":-100,"right":100})");
  EXPECT_EQ(drive_st, 422) << base::Marshal(drive);
  EXPECT_EQ(drive["message"], "the spine refused: battery low");
  EXPECT_EQ(drive["reply"], "err battery low");
  auto [bad_st, bad] = call("POST", "/body/act", R"({"holder":"ann","kind":"say","text":"a\nb"})");
  EXPECT_EQ(bad_st, 400);
  EXPECT_EQ(bad["error"], "bad_action");

  state = call("GET", "/body").second;
  EXPECT_EQ(state["face"], "happy");
  EXPECT_EQ(state["linked"], true);
  EXPECT_EQ(state["lease"]["holder"], "ann");

  EXPECT_EQ(call("DELETE", "/body/lease?holder=bob").first, 403);
  auto [rel_st, rel] = call("DELETE", "/body/lease?holder=ann");
  EXPECT_EQ(rel_st, 200);
  EXPECT_EQ(rel["released"], true);
  const auto heard = spine.Heard();
  EXPECT_EQ(heard, (std::vector<std::string>{"ping", "face:happy", "mouth:0", "drive:-100,100"}));
}

}  // namespace
}  // namespace qvl
