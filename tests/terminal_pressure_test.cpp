// Terminals under pressure, through the built runner: a program that stops
// reading its input, a viewer that stops reading its socket, more viewers
// than the runner takes, a restart while a held shell prints fast, and the
// default model of a Claude tab.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "runner/internal/models/ai/ai.hpp"
#include "tests/terminals_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using termtest::Eventually;
using termtest::Runner;

using termtest::OpenShell;
// Where a viewer of shell `sid` joins without taking the wheel.
std::string ViewerPath(const std::string& sid) { return "/workspaces/w1/term?sid=" + sid + "&attach=1&take=0"; }

// Waits for `r` to answer and opens a shell on it: its id and the path its
// viewers join by. The test fails when the runner never answers or the
// shell does not open.
void OpenViewedShell(Runner& r, std::string* sid, std::string* path) {
  ASSERT_TRUE(r.proc->WaitHealthy());
  *sid = OpenShell(r);
  ASSERT_FALSE(sid->empty());
  *path = ViewerPath(*sid);
}

int PidOf(Runner& r, const std::string& sid) {
  auto list = r.Do("GET", "/workspaces/w1/terms");
  if (!list) return 0;
  auto sessions = (*base::Unmarshal(list->body))["sessions"];
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i]["sid"].as_string() == sid) return static_cast<int>(sessions[i]["pid"].as_int());
  }
  return 0;
}

Result<net::ClientResponse> Type(Runner& r, const std::string& sid, const std::string& text) {
  base::Json body = base::Json::object();
  body["input"] = text;
  return r.Do("POST", "/workspaces/w1/terms/" + sid + "/input", base::Marshal(body));
}

bool LogHas(Runner& r, const std::string& sid, const std::string& want) {
  auto log = r.Do("GET", "/workspaces/w1/terms/" + sid + "/log?bytes=4194304");
  return log && log->status == 200 && log->body.find(want) != std::string::npos;
}

class StuckProgram : public ::testing::TestWithParam<bool> {};

// A program that never reads: input is refused with the input route's
// error once the terminal takes no more, every request is answered, and
// the tab still closes: its shell ends, its record says so, and a restart
// does not bring it back.
TEST_P(StuckProgram, InputIsRefusedAndTheTabStillCloses) {
  const bool held = GetParam();
  Runner r(held);
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string sid = OpenShell(r);
  ASSERT_FALSE(sid.empty());
  const int pid = PidOf(r, sid);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Type(r, sid, "stty raw -echo; echo REA''DY; sleep 1000\r"));
  ASSERT_TRUE(Eventually([&] { return LogHas(r, sid, "READY"); }, 400));

  const std::string piece(8192, 'x');
  int refused_at = -1;
  for (int i = 0; i < 200 && refused_at < 0; ++i) {
    auto typed = Type(r, sid, piece);
    // Every request is answered (the client gives up after 10 s).
    ASSERT_TRUE(typed) << "post " << i << ": " << typed.error().Message();
    if (typed->status == 200) continue;
    refused_at = i;
    EXPECT_EQ(typed->status, 409) << typed->body;
    auto err = *base::Unmarshal(typed->body);
    EXPECT_EQ(err["error"].as_string(), "terminal_write_failed");
    EXPECT_EQ(err["message"].as_string(), "the terminal is not reading its input");
  }
  ASSERT_GE(refused_at, 0) << "200 posts of 8 KiB were all taken by a program that reads nothing";

  auto closed = r.Do("DELETE", "/workspaces/w1/terms/" + sid);
  ASSERT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ(closed->status, 200) << closed->body;
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }, 400)) << "the shell " << pid << " lives on";
  std::string record;
  EXPECT_TRUE(Eventually([&] {
    auto rec = r.Do("GET", "/workspaces/w1/terms/" + sid + "/record");
    if (!rec || rec->status != 200) return false;
    record = rec->body;
    auto v = (*base::Unmarshal(rec->body))["record"];
    return v.find("ended") != nullptr && v["reason"].as_string() == "killed";
  }, 400)) << record;

  if (held) {
    ASSERT_TRUE(r.restartAfter(SIGTERM));
    auto list = r.Do("GET", "/workspaces/w1/terms");
    ASSERT_TRUE(list);
    EXPECT_EQ((*base::Unmarshal(list->body))["sessions"].size(), 0u) << list->body;
  }
}

INSTANTIATE_TEST_SUITE_P(BothHomes, StuckProgram, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Held" : "InTheRunner"; });

// A viewer that never reads loses its socket, not kept with what was
// queued for it: while the terminal floods (it is let go as too slow), and
// after a burst that ends, when everything sent waits in the system and no
// more output comes to show that the viewer is behind.
TEST(TerminalPressure, AViewerThatNeverReadsLosesItsSocket) {
#ifndef __linux__
  GTEST_SKIP() << "reads the socket's state through TCP_INFO";
#endif
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  for (const char* cmd : {"yes flood-of-output\r", "seq 1 150000\r"}) {
    SCOPED_TRACE(cmd);
    const std::string sid = OpenShell(r);
    ASSERT_FALSE(sid.empty());
    net::testing::DeafPeer deaf(r.port, ViewerPath(sid) + "&token=" + termtest::kToken);
    ASSERT_TRUE(base::Contains(deaf.status, "101")) << deaf.status;
    ASSERT_FALSE(deaf.Reset());
    ASSERT_TRUE(Type(r, sid, cmd));
    EXPECT_TRUE(Eventually([&] { return deaf.Reset(); }, 1200)) << "the deaf viewer's socket is still open";
    auto closed = r.Do("DELETE", "/workspaces/w1/terms/" + sid);
    ASSERT_TRUE(closed && closed->status == 200);
  }
}

// Past the viewers one terminal takes, a socket is refused with 503 before
// any upgrade; one that leaves makes room again.
TEST(TerminalPressure, ViewersPastTheLimitOfATerminalAreRefused) {
  Runner r;
  std::string sid, path;
  ASSERT_NO_FATAL_FAILURE(OpenViewedShell(r, &sid, &path));
  std::vector<std::unique_ptr<net::WebSocket>> viewers;
  for (int i = 0; i < 32; ++i) {
    auto ws = r.Dial(path);
    ASSERT_TRUE(ws) << "viewer " << i;
    viewers.push_back(std::move(ws));
  }
  // Each has joined once the list counts it: the 33rd is refused.
  ASSERT_TRUE(Eventually([&] {
    auto one = r.Do("GET", path);
    return one && one->status == 503;
  }));
  auto refused = r.Do("GET", path);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  auto err = *base::Unmarshal(refused->body);
  EXPECT_EQ(err["error"].as_string(), "too_many_viewers") << refused->body;
  EXPECT_TRUE(base::Contains(err["message"].as_string(), "32")) << refused->body;
  auto guest = r.Do("GET", "/workspaces/w1/terms/" + sid + "/guest?access=watch");
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->status, 503) << guest->body;
  viewers.pop_back();
  EXPECT_TRUE(Eventually([&] {
    auto ws = net::DialWebSocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(r.port) + path +
                                                            "&token=" + termtest::kToken);
    return static_cast<bool>(ws);
  }));
}

// The threads of process `pid`, from /proc; -1 when it cannot be read.
int ThreadsOf(int pid) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  const size_t at = status->find("\nThreads:");
  if (at == std::string::npos) return -1;
  return std::atoi(status->c_str() + at + 9);
}

// Viewers wait in the runner's event loop: thirty of them on one terminal
// cost the runner no thread each, and every one of them still sees the
// output as it comes and can take the wheel and type.
TEST(TerminalPressure, ViewersHoldNoThreadsOfTheirOwn) {
#ifndef __linux__
  GTEST_SKIP() << "counts the runner's threads through /proc";
#endif
  Runner r;
  std::string sid, path;
  ASSERT_NO_FATAL_FAILURE(OpenViewedShell(r, &sid, &path));
  std::vector<std::unique_ptr<net::WebSocket>> viewers;
  viewers.push_back(r.Dial(path));
  ASSERT_TRUE(viewers.back());
  ASSERT_TRUE(Type(r, sid, "echo warm''ed\r"));
  ASSERT_TRUE(net::testing::ReadWebSocketUntil(*viewers.back(), "warmed"));
  const int before = ThreadsOf(r.proc->child().Pid());
  ASSERT_GT(before, 0);
  for (int i = 1; i < 30; ++i) {
    viewers.push_back(r.Dial(path));
    ASSERT_TRUE(viewers.back()) << "viewer " << i;
  }
  ASSERT_TRUE(Type(r, sid, "echo every''one\r"));
  for (size_t i = 0; i < viewers.size(); ++i) {
    ASSERT_TRUE(net::testing::ReadWebSocketUntil(*viewers[i], "everyone")) << "viewer " << i;
  }
  const int after = ThreadsOf(r.proc->child().Pid());
  // A thread or two may join the server's pool; one a viewer would be 29.
  EXPECT_LT(after - before, 8) << before << " threads before, " << after << " after";
  // The last viewer takes the wheel with a keystroke and types.
  ASSERT_TRUE(viewers.back()->Write("echo from-the-l''ast\r", true));
  EXPECT_TRUE(net::testing::ReadWebSocketUntil(*viewers.front(), "from-the-last"));
}

// The shell holder's pid, from its lock line; 0 when there is none.
int HolderPid(Runner& r) {
  auto lock = base::ReadFile(r.home.path() + "/.quorvel/ptyd.lock");
  if (!lock || !base::HasPrefix(*lock, "pid=")) return 0;
  return std::atoi(lock->c_str() + 4);
}

class IdleShells : public ::testing::TestWithParam<bool> {};

// Shells wait in event loops: twelve more shells that printed and went
// quiet cost the runner (and the holder, for held shells) no thread each,
// and every one of them still answers its input.
TEST_P(IdleShells, HoldNoThreadsOfTheirOwn) {
#ifndef __linux__
  GTEST_SKIP() << "counts threads through /proc";
#endif
  const bool held = GetParam();
  Runner r(held);
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string first = OpenShell(r);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(Type(r, first, "echo warm''ed\r"));
  ASSERT_TRUE(Eventually([&] { return LogHas(r, first, "warmed"); }, 800));
  const int holder = held ? HolderPid(r) : 0;
  if (held) ASSERT_GT(holder, 0);
  // A transcript's writer lingers a moment after output: counted once
  // every shell is quiet.
  int runner_before = -1;
  int holder_before = -1;
  ASSERT_TRUE(Eventually([&] {
    runner_before = ThreadsOf(r.proc->child().Pid());
    holder_before = held ? ThreadsOf(holder) : 0;
    std::this_thread::sleep_for(3s);
    return runner_before > 0 && ThreadsOf(r.proc->child().Pid()) == runner_before &&
           (!held || ThreadsOf(holder) == holder_before);
  }, 10));
  constexpr int kMore = 12;
  std::vector<std::string> sids;
  for (int i = 0; i < kMore; ++i) {
    sids.push_back(OpenShell(r));
    ASSERT_FALSE(sids.back().empty()) << "shell " << i;
    ASSERT_TRUE(Type(r, sids.back(), "echo sh''ell-" + std::to_string(i) + "\r"));
  }
  for (int i = 0; i < kMore; ++i) {
    ASSERT_TRUE(Eventually([&] { return LogHas(r, sids[i], "shell-" + std::to_string(i)); }, 800)) << "shell " << i;
  }
  // A thread or two may join a pool; one per shell would be twelve.
  int runner_after = -1;
  int holder_after = -1;
  EXPECT_TRUE(Eventually([&] {
    runner_after = ThreadsOf(r.proc->child().Pid());
    holder_after = held ? ThreadsOf(holder) : 0;
    return runner_after > 0 && runner_after - runner_before < 6 && holder_after - holder_before < 3;
  }, 800)) << "runner: " << runner_before << " threads before, " << runner_after << " after; holder: "
           << holder_before << " before, " << holder_after << " after";
  // Every shell still answers.
  for (int i = 0; i < kMore; ++i) {
    ASSERT_TRUE(Type(r, sids[i], "echo ag''ain-" + std::to_string(i) + "\r"));
    EXPECT_TRUE(Eventually([&] { return LogHas(r, sids[i], "again-" + std::to_string(i)); }, 800)) << "shell " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(HeldAndInRunner, IdleShells, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Held" : "InRunner"; });

// Past the viewers the whole runner takes (which follows the descriptors it
// may open: 44 with 600), sockets of any terminal are refused with 503, and
// no tab is opened for a socket that would be refused.
TEST(TerminalPressure, ViewersPastTheRunnersLimitAreRefused) {
  testutil::TempDir bin{"few-files"};
  const std::string wrapper = bin.sub("runner");
  ASSERT_TRUE(base::WriteFileAtomic(wrapper, "#!/bin/sh\nulimit -n 600 || exit 9\nexec " + e2e::BuiltRunner() + " \"$@\"\n",
                                    0755));
  Runner r(false, {}, wrapper);
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string a = OpenShell(r), b = OpenShell(r);
  ASSERT_FALSE(a.empty() || b.empty());
  std::vector<std::unique_ptr<net::WebSocket>> viewers;
  for (int i = 0; i < 44; ++i) {
    auto ws = r.Dial(ViewerPath(i % 2 == 0 ? a : b));
    ASSERT_TRUE(ws) << "viewer " << i;
    viewers.push_back(std::move(ws));
  }
  // Each has joined once the runner counts it: the next is refused.
  for (const std::string& path : {"/workspaces/w1/term?sid=" + a + "&attach=1", std::string("/workspaces/w1/term?cmd=shell")}) {
    std::optional<net::ClientResponse> refused;
    EXPECT_TRUE(Eventually([&] {
      auto got = r.Do("GET", path);
      if (got) refused = *got;
      return got && got->status == 503;
    }, 800));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503) << path << ": " << refused->body;
    auto parsed = base::Unmarshal(refused->body);
    ASSERT_TRUE(parsed) << refused->body;
    auto err = *parsed;
    EXPECT_EQ(err["error"].as_string(), "too_many_viewers");
    EXPECT_TRUE(base::Contains(err["message"].as_string(), "44")) << refused->body;
  }
  auto list = r.Do("GET", "/workspaces/w1/terms");
  ASSERT_TRUE(list);
  EXPECT_EQ((*base::Unmarshal(list->body))["sessions"].size(), 2u) << list->body;
}

// A runner killed while a held shell prints fast: after the restart the
// transcript has every line once and in order, or the gap marker exactly
// where lines are missing.
TEST(TerminalPressure, ARestartLeavesNoUnmarkedHoleInTheTranscript) {
  Runner r(/*with_holder=*/true);
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string sid = OpenShell(r);
  ASSERT_FALSE(sid.empty());
  constexpr int kLines = 150000;
  // The shell's own loop: fast, yet slow enough to be cut in the middle.
  ASSERT_TRUE(Type(r, sid, "seq 1 " + std::to_string(kLines) + " | while read i; do echo L$i; done; echo FIN''ISHED\r"));
  ASSERT_TRUE(Eventually([&] { return LogHas(r, sid, "L20000\r\n"); }, 400));
  ASSERT_TRUE(r.restartAfter(SIGKILL));
  ASSERT_TRUE(Eventually([&] { return LogHas(r, sid, "FINISHED"); }, 800));
  auto log = r.Do("GET", "/workspaces/w1/terms/" + sid + "/log?bytes=4194304");
  ASSERT_TRUE(log && log->status == 200);
  const std::string& text = log->body;
  size_t at = text.find("L1\r\n");
  ASSERT_NE(at, std::string::npos);
  int want = 1;
  int gaps = 0;
  while (want <= kLines) {
    const std::string line = "L" + std::to_string(want) + "\r\n";
    if (text.compare(at, line.size(), line) == 0) {
      at += line.size();
      ++want;
      continue;
    }
    // Anything else here must be the gap marker, after which the lines
    // go on from some later one.
    constexpr std::string_view kMark = "\r\n[…transcript gap:";
    ASSERT_EQ(text.compare(at, kMark.size(), kMark), 0)
        << "line " << want << " is missing without a mark: " << text.substr(at, 80);
    ++gaps;
    at = text.find("]\r\n", at) + 3;
    ASSERT_EQ(text.compare(at, 1, "L"), 0);
    want = std::stoi(text.substr(at + 1));
  }
  EXPECT_LE(gaps, 1);
}

// A Claude tab opened without a model starts the program with the
// registry's default Claude model; a named model wins over it.
TEST(TerminalPressure, AClaudeTabGetsTheDefaultModel) {
  testutil::TempDir bin{"fake-claude"};
  const std::string record = bin.sub("args");
  const std::string claude = bin.sub("claude");
  ASSERT_TRUE(base::WriteFileAtomic(claude,
                              // Only the run on a terminal is the tab's: the runner's probe of the
                              // program (its version) is not recorded.
                              "#!/bin/sh\n[ -t 0 ] || { echo 2.0.0; exit 0; }\nprintf '%s\\n' \"$@\" > " + record +
                                  ".tmp && mv " + record + ".tmp " + record + "\nexec sleep 60\n",
                              0755));
  Runner r(false, {"CLAUDE_BIN=" + claude});
  ASSERT_TRUE(r.proc->WaitHealthy());
  auto reg = ai::Models();
  ASSERT_TRUE(reg);
  std::string model = reg->Defaults.Tiers.at("anthropic").Flagship;
  model = model.substr(model.find('/') + 1);
  ASSERT_FALSE(model.empty());

  struct Case {
    std::string body;
    std::string want;
  };
  for (const auto& c : {Case{R"({"cmd":"claude"})", model}, Case{R"({"cmd":"claude","model":"sonnet"})", "sonnet"}}) {
    (void)::unlink(record.c_str());
    auto opened = r.Do("POST", "/workspaces/w1/terms", c.body);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 201) << opened->body;
    ASSERT_TRUE(Eventually([&] { return base::Exists(record); }, 400)) << c.body;
    auto args = base::Split(base::ReadFile(record).value_or(""), "\n");
    std::string after;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--model") after = args[i + 1];
    }
    EXPECT_EQ(after, c.want) << c.body << ": " << base::Join(args, " ");
    const std::string sid = (*base::Unmarshal(opened->body))["sid"].as_string();
    (void)r.Do("DELETE", "/workspaces/w1/terms/" + sid);
  }
}

}  // namespace
}  // namespace qvl
