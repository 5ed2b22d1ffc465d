// The long-run step kinds that reach outside the machine, through the built
// qvl-runner: ci steps against a loopback forge speaking GitHub's check
// runs (its REST base given by the runner's setting), and a generate step
// answered by a loopback control plane's completion door, asked again after
// the runner restarted in the middle of the answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testutil::Eventually;

constexpr const char* kToken = "run-steps-e2e-token";

// An answer that isn't JSON comes back as a JSON string holding the raw body, so a plain-text
// error still shows in the assertions. The HTTP status is dropped here; a test that needs it calls
// e2e::Call itself.
Json call(const e2e::RunnerProcess& r, std::string method, std::string path, std::string body = "") {
  auto resp = e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body), 60s);
  return base::Unmarshal(resp.body).value_or(Json(resp.body));
}

Json waitStatus(const e2e::RunnerProcess& r, const std::string& id, std::string_view want) {
  return e2e::WaitRunStatus(r, kToken, id, want);
}

// A forge and a control plane on one loopback server.
struct Outside {
  // Guards looks and completions, which the route handlers change while the test reads them.
  std::mutex mu;
  std::map<std::string, int> looks;  // check-run asks by ref
  int completions = 0;
  // Declared before host, so it is destroyed after it: members go in reverse order, and a handler
  // still waiting needs the latch alive.
  net::testing::Latch release;
  e2e::LoopbackHost host;

  Outside() {
    (void)host.mux().Handle("GET /repos/acme/app/commits/{ref}/check-runs",
                            [this](net::ResponseWriter& w, net::Request& r) {
                              const std::string ref = r.PathValue("ref");
                              int n = 0;
                              {
                                std::lock_guard l(mu);
                                n = ++looks[ref];
                              }
                              // Completes the "status" field of the lint check and adds its
                              // conclusion. The ref "red" has failed from the first look. Any
                              // other ref depends on its own count: with "green", n = 1 gives
                              // in_progress with a null conclusion, and n = 2 or more gives
                              // success.
                              const char* second = ref == "red" ? R"("completed","conclusion":"failure")"
                                                   : n == 1     ? R"("in_progress","conclusion":null)"
                                                                : R"("completed","conclusion":"success")";
                              (void)w.Write(fmt::format(
                                  R"({{"total_count":2,"check_runs":[{{"name":"build","status":"completed",)"
                                  R"("conclusion":"success"}},{{"name":"lint","status":{}}}]}})",
                                  second));
                            });
    (void)host.mux().Handle("POST /api/llm/complete", [this](net::ResponseWriter& w, net::Request&) {
      int n = 0;
      {
        // The lock ends with this block, before the wait below. If it were held during the wait,
        // asked() would block and the test could not see that the first question had arrived.
        std::lock_guard l(mu);
        n = ++completions;
      }
      // The first question is held until the test lets go of it: the
      // runner is restarted meanwhile.
      if (n == 1) (void)release.Wait(90s);
      (void)w.Write(R"({"content":[{"type":"text","text":"a short poem"}]})");
    });
    // Started only once both routes are in place, so no request can find one missing.
    host.Start();
  }
  // The destructor body runs before the members are destroyed, so a held completion is let go
  // before host is torn down, even when a failed ASSERT leaves the test early.
  ~Outside() { letGo(); }
  void letGo() { release.Set(); }
  int asked() {
    std::lock_guard l(mu);
    return completions;
  }
};

// The forge and the control plane share one address and are told apart by path alone. Calling this
// twice with the same home and out gives a restarted runner the same home directory and the same
// server.
e2e::RunnerOptions options(const testutil::TempDir& home, const Outside& out) {
  return e2e::RunnerOptions{.home = home.path(),
                            .token = kToken,
                            .env = {"QUORVEL_GITHUB_API_URL=" + out.host.url(), "QUORVEL_CONTROL_URL=" + out.host.url(),
                                    "QUORVEL_M2M_TOKEN=m2m-steps", "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0"}};
}

TEST(RunSteps, CIStepsGoWaitingThenGreenOrRed) {
  // Declared before the runner so that it outlives it: the runner is destroyed first and never
  // loses its server while still polling.
  Outside out;
  testutil::TempDir home("run-steps-ci-");
  e2e::RunnerProcess runner(options(home, out));
  ASSERT_TRUE(runner.WaitHealthy());
  auto ci = [&](const std::string& ref) {
    Json spec{{"title", "CI " + ref},
              {"steps", Json::array({Json{{"id", "checks"},
                                          {"use", "ci"},
                                          {"args", Json{{"repo", "acme/app"}, {"ref", ref}, {"every", 0.3}}}}})}};
    return call(runner, "POST", "/companion/runs", base::Marshal(spec))["id"].as_string();
  };
  const std::string green = ci("green");
  const std::string red = ci("red");
  Json ok = waitStatus(runner, green, "ok");
  // The 2 counts build and lint, the two check runs the forge lists.
  EXPECT_EQ(ok["steps"][0]["out"], (Json{{"ref", "green"}, {"checks", 2}})) << base::Marshal(ok);
  Json bad = waitStatus(runner, red, "failed");
  EXPECT_EQ(bad["steps"][0]["reason"], Json("CI is red: lint (failure)")) << base::Marshal(bad);
  // The runner is still alive here, so the map is read under the lock its handlers use.
  std::lock_guard l(out.mu);
  EXPECT_GE(out.looks["green"], 2) << "the first look saw one check still running";
  EXPECT_EQ(out.looks["red"], 1) << "a red check fails the run at once";
}

// The first completion is never let go while the test body runs, so the text can only come from
// the second question, asked by the restarted runner.
TEST(RunSteps, AGenerateStepIsAskedAgainAfterARestartMidAnswer) {
  Outside out;
  testutil::TempDir home("run-steps-gen-");
  std::string id;
  {
    e2e::RunnerProcess runner(options(home, out));
    ASSERT_TRUE(runner.WaitHealthy());
    Json spec{{"title", "Poem"},
              {"steps", Json::array({Json{{"id", "write"},
                                          {"use", "generate"},
                                          {"args", Json{{"prompt", "a short poem"}, {"route", "Cloud"}, {"every", 0.3}}}}})}};
    id = call(runner, "POST", "/companion/runs", base::Marshal(spec))["id"].as_string();
    ASSERT_FALSE(id.empty());
    // Waiting for the count to reach 1 proves the question is already with the server. A signal
    // sent earlier could stop the runner before it asked, and the step would then end with one ask
    // instead of two.
    ASSERT_TRUE(Eventually([&] { return out.asked() == 1; }, 30s));
    ASSERT_TRUE(runner.child().Signal(SIGTERM));
    auto st = runner.child().Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->exit_code, 0);
  }
  e2e::RunnerProcess again(options(home, out));
  ASSERT_TRUE(again.WaitHealthy());
  Json done = waitStatus(again, id, "ok");
  const Json& o = done["steps"][0]["out"];
  EXPECT_EQ(o["text"], Json("a short poem")) << base::Marshal(done);
  // The spec said "Cloud"; the step's output gives the route in lower case.
  EXPECT_EQ(o["route"], Json("cloud"));
  EXPECT_EQ(o["asks"], Json(2)) << "asked again in the same attempt after the restart";
  auto kept = base::ReadFile(o["file"].as_string());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "a short poem");
  // The server's own count agrees with the step's "asks": one question before the restart and one
  // after.
  EXPECT_EQ(out.asked(), 2);
}

TEST(RunSteps, AllSixStepKindsAreAcceptedAndAPrinterWithoutItsCodeFails) {
  Outside out;
  testutil::TempDir home("run-steps-kinds-");
  e2e::RunnerProcess runner(options(home, out));
  ASSERT_TRUE(runner.WaitHealthy());
  // The steps carry no args, yet each POST must answer 201. Only acceptance is checked; how these
  // runs end is not awaited.
  for (std::string_view use : {"sleep", "poll", "shell", "ci", "printer", "generate"}) {
    Json spec{{"title", "Kind"}, {"steps", Json::array({Json{{"id", "a"}, {"use", use}}})}};
    auto resp = e2e::Call(runner, kToken, "POST", "/companion/runs", base::Marshal(spec), 60s);
    EXPECT_EQ(resp.status, 201) << use << ": " << resp.body;
  }
  Json spec{{"title", "Print"},
            {"steps", Json::array({Json{{"id", "p"},
                                        {"use", "printer"},
                                        {"args", Json{{"host", "127.0.0.1"}, {"serial", "S1"}, {"port", "1"}}}}})}};
  const std::string id = call(runner, "POST", "/companion/runs", base::Marshal(spec))["id"].as_string();
  Json failed = waitStatus(runner, id, "failed");
  // The reason names the missing code, not a failed connection to port 1, so the step must give up
  // over the code first.
  EXPECT_EQ(failed["steps"][0]["reason"], Json("no access code in BAMBU_ACCESS_CODE on this machine"))
      << base::Marshal(failed);
}

}  // namespace
}  // namespace qvl
