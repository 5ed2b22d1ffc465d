// The terminals end to end: the built qvl-runner with a temporary HOME and
// a workspace folder, a real shell on a real pseudo-terminal, viewers over
// WebSocket, the tab routes and the stop switch freezing the shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "tests/terminals_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using termtest::Eventually;
using termtest::ProcState;
using termtest::ReadWebSocketUntil;
using termtest::Runner;

// Reads the transcript of the tab `sid` of w1 until it holds `want`:
// whether it came to, and the last transcript read in `*log`.
bool LogShows(Runner& r, const std::string& sid, std::string_view want, std::string* log) {
  return Eventually([&] {
    auto got = r.Do("GET", "/workspaces/w1/terms/" + sid + "/log");
    if (!got || got->status != 200) return false;
    *log = got->body;
    return log->find(want) != std::string::npos;
  });
}

// A viewer attached to the new shell tab `sid` of w1, its hello read and
// the shell's prompt set to "> " and seen (each read waiting up to `limit`
// when given); null, with the test failed, when a step fails.
std::unique_ptr<net::WebSocket> AttachWithPrompt(Runner& r, const std::string& sid,
                                                 std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  auto ws = r.Dial("/workspaces/w1/term?sid=" + sid + "&attach=1&hello=1");
  if (!ws) return nullptr;
  const bool ready = ws->Read() && ws->Write("PS1='> '; echo ready$((1))\r", true) &&
                     ReadWebSocketUntil(*ws, "ready1\r\n> ", nullptr, limit);
  EXPECT_TRUE(ready) << "no prompt in shell " << sid;
  return ready ? std::move(ws) : nullptr;
}

TEST(Terminals, ViewerTypesIntoALiveShellAndASecondViewerCannot) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  auto ws = r.Dial("/workspaces/w1/term?cmd=shell&hello=1&wheel=1");
  ASSERT_TRUE(ws);
  auto hello = ws->Read();
  ASSERT_TRUE(hello);
  auto h = base::Unmarshal(hello->data);
  ASSERT_TRUE(h) << hello->data;
  EXPECT_EQ((*h)["type"].as_string(), "hello");
  EXPECT_EQ((*h)["cmd"].as_string(), "shell");
  EXPECT_FALSE((*h)["resumed"].as_bool());
  const std::string sid = (*h)["sid"].as_string();
  ASSERT_EQ(sid.size(), 32u);
  ASSERT_TRUE(ws->Write("echo first$((20+1))\r", true));
  ASSERT_TRUE(ReadWebSocketUntil(*ws, "first21"));

  // Re-attaching gives the hello and the backlog with what was printed.
  auto second = r.Dial("/workspaces/w1/term?sid=" + sid + "&attach=1&hello=1&take=0&wheel=1");
  ASSERT_TRUE(second);
  auto h2 = second->Read();
  ASSERT_TRUE(h2);
  EXPECT_NE(h2->data.find("\"resumed\":true"), std::string::npos) << h2->data;
  auto backlog = second->Read();
  ASSERT_TRUE(backlog);
  EXPECT_TRUE(backlog->binary);
  EXPECT_NE(backlog->data.find("first21"), std::string::npos);
  // It does not hold the wheel, so its keystrokes go nowhere.
  ASSERT_TRUE(second->Write("echo sneak$((3*3))\r", true));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(ws->Write("echo after$((2*2))\r", true));
  ASSERT_TRUE(ReadWebSocketUntil(*second, "after4"));
  auto log_check = r.Do("GET", "/workspaces/w1/terms");
  ASSERT_TRUE(log_check);
  ASSERT_EQ(log_check->status, 200) << log_check->body;
  auto list = base::Unmarshal(log_check->body);
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["sessions"].size(), 1u);
  EXPECT_EQ((*list)["sessions"][0]["sid"].as_string(), sid);
  EXPECT_TRUE((*list)["sessions"][0]["attached"].as_bool());
  // The health answer counts the live shell, and as work in progress.
  auto health = r.Do("GET", "/healthz");
  ASSERT_TRUE(health);
  auto hz = base::Unmarshal(health->body);
  ASSERT_TRUE(hz) << health->body;
  EXPECT_EQ((*hz)["liveShells"], 1);
  EXPECT_EQ((*hz)["heldShells"], 0);
  EXPECT_GE((*hz)["busy"].as_int(), 1);

  // The input route types without a socket.
  auto input = r.Do("POST", "/workspaces/w1/terms/" + sid + "/input", R"({"input":"echo routed$((5+5))\r"})");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->status, 200) << input->body;
  EXPECT_EQ(input->body, "{\"status\":\"written\",\"bytes\":20}\n");
  ASSERT_TRUE(ReadWebSocketUntil(*ws, "routed10"));

  // Closing ends both sockets with 1000 "session ended".
  auto closed = r.Do("DELETE", "/workspaces/w1/terms/" + sid);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 200);
  while (ws->Read()) {
  }
  ASSERT_TRUE(ws->PeerClose());
  EXPECT_EQ(ws->PeerClose()->reason, "session ended");
  ASSERT_NO_FATAL_FAILURE(termtest::ExpectAnswer(r, "DELETE", "/workspaces/w1/terms/" + sid, "", 404,
                                                 "no such live session"));
}

TEST(Terminals, RouteTableAnswersAsTheGuardSays) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  ASSERT_NO_FATAL_FAILURE(termtest::ExpectAnswer(r, "PUT", "/workspaces/w1/terms", "", 405, "method_not_allowed"));
  ASSERT_NO_FATAL_FAILURE(termtest::ExpectAnswer(r, "GET", "/workspaces/nope/terms", "", 404, "workspace not found"));
  auto bad_id = r.Do("POST", "/workspaces/a%20b/terms", "{}");
  ASSERT_TRUE(bad_id);
  EXPECT_EQ(bad_id->status, 400);
  auto opened = r.Do("POST", "/workspaces/w1/terms", R"({"cmd":"shell","first":"hi"})");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 400);
  EXPECT_EQ(opened->body,
            "{\"error\":\"bad_request\",\"message\":\"only agent sessions can be handed a first message\"}\n");
  auto ok = r.Do("POST", "/workspaces/w1/terms", R"({"cmd":"shell","sid":"ignored"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201) << ok->body;
  auto body = base::Unmarshal(ok->body);
  ASSERT_TRUE(body);
  EXPECT_NE((*body)["sid"].as_string(), "ignored");
  EXPECT_EQ((*body)["workspace"].as_string(), "w1");
  auto gone = r.Dial("/workspaces/w1/term?sid=0123&attach=1");
  ASSERT_TRUE(gone);
  auto m = gone->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"gone","sid":"0123"})");
}

TEST(Terminals, LoadStatisticsWhyAndTheHistoryWrittenAtStop) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string sid = termtest::OpenShell(r);
  ASSERT_FALSE(sid.empty());
  auto stats = r.Do("GET", "/stats");
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->status, 200) << stats->body;
  auto s = base::Unmarshal(stats->body);
  ASSERT_TRUE(s);
  EXPECT_GT((*s)["machine"]["cpus"].as_int(), 0);
  ASSERT_EQ((*s)["sessions"].size(), 1u);
  EXPECT_EQ((*s)["sessions"][0]["sid"].as_string(), sid);
  EXPECT_TRUE((*s)["total"].contains("rssKb"));
  EXPECT_TRUE((*s)["spawns"]["byCommand"].is_array());
  auto post = r.Do("POST", "/stats");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);

  // The sampler takes its first sample at once.
  EXPECT_TRUE(Eventually([&] {
    auto h = r.Do("GET", "/stats/history?minutes=5000");
    return h && h->status == 200 && h->body.find("\"minutes\":1440") != std::string::npos &&
           h->body.find("\"samples\":[{") != std::string::npos;
  }));
  auto bad = r.Do("GET", "/stats/history?minutes=0");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  auto why = r.Do("GET", "/workspaces/any/term/why");
  ASSERT_TRUE(why);
  ASSERT_EQ(why->status, 200) << why->body;
  EXPECT_TRUE(base::HasPrefix(why->body, "{\"stop\":false,\"pressure\":{")) << why->body;

  auto shells = r.Do("GET", "/shells?ws=w1");
  ASSERT_TRUE(shells);
  EXPECT_EQ(shells->status, 200) << shells->body;
  EXPECT_EQ(shells->body, "{\"shells\":[],\"broken\":[]}\n");

  // The history is written when the runner stops.
  r.proc.reset();
  EXPECT_TRUE(base::Exists(r.home.path() + "/.quorvel/load-history.json"));
}

#if !defined(__APPLE__)
// On Linux the facts carry memory, load and the disk of "/"; a history
// file written by an earlier runner is served again after a restart, and
// the samples taken since join it in the file at the stop.
TEST(Terminals, LinuxFactsAndTheHistoryAcrossARestart) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  auto stats = r.Do("GET", "/stats");
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->status, 200) << stats->body;
  auto s = base::Unmarshal(stats->body);
  ASSERT_TRUE(s);
  const base::Json& m = (*s)["machine"];
  EXPECT_GT(m["memTotalKb"].as_int(), 0) << stats->body;
  EXPECT_GT(m["memAvailKb"].as_int(), 0) << stats->body;
  EXPECT_LE(m["memFreePct"].as_int(), 100) << stats->body;
  EXPECT_TRUE(m["load1"].is_number()) << stats->body;
  EXPECT_GT(m["diskTotalBytes"].as_int(), 0) << stats->body;
  EXPECT_GT(m["diskFreeBytes"].as_int(), 0) << stats->body;
  r.proc.reset();

  // An earlier runner's sample, ten minutes old, in the file.
  const base::Time old = base::Time::FromUnix(base::Time::Now().Unix() / 60 * 60 - 600);
  const std::string stamp = base::FormatRFC3339(old.UTC());
  const std::string file = r.home.path() + "/.quorvel/load-history.json";
  ASSERT_TRUE(base::WriteFileAtomic(
      file, R"({"format":1,"samples":[{"at":")" + stamp +
                R"(","load1":0.25,"cpus":2,"cpuPct":12.5,"memUsedPct":40,"swapUsedKb":null,"swapUsedPct":null,)"
                R"("diskUsedPct":50,"diskFreeBytes":1000}]})",
      0600));
  r.port = 0;  // any free port: the old one may still be held
  r.start();
  ASSERT_TRUE(r.proc->WaitHealthy());
  std::string body;
  EXPECT_TRUE(Eventually([&] {
    auto h = r.Do("GET", "/stats/history?minutes=60");
    if (!h || h->status != 200) return false;
    body = h->body;
    // The old sample, and the one the new runner took at once after it.
    return body.find(stamp) != std::string::npos && body.find(R"("load1":0.25)") != std::string::npos &&
           body.find("},{") != std::string::npos;
  }, 1200)) << body;
  EXPECT_NE(body.find(R"("volume":"/")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("diskUsedPct":)"), std::string::npos) << body;
  r.proc.reset();
  auto saved = base::ReadFile(file);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(stamp), std::string::npos) << *saved;
  auto parsed = base::Unmarshal(*saved);
  ASSERT_TRUE(parsed);
  EXPECT_GE((*parsed)["samples"].size(), 2u) << *saved;
}
#endif

// The stop switch's read view lists each live shell with the program busy
// under it and the shell's last words, and keeps doing so while it is asked
// again and again.
TEST(Terminals, TheStopViewNamesTheBusyProgramAndPreviewOfEachShell) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string sid = termtest::OpenShell(r);
  ASSERT_FALSE(sid.empty());
  auto input = r.Do("POST", "/workspaces/w1/terms/" + sid + "/input", R"({"input":"echo marker$((6*7)); sleep 300\r"})");
  ASSERT_TRUE(input && input->status == 200);
  base::Json row;
  int asked = 0;
  EXPECT_TRUE(Eventually([&] {
    ++asked;
    const base::Json view = termtest::JsonIfOk(r, "/stop");
    if (view.is_null()) return false;
    for (const auto& s : view["story"]["sessions"].as_array()) {
      if (s["sid"].as_string() == sid) row = s;
    }
    return row["who"].as_string() == "sleep" && row["preview"].as_string().find("echo marker") != std::string::npos;
  }, 600))
      << base::Marshal(row) << " after " << asked << " looks";
  EXPECT_EQ(row["where"], "w1");
  EXPECT_EQ(row["frozen"], false);
  // A closed shell leaves the view.
  ASSERT_TRUE(r.Do("DELETE", "/workspaces/w1/terms/" + sid));
  EXPECT_TRUE(Eventually([&] {
    auto view = r.Do("GET", "/stop");
    return view && view->body.find(sid) == std::string::npos;
  }));
}

// The stop view's preview is typed text shown to a person: a token typed in
// a shell is hidden there as everywhere else. It is read again once the
// shell has written more, so a newer command replaces it.
TEST(Terminals, TheStopViewHidesATypedTokenAndFollowsNewCommands) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string sid = termtest::OpenShell(r);
  ASSERT_FALSE(sid.empty());
  const std::string token = "ghp_" + std::string("abcdefghijklmnopqrstuvwxyz0123456789");
  auto preview = [&] {
    const base::Json view = termtest::JsonIfOk(r, "/stop");
    if (view.is_null()) return std::string();
    for (const auto& s : view["story"]["sessions"].as_array()) {
      if (s["sid"].as_string() == sid) return s["preview"].as_string();
    }
    return std::string();
  };
  auto type = [&](const std::string& line) {
    auto input = r.Do("POST", "/workspaces/w1/terms/" + sid + "/input",
                      R"({"input":")" + line + R"(\r"})");
    ASSERT_TRUE(input && input->status == 200);
  };
  type("echo first " + token);
  std::string seen;
  EXPECT_TRUE(Eventually([&] { return (seen = preview()).find("echo first") != std::string::npos; }, 1200)) << seen;
  EXPECT_EQ(seen.find(token), std::string::npos) << seen;
  EXPECT_NE(seen.find("«hidden»"), std::string::npos) << seen;
  // Asked again and again meanwhile, the view still takes the newer line.
  type("echo the second command, longer than the first one was");
  EXPECT_TRUE(Eventually([&] { return (seen = preview()).find("echo the second command") != std::string::npos; }, 1200))
      << seen;
}

// The stop view asked again and again follows a shell's state: working
// while it writes, quiet a few seconds after its last output with nothing
// else happening, working again when it writes again; the two shells keep
// their order (the one quiet for longer last) as their quiet seconds count.
TEST(Terminals, TheStopViewAskedAgainAndAgainFollowsTheShellsStates) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  std::vector<std::string> sids;
  for (int i = 0; i < 2; ++i) {
    sids.push_back(termtest::OpenShell(r));
    ASSERT_FALSE(sids.back().empty());
  }
  // sid -> state, in the view's order.
  auto states = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    const base::Json view = termtest::JsonIfOk(r, "/stop");
    if (view.is_null()) return out;
    for (const auto& s : view["story"]["sessions"].as_array()) {
      out.emplace_back(s["sid"].as_string(), s["state"].as_string());
    }
    return out;
  };
  // How many of the shells have written anything yet.
  auto printed = [&] {
    const base::Json list = termtest::JsonIfOk(r, "/workspaces/w1/terms");
    if (list.is_null()) return 0;
    int n = 0;
    for (const auto& s : list["sessions"].as_array()) n += s["bytes"].as_int() > 0 ? 1 : 0;
    return n;
  };
  using Seen = std::vector<std::pair<std::string, std::string>>;
  Seen seen;
  // Both quiet once their prompts are old enough; asked all along. A shell
  // that has not printed its prompt yet is quiet too, and turns working
  // when the prompt comes: on a loaded machine that can be after the input.
  ASSERT_TRUE(Eventually([&] {
    seen = states();
    return seen.size() == 2 && seen[0].second == "quiet" && seen[1].second == "quiet" && printed() == 2;
  }, 1200));
  auto input = r.Do("POST", "/workspaces/w1/terms/" + sids[1] + "/input", R"({"input":"echo again\r"})");
  ASSERT_TRUE(input && input->status == 200);
  EXPECT_TRUE(Eventually([&] {
    seen = states();
    return seen == Seen{{sids[1], "working"}, {sids[0], "quiet"}};
  }, 600));
  // Quiet again with nothing written: now the fresher of the two comes first.
  EXPECT_TRUE(Eventually([&] {
    seen = states();
    return seen == Seen{{sids[1], "quiet"}, {sids[0], "quiet"}};
  }, 1200));
}

TEST(Terminals, StopFreezesTheShellTreeAndResumeThawsIt) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string sid = termtest::OpenShell(r);
  ASSERT_FALSE(sid.empty());
  auto input = r.Do("POST", "/workspaces/w1/terms/" + sid + "/input", R"({"input":"sleep 300\r"})");
  ASSERT_TRUE(input && input->status == 200);
  auto list = r.Do("GET", "/workspaces/w1/terms");
  ASSERT_TRUE(list);
  const int shell = static_cast<int>((*base::Unmarshal(list->body))["sessions"][0]["pid"].as_int());
  ASSERT_GT(shell, 0);
  // The sleep running below the shell.
  int child = 0;
  ASSERT_TRUE(Eventually([&] {
    auto kids = base::ReadFile("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
    if (!kids || base::TrimSpace(*kids).empty()) return false;
    child = std::stoi(*kids);
    return true;
  }));
  auto stop = r.Do("POST", "/stop", R"({"by":"hotkey"})");
  ASSERT_TRUE(stop);
  ASSERT_EQ(stop->status, 200) << stop->body;
  // The runner's process table may be up to 2 s old and its re-freeze pass
  // comes every 3 s, so a child younger than the table is frozen by the
  // next pass.
  EXPECT_TRUE(Eventually([&] { return ProcState(shell) == "T" && ProcState(child) == "T"; }, 600))
      << ProcState(shell) << ProcState(child);
  auto resume = r.Do("POST", "/stop/choose", R"({"choice":"resume"})");
  ASSERT_TRUE(resume);
  ASSERT_EQ(resume->status, 200) << resume->body;
  EXPECT_TRUE(Eventually([&] { return ProcState(shell) != "T" && ProcState(child) != "T"; }))
      << ProcState(shell) << ProcState(child);
}

TEST(Terminals, TabLeavesATranscriptReadBackFromTheLogRoute) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string sid = termtest::OpenShell(r);
  ASSERT_FALSE(sid.empty());
  auto typed = r.Do("POST", "/workspaces/w1/terms/" + sid + "/input",
                    R"({"input":"echo logged$((7*6)) token=${TERMINAL_TOKEN:-none} term=$TERM\r"})");
  ASSERT_TRUE(typed && typed->status == 200);
  std::string log;
  ASSERT_TRUE(LogShows(r, sid, "logged42 token=none term=xterm-256color", &log)) << log;
  const std::string dir = r.home.path() + "/.quorvel/terminal";
  auto info = base::Stat(dir + "/" + sid + ".log");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(dir)->mode & 0777, 0700u);
  // The input route's refusals.
  auto empty = r.Do("POST", "/workspaces/w1/terms/" + sid + "/input", R"({"input":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  ASSERT_NO_FATAL_FAILURE(termtest::ExpectAnswer(r, "POST", "/workspaces/w1/terms/" + sid + "/input",
                                                 R"({"input":"x","more":1})", 400,
                                                 "body must be {input: string}: json: unknown field"));
  auto big = r.Do("POST", "/workspaces/w1/terms/" + sid + "/input", R"({"input":")" + std::string(8193, 'x') + R"("})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  auto closed = r.Do("DELETE", "/workspaces/w1/terms/" + sid);
  ASSERT_TRUE(closed && closed->status == 200);
  base::Json record;
  ASSERT_TRUE(Eventually([&] {
    const base::Json got = termtest::JsonIfOk(r, "/workspaces/w1/terms/" + sid + "/record");
    if (!got["record"].contains("ended")) return false;
    record = got["record"];
    return true;
  }));
  EXPECT_EQ(record["reason"].as_string(), "killed");
  EXPECT_GT(record["bytes"].as_int(), 0);
  // The record names the build that wrote it, as the build itself says.
  EXPECT_EQ(record["build"].as_string(), base::RunnerVersion());
  auto records = r.Do("GET", "/workspaces/w1/term-records");
  ASSERT_TRUE(records);
  EXPECT_NE(records->body.find(sid), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(termtest::ExpectAnswer(r, "GET", "/workspaces/w1/terms/nope/record", "", 404,
                                                 "no transcript for this session"));
}

TEST(Terminals, AFolderOpenedAsAWorkspaceGetsShellTabs) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string folder = r.home.path() + "/projects/My App";
  ASSERT_TRUE(base::MkdirAll(folder));
  ASSERT_NO_FATAL_FAILURE(termtest::ExpectAnswer(r, "POST", "/workspaces/open-local",
                                                 base::Marshal(base::Json{{"path", folder}}), 409, "not_a_git_repo"));
  auto relative = r.Do("POST", "/workspaces/open-local", R"({"path":"projects/app"})");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->status, 400);
  auto opened = r.Do("POST", "/workspaces/open-local", base::Marshal(base::Json{{"path", folder}, {"initGit", true}}));
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200) << opened->body;
  auto ws = base::Unmarshal(opened->body);
  ASSERT_TRUE(ws);
  EXPECT_EQ((*ws)["id"].as_string(), "My-App");
  EXPECT_EQ((*ws)["branch"].as_string(), "main");
  EXPECT_TRUE((*ws)["fresh"].as_bool());
  auto tab = r.Do("POST", "/workspaces/My-App/terms", R"({"cmd":"shell"})");
  ASSERT_TRUE(tab);
  ASSERT_EQ(tab->status, 201) << tab->body;
  auto cwd = (*base::Unmarshal(tab->body))["cwd"].as_string();
  EXPECT_NE(cwd.find("My App"), std::string::npos) << cwd;
  // The plain terminal opens in the home workspace.
  auto plain = r.Dial("/ws?cmd=shell&hello=1");
  ASSERT_TRUE(plain);
  auto hello = plain->Read();
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->data.find("\"type\":\"hello\""), std::string::npos) << hello->data;
  auto home_tabs = r.Do("GET", "/workspaces/home/terms");
  ASSERT_TRUE(home_tabs);
  EXPECT_EQ(home_tabs->status, 200) << home_tabs->body;
  EXPECT_EQ((*base::Unmarshal(home_tabs->body))["sessions"].size(), 1u);
}

// Keys typed one message at a time, as a person types: each key's echo
// comes back before the next key goes, once and in order, whether the
// shell is held or lives in the runner, and the transcript has the line
// once. A program that does not echo takes keys as well.
TEST(Terminals, KeysTypedOneAtATimeComeBackOnceAndInOrder) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held shell" : "shell in the runner");
    Runner r(held);
    ASSERT_TRUE(r.proc->WaitHealthy());
    const std::string sid = termtest::OpenShell(r);
    ASSERT_FALSE(sid.empty());
    // The prompt first, so that what follows is the keys' echo alone.
    auto ws = AttachWithPrompt(r, sid);
    ASSERT_TRUE(ws);

    auto typeAlone = [&](const std::string& line) {
      std::string seen;
      for (size_t i = 0; i < line.size(); ++i) {
        ASSERT_TRUE(ws->Write(line.substr(i, 1), true));
        const std::string want = line.substr(0, i + 1);
        while (seen.size() < want.size()) {
          auto m = ws->Read();
          ASSERT_TRUE(m) << "after " << want;
          if (m->binary) seen += m->data;
        }
        ASSERT_EQ(seen, want);
      }
    };
    const std::string line = "echo kk$((6*7)) aabbcc";
    typeAlone(line);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ws->Write("\r", true));
    std::string rest;
    for (int i = 0; i < 50 && rest.find("kk42 aabbcc\r\n> ") == std::string::npos; ++i) {
      auto m = ws->Read();
      ASSERT_TRUE(m);
      if (m->binary) rest += m->data;
    }
    EXPECT_EQ(rest, "\r\nkk42 aabbcc\r\n> ");

    // Without echo the keys still go, one by one, and the program's answer
    // comes whole.
    ASSERT_TRUE(ws->Write("stty -echo; read a; stty echo; echo got=$a\r", true));
    ASSERT_TRUE(ReadWebSocketUntil(*ws, "stty echo; echo got=$a\r\n"));
    std::this_thread::sleep_for(200ms);
    for (char c : std::string("quiet\r")) ASSERT_TRUE(ws->Write(std::string(1, c), true));
    EXPECT_TRUE(ReadWebSocketUntil(*ws, "got=quiet\r\n> "));

    std::string log;
    EXPECT_TRUE(LogShows(r, sid, "got=quiet", &log)) << log;
    const std::string once = "> " + line + "\r\nkk42 aabbcc\r\n";
    const size_t at = log.find(once);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(once, at + 1), std::string::npos) << log;
  }
}

// Output of several reads of a held shell's terminal, short of output in
// bulk, read by the runner itself: the viewer gets all of it once and in
// order, and so does the holder, whose record of it a runner started
// after this one was killed replays.
TEST(Terminals, HeldOutputOfSeveralTerminalReadsComesWholeAndReachesTheHolder) {
  Runner r(/*with_holder=*/true);
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string sid = termtest::OpenShell(r);
  ASSERT_FALSE(sid.empty());
  auto ws = AttachWithPrompt(r, sid, 10s);
  ASSERT_TRUE(ws);
  // About 22 KiB: more than five reads of a terminal, a third of bulk.
  std::string want;
  for (int i = 1; i <= 4000; ++i) want += std::to_string(i) + "\r\n";
  want += "END2\r\n";
  ASSERT_TRUE(ws->Write("seq 1 4000; echo END$((2))\r", true));
  auto numbers = [&](const std::string& seen) {
    const size_t from = seen.find("\r\n1\r\n");
    return from == std::string::npos ? std::string() : seen.substr(from + 2, want.size());
  };
  std::string seen;
  ASSERT_TRUE(ReadWebSocketUntil(*ws, "END2\r\n", nullptr, 10s, &seen)) << seen.size() << " bytes in";
  EXPECT_EQ(numbers(seen), want);

  ASSERT_TRUE(r.restartAfter(SIGKILL));
  auto again = r.Dial("/workspaces/w1/term?sid=" + sid + "&attach=1&hello=1");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Read());  // the hello
  // Bounded: a holder that kept no record of the output sends none.
  auto backlog = again->Read(std::chrono::seconds(10));
  ASSERT_TRUE(backlog) << "no backlog from the holder";
  EXPECT_EQ(numbers(backlog->data), want);
  EXPECT_EQ(backlog->data.find("END2\r\n"), backlog->data.rfind("END2\r\n"));
}

TEST(Terminals, HeldShellOutlivesTheRunner) {
  Runner r(/*with_holder=*/true);
  ASSERT_TRUE(r.proc->WaitHealthy());
  const std::string sid = termtest::OpenShell(r);
  ASSERT_FALSE(sid.empty());
  auto typed = r.Do("POST", "/workspaces/w1/terms/" + sid + "/input", R"({"input":"echo before$((4+4))\r"})");
  ASSERT_TRUE(typed && typed->status == 200);
  ASSERT_TRUE(Eventually([&] {
    auto log = r.Do("GET", "/workspaces/w1/terms/" + sid + "/log");
    return log && log->body.find("before8") != std::string::npos;
  }));
  const std::string dir = r.home.path() + "/.quorvel";
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/ptyd.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto lock = base::ReadFile(dir + "/ptyd.lock");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(base::HasPrefix(*lock, "pid=") && base::HasSuffix(*lock, " proto=1\n")) << *lock;

  for (int sig : {SIGTERM, SIGKILL}) {
    ASSERT_TRUE(r.restartAfter(sig));
    auto list = r.Do("GET", "/workspaces/w1/terms");
    ASSERT_TRUE(list);
    auto sessions = (*base::Unmarshal(list->body))["sessions"];
    ASSERT_EQ(sessions.size(), 1u) << "after signal " << sig << ": " << list->body;
    EXPECT_EQ(sessions[0]["sid"].as_string(), sid);
    // It kept its output and still takes input.
    auto ws = r.Dial("/workspaces/w1/term?sid=" + sid + "&attach=1&hello=1");
    ASSERT_TRUE(ws);
    auto hello = ws->Read();
    ASSERT_TRUE(hello);
    auto backlog = ws->Read();
    ASSERT_TRUE(backlog);
    EXPECT_NE(backlog->data.find("before8"), std::string::npos);
    const std::string marker = "after" + std::to_string(sig);
    ASSERT_TRUE(ws->Write("echo " + marker + "$((0))\r", true));
    EXPECT_TRUE(ReadWebSocketUntil(*ws, marker + "0"));
  }

  // An upgrade in place while the shell prints a numbered sequence: the new
  // image takes the shell back with every line exactly once, in order.
  // The upgrade answers before the old image execs, and that image keeps
  // serving until then: a request it takes meanwhile loses its connection
  // to the exec. A viewer of the old image ends only with it, so the test
  // waits for that before it speaks to the new one.
  auto old_image = r.Dial("/workspaces/w1/term?sid=" + sid + "&attach=1&take=0");
  ASSERT_TRUE(old_image);
  auto counting = r.Do("POST", "/workspaces/w1/terms/" + sid + "/input",
                       R"({"input":"for i in $(seq 1 200); do echo L$i; sleep 0.005; done; echo DONE$((1))\r"})");
  ASSERT_TRUE(counting && counting->status == 200);
  std::this_thread::sleep_for(150ms);
  auto upgrade = r.Do("POST", "/runner/upgrade", "");
  ASSERT_TRUE(upgrade);
  ASSERT_EQ(upgrade->status, 202) << upgrade->body;
  Result<net::Message> viewed = old_image->Read(20s);
  while (viewed) viewed = old_image->Read(20s);
  EXPECT_FALSE(Is(viewed.error(), ErrTimeout)) << "the old image's viewer still open: " << viewed.error().Message();
  ASSERT_TRUE(r.proc->WaitHealthy());
  std::string seen;
  ASSERT_TRUE(Eventually([&] {
    auto list = r.Do("GET", "/workspaces/w1/terms");
    if (!list || list->status != 200) return false;
    auto ws = r.Dial("/workspaces/w1/term?sid=" + sid + "&attach=1&take=0");
    if (!ws) return false;
    auto backlog = ws->Read();
    if (!backlog) return false;
    seen = backlog->data;
    return seen.find("DONE1") != std::string::npos;
  }, 400)) << seen;
  const std::string lines = seen.substr(seen.find("L1\r\n"));
  std::string want;
  for (int i = 1; i <= 200; ++i) want += "L" + std::to_string(i) + "\r\n";
  EXPECT_EQ(lines.substr(0, want.size()), want);
}

}  // namespace
}  // namespace qvl
