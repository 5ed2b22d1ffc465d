// The unpushed-work port over a real guard and repositories: readiness,
// the 20-second caches and their drop after a push, and how each outcome
// of a push becomes a status and body; the feature's answers table against
// what its routes answer over the port.
#include "features/git/runner/unpushed_port.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "runner/internal/service/wipguard/fixture_test.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::features::git {
namespace {

using namespace std::chrono_literals;
using wipguard::testing::bg;
using wipguard::testing::Clone;
using wipguard::testing::Write;

// The stamp tells reports apart: equal stamps mean the cached report was served again, different
// ones that it was rebuilt.
std::string at(const base::Json& rep) { return rep.find("at")->as_string(); }


// The table names the three unpushed-work answers, and each empty record
// carries the keys the route answers with, down to a copy's keys: all of
// them, and no other but those a copy leaves out when empty.
TEST(UnpushedPort, TheAnswersTableHoldsTheShapeOfEachAnswer) {
  // The answers table is there without any port, so two null ports are enough to read it.
  const runnerkit::Feature f = New(nullptr, nullptr);
  EXPECT_EQ(runnerkit::testing::AnswerKeys(f), (std::set<std::string>{"GET /unpushed 200", "POST /unpushed/push 200",
                                        "GET /workspaces/{id}/unpushed 200"}));
  // Index 0 is the answer to a push of one copy, index 1 the answer to a push without a path; the
  // cases below pick between them.
  ASSERT_EQ(f.Answers.at("POST /unpushed/push 200").shapes.size(), 2u);

  Clone a;
  Write(a.work + "/a.txt", "changed\n");
  auto guard = std::make_shared<wipguard::Guard>();
  guard->Roots = [&](const Context&) { return std::vector<std::string>{a.work}; };
  // Resolves every request to the one folder, so the id "w" in the target below is arbitrary.
  struct Host : runnerkit::testing::Host {
    std::string folder;
    std::optional<std::string> WorkspaceDir(net::ResponseWriter&, net::Request&) override { return folder; }
  } host;
  host.folder = a.work;
  net::Mux mux;
  ASSERT_TRUE(New(NewUnpushedPort(guard), nullptr).Routes(mux, host));
  // What a copy leaves out while it holds nothing of the kind.
  const std::set<std::string> copyOptional = {"detached", "upstream", "sameAsUpstream", "unpushedSince",
                                              "sinceMinutes", "covered", "uncovered", "wipRef", "wipSha",
                                              "wipAt", "wipNote", "held", "reason", "excluded"};
  // Checks both directions: a key of the shape must be served, and a served key must be in the
  // shape or be one a copy may leave out.
  auto same = [&](const std::string& what, const base::Json& shape, const base::Json& served) {
    for (const std::string& k : runnerkit::testing::KeysOf(shape)) EXPECT_TRUE(runnerkit::testing::KeysOf(served).contains(k)) << what << " lacks " << k;
    for (const std::string& k : runnerkit::testing::KeysOf(served)) {
      EXPECT_TRUE(runnerkit::testing::KeysOf(shape).contains(k) || copyOptional.contains(k)) << what << " answers " << k;
    }
  };
  // A default copy serialises to just the keys that are present even when it holds nothing, which
  // makes it the shape for entries of "copies".
  const base::Json emptyCopy = wipguard::ToJSON(wipguard::Copy{});
  struct Case {
    std::string key, method, target, body;
    size_t shape;
  };
  for (const Case& c : std::vector<Case>{{"GET /unpushed 200", "GET", "/unpushed", "", 0},
                                         {"GET /workspaces/{id}/unpushed 200", "GET", "/workspaces/w/unpushed", "", 0},
                                         {"POST /unpushed/push 200", "POST", "/unpushed/push", "{}", 1},
                                         {"POST /unpushed/push 200", "POST", "/unpushed/push",
                                          base::Marshal(base::Json::object({{"path", a.work}})), 0}}) {
    const base::Json& shape = f.Answers.at(c.key).shapes.at(c.shape);
    auto [status, body] = runnerkit::testing::ServeJSON(mux, c.method, c.target, c.body);
    ASSERT_EQ(status, 200) << c.key << ": " << base::Marshal(body);
    same(c.key, shape, body);
    // Only answers that list copies have this key, and the first entry stands for the rest. The
    // list must not be empty, or the check of a copy's keys would have nothing to look at.
    const base::Json* copies = body.find("copies");
    if (copies != nullptr) {
      ASSERT_FALSE(copies->as_array().empty()) << c.key;
      same(c.key + " copy", emptyCopy, copies->as_array()[0]);
    }
    if (const base::Json* copy = body.find("copy")) same(c.key + " copy", *shape.find("copy"), *copy);
  }
}

TEST(UnpushedPort, CachesReportsAndAnswersPushes) {
  // Only Ready() is called on this port, because it has no guard to work with.
  EXPECT_FALSE(NewUnpushedPort(nullptr)->Ready());
  Clone a;
  Write(a.work + "/a.txt", "changed\n");
  auto guard = std::make_shared<wipguard::Guard>();
  guard->Roots = [&](const Context&) { return std::vector<std::string>{a.work}; };
  auto port = NewUnpushedPort(guard);
  ASSERT_TRUE(port->Ready());

  const base::Json first = port->Report(bg(), false);
  EXPECT_EQ(first.find("copies")->as_array().size(), 1u);
  // Passes only while the first report is under the 20-second limit, as does the same check on the
  // folder report below.
  EXPECT_EQ(at(port->Report(bg(), false)), at(first));
  // The forced report also replaces the cached one, so the check after the push compares with this
  // stamp and not with the first.
  const base::Json fresh = port->Report(bg(), true);
  EXPECT_NE(at(fresh), at(first));
  const base::Json ws = port->ReportFor(bg(), a.work, false);
  EXPECT_EQ(at(port->ReportFor(bg(), a.work, false)), at(ws));

  auto [code, body] = port->Push(bg(), "");
  EXPECT_EQ(code, 200);
  // A copy leaves this key out while it is empty, so finding it shows that the pass recorded a
  // value.
  EXPECT_NE(base::Marshal(body).find("\"wipSha\""), std::string::npos) << base::Marshal(body);
  // A push drops both caches.
  EXPECT_NE(at(port->Report(bg(), false)), at(fresh));
  EXPECT_NE(at(port->ReportFor(bg(), a.work, false)), at(ws));

  // The path is not among the copies the guard discovers, so the answer comes before any push is
  // tried.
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
  // All three flags are guarded by mu: inside says the pass has reached the clock, release lets it
  // go on, and block turns the stop off.
  bool inside = false, release = false, block = true;
  auto guard = std::make_shared<wipguard::Guard>();
  guard->Roots = [&](const Context&) { return std::vector<std::string>{a.work}; };
  // Stops the first caller in the middle of its work. The wait gives mu up, so the test can take
  // it meanwhile, and later callers get the time at once.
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
  // Declared after the mutex, the condition variable and the guard, so its destructor joins the
  // thread before they are destroyed.
  std::jthread pass([&] { (void)guard->PassDirs(bg(), {a.work}); });
  {
    std::unique_lock lock(mu);
    // Without this wait the push could run before the pass has begun and succeed.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return inside; }));
    block = false;
  }
  // The port's own limit is 90 seconds; the shorter context of the caller ends first, so the test
  // waits about 3 seconds.
  auto [ctx, cancel] = WithTimeout(bg(), 3s);
  auto [code, body] = port->Push(ctx, a.work);
  cancel();
  EXPECT_EQ(code, 504) << base::Marshal(body);
  EXPECT_EQ(body.find("error")->as_string(), "push_timeout");
  // This is the guard's own reason. The port's text about the push not finishing is used only when
  // that reason is empty.
  EXPECT_EQ(body.find("message")->as_string(),
            "the runner is busy saving every copy of this machine; try again in a minute");
  EXPECT_EQ(body.find("copy")->find("path")->as_string(), a.work);
  {
    std::lock_guard lock(mu);
    // Set before the test ends, because the thread's join would otherwise wait forever on a pass
    // that is still stopped.
    release = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace qvl::features::git
