// The tune routes of the built runner with a temporary HOME: consent,
// feedback, the dataset listing and the jobs, stored in the data folder
// "tune" of the second home root.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl::e2e {
namespace {

using base::Json;

// Walks the tune routes of one running server in a single ordered scenario, with this token handed
// both to the server and to each request. It starts from an empty state, adds feedback, grants
// consent, builds a dataset, runs a job to its end and withdraws the consent again. Later checks
// lean on earlier steps: the counts of feedback items and jobs also show that refused requests
// left no entry.
constexpr std::string_view kToken = "tune-door-token";

TEST(TuneDoor, ConsentFeedbackDatasetAndJobs) {
  testutil::TempDir home("tune-door");
  // Declared after the home, so the runner object is destroyed before the temporary folder it
  // works in.
  RunnerProcess runner(RunnerOptions{.home = home.path(), .token = std::string(kToken)});
  ASSERT_TRUE(runner.WaitHealthy());
  auto call = [&](std::string method, std::string path, std::string body = "") {
    return Call(runner, kToken, std::move(method), std::move(path), std::move(body));
  };
  const std::string data = home.path() + "/.qvl/tune";

  auto st = e2e::ParseJson(call("GET", "/tune"));
  EXPECT_TRUE(st["available"].as_bool());
  EXPECT_FALSE(st["consented"].as_bool());
  EXPECT_TRUE(st["dataset"].is_null());
  EXPECT_EQ(base::Marshal(st["trainers"]), R"(["stub","lora"])");

  // Sent before any consent is given, and still accepted with 200.
  auto fb = call("POST", "/tune/feedback", R"({"chatId":"c1","turn":2,"verdict":"down","correction":"shorter"})");
  ASSERT_EQ(fb.status, 200) << fb.body;
  // With neither a verdict nor a correction the entry is refused, so the listing below holds one
  // item, not two.
  EXPECT_EQ(e2e::ParseJson(call("POST", "/tune/feedback", R"({"chatId":"c1","turn":3})"))["message"].as_string(),
            "give a verdict or a correction");
  EXPECT_EQ(e2e::ParseJson(call("GET", "/tune/feedback?chatId=c1"))["items"].size(), 1u);
  EXPECT_TRUE(base::Exists(data + "/feedback.jsonl"));

  auto on = call("PUT", "/tune/consent", R"({"projects":{"p1":true}})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(e2e::ParseJson(call("GET", "/tune/consent"))["projects"]["p1"].as_bool());
  EXPECT_TRUE(e2e::ParseJson(call("GET", "/tune"))["consented"].as_bool());
  // A limit that is not a number gives the ordinary empty listing here rather than an error.
  EXPECT_EQ(call("GET", "/tune/dataset?limit=abc").body, R"({"examples":[],"total":0})"
                                                         "\n");
  EXPECT_EQ(call("GET", "/tune/jobs").body, R"({"jobs":[]})"
                                            "\n");
  auto missing = call("GET", "/tune/jobs/job.1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(e2e::ParseJson(missing)["error"].as_string(), "not_found");
  // No chats are stored under this HOME: the build counts nothing and a
  // job has nothing to learn from.
  auto built = call("POST", "/tune/dataset/build");
  ASSERT_EQ(built.status, 200) << built.body;
  EXPECT_EQ(e2e::ParseJson(built)["summary"]["examples"].as_int(), 0);
  // The summary is written even for zero examples, which gives the withdrawal at the end a file to
  // remove.
  EXPECT_TRUE(base::Exists(data + "/dataset.summary.json"));
  // The status route lists "lora" among the trainers, yet asking for it here is refused, so being
  // listed does not mean being available.
  EXPECT_EQ(e2e::ParseJson(call("POST", "/tune/jobs", R"({"trainer":"lora"})"))["error"].as_string(),
            "trainer_unavailable");
  auto started = call("POST", "/tune/jobs", "{}");
  // 202 means the job was taken on but need not be finished, hence the polling below.
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = e2e::ParseJson(started)["id"].as_string();
  Json job;
  // At most 100 polls with 50 ms between them, about 5 seconds plus the requests. A job still
  // running after that fails the state check below instead of hanging the test.
  for (int i = 0; i < 100; ++i) {
    job = e2e::ParseJson(call("GET", "/tune/jobs/" + id));
    if (job["state"].as_string() != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(job["state"].as_string(), "failed");
  EXPECT_EQ(job["error"].as_string(), "nothing to learn from yet: no example has a label");
  EXPECT_EQ(e2e::ParseJson(call("GET", "/tune/jobs"))["jobs"].size(), 1u);
  // Withdrawing the consent takes the dataset away.
  ASSERT_EQ(call("PUT", "/tune/consent", R"({"projects":{"p1":false}})").status, 200);
  EXPECT_FALSE(base::Exists(data + "/dataset.summary.json"));
  EXPECT_EQ(call("DELETE", "/tune").status, 405);
}

}  // namespace
}  // namespace qvl::e2e
