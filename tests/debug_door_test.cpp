// The debugger tools of `qvl mcp serve` against the built runner's
// debugger, on a working copy the runner has open as a workspace: Python
// under Debian's debugpy, started, stopped, read, evaluated, stepped and
// run to its end, and a session picked among several.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mcp_door.hpp"

namespace qvl::e2e {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "debug-door-token";

constexpr std::string_view kApp =
    "def add(a, b):\n"
    "    api_key = \"sk-ant-api03-abcdefghijklmnopqrstuvwxyz012345\"\n"
    "    total = a + b\n"
    "    return total\n"
    "\n"
    "x = add(1, 2)\n"
    "y = add(x, 10)\n"
    "print(\"done\", y)\n";

// Long waits: a debug adapter starting under a loaded sanitized run is slow.
constexpr std::string_view kWait = R"("wait_ms":120000)";

std::string sessionOf(const std::string& answer) {
  // "session <id> stopped." / "session <id>: ..."
  std::string rest = answer.substr(std::min(answer.size(), size_t{8}));
  return rest.substr(0, rest.find_first_of(" :"));
}

TEST(DebugDoor, PythonUnderDebugpyThroughTheDoor) {
  if (!base::Exists("/usr/bin/python3")) GTEST_SKIP() << "no Debian python3";
  testutil::TempDir home{"debug-door-"};
  const std::string ws = home.sub("ws");
  const std::string root = ws + "/w1";
  ASSERT_TRUE(base::MkdirAll(root, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/app.py", kApp));
  Git(root, {"init", "-q"});
  Git(root, {"add", "-A"});
  Git(root, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "base"});
  RunnerProcess runner({.home = home.sub("runner"),
                        .token = std::string(kToken),
                        // Debian's own python3 comes first: it is the one with debugpy.
                        .env = {"WORKSPACES_DIR=" + ws, "PATH=/usr/bin:/bin", "RUNNER_SELF_SWAP=off"}});
  ASSERT_TRUE(runner.WaitHealthy());
  Door door(root,
            DoorEnv(home.sub("agent"), runner.Base(), {"TERMINAL_TOKEN=" + std::string(kToken), "QUORVEL_LEARNING=0"}));

  auto [none, none_err] = door.Call("debug_frame", "{}");
  EXPECT_TRUE(none_err);
  EXPECT_EQ(none, "no debug session in this working copy: start one with debug_start {lang, program, breakpoints:[{line}]}");

  const std::string start = R"({"program":"app.py","breakpoints":[{"line":4}],)" + std::string(kWait) + "}";
  auto [started, started_err] = door.Call("debug_start", start);
  ASSERT_FALSE(started_err) << started;
  const std::string sid = sessionOf(started);
  ASSERT_TRUE(base::HasPrefix(sid, "python-")) << started;
  EXPECT_EQ(started, "session " + sid + " stopped.\nframe 1: app.py:4 in add (breakpoint)\nRead the values with "
                         "debug_frame {\"session\":\"" + sid + "\"}; step on with debug_step.");

  auto [frame, frame_err] = door.Call("debug_frame", "{}");
  ASSERT_FALSE(frame_err) << frame;
  EXPECT_TRUE(base::HasPrefix(frame, "frame 1: app.py:4 in add (breakpoint)\nstack:\n  #0 add app.py:4\n  #1 <module> app.py:6\n"))
      << frame;
  EXPECT_TRUE(base::Contains(frame, "\n  total = 3")) << frame;
  EXPECT_TRUE(base::Contains(frame, "\n  api_key = «hidden»")) << frame;
  EXPECT_FALSE(base::Contains(frame, "abcdefghijklmnop")) << frame;
  EXPECT_TRUE(base::HasSuffix(frame, "(a value that looked like a secret is hidden)")) << frame;

  auto [sum, sum_err] = door.Call("debug_eval", R"({"expression":"a + b * 10"})");
  EXPECT_FALSE(sum_err) << sum;
  EXPECT_EQ(sum, "a + b * 10 = 21 (int)\nin add at frame 1");
  auto [deep, deep_err] = door.Call("debug_eval", R"({"expression":"a","depth":9})");
  EXPECT_TRUE(deep_err);
  EXPECT_EQ(deep, "depth 9 is outside this stack of 2 frames");

  auto [stepped, stepped_err] = door.Call("debug_step", "{" + std::string(kWait) + "}");
  EXPECT_FALSE(stepped_err) << stepped;
  EXPECT_TRUE(base::HasPrefix(stepped, "session " + sid + " stopped.\nframe 2: app.py:")) << stepped;
  auto [second, second_err] = door.Call("debug_continue", "{" + std::string(kWait) + "}");
  EXPECT_FALSE(second_err) << second;
  EXPECT_TRUE(base::HasPrefix(second, "session " + sid + " stopped.\nframe 3: app.py:4 in add (breakpoint)")) << second;
  EXPECT_EQ(door.Call("debug_eval", R"({"expression":"a"})").first, "a = 3 (int)\nin add at frame 3");

  // A second session: now the agent has to say which one it means.
  auto [other, other_err] = door.Call("debug_start", start);
  ASSERT_FALSE(other_err) << other;
  const std::string sid2 = sessionOf(other);
  ASSERT_NE(sid2, sid);
  auto [which, which_err] = door.Call("debug_frame", "{}");
  EXPECT_TRUE(which_err);
  EXPECT_TRUE(base::HasPrefix(which, "several debug sessions are open: pass session; open sessions: ")) << which;
  EXPECT_TRUE(base::Contains(which, sid + " (python, stopped)")) << which;
  EXPECT_TRUE(base::Contains(which, sid2 + " (python, stopped)")) << which;

  // The first runs to its end; the live one is then picked without a name.
  auto [ended, ended_err] = door.Call("debug_continue", R"({"session":")" + sid + "\"," + std::string(kWait) + "}");
  EXPECT_FALSE(ended_err) << ended;
  EXPECT_EQ(ended, "session " + sid + ": the process finished. The timeline keeps every stop and the output "
                                      "(debug_timeline {\"session\":\"" + sid + "\"}).");
  auto [picked, picked_err] = door.Call("debug_frame", "{}");
  EXPECT_FALSE(picked_err) << picked;
  EXPECT_TRUE(base::HasPrefix(picked, "frame 1: app.py:4 in add (breakpoint)")) << picked;
  auto [done, done_err] = door.Call("debug_step", R"({"session":")" + sid + "\"}");
  EXPECT_TRUE(done_err);
  EXPECT_TRUE(base::HasPrefix(done, "session " + sid + " has finished: nothing left to run.")) << done;
  // A finished session's stops stay readable.
  EXPECT_TRUE(base::HasPrefix(door.Call("debug_frame", R"({"session":")" + sid + R"(","n":3})").first,
                              "frame 3: app.py:4 in add (breakpoint)"));

  // The timeline, then only what is new since.
  auto [timeline, timeline_err] = door.Call("debug_timeline", R"({"session":")" + sid + "\"}");
  ASSERT_FALSE(timeline_err) << timeline;
  const auto lines = base::Split(timeline, "\n");
  ASSERT_GE(lines.size(), 5u) << timeline;
  // The runner names the program by its full path in its session list.
  const std::string head = "/w1/app.py, exited), ";
  ASSERT_TRUE(base::HasPrefix(lines[0], "session " + sid + " (python ")) << timeline;
  ASSERT_TRUE(base::Contains(lines[0], head)) << timeline;
  const size_t at = lines[0].find(head) + head.size();
  const std::string count = lines[0].substr(at, lines[0].find(' ', at) - at);
  EXPECT_TRUE(base::HasSuffix(lines[0], "; since=" + count + " reads only what comes next")) << timeline;
  EXPECT_TRUE(base::HasPrefix(lines[1], "@ ")) << "the agent's start is its first line: " << timeline;
  EXPECT_TRUE(base::Contains(timeline, " debug.stop ")) << timeline;
  EXPECT_TRUE(base::Contains(timeline, " debug.exit ")) << timeline;
  EXPECT_EQ(door.Call("debug_timeline", R"({"session":")" + sid + R"(","since":)" + count + "}").first,
            "session " + sid + " (exited): nothing new on its timeline (" + count + " lines).");
  auto [tail, tail_err] = door.Call("debug_timeline", R"({"session":")" + sid + R"(","limit":2})");
  EXPECT_EQ(base::Split(tail, "\n").size(), 3u) << tail;

  // The second: its breakpoints cleared, it runs to the end.
  EXPECT_EQ(door.Call("debug_break", R"({"path":"app.py","breakpoints":[]})").first,
            "session " + sid2 + ": app.py has no breakpoints now.");
  auto [last, last_err] = door.Call("debug_continue", "{" + std::string(kWait) + "}");
  EXPECT_FALSE(last_err) << last;
  EXPECT_TRUE(base::HasPrefix(last, "session " + sid2 + ": the process finished.")) << last;
}

}  // namespace
}  // namespace qvl::e2e
