// What the forge tests that start the built runner share: the settings
// that name a loopback forge to the runner as GitHub, and the runner over a
// home with one working copy, whose answers and log are read for the
// forge's token.
#pragma once

#include <csignal>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/forge/forge/json_forge_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl::e2e {

// The runner's settings that name `forge`, under the authority `ca`, as
// GitHub (its host, its REST API below /api, its web pages), then `more`.
inline std::vector<std::string> GitHubAt(const forge::testing::TestCA& ca, const forge::testing::JsonForge& forge,
                                         std::vector<std::string> more = {}) {
  std::vector<std::string> env = {"QUORVEL_FORGE_CA_FILE=" + ca.ca, "QUORVEL_GITHUB_HOST=" + forge.host(),
                                  "QUORVEL_GITHUB_API_URL=" + forge.base() + "/api",
                                  "QUORVEL_GITHUB_WEB_URL=" + forge.base()};
  for (auto& e : more) env.push_back(std::move(e));
  return env;
}

// A temporary HOME (its folder named by `prefix`) and the built runner over
// it, or over its sub-folder `home_name` when one is given: the working copy
// w1, a fresh repository, in the workspaces folder ws, the variables `env`,
// the token "t", and its standard error piped for the log. No answer may
// hold `secret`, the token the forge was given.
struct ForgeRunner {
  ForgeRunner(std::string_view prefix, std::string_view secret, std::chrono::seconds timeout,
              std::vector<std::string> env, const std::string& home_name = "")
      : home(prefix), secret_(secret), timeout_(timeout) {
    const std::string h = home_name.empty() ? home.path() : home.sub(home_name);
    EXPECT_TRUE(base::MkdirAll(h + "/ws/w1", 0755));
    Git(h + "/ws/w1", {"init", "-q", "-b", "main"});
    env.push_back("WORKSPACES_DIR=" + h + "/ws");
    runner = std::make_unique<RunnerProcess>(
        RunnerOptions{.home = h, .token = "t", .env = std::move(env), .pipe_stderr = true});
    EXPECT_TRUE(runner->WaitHealthy());
  }
  // One request with the runner's token; the test fails when the answer
  // holds the forge's token.
  net::ClientResponse Do(const std::string& method, const std::string& path, std::string body = "") {
    auto r = Call(*runner, "t", method, path, std::move(body), timeout_);
    EXPECT_FALSE(base::Contains(r.body, secret_)) << path;
    return r;
  }
  // Ends the runner with SIGTERM: all it wrote to standard error.
  std::string stopAndLog() {
    (void)runner->child().Signal(SIGTERM);
    return runner->DrainStderr();
  }

  testutil::TempDir home;
  std::unique_ptr<RunnerProcess> runner;

 private:
  std::string secret_;
  std::chrono::seconds timeout_;
};

}  // namespace qvl::e2e
