// The built runner's POST /wake on a network of the test's own: the test
// moves itself into a new network namespace with one virtual Ethernet pair
// on 192.168.77.0/24, starts the runner there and listens on UDP port 9 for
// the magic packets. The namespace needs the right to make one (root, or
// CAP_SYS_ADMIN and CAP_NET_ADMIN); without it the test is skipped. This
// file holds one test only: the namespace stays the process's for good.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"
#include "tests/wake_support.hpp"

namespace qvl {
namespace {

constexpr std::string_view kToken = "wake-token";

bool ip(std::vector<std::string> args) {
  proc::Command c;
  c.argv = {"ip"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.timeout = std::chrono::seconds(30);
  auto out = proc::Run(Context::Background(), c);
  EXPECT_TRUE(out && out->exit_code == 0) << base::Join(args, " ") << ": " << (out ? out->err : out.error().Message());
  return out && out->exit_code == 0;
}

TEST(RunnerWakeLan, TheMagicPacketGoesToTheNetworkAndToEveryone) {
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no right to make a network namespace here";
  if (!proc::LookPath("ip")) GTEST_SKIP() << "no ip program";
  ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
  if (!ip({"link", "add", "wk0", "type", "veth", "peer", "name", "wk1"})) GTEST_SKIP() << "no virtual Ethernet here";
  ASSERT_TRUE(ip({"addr", "add", "192.168.77.1/24", "broadcast", "192.168.77.255", "dev", "wk0"}));
  ASSERT_TRUE(ip({"link", "set", "wk0", "up"}));
  ASSERT_TRUE(ip({"link", "set", "wk1", "up"}));
  ASSERT_TRUE(ip({"route", "add", "default", "dev", "wk0"}));

  e2e::PacketCatcher catcher;
  ASSERT_TRUE(catcher.ok());

  testutil::TempDir home;
  e2e::RunnerProcess runner({.home = home.path(), .token = std::string(kToken)});
  ASSERT_TRUE(runner.WaitHealthy());

  std::string want(6, '\xff');
  for (int i = 0; i < 16; ++i) want += "\xaa\xbb\xcc\xdd\xee\xff";
  struct Case {
    std::string body;
    size_t packets;  // one to the network's broadcast address, one to everyone
  } cases[] = {
      {R"({"mac":"AA-bb:CC-dd:EE-ff","bcast":"192.168.77.255"})", 2},
      {R"({"mac":"aa:bb:cc:dd:ee:ff","bcast":"::ffff:192.168.77.255"})", 2},
      {R"({"mac":"aa:bb:cc:dd:ee:ff","bcast":"8.8.8.255"})", 1},
      {R"({"mac":"aa:bb:cc:dd:ee:ff","bcast":"fe80::1"})", 1},
      {R"({"mac":"aa-bb-cc-dd-ee-ff"})", 1},
  };
  for (const auto& c : cases) {
    auto resp = e2e::Call(runner, kToken, "POST", "/wake", c.body);
    EXPECT_EQ(resp.status, 200) << c.body << ": " << resp.body;
    EXPECT_EQ(resp.body, "{\"sent\":true}\n");
    // The packets were written before the answer; none more follows.
    std::vector<std::string> got = catcher.Receive(c.packets, 30000);
    EXPECT_EQ(got.size(), c.packets) << c.body;
    EXPECT_TRUE(catcher.Receive(1, 300).empty()) << c.body;
    for (const auto& g : got) {
      EXPECT_EQ(g.size(), 102u);
      EXPECT_EQ(g, want) << c.body;
    }
  }
}

}  // namespace
}  // namespace qvl
