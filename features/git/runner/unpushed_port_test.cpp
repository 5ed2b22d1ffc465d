// The unpushed-work port over a real guard and repositories: readiness,
// the 20-second caches and their drop after a push, and how each outcome
// of a push becomes a status and body.
#include "features/git/runner/unpushed_port.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "runner/internal/service/wipguard/fixture_test.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::features::git {
namespace {

using namespace std::chrono_literals;
using wipguard::testing::bg;
using wipguard::testing::Clone;
using wipguard::testing::Write;

std::string at(const base::Json& rep) { return rep.find("at")->as_string(); }

TEST(UnpushedPort, CachesReportsAndAnswersPushes) {
  EXPECT_FALSE(NewUnpushedPort(nullptr)->Ready());
  Clone a;
  Write(a.work + "/a.txt", "changed\n");
  auto guard = std::make_shared<wipguard::Guard>();
  guard->Roots = [&](const Context&) { return std::vector<std::string>{a.work}; };
  auto port = NewUnpushedPort(guard);
  ASSERT_TRUE(port->Ready());

  const base::Json first = port->Report(bg(), false);
  EXPECT_EQ(first.find("copies")->as_array().size(), 1u);
  EXPECT_EQ(at(port->Report(bg(), false)), at(first));
  const base::Json fresh = port->Report(bg(), true);
  EXPECT_NE(at(fresh), at(first));
  const base::Json ws = port->ReportFor(bg(), a.work, false);
  EXPECT_EQ(at(port->ReportFor(bg(), a.work, false)), at(ws));

  auto [code, body] = port->Push(bg(), "");
  EXPECT_EQ(code, 200);
  EXPECT_NE(base::Marshal(body).find("\"wipSha\""), std::string::npos) << base::Marshal(body);
  // A push drops both caches.
  EXPECT_NE(at(port->Report(bg(), false)), at(fresh));
  EXPECT_NE(at(port->ReportFor(bg(), a.work, false)), at(ws));

  auto [missing, why] = port->Push(bg(), "/not/a/copy");
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(base::Marshal(why), R"({"error":"not_found","message":"this is not a working copy the runner knows"})");
  auto [ok, pushed] = port->Push(bg(), a.work);
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(pushed.find("copy")->find("path")->as_string(), a.work);
}

TEST(UnpushedPort, APushThatCannotStartInTimeIs504) {
  Clone a;
  Write(a.work + "/a.txt", "changed\n");
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false, block = true;
  auto guard = std::make_shared<wipguard::Guard>();
  guard->Roots = [&](const Context&) { return std::vector<std::string>{a.work}; };
  guard->Now = [&] {
    std::unique_lock lock(mu);
    if (block && !inside) {
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return base::Time::Now();
  };
  auto port = NewUnpushedPort(guard);
  std::jthread pass([&] { (void)guard->PassDirs(bg(), {a.work}); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return inside; }));
    block = false;
  }
  auto [ctx, cancel] = WithTimeout(bg(), 3s);
  auto [code, body] = port->Push(ctx, a.work);
  cancel();
  EXPECT_EQ(code, 504) << base::Marshal(body);
  EXPECT_EQ(body.find("error")->as_string(), "push_timeout");
  EXPECT_EQ(body.find("message")->as_string(),
            "the runner is busy saving every copy of this machine; try again in a minute");
  EXPECT_EQ(body.find("copy")->find("path")->as_string(), a.work);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace qvl::features::git
