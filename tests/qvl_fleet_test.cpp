// The built qvl's fleet view with the control plane played on loopback:
// interrupted while one machine keeps it waiting, it still lists every
// machine, says why the ones it never asked have nothing to show, and does
// not call the incomplete view a success.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

TEST(QvlFleet, AnInterruptedViewListsTheMachinesItDidNotAsk) {
  std::atomic<bool> asked{false}, release{false};
  e2e::LoopbackHost plane;
  (void)plane.mux().Handle("GET /api/nodes", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(200);
    (void)w.Write(R"({"devices":[{"id":"d-1","name":"busy","online":true},
                                 {"id":"d-2","name":"later","online":true},
                                 {"id":"d-3","name":"off","online":false}]})");
  });
  (void)plane.mux().Handle("GET /api/nodes/d-1/proxy/machine/health", [&](net::ResponseWriter& w, net::Request&) {
    asked = true;
    for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(50ms);
    w.WriteHeader(504);
  });
  (void)plane.mux().Handle("GET /api/nodes/d-2/proxy/machine/health", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(500);  // never reached: the view was interrupted before
  });
  plane.Start();
  testutil::TempDir home("qvl-fleet");
  std::vector<std::string> env = e2e::BaseEnv(home.path());
  env.push_back("QUORVEL_CONTROL_URL=" + plane.url());
  env.push_back("QUORVEL_M2M_TOKEN=machine-token");
  proc::StartOptions opts;
  opts.stdout_mode = proc::Stdio::kPipe;
  opts.stderr_mode = proc::Stdio::kPipe;
  auto child = proc::Start(Context::Background(),
                           proc::Command{.argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl", "machine", "health", "--fleet"},
                                         .env = env},
                           opts);
  ASSERT_TRUE(child) << child.error().Message();
  for (int i = 0; i < 600 && !asked; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(child->Signal(SIGINT));
  const std::string out = e2e::DrainStdout(*child);
  const std::string err = e2e::DrainStderr(*child);
  release = true;
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 1) << out << err;
  EXPECT_NE(out.find("busy                   молчит · машина не ответила: "), std::string::npos) << out;
  EXPECT_NE(out.find("later                  молчит · не спрошена: обзор прерван\n"), std::string::npos) << out;
  EXPECT_NE(out.find("off                    молчит · машина не на связи\n"), std::string::npos) << out;
  EXPECT_EQ(err, "machine health: обзор прерван\n");
}

}  // namespace
}  // namespace qvl
