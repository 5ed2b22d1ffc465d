// Pairing and waking a television through the built runner, in a network
// of the test's own: a network namespace holding only loopback and a veth
// pair with private addresses, where the runner, the played television and
// a catcher of the wake-up packets all live. Nothing is sent outside that
// namespace, and the namespace goes with the test. Needs the right to make
// namespaces (root); skipped without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/features/tvtest/tvtest.hpp"
#include "runner/internal/features/tvremote/tvremote.hpp"
#include "tests/e2e_support.hpp"
#include "tests/wake_support.hpp"

namespace qvl {
namespace {

using base::Json;

bool Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = proc::Run(Context::Background(), proc::Command{.argv = argv, .timeout = std::chrono::seconds(20)});
  return out && out->exit_code == 0;
}

// The namespace, made on entry and deleted on exit, with the calling thread
// moved in and back out.
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    if (::geteuid() != 0 || !Ip({"netns", "add", name_})) return;
    made_ = true;
    const std::vector<std::vector<std::string>> setup = {
        {"-n", name_, "link", "set", "lo", "up"},
        {"-n", name_, "link", "add", "qv0", "type", "veth", "peer", "name", "qv1"},
        {"-n", name_, "addr", "add", "10.213.7.1/24", "brd", "+", "dev", "qv0"},
        {"-n", name_, "addr", "add", "10.213.7.2/24", "brd", "+", "dev", "qv1"},
        {"-n", name_, "link", "set", "qv0", "up"},
        {"-n", name_, "link", "set", "qv1", "up"},
    };
    for (const auto& step : setup) {
      if (!Ip(step)) return;
    }
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    inside_ = true;
  }
  ~Netns() {
    if (inside_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
    if (made_) (void)Ip({"netns", "del", name_});
  }
  [[nodiscard]] bool Inside() const { return inside_; }

 private:
  std::string name_;
  bool made_ = false;
  bool inside_ = false;
  int home_ = -1;
};

TEST(RunnerTVNetns, PairsAPrivateAddressAndWakesItOnItsBroadcast) {
  testutil::TempDir home{"tv-netns"};
  {
    Netns ns("qvltv" + std::to_string(::getpid()));
    if (!ns.Inside()) GTEST_SKIP() << "no network namespace can be made here";
    // The catcher of the magic packets, on port 9 of the namespace.
    e2e::PacketCatcher catcher;
    ASSERT_TRUE(catcher.ok());

    {
      tvtest::Television tv("10.213.7.2", 3001);
      e2e::RunnerProcess runner{e2e::RunnerOptions{.home = home.path(), .token = "t"}};
      ASSERT_TRUE(runner.WaitHealthy());

      auto paired = e2e::Call(runner, "t", "POST", "/tv/pair", R"({"host":" 10.213.7.2 "})");
      ASSERT_EQ(paired.status, 200) << paired.body;
      auto view = base::Unmarshal(paired.body);
      ASSERT_TRUE(view);
      EXPECT_EQ(view->value("id", ""), "model-x-55");
      EXPECT_EQ(view->value("name", ""), "Model X-55");
      EXPECT_EQ(view->value("power", ""), "on") << paired.body;
      EXPECT_EQ(paired.body.find("k-new"), std::string::npos);
      auto stored = tvremote::Store(home.path() + "/.qvl/tv/tvs.json").Load();
      ASSERT_TRUE(stored);
      ASSERT_EQ(stored->size(), 1u);
      EXPECT_EQ((*stored)[0].Key, "k-new");
      EXPECT_EQ((*stored)[0].Pin, tv.Pin());

      auto woke = e2e::Call(runner, "t", "POST", "/tv/model-x-55/act", R"({"kind":"power_on"})");
      EXPECT_EQ(woke.status, 200) << woke.body;
    }

    const std::string want = *tvremote::WakePacket("aa:bb:cc:00:00:01");
    const std::string wired = *tvremote::WakePacket("aa:bb:cc:00:00:02");
    // The two packets, each waited for as long as the whole check may take;
    // then whatever else comes within 100 ms of the last, which must be one
    // of the two too.
    std::vector<std::string> got = catcher.Receive(2, 20'000);
    ASSERT_EQ(got.size(), 2u);
    for (auto& p : catcher.Receive(14, 100)) got.push_back(std::move(p));
    for (const auto& p : got) EXPECT_TRUE(p == want || p == wired) << p.size();
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end());
  }
}

}  // namespace
}  // namespace qvl
