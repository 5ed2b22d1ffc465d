#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/scoped_temp_dir.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/ended_process.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/workspaces/debug/adapters.hpp"
#include "runner/internal/workspaces/debug/dap.hpp"
#include "runner/internal/workspaces/debug/session.hpp"
#include "runner/internal/workspaces/debug/snapshot.hpp"
#include "runner/internal/codemap/lspclient/lspclient.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::debug {
namespace {

using base::Json;
using namespace std::chrono_literals;

// A connection over one end of a socket pair; the test plays the adapter
// on the other end.
struct Pair {
  std::shared_ptr<DAP> conn;
  base::Fd peer;
  lspclient::FrameReader frames;

  explicit Pair(ReverseHandler rev = nullptr) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer.Reset(sv[1]);
    conn = NewDAP(Stream::Socket(base::Fd(sv[0])), std::move(rev));
  }
  void Write(std::string_view raw) { ASSERT_EQ(::write(peer.get(), raw.data(), raw.size()), ssize_t(raw.size())); }
  void Send(const Json& j) { Write(lspclient::Frame(base::Marshal(j))); }
  Json Read() {
    char buf[4096];
    while (true) {
      auto n = frames.Next();
      if (n && *n) return *base::Unmarshal(**n);
      const ssize_t got = ::read(peer.get(), buf, sizeof buf);
      if (got <= 0) return Json();
      frames.Feed(std::string_view(buf, size_t(got)));
    }
  }
};

Json response(int64_t request_seq, bool ok, Json body = Json::object(), std::string message = "") {
  Json m = Json::object();
  m["type"] = "response";
  m["request_seq"] = request_seq;
  m["command"] = "launch";
  m["success"] = ok;
  if (!message.empty()) m["message"] = message;
  m["body"] = std::move(body);
  return m;
}

// An adapter that stops reading fills the socket; a request then ends with
// its caller's context instead of holding the caller, and the connection,
// whose stream the cut request has spoilt, ends with it.
TEST(DAP, ARequestToAnAdapterThatTakesNothingEndsWithItsContext) {
  Pair p;  // the adapter's end is never read
  auto asked = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    // Far more than the socket holds, so the write itself waits.
    auto r = p.conn->Request(ctx, "evaluate", Json::object({{"expression", std::string(8 << 20, 'x')}}));
    cancel();
    return r;
  });
  const bool ended = asked.wait_for(10s) == std::future_status::ready;
  if (!ended) p.conn->Close();  // lets the stuck write go, so the test ends
  auto r = asked.get();
  EXPECT_TRUE(ended) << "the request waited on the adapter past its context";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write to debug adapter: the adapter takes nothing: context deadline exceeded");
  EXPECT_TRUE(p.conn->Done());
  auto next = p.conn->Request(Context::Background(), "threads", std::nullopt);
  ASSERT_FALSE(next);
  EXPECT_TRUE(Is(next.error(), ErrClosed)) << next.error().Message();
}

TEST(DAP, RequestsNumberFromOneAndReverseAnswersTakeTheNextNumber) {
  Pair p([](const std::string& cmd, const Json&) -> Result<Json> {
    if (cmd == "runInTerminal") return Fail(Error("no terminal here"));
    return Json::object();
  });
  std::jthread adapter([&] {
    Json first = p.Read();
    EXPECT_EQ(first["seq"].as_int(), 1);
    EXPECT_EQ(first["command"].as_string(), "initialize");
    EXPECT_FALSE(first.contains("arguments"));
    Json rev = Json::object();
    rev["type"] = "request";
    rev["seq"] = 50;
    rev["command"] = "runInTerminal";
    p.Send(rev);
    Json answer = p.Read();
    EXPECT_EQ(answer["seq"].as_int(), 2);
    EXPECT_EQ(answer["request_seq"].as_int(), 50);
    EXPECT_FALSE(answer["success"].as_bool());
    EXPECT_EQ(answer["message"].as_string(), "no terminal here");
    p.Send(response(99, true));  // nobody asked: dropped
    p.Send(response(1, true, Json::object({{"ok", true}})));
    Json second = p.Read();
    EXPECT_EQ(second["seq"].as_int(), 3);
    p.Send(response(3, true));
  });
  auto r = p.conn->Request(Context::Background(), "initialize", std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE((*r)["ok"].as_bool());
  EXPECT_TRUE(p.conn->Request(Context::Background(), "launch", Json::object()));
}

// The whole answer to a reverse request, as the adapter reads it: the body
// when the handler gave one, the message when it refused or there is none.
TEST(DAP, ReverseAnswersCarryTheBodyOrTheMessage) {
  auto reverse = [](std::string_view command) {
    Json rev = Json::object();
    rev["type"] = "request";
    rev["seq"] = 7;
    rev["command"] = command;
    return rev;
  };
  Pair handled([](const std::string& cmd, const Json& args) -> Result<Json> {
    return Json::object({{"cmd", cmd}, {"got", args["n"]}});
  });
  Json req = reverse("startDebugging");
  req["arguments"] = Json::object({{"n", 3}});
  handled.Send(req);
  EXPECT_EQ(base::Marshal(handled.Read()),
            R"({"body":{"cmd":"startDebugging","got":3},"command":"startDebugging","request_seq":7,"seq":1,)"
            R"("success":true,"type":"response"})");

  Pair bare;
  bare.Send(reverse("runInTerminal"));
  EXPECT_EQ(base::Marshal(bare.Read()),
            R"({"command":"runInTerminal","message":"not supported","request_seq":7,"seq":1,"success":false,)"
            R"("type":"response"})");
}

TEST(DAP, FailedResponsesReadAsCommandMessageAndFormat) {
  struct Case {
    std::string message, format, want;
  };
  const Case cases[] = {
      {"Failed", "cannot find program", "launch: Failed: cannot find program"},
      {"", "cannot find program", "launch: cannot find program"},
      {"program", "no such program here", "launch: no such program here"},
      {"only message", "", "launch: only message"},
  };
  for (const auto& c : cases) {
    Pair p;
    std::jthread adapter([&] {
      Json req = p.Read();
      Json body = Json::object();
      if (!c.format.empty()) body["error"] = Json::object({{"format", c.format}});
      p.Send(response(req["seq"].as_int(), false, body, c.message));
    });
    auto r = p.conn->Request(Context::Background(), "launch", Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(DAP, BadFramingEndsTheConnectionOnlyAndWaitersHearClosed) {
  for (std::string bad : {"Content-Length: -1\r\n\r\n", "Content-Length: x\r\n\r\n", "Content-Type: a\r\n\r\n{}",
                          "Content-Length: 99999999999\r\n\r\n{}"}) {
    Pair p;
    std::jthread adapter([&] {
      (void)p.Read();
      p.Write(bad);
    });
    auto r = p.conn->Request(Context::Background(), "initialize", std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().Message();
    EXPECT_TRUE(testutil::Eventually([&] { return p.conn->Done(); }));
  }
}

TEST(DAP, EventsArriveInOrderAndAnEmptyBodyIsSkipped) {
  Pair p;
  p.Write("Content-Length: 0\r\n\r\n");
  p.Write("content-length: 1\r\nContent-Length: 40\r\nContent-Type: x\r\n\r\n");
  p.Write(R"({"type":"event","event":"a","body":{}}  )");
  p.Send(Json::object({{"type", "event"}, {"event", "b"}, {"body", Json::object()}}));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto a = p.conn->NextEvent(ctx);
  auto b = p.conn->NextEvent(ctx);
  cancel();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->event, "a");
  EXPECT_EQ(b->event, "b");
}

TEST(Log, AppendsLinesAndSkipsOnesThatDoNotDecode) {
  testutil::TempDir dir("debug-log-");
  const std::string path = dir.sub("s/events.jsonl");
  Log log(path);
  ASSERT_TRUE(log.Append(base::Time::Now(), "debug.start", "s", "запуск", "", Json()));
  ASSERT_TRUE(base::AppendLine(path, "not json"));
  ASSERT_TRUE(log.Append(base::Time::Now(), "debug.stop", "s", "x", "frame/1", Json::object({{"z", 1}, {"a", 2}})));
  auto [events, err] = log.Read();
  ASSERT_FALSE(err);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].ref, "frame/1");
  EXPECT_EQ(base::Marshal(ToJSON(events[1])).find(R"("data":{"a":2,"z":1})") != std::string::npos, true);
  auto st = base::Stat(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  EXPECT_TRUE(Log(dir.sub("missing/events.jsonl")).Read().first.empty());
}

// An adapter may send an output event of many MiB: appended, its line
// ended every later reading of the timeline with an error.
TEST(Log, AnEntryLongerThanTheReaderTakesIsRefusedAndTheTimelineStillReads) {
  testutil::TempDir dir("debug-log-");
  const std::string path = dir.sub("s/events.jsonl");
  Log log(path);
  ASSERT_TRUE(log.Append(base::Time::Now(), "debug.start", "s", "start", "", Json()));
  auto big = log.Append(base::Time::Now(), "debug.output", "s", std::string(kMaxLogLine, 'o'), "", Json());
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("nothing is written"), std::string::npos) << big.error().Message();
  ASSERT_TRUE(log.Append(base::Time::Now(), "debug.exit", "s", "exit", "", Json()));
  auto [events, err] = log.Read();
  ASSERT_FALSE(err) << err->Message();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, "debug.exit");
}

TEST(Adapters, TableLookupAddressLinesAndDelveOutput) {
  EXPECT_EQ(AdapterFor("  PyThOn ")->Lang, "python");
  EXPECT_FALSE(AdapterFor("ruby"));
  EXPECT_EQ(ListenAddr("DAP server listening at: 127.0.0.1:38697"), "127.0.0.1:38697");
  EXPECT_EQ(ListenAddr("  Debug server listening at ::1:9229   "), "::1:9229");
  EXPECT_EQ(ListenAddr("Type 'dlv help' for list of commands."), "");
  auto go = AdapterFor("go");
  Json a = go->Launch("/ws/main.go", "", {});
  Json b = go->Launch("/ws/main.go", "/ws", {"-v"});
  EXPECT_FALSE(a.contains("args"));
  EXPECT_FALSE(a.contains("cwd"));
  EXPECT_EQ(b["args"][0].as_string(), "-v");
  EXPECT_NE(a["output"].as_string(), b["output"].as_string());
  // Delve's binaries go to a private folder of this process, not a shared name.
  const std::string folder = base::Dir(a["output"].as_string());
  auto st = base::Stat(folder);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0700u);
  EXPECT_TRUE(base::Base(a["output"].as_string()).starts_with("qvl-debug-bin-" + std::to_string(::getpid()) + "-"));
}

// The private folder goes with the process that made it: a run of this test
// program that makes one (as a Go debug session does) and exits leaves no
// qvl-debug-* folder in its TMPDIR, whatever was built in it.
TEST(Adapters, PrivateFolderIsRemovedWhenTheProcessExits) {
  const char* child = std::getenv("QVL_DEBUG_FOLDER_CHILD");
  if (child != nullptr) {
    const std::string out = AdapterFor("go")->Launch("/ws/main.go", "", {})["output"].as_string();
    ASSERT_TRUE(base::Dir(out).starts_with(std::string(child) + "/qvl-debug-")) << out;
    ASSERT_TRUE(base::WriteFileExclusive(out, "built", 0700).has_value());
    return;
  }
  auto tmp = base::ScopedTempDir::Make("qvl-debug-test-");
  ASSERT_TRUE(tmp.has_value());
  auto self = base::EvalSymlinks("/proc/self/exe");
  ASSERT_TRUE(self.has_value());
  proc::Command cmd;
  cmd.argv = {*self, "--gtest_filter=Adapters.PrivateFolderIsRemovedWhenTheProcessExits"};
  cmd.env = proc::SetEnv(proc::SetEnv(proc::ChildEnv(), "TMPDIR", tmp->path()), "QVL_DEBUG_FOLDER_CHILD",
                         tmp->path());
  cmd.timeout = std::chrono::seconds(120);
  auto ran = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  ASSERT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  ASSERT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out;
  auto left = base::ReadDir(tmp->path());
  ASSERT_TRUE(left.has_value());
  for (const auto& e : *left) ADD_FAILURE() << "left behind: " << e.name;
}

TEST(Snapshot, FuzzCorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/debug_answers", LLVMFuzzerTestOneInput);
}

TEST(Snapshot, RelativePaths) {
  EXPECT_EQ(RelTo("/ws", "/ws/src/a.py"), "src/a.py");
  EXPECT_EQ(RelTo("/ws", "/other/a.py"), "/other/a.py");
  EXPECT_EQ(RelTo("/ws", "/ws"), "/ws");
  EXPECT_EQ(RelTo("/ws", "a.py"), "a.py");
}

// ---- sessions against the fake adapter ----

class FakeAdapter : public ::testing::Test {
 protected:
  Manager& manager() {
    if (!manager_) {
      manager_ = std::make_unique<Manager>(root_.path(), timing_, [](std::string_view lang) -> std::optional<Adapter> {
        // "fake" on its standard streams; "fake-dialin" dials the runner
        // as Delve does.
        const bool dialin = base::TrimSpace(lang) == "fake-dialin";
        if (base::TrimSpace(lang) != "fake" && !dialin) return std::nullopt;
        auto a = AdapterFor(dialin ? "go" : "python");
        a->Lang = std::string(base::TrimSpace(lang));
        a->Cmd = base::BuiltPath("QVL_FAKE_DAP");
        a->Args = {};
        if (dialin) a->Args = {"--client-addr={client}"};
        a->Probe = {};
        a->Env = {};
        a->Launch = AdapterFor("python")->Launch;
        return a;
      });
    }
    return *manager_;
  }
  Result<std::shared_ptr<Session>> start(const std::string& mode, std::chrono::milliseconds limit = 60s,
                                         const std::string& lang = "fake") {
    env_.Set("QVL_FAKE_DAP_MODE", mode);
    env_.Set("QVL_FAKE_DAP_LOG", ws_.sub("requests.log"));
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    auto s = manager().Start(ctx, StartRequest{.lang = lang,
                                            .program = ws_.sub("app.py"),
                                            .cwd = ws_.path(),
                                            .breakpoints = {{.path = ws_.sub("app.py"), .line = 3}},
                                            .root = ws_.path(),
                                            .actor = "agent"});
    cancel();
    return s;
  }
  // Starts a session of the plain fake and ends it at once, its id going on
  // `ids`; callers wrap it in ASSERT_NO_FATAL_FAILURE so a failed start
  // stops the test.
  void startEnded(std::vector<std::string>& ids) {
    auto s = start("");
    ASSERT_TRUE(s) << s.error().Message();
    ids.push_back((*s)->Id());
    (*s)->Terminate();
  }
  std::vector<Event> timeline(Session& s) { return s.TimelineLog().Read().first; }
  // The summaries of the timeline's events of `kind`, oldest first.
  std::vector<std::string> summaries(Session& s, std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& e : timeline(s))
      if (e.kind == kind) out.push_back(e.summary);
    return out;
  }
  // What the fake adapter logged of its requests so far.
  std::string requests() {
    auto b = base::ReadFile(ws_.sub("requests.log"));
    return b ? *b : std::string();
  }
  // Whether the request log comes to hold every one of `parts`; `log` gets
  // the last read of it.
  bool requestsHold(std::string& log, std::initializer_list<std::string_view> parts) {
    return testutil::Eventually([&] {
      log = requests();
      return std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return base::Contains(log, p); });
    });
  }

  Timing timing_{.snapshot = 10s, .child_greeting = 5s, .teardown = 2s, .listen = 5s};
  testutil::ScopedEnv env_;
  testutil::TempDir root_{"debug-root-"};
  testutil::TempDir ws_{"debug-ws-"};
  std::unique_ptr<Manager> manager_;
};

// The pid the fake adapter logged after `label` ("adapter ", "program ").
std::optional<proc::ProcessMark> loggedProcess(const std::string& log, const std::string& label) {
  const size_t at = log.find("\n" + label);
  if (at == std::string::npos) return std::nullopt;
  const pid_t pid = static_cast<pid_t>(std::stol(log.substr(at + 1 + label.size())));
  return proc::MarkProcess(pid);
}

// Kills a process a failed test left running, if it still is the one.
void endIfLeft(const std::optional<proc::ProcessMark>& p) {
  if (p && proc::StillRunning(*p)) ::kill(p->pid, SIGKILL);
}

// An adapter's launcher starts the program in a session of its own, out of
// the adapter's group: it still ends with the runner's debugger.
TEST_F(FakeAdapter, WhatTheAdapterStartedEndsWithTheManager) {
  auto s = start("lingers");
  ASSERT_TRUE(s) << s.error().Message();
  std::string log;
  ASSERT_TRUE(requestsHold(log, {"adapter ", "program "})) << log;
  const auto adapter = loggedProcess(log, "adapter ");
  const auto program = loggedProcess(log, "program ");
  ASSERT_TRUE(adapter && program) << log;
  EXPECT_TRUE(proc::StillRunning(*program));
  s->reset();
  manager_.reset();
  EXPECT_TRUE(testutil::Eventually([&] { return !proc::StillRunning(*adapter) && !proc::StillRunning(*program); }))
      << "the adapter or its program outlived the debugger";
  endIfLeft(adapter);
  endIfLeft(program);
}

// A stand-in for an adapter over `root` that an earlier runner left: it
// carries the root's mark and, when given, the owner entry `owner`.
std::optional<proc::Child> leftAdapter(const std::string& root, const std::optional<std::string>& owner) {
  proc::Command cmd{.argv = {"sleep", "60"}, .env = proc::ChildEnv()};
  cmd.env->push_back(AdapterMark(root));
  if (owner) cmd.env->push_back(std::string(kAdapterOwner) + "=" + *owner);
  auto c = proc::Start(Context::Background(), cmd, proc::StartOptions{});
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::optional<proc::Child>(std::move(*c)) : std::nullopt;
}

// Another runner over the same root, alive, keeps its adapters: a sweep
// leaves what it holds alone and ends what no live runner does (an older
// build's, which names no owner, and one whose owner is gone). A runner
// that is killed ends none of its adapters: they run on, and the next
// runner over the same root ends them and what they started by their
// mark, leaving alone those of another root.
TEST_F(FakeAdapter, WhatAKilledRunnerLeftIsEndedByTheNextOnesSweep) {
  env_.Set("QVL_FAKE_DAP_MODE", "lingers");
  env_.Set("QVL_FAKE_DAP_LOG", ws_.sub("requests.log"));
  proc::Command host_cmd{
      .argv = {base::BuiltPath("QVL_DEBUG_HOST"), root_.path(), base::BuiltPath("QVL_FAKE_DAP"), ws_.sub("app.py")}};
  auto host = proc::Start(Context::Background(), host_cmd,
                          proc::StartOptions{.stdin_mode = proc::Stdio::kPipe, .stdout_mode = proc::Stdio::kPipe});
  ASSERT_TRUE(host) << host.error().Message();
  std::string said;
  while (!base::Contains(said, "\n")) {
    auto chunk = host->ReadStdout();
    if (!chunk) break;
    said += *chunk;
  }
  ASSERT_EQ(said, "started\n");
  std::string log;
  ASSERT_TRUE(requestsHold(log, {"adapter ", "program "})) << log;
  const auto adapter = loggedProcess(log, "adapter ");
  const auto program = loggedProcess(log, "program ");
  ASSERT_TRUE(adapter && program) << log;

  testutil::TempDir other_root{"debug-other-root-"};
  proc::Command other_cmd{.argv = {"sleep", "60"}, .env = proc::ChildEnv()};
  other_cmd.env->push_back(AdapterMark(other_root.path()));
  auto other = proc::Start(Context::Background(), other_cmd, proc::StartOptions{});
  ASSERT_TRUE(other) << other.error().Message();

  // What the host's adapter and program carry: the root's mark, and the
  // host as their owner.
  auto host_mark = proc::MarkProcess(host->Pid());
  ASSERT_TRUE(host_mark);
  EXPECT_EQ(AdapterMark(root_.path()), "QVL_DEBUG_ADAPTER=" + root_.path());
  for (const auto* p : {&*adapter, &*program}) {
    auto env = base::ReadFile("/proc/" + std::to_string(p->pid) + "/environ");
    ASSERT_TRUE(env);
    EXPECT_TRUE(base::Contains(*env, std::string(1, '\0') + AdapterMark(root_.path()) + '\0'));
    EXPECT_TRUE(base::Contains(*env, std::string(kAdapterOwner) + "=" + proc::FormatMark(*host_mark) + '\0'));
  }

  // Leftovers of the same root: an older build's, which names no owner, one
  // of a runner that ended, and one naming the host's id with another
  // start (a later process that took the id of the runner that ended).
  const std::optional<proc::ProcessMark> ended = testutil::MarkOfAnEndedProcess();
  ASSERT_TRUE(ended);
  proc::ProcessMark reused = *host_mark;
  reused.start_ticks += 1;
  std::vector<proc::Child> leftovers;
  for (const auto& owner : {std::optional<std::string>(), std::optional(proc::FormatMark(*ended)),
                            std::optional(proc::FormatMark(reused))}) {
    auto c = leftAdapter(root_.path(), owner);
    ASSERT_TRUE(c);
    leftovers.push_back(std::move(*c));
  }

  // The sweep of a runner over the same root while the host still runs.
  EXPECT_EQ(EndAdapters(root_.path()), 3) << "the sweep did not end exactly the three leftovers";
  for (auto& c : leftovers) {
    auto st = c.Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->term_signal, SIGKILL) << "a leftover of no live runner was not ended";
  }
  EXPECT_TRUE(proc::StillRunning(*adapter) && proc::StillRunning(*program))
      << "the sweep ended what a live runner holds";

  // The runner goes away without a word to anything it started.
  ASSERT_TRUE(host->Kill());
  (void)host->Wait();
  EXPECT_TRUE(proc::StillRunning(*adapter) && proc::StillRunning(*program));

  EXPECT_EQ(EndAdapters(root_.path()), 2);
  EXPECT_TRUE(testutil::Eventually([&] { return !proc::StillRunning(*adapter) && !proc::StillRunning(*program); }))
      << "the sweep left the killed runner's adapter or program running";
  auto still = other->TryWait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the sweep ended a process of another root";
  EXPECT_EQ(EndAdapters(""), 0);
  endIfLeft(adapter);
  endIfLeft(program);
}

TEST_F(FakeAdapter, GreetsRecordsAMaskedStopAndEnds) {
  auto s = start("telemetry");
  ASSERT_TRUE(s) << s.error().Message();
  auto& sess = **s;
  ASSERT_TRUE(testutil::Eventually([&] { return sess.FrameAt(1).has_value(); }));
  auto f = *sess.FrameAt(1);
  EXPECT_EQ(f.threadId, 7);
  ASSERT_EQ(f.stack.size(), 1u);
  EXPECT_EQ(f.Relative(ws_.path()).stack[0].path, "app.py");
  EXPECT_TRUE(f.masked);
  ASSERT_EQ(f.scopes.size(), 1u);
  const auto& vars = f.scopes[0].vars;
  ASSERT_EQ(vars.size(), 5u);
  EXPECT_EQ(vars[1].value, "«hidden»");
  EXPECT_TRUE(vars[1].children.empty());
  // obj -> inner -> deep: the third level is listed but not read.
  ASSERT_EQ(vars[2].children.size(), 1u);
  ASSERT_EQ(vars[2].children[0].children.size(), 1u);
  EXPECT_TRUE(vars[2].children[0].children[0].truncated);
  EXPECT_TRUE(vars[3].truncated);  // __proto__
  EXPECT_TRUE(vars[4].truncated);  // global
  EXPECT_FALSE(f.truncated);
  EXPECT_EQ(sess.GetInfo().state, "stopped");

  auto log = base::ReadFile(ws_.sub("requests.log"));
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->starts_with("initialize\nlaunch\nsetBreakpoints\nsetExceptionBreakpoints\nconfigurationDone\n"))
      << *log;

  auto ev = sess.Evaluate(Context::Background(), "1+1", 100);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["result"].as_string(), "42");
  EXPECT_FALSE(sess.Command(Context::Background(), "jump"));
  ASSERT_TRUE(sess.Command(Context::Background(), "continue"));
  ASSERT_TRUE(testutil::Eventually([&] { return sess.Finished(); }));
  EXPECT_EQ(sess.GetInfo().state, "exited");

  auto events = timeline(sess);
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.kind);
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], "debug.agent");
  EXPECT_EQ(events[0].summary, "агент: start fake app.py");
  EXPECT_EQ(kinds[1], "debug.start");
  bool stop = false, exit = false, output = false;
  for (const auto& e : events) {
    EXPECT_EQ(e.summary.find("usage data"), std::string::npos);  // telemetry never lands
    if (e.kind == "debug.stop") {
      stop = true;
      EXPECT_EQ(e.summary, "остановка в app.py:3, причина breakpoint");
      EXPECT_EQ(e.ref, "frame/1");
      EXPECT_EQ(e.data["path"].as_string(), "app.py");
    }
    if (e.kind == "debug.exit") exit = e.summary == "процесс завершён с кодом 0";
    if (e.kind == "debug.output") {
      output = true;
      EXPECT_EQ(e.summary, "hello token=«hidden»");
    }
  }
  EXPECT_TRUE(stop && exit && output);
}

TEST_F(FakeAdapter, OutputPastTheTimelinesLineIsKeptCutNotDropped) {
  auto s = start("bigoutput");
  ASSERT_TRUE(s) << s.error().Message();
  auto& sess = **s;
  std::vector<std::string> outputs;
  ASSERT_TRUE(testutil::Eventually([&] {
    outputs = summaries(sess, "debug.output");
    return outputs.size() >= 2;
  }));
  auto [events, err] = sess.TimelineLog().Read();
  EXPECT_FALSE(err) << err->Message();
  const std::string& big = outputs[0];
  // Masked before it was cut: the secret at the start is hidden, and what
  // is kept is the start of the output, marked as cut.
  EXPECT_TRUE(big.starts_with("big token=«hidden» \"\"\"")) << big.substr(0, 80);
  EXPECT_TRUE(base::Contains(big, "обрезано")) << big.substr(big.size() - 80);
  EXPECT_FALSE(base::Contains(big, " end"));
  EXPECT_TRUE(base::ValidUTF8(big));
  EXPECT_EQ(outputs[1], "hello token=«hidden»");
  for (const auto& e : events) EXPECT_LE(base::Marshal(ToJSON(e)).size(), kMaxLogLine);
}

TEST_F(FakeAdapter, StartFailuresTearDownAndStayUnlisted) {
  struct Case {
    std::string mode;
    std::string want;
  };
  const Case cases[] = {
      {"noinit", "debug adapter never said initialized"},
      {"refuse", "launch: launch refused: cannot run {path}"},
  };
  for (const auto& c : cases) {
    auto s = start(c.mode, c.mode == "noinit" ? 3s : 60s);
    ASSERT_FALSE(s) << c.mode;
    EXPECT_TRUE(s.error().Message().starts_with(c.want)) << s.error().Message();
  }
  // refuse came after initialized: configurationDone went out first.
  auto log = base::ReadFile(ws_.sub("requests.log"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->rfind("configurationDone"), std::string::npos);
  EXPECT_TRUE(manager().List("").empty());
  auto unknown = manager().Start(Context::Background(), StartRequest{.lang = "ruby", .program = "x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "no debugger for \"ruby\" yet (soon: QVL-640)");
}

TEST_F(FakeAdapter, SnapshotBoundsAndABadFrameEndsTheSessionOnly) {
  {
    auto s = start("vars150");
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(testutil::Eventually([&] { return (*s)->FrameAt(1).has_value(); }));
    auto f = *(*s)->FrameAt(1);
    EXPECT_EQ(f.scopes[0].vars.size(), 100u);
    EXPECT_TRUE(f.truncated);
  }
  {
    auto s = start("expensive,emptystack");
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(testutil::Eventually([&] { return (*s)->FrameAt(1).has_value(); }));
    auto f = *(*s)->FrameAt(1);
    EXPECT_TRUE(f.stack.empty());
    EXPECT_TRUE(f.scopes.empty());
    bool seen = false;
    for (const auto& e : timeline(**s)) {
      if (e.kind != "debug.stop") continue;
      seen = true;
      EXPECT_EQ(e.summary, "остановка в , причина breakpoint");
      EXPECT_FALSE(e.data.contains("path"));
    }
    EXPECT_TRUE(seen);
  }
  {
    auto s = start("expensive");
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(testutil::Eventually([&] { return (*s)->FrameAt(1).has_value(); }));
    auto f = *(*s)->FrameAt(1);
    ASSERT_EQ(f.scopes.size(), 3u);
    EXPECT_TRUE(f.scopes[2].vars.empty());
    EXPECT_EQ(f.scopes[1].vars.size(), 1u);
  }
  {
    auto s = start("badlength");
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(testutil::Eventually([&] { return (*s)->Finished(); }));
    EXPECT_EQ((*s)->GetInfo().state, "exited");
  }
}

TEST_F(FakeAdapter, ReverseRequestsAreAnsweredWithTheirRefusals) {
  auto s = start("reverse");
  ASSERT_TRUE(s) << s.error().Message();
  std::string log;
  ASSERT_TRUE(requestsHold(log, {"answer runInTerminal", "answer startDebugging"}));
  EXPECT_NE(log.find("answer startDebugging child sessions need a tcp adapter\n"), std::string::npos) << log;
  EXPECT_NE(log.find("answer runInTerminal runInTerminal is not supported by QOR Bug\n"), std::string::npos) << log;
}

// A child to attach to on another machine's listener is never dialled:
// the adapter hears why, and the timeline says it.
TEST_F(FakeAdapter, ChildrenAreAttachedToOnThisMachineOnly) {
  auto s = start("elsewhere");
  ASSERT_TRUE(s) << s.error().Message();
  std::string log;
  ASSERT_TRUE(requestsHold(log, {"answer startDebugging"}));
  EXPECT_NE(log.find("answer startDebugging debug adapter address \"10.1.2.3:5678\" is not on this machine\n"),
            std::string::npos)
      << log;
  std::vector<std::string> errors;
  ASSERT_TRUE(testutil::Eventually([&] {
    errors = summaries(**s, "debug.error");
    return !errors.empty();
  }));
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "дочерняя сессия не поднялась: debug adapter address \"10.1.2.3:5678\" is not on this machine"}));
}

// An adapter that dials in (as Delve does) is taken on the loopback port
// the runner listens on for it; a process of another user that dials
// first is closed unheard and the adapter's own connection is served.
TEST_F(FakeAdapter, ADialingAdapterIsTakenFromTheRunnersOwnUserOnly) {
  auto plain = start("", 60s, "fake-dialin");
  ASSERT_TRUE(plain) << plain.error().Message();
  ASSERT_TRUE(testutil::Eventually([&] { return (*plain)->FrameAt(1).has_value(); }));
  EXPECT_EQ((*plain)->FrameAt(1)->stack.at(0).path, ws_.sub("app.py"));
  (*plain)->Terminate();

  if (::geteuid() != 0 || !base::Exists("/usr/bin/setpriv") || !base::Exists("/usr/bin/python3")) {
    GTEST_SKIP() << "needs root, setpriv and python3 to dial as another user";
  }
  auto s = start("foreigner", 60s, "fake-dialin");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(testutil::Eventually([&] { return (*s)->FrameAt(1).has_value(); }));
  // The adapter hears from the foreigner, as it ends, that its connection
  // was closed on it.
  (*s)->Terminate();
  ASSERT_TRUE(testutil::Eventually([&] { return base::Contains(requests(), "foreigner closed\n"); })) << requests();
}

TEST_F(FakeAdapter, TheNinthFinishedSessionDropsTheFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    ASSERT_NO_FATAL_FAILURE(startEnded(ids));
    ASSERT_TRUE(testutil::Eventually([&] { return manager().List("").size() == std::min<size_t>(i + 1, 8); }));
  }
  EXPECT_EQ(manager().Get(ids[0]), nullptr);
  EXPECT_NE(manager().Get(ids[1]), nullptr);
  EXPECT_NE(ids[0], ids[1]);
}

// A child's end (a subprocess, a fork) is recorded, and is not the
// program's: the session runs on, and ends with its top program only.
TEST_F(FakeAdapter, AChildsEndIsNotTheSessions) {
  auto s = start("childends");
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<std::string> exits;
  ASSERT_TRUE(testutil::Eventually([&] {
    exits = summaries(**s, "debug.exit");
    return !exits.empty();
  }));
  EXPECT_EQ(exits, std::vector<std::string>{"процесс завершён с кодом 5"});
  EXPECT_EQ((*s)->GetInfo().state, "running");
  EXPECT_FALSE((*s)->Finished());
  EXPECT_NE(manager().Get((*s)->Id()), nullptr);
  (*s)->Terminate();
  EXPECT_EQ((*s)->GetInfo().state, "exited");
}

// A session whose teardown outlasts the next eight sessions' lives still
// counts as the first to finish: it is the one dropped.
TEST_F(FakeAdapter, FinishedSessionsAreDroppedInTheOrderTheirProgramsEnded) {
  timing_.teardown = 60s;
  const std::string release = ws_.sub("release");
  env_.Set("QVL_FAKE_DAP_RELEASE", release);
  struct Release {
    std::string path;
    ~Release() { (void)base::WriteFileAtomic(path, ""); }
  } guard{release};
  auto first = start("holdend");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(testutil::Eventually([&] { return (*first)->FrameAt(1).has_value(); }));
  // The program ends; its teardown waits on the adapter's answer.
  ASSERT_TRUE((*first)->Command(Context::Background(), "continue"));
  ASSERT_TRUE(testutil::Eventually([&] { return (*first)->GetInfo().state == "exited"; }));
  std::vector<std::string> later;
  for (int i = 0; i < 8; ++i) ASSERT_NO_FATAL_FAILURE(startEnded(later));
  EXPECT_FALSE((*first)->Finished());
  EXPECT_EQ(manager().List("").size(), 9u);
  ASSERT_TRUE(base::WriteFileAtomic(release, ""));
  ASSERT_TRUE(testutil::Eventually([&] { return (*first)->Finished(); }));
  EXPECT_EQ(manager().Get((*first)->Id()), nullptr);
  EXPECT_EQ(manager().List("").size(), 8u);
  for (const auto& id : later) EXPECT_NE(manager().Get(id), nullptr) << id;
}

// ---- the js-debug install ----

// A tar.gz made by the system's tar from a folder the test fills.
std::string tarGz(const std::string& dir, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.argv = {"tar", "-czf", "-", "-C", dir};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto out = proc::Run(Context::Background(), cmd);
  EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error().Message());
  return out ? out->out : "";
}

TEST(JSDebug, InstallChecksTheDigestAndRefusesEscapes) {
  testutil::TempDir src("jsd-src-");
  ASSERT_TRUE(base::MkdirAll(src.sub("js-debug/src")));
  ASSERT_TRUE(base::WriteFileAtomic(src.sub("js-debug/src/dapDebugServer.js"), "// server\n"));
  ASSERT_EQ(::symlink("/etc/passwd", src.sub("js-debug/link").c_str()), 0);
  const std::string good = tarGz(src.path(), {"js-debug"});
  const std::string own_folder = tarGz(src.path(), {"."});
  // An entry that leaves the folder, made with tar's own name rewriting.
  const std::string escape = tarGz(src.path(), {"--transform=s,^js-debug,../up,", "js-debug/src/dapDebugServer.js"});

  struct Case {
    std::string name, archive, digest, want;
  };
  const Case cases[] = {
      {"wrong digest", good, std::string(64, 'a'), "js-debug v9: sha256 mismatch"},
      {"escapes", escape, base::Sha256Hex(escape), "js-debug archive escapes its folder: ../up/src/dapDebugServer.js"},
      {"names its folder", own_folder, base::Sha256Hex(own_folder), "js-debug archive escapes its folder: ./"},
  };
  for (const auto& c : cases) {
    testutil::TempDir home("jsd-home-");
    auto r = EnsureJSDebug(home.path(), "v9", {.base_url = "http://x", .sha256 = c.digest},
                           [&](const std::string&) -> Result<std::string> { return c.archive; });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    auto left = base::ReadDir(base::Join(home.path(), ".qvl/tools/js-debug"));
    EXPECT_TRUE(!left || left->empty()) << c.name;  // no folder behind
  }

  testutil::TempDir home("jsd-home-");
  // Both installs may fetch at once.
  std::mutex asked_mu;
  std::string asked;
  auto fetch = [&](const std::string& url) -> Result<std::string> {
    std::lock_guard lock(asked_mu);
    asked = url;
    return good;
  };
  const JSDebugSource pinned{.base_url = "http://127.0.0.1:1/dl/", .sha256 = base::Sha256Hex(good)};
  // Two installs at once both succeed; one folder serves them.
  Result<std::string> a = Fail(Error("x")), b = Fail(Error("x"));
  {
    std::jthread t1([&] { a = EnsureJSDebug(home.path(), "v9", pinned, fetch); });
    std::jthread t2([&] { b = EnsureJSDebug(home.path(), "v9", pinned, fetch); });
  }
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(asked, "http://127.0.0.1:1/dl/v9/js-debug-dap-v9.tar.gz");
  EXPECT_TRUE(base::Exists(base::Join(*a, std::string(kJSDebugEntry))));
  auto link = base::Lstat(base::Join(*a, "js-debug/link"));
  EXPECT_FALSE(link);  // links are never made
  auto entries = base::ReadDir(base::Dir(*a));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);  // no .part folder left
  // Once the entry file is there, nothing is fetched again.
  asked.clear();
  ASSERT_TRUE(EnsureJSDebug(home.path(), "v9", pinned, fetch));
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace qvl::debug
