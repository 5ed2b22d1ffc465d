// The built runner's debugger doors on workspaces made here: Python under
// Debian's debugpy and Go under Delve for real, node through a js-debug
// release served from loopback, and the refusals of the doors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "debug-token-81c2e4";

void write(const std::string& path, std::string_view data) {
  ASSERT_TRUE(testutil::WriteFixture(path, data)) << path;
}

// `n` listening loopback sockets of this process, the open-file limit
// raised for them (none when the hard limit is too low).
std::vector<base::Fd> manySockets(size_t n) {
  std::vector<base::Fd> out;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < n + 200) return out;
  rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, n + 200);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return out;
  for (size_t i = 0; i < n; ++i) {
    base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 1) != 0) break;
    out.push_back(std::move(fd));
  }
  EXPECT_EQ(out.size(), n);
  return out;
}

using Reply = e2e::JsonReply;

constexpr std::string_view kApp =
    "def add(a, b):\n"
    "    api_key = \"sk-ant-api03-abcdefghijklmnopqrstuvwxyz012345\"\n"
    "    total = a + b\n"
    "    return total\n"
    "\n"
    "x = add(1, 2)\n"
    "print(\"done\", x)\n";

// Workspaces w1 and w2 (git repositories) and the built runner, with its
// own TMPDIR so the private folder it makes there can be looked at.
struct Debugger {
  testutil::TempDir home{"debug-e2e-"};
  std::string w1 = home.sub("ws/w1");
  std::string w2 = home.sub("ws/w2");
  std::string tmp = home.sub("tmp");
  std::unique_ptr<e2e::RunnerProcess> runner;

  explicit Debugger(std::vector<std::string> env = {}) {
    for (const auto& w : {w1, w2}) e2e::CommitFirst(w, {{"app.py", std::string(kApp)}});
    EXPECT_TRUE(base::MkdirAll(tmp, 0700));
    env.push_back("WORKSPACES_DIR=" + home.sub("ws"));
    // Debian's own python3 comes first: it is the one with debugpy.
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TMPDIR=" + tmp);
    runner = std::make_unique<e2e::RunnerProcess>(
        e2e::RunnerOptions{.home = home.path(), .token = std::string(kToken), .env = std::move(env)});
    EXPECT_TRUE(runner->WaitHealthy());
  }

  Reply Do(const std::string& method, const std::string& path, const Json& body = Json()) {
    const std::string text = body.is_null() ? "" : base::Marshal(body);
    return e2e::ReplyOf(e2e::Call(*runner, kToken, method, path, text, 200s, e2e::JsonBodyHeader(text)));
  }

  std::string sessions(const std::string& ws = "w1") { return "/workspaces/" + ws + "/debug/sessions"; }
  // The routes of session `sid` of w1 start with this.
  std::string session(const std::string& sid) { return sessions() + "/" + sid; }

  // Waits for frame n of a session.
  Json frame(const std::string& sid, int n, std::chrono::seconds limit = 120s) {
    Json got;
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          auto r = Do("GET", session(sid) + "/frames/" + std::to_string(n));
          if (r.status != 200) return false;
          got = r.body;
          return true;
        },
        limit))
        << "frame " << n;
    return got;
  }

  std::string state(const std::string& sid) {
    const Reply list = Do("GET", sessions());
    if (!list.body.is_array()) return "";
    for (const auto& i : list.body.as_array()) {
      if (i["id"].as_string() == sid) return i["state"].as_string();
    }
    return "";
  }

  std::vector<Json> timeline(const std::string& sid) {
    auto r = Do("GET", session(sid) + "/timeline");
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.is_array() ? r.body.as_array() : std::vector<Json>{};
  }
};

const Json* var(const Json& frame, const std::string& name) {
  for (const auto& s : frame["scopes"].as_array()) {
    for (const auto& v : s["vars"].as_array()) {
      if (v["name"].as_string() == name) return &v;
    }
  }
  return nullptr;
}

// The stream of a session, read on a thread of its own until stopped.
struct Follow {
  e2e::EventStream stream;

  Follow(Debugger& d, const std::string& sid) : stream(*d.runner, kToken, d.session(sid) + "/stream") {}
  // Whether an event of the stream (its data JSON) is of `kind`, and of
  // `ref` when one is given.
  bool Has(const std::string& kind, const std::string& ref = "") const {
    for (const auto& ev : stream.Events()) {
      auto e = base::Unmarshal(ev.data);
      if (e && (*e)["kind"].as_string() == kind && (ref.empty() || (*e)["ref"].as_string() == ref)) return true;
    }
    return false;
  }
};

TEST(EditorDebug, PythonUnderDebugpyStopsStepsAndEnds) {
  if (!base::Exists("/usr/bin/python3")) GTEST_SKIP() << "no Debian python3";
  Debugger d;
  Json bp = Json::array({Json::object({{"path", "app.py"}, {"line", 4}})});
  auto start = d.Do("POST", d.sessions(),
                    Json::object({{"lang", " Python "}, {"program", "app.py"}, {"breakpoints", bp}, {"actor", "agent"}}));
  ASSERT_EQ(start.status, 200) << start.raw;
  const std::string sid = start.body["id"].as_string();
  EXPECT_TRUE(sid.starts_with("python-") && sid.ends_with("-1")) << sid;
  EXPECT_EQ(start.body["program"].as_string(), "app.py");

  Json f1 = d.frame(sid, 1);
  ASSERT_EQ(f1["n"].as_int(), 1);
  ASSERT_FALSE(f1["stack"].empty());
  EXPECT_EQ(f1["stack"][0]["path"].as_string(), "app.py");
  EXPECT_EQ(f1["stack"][0]["line"].as_int(), 4);
  EXPECT_EQ(f1["reason"].as_string(), "breakpoint");
  EXPECT_TRUE(f1["masked"].as_bool());
  const Json* key = var(f1, "api_key");
  ASSERT_NE(key, nullptr) << base::Marshal(f1);
  EXPECT_EQ((*key)["value"].as_string(), "«hidden»");
  const Json* total = var(f1, "total");
  ASSERT_NE(total, nullptr);
  EXPECT_EQ((*total)["value"].as_string(), "3");
  EXPECT_EQ(d.state(sid), "stopped");

  const int64_t frame_id = f1["stack"][0]["id"].as_int();
  auto secret = d.Do("POST", d.session(sid) + "/evaluate",
                     Json::object({{"expression", "api_key"}, {"frameId", frame_id}, {"actor", "agent"}}));
  ASSERT_EQ(secret.status, 200) << secret.raw;
  EXPECT_EQ(secret.body["result"].as_string(), "«hidden»");
  // An expression that is itself a secret is hidden in the timeline too.
  auto literal = d.Do("POST", d.session(sid) + "/evaluate",
                      Json::object({{"expression", "'sk-ant-api03-zyxwvutsrqponmlkjihgfedcba987654'"},
                                    {"frameId", frame_id},
                                    {"actor", "agent"}}));
  EXPECT_EQ(literal.body["result"].as_string(), "«hidden»") << literal.raw;
  // The program runs without the runner's credentials.
  auto env = d.Do("POST", d.session(sid) + "/evaluate",
                  Json::object({{"expression", "__import__('os').environ.get('TERMINAL_TOKEN', 'left out')"},
                                {"frameId", frame_id}}));
  EXPECT_EQ(env.body["result"].as_string(), "'left out'") << env.raw;
  for (const std::string n : {"0", "-1", "abc", "99"}) {
    auto none = d.Do("GET", d.session(sid) + "/frames/" + n);
    EXPECT_EQ(none.status, 404) << n;
    EXPECT_EQ(none.raw, "no such frame\n") << n;
  }
  auto sum = d.Do("POST", d.session(sid) + "/evaluate", Json::object({{"expression", "a + b * 10"}, {"frameId", frame_id}}));
  EXPECT_EQ(sum.body["result"].as_string(), "21");

  // The stream replays what happened, then follows.
  Follow follow(d, sid);
  ASSERT_TRUE(testutil::Eventually([&] { return follow.Has("debug.stop", "frame/1"); }, 60s));
  // A file's breakpoints are replaced; an empty list clears them.
  auto clear = d.Do("POST", d.session(sid) + "/breakpoints",
                    Json::object({{"path", "./app.py"}, {"breakpoints", Json::array()}, {"actor", "agent"}}));
  EXPECT_EQ(clear.status, 204) << clear.raw;
  auto next = d.Do("POST", d.session(sid) + "/cmd", Json::object({{"command", "next"}, {"actor", "agent"}}));
  EXPECT_EQ(next.status, 204) << next.raw;
  ASSERT_TRUE(testutil::Eventually([&] { return follow.Has("debug.stop", "frame/2"); }, 60s));
  Json f2 = d.frame(sid, 2);
  EXPECT_EQ(f2["reason"].as_string(), "step");
  auto bad = d.Do("POST", d.session(sid) + "/cmd", Json::object({{"command", "jump"}}));
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.raw, "unknown debug command \"jump\"\n");

  auto cont = d.Do("POST", d.session(sid) + "/cmd", Json::object({{"command", "continue"}}));
  EXPECT_EQ(cont.status, 204) << cont.raw;
  ASSERT_TRUE(testutil::Eventually([&] { return d.state(sid) == "exited"; }, 60s));
  EXPECT_EQ(d.Do("GET", d.session(sid) + "/frames/1").status, 200);  // still readable

  auto events = d.timeline(sid);
  std::vector<std::string> summaries;
  for (const auto& e : events) summaries.push_back(e["summary"].as_string());
  auto has = [&](const std::string& s) { return std::find(summaries.begin(), summaries.end(), s) != summaries.end(); };
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0]["kind"].as_string(), "debug.agent");
  EXPECT_EQ(events[0]["data"]["actor"].as_string(), "agent");
  EXPECT_EQ(summaries[0], "агент: start python app.py");
  EXPECT_EQ(summaries[1], "запуск python app.py");
  EXPECT_TRUE(has("остановка в app.py:4, причина breakpoint")) << base::Join(summaries, "|");
  EXPECT_TRUE(has("агент: evaluate api_key"));
  EXPECT_TRUE(has("агент: evaluate «hidden»"));
  for (const auto& s : summaries) EXPECT_EQ(s.find("zyxwvuts"), std::string::npos);
  EXPECT_TRUE(has("агент: breakpoints app.py: сняты"));
  EXPECT_TRUE(has("агент: next"));
  std::string printed;  // the program's print may come in pieces
  for (const auto& e : events)
    if (e["kind"].as_string() == "debug.output" && e["data"]["category"].as_string() == "stdout")
      printed += e["summary"].as_string();
  EXPECT_EQ(printed, "done 3") << base::Join(summaries, "|");
  EXPECT_TRUE(has("процесс завершён с кодом 0")) << base::Join(summaries, "|");
  for (const auto& s : summaries) EXPECT_EQ(s.find("ptvsd"), std::string::npos);  // telemetry stays out

  // Another workspace sees none of it.
  EXPECT_EQ(d.Do("GET", d.sessions("w2")).raw, "[]\n");
  auto other = d.Do("GET", d.sessions("w2") + "/" + sid + "/timeline");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.raw, "no such debug session\n");
}

// A program that starts Python children (a subprocess of the same
// interpreter, and a fork) runs to its end under the debugger, its
// children debugged as child sessions: a breakpoint in the subprocess's
// file stops there, and every output line reaches the timeline.
TEST(EditorDebug, PythonThatStartsPythonChildrenRunsToItsEnd) {
  if (!base::Exists("/usr/bin/python3")) GTEST_SKIP() << "no Debian python3";
  Debugger d;
  write(d.w1 + "/child.py",
        "import sys\n"
        "word = 'hello from the child'\n"
        "print(word)\n"
        "sys.stdout.flush()\n");
  write(d.w1 + "/parent.py",
        "import os, subprocess, sys\n"
        "r = subprocess.run([sys.executable, 'child.py'], capture_output=True, text=True)\n"
        "print('child said: ' + r.stdout.strip())\n"
        "sys.stdout.flush()\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    print('the fork ran')\n"
        "    sys.stdout.flush()\n"
        "    os._exit(3)\n"
        "_, status = os.waitpid(pid, 0)\n"
        "print('parent done, fork ended with %d' % os.waitstatus_to_exitcode(status))\n");
  // Unstopped, it runs to its end.
  auto plain = d.Do("POST", d.sessions(), Json::object({{"lang", "python"}, {"program", "parent.py"}}));
  ASSERT_EQ(plain.status, 200) << plain.raw;
  const std::string first = plain.body["id"].as_string();
  ASSERT_TRUE(testutil::Eventually([&] { return d.state(first) == "exited"; }, 90s)) << d.state(first);
  // The lines the programs printed. An output entry holds what the adapter
  // read from the pipe at once: a lone line break, or on a loaded machine
  // two lines written close together (the fork's last and its parent's), so
  // entries are split at their line breaks. Each line here is written at
  // once, so none straddles two entries.
  auto said = [&](const std::string& sid) {
    std::vector<std::string> out;
    for (const auto& e : d.timeline(sid)) {
      if (e["kind"].as_string() != "debug.output") continue;
      for (auto& line : base::Split(e["summary"].as_string(), "\n")) out.push_back(std::move(line));
    }
    return out;
  };
  auto has = [](const std::vector<std::string>& lines, const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  };
  ASSERT_TRUE(testutil::Eventually([&] { return has(said(first), "parent done, fork ended with 3"); }, 30s))
      << base::Join(said(first), "\n");
  EXPECT_TRUE(has(said(first), "child said: hello from the child")) << base::Join(said(first), "\n");
  EXPECT_TRUE(has(said(first), "the fork ran")) << base::Join(said(first), "\n");
  for (const auto& e : d.timeline(first)) EXPECT_NE(e["kind"].as_string(), "debug.error") << e["summary"].as_string();

  // With a breakpoint in the child's file, the child stops there.
  Json bp = Json::array({Json::object({{"path", "child.py"}, {"line", 3}})});
  auto stopped = d.Do("POST", d.sessions(),
                      Json::object({{"lang", "python"}, {"program", "parent.py"}, {"breakpoints", bp}}));
  ASSERT_EQ(stopped.status, 200) << stopped.raw;
  const std::string sid = stopped.body["id"].as_string();
  Json f1 = d.frame(sid, 1, 90s);
  ASSERT_FALSE(f1["stack"].empty()) << base::Marshal(f1);
  EXPECT_EQ(f1["stack"][0]["path"].as_string(), "child.py");
  EXPECT_EQ(f1["stack"][0]["line"].as_int(), 3);
  const Json* word = var(f1, "word");
  ASSERT_NE(word, nullptr) << base::Marshal(f1);
  EXPECT_EQ((*word)["value"].as_string(), "'hello from the child'");
  auto cont = d.Do("POST", d.session(sid) + "/cmd", Json::object({{"command", "continue"}}));
  EXPECT_EQ(cont.status, 204) << cont.raw;
  ASSERT_TRUE(testutil::Eventually([&] { return has(said(sid), "parent done, fork ended with 3"); }, 90s))
      << base::Join(said(sid), "\n");
  ASSERT_TRUE(testutil::Eventually([&] { return d.state(sid) == "exited"; }, 60s)) << d.state(sid);
}

// The runner keeps two finished sessions here instead of its usual eight
// (the package's own test holds the eight): each session is a real debugpy
// start of some seconds, and the rule is the same at any count.
TEST(EditorDebug, AFinishedSessionPastTheKeptOnesDropsTheFirst) {
  if (!base::Exists("/usr/bin/python3")) GTEST_SKIP() << "no Debian python3";
  constexpr int kKept = 2;
  Debugger d({"QVL_DEBUG_KEPT_SESSIONS=" + std::to_string(kKept)});
  std::vector<std::string> ids;
  for (int i = 0; i < kKept + 1; ++i) {
    auto s = d.Do("POST", d.sessions(), Json::object({{"lang", "python"}, {"program", "app.py"}}));
    ASSERT_EQ(s.status, 200) << s.raw;
    ids.push_back(s.body["id"].as_string());
    // Each runs to its end unstopped; its end retires it.
    ASSERT_TRUE(testutil::Eventually([&] { return d.state(ids.back()) == "exited"; }, 60s)) << i;
  }
  ASSERT_TRUE(testutil::Eventually([&] { return d.Do("GET", d.sessions()).body.size() == size_t{kKept}; }, 30s));
  EXPECT_EQ(d.Do("GET", d.sessions() + "/" + ids[0] + "/timeline").status, 404);
  EXPECT_EQ(d.Do("GET", d.sessions() + "/" + ids[1] + "/timeline").status, 200);
  // The timeline file stays on disk.
  EXPECT_TRUE(base::Exists(d.home.sub(".qvl/debug/" + ids[0] + "/events.jsonl")));
}

TEST(EditorDebug, RefusalsAnswerPlainText) {
  Debugger d;
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string want;  // the body's start
  };
  const Case cases[] = {
      {"POST", "/workspaces/w1/debug/sessions", Json::object({{"lang", "ruby"}, {"program", "app.py"}}), 422,
       "no debugger for \"ruby\" yet (soon: QVL-640)\n"},
      {"POST", "/workspaces/w1/debug/sessions", Json::object({{"lang", "python"}, {"program", "  "}}), 400,
       "program is required\n"},
      {"POST", "/workspaces/w1/debug/sessions", Json::object({{"lang", "python"}, {"program", "../w2/app.py"}}), 400,
       "program: "},
      {"POST", "/workspaces/w1/debug/sessions", Json::object({{"lang", "python"}, {"program", "app.py"}, {"cwd", "/etc"}}),
       400, "cwd: "},
      {"POST", "/workspaces/w1/debug/sessions",
       Json::object({{"lang", "python"}, {"program", "app.py"},
                     {"breakpoints", Json::array({Json::object({{"path", ".git/config"}, {"line", 1}})})}}),
       400, "breakpoint .git/config: "},
      {"POST", "/workspaces/w1/debug/sessions", Json(std::string("not an object")), 400, "json: "},
      {"POST", "/workspaces/w1/debug/sessions/python-1-1/cmd", Json::object({{"command", "next"}}), 404,
       "no such debug session\n"},
      {"GET", "/workspaces/w1/debug/sessions/nope/frames/1", Json(), 404, "no such debug session\n"},
      {"GET", "/workspaces/nope/debug/sessions", Json(), 404, "{"},
  };
  for (const auto& c : cases) {
    auto r = d.Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << base::Marshal(c.body) << ": " << r.raw;
    EXPECT_TRUE(r.raw.starts_with(c.want)) << c.path << " " << base::Marshal(c.body) << ": " << r.raw;
  }
  EXPECT_EQ(d.Do("GET", d.sessions()).raw, "[]\n");  // a failed start leaves nothing listed
}

TEST(EditorDebug, GoUnderDelveOverTCP) {
  if (!base::Exists("/usr/bin/dlv") || !base::Exists("/usr/bin/go")) GTEST_SKIP() << "no Delve or Go";
  Debugger d;
  write(d.w1 + "/hello/go.mod", "module hello\n\ngo 1.19\n");
  write(d.w1 + "/hello/main.go",
        "package main\n\nfunc add(a, b int) int {\n\tsum := a + b\n\treturn sum\n}\n\nfunc main() {\n\tprintln(add(2, 3))\n}\n");
  Json bp = Json::array({Json::object({{"path", "hello/main.go"}, {"line", 5}})});
  const Json go = Json::object({{"lang", "go"}, {"program", "hello"}, {"cwd", "hello"}, {"breakpoints", bp}});
  // Past ten thousand TCP sockets on the machine (a busy one has as many
  // closed connections waiting out their time), a Delve that listens
  // itself takes the runner for another user and closes on it.
  std::vector<base::Fd> crowd = manySockets(10'100);
  auto start = d.Do("POST", d.sessions(), go);
  crowd.clear();
  ASSERT_EQ(start.status, 200) << start.raw;
  const std::string sid = start.body["id"].as_string();
  Json f1 = d.frame(sid, 1, 170s);
  ASSERT_FALSE(f1["stack"].empty()) << base::Marshal(f1);
  EXPECT_EQ(f1["stack"][0]["path"].as_string(), "hello/main.go");
  EXPECT_EQ(f1["stack"][0]["line"].as_int(), 5);
  // Delve's binary lies in the runner's private folder, not at a shared name.
  auto entries = base::ReadDir(d.tmp);
  ASSERT_TRUE(entries);
  std::string bin;
  for (const auto& e : *entries) {
    if (!e.name.starts_with("qvl-debug-")) continue;
    auto st = base::Stat(base::Join(d.tmp, e.name));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->mode & 0777, 0700u);
    if (auto inside = base::ReadDir(base::Join(d.tmp, e.name))) {
      for (const auto& f : *inside)
        if (f.name.starts_with("qvl-debug-bin-")) bin = f.name;
    }
  }
  EXPECT_FALSE(bin.empty());
  auto cont = d.Do("POST", d.session(sid) + "/cmd", Json::object({{"command", "continue"}}));
  EXPECT_EQ(cont.status, 204) << cont.raw;
  ASSERT_TRUE(testutil::Eventually([&] { return d.state(sid) == "exited"; }, 60s));
  // The runner takes its private folder, and Delve's binary in it, away
  // when it stops.
  d.runner->Stop();
  auto after = base::ReadDir(d.tmp);
  ASSERT_TRUE(after);
  for (const auto& e : *after) EXPECT_FALSE(e.name.starts_with("qvl-debug-")) << e.name;
}

// js-debug cannot be fetched here: its release is played by a tar.gz of
// our own stand-in server, served on loopback with its digest in the
// runner's configuration. Real node runs it.
TEST(EditorDebug, NodeThroughAnInstalledJSDebugWithAChildSession) {
  if (!base::Exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  testutil::TempDir pack("jsd-pack-");
  ASSERT_TRUE(base::MkdirAll(pack.sub("js-debug/src")));
  auto js = base::ReadFile(base::BuiltPath("QVL_JSDEBUG_FIXTURE") + "/dapDebugServer.js");
  ASSERT_TRUE(js);
  write(pack.sub("js-debug/src/dapDebugServer.js"), *js);
  proc::Command tar;
  tar.argv = {"tar", "-czf", "-", "-C", pack.path(), "js-debug"};
  auto archive = proc::Run(Context::Background(), tar);
  ASSERT_TRUE(archive && archive->exit_code == 0);
  const std::string bytes = archive->out;
  std::atomic<int> fetched{0};
  e2e::LoopbackHost releases;
  ASSERT_TRUE(releases.mux().Handle("GET /dl/v1.140.0/js-debug-dap-v1.140.0.tar.gz",
                                    [&](net::ResponseWriter& w, net::Request&) {
                                      ++fetched;
                                      (void)w.Write(bytes);
                                    }));
  releases.Start();
  Debugger d({"QVL_JSDEBUG_BASE_URL=" + releases.url() + "/dl", "QVL_JSDEBUG_SHA256=" + base::Sha256Hex(bytes)});
  write(d.w1 + "/app.js", "const answer = 42;\nconsole.log(answer);\n");
  for (int round = 0; round < 2; ++round) {
    auto start = d.Do("POST", d.sessions(), Json::object({{"lang", "node"}, {"program", "app.js"}}));
    ASSERT_EQ(start.status, 200) << start.raw;
    const std::string sid = start.body["id"].as_string();
    // The stop comes from the child connection.
    Json f1 = d.frame(sid, 1, 60s);
    ASSERT_FALSE(f1["stack"].empty());
    EXPECT_EQ(f1["stack"][0]["path"].as_string(), "app.js");
    const Json* answer = var(f1, "answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ((*answer)["value"].as_string(), "42");
    auto cont = d.Do("POST", d.session(sid) + "/cmd", Json::object({{"command", "continue"}}));
    EXPECT_EQ(cont.status, 204) << cont.raw;
    ASSERT_TRUE(testutil::Eventually([&] { return d.state(sid) == "exited"; }, 60s));
    std::vector<std::string> out;
    for (const auto& e : d.timeline(sid))
      if (e["kind"].as_string() == "debug.output") out.push_back(e["summary"].as_string());
    // The adapter runs without the runner's credentials, with its HOME.
    EXPECT_EQ(out, (std::vector<std::string>{"parent up, HOME is set: yes, runner variable left out",
                                             "child up, HOME is set: yes, runner variable left out"}));
  }
  EXPECT_EQ(fetched.load(), 1);  // installed once, then used as it is
  EXPECT_TRUE(base::Exists(d.home.sub(".qvl/tools/js-debug/v1.140.0/js-debug/src/dapDebugServer.js")));
}

// Without a pinned digest nothing is fetched and node refuses plainly.
TEST(EditorDebug, NodeWithoutAPinnedDigestRefuses) {
  if (!base::Exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  Debugger d({"QVL_JSDEBUG_BASE_URL=http://127.0.0.1:9/dl"});
  auto start = d.Do("POST", d.sessions(), Json::object({{"lang", "node"}, {"program", "app.py"}}));
  EXPECT_EQ(start.status, 422);
  EXPECT_EQ(start.raw,
            "js-debug v1.140.0: no pinned sha256 digest is configured (QVL_JSDEBUG_SHA256) (раннер скачивает js-debug "
            "сам; нужен node на PATH)\n");
}

}  // namespace
}  // namespace qvl
