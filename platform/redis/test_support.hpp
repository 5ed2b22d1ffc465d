// A real redis-server for tests: started on a socket in a temporary
// folder (or on a free loopback port), with nothing saved to disk, and
// stopped by its pid when the object goes.
//
//   qvl::redis::TestServer srv;
//   ASSERT_TRUE(srv.ok()) << srv.error();
//   auto c = qvl::redis::Client::Open(srv.url());
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/proc/proc.hpp"
#include "platform/redis/redis.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::redis {

class TestServer {
 public:
  struct Config {
    // Listen on a loopback TCP port instead of a unix socket.
    bool tcp = false;
    // A password the server requires.
    std::string password{};
    // Extra arguments of redis-server.
    std::vector<std::string> args{};
    // Serve TLS only, on a free loopback port, with these files (PEM).
    std::string tls_cert{};
    std::string tls_key{};
    std::string tls_ca{};
  };

  TestServer() : TestServer(Config{}) {}
  explicit TestServer(Config cfg) : dir_("redis-test-"), cfg_(std::move(cfg)) {
    // A port that was free a moment ago may be taken by another test at
    // once; a few tries settle it.
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) start(cfg_, false);
  }
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  // The URL of the server (without the password).
  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::string& socket() const { return socket_; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& dir() const { return dir_.path(); }

  // Stops the server (its pid), as a server that went away.
  void stop() {
    if (child_) {
      (void)child_->Kill();
      (void)child_->Wait();
      child_.reset();
    }
  }

  // Starts the server again after stop(), at the same address and over
  // the same folder (so it finds what it saved there, when its arguments
  // ask it to save); whether it came up.
  bool restart() {
    ok_ = false;
    start(cfg_, true);
    return ok_;
  }

 private:
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port = ntohs(sa.sin_port);
    }
    ::close(fd);
    return port;
  }

  void start(const Config& cfg, bool same_address) {
    stop();
    proc::Command cmd;
    cmd.argv = {"redis-server", "--save", "", "--appendonly", "no", "--dir", dir_.path(), "--bind", "127.0.0.1"};
    std::string auth;
    if (!cfg.password.empty()) {
      cmd.argv.insert(cmd.argv.end(), {"--requirepass", cfg.password});
      auth = ":" + cfg.password + "@";
    }
    std::string probe_query;
    if (!cfg.tls_cert.empty()) {
      if (!same_address) port_ = freePort();
      cmd.argv.insert(cmd.argv.end(), {"--port", "0", "--tls-port", std::to_string(port_), "--tls-cert-file",
                                       cfg.tls_cert, "--tls-key-file", cfg.tls_key, "--tls-ca-cert-file", cfg.tls_ca,
                                       "--tls-auth-clients", "no"});
      url_ = "rediss://127.0.0.1:" + std::to_string(port_);
      probe_query = "?skip_verify=true";
    } else if (cfg.tcp) {
      if (!same_address) port_ = freePort();
      cmd.argv.insert(cmd.argv.end(), {"--port", std::to_string(port_)});
      url_ = "redis://127.0.0.1:" + std::to_string(port_);
    } else {
      socket_ = dir_.sub("redis.sock");
      cmd.argv.insert(cmd.argv.end(), {"--port", "0", "--unixsocket", socket_, "--unixsocketperm", "700"});
      url_ = "unix://" + socket_;
    }
    cmd.argv.insert(cmd.argv.end(), cfg.args.begin(), cfg.args.end());
    proc::StartOptions so;
    so.stdout_fd = -1;
    auto child = proc::Start(Context::Background(), cmd, so);
    if (!child) {
      error_ = child.error().Message();
      return;
    }
    child_.emplace(std::move(*child));
    std::string probe_url = url_;
    if (!auth.empty()) probe_url.insert(probe_url.find("://") + 3, auth);
    auto client = Client::Open(probe_url + probe_query);
    if (!client) {
      error_ = client.error().Message();
      return;
    }
    ok_ = testutil::Eventually(
        [&] {
          if (auto st = child_->TryWait(); !st || *st) return true;  // ended: give up
          auto r = (*client)->Do(Context::Background(), {"PING"});
          return r && r->str == "PONG";
        },
        std::chrono::seconds(30));
    if (ok_) {
      auto still = child_->TryWait();
      ok_ = still && !*still;
    }
    if (!ok_) error_ = "redis-server did not come up at " + url_;
    (*client)->Close();
  }

  testutil::TempDir dir_;
  Config cfg_;
  std::optional<proc::Child> child_;
  bool ok_ = false;
  std::string error_;
  std::string url_;
  std::string socket_;
  int port_ = 0;
};

}  // namespace qvl::redis
