#include "runner/internal/service/machineenv/machineenv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "platform/base/files.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::machineenv {
namespace {

using namespace std::chrono_literals;

bool has(const std::vector<std::string>& env, std::string_view entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

TEST(EnvWithSecrets, NamesAndValues) {
  auto none = envWithSecrets({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto bad = envWithSecrets({{"GOOD", "1"}, {"1ABC", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "secret name \"1ABC\" is not a valid environment variable name");

  testutil::ScopedEnv token("TERMINAL_TOKEN", "runner-secret");
  auto env = envWithSecrets({{"HOME", "/elsewhere"}, {"API_KEY", "k"}});
  ASSERT_TRUE(env && env->has_value());
  EXPECT_TRUE(has(**env, "HOME=/elsewhere"));
  EXPECT_TRUE(has(**env, "API_KEY=k"));
  EXPECT_EQ(std::count_if((*env)->begin(), (*env)->end(), [](const std::string& e) { return e.starts_with("HOME="); }),
            1);
  // The runner's own credentials stay out of the child's environment.
  EXPECT_FALSE(has(**env, "TERMINAL_TOKEN=runner-secret"));
}

TEST(EnvSnapshot, CachedForTwentySecondsUnlessFresh) {
  std::atomic<int> collections{0};
  base::Time clock = base::Time::FromUnix(1'800'000'000);
  Host host;
  host.now = [&] { return clock; };
  host.probes = [&] {
    ++collections;
    envstate::Probes p;
    p.Now = [&] { return clock; };
    return p;
  };
  Routes routes(host);
  const auto first = routes.envSnapshot(Context::Background(), false);
  clock = clock.Add(5s);
  const auto second = routes.envSnapshot(Context::Background(), false);
  EXPECT_EQ(collections.load(), 1);
  EXPECT_EQ(second.TakenAt.UnixMilli(), first.TakenAt.UnixMilli());
  const auto third = routes.envSnapshot(Context::Background(), true);
  EXPECT_EQ(collections.load(), 2);
  EXPECT_EQ(third.TakenAt.UnixMilli(), clock.UnixMilli());
  clock = clock.Add(21s);
  (void)routes.envSnapshot(Context::Background(), false);
  EXPECT_EQ(collections.load(), 3);
}

}  // namespace
}  // namespace qvl::machineenv

namespace qvl::machineenv {
namespace {

class ExecTest : public ::testing::Test {
 protected:
  testutil::TempDir dir{"machineenv-exec-"};
  std::shared_ptr<Routes> routes;
  runnerkit::busyMeter busy;

  void SetUp() override {
    Host host;
    host.wsDir = [this](net::ResponseWriter&, net::Request&) {
      return std::optional<std::tuple<std::string, std::string>>{{dir.path(), "w"}};
    };
    host.busy = &busy;
    host.execDeadline = 1s;
    routes = std::make_shared<Routes>(std::move(host));
  }

  std::string exec(std::string_view body) {
    net::ResponseRecorder w;
    net::Request r("POST", "/workspaces/w/exec");
    r.SetBody(std::string(body));
    routes->Exec().at("POST")(w, r);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    EXPECT_EQ(busy.value(), 0);  // lowered once the request ended
    return w.Body();
  }
};

TEST_F(ExecTest, TheDeadlineKillsTheCommand) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exec(R"({"cmd":"echo begun; sleep 30"})"), "begun\n\n[exit -1]\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ExecTest, WhatTheCommandLeavesBehindEndsWithIt) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exec(R"({"cmd":"sleep 30 & echo left"})"), "left\n\n[exit 0]\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The person's stop reaches a command already running: it is ended, and
// what it would print afterwards never reaches the caller.
TEST(Exec, TheStopEndsACommandAlreadyRunning) {
  testutil::TempDir dir{"machineenv-stop-"};
  runnerkit::busyMeter busy;
  const std::string mark = dir.sub("started");
  Host host;
  host.wsDir = [&dir](net::ResponseWriter&, net::Request&) {
    return std::optional<std::tuple<std::string, std::string>>{{dir.path(), "w"}};
  };
  host.busy = &busy;
  host.execDeadline = 60s;
  // Pressed once the command is under way.
  host.stopped = [mark] { return base::Lstat(mark).has_value(); };
  auto routes = std::make_shared<Routes>(std::move(host));
  net::ResponseRecorder w;
  net::Request r("POST", "/workspaces/w/exec");
  r.SetBody(R"({"cmd":"echo begun; touch started; sleep 3; echo after"})");
  const auto start = std::chrono::steady_clock::now();
  routes->Exec().at("POST")(w, r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(w.Code(), 200);
  const std::string body = w.Body();
  EXPECT_EQ(body.find("after"), std::string::npos) << body;
  EXPECT_NE(body.find("exec: the person pressed stop"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("\n[exit -1]\n")) << body;
  EXPECT_EQ(busy.value(), 0);
}

TEST_F(ExecTest, AShellThatCannotStartSaysSo) {
  testutil::ScopedEnv shell("SHELL", dir.sub("no-such-shell"));
  const std::string body = exec(R"({"cmd":"true"})");
  EXPECT_TRUE(body.starts_with("exec: ")) << body;
  EXPECT_TRUE(body.ends_with("\n[exit -1]\n")) << body;
}

}  // namespace
}  // namespace qvl::machineenv
