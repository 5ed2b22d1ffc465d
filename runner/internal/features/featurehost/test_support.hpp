// Test helpers for the feature host, shared by its own tests and by the
// test of the runner's whole feature table: the shared temporary folder and
// scoped environment variables, a runner whose route groups and features are
// mounted on one router, and a control plane played on loopback.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/features/featurehost/featurehost.hpp"

namespace qvl::featurehost::test_support {

inline constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline std::string Bearer() { return "Bearer " + std::string(kToken); }

// The shared test helpers, under the names these tests use.
using TempDir = testutil::TempDir;
using Env = testutil::ScopedEnv;

// A runner whose own route groups are registered and the features mounted
// after them, on one router, as the service wiring does it.
struct Runner {
  TempDir root;
  std::unique_ptr<server::Server> srv;
  net::Mux mux;

  explicit Runner(Options opts = {}) {
    srv = server::NewServer(workspace::Manager{.Root = root.path()}, std::string(kToken), {}, nullptr, {});
    auto reg = srv->Register(mux);
    EXPECT_TRUE(reg) << (reg ? "" : reg.error().Message());
    auto m = Mount(mux, *srv, std::move(opts));
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
  }

  net::ResponseRecorder Do(const std::string& method, const std::string& target, bool token = true) {
    net::Request r(method, target);
    if (token) r.Header().Set("Authorization", Bearer());
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    return w;
  }
};

// A feature host server of a test: its guard only picks the handler of the
// request's method (`runnerkit::testing::MethodGuard`), every workspace is
// the folder `root`, and it offers no port until a test's server says
// otherwise.
struct PlainServer : Server {
  std::string root = "/srv/ws";

  AnyPort Port(std::string_view) override { return {}; }
  runnerkit::Handler Guard(runnerkit::Methods methods) override {
    return runnerkit::testing::MethodGuard(std::move(methods));
  }
  std::optional<std::string> Workspace(net::ResponseWriter&, std::string_view) override { return root; }
  std::optional<std::string> WorkspaceDir(net::ResponseWriter&, net::Request&) override { return root; }
  std::string WorkspacesRoot() override { return root; }
};

inline base::Json Body(const net::ResponseRecorder& w) {
  auto j = base::Unmarshal(w.Body());
  EXPECT_TRUE(j) << w.Body();
  return j ? *j : base::Json();
}

// A control plane played on loopback: records what it received and answers
// with a fixed status and body.
struct FakeControlPlane {
  struct Seen {
    std::string method, path, body;
    net::Header header;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  int status = 200;
  std::string reply = R"({"ok":true})";
  std::unique_ptr<net::Server> server;
  std::jthread thread;
  int port = 0;

  FakeControlPlane() {
    server = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) {
      auto body = r.ReadBody(16 << 20);
      {
        std::lock_guard lock(mu);
        seen.push_back({r.Method(), r.Path(), body ? *body : "", r.Header()});
      }
      w.WriteHeader(status);
      (void)w.Write(reply);
    });
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln);
    port = ln->Port();
    server->AddListener(std::move(*ln));
    thread = std::jthread([this] { (void)server->Serve(Context::Background()); });
  }
  ~FakeControlPlane() {
    server->Close();
    thread.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }
  size_t Count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// An isolated home and credential environment pointed at the fake.
struct CloudEnv {
  TempDir home;
  Env env;
  explicit CloudEnv(const FakeControlPlane& cp, std::string base_suffix = "") {
    env.Set("HOME", home.path());
    env.Set("QUORVEL_CONTROL_URL", "  " + cp.Base() + base_suffix + "  ");
    env.Unset("QUORVEL_M2M_TOKEN");
    env.Unset("QUORVEL_LLM_KEY");
    env.Unset("ANTHROPIC_API_KEY");
  }
};

}  // namespace qvl::featurehost::test_support
