// `qvl-runner connect` against a claim desk and a hub played by the test on
// one loopback server: the QR, the link and the four characters; accepting
// with --yes or an answer typed on a terminal, which turns the process into
// the node paired with the granted code; declining when nobody can answer;
// and the desk's refusals in their sentences.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

const std::string kRunner = e2e::BuiltRunner();

// The claim desk and the hub.
class Plane {
 public:
  Plane() {
    auto& mux = host_.mux();
    EXPECT_TRUE(mux.Handle("/api/nodes/claim/", [this](net::ResponseWriter& w, net::Request& r) {
      auto body = r.ReadBody(1 << 16);
      const std::string path = r.RawPath();
      calls_.Add(r.Method() + " " + path + (path.ends_with("/status") ? " code=" + r.Query("code") : "") +
                 (body && !body->empty() ? " " + *body : ""));
      std::lock_guard lock(mu_);
      w.Header().Set("Content-Type", "application/json");
      if (path.ends_with("/start")) {
        if (start_status_ != 200) w.WriteHeader(start_status_);
        (void)w.Write(start_body_);
      } else if (path.ends_with("/status")) {
        // The phone signs on the second look.
        (void)w.Write(++looks_ >= 2 ? R"({"state":"granted","account":"ana@example.com"})" : R"({"state":"pending"})");
      } else if (path.ends_with("/accept")) {
        (void)w.Write(R"({"pairCode":"pair-xyz","control":")" + url() + R"(","account":"ana@example.com"})");
      } else {
        w.WriteHeader(204);
      }
    }));
    EXPECT_TRUE(mux.Handle("GET /api/nodes/connect", [this](net::ResponseWriter& w, net::Request& r) {
      pairs_.Add(r.Header().Get("X-QX-Node-Pair"));
      auto ws = net::AcceptWebSocket(w, r);
      if (!ws) return;
      (void)(*ws)->Write(R"({"type":"paired","hubId":"hub-1","deviceId":"dev-claimed","deviceToken":"tok-77"})");
      while ((*ws)->Read()) {
      }
    }));
    host_.Start();
  }
  std::string url() const { return host_.url(); }
  void StartAnswers(int status, std::string body) {
    std::lock_guard lock(mu_);
    start_status_ = status;
    start_body_ = std::move(body);
  }
  std::vector<std::string> Calls() const { return calls_.All(); }
  std::vector<std::string> Pairs() const { return pairs_.All(); }

 private:
  e2e::Recorded<std::string> calls_;
  e2e::Recorded<std::string> pairs_;
  // Guards what the claim desk answers.
  std::mutex mu_;
  int looks_ = 0;
  int start_status_ = 200;
  std::string start_body_ =
      R"({"code":"K7&x#1","verify":"K4T9","claimUrl":"https://claim.example/c/K7","qr":["101","010","111"],)"
      R"("expiresAt":1})";
  // Last, so that it goes first: a request the connect run sent just before
  // it was stopped can still be served while the plane goes away, and its
  // handler uses the members above.
  e2e::LoopbackHost host_;
};

// One connect run: its output read as it comes.
class Connect {
 public:
  Connect(const std::string& home, std::vector<std::string> args, int stdin_fd = -1, bool new_session = false) {
    std::vector<std::string> argv = {kRunner, "connect", "--listen", "127.0.0.1:" + std::to_string(e2e::FreePort())};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = e2e::BaseEnv(home);
    env.push_back("QVL_PTYD=0");
    proc::StartOptions opts;
    opts.stdout_mode = proc::Stdio::kPipe;
    opts.stderr_mode = proc::Stdio::kPipe;
    opts.stdin_fd = stdin_fd;
    opts.die_with_parent = true;  // gone with a test program that crashes
    auto child = proc::Start(Context::Background(),
                             proc::Command{.argv = argv, .env = env, .new_session = new_session}, opts);
    EXPECT_TRUE(child) << (child ? "" : child.error().Message());
    if (!child) return;
    child_.emplace(std::move(*child));
    out_reader_ = std::jthread([this] {
      while (auto chunk = child_->ReadStdout()) {
        std::lock_guard lock(mu_);
        out_ += *chunk;
      }
    });
    err_reader_ = std::jthread([this] {
      while (auto chunk = child_->ReadStderr()) {
        std::lock_guard lock(mu_);
        err_ += *chunk;
      }
    });
  }
  ~Connect() { (void)Stop(); }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Waits for the program to end by itself: its exit code.
  int Wait() {
    if (!child_) return -1;
    auto st = child_->Wait();
    join();
    exited_ = true;
    return st ? st->exit_code : -1;
  }
  // Ends a program that became the node.
  int Stop() {
    if (!child_ || exited_) return -1;
    (void)child_->Signal(SIGTERM);
    return Wait();
  }

 private:
  void join() {
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }
  std::optional<proc::Child> child_;
  std::jthread out_reader_, err_reader_;
  std::mutex mu_;
  std::string out_, err_;
  bool exited_ = false;
};

void ExpectTheClaimShown(const std::string& out) {
  EXPECT_NE(out.find("\n  Connect this machine to Quorvel\n\n"), std::string::npos) << out;
  EXPECT_TRUE(out.find("▀") != std::string::npos || out.find("█") != std::string::npos) << out;
  EXPECT_NE(out.find("\n  Scan it with your phone camera, or open this on any phone:\n  https://claim.example/c/K7\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n  Your phone will show four characters. They must match these:\n\n      K4T9\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n  Waiting for your phone. The code expires in ten minutes.\n"), std::string::npos) << out;
}

TEST(NodeClaim, WithYesItAcceptsAndPairsAsTheNode) {
  testutil::TempDir home("claim-yes");
  Plane plane;
  Connect run(home.path(), {"--control", plane.url(), "--name", "desk-7", "--yes", "--no-color"});
  const std::string creds = home.path() + "/.quorvel/node.json";
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto text = base::ReadFile(creds);
        return text && text->find("dev-claimed") != std::string::npos;
      },
      120s))
      << run.Out() << run.Err();
  const std::string out = run.Out();
  ExpectTheClaimShown(out);
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "no colour asked for";
  EXPECT_NE(out.find("\n  Connected to ana@example.com. It now waits for your approval in Quorvel before it runs "
                     "anything.\n\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Is that you?"), std::string::npos) << out;
  EXPECT_EQ(plane.Pairs().front(), "pair-xyz");
  const auto calls = plane.Calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], R"(POST /api/nodes/claim/start {"name":"desk-7","os":"linux","arch":"amd64"})");
  // The code with "&" and "#" arrives whole as the one query value.
  EXPECT_EQ(calls[1], "GET /api/nodes/claim/status code=K7&x#1");
  EXPECT_EQ(calls.back(), R"(POST /api/nodes/claim/accept {"code":"K7\u0026x#1"})");
  EXPECT_EQ(run.Stop(), 0) << run.Err();
}

TEST(NodeClaim, AnAnswerOnTheTerminalAcceptsAndColourIsTheDefault) {
  testutil::TempDir home("claim-tty");
  Plane plane;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  // Typed ahead: the terminal keeps the line until the question reads it.
  ASSERT_EQ(::write(master, " YES \n", 6), 6);
  Connect run(home.path(), {"--control", plane.url()}, slave);
  ::close(slave);
  ASSERT_TRUE(testutil::Eventually([&] { return base::Exists(home.path() + "/.quorvel/node.json"); }, 120s))
      << run.Out() << run.Err();
  const std::string out = run.Out();
  ExpectTheClaimShown(out);
  EXPECT_NE(out.find("\x1b[0m\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  ana@example.com wants to connect this machine.\n  Is that you? [y/N] "), std::string::npos)
      << out;
  EXPECT_NE(out.find("Connected to ana@example.com."), std::string::npos) << out;
  EXPECT_EQ(run.Stop(), 0) << run.Err();
  ::close(master);
}

TEST(NodeClaim, NobodyToAnswerDeclines) {
  testutil::TempDir home("claim-nobody");
  Plane plane;
  // Standard input is /dev/null and the program has no terminal of its own.
  Connect run(home.path(), {"--control", plane.url()}, -1, true);
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  const std::string out = run.Out();
  ExpectTheClaimShown(out);
  EXPECT_NE(out.find("\n  ana@example.com wants to connect this machine, but nobody can answer here.\n"
                     "  Run this in a terminal, or pass --yes if this machine is meant to accept unattended.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\n  Not connected. Nothing was shared.\n\n")) << out;
  EXPECT_EQ(plane.Calls().back(), R"(POST /api/nodes/claim/decline {"code":"K7\u0026x#1"})");
  EXPECT_TRUE(plane.Pairs().empty());
  EXPECT_FALSE(base::Exists(home.path() + "/.quorvel/node.json"));
}

TEST(NodeClaim, RefusalsReadAsTheirSentences) {
  testutil::TempDir home("claim-refused");
  Plane plane;
  struct Case {
    int status;
    std::string body, want;
  };
  const Case cases[] = {
      {429, R"({"error":"rate_limited"})", "too many attempts from this network — wait an hour, or use a pairing command"},
      {501, R"({"error":"claim_unconfigured"})", "this control plane has no claim desk — use a pairing command instead"},
      {502, "upstream down", "claim refused: http_502"},
  };
  for (const auto& c : cases) {
    plane.StartAnswers(c.status, c.body);
    Connect run(home.path(), {"--control", plane.url(), "--yes"});
    EXPECT_EQ(run.Wait(), 1) << c.want;
    EXPECT_NE(run.Err().find("asking " + plane.url() + " for a code: " + c.want), std::string::npos) << run.Err();
    EXPECT_EQ(run.Out(), "") << c.want;
  }
  // A desk outside this machine is reached over TLS only.
  Connect plain(home.path(), {"--control", "http://claim.example.com", "--yes"});
  EXPECT_EQ(plain.Wait(), 1);
  EXPECT_NE(plain.Err().find("asking http://claim.example.com for a code: "), std::string::npos) << plain.Err();
}

}  // namespace
}  // namespace qvl
