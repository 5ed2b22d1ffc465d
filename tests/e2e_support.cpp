/*
 * Starts the programs an end-to-end test needs, talks to them and reads back what they did.
 * Environment lists are built in layers, base first and the caller's own last, and the
 * RunnerProcess constructor settles names that occur twice before it starts the child. A runner's
 * port is settled only once its WaitHealthy has returned, because a lost port makes it start again
 * on another, so requests and stored URLs come after that call. The request helpers all build on
 * RequestTo, and the fixtures on RunnerProcess and Git. Background readers and servers are
 * cancelled first and joined second when their object goes.
 */
#include "tests/e2e_support.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/browserpool/singleton.hpp"
#include "platform/testutil/procnet.hpp"

namespace qvl::e2e {

using namespace std::chrono_literals;

// A pick that failed is recorded as a test failure, yet 0 is still returned and the caller goes on
// with it.
int FreePort() {
  const int port = testutil::FreePort();
  EXPECT_NE(port, 0);
  return port;
}

std::string BuiltRunner() { return base::BuiltPath("QVL_BIN_DIR") + "/qvl-runner"; }

// Programs under test get a short environment written out by hand, so these settings reach them
// only by being copied by name. A variable that is set but empty is copied too; an unset one is
// left out.
std::vector<std::string> SanitizerEnv() {
  std::vector<std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"}) {
    if (const char* v = std::getenv(name); v != nullptr) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

std::vector<std::string> BaseEnv(const std::string& home) {
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "TMPDIR=/tmp"};
  for (auto& e : SanitizerEnv()) env.push_back(std::move(e));
  return env;
}

// The list may hold one name twice, since nothing is removed here. The RunnerProcess constructor
// drops the earlier entry when the list reaches it as RunnerOptions::env.
std::vector<std::string> RunnerEnv(const std::string& workspaces, std::vector<std::string> more,
                                   std::vector<std::string> extra) {
  std::vector<std::string> env = {"WORKSPACES_DIR=" + workspaces, "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0"};
  for (auto& e : more) env.push_back(std::move(e));
  for (auto& e : extra) env.push_back(std::move(e));
  return env;
}

std::vector<std::string> NoAgentBins(const testutil::TempDir& home) {
  return {"CLAUDE_BIN=" + home.sub("no-claude"), "CODEX_BIN=" + home.sub("no-codex"),
          "GEMINI_BIN=" + home.sub("no-gemini"), "ANTIGRAVITY_BIN=" + home.sub("no-agy"),
          "GROK_BIN=" + home.sub("no-grok")};
}

// Only a command that could not be run fails the test here. A non-zero exit code is returned like
// any other, for the caller to check.
proc::Output RunOrFail(const proc::Command& cmd) {
  auto out = proc::Run(Context::Background(), cmd);
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  return out ? *out : proc::Output{};
}

proc::Command QvlCommand(const std::string& home, const std::string& dir, std::vector<std::string> args,
                         std::vector<std::string> more, std::chrono::seconds timeout) {
  args.insert(args.begin(), base::BuiltPath("QVL_BIN_DIR") + "/qvl");
  std::vector<std::string> env = BaseEnv(home);
  for (auto& e : more) env.push_back(std::move(e));
  return proc::Command{.argv = std::move(args), .dir = dir, .env = std::move(env), .timeout = timeout};
}

bool WaitHealthy(int port) {
  // 600 rounds with a 50 ms pause make the thirty seconds. A port that accepts but does not answer
  // can stretch this, as each request may take up to 2 s more.
  for (int i = 0; i < 600; ++i) {
    net::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
    req.timeout = 2s;
    auto r = net::Client().Do(Context::Background(), req);
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

namespace {

// Reads with `read` until it fails, at the end or on an error.
std::string drain(proc::Child& child, Result<std::string> (proc::Child::*read)(size_t)) {
  std::string all;
  while (auto chunk = (child.*read)(64 * 1024)) all += *chunk;
  return all;
}

}  // namespace

std::string DrainStderr(proc::Child& child) { return drain(child, &proc::Child::ReadStderr); }
std::string DrainStdout(proc::Child& child) { return drain(child, &proc::Child::ReadStdout); }

RunnerProcess::RunnerProcess(RunnerOptions o) : port_(o.port != 0 ? o.port : FreePort()), auto_port_(o.port == 0) {
  std::vector<std::string> env = BaseEnv(o.home);
  if (!o.token.empty()) env.push_back("TERMINAL_TOKEN=" + o.token);
  // Shells live in the runner unless a test asks for the shell holder
  // (QVL_PTYD in `env`): a holder would keep a test's shells after it.
  bool holder_named = false;
  // Only the caller's entries are searched, and the "=" in the prefix keeps a longer variable name
  // from counting as this one.
  for (const auto& e : o.env) holder_named = holder_named || e.rfind("QVL_PTYD=", 0) == 0;
  if (!holder_named) env.push_back("QVL_PTYD=0");
  // A later entry replaces an earlier one of the same name: the child's
  // getenv would read the first.
  for (auto& e : o.env) {
    // An entry without "=" has no name to compare, so it is appended as it stands.
    if (const size_t eq = e.find('='); eq != std::string::npos) {
      // The key keeps its "=", so HOME=/x replaces HOME=/y but leaves HOMEPAGE=z alone. Because
      // env already holds the entries added so far, this also settles repeats within o.env: A=1
      // followed by A=2 leaves A=2.
      const std::string key = e.substr(0, eq + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(key); });
    }
    env.push_back(std::move(e));
  }
  // The environment is kept without TERMINAL_ADDR, which start() adds to a copy, since the port
  // may change from one start to the next.
  env_ = std::move(env);
  cmd_ = proc::Command{.argv = {o.exe.empty() ? BuiltRunner() : o.exe}, .dir = o.dir};
  if (o.pipe_stderr) opts_.stderr_mode = proc::Stdio::kPipe;
  // A test that crashes never runs the destructor: the kernel ends the
  // runner with the thread that started it (the test's own), so no runner
  // outlives a failed test program.
  opts_.die_with_parent = true;
  // Must come last, as it reads env_, cmd_, opts_ and port_. When the start fails the test is
  // marked failed and child_ stays empty, which the destructor and WaitHealthy both allow for.
  start();
}

RunnerProcess::~RunnerProcess() {
  if (child_) {
    (void)child_->Signal(SIGTERM);
    // The wait gives the exit code for the leak check. It also means that a fixture declaring its
    // temporary home before the runner removes that folder only after the process has ended.
    auto ended = child_->Wait();
    // A runner that leaked says so on its standard error as it ends.
    EXPECT_FALSE(ended && ended->exit_code == kLeakExitCode) << "the runner leaked memory (its report is above)";
  }
}

std::string StopChild(proc::Child& child) {
  EXPECT_TRUE(child.Signal(SIGTERM));
  auto st = child.Wait();
  EXPECT_TRUE(st && st->exit_code == 0) << "exit code " << (st ? st->exit_code : -1);
  // What the child left in the pipe stays readable after it has exited, so the report it writes
  // while ending is included.
  return DrainStderr(child);
}

std::string RunnerProcess::Stop() { return StopChild(*child_); }

bool RunnerProcess::WaitHealthy() const {
  // Once the first answer has been confirmed, later calls only poll the port and no longer compare
  // pids or restart anything. Without a child there is nothing to compare with, so the plain poll
  // serves there too.
  if (confirmed_ || !child_) return e2e::WaitHealthy(port_);
  // Up to five starts are watched, each on a new port after a lost one. A fixed port gets one
  // start, because the exit branch below gives up at once for it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const Answer a = waitOwn();
    if (a == Answer::kOurs) {
      confirmed_ = true;
      return true;
    }
    if (a == Answer::kTimeout) {
      ADD_FAILURE() << "the runner on port " << port_ << " did not answer /healthz within 30 s";
      return false;
    }
    // A runner that ended while its port is free again did not lose the
    // port: it failed, and the test says how it ended.
    if (!auto_port_ || net::Listen("127.0.0.1:" + std::to_string(port_))) {
      ADD_FAILURE() << "the runner (pid " << child_->Pid() << ", port " << port_
                    << ") ended before it answered /healthz: " << endedText();
      return false;
    }
    // Reached only when the runner has exited and its port cannot be listened on, which is read as
    // another program having taken it. Any URL built from Base() before this point names the old
    // port.
    port_ = FreePort();
    start();
    if (!child_) return false;
  }
  return false;
}

// Const because WaitHealthy is const and restarts through it; the port, the child and the kept
// standard error are mutable for that reason.
void RunnerProcess::start() const {
  proc::Command cmd = cmd_;
  cmd.env = env_;
  cmd.env->push_back("TERMINAL_ADDR=127.0.0.1:" + std::to_string(port_));
  child_.reset();
  proc::StartOptions opts = opts_;
  if (opts.stderr_mode != proc::Stdio::kPipe) {
    // Each start gets a new memory file, so the text of a runner that lost its port does not mix
    // with that of the next. Unlike a pipe nobody reads, the file does not make the runner block
    // once a buffer is full.
    stderr_kept_ = base::Fd(::memfd_create("runner-stderr", MFD_CLOEXEC));
    opts.stderr_fd = stderr_kept_.get();
  }
  auto child = proc::Start(Context::Background(), cmd, opts);
  EXPECT_TRUE(child) << (child ? "" : child.error().Message());
  if (child) child_.emplace(std::move(*child));
}

std::string RunnerProcess::endedText() const {
  auto ended = child_->TryWait();
  // Three outcomes are told apart: the state could not be read, the process has ended, or TryWait
  // gave no exit state because it still runs.
  std::string text = !ended ? ended.error().Message() : ended->has_value() ? proc::ExitText(**ended) : "still running";
  struct stat st{};
  if (stderr_kept_.get() >= 0 && ::fstat(stderr_kept_.get(), &st) == 0 && st.st_size > 0) {
    // Keeps at most the last 4096 bytes. With 10000 bytes written, reading starts at 5904; with
    // 300, the max() holds the start at 0 and all of it is read.
    const off_t from = std::max<off_t>(0, st.st_size - 4096);
    std::string tail(static_cast<size_t>(st.st_size - from), '\0');
    // Reads at an explicit offset, because the runner writes through the same open file and its
    // position stands at the end of the text.
    const ssize_t n = ::pread(stderr_kept_.get(), tail.data(), tail.size(), from);
    // Cuts the buffer to what was really read, and to nothing when the read failed, so no zero
    // bytes end up in the message.
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
    text += "; the end of its standard error:\n" + tail;
  }
  return text;
}

RunnerProcess::Answer RunnerProcess::waitOwn() const {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::optional<std::chrono::steady_clock::time_point> foreign_since;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before the request, so a runner that has exited is reported as such even while
    // another program answers on its port. A failed TryWait counts as an exit as well.
    if (auto ended = child_->TryWait(); !ended || ended->has_value()) return Answer::kExited;
    net::ClientRequest req;
    req.url = Base() + "/healthz";
    req.timeout = 2s;
    auto r = net::Client().Do(Context::Background(), req);
    if (r && r->status == 200) {
      auto body = base::Unmarshal(r->body);
      const base::Json* pid = body && body->is_object() ? body->find("pid") : nullptr;
      // An answer that is not a JSON object, or has no numeric pid, cannot be told apart and is
      // accepted as this runner's.
      if (pid == nullptr || !pid->is_number() || pid->as_int() == child_->Pid()) return Answer::kOurs;
      // The clock starts at the first answer from another pid and is not reset. If that comes 2 s
      // into the wait, such answers are accepted from just after 7 s, unless this runner exits
      // before then and the next round returns kExited.
      if (!foreign_since) foreign_since = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - *foreign_since > 5s) return Answer::kOurs;
    }
    std::this_thread::sleep_for(50ms);
  }
  return Answer::kTimeout;
}

namespace {

// `fields` as a header, set in order (a key named again replaces it).
net::Header HeaderOf(const Fields& fields) {
  net::Header h;
  for (const auto& [key, value] : fields) h.Set(key, value);
  return h;
}

// A request to `r` with the runner's token and then `more` fields (a field
// named again replaces it).
net::ClientRequest RequestTo(const RunnerProcess& r, std::string_view token, std::string method,
                             std::string_view path, std::string body, std::chrono::seconds timeout,
                             const net::Header& more) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = r.Base() + std::string(path);
  req.body = std::move(body);
  req.timeout = timeout;
  req.header.Set("Authorization", "Bearer " + std::string(token));
  for (const auto& [key, values] : more) {
    // The first value replaces what is there, including the bearer token when the key is
    // Authorization; the rest are added beside it. A key with values a and b is therefore sent
    // with both, and a key with no values changes nothing.
    if (!values.empty()) req.header.Set(key, values.front());
    for (size_t i = 1; i < values.size(); ++i) req.header.Add(key, values[i]);
  }
  return req;
}

}  // namespace

net::ClientResponse Call(const RunnerProcess& r, std::string_view token, std::string method, std::string path,
                         std::string body, std::chrono::seconds timeout) {
  // The empty header is spelled out because a bare {} would fit both the net::Header and the
  // Fields overload.
  return Call(r, token, std::move(method), std::move(path), std::move(body), timeout, net::Header{});
}

net::ClientResponse Call(const RunnerProcess& r, std::string_view token, std::string method, std::string path,
                         std::string body, std::chrono::seconds timeout, const net::Header& more) {
  const net::ClientRequest req = RequestTo(r, token, std::move(method), path, std::move(body), timeout, more);
  auto resp = net::Client().Do(Context::Background(), req);
  // Only a request that got no answer fails here; a status such as 404 is an answer. The message
  // reads the method from req, since the parameter has been moved from.
  EXPECT_TRUE(resp) << req.method << " " << path << ": " << (resp ? "" : resp.error().Message());
  return resp ? *resp : net::ClientResponse{};
}

net::ClientResponse Call(const RunnerProcess& r, std::string_view token, std::string method, std::string path,
                         std::string body, std::chrono::seconds timeout, const Fields& more) {
  return Call(r, token, std::move(method), std::move(path), std::move(body), timeout, HeaderOf(more));
}

net::Header JsonBodyHeader(std::string_view body) {
  net::Header h;
  if (!body.empty()) h.Set("Content-Type", "application/json");
  return h;
}

Result<net::ClientResponse> Send(const RunnerProcess& r, std::string_view token, std::string method, std::string path,
                                 std::string body, const Fields& more, std::chrono::seconds timeout) {
  // The content type goes in before the caller's fields, so a test can replace it with its own.
  // Call adds no content type at all.
  net::Header header = JsonBodyHeader(body);
  for (const auto& [key, value] : more) header.Set(key, value);
  return net::Client().Do(Context::Background(),
                          RequestTo(r, token, std::move(method), path, std::move(body), timeout, header));
}

EventStream::EventStream(const RunnerProcess& r, std::string_view token, std::string_view path, const Fields& more) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  // No time limit: the stream is read until the object goes.
  net::ClientRequest req = RequestTo(r, token, "GET", path, "", std::chrono::seconds(0), HeaderOf(more));
  // Runs on the reader thread and holds a pointer to this object, which is why the object can be
  // neither copied nor moved. A chunk may end in the middle of an event; parser_ lives as long as
  // the stream so that the next chunk can complete it.
  req.on_body = [this](std::string_view chunk) {
    std::lock_guard lock(mu_);
    raw_.append(chunk);
    for (auto& ev : parser_.Feed(chunk)) events_.push_back(std::move(ev));
    return true;
  };
  // Started last, when everything the callback touches is ready. The result is dropped, so a
  // refused or broken stream shows up only as text and events that stop coming.
  reader_ = std::jthread([ctx = ctx, req = std::move(req)] { (void)net::Client().Do(ctx, req); });
}

EventStream::~EventStream() {
  // The cancel has to come before the join: the request has no time limit and does not look at the
  // thread's own stop token, so the join could otherwise wait forever.
  cancel_();
  if (reader_.joinable()) reader_.join();
}

std::string EventStream::Raw() const {
  std::lock_guard lock(mu_);
  return raw_;
}

// Returns a copy made under the lock, as Raw does. The two calls lock separately, so events read
// after Raw may include some its text did not yet hold.
std::vector<net::SSEEvent> EventStream::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::string ClaudeUserLine(const std::string& session, const std::string& cwd, const std::string& text,
                           const std::string& branch) {
  base::Json line{{"type", "user"}, {"cwd", cwd}, {"sessionId", session}};
  if (!branch.empty()) line["gitBranch"] = branch;
  // One second earlier than the time in ClaudeAnswerLine, so a question and its answer stand in
  // order.
  line["timestamp"] = "2026-12-18T05:00:00Z";
  line["message"] = base::Json{{"role", "user"}, {"content", text}};
  return base::Marshal(line) + "\n";
}

std::string ClaudeAnswerLine(const std::string& text) {
  return base::Marshal(base::Json{
             {"type", "assistant"},
             {"timestamp", "2026-12-18T05:00:01Z"},
             {"message", base::Json{{"role", "assistant"},
                                    {"model", "claude-test-1"},
                                    {"content", base::Json::array({base::Json{{"type", "text"}, {"text", text}}})}}}}) +
         "\n";
}

std::optional<base::Json> OneSaverEvent(const std::string& home) {
  const std::string ledger = base::Join(home, ".quorvel", "savers.jsonl");
  // A missing ledger is read as empty text, which does not parse, so it ends in the same failure
  // as a malformed one.
  auto event = base::Unmarshal(base::TrimSpace(base::ReadFile(ledger).value_or("")));
  if (!event) {
    ADD_FAILURE() << base::ReadFile(ledger).value_or("(no ledger)");
    return std::nullopt;
  }
  return *event;
}

base::Json BodyJson(const net::ClientResponse& r) {
  auto j = base::Unmarshal(r.body);
  return j ? *j : base::Json();
}

base::Json ParseJson(const net::ClientResponse& r) {
  auto j = base::Unmarshal(r.body);
  EXPECT_TRUE(j) << r.status << " " << r.body;
  return j ? *j : base::Json();
}

base::Json ParseJson(std::string_view text) {
  auto j = base::Unmarshal(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : base::Json();
}

int64_t ProcStatus(int pid, std::string_view key) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return -1;
  for (std::string_view line : base::Split(*text, "\n")) {
    // The colon must follow the key directly, so "Vm" does not match the line "VmRSS:". The size
    // test comes first to keep the index inside the line.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view v = line.substr(key.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    // Parsing stops at the first character that is not a digit: "12345 kB" gives 12345. A field
    // that is not a number gives 0, not -1.
    return std::strtoll(std::string(v).c_str(), nullptr, 10);
  }
  return -1;
}

std::vector<std::string> PassedOnExec(int pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid);
  // A process that has gone, or whose folder may not be read, gives an empty list, the same as one
  // that passes nothing on.
  for (const auto& e : base::ReadDir(dir + "/fd").value_or(std::vector<base::DirEntry>{})) {
    if (e.name == "0" || e.name == "1" || e.name == "2") continue;
    const std::string info = base::ReadFile(dir + "/fdinfo/" + e.name).value_or("");
    const size_t at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    // The kernel writes the flags in octal, hence base 8, and the 6 skips "flags:"; the blank
    // after it is skipped by stoul.
    if ((std::stoul(info.substr(at + 6), nullptr, 8) & O_CLOEXEC) != 0) continue;
    char target[256] = {};
    // readlink adds no terminating zero, so the string is built from the returned length. A failed
    // read leaves the target empty but still lists the descriptor.
    const ssize_t n = ::readlink((dir + "/fd/" + e.name).c_str(), target, sizeof target - 1);
    out.push_back(e.name + " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
  }
  return out;
}

base::Json WaitRunStatus(const RunnerProcess& r, std::string_view token, const std::string& id, std::string_view want,
                         std::chrono::milliseconds limit, std::chrono::seconds timeout) {
  base::Json run;
  EXPECT_TRUE(testutil::Eventually([&] {
    auto resp = Call(r, token, "GET", "/companion/runs/" + id, "", timeout);
    // A body that is not JSON is kept as a JSON string, so the failure message shows what the
    // runner really sent.
    run = base::Unmarshal(resp.body).value_or(base::Json(resp.body));
    return run.is_object() && run.find("status") != nullptr && run["status"] == base::Json(std::string(want));
  }, limit)) << base::Marshal(run);
  return run;
}

JsonReply ReplyOf(const net::ClientResponse& r) { return JsonReply::Of(r.status, r.body); }

// The assertions leave only this helper when they fail; the test that called it runs on unless it
// checks for a fatal failure.
void ProjectHome::MakeRepo() const {
  ASSERT_TRUE(base::MkdirAll(repo, 0755));
  Git(repo, {"init", "-q", "-b", "main"});
}

void ProjectHome::MakeRepoWithReadme() const { CommitFirst(repo, {{"README", "hi\n"}}); }

bool WorkspacesRunner::Start(std::vector<std::string> env, bool pipe_stderr) {
  EXPECT_TRUE(base::MkdirAll(ws, 0755));
  // Put first so that a WORKSPACES_DIR in the caller's list comes later and replaces it.
  env.insert(env.begin(), "WORKSPACES_DIR=" + ws);
  // A runner started before is stopped first: two would share one home.
  runner.reset();
  runner = std::make_unique<RunnerProcess>(
      RunnerOptions{.home = home.path(), .token = token, .env = std::move(env), .pipe_stderr = pipe_stderr});
  const bool healthy = runner->WaitHealthy();
  EXPECT_TRUE(healthy);
  return healthy;
}

net::ClientResponse WorkspacesRunner::Call(std::string method, std::string path, std::string body,
                                           std::chrono::seconds timeout, const net::Header& more) const {
  return e2e::Call(*runner, token, std::move(method), std::move(path), std::move(body), timeout, more);
}

net::ClientResponse WorkspacesRunner::Call(std::string method, std::string path, std::string body,
                                           std::chrono::seconds timeout, const Fields& more) const {
  return e2e::Call(*runner, token, std::move(method), std::move(path), std::move(body), timeout, more);
}

std::unique_ptr<RunnerProcess> StartRunnerIn(const testutil::TempDir& home, std::string_view token,
                                             std::vector<std::string> env) {
  auto r = std::make_unique<RunnerProcess>(
      RunnerOptions{.home = home.path(), .token = std::string(token), .env = std::move(env), .dir = home.path()});
  // A runner that did not answer fails the test but is still returned, so the pointer is never
  // null.
  EXPECT_TRUE(r->WaitHealthy());
  return r;
}

void RunnerTest::StartRunner(std::vector<std::string> env, std::string dir) {
  runner = std::make_unique<RunnerProcess>(
      RunnerOptions{.home = home.path(), .token = token, .env = std::move(env), .dir = std::move(dir)});
  ASSERT_TRUE(runner->WaitHealthy());
}

net::ClientResponse RunnerTest::Call(std::string method, std::string path, std::string body,
                                     std::chrono::seconds timeout) const {
  return e2e::Call(*runner, token, std::move(method), std::move(path), std::move(body), timeout);
}

// An empty list of files fails the test, since git refuses a commit with no changes.
void CommitFirst(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  Git(dir, {"init", "-q", "-b", "main"});
  for (const auto& [path, text] : files) {
    const std::string at = base::Join(dir, path);
    // Makes the folders inside the path first, so a file such as "src/a.txt" can be written.
    ASSERT_TRUE(base::MkdirAll(base::Dir(at), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(at, text));
  }
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "-m", "first"});
}

std::vector<std::string> GitIdentityEnv() {
  return {"GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=T", "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=T",
          "GIT_COMMITTER_EMAIL=t@example.com"};
}

std::string Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  // The HOME that does not exist keeps the person's own git settings out, while
  // GIT_CONFIG_NOSYSTEM does the same for the machine's.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  const std::vector<std::string> identity = GitIdentityEnv();
  env.insert(env.end(), identity.begin(), identity.end());
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = args, .dir = dir, .env = env, .timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error().Message());
  return out ? base::TrimSpace(out->out) : "";
}

OwnChromium::OwnChromium(OwnChromium&& o) noexcept
    : child(std::move(o.child)), port(std::move(o.port)), cdp(std::move(o.cdp)), data_dir(std::move(o.data_dir)) {
  // Moving out of an optional leaves it holding a value. Without the reset, the destructor of the
  // moved-from object would still see a child and try to stop it.
  o.child.reset();
}

void OwnChromium::Stop() {
  if (!child) return;
  (void)child->Kill();
  // The profile's singleton is cleared only after the wait has confirmed that the browser ended.
  if (auto st = child->Wait(); st && !data_dir.empty()) {
    (void)browserpool::ClearSingleton(data_dir, {.ended = child->Pid()});
  }
  // Makes a second Stop, such as the destructor's after an explicit one, return at once.
  child.reset();
}

OwnChromium StartOwnChromium(const std::string& data_dir, const std::string& url) {
  OwnChromium own;
  own.data_dir = data_dir;
  auto chromium = proc::LookPath("chromium");
  EXPECT_TRUE(chromium) << "chromium is not installed";
  if (!chromium) return own;
  proc::Command cmd;
  cmd.argv = {*chromium, "--headless=new", "--remote-debugging-port=0", "--user-data-dir=" + data_dir,
              "--no-first-run", url};
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) cmd.argv.push_back("--no-sandbox");
  auto child = proc::Start(Context::Background(), cmd, {});
  EXPECT_TRUE(child) << (child ? "" : child.error().Message());
  if (!child) return own;
  own.child.emplace(std::move(*child));
  std::string port;
  const bool said = testutil::Eventually(
      [&] {
        auto f = base::ReadFile(data_dir + "/DevToolsActivePort");
        if (!f) return false;
        // The port is the first line of the file Chromium writes into its profile:
        // "41234\n/devtools/browser/x" gives "41234". An empty file counts as not written yet, and
        // the wait goes on.
        port = base::TrimSpace(f->substr(0, f->find('\n')));
        return !port.empty();
      },
      60s);
  EXPECT_TRUE(said) << "chromium never wrote its DevTools port";
  // The browser is still running here; it is killed when the returned object goes.
  if (!said) return own;
  own.port = port;
  own.cdp = "http://127.0.0.1:" + port;
  return own;
}

void ScreenTest::SetUp() {
  // A skip in SetUp keeps the test body from running.
  if (!proc::LookPath("tmux")) GTEST_SKIP() << "tmux is not installed";
}

void ScreenTest::MakeProject(bool trunk, bool seen) const {
  if (trunk) {
    ASSERT_TRUE(base::MkdirAll(repo + "/.git"));
    // A HEAD that names a branch with no ref behind it is how git shows a branch before its first
    // commit.
    ASSERT_TRUE(base::WriteFileAtomic(repo + "/.git/HEAD", "ref: refs/heads/trunk\n"));
  } else {
    ASSERT_TRUE(base::MkdirAll(repo));
  }
  ASSERT_TRUE(base::MkdirAll(seen ? home + "/.quorvel/seen" : home));
}

Tmux::~Tmux() { (void)Do({"kill-server"}); }

// The -L socket keeps these commands on a server apart from the person's own tmux. A command that
// cannot be run gives an empty output and does not fail the test.
proc::Output Tmux::Do(std::vector<std::string> args) {
  proc::Command cmd;
  cmd.argv = {"tmux", "-L", socket_};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=xterm-256color", "HOME=/tmp", "TMPDIR=/tmp"};
  cmd.timeout = std::chrono::seconds(10);
  auto out = proc::Run(Context::Background(), cmd);
  return out ? *out : proc::Output{};
}

// Reads the session named "s", so the test must have created one with that name through Do.
std::string Tmux::Screen() { return Do({"capture-pane", "-p", "-t", "s"}).out; }

// Returns the last screen on a timeout without failing, so the caller must check for the text.
// Text that tmux wrapped onto a second row is not found, as the rows come back as separate lines.
std::string Tmux::WaitFor(std::string_view text) {
  std::string s;
  for (int i = 0; i < 600; ++i) {
    s = Screen();
    if (s.find(text) != std::string::npos) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return s;
}

LoopbackHost::~LoopbackHost() {
  // A host that was never started has no cancel function, and calling an empty one would throw.
  // For a started one, the cancel must precede the join, which waits for Serve to return.
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

void LoopbackHost::Start() {
  // The socket listens before the thread exists, so url() is right as soon as Start returns and an
  // early connection waits in the queue until Serve accepts it.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  port_ = ln->Port();
  server_ = std::make_unique<net::Server>(mux_.AsHandler());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  thread_ = std::jthread([this, ctx = ctx, ln = std::move(*ln)]() mutable { (void)server_->Serve(ctx, std::move(ln)); });
}

}  // namespace qvl::e2e
