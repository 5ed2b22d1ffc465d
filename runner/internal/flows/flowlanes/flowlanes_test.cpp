#include "runner/internal/flows/flowlanes/flowlanes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::flowlanes {
namespace {

using namespace std::chrono_literals;
using flowrun::In;
using flowrun::ValueMap;

constexpr auto kLimit = 60s;

// The shell's login files come from a temporary HOME and ENV, never the real ones.
class ShellHome : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::setenv("HOME", home_.path().c_str(), 1), 0);
    ASSERT_EQ(::setenv("ENV", home_.sub("env.sh").c_str(), 1), 0);
  }
  testutil::TempDir home_;
};

In shellIn(const std::string& dir, std::string run, std::vector<std::string> outs, std::string cwd = "") {
  In in;
  in.Step = "build";
  in.Body.Lane = "shell.local";
  in.Body.Run = std::move(run);
  in.Body.Cwd = std::move(cwd);
  in.Dir = dir;
  in.Outs = std::move(outs);
  return in;
}

using ShellLaneTest = ShellHome;

TEST_F(ShellLaneTest, KeepsBothStreamsAndTheExitCode) {
  testutil::TempDir dir;
  ShellLane lane;
  auto out = lane.Run(Context::Background(), shellIn(dir.path(), "echo out; echo err >&2; echo again; exit 3",
                                                     {"log", "copy"}));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->Failed);
  EXPECT_EQ(out->Reason, "command exited with code 3");
  EXPECT_EQ(out->Values.at("log"), base::Json("out\nerr\nagain\n"));
  EXPECT_EQ(out->Values.at("copy"), out->Values.at("log"));
  auto none = lane.Run(Context::Background(), shellIn(dir.path(), "true", {}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Failed);
  EXPECT_TRUE(none->Values.empty());
  auto empty = lane.Run(Context::Background(), shellIn(dir.path(), "  ", {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "step \"build\" on the shell.local lane has no command to run");
}

// A command that leaves a child in the background, holding the output,
// ends the step when it ends itself; what it left ends with it.
TEST_F(ShellLaneTest, OutputPastTheKeptPartIsSaidToBeCut) {
  testutil::TempDir dir;
  ShellLane lane;
  // 3 MiB of "x" and a last line: more than a step keeps.
  auto out = lane.Run(Context::Background(),
                      shellIn(dir.path(), "head -c 3145728 /dev/zero | tr '\\0' x; echo; echo LAST", {"log"}));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(out->Failed);
  const std::string log = out->Values.at("log").as_string();
  EXPECT_LT(log.size(), size_t{2} << 20);
  EXPECT_TRUE(log.starts_with(std::string(1000, 'x')));
  EXPECT_EQ(log.find("LAST"), std::string::npos);
  EXPECT_TRUE(log.ends_with("\n[output cut: the command wrote 3145734 bytes; the first 1048576 are kept]\n")) << log.substr(log.size() - 200);
  // Output that fits is kept as written, with no note.
  auto small = lane.Run(Context::Background(), shellIn(dir.path(), "echo fine", {"log"}));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Values.at("log"), base::Json("fine\n"));
}

TEST_F(ShellLaneTest, ABackgroundChildNeitherHoldsTheStepNorOutlivesIt) {
  testutil::TempDir dir;
  ShellLane lane;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto out = lane.Run(ctx, shellIn(dir.path(), "sleep 120 & echo $!", {"pid"}));
  const bool in_time = !ctx.Done();
  cancel();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(in_time) << "the step waited for the background child";
  EXPECT_FALSE(out->Failed) << out->Reason;
  auto pid = base::ParseInt(base::TrimSpace(out->Values.at("pid").as_string()), 10, 64);
  ASSERT_TRUE(pid);
  // The step has sent what it left SIGKILL, which the kernel delivers and
  // the process acts on a moment later, on another core: it must be gone
  // then, long before its two minutes.
  EXPECT_TRUE(testutil::Eventually([&] { return !proc::Running(static_cast<pid_t>(*pid)); }, 10s));
  if (proc::Running(static_cast<pid_t>(*pid))) (void)::kill(static_cast<pid_t>(*pid), SIGKILL);
}

TEST_F(ShellLaneTest, RunsInTheFolderTheBodyNames) {
  testutil::TempDir dir;
  testutil::TempDir other;
  ASSERT_TRUE(base::MkdirAll(dir.sub("sub")));
  ShellLane lane;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", dir.path()}, {"sub", dir.sub("sub")}, {other.path(), other.path()}};
  for (const auto& [cwd, want] : cases) {
    auto out = lane.Run(Context::Background(), shellIn(dir.path(), "pwd -P", {"where"}, cwd));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->Values.at("where"), base::Json(want + "\n")) << cwd;
  }
  auto missing = lane.Run(Context::Background(), shellIn(dir.path(), "pwd", {}, "nowhere"));
  EXPECT_FALSE(missing);
}

TEST_F(ShellLaneTest, RunnerCredentialsDoNotReachTheCommand) {
  testutil::TempDir dir;
  ASSERT_EQ(::setenv("TERMINAL_TOKEN", "runner-secret", 1), 0);
  ShellLane lane;
  auto out = lane.Run(Context::Background(), shellIn(dir.path(), "echo \"[${TERMINAL_TOKEN:-}]\"", {"seen"}));
  ::unsetenv("TERMINAL_TOKEN");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Values.at("seen"), base::Json("[]\n"));
}

// A flow of a shell step and a person's review, run for real with a
// journal file.
TEST_F(ShellLaneTest, ShellThenHumanRunEndsOkWithJournalLines) {
  testutil::TempDir dir;
  auto store = journal::Open(dir.sub("journal.jsonl"));
  ASSERT_TRUE(store) << store.error().Message();
  auto shared = std::make_shared<journal::Store>(*store);

  flowfile::Pair pair;
  pair.Name = "ship";
  auto flow = schema::Parse(R"({"name": "ship", "blocks": [
    {"name": "build", "kind": "compute", "blade": "effect", "capabilities": ["shell.exec"],
     "out": [{"name": "log", "type": "Log"}]},
    {"name": "review", "kind": "non-deterministic", "blade": "effect", "capabilities": ["human.review"],
     "in": [{"name": "log", "type": "Log", "required": true}], "out": [{"name": "verdict", "type": "string"}]}]})");
  ASSERT_TRUE(flow) << flow.error().Message();
  pair.Flow = *flow;
  pair.Run.Lanes.lanes = {lane::Offer{.id = "shell.local", .effects = {"shell.exec"}},
                          lane::Offer{.id = "human", .effects = {"human.review"}}};
  pair.Run.Bodies["build"] = flowfile::Body{.Lane = "shell.local", .Run = "printf built"};
  pair.Run.Bodies["review"] = flowfile::Body{.Lane = "human", .Ask = "ship it?"};
  ASSERT_TRUE(flowfile::Check(pair).empty()) << base::Join(flowfile::Check(pair), "; ");

  flowrun::Lanes lanes{{"shell.local", std::make_shared<ShellLane>()}, {"human", std::make_shared<HumanLane>()}};
  auto run = flowrun::Run::Start(pair, lanes, {.Dir = dir.path(), .Journal = shared});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ((*run)->Status(), flowrun::kAwaitingApproval);
  ASSERT_TRUE((*run)->Approve(Context::Background()));

  auto [deadline, stop] = WithTimeout(Context::Background(), base::Duration(kLimit));
  std::vector<flowrun::Event> seen;
  while ((*run)->Status() != flowrun::kWaiting) {
    auto [events, changed] = (*run)->Follow(static_cast<int64_t>(seen.size()));
    seen.insert(seen.end(), events.begin(), events.end());
    if ((*run)->Status() == flowrun::kWaiting) break;
    ASSERT_TRUE(changed.Wait(deadline)) << "the run never waited";
  }
  ASSERT_TRUE((*run)->Answer("review", {{"verdict", "ship"}}));
  ASSERT_TRUE((*run)->Done().Wait(deadline));
  stop();
  EXPECT_EQ((*run)->Status(), flowrun::kOK);
  auto [all, sig] = (*run)->Follow(0);
  std::vector<std::string> run_states;
  for (const auto& e : all) {
    if (run_states.empty() || run_states.back() != e.Status) run_states.push_back(e.Status);
  }
  EXPECT_EQ(run_states, (std::vector<std::string>{"awaiting_approval", "running", "waiting", "running", "ok"}));
  const auto steps = (*run)->Steps();
  EXPECT_EQ(steps[0].Values->at("log"), base::Json("built"));
  EXPECT_EQ(steps[1].Inputs->at("log"), base::Json("built"));
  EXPECT_EQ(steps[1].Values->at("verdict"), base::Json("ship"));
  EXPECT_EQ(steps[1].Ask, "ship it?");

  auto lines = shared->List({});
  ASSERT_TRUE(lines) << lines.error().Message();
  ASSERT_EQ(lines->size(), all.size());
  std::vector<std::string> bodies;
  for (const auto& ev : *lines) {
    EXPECT_EQ(ev.Source, "flow");
    EXPECT_EQ(ev.Kind, "run");
    EXPECT_EQ(ev.ID, (*run)->ID());
    bodies.push_back(ev.Body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "plan has 2 steps and awaits approval", "plan approved; execution started",
                        "step build started on lane shell.local", "step build: ok", "step review started on lane human",
                        "step review waits for a human answer", "human answer received for step review", ""}));
  EXPECT_EQ(lines->back().Title, "flow ship: ok, 2 steps");
}

TEST_F(ShellLaneTest, CancellingTheRunStopsTheCommand) {
  testutil::TempDir dir;
  flowfile::Pair pair;
  pair.Name = "slow";
  auto flow = schema::Parse(R"({"name": "slow", "blocks": [
    {"name": "wait", "kind": "compute", "blade": "effect", "capabilities": ["shell.exec"]}]})");
  ASSERT_TRUE(flow);
  pair.Flow = *flow;
  pair.Run.Lanes.lanes = {lane::Offer{.id = "shell.local", .effects = {"shell.exec"}}};
  pair.Run.Bodies["wait"] = flowfile::Body{.Lane = "shell.local", .Run = "echo $$ > pid; exec sleep 120"};
  auto run = flowrun::Run::Start(pair, {{"shell.local", std::make_shared<ShellLane>()}}, {.Dir = dir.path()});
  ASSERT_TRUE(run);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE((*run)->Approve(ctx));
  // Wait for the command to have started.
  int pid = 0;
  for (int i = 0; i < 6000 && pid == 0; ++i) {
    if (auto text = base::ReadFile(dir.sub("pid")); text && base::HasSuffix(*text, "\n")) {
      pid = std::stoi(*text);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_GT(pid, 0) << "the command never started";
  cancel();
  auto [deadline, stop] = WithTimeout(Context::Background(), base::Duration(kLimit));
  ASSERT_TRUE((*run)->Done().Wait(deadline));
  stop();
  EXPECT_EQ((*run)->Status(), flowrun::kCancelled);
  EXPECT_EQ((*run)->Steps()[0].Status, "cancelled");
  EXPECT_EQ((*run)->Steps()[0].Reason, "the run was cancelled");
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// An agent folder with one definition, and a sender that records its call.
struct AgentFixture {
  AgentFixture() { EXPECT_TRUE(base::WriteFileAtomic(dir.sub("fixer.yaml"), "prompt: |\n  Fix the bug.\n")); }
  testutil::TempDir dir;
  std::vector<AgentCall> calls;
  std::vector<std::string> tasks;
  Send sender(AgentReply reply) {
    return [this, reply](const Context&, const AgentCall& call) -> Result<AgentReply> {
      calls.push_back(call);
      return reply;
    };
  }
  Pack packer() {
    return [this](const Context&, const std::string&, const std::string& task) -> Result<std::string> {
      tasks.push_back(task);
      return std::string("  ctx text \n");
    };
  }
};

In agentIn(std::vector<std::string> outs) {
  In in;
  in.Step = "fix";
  in.Body.Lane = "agent.claude";
  in.Body.Agent = " fixer ";
  in.Dir = "/repo";
  in.Outs = std::move(outs);
  return in;
}

TEST(AgentLaneTest, ReplyKeepsOnlyDeclaredKeysAndFailuresAreNamed) {
  struct Case {
    std::string name;
    AgentReply reply;
    std::vector<std::string> outs;
    ValueMap want_values;
    bool want_failed;
    std::string want_reason;
  };
  const std::vector<Case> cases = {
      {"extra keys dropped", AgentReply{.Values = {{"patch", "p"}, {"note", "n"}, {"extra", 1}}}, {"patch", "note"},
       {{"note", "n"}, {"patch", "p"}}, false, ""},
      {"failed without a reason", AgentReply{.Values = {}, .Failed = true}, {"patch"}, {}, true,
       "agent \"fixer\": the run failed and the fleet did not say why"},
      {"two keys missing", AgentReply{.Values = {{"note", "n"}}}, {"patch", "note", "test"}, {{"note", "n"}}, true,
       "agent \"fixer\": reply without the declared key \"patch\", \"test\""},
  };
  for (const Case& c : cases) {
    AgentFixture fx;
    AgentLane lane(fx.dir.path(), fx.sender(c.reply), fx.packer());
    auto out = lane.Run(Context::Background(), agentIn(c.outs));
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(out->Values, c.want_values) << c.name;
    EXPECT_EQ(out->Failed, c.want_failed) << c.name;
    EXPECT_EQ(out->Reason, c.want_reason) << c.name;
    EXPECT_FALSE(out->Waiting);
    ASSERT_EQ(fx.calls.size(), 1u);
    EXPECT_EQ(fx.calls[0].Def.Name, "fixer");
    EXPECT_EQ(fx.calls[0].Outs, c.outs);
    EXPECT_EQ(fx.calls[0].Dir, "/repo");
    EXPECT_EQ(fx.tasks, (std::vector<std::string>{"fix"}));
  }
}

TEST(AgentLaneTest, InstructionParts) {
  agentdef::Def def{.Name = "fixer", .Prompt = "  Fix the bug.\n", .Model = {}, .Tools = {}, .ReadOnly = false,
                    .Isolation = {}, .Description = {}, .Rail = {}};
  In bare = agentIn({});
  EXPECT_EQ(Instruction(def, bare, ""),
            "Fix the bug.\n\nThis step declares no output ports. Reply with a short report of what you did.");
  In full = agentIn({"patch", "why \"it\""});
  full.Inputs = ValueMap{{"log", "x"}};
  EXPECT_EQ(Instruction(def, full, "ctx"),
            "Fix the bug.\n\nContext for this step, already gathered from the repository:\nctx\n\n"
            "Inputs by port (JSON):\n{\n  \"log\": \"x\"\n}\n\n"
            "Reply with ONLY a JSON object having exactly these keys: \"patch\", \"why \\\"it\\\"\". No prose, no code "
            "fences.");
  In task = agentIn({});
  task.Body.Ask = " tidy ";
  task.Body.Paths = {"a.go", "b.go"};
  EXPECT_EQ(PackTask(task), "tidy a.go b.go");
  EXPECT_EQ(PackTask(bare), "fix");
}

TEST(AgentLaneTest, SecretsNeverReachTheAgent) {
  // A shell step's output wired into an agent step, and a context pack that
  // quoted a file of the repository: both carry credentials.
  AgentFixture fx;
  const std::string token = "ghp_0123456789abcdefXYZ0123";
  AgentLane lane(fx.dir.path(), fx.sender(AgentReply{}),
                 [&](const Context&, const std::string&, const std::string&) -> Result<std::string> {
                   return "config.env:\nAPI_KEY=sk-ant-abcdefgh12345678\n";
                 });
  In in = agentIn({});
  in.Inputs = ValueMap{{"log", "pushing with " + token + " as the token"}};
  ASSERT_TRUE(lane.Run(Context::Background(), in));
  ASSERT_EQ(fx.calls.size(), 1u);
  const std::string& prompt = fx.calls[0].Prompt;
  EXPECT_EQ(prompt.find(token), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("sk-ant-abcdefgh12345678"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("pushing with \u00abhidden\u00bb as the token"), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.starts_with("Fix the bug.\n\n")) << "the rest of the instruction stays as written";
}

TEST(AgentLaneTest, ErrorsStopBeforeTheCall) {
  AgentFixture fx;
  In unnamed = agentIn({});
  unnamed.Body.Agent = " ";
  AgentLane lane(fx.dir.path(), fx.sender({}));
  auto r = lane.Run(Context::Background(), unnamed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "step \"fix\" on the agent.claude lane does not name an agent");
  AgentLane nosend(fx.dir.path(), nullptr);
  r = nosend.Run(Context::Background(), agentIn({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "step \"fix\": the agent.claude lane was built without a sender");
  In ghost = agentIn({});
  ghost.Body.Agent = "ghost";
  r = lane.Run(Context::Background(), ghost);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("agent \"ghost\" was not found")) << r.error().Message();
  AgentLane broken(fx.dir.path(), [](const Context&, const AgentCall&) -> Result<AgentReply> {
    return Fail(Error("no fleet"));
  });
  r = broken.Run(Context::Background(), agentIn({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "agent \"fixer\" was not called: no fleet");
  EXPECT_TRUE(fx.calls.empty());
}

}  // namespace
}  // namespace qvl::flowlanes
