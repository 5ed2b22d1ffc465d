#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/core/handover/exe.hpp"
#include "runner/internal/core/handover/handoff.hpp"
#include "runner/internal/core/handover/replace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::handover {
namespace {

using namespace std::chrono_literals;

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/handover", LLVMFuzzerTestOneInput, 4); }


void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  ASSERT_TRUE(base::WriteFileAtomic(path, data, mode).has_value());
}

EnvLookup EnvWith(std::string path) {
  return [path](std::string_view k) -> std::optional<std::string> {
    if (k == kStateEnv) return path;
    return std::nullopt;
  };
}

// Reads from a child's stdout until a whole line is there.
std::string ReadLine(proc::Child& c, std::string& buf) {
  while (buf.find('\n') == std::string::npos) {
    auto chunk = c.ReadStdout();
    if (!chunk) return "";
    buf += *chunk;
  }
  size_t nl = buf.find('\n');
  std::string line = buf.substr(0, nl);
  buf.erase(0, nl + 1);
  return line;
}

std::vector<std::string> ChildEnv() {
  auto env = proc::UnsetEnv(proc::WholeEnvironment(), kStateEnv);
  return proc::UnsetEnv(env, "QUORVEL_RUNNER_EXE");
}

TEST(Handoff, SaveWritesCompactJSONWithOptionalKeysLeftOut) {
  testutil::TempDir dir{"handover-test-"};
  std::string path = dir.sub(kFileName);
  Handoff h;
  SessionState s;
  s.SID = "t1";
  s.Scope = "ws";
  s.Cmd = "zsh";
  s.Started = base::Time::FromUnix(1700000000, 0);
  s.Pid = 42;
  s.Fd = 7;
  h.Sessions.push_back(s);
  h.Dropped.push_back({"t2", "vim", "gone"});
  ASSERT_TRUE(h.Save(path).has_value());
  auto data = base::ReadFile(path);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data,
            R"({"version":1,"sessions":[{"sid":"t1","scope":"ws","cmd":"zsh","started":"2023-11-14T22:13:20Z",)"
            R"("pid":42,"fd":7}]})");
  auto st = base::Stat(path);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->mode & 0777, 0600);

  // Read back: the record and the file are taken.
  auto taken = TakeHandoff(EnvWith(path));
  ASSERT_TRUE(taken.has_value()) << taken.error().Message();
  ASSERT_EQ(taken->Sessions.size(), 1u);
  EXPECT_EQ(taken->Sessions[0].Pid, 42);
  EXPECT_EQ(taken->Sessions[0].Started, s.Started);
  EXPECT_TRUE(taken->Dropped.empty());
  EXPECT_FALSE(base::Exists(path));
}

TEST(Handoff, SaveNeverWritesThroughALink) {
  testutil::TempDir dir{"handover-test-"};
  std::string target = dir.sub("victim");
  WriteFile(target, "keep", 0644);
  std::string path = dir.sub(kFileName);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_TRUE(Handoff{}.Save(path).has_value());
  EXPECT_EQ(*base::ReadFile(target), "keep");
  auto st = base::Lstat(path);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->is_regular);
}

TEST(TakeHandoff, NothingToTake) {
  EXPECT_TRUE(Is(TakeHandoff([](std::string_view) { return std::nullopt; }).error(), ErrNoHandoff));
  EXPECT_TRUE(Is(TakeHandoff(EnvWith("")).error(), ErrNoHandoff));
  testutil::TempDir empty("handover-test-");
  EXPECT_TRUE(Is(TakeHandoff(EnvWith(empty.path() + "/missing.json")).error(), ErrNoHandoff));
}

TEST(TakeHandoff, UnusableFilesAreSetAside) {
  struct Case {
    std::string name, content;
    mode_t mode;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"garbage", "{not json", 0600, "handover state"},
      {"version", R"({"version":2,"sessions":[]})", 0600, "handover state v2, this build speaks v1"},
      {"wrongtype", R"({"version":1,"listenFd":"3"})", 0600, "listenFd is not a whole number"},
      {"hugefd", R"({"version":1,"sessions":[{"sid":"a","pid":7,"fd":4294967303}]})", 0600, "fd is out of range"},
      {"open", R"({"version":1})", 0644, "is not this user's private (0600) file"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir("handover-test-");
    std::string path = dir.sub(kFileName);
    WriteFile(path, c.content, c.mode);
    auto h = TakeHandoff(EnvWith(path));
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_FALSE(Is(h.error(), ErrNoHandoff)) << c.name;
    EXPECT_NE(h.error().Message().find(c.want), std::string::npos) << c.name << ": " << h.error().Message();
    EXPECT_FALSE(base::Exists(path)) << c.name;
    auto bad = base::ReadFile(path + ".bad");
    ASSERT_TRUE(bad.has_value()) << c.name;
    EXPECT_EQ(*bad, c.content);
  }
}

TEST(RunnerExe, PicksTheFirstExecutableCandidate) {
  testutil::TempDir dir{"handover-test-"};
  std::string runner = dir.sub("qvl-runner");
  std::string node = dir.sub("qvl-node");
  WriteFile(runner, "#!/bin/sh\n", 0755);
  std::string plain = dir.sub("plain");
  WriteFile(plain, "x", 0644);

  // Started as qvl-node, which is gone: its neighbour qvl-runner is used.
  auto got = PickRunnerExe("", node, "");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, runner);

  // A folder and a file without execute bits are skipped with their reasons.
  auto skipped = PickRunnerExe(dir.path(), plain, runner);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(*skipped, runner);

  // Nothing usable: every candidate once, with its reason (the neighbours
  // of a path in an empty folder do not exist).
  testutil::TempDir lonely_dir{"handover-test-"};
  std::string lonely = lonely_dir.sub("plain");
  WriteFile(lonely, "x", 0644);
  auto none = PickRunnerExe(lonely_dir.path(), lonely, lonely);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            fmt::format("no runner binary to exec into: tried {0} ({0} is a directory); {1} ({1} is not executable); "
                        "{0}/qvl-runner (stat {0}/qvl-runner: no such file or directory); {0}/qvl-node (stat "
                        "{0}/qvl-node: no such file or directory)",
                        lonely_dir.path(), lonely));
  EXPECT_EQ(PickRunnerExe("", "", "").error().Message(), "no runner binary to exec into");
  auto missing = PickRunnerExe(node, "", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("(stat " + node + ": no such file or directory)"), std::string::npos);
}

TEST(RunnerExe, CanonicalNeighbours) {
  EXPECT_EQ(CanonicalNeighbours("/a/qvl-runner"), (std::vector<std::string>{"/a/qvl-node"}));
  EXPECT_EQ(CanonicalNeighbours("/a/My-Node-Build"), (std::vector<std::string>{"/a/qvl-node", "/a/qvl-runner"}));
  EXPECT_EQ(CanonicalNeighbours("/a/other"), (std::vector<std::string>{"/a/qvl-runner", "/a/qvl-node"}));
  EXPECT_TRUE(CanonicalNeighbours("qvl-runner").empty());
  EXPECT_TRUE(CanonicalNeighbours("").empty());
}

TEST(RunnerExe, DeletedSuffixIsStripped) {
  EXPECT_EQ(StripDeleted("/a/qvl-runner (deleted)"), "/a/qvl-runner");
  EXPECT_EQ(StripDeleted("/a/qvl-runner"), "/a/qvl-runner");

  // A real image renamed over while it runs still reports its own path.
  testutil::TempDir dir{"handover-test-"};
  std::string exe = dir.sub("qvl-runner");
  auto bytes = base::ReadFile(qvl::base::BuiltPath("QVL_HANDOVER_HELPER"));
  ASSERT_TRUE(bytes.has_value());
  WriteFile(exe, *bytes, 0755);
  proc::Command cmd;
  cmd.argv = {exe, "exe"};
  proc::StartOptions opts;
  opts.stdin_mode = proc::Stdio::kPipe;
  opts.stdout_mode = proc::Stdio::kPipe;
  auto child = proc::Start(Context::Background(), cmd, opts);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  std::string buf;
  ASSERT_EQ(ReadLine(*child, buf), "ready");
  WriteFile(exe, *bytes + "new build", 0755);  // written beside, renamed over
  ASSERT_TRUE(child->WriteStdin("go\n").has_value());
  EXPECT_EQ(ReadLine(*child, buf), "exe=" + exe);
  (void)child->Wait();
}

TEST(InheritedOrNewListener, ABadDescriptorMeansListeningAnew) {
  Handoff h;
  h.ListenFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto ln = InheritedOrNewListener(h, "127.0.0.1:0");
  ASSERT_TRUE(ln.has_value()) << ln.error().Message();
  EXPECT_GT(ln->Port(), 0);
}

// A descriptor that cannot be kept across the exec is named in the error,
// with the system's reason after it.
TEST(ClearCloexec, ClearsTheFlagOrNamesTheDescriptor) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ClearCloexec(fd).has_value());
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  auto gone = ClearCloexec(fd);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "clear FD_CLOEXEC on " + std::to_string(fd) + ": bad file descriptor");
}

TEST(ReplaceInPlace, AFailedExecLeavesNoStateFile) {
  testutil::TempDir dir{"handover-test-"};
  std::string exe = dir.sub("qvl-runner");
  WriteFile(exe, "not a program", 0755);
  std::string state = dir.sub(kFileName);
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  Error err = ReplaceInPlace(exe, state, RefOf(*ln), nullptr);
  EXPECT_EQ(err.Message().rfind("exec " + exe + ": ", 0), 0u) << err.Message();
  EXPECT_FALSE(base::Exists(state));

  Error failed_sessions = ReplaceInPlace(exe, state, RefOf(*ln), [] { return Result<Handoff>(Fail(Error("busy"))); });
  EXPECT_EQ(failed_sessions.Message(), "hand over sessions: busy");
  EXPECT_FALSE(base::Exists(state));
}

// A parent process serving on a listener execs into a new image, which
// takes the socket over and answers on the same port; a client polling all
// the while is never refused.
TEST(ReplaceInPlace, TheNewImageAnswersOnTheSamePort) {
  testutil::TempDir dir{"handover-test-"};
  std::string state = dir.sub(kFileName);
  proc::Command cmd;
  cmd.argv = {qvl::base::BuiltPath("QVL_HANDOVER_HELPER"), "serve", state};
  cmd.env = ChildEnv();
  proc::StartOptions opts;
  opts.stdout_mode = proc::Stdio::kPipe;
  opts.stderr_mode = proc::Stdio::kPipe;
  auto child = proc::Start(Context::Background(), cmd, opts);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  std::string buf;
  std::string first = ReadLine(*child, buf);
  ASSERT_EQ(first.rfind("parent port=", 0), 0u) << first;
  int port = std::stoi(first.substr(12));
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  net::Client client;
  auto get = [&](std::string_view path, std::string method = "GET") {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = base + std::string(path);
    req.timeout = 5s;
    return client.Do(Context::Background(), req);
  };
  auto parent = get("/who");
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(parent->body, fmt::format("parent {}", child->Pid()));

  std::atomic<int> refused = 0, answered_by_child = 0;
  std::string refusal;
  // Asked to stop below, or when a failed assertion leaves the test early.
  std::jthread poller([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto r = get("/who");
      if (!r) {
        const std::string& m = r.error().Message();
        if (m.find("refused") != std::string::npos || m.find("Couldn't connect") != std::string::npos) {
          refusal = m;
          ++refused;
        }
      } else if (r->body.starts_with("child")) {
        ++answered_by_child;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto replacing = get("/replace", "POST");
  ASSERT_TRUE(replacing.has_value());
  EXPECT_EQ(replacing->body, "replacing");
  std::string second = ReadLine(*child, buf);
  EXPECT_EQ(second, fmt::format("child port={} inherited=1", port));
  for (int i = 0; i < 400 && answered_by_child < 3; ++i) std::this_thread::sleep_for(10ms);
  poller.request_stop();
  poller.join();
  EXPECT_EQ(refused, 0) << refusal;
  EXPECT_GE(answered_by_child, 3);

  auto after = get("/who");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, fmt::format("child {}", child->Pid()));  // the same process, a new image
  EXPECT_FALSE(base::Exists(state));
  EXPECT_EQ(base::ReadFile(state + ".ended").value_or(""), "parent");  // the old image's end work ran
  (void)get("/quit");
  auto status = child->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
  std::string err;
  while (auto chunk = child->ReadStderr()) err += *chunk;
  EXPECT_NE(err.find("upgrade: session s1 (vim) did not survive the handover — this kind of session cannot be "
                     "handed over"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace qvl::handover
