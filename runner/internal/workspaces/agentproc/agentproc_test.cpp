/*
 * Checks the splitting of bytes into lines first on its own, then through `Stream` with a fake
 * agent that runs as a real child process. The FAKE_AGENT_* variables set in the test's own
 * environment steer the fake, so they have to be set before `Stream` starts it. The fake leaves a
 * folder for its call under the log directory, and the tests read back from there what it received
 * and which processes it started.
 */
#include "runner/internal/workspaces/agentproc/agentproc.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/alive.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"

namespace qvl::agentproc {
namespace {

using namespace std::chrono_literals;

// Expects every chunk to be accepted, so it suits only input whose lines stay under `max`.
std::vector<std::string> splitAll(const std::vector<std::string_view>& chunks, size_t max = kMaxLine) {
  std::vector<std::string> got;
  LineSplitter s([&](std::string_view l) { got.emplace_back(l); }, max);
  for (auto c : chunks) EXPECT_TRUE(s.Feed(c));
  // Must follow the last chunk: text that no line feed ends is handed on only here.
  s.Finish();
  return got;
}

// The stream holds each kind of ending: carriage return with line feed, line feed alone, an empty
// line, and a tail with no line feed. The lines must not depend on how the bytes were cut into
// chunks.
TEST(LineSplitter, SameLinesAtEveryByteBoundary) {
  const std::string stream = "{\"type\":\"system\"}\r\nplain stderr text\n\n{\"type\":\"result\",\"result\":\"ok\"}\nlast";
  const std::vector<std::string> want = {"{\"type\":\"system\"}", "plain stderr text", "",
                                         "{\"type\":\"result\",\"result\":\"ok\"}", "last"};
  EXPECT_EQ(splitAll({stream}), want);
  // Cuts the stream in three, at `i` and at `j`. The first cut visits every position, so one falls
  // between the carriage return and its line feed; with `j` equal to `i` the middle chunk is
  // empty.
  for (size_t i = 0; i <= stream.size(); ++i) {
    for (size_t j = i; j <= stream.size(); j += 7) {
      std::string_view s(stream);
      EXPECT_EQ(splitAll({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), want) << i << "," << j;
    }
  }
  // One byte at a time.
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
  EXPECT_EQ(splitAll(bytes), want);
}

// With a limit of 16 the first chunk leaves 10 unfinished bytes, which is still allowed. The
// second chunk brings that line to 20, so `Feed` gives false and "after", though it came in the
// same chunk, is not handed on.
TEST(LineSplitter, LongLineStopsTheStream) {
  std::vector<std::string> got;
  LineSplitter s([&](std::string_view l) { got.emplace_back(l); }, 16);
  EXPECT_TRUE(s.Feed("short\n0123456789"));
  EXPECT_FALSE(s.Feed("0123456789\nafter\n"));
  EXPECT_TRUE(s.Overflowed());
  // After an overflow this must add nothing, or the cut line would pass for a whole one.
  s.Finish();
  EXPECT_EQ(got, std::vector<std::string>{"short"});
}

// The process whose id `pid_file` holds has ended within `limit` (the
// kernel allowed a moment).
void expectEnded(const std::string& pid_file, std::chrono::milliseconds limit) {
  auto text = base::ReadFile(pid_file);
  // An ASSERT leaves only this helper, so the calling test goes on after a failure here.
  ASSERT_TRUE(text);
  const int pid = std::stoi(base::TrimSpace(*text));
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::Alive(pid); }, limit));
}

// Whether the fake agent has started its sleeping child and named it in
// its call folder under `calls`.
bool childStarted(const std::string& calls) {
  auto entries = base::ReadDir(calls);
  // No log folder yet means the agent has not got that far; the caller simply asks again.
  if (!entries) return false;
  for (const auto& e : *entries) {
    auto pid = base::ReadFile(base::Join(calls, e.name, "child"));
    // The line feed shows the number is complete: without it, "12" could be the start of "1234".
    if (pid && pid->ends_with('\n')) return true;  // written whole
  }
  return false;
}

// The members are built in the order they are declared, so the folder must come before the agent
// that is installed in it.
struct Fake : ::testing::Test {
  testutil::TempDir tmp{"agentproc"};
  std::string agent = fakeagent::Install(tmp.path(), "claude");
  testutil::ScopedEnv env;
  void SetUp() override { env.Set("FAKE_AGENT_LOG", tmp.sub("calls")); }
  // Gives the path of a file holding `data`, for FAKE_AGENT_REPLAY. The name is fixed, so a second
  // call in one test replaces the first content.
  std::string replay(std::string_view data) {
    const std::string p = tmp.sub("replay");
    EXPECT_TRUE(base::WriteFileAtomic(p, data, 0644));
    return p;
  }
};

TEST_F(Fake, LinesInOrderStdinWholeAndSecretsStripped) {
  env.Set("FAKE_AGENT_REPLAY", replay("one\ntwo\n"));
  env.Set("FAKE_AGENT_STDERR", "from stderr");
  // Set before `AgentEnv()` is called below, since that takes the environment as it is at that
  // moment.
  env.Set("TERMINAL_TOKEN", "runner-token");
  env.Set("ORCHESTRATOR_TOKEN", "orch-token");
  env.Set("QUORVEL_M2M_TOKEN", "m2m");
  env.Set("KEEP_ME", "yes");
  // Larger than any pipe buffer: written on its own task while output is read.
  const std::string prompt(3 << 20, 'p');
  std::vector<std::string> seen;
  // An explicit environment still loses the secrets.
  std::vector<std::string> given = AgentEnv();
  // `AgentEnv()` has already removed this variable; putting it back by hand shows that `Stream`
  // strips a given environment as well.
  given.push_back("TERMINAL_TOKEN=again");
  auto out = Stream(Context::Background(),
                    Command{.argv = {agent, "-p"}, .dir = tmp.path(), .env = given, .stdin_data = prompt},
                    [&](std::string_view l) { seen.emplace_back(l); });
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->AbnormalText(), "");
  // Text from standard error arrives as ordinary lines, because both streams share one pipe.
  EXPECT_EQ(seen, (std::vector<std::string>{"from stderr", "one", "two"}));
  EXPECT_EQ(out->lines, seen);
  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stdin_data.size(), prompt.size());
  for (const char* secret : {"TERMINAL_TOKEN", "ORCHESTRATOR_TOKEN", "QUORVEL_M2M_TOKEN"}) {
    EXPECT_FALSE(calls[0].Has(secret)) << secret;
  }
  EXPECT_TRUE(calls[0].Has("KEEP_ME"));
  EXPECT_EQ(calls[0].Env("KEEP_ME"), "yes");
  EXPECT_EQ(calls[0].cwd, tmp.path());
}

// Each line counts as its length plus 32 bytes against the 16 MiB budget. The late lines count
// 65536 + 3 + 32 = 65571 bytes, so 255 of them fit and the other 513 are counted as dropped.
TEST_F(Fake, AFloodOfLinesReachesTheCallerButOnlyTheNewestAreKept) {
  // 48 MiB in lines of 64 KiB: three times what the outcome keeps.
  std::string data;
  const std::string body(size_t{64} << 10, 'f');
  // The number in front tells the lines apart: the last one begins "767f".
  for (int i = 0; i < 768; ++i) data += std::to_string(i) + body + "\n";
  env.Set("FAKE_AGENT_REPLAY", replay(data));
  size_t seen = 0;
  std::string last;
  auto out = Stream(Context::Background(), Command{.argv = {agent}}, [&](std::string_view l) {
    ++seen;
    last = std::string(l.substr(0, 4));
  });
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(seen, 768u);
  EXPECT_EQ(last, "767f");
  size_t kept = 0;
  for (const auto& l : out->lines) kept += l.size();
  // Only the text is summed here, without the 32 bytes per line, so the sum stays below what
  // `Stream` itself counted.
  EXPECT_LE(kept, kKeptOutput);
  // Each line is either kept or counted as dropped.
  EXPECT_EQ(out->lines.size() + out->dropped_lines, 768u);
  ASSERT_FALSE(out->lines.empty());
  EXPECT_TRUE(out->lines.back().starts_with("767f"));
}

TEST_F(Fake, ARunsProgramsCarryItsMarkAndReportTheirGroup) {
  env.Set("FAKE_AGENT_ESCAPE", "30");
  std::vector<pid_t> started;
  // `started` runs on the thread that called `Stream`, before any output is read, so the vector
  // needs no lock.
  const Context ctx = WithRunTag(Context::Background(),
                                 RunTag{.id = "run-TAGGED", .started = [&](pid_t pid) { started.push_back(pid); }});
  auto out = Stream(ctx, Command{.argv = {agent}, .dir = tmp.path()}, nullptr);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(started.size(), 1u);
  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Env("QVL_RUN_ID"), "run-TAGGED");
  // The child it left in a session of its own ended with it.
  expectEnded(base::Join(calls[0].dir, "escaped"), 2000ms);
  EXPECT_FALSE(base::Exists(base::Join(tmp.path(), "late.txt")));
}

// A program that ran and exited with 3 is still a result; only one that could not be started makes
// `Stream` itself fail.
TEST_F(Fake, AbnormalEndAndStartFailure) {
  env.Set("FAKE_AGENT_EXIT", "3");
  auto out = Stream(Context::Background(), Command{.argv = {agent}}, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->AbnormalText(), "exit status 3");
  auto missing = Stream(Context::Background(), Command{.argv = {tmp.sub("nope")}}, nullptr);
  EXPECT_FALSE(missing);
}

TEST_F(Fake, LineOverTheLimitKillsTheProgram) {
  // The short line completes before the long one passes the limit, so it must survive in the
  // outcome.
  env.Set("FAKE_AGENT_REPLAY", replay("ok\n" + std::string(kMaxLine + 10, 'x') + "\n"));
  env.Set("FAKE_AGENT_SLEEP", "30");
  auto out = Stream(Context::Background(), Command{.argv = {agent}}, nullptr);
  ASSERT_TRUE(out);
  // Stopping at a long line is reported inside the outcome, not as a failure of `Stream`.
  ASSERT_TRUE(out->read_error);
  EXPECT_EQ(out->read_error->Message(), kTooLongMessage);
  EXPECT_EQ(out->lines, std::vector<std::string>{"ok"});
}

TEST_F(Fake, DeadlineEndsTheWholeProcessGroup) {
  env.Set("FAKE_AGENT_SLEEP", "30");
  // Long enough for the agent to have started its child even on a loaded
  // machine, so that there is a group to end.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
  auto out = Stream(ctx, Command{.argv = {agent}}, nullptr);
  cancel();
  ASSERT_TRUE(out);
  // Read from the context after the program has ended, which is why `cancel` is called only once
  // `Stream` has returned.
  EXPECT_TRUE(out->canceled);
  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  expectEnded(base::Join(calls[0].dir, "child"), 1000ms);
}

TEST_F(Fake, CancelEndsTheWholeProcessGroup) {
  env.Set("FAKE_AGENT_SLEEP", "30");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the agent has started its child, so that there is a
  // group to end.
  std::jthread stopper([cancel = cancel, calls = tmp.sub("calls")] {
    // The result is not looked at: if the child never shows up, the run is cancelled after 30
    // seconds all the same. The captures are copies, so the thread shares no locals with the test.
    testutil::Eventually([&] { return childStarted(calls); }, 30s);
    cancel();
  });
  auto out = Stream(ctx, Command{.argv = {agent}}, nullptr);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->canceled);
  EXPECT_NE(out->AbnormalText(), "");
  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  // The sleeping grandchild went with the group.
  expectEnded(base::Join(calls[0].dir, "child"), 1000ms);
}

}  // namespace
}  // namespace qvl::agentproc
