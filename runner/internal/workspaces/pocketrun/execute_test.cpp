// A phone job run in a copy with a stand-in dev server and type checker
// (testdata/): the entry and configuration refusals, the request replayed
// with its method, headers, body and variables, logs from the request on
// only and masked, a redirect kept, a long body cut, an exception with its
// stack and source line, a dev server that stops at once or finds its port
// taken, and the readers of tool output on their own.
#include "runner/internal/workspaces/pocketrun/execute.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <string>
#include <utility>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::pocketrun {
namespace {

struct Execute : ::testing::Test {
  testutil::TempDir tmp{"pocket-exec-"};
  std::string copy = tmp.sub("copy");
  std::string local = tmp.sub("local");
  // No wrangler or tsc on the search path: only the stand-ins lent by the
  // working copy.
  testutil::ScopedEnv path{"PATH", "/usr/bin:/bin"};

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(copy + "/src", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(copy + "/src/index.ts", "export default {\n  fetch() { return 1; }\n};\n", 0644));
    ASSERT_TRUE(base::WriteFileAtomic(copy + "/wrangler.toml", "name = \"w\"\nmain = \"src/index.ts\"\n", 0644));
    ASSERT_TRUE(base::MkdirAll(local + "/node_modules/.bin", 0755));
    const std::string data = base::BuiltPath("QVL_SOURCE_DIR") + "/testdata/";
    ASSERT_EQ(::symlink((data + "fake-wrangler").c_str(), (local + "/node_modules/.bin/wrangler").c_str()), 0);
    ASSERT_EQ(::symlink((data + "fake-tsc").c_str(), (local + "/node_modules/.bin/tsc").c_str()), 0);
  }
  Job job(std::string url, std::string entry = "src/index.ts") {
    Job j;
    j.Entry = std::move(entry);
    j.Request.URL = std::move(url);
    return j;
  }
  JobResult run(const Job& j, const std::string& from = "") {
    return pocketrun::Execute(Context::Background(), copy, from.empty() ? local : from, j);
  }
};

TEST_F(Execute, TheRequestIsReplayedAndItsLogsComeBackMasked) {
  Job j = job("https://worker.example/hello?x=1#frag", "src/../src/index.ts");
  j.Request.Method = "post";
  j.Request.Headers = {{"x-test", "yes"}};
  j.Request.Body = "hi";
  j.Vars = {{"B", "2"}, {"A", "1"}};
  JobResult r = run(j);
  ASSERT_FALSE(r.Error) << r.Error->Kind << ": " << r.Error->Message << "\n" << r.Error->Stack;
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->Status, 201);
  EXPECT_EQ(r.Response->Headers["x-multi"], "a, b");
  auto body = base::Unmarshal(r.Response->Body);
  ASSERT_TRUE(body) << r.Response->Body;
  EXPECT_EQ((*body)["method"].as_string(), "POST");
  EXPECT_EQ((*body)["test"].as_string(), "yes");
  EXPECT_EQ((*body)["body"].as_string(), "hi");
  EXPECT_EQ((*body)["entry"].as_string(), "export default {\n  fetch() { return 1; }\n};\n");
  const std::string argv = base::Marshal((*body)["argv"]);
  EXPECT_TRUE(base::HasPrefix(argv, R"(["dev","src/index.ts","--port",")")) << argv;
  EXPECT_NE(argv.find(R"("--show-interactive-dev-session=false","--log-level","log","--config",")"), std::string::npos);
  EXPECT_TRUE(argv.ends_with(R"(/wrangler.toml","--var","A:1","--var","B:2"])")) << argv;

  // Only the request's lines, with their levels, and the secret hidden.
  ASSERT_EQ(r.Logs.size(), 2u);
  EXPECT_EQ(r.Logs[0].Level, "warn");
  EXPECT_EQ(r.Logs[0].Message, "▲ [WARNING] the handler said password=«hidden»");
  EXPECT_EQ(r.Logs[1].Level, "debug");
  EXPECT_EQ(r.Logs[1].Message, "[wrangler:info] POST /hello?x=1");
  EXPECT_GE(r.Logs[1].At, 0);
  ASSERT_TRUE(r.Build);
  EXPECT_GE(r.Build->Ms, 1);

  // The type check ran with the lent tsc in the copy's own default config.
  ASSERT_TRUE(r.Typecheck);
  EXPECT_FALSE(r.Typecheck->Ok);
  EXPECT_EQ(r.Typecheck->Errors,
            (std::vector<std::string>{"src/index.ts:2:7 TS2322 Type 'string' is not assignable to type 'number'."}));
  EXPECT_TRUE(base::HasPrefix(base::ReadFile(copy + "/tsconfig.json").value_or(""), "{\n  \"compilerOptions\": {\n"));
  EXPECT_FALSE(base::Exists(local + "/tsconfig.json"));
  auto link = base::Lstat(copy + "/node_modules");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_symlink);
}

TEST_F(Execute, RedirectsStayLongBodiesAreCutAndExceptionsPointIntoTheProject) {
  JobResult redirect = run(job("/redirect"));
  ASSERT_TRUE(redirect.Response) << (redirect.Error ? redirect.Error->Message : "");
  EXPECT_EQ(redirect.Response->Status, 302);
  EXPECT_EQ(redirect.Response->Headers["location"], "/elsewhere");

  JobResult big = run(job("/big"));
  ASSERT_TRUE(big.Response);
  EXPECT_EQ(big.Response->Body.size(), kMaxResponseBody);

  JobResult boom = run(job("/boom"));
  ASSERT_TRUE(boom.Error);
  EXPECT_FALSE(boom.Response);
  EXPECT_EQ(boom.Error->Kind, "exception");
  EXPECT_EQ(boom.Error->Message, "Uncaught Error: kaboom");
  EXPECT_EQ(boom.Error->Stack, "at lib (node_modules/lib/x.js:1:1)\nat handler (src/index.ts:2:7)");
  ASSERT_TRUE(boom.Error->At);
  EXPECT_EQ(boom.Error->At->File, "src/index.ts");
  EXPECT_EQ(boom.Error->At->Line, 2);
  EXPECT_EQ(boom.Error->At->Column, 7);
  EXPECT_EQ(boom.Error->At->Text, "  fetch() { return 1; }");
}

TEST_F(Execute, RefusalsAndADevServerThatStopsAtOnce) {
  struct Case {
    std::string entry, kind, message;
  };
  const std::vector<Case> cases = {
      {"../x.ts", "no-handler", "entry \"../x.ts\" is not a path inside the project"},
      {"/etc/passwd", "no-handler", "entry \"/etc/passwd\" is not a path inside the project"},
      {".", "no-handler", "entry \".\" is not a path inside the project"},
      {"", "no-handler", "entry \"\" is not a path inside the project"},
      {"src/missing.ts", "no-handler", "no file src/missing.ts after the patch"},
  };
  for (const Case& c : cases) {
    JobResult r = run(job("/", c.entry));
    ASSERT_TRUE(r.Error) << c.entry;
    EXPECT_EQ(r.Error->Kind, c.kind) << c.entry;
    EXPECT_EQ(r.Error->Message, c.message) << c.entry;
    EXPECT_FALSE(r.Typecheck);
  }
  // An entry that is a link out of the copy is no entry.
  ASSERT_EQ(::symlink("/etc/hostname", (copy + "/src/out.ts").c_str()), 0);
  EXPECT_EQ(run(job("/", "src/out.ts")).Error->Message, "no file src/out.ts after the patch");

  ASSERT_TRUE(base::WriteFileAtomic(copy + "/fake-mode", "old\n", 0644));
  JobResult old = run(job("/"));
  ASSERT_TRUE(old.Error);
  EXPECT_EQ(old.Error->Kind, "unsupported");
  EXPECT_EQ(old.Error->Message,
            "the project names no compatibility_date, so wrangler took today's, and the wrangler on this computer "
            "knows dates up to 2024-01-01: add compatibility_date = \"2024-01-01\" to the wrangler config");
  EXPECT_NE(old.Error->Stack.find("starting the dev server"), std::string::npos);
  EXPECT_TRUE(old.Logs.empty());

  // Without the lent tools: nothing to serve with, and the check skipped.
  JobResult bare = run(job("/"), tmp.sub("nowhere"));
  ASSERT_TRUE(bare.Error);
  EXPECT_EQ(bare.Error->Message,
            "no wrangler on this computer: add it to the project (npm i -D wrangler) or install it globally");
  EXPECT_EQ(bare.Typecheck->Skipped, "no TypeScript on this computer");

  for (const std::string& config : {std::string("# build: no\nname = \"w\"\n"), std::string("x = \"\\u0062uild\"\n")}) {
    ASSERT_TRUE(base::WriteFileAtomic(copy + "/wrangler.toml", config, 0644));
    JobResult r = run(job("/"));
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Kind, "unsupported");
    EXPECT_TRUE(base::HasPrefix(r.Error->Message, "the patch writes a wrangler config with a build section")) << config;
  }
}

TEST_F(Execute, ADevServerWhosePortWasTakenStartsAgainOnNewPorts) {
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/fake-mode", "taken-once\n", 0644));
  JobResult once = run(job("/hello"));
  ASSERT_FALSE(once.Error) << once.Error->Message << "\n" << once.Error->Stack;
  ASSERT_TRUE(once.Response);
  EXPECT_EQ(once.Response->Status, 201);
  EXPECT_EQ(base::ReadFile(copy + "/starts").value_or(""), "2");

  // A port that is never free ends after a few starts as a start failure.
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/fake-mode", "taken\n", 0644));
  ASSERT_TRUE(base::RemoveAll(copy + "/starts"));
  JobResult always = run(job("/"));
  ASSERT_TRUE(always.Error);
  EXPECT_FALSE(always.Response);
  EXPECT_EQ(always.Error->Message, "the dev server stopped before it was ready");
  EXPECT_NE(always.Error->Stack.find("Address already in use"), std::string::npos) << always.Error->Stack;
  EXPECT_EQ(base::ReadFile(copy + "/starts").value_or(""), "3");
}

// The phone's limit is its own number: one past what a wait can hold is
// the longest wait, so the answer still comes back. This one, some 584
// years, wrapped in nanoseconds to under a millisecond and timed out.
TEST_F(Execute, ALimitPastTheDurationRangeStillWaitsForTheAnswer) {
  Job j = job("/hello");
  j.TimeoutMs = 18'446'744'073'710;
  JobResult r = run(j);
  ASSERT_FALSE(r.Error) << r.Error->Message;
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->Status, 201);
}

TEST_F(Execute, ACancelledRunEndsTheDevServerWithItsWholeGroup) {
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/fake-mode", "never\n", 0644));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
  JobResult r = pocketrun::Execute(ctx, copy, local, job("/"));
  cancel();
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Kind, "timeout");
  EXPECT_EQ(r.Error->Message, "the run was cancelled");
  EXPECT_TRUE(r.Logs.empty());
  auto pid = base::ReadFile(copy + "/child-pid");
  ASSERT_TRUE(pid);
  const pid_t child = static_cast<pid_t>(std::stoi(*pid));
  // The dev server's own child went with its group.
  EXPECT_TRUE(testutil::Eventually([&] { return ::kill(child, 0) != 0; }));
}

TEST(ExecuteWords, LevelsTargetsAndToolOutput) {
  EXPECT_EQ(LevelOf("✘ oops"), "error");
  EXPECT_EQ(LevelOf("x [wrangler:error] y"), "error");
  EXPECT_EQ(LevelOf("▲ careful"), "warn");
  EXPECT_EQ(LevelOf("[wrangler:info] GET /"), "debug");
  EXPECT_EQ(LevelOf("hello"), "log");

  EXPECT_EQ(RequestTarget("https://u:p@host:8/a/b?c=d#e", 9).value_or(""), "http://127.0.0.1:9/a/b?c=d");
  EXPECT_EQ(RequestTarget("/only?q", 9).value_or(""), "http://127.0.0.1:9/only?q");
  EXPECT_EQ(RequestTarget("http://host", 9).value_or(""), "http://127.0.0.1:9/");
  for (const char* bad : {"", "a b", "/x\r\nHost: evil"}) {
    auto t = RequestTarget(bad, 9);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().Message(), "request url " + base::Quote(bad) + " does not parse");
  }

  std::string many;
  for (int i = 0; i < 25; ++i) many += "/c/src/a.ts(" + std::to_string(i + 1) + ",2): error TS1000: bad\n";
  const std::vector<std::string> errs = TypeErrors("noise\n" + many, "/c");
  ASSERT_EQ(errs.size(), 20u);
  EXPECT_EQ(errs[0], "src/a.ts:1:2 TS1000 bad");

  EXPECT_EQ(StartFailure("a\nb").Message, "the dev server stopped before it was ready");
  EXPECT_EQ(StartFailure("a\nb").Stack, "a\nb");
  for (const auto& [tail, taken] : std::vector<std::pair<std::string, bool>>{
           {"OSError: [Errno 98] Address already in use", true},
           {"✘ [ERROR] listen EADDRINUSE: address already in use 127.0.0.1:8787", true},
           {"✘ [ERROR] Could not resolve \"./x\"", false},
           {"", false}}) {
    EXPECT_EQ(PortTaken(tail), taken) << tail;
  }
  const std::vector<LogEntry> logs = {{"error", 0, "[ERROR] boom"}, {"log", 0, "at f (/c/x.ts:1:1)"}};
  EXPECT_FALSE(ExceptionFrom(logs, "/c", 200));
  EXPECT_TRUE(ExceptionFrom(logs, "/c", 503));
}

}  // namespace
}  // namespace qvl::pocketrun
