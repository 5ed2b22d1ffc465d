// What the built runner shows beside its terminal tabs: where a shell
// stands after it moved, the first message handed to an agent tab, the
// coding agent's transcript records, pictures by path, the shell shelf,
// why-blocked while the agents are stopped, and the machine-wide tail of a
// shell that ended long ago.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/net/client.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "tests/terminals_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using termtest::Eventually;
using termtest::OpenTab;
using termtest::Runner;

// The entry of `sid` in the machine-wide listing of /stats.
base::Json StatsEntry(Runner& r, const std::string& sid) {
  const base::Json stats = termtest::JsonIfOk(r, "/stats");
  for (const auto& s : stats["sessions"].as_array()) {
    if (s["sid"].as_string() == sid) return s;
  }
  return base::Json();
}

std::string Comm(int pid) {
  auto c = base::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  return c ? base::TrimSpace(*c) : "";
}

TEST(TerminalViews, AShellThatMovedListsItsFolderBranchAndProgram) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string repo = r.home.path() + "/projects/app";
  ASSERT_TRUE(base::MkdirAll(repo));
  e2e::Git(repo, {"init", "-q", "-b", "feature/where"});
  const std::string sid = OpenShell(r);
  ASSERT_FALSE(sid.empty());
  // At its prompt the shell stands in its workspace and runs nothing.
  base::Json before;
  ASSERT_TRUE(Eventually([&] {
    before = StatsEntry(r, sid);
    return before.contains("cwdNow");
  })) << base::Marshal(before);
  EXPECT_EQ(before["cwdNow"].as_string(), base::EvalSymlinks(r.workspaces + "/w1").value_or(""));
  EXPECT_FALSE(before.contains("proc"));
  const int shell = static_cast<int>(before["pid"].as_int());
  ASSERT_GT(shell, 0);

  auto typed = r.Do("POST", "/workspaces/w1/terms/" + sid + "/input",
                    base::Marshal(base::Json{{"input", "cd '" + repo + "' && sleep 300\r"}}));
  ASSERT_TRUE(typed && typed->status == 200);
  // The listing is asked once the sleep runs, so the answer it caches is
  // the one after the Enter.
  ASSERT_TRUE(Eventually([&] {
    auto kids = base::ReadFile("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
    return kids && !base::TrimSpace(*kids).empty() && Comm(std::stoi(*kids)) == "sleep";
  }));
  base::Json after = StatsEntry(r, sid);
  const std::string real = base::EvalSymlinks(repo).value_or(repo);
  EXPECT_EQ(after["cwdNow"].as_string(), real) << base::Marshal(after);
  EXPECT_EQ(after["branch"].as_string(), "feature/where");
  EXPECT_EQ(after["gitRoot"].as_string(), real);
  EXPECT_EQ(after["proc"].as_string(), "sleep");
  // The start folder stays what it was.
  EXPECT_EQ(after["cwd"].as_string(), before["cwd"].as_string());
  // The machine's terminal watch shows the same.
  auto watch = r.Do("GET", "/terms");
  ASSERT_TRUE(watch);
  ASSERT_EQ(watch->status, 200) << watch->body;
  EXPECT_NE(watch->body.find(real), std::string::npos) << watch->body;
  EXPECT_NE(watch->body.find("sleep"), std::string::npos) << watch->body;
}

TEST(TerminalViews, AnAgentTabGetsItsFirstMessageExactlyOnce) {
  termtest::LineKeepingAgent agent;
  Runner r(false, {"CLAUDE_BIN=" + agent.program});
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string sid = OpenTab(r, R"({"cmd":"claude","first":"fix the\n\nfailing\ttest please"})");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(Eventually([&] { return base::Exists(agent.got); }, 600));
  // Past the echo wait of one attempt: a second attempt would have come.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(base::ReadFile(agent.got).value_or(""), "fix the failing test please\n");
  auto log = r.Do("GET", "/workspaces/w1/terms/" + sid + "/log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->body.find("working on it"), std::string::npos) << log->body;
  EXPECT_EQ(log->body.find("Quorvel did not"), std::string::npos) << log->body;
  EXPECT_EQ(log->body.find("Quorvel could not"), std::string::npos) << log->body;
}

// A tab's DevTools door asked for its version: an answer of any status
// while the door is there, a failure once it is gone.
Result<net::ClientResponse> AskDoor(const std::string& door, base::Duration timeout) {
  net::ClientRequest req;
  req.url = door + "/json/version";
  req.timeout = timeout;
  return net::Client().Do(Context::Background(), req);
}

// Each tab gets a DevTools door of its own in QUORVEL_CDP: a loopback
// address that answers for the browser pool's session of the tab on its
// first request (or says why there is none), and goes with the tab.
TEST(TerminalViews, EachTabHasADevToolsDoorThatGoesWithIt) {
  testutil::TempDir bin("fake-agent-cdp");
  const std::string got = bin.path() + "/cdp";
  const std::string agent = bin.path() + "/claude";
  // The runner also runs the agent program to probe it: only the tab,
  // which has the door, writes it down.
  ASSERT_TRUE(base::WriteFileAtomic(agent,
                                    "#!/bin/sh\n"
                                    "[ -n \"$QUORVEL_CDP\" ] || exit 0\n"
                                    "printf '%s' \"$QUORVEL_CDP\" > '" + got + ".tmp'\n"
                                    "mv '" + got + ".tmp' '" + got + "'\n"
                                    "exec sleep 600\n",
                                    0755));
  Runner r(false, {"CLAUDE_BIN=" + agent});
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string sid = OpenTab(r, R"({"cmd":"claude"})");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(Eventually([&] { return base::Exists(got); }, 600));
  const std::string door = base::ReadFile(got).value_or("");
  ASSERT_TRUE(base::HasPrefix(door, "http://127.0.0.1:")) << door;
  auto answer = AskDoor(door, 60s);
  ASSERT_TRUE(answer) << answer.error().Message();
  if (answer->status == 200) {
    EXPECT_NE(answer->body.find("webSocketDebuggerUrl"), std::string::npos) << answer->body;
  } else {
    // No browser on this machine: the door says so in its own words.
    EXPECT_EQ(answer->status, 502);
    EXPECT_EQ(answer->body.rfind("quorvel could not open a browser session: ", 0), 0u) << answer->body;
  }
  auto closed = r.Do("DELETE", "/workspaces/w1/terms/" + sid);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 200) << closed->body;
  ASSERT_TRUE(Eventually([&] { return !AskDoor(door, 2s); }, 200)) << "the door outlived its tab";
}

// Closing a tab through another workspace is refused and leaves the tab's
// DevTools door open: only its own workspace's close takes it away.
TEST(TerminalViews, AnotherWorkspacesCloseLeavesTheTabsDoorOpen) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  ASSERT_TRUE(base::MkdirAll(r.workspaces + "/w2", 0755));
  const std::string sid = termtest::OpenShell(r);
  ASSERT_FALSE(sid.empty());
  auto ws = r.Dial("/workspaces/w1/term?sid=" + sid + "&attach=1");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Write("printf 'door=%s=\\n' \"$QUORVEL_CDP\"\r", true));
  std::string seen;
  ASSERT_TRUE(termtest::ReadWebSocketUntil(*ws, "=\r\n", nullptr, std::nullopt, &seen));
  const size_t at = seen.rfind("door=http://");
  ASSERT_NE(at, std::string::npos) << seen;
  const std::string door = seen.substr(at + 5, seen.find('=', at + 5) - at - 5);
  ASSERT_TRUE(AskDoor(door, 60s)) << door;
  ASSERT_NO_FATAL_FAILURE(
      termtest::ExpectAnswer(r, "DELETE", "/workspaces/w2/terms/" + sid, "", 404, "no such live session"));
  EXPECT_TRUE(AskDoor(door, 60s)) << "a refused close took the door of " << door;
  ASSERT_NO_FATAL_FAILURE(termtest::ExpectAnswer(r, "DELETE", "/workspaces/w1/terms/" + sid, "", 200, "closed"));
  EXPECT_TRUE(Eventually([&] { return !AskDoor(door, 2s); }, 200)) << "the door outlived its tab";
}

TEST(TerminalViews, AnAgentThatNeverStartsIsNotTypedInto) {
  testutil::TempDir bin("silent-agent");
  const std::string got = bin.path() + "/got";
  const std::string agent = bin.path() + "/claude";
  // It prints nothing, and keeps whatever reaches it.
  ASSERT_TRUE(base::WriteFileAtomic(agent, "#!/bin/sh\nstty -echo\ncat > '" + got + "'\n", 0755));
  Runner r(false, {"CLAUDE_BIN=" + agent});
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string first(300, 'q');
  const std::string sid = OpenTab(r, R"({"cmd":"claude","first":")" + first + R"("})");
  ASSERT_FALSE(sid.empty());
  // The runner waits ten seconds for the agent to speak, then says so.
  std::string log;
  ASSERT_TRUE(Eventually(
      [&] {
        auto got_log = r.Do("GET", "/workspaces/w1/terms/" + sid + "/log");
        log = got_log ? got_log->body : "";
        return log.find("Quorvel did not hand this to the agent (it never started): ") != std::string::npos;
      },
      800))
      << log;
  EXPECT_NE(log.find(std::string(200, 'q') + "…"), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(201, 'q')), std::string::npos) << log;
  EXPECT_EQ(base::ReadFile(got).value_or(""), "");
}

TEST(TerminalViews, TranscriptRecordsPageAndRefuseBadNames) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string dir = r.home.path() + "/.quorvel/qvlcode";
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/2026-01-02-fix.jsonl",
                                    "{\"kind\":\"user\",\"text\":\"hi\"}\n"
                                    "this line is not JSON\n"
                                    "{\"kind\":\"assistant\",\"args\":{\"n\":1}}\n"
                                    "{\"kind\":\"tool_call\"}\n"
                                    "{\"kind\":\"torn\",\"te"));
  const std::string secret = r.home.path() + "/secret.jsonl";
  ASSERT_TRUE(base::WriteFileAtomic(secret, "{\"key\":\"hidden\"}\n"));
  ASSERT_EQ(::symlink(secret.c_str(), (dir + "/leak.jsonl").c_str()), 0);
  auto get = [&](const std::string& id, const std::string& query = "") {
    auto got = r.Do("GET", "/qvlcode/sessions/" + id + "/records" + query);
    EXPECT_TRUE(got);
    return got ? std::make_pair(got->status, got->body) : std::make_pair(0, std::string());
  };
  EXPECT_EQ(get("2026-01-02-fix"),
            std::make_pair(200, std::string("{\"records\":[{\"kind\":\"user\",\"text\":\"hi\"},"
                                            "{\"kind\":\"assistant\",\"args\":{\"n\":1}},"
                                            "{\"kind\":\"tool_call\"}],\"next\":4}\n")));
  EXPECT_EQ(get("2026-01-02-fix", "?after=3").second, "{\"records\":[{\"kind\":\"tool_call\"}],\"next\":4}\n");
  // The torn line counts once its newline arrives.
  {
    const std::string rest = "xt\":\"done\"}\n";
    int fd = ::open((dir + "/2026-01-02-fix.jsonl").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ::close(fd);
  }
  EXPECT_EQ(get("2026-01-02-fix", "?after=4").second,
            "{\"records\":[{\"kind\":\"torn\",\"text\":\"done\"}],\"next\":5}\n");
  struct Case {
    std::string id;
    std::string query;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"a..b", "", 400, "session id is not a transcript name"},
      {".hidden", "", 400, "session id is not a transcript name"},
      {"-dash", "", 400, "session id is not a transcript name"},
      {std::string(201, 'a'), "", 400, "session id is not a transcript name"},
      {"2026-01-02-fix", "?after=-1", 400, "after must be a number of records, zero or more"},
      {"2026-01-02-fix", "?after=two", 400, "after must be a number of records, zero or more"},
      {"2026-01-02-fix", "?after=1.5", 400, "after must be a number of records, zero or more"},
      {"missing", "", 404, "no transcript for this session"},
      // A link in the folder is not followed to the file it names.
      {"leak", "", 404, "no transcript for this session"},
  };
  for (const auto& c : cases) {
    auto [status, body] = get(c.id, c.query);
    EXPECT_EQ(status, c.status) << c.id << c.query << " " << body;
    EXPECT_NE(body.find("\"message\":\"" + c.message + "\""), std::string::npos) << c.id << c.query << " " << body;
    EXPECT_EQ(body.find("hidden"), std::string::npos) << body;
  }
}

// The machine-wide tail finds a session that ended before a few hundred
// others, by its id and by the start of it: how many ended since does not
// make its transcript unknown.
TEST(TerminalViews, TheTailOfAShellThatEndedBeforeManyOthersIsFound) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string dir = r.home.path() + "/.quorvel/terminal";
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  const base::Time now = base::Time::Now();
  auto ended = [&](const std::string& sid, base::Duration ago, const std::string& printed) {
    const std::string rec = base::Marshal(base::Json{{"sid", sid},
                                                     {"scope", "w1"},
                                                     {"cmd", "shell"},
                                                     {"cwd", r.workspaces + "/w1"},
                                                     {"started", base::FormatRFC3339(now.Add(-ago - 1min).UTC())},
                                                     {"ended", base::FormatRFC3339(now.Add(-ago).UTC())},
                                                     {"bytes", static_cast<int64_t>(printed.size())},
                                                     {"reason", "exit"},
                                                     {"code", 0}});
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + sid + ".log", printed, 0600));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + sid + ".json", rec, 0600));
  };
  const std::string oldest = "0a1d" + std::string(28, '0');
  ASSERT_NO_FATAL_FAILURE(ended(oldest, 5h, "$ make\r\nbuilt the old target\r\n$ "));
  for (int i = 0; i < 230; ++i) {
    ASSERT_NO_FATAL_FAILURE(ended(fmt::format("{:032x}", 0xb0000 + i), std::chrono::minutes(i), "ok\r\n"));
  }
  for (const std::string& id : {oldest, std::string("0a1d")}) {
    auto tail = r.Do("GET", "/terms/" + id + "/tail");
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 200) << id << ": " << tail->body;
    EXPECT_NE(tail->body.find("built the old target"), std::string::npos) << id << ": " << tail->body;
  }
  auto none = r.Do("GET", "/terms/0a1e/tail");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404) << none->body;
}

TEST(TerminalViews, PicturesOnlyFromTheWorkspace) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string ws = r.workspaces + "/w1";
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  ASSERT_TRUE(base::WriteFileAtomic(ws + "/shot.png", png));
  const std::string outside = r.home.path() + "/elsewhere";
  ASSERT_TRUE(base::MkdirAll(outside));
  ASSERT_TRUE(base::WriteFileAtomic(outside + "/other.png", png));
  ASSERT_EQ(::symlink((outside + "/other.png").c_str(), (ws + "/link.png").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (ws + "/out").c_str()), 0);
  const std::string sid = OpenShell(r);
  ASSERT_FALSE(sid.empty());
  auto get = [&](const std::string& tab, const std::string& path) {
    auto got = r.Do("GET", "/workspaces/w1/terms/" + tab + "/image?path=" + net::QueryEscape(path));
    EXPECT_TRUE(got);
    return got ? *got : net::ClientResponse{};
  };
  auto ok = get(sid, ws + "/shot.png");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, png);
  EXPECT_EQ(ok.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(ok.header.Get("X-Content-Type-Options"), "nosniff");
  struct Case {
    std::string path;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {outside + "/other.png", 403, "forbidden"},
      {ws + "/link.png", 403, "forbidden"},
      {ws + "/out/other.png", 403, "forbidden"},
      {"shot.png", 400, "bad_request"},
      {ws + "/missing.png", 404, "not_found"},
  };
  for (const auto& c : cases) {
    auto got = get(sid, c.path);
    EXPECT_EQ(got.status, c.status) << c.path << " " << got.body;
    EXPECT_NE(got.body.find("\"error\":\"" + c.code + "\""), std::string::npos) << c.path << " " << got.body;
    EXPECT_NE(got.body, png);
  }
  auto unknown = get("nope", ws + "/shot.png");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("no such terminal in this workspace"), std::string::npos) << unknown.body;
}

TEST(TerminalViews, ShellShelfAndWhyBlockedWhileStopped) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string shelf = r.workspaces + "/w1/.quorvel/shells";
  ASSERT_TRUE(base::MkdirAll(shelf));
  ASSERT_TRUE(base::WriteFileAtomic(shelf + "/good.yaml", "name: Good\n"));
  ASSERT_TRUE(base::WriteFileAtomic(shelf + "/bad.yaml", "mode: Desk\n"));
  auto shells = r.Do("GET", "/shells?ws=w1");
  ASSERT_TRUE(shells);
  ASSERT_EQ(shells->status, 200) << shells->body;
  auto s = base::Unmarshal(shells->body);
  ASSERT_TRUE(s);
  ASSERT_EQ((*s)["shells"].size(), 1u) << shells->body;
  EXPECT_EQ((*s)["shells"][0]["id"].as_string(), "good");
  ASSERT_EQ((*s)["broken"].size(), 1u) << shells->body;
  EXPECT_EQ((*s)["broken"][0]["name"].as_string(), "bad");
  EXPECT_NE((*s)["broken"][0]["reason"].as_string().find("Desk"), std::string::npos);
  auto unknown = r.Do("GET", "/shells?ws=nope");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  auto post = r.Do("POST", "/shells");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);

  auto stop = r.Do("POST", "/stop", R"({"by":"hotkey"})");
  ASSERT_TRUE(stop);
  ASSERT_EQ(stop->status, 200) << stop->body;
  // The person's own shell from this machine would go through.
  auto hand = r.Do("GET", "/workspaces/w1/term/why?cmd=shell");
  ASSERT_TRUE(hand);
  ASSERT_EQ(hand->status, 200) << hand->body;
  EXPECT_TRUE(base::HasPrefix(hand->body, "{\"stop\":true,\"handShell\":true,\"pressure\":{")) << hand->body;
  // An agent tab is refused, and the person here could resume.
  auto agent = r.Do("GET", "/workspaces/w1/term/why?cmd=claude");
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->status, 200) << agent->body;
  auto a = base::Unmarshal(agent->body);
  ASSERT_TRUE(a) << agent->body;
  EXPECT_EQ((*a)["blocked"]["code"].as_string(), "stop_on");
  EXPECT_TRUE((*a)["blocked"]["resume"].as_bool());
  EXPECT_TRUE((*a)["stop"].as_bool());
  EXPECT_FALSE(a->contains("handShell"));
  EXPECT_GE((*a)["runnerUpSeconds"].as_int(), 0);
  // The socket itself is refused as the answer said.
  auto socket = r.Do("GET", "/workspaces/w1/term?cmd=claude");
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->status, 423) << socket->body;
}

}  // namespace
}  // namespace qvl
