// The routing contract of the built qvl-runner read from a file named by
// QVL_ROUTING_CONTRACT: a good one is what the model ladder's route
// serves; a broken or unreadable one lets the runner start, and its first
// use stops the runner, saying why.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

constexpr const char* kToken = "routing-contract-token";

// Both tests use this request as the first use of the contract; its bearer token must match the
// one given to the runner in `options`.
net::ClientRequest ladder(const e2e::RunnerProcess& r) {
  net::ClientRequest req;
  req.url = r.Base() + "/machine/model-ladder";
  req.header.Set("Authorization", std::string("Bearer ") + kToken);
  req.timeout = std::chrono::seconds(30);
  return req;
}

// stderr is piped because the broken cases read the reason for the stop from it.
e2e::RunnerOptions options(const testutil::TempDir& home, const std::string& contract) {
  return e2e::RunnerOptions{.home = home.path(),
                            .token = kToken,
                            .env = {"QVL_ROUTING_CONTRACT=" + contract, "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0"},
                            .pipe_stderr = true};
}

TEST(RoutingContract, AGoodFileIsTheLadder) {
  testutil::TempDir home("routing-good-");
  const std::string path = home.sub("routing.json");
  // Each default order names all three steps, which the ladder requires; the unrelated `harness`
  // object must not get in the way.
  ASSERT_TRUE(base::WriteFileAtomic(
      path, R"({"version":1,"harness":{"anything":true},"ladder":{"steps":["local","personal","corporate"],)"
            R"("defaultOrder":{"work":["local","corporate","personal"],"personal":["local","personal","corporate"]}}})"));
  e2e::RunnerProcess runner(options(home, path));
  ASSERT_TRUE(runner.WaitHealthy());
  auto resp = net::Client().Do(Context::Background(), ladder(runner));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200) << resp->body;
  auto doc = base::Unmarshal(resp->body);
  ASSERT_TRUE(doc) << resp->body;
  EXPECT_NE(resp->body.find("\"local\""), std::string::npos) << resp->body;
}

TEST(RoutingContract, ABrokenOrMissingFileStopsTheRunnerAtItsFirstUse) {
  struct Case {
    const char* name;
    std::string doc;  // empty: no file at all
    std::string said;
  };
  // In the first case `work` lists two of the three steps while `personal` lists all three, so one
  // short order is enough for a refusal.
  const std::vector<Case> cases = {
      {"orders shorter than the steps",
       R"({"ladder":{"steps":["corporate","personal","local"],"defaultOrder":{"work":["corporate","personal"],)"
       R"("personal":["personal","corporate","local"]}}})",
       ": the ladder needs its steps and both default orders over all of them"},
      {"not JSON", "{", " does not parse: "},
      {"missing", "", ": no such file or directory"},
  };
  for (const auto& c : cases) {
    testutil::TempDir home("routing-broken-");
    const std::string path = home.sub("routing.json");
    // With an empty `doc` nothing is written, and the runner is given a path that does not exist.
    if (!c.doc.empty()) ASSERT_TRUE(base::WriteFileAtomic(path, c.doc));
    e2e::RunnerProcess runner(options(home, path));
    // The runner must become healthy even now, which shows that a bad contract does not stop the
    // start.
    ASSERT_TRUE(runner.WaitHealthy()) << c.name;
    auto resp = net::Client().Do(Context::Background(), ladder(runner));
    // A dropped connection and any status other than 200 both pass, as the runner may end before
    // it answers.
    EXPECT_FALSE(resp && resp->status == 200) << c.name << ": the runner answered with a broken contract";
    // Nothing in the test stops the runner, so it has to end by itself after the request.
    auto ended = runner.child().Wait();
    ASSERT_TRUE(ended) << c.name;
    EXPECT_TRUE(ended->term_signal == SIGABRT || ended->exit_code != 0) << c.name;
    const std::string log = runner.DrainStderr();
    const size_t fatal = log.find("fatal: routing contract: ");
    ASSERT_NE(fatal, std::string::npos) << c.name << "\n" << log;
    // The search starts at the fatal line, so a mention of the path earlier in the log does not
    // count.
    EXPECT_NE(log.find(path, fatal), std::string::npos) << c.name << "\n" << log;
    EXPECT_NE(log.find(c.said), std::string::npos) << c.name << "\n" << log;
  }
}

}  // namespace
}  // namespace qvl
