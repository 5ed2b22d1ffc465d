#include "runner/internal/mcp/mcptools/run_tools.hpp"

#include <gtest/gtest.h>

#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using mcplocal::Answer;
using namespace mcplocal::testing;

std::vector<mcplocal::Tool> toolsFor(const FakeRunner& fake) {
  return RunTools(runsclient::Remote(runnerdoor::Door{.Base = fake.Base(), .Token = "tok", .HTTP = std::nullopt}));
}

std::string run(std::string id, std::string status, std::string headline) {
  return R"({"id":")" + id + R"(","status":")" + status + R"(","headline":")" + headline + R"("})";
}

TEST(RunTools, StartReadsTheSpecStrictly) {
  FakeRunner fake;
  fake.On("POST /companion/runs", [](const Seen&) { return Reply{201, run("run-7", "running", "step 1 of 2: waiting for CI")}; });
  const auto tools = toolsFor(fake);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].Name, "run_start");
  EXPECT_EQ(tools[1].Name, "run_status");
  EXPECT_EQ(tools[2].Name, "run_list");

  Answer a = Call(tools[0], R"({"title":"ship","steps":[{"id":"w","use":"ci","colour":"red"}]})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, R"(run spec: json: unknown field "colour")");
  a = Call(tools[0], R"({"title":"ship","steps":[{"id":"w","use":"ci","estimateSec":"soon"}]})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "run spec: json: cannot unmarshal string into StepSpec.steps.estimateSec of type integer");
  EXPECT_TRUE(fake.Requests().empty());

  a = Call(tools[0], R"({"kind":"ci","title":"ship","steps":[{"id":"w","use":"ci","args":{"repo":"a/b"},"retry":{"max":2}}]})");
  EXPECT_FALSE(a.IsError) << a.Text;
  EXPECT_EQ(a.Text, "started run-7\nstep 1 of 2: waiting for CI\nRead it with run_status {\"id\": \"run-7\"}.");
  EXPECT_EQ(fake.Requests().back().body,
            R"({"kind":"ci","title":"ship","steps":[{"id":"w","use":"ci","args":{"repo":"a/b"},"retry":{"max":2}}]})");
  EXPECT_EQ(fake.Requests().back().authorization, "Bearer tok");

  fake.Answer("POST /companion/runs", 400, R"({"error":"bad_request","message":"step w: unknown use"})");
  a = Call(tools[0], R"({"title":"ship","steps":[{"id":"w","use":"x"}]})");
  EXPECT_TRUE(a.IsError);
  EXPECT_TRUE(base::Contains(a.Text, "step w: unknown use")) << a.Text;
}

TEST(RunTools, ListPagesAndFilters) {
  FakeRunner fake;
  fake.Answer("GET /companion/runs", 200,
              R"({"runs":[)" + run("run-9", "running", "a") + "," + run("run-8", "ok", "b") + "," +
                  run("run-7", "waiting", "c") + "," + run("run-6", "failed", "d") + "," + run("run-5", "running", "e") +
                  "," + run("run-4", "queued", "f") + R"(],"broken":["run-1.json","run-2.json"]})");
  const auto tools = toolsFor(fake);
  Answer a = Call(tools[2], R"({"limit":3,"active_only":true})");
  EXPECT_FALSE(a.IsError);
  EXPECT_EQ(a.Text, "run-9  running   a\nrun-7  waiting   c\nrun-5  running   e\n2 run file(s) on disk could not be read"
                    "\n\nrun_status with an id gives the steps and the ETA.");
  a = Call(tools[2], "{}");
  EXPECT_EQ(base::Split(a.Text, "\n").size(), 9u);

  fake.Answer("GET /companion/runs", 200, R"({"runs":[],"broken":["x"]})");
  EXPECT_EQ(Call(tools[2], "{}").Text,
            "1 run file(s) on disk could not be read\n\nrun_status with an id gives the steps and the ETA.");
  fake.Answer("GET /companion/runs", 200, R"({"runs":[]})");
  EXPECT_EQ(Call(tools[2], "{}").Text, "no long runs on this machine");
}

TEST(RunTools, Status) {
  FakeRunner fake;
  fake.Answer("GET /companion/runs/run-3", 200,
              R"({"id":"run-3","kind":"ci","title":"ship","status":"running","cursor":1,"headline":"waiting for CI",
                  "forecast":{"remainingSec":90,"known":true,"finish":"2026-12-17T10:05:00Z"},
                  "steps":[{"id":"b","use":"shell","status":"ok","startedAt":"2026-12-17T10:00:00Z","endedAt":"2026-12-17T10:01:30Z","out":{"exit":0}},
                           {"id":"w","title":"CI","use":"ci","status":"waiting","note":"3 checks left","progress":0.425}]})");
  const auto tools = toolsFor(fake);
  Answer a = Call(tools[1], R"({"id":" "})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "which run? run_list or `qvl runs` gives the ids");
  a = Call(tools[1], R"({"id":"run-3"})");
  EXPECT_FALSE(a.IsError) << a.Text;
  EXPECT_EQ(a.Text, "run run-3: ship (ci)\nstatus: running\nnow: waiting for CI\n"
                    "eta: about 1m30s left, finishes around 10:05 UTC\nsteps:\n"
                    "  1. «b» shell [ok] 1m30s\n     out: {\"exit\":0}\n"
                    "> 2. «CI» ci [waiting] 42%: 3 checks left");
  a = Call(tools[1], R"({"id":"run-404"})");
  EXPECT_TRUE(a.IsError);
}

// A shell step's output is what the command printed: a token it echoed and
// the colours of its log reach the agent masked and made visible.
TEST(RunTools, CommandOutputIsShownMaskedAndVisible) {
  FakeRunner fake;
  fake.Answer("GET /companion/runs/run-5", 200,
              R"({"id":"run-5","title":"deploy","status":"failed","headline":"\u001b[2Jdeploy failed",
                  "steps":[{"id":"env","use":"shell","status":"ok","out":{"tail":"GITHUB_TOKEN=ghp_0123456789abcdefABCDEF0123456789abcd"}},
                           {"id":"push","use":"shell","status":"failed","reason":"exit 1: \u001b[31mAuthorization: Bearer sk-ant-0123456789abcdefghij\u001b[0m"}]})");
  fake.Answer("GET /companion/runs", 200, R"({"runs":[{"id":"run-5","status":"failed","headline":"\u001b]0;owned\u0007deploy"}]})");
  const auto tools = toolsFor(fake);
  for (const Answer& a : {Call(tools[1], R"({"id":"run-5"})"), Call(tools[2], "{}")}) {
    EXPECT_FALSE(a.IsError) << a.Text;
    EXPECT_FALSE(base::Contains(a.Text, "\x1b")) << a.Text;
    EXPECT_FALSE(base::Contains(a.Text, "\x07")) << a.Text;
    EXPECT_FALSE(base::Contains(a.Text, "0123456789abcdef")) << a.Text;
  }
  const std::string status = Call(tools[1], R"({"id":"run-5"})").Text;
  EXPECT_TRUE(base::Contains(status, "GITHUB_TOKEN=«hidden»")) << status;
  EXPECT_TRUE(base::Contains(status, "exit 1: \\e[31m")) << status;
  EXPECT_TRUE(base::Contains(Call(tools[2], "{}").Text, "\\e]0;owned\\x07deploy"));
}

}  // namespace
}  // namespace qvl::mcptools
