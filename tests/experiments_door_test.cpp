// The experiments routes of the built runner with a temporary HOME: an
// experiment made as a git workspace, run with a stand-in Bun (a shell
// script in ~/.bun/bin that hands the entry to node) after the person
// allowed it in the approvals book, previewed through the runner, and
// stopped with the runner.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "features/experiments/runner/test_support.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl::e2e {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "experiments-door-token";

using features::experiments::testing::kStandInBun;

constexpr std::string_view kApp = R"(const http = require('http');
http.createServer((req, res) => {
  res.writeHead(200, {'Content-Type': 'text/plain'});
  res.end('app saw ' + req.method + ' ' + req.url);
}).listen(Number(process.env.PORT), '127.0.0.1', () => console.log('listening on ' + process.env.PORT));
)";

TEST(ExperimentsDoor, MakeRunPreviewAndStopWithTheRunner) {
  testutil::TempDir home("experiments-door");
  const std::string root = home.path() + "/Quorvel/experiments";
  auto runner = std::make_unique<RunnerProcess>(RunnerOptions{.home = home.path(), .token = std::string(kToken)});
  ASSERT_TRUE(runner->WaitHealthy());
  auto call = [&](std::string method, std::string path, std::string body = "") {
    return Call(*runner, kToken, std::move(method), std::move(path), std::move(body));
  };

  // No Bun on the machine, and none that this build may fetch unchecked.
  auto status = e2e::ParseJson(call("GET", "/experiments"));
  EXPECT_EQ(status["root"].as_string(), root);
  EXPECT_EQ(status["templates"].size(), 3u);
  EXPECT_FALSE(status["bun"].as_bool());
  EXPECT_FALSE(status["bunInstallable"].as_bool());
  auto install = call("POST", "/experiments/bun");
  EXPECT_EQ(install.status, 501);
  EXPECT_EQ(e2e::ParseJson(install)["error"].as_string(), "bun_unsupported");

  // Making an experiment: a git repository with one commit, a workspace.
  auto made = call("POST", "/experiments", R"({"name":"Web Demo","template":"web-app"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const Json exp = e2e::ParseJson(made);
  const std::string id = exp["id"].as_string();
  EXPECT_EQ(exp["name"].as_string(), "web-demo");
  EXPECT_EQ(exp["path"].as_string(), root + "/web-demo");
  EXPECT_EQ(exp["entry"].as_string(), "src/server.ts");
  EXPECT_EQ(exp["files"].size(), 8u);
  EXPECT_EQ(Git(root + "/web-demo", {"log", "--format=%s"}), "first commit");
  auto again = call("POST", "/experiments", R"({"name":"web-demo","template":"empty"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(e2e::ParseJson(again)["error"].as_string(), "folder_exists");
  EXPECT_EQ(e2e::ParseJson(call("POST", "/experiments", R"({"name":"-x"})"))["error"].as_string(), "bad_name");

  auto files = e2e::ParseJson(call("GET", "/experiments/" + id + "/files"));
  EXPECT_EQ(base::Marshal(files["files"]),
            R"([".gitignore","README.md","package.json","public/app.js","public/index.html","public/style.css",)"
            R"("src/server.ts","tsconfig.json"])");
  auto missing = call("GET", "/experiments/no-such/files");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(e2e::ParseJson(missing)["message"].as_string(), "workspace not found");

  auto no_bun = call("POST", "/experiments/" + id + "/run");
  EXPECT_EQ(no_bun.status, 424);
  EXPECT_EQ(e2e::ParseJson(no_bun)["error"].as_string(), "bun_unsupported");

  // The person's own Bun is found and wins.
  ASSERT_TRUE(base::MkdirAll(home.path() + "/.bun/bin"));
  ASSERT_TRUE(base::WriteFileAtomic(home.path() + "/.bun/bin/bun", kStandInBun, 0755));
  ASSERT_TRUE(base::Chmod(home.path() + "/.bun/bin/bun", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/web-demo/src/server.ts", kApp));
  // With a dependency the run installs first, which sends: the person is
  // asked.
  const std::string pkg =
      R"({"module":"src/server.ts","dependencies":{"left-pad":"1.3.0"},"quorvel":{"preview":true}})";
  ASSERT_TRUE(base::WriteFileAtomic(root + "/web-demo/package.json", pkg));
  ASSERT_TRUE(base::MkdirAll(root + "/web-demo/node_modules"));
  EXPECT_TRUE(e2e::ParseJson(call("GET", "/experiments"))["bun"].as_bool());
  EXPECT_EQ(e2e::ParseJson(call("POST", "/experiments/bun"))["state"].as_string(), "ready");

  // Running asks first; allowed once, it runs.
  auto asked = call("POST", "/experiments/" + id + "/run", R"({"session":"s1"})");
  ASSERT_EQ(asked.status, 202) << asked.body;
  const std::string ask_id = e2e::ParseJson(asked)["ask"]["id"].as_string();
  ASSERT_FALSE(ask_id.empty()) << asked.body;
  EXPECT_EQ(call("POST", "/approvals/effects/answer", R"({"id":")" + ask_id + R"(","answer":"once"})").status, 200);
  auto started = call("POST", "/experiments/" + id + "/run", R"({"session":"s1"})");
  ASSERT_EQ(started.status, 201) << started.body;
  const Json run = e2e::ParseJson(started);
  EXPECT_EQ(run["state"].as_string(), "started");
  EXPECT_TRUE(run["web"].as_bool());
  EXPECT_TRUE(run["install"].as_bool());
  EXPECT_EQ(run["run"]["name"].as_string(), "experiment: web-demo");

  net::ClientResponse page;
  for (int i = 0; i < 150; ++i) {
    page = call("GET", "/experiments/" + id + "/preview?path=/api/visits%3Fx%3D1");
    if (page.status != 503) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body, "app saw GET /api/visits?x=1");
  EXPECT_EQ(page.header.Get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(call("GET", "/experiments/" + id + "/preview?path=//evil").status, 400);
  EXPECT_EQ(call("POST", "/experiments/" + id + "/keep").status, 204);
  auto out = e2e::ParseJson(call("GET", "/experiments/" + id + "/output"));
  EXPECT_EQ(out["status"].as_string(), "running");
  ASSERT_EQ(out["lines"].size(), 3u) << base::Marshal(out);
  EXPECT_EQ(out["lines"][1].as_string(), "quorvel: dependencies ready");
  const std::string line = out["lines"][2].as_string();
  ASSERT_TRUE(base::HasPrefix(line, "listening on ")) << line;
  const std::string app = "http://127.0.0.1:" + line.substr(std::string("listening on ").size()) + "/";

  // The install left its mark, so the next run would not install again.
  std::string marker;
  for (int i = 0; i < 50 && marker.empty(); ++i) {
    if (auto m = base::ReadFile(root + "/web-demo/node_modules/.quorvel-installed")) marker = *m;
    if (marker.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(marker, base::Sha256Hex(pkg) + "\n");

  // The app lives no longer than the runner.
  runner.reset();
  net::ClientRequest req;
  req.url = app;
  req.timeout = 2s;
  bool down = false;
  for (int i = 0; i < 50 && !down; ++i) {
    down = !net::Client().Do(Context::Background(), req);
    if (!down) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(down) << "the web run outlived the runner";
}

}  // namespace
}  // namespace qvl::e2e
