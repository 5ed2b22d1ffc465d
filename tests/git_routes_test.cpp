// The git routes of the built runner, on a real repository in a workspace:
// the status with its entity tag, the event stream, the guard's 405 and the
// review routes before any review.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

struct GitRunner : e2e::WorkspacesRunner {
  std::string repo = home.sub("ws/w1");

  GitRunner() : WorkspacesRunner("git-e2e-") {
    e2e::CommitFirst(repo, {{"a.txt", "one\n"}});
    Start();
  }

  net::ClientResponse Do(const std::string& method, const std::string& path, const e2e::Fields& headers = {}) {
    return Call(method, path, "", 10s, headers);
  }
};

TEST(GitRoutes, StatusTwiceGives304) {
  GitRunner g;
  auto first = g.Do("GET", "/workspaces/w1/git/status");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(base::Contains(first.body, "\"branch\":\"main\""));
  const std::string etag = first.header.Get("ETag");
  ASSERT_FALSE(etag.empty());
  auto second = g.Do("GET", "/workspaces/w1/git/status", {{"If-None-Match", etag}});
  EXPECT_EQ(second.status, 304);
  EXPECT_TRUE(second.body.empty());

  EXPECT_EQ(g.Do("PUT", "/workspaces/w1/git/status").status, 405);
  EXPECT_EQ(g.Do("GET", "/workspaces/nope/git/status").status, 404);
  auto review = g.Do("POST", "/workspaces/w1/git/review");
  EXPECT_EQ(review.status, 400);
  EXPECT_TRUE(base::Contains(review.body, "invalid JSON body")) << review.body;
  EXPECT_EQ(g.Do("GET", "/workspaces/w1/git/review").body, "{\"reviews\":[]}\n");
  EXPECT_EQ(g.Do("GET", "/workspaces/w1/git/review/r1").status, 404);
}

TEST(GitRoutes, TokenRoutesAnswerOnlyCallsMadeOnThisMachine) {
  GitRunner g;
  // Without a remote the sign-in is refused; from the relay, not even read.
  auto local = g.Do("POST", "/workspaces/w1/git/auth");
  EXPECT_EQ(local.status, 400) << local.body;
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/git/access"}, {"POST", "/workspaces/w1/git/auth"}, {"POST", "/workspaces/w1/git/account/export"}}) {
    auto relayed = g.Do(method, path, {{"X-Quorvel-Via", "relay"}});
    EXPECT_EQ(relayed.status, 403) << path << " " << relayed.body;
    EXPECT_TRUE(base::Contains(relayed.body, "\"relay_door_closed\"")) << relayed.body;
  }
  // The access answer of the built runner, with its account store.
  net::ClientRequest req;
  req.method = "POST";
  req.url = g.runner->Base() + "/git/access";
  req.timeout = 10s;
  req.header.Set("Authorization", "Bearer t");
  req.body = R"({"gitUrl":"https://gitlab.invalid/o/r"})";
  auto r = net::Client().Do(Context::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(base::Contains(r->body, "\"state\":\"needs_token\"")) << r->body;
  // Pull requests of a repository without a remote.
  auto pulls = g.Do("GET", "/workspaces/w1/git/pulls");
  EXPECT_EQ(pulls.status, 409) << pulls.body;
  EXPECT_TRUE(base::Contains(pulls.body, "this repository has no remote")) << pulls.body;
}

TEST(GitRoutes, EventStreamOpensAndReportsAChange) {
  GitRunner g;
  std::mutex mu;
  std::string got;
  std::atomic<bool> done{false};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread reader([&, ctx = ctx] {
    net::ClientRequest req;
    req.url = g.runner->Base() + "/workspaces/w1/git/events";
    req.header.Set("Authorization", "Bearer t");
    // A limit of its own: a stream that the cancel below does not end fails
    // the check after it instead of holding the test for ever.
    req.timeout = 60s;
    req.on_body = [&](std::string_view chunk) {
      std::lock_guard lock(mu);
      got.append(chunk);
      return true;
    };
    (void)net::Client().Do(ctx, req);
    done = true;
  });
  auto wait_for = [&](std::string_view want, base::Duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu);
        if (got.find(want) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_for("retry: 3000\n: ready\n\n", 5s)) << got;
  ASSERT_TRUE(base::WriteFileAtomic(g.repo + "/b.txt", "two\n", 0644));
  e2e::Git(g.repo, {"add", "b.txt"});
  EXPECT_TRUE(wait_for("data: {\"type\":\"index\",\"rev\":\"h:", 1s)) << got;
  cancel();
  EXPECT_TRUE(testutil::Eventually([&] { return done.load(); }, 10s)) << "the stream went on after it was cancelled";
  reader.join();
}

}  // namespace
}  // namespace qvl
