#include "runner/internal/workspaces/pocketrun/execute.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/proc/proc.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/workspaces/pocketrun/patch.hpp"

namespace qvl::pocketrun {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kConfigNames[] = {"wrangler.jsonc", "wrangler.json", "wrangler.toml"};
constexpr size_t kMaxConfigFile = size_t{1} << 20;
constexpr size_t kMaxToolOutput = size_t{4} << 20;
constexpr size_t kMaxSourceFile = size_t{16} << 20;
constexpr size_t kMaxTypeErrors = 20;
constexpr size_t kTailLines = 12;
constexpr auto kTypesLimit = 60s;
constexpr auto kTscLimit = 90s;
constexpr auto kReadyLimit = 90s;
// Starts of the dev server when each one finds its port taken.
constexpr int kPortStarts = 3;
constexpr auto kStopGrace = 5s;
constexpr auto kLateLines = 300ms;

constexpr std::string_view kDefaultTsconfig = R"({
  "compilerOptions": {
    "target": "es2022",
    "module": "esnext",
    "moduleResolution": "bundler",
    "lib": [
      "es2022"
    ],
    "types": [],
    "strict": true,
    "noEmit": true,
    "skipLibCheck": true
  },
  "include": [
    "**/*.ts"
  ],
  "exclude": [
    "node_modules"
  ]
}
)";

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

RunError runError(std::string kind, std::string message) {
  return RunError{.Kind = std::move(kind), .Message = std::move(message), .Stack = {}, .At = std::nullopt};
}

std::string configFile(const std::string& folder) {
  for (std::string_view name : kConfigNames) {
    const std::string p = base::Join(folder, name);
    if (base::Exists(p)) return p;
  }
  return "";
}

// `path` relative to `root` when it lies beneath it, else nothing.
std::optional<std::string> inside(const std::string& root, const std::string& path) {
  auto rel = base::Rel(root, path);
  if (!rel || *rel == ".." || base::HasPrefix(*rel, "../")) return std::nullopt;
  return *rel;
}

std::vector<std::string> toolEnv() {
  std::vector<std::string> env = proc::ChildEnv();
  for (const char* e : {"WRANGLER_SEND_METRICS=false", "NO_COLOR=1", "FORCE_COLOR=0", "CI=1"}) env.emplace_back(e);
  return env;
}

// One program run to its end within `limit`: its output (both streams,
// each kept within a budget) and whether it succeeded.
struct ToolRun {
  std::string text{};
  bool ok = false;
};
ToolRun runTool(const Context& ctx, const std::string& dir, base::Duration limit, std::vector<std::string> argv) {
  proc::Command cmd{.argv = std::move(argv), .dir = dir, .env = toolEnv(), .stdin_data = std::nullopt,
                    .timeout = limit, .max_output = kMaxToolOutput, .new_session = false, .kill_grace = 2s};
  auto out = proc::Run(ctx, cmd);
  if (!out) return ToolRun{.text = out.error().Message(), .ok = false};
  return ToolRun{.text = out->out + out->err, .ok = out->exit_code == 0 && !out->timed_out && !out->canceled};
}

// `tool` from node_modules/.bin of `rel` or a folder above it in `local`,
// else from the search path; "" when there is none.
std::string findBin(const std::string& local, const std::string& rel, std::string_view tool) {
  if (!local.empty() && !base::IsAbs(rel) && !base::HasPrefix(rel, "..")) {
    std::string at = rel;
    while (true) {
      const std::string p = base::Join(local, at, "node_modules", ".bin", tool);
      if (auto st = base::Stat(p); st && !st->is_dir) return p;
      if (at == "." || at.empty()) break;
      at = base::Dir(at);
    }
  }
  auto found = proc::LookPath(tool);
  return found ? *found : std::string();
}

void borrowModules(const std::string& copy, const std::string& local, const std::string& configDir) {
  auto rel = inside(copy, configDir);
  if (!rel) return;
  std::string at = *rel;
  while (true) {
    const std::string theirs = base::Join(local, at, "node_modules");
    const std::string ours = base::Join(copy, at, "node_modules");
    auto st = base::Stat(theirs);
    if (st && st->is_dir && !base::Lstat(ours)) (void)::symlink(theirs.c_str(), ours.c_str());
    if (at == ".") break;
    at = base::Dir(at);
  }
}

Typecheck typecheck(const Context& ctx, const std::string& copy, const std::string& configDir,
                    const std::string& wrangler, const std::string& tsc) {
  const auto t0 = Clock::now();
  if (tsc.empty()) return Typecheck{.Ok = false, .Errors = {}, .Skipped = "no TypeScript on this computer", .Ms = 0};
  const std::string tsconfig = base::Join(configDir, "tsconfig.json");
  if (!base::Exists(tsconfig)) {
    if (!wrangler.empty()) {
      std::vector<std::string> argv = {wrangler, "types"};
      if (const std::string cfg = configFile(configDir); !cfg.empty()) argv.insert(argv.end(), {"--config", cfg});
      (void)runTool(ctx, configDir, kTypesLimit, std::move(argv));
    }
    if (!base::Lstat(tsconfig)) (void)base::WriteFileAtomic(tsconfig, kDefaultTsconfig, 0644);
  }
  const ToolRun run = runTool(ctx, configDir, kTscLimit, {tsc, "--noEmit", "-p", ".", "--pretty", "false"});
  Typecheck t{.Ok = false, .Errors = TypeErrors(run.text, copy), .Skipped = {}, .Ms = msSince(t0)};
  if (!run.ok && t.Errors.empty()) t.Errors.push_back(FirstLine(run.text));
  t.Ok = run.ok && t.Errors.empty();
  return t;
}

Result<int> freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(ErrnoError("listen tcp 127.0.0.1:0", e));
  }
  port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

constinit const base::LazyRegex kAnsi("\x1b\\[[0-9;]*[A-Za-z]");
constinit const base::LazyRegex kReadyLine("(?i)ready on https?://");

// The dev server's output as log lines: kept within a byte budget, with
// the last lines always at hand for a start failure.
class LineLog {
 public:
  void Add(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = kAnsi->ReplaceAllLiteral(line, "");
    std::lock_guard lock(mu_);
    if (kReadyLine->Match(line)) {
      ready_ = true;
      cv_.notify_all();
      return;
    }
    if (base::TrimSpace(line).empty()) return;
    tail_.push_back(line);
    if (tail_.size() > kTailLines) tail_.pop_front();
    if (bytes_ + line.size() > kMaxLogBytes) return;
    bytes_ += line.size();
    const int64_t at = marked_ ? msSince(mark_) : 0;
    entries_.push_back(LogEntry{.Level = LevelOf(line), .At = at, .Message = std::move(line)});
  }
  void Start() {
    std::lock_guard lock(mu_);
    marked_ = true;
    mark_ = Clock::now();
    first_ = entries_.size();
  }
  std::vector<LogEntry> Snapshot() {
    std::lock_guard lock(mu_);
    if (!marked_) return {};
    return {entries_.begin() + static_cast<std::ptrdiff_t>(first_), entries_.end()};
  }
  std::string Tail() {
    std::lock_guard lock(mu_);
    return base::Join(std::vector<std::string>(tail_.begin(), tail_.end()), "\n");
  }
  void Exited() {
    std::lock_guard lock(mu_);
    exited_ = true;
    cv_.notify_all();
  }
  // Waits until the server is ready, has exited, `ctx` ends or `limit`
  // passes: 1 ready, 2 exited, 3 cancelled, 4 time out.
  int Await(const Context& ctx, base::Duration limit) {
    const auto until = Clock::now() + limit;
    std::unique_lock lock(mu_);
    while (true) {
      if (ready_) return 1;
      // The child shares the caller's Context, so a cancellation also ends
      // it: the cancellation is what happened first.
      if (ctx.Done()) return 3;
      if (exited_) return 2;
      if (Clock::now() >= until) return 4;
      cv_.wait_for(lock, 50ms);
    }
  }
  bool WaitExited(base::Duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return exited_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogEntry> entries_;
  std::deque<std::string> tail_;
  size_t bytes_ = 0;
  bool marked_ = false;
  Clock::time_point mark_{};
  size_t first_ = 0;
  bool ready_ = false;
  bool exited_ = false;
};

// Reads the pipe `fd` into `log` line by line until it closes or `stop`
// is set; a line past kMaxLogLine is cut there and the rest of it dropped.
void readLines(int fd, LineLog& log, const std::atomic<bool>& stop) {
  std::string line;
  bool dropping = false;
  char buf[64 * 1024];
  while (!stop.load()) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') {
        log.Add(std::move(line));
        line.clear();
        dropping = false;
      } else if (!dropping) {
        line.push_back(buf[i]);
        if (line.size() >= kMaxLogLine) dropping = true;
      }
    }
  }
  if (!line.empty()) log.Add(std::move(line));
}

constinit const base::LazyRegex kFrame(R"(at (?:.*? \()?(?:file://)?(/[^\s():]+):(\d+):(\d+)\)?)");

std::string sourceLine(const std::string& copy, const std::string& rel, int64_t n) {
  auto text = base::ReadFileBeneath(copy, rel, kMaxSourceFile);
  if (!text || n < 1) return "";
  const std::vector<std::string> lines = base::Split(*text, "\n");
  if (static_cast<size_t>(n) > lines.size()) return "";
  std::string l = lines[static_cast<size_t>(n - 1)];
  if (!l.empty() && l.back() == '\r') l.pop_back();
  return l;
}

// Runs the job's request on one start of the dev server. Returns true when
// the server stopped before it was ready because its port was taken: only
// the number can be handed to wrangler, so another program may bind the port
// between the pick and the server's own bind, and the caller starts again on
// new ports.
bool serveOnce(const Context& ctx, const std::string& copy, const std::string& configDir, const std::string& entry,
               const std::string& wrangler, const Job& job, JobResult& res) {
  const auto t0 = Clock::now();
  if (wrangler.empty()) {
    res.Error = runError("unsupported",
                         "no wrangler on this computer: add it to the project (npm i -D wrangler) or install it globally");
    return false;
  }
  auto port = freePort();
  if (!port) {
    res.Error = runError("unsupported", "no free port for the dev server: " + port.error().Message());
    return false;
  }
  auto inspector = freePort();
  std::vector<std::string> argv = {wrangler,
                                   "dev",
                                   base::Rel(configDir, base::Join(copy, entry)).value_or(entry),
                                   "--port",
                                   std::to_string(*port),
                                   "--ip",
                                   "127.0.0.1",
                                   "--inspector-port",
                                   std::to_string(inspector ? *inspector : 0),
                                   "--show-interactive-dev-session=false",
                                   "--log-level",
                                   "log"};
  if (const std::string cfg = configFile(configDir); !cfg.empty()) argv.insert(argv.end(), {"--config", cfg});
  for (const auto& [name, value] : job.Vars) argv.insert(argv.end(), {"--var", name + ":" + value});

  proc::Command cmd{.argv = std::move(argv), .dir = configDir, .env = toolEnv(), .stdin_data = std::nullopt,
                    .timeout = base::Duration{0}, .max_output = 0, .new_session = false, .kill_grace = kStopGrace};
  auto started = proc::Start(ctx, cmd, proc::ReadToItsEnd());
  if (!started) {
    res.Error = runError("unsupported", "wrangler did not start: " + started.error().Message());
    return false;
  }
  proc::Child& child = *started;
  LineLog log;
  std::atomic<bool> stop{false};
  safego::Group tasks;
  const int fd = child.StdoutFd();
  tasks.Go(Context::Background(), "pocket/dev-server-output", [&](const Context&) -> Result<> {
    readLines(fd, log, stop);
    return Ok();
  });
  tasks.Go(Context::Background(), "pocket/dev-server-wait", [&](const Context&) -> Result<> {
    (void)child.Wait();
    log.Exited();
    return Ok();
  });
  // On every way out: the group gets SIGTERM, then SIGKILL after the grace,
  // and both tasks end before the child's handle goes.
  struct Stop {
    proc::Child& child;
    LineLog& log;
    std::atomic<bool>& stop;
    safego::Group& tasks;
    ~Stop() {
      (void)child.SignalGroup(SIGTERM);
      if (!log.WaitExited(kStopGrace)) (void)child.Kill();
      (void)log.WaitExited(kStopGrace);
      stop.store(true);
      (void)tasks.Wait();
    }
  } stopServer{child, log, stop, tasks};

  switch (log.Await(ctx, kReadyLimit)) {
    case 3:
      res.Error = runError("timeout", "the run was cancelled");
      return false;
    case 4:
      res.Error = runError("timeout", "the dev server was not ready in 90 s");
      return false;
    case 2: {
      const std::string tail = log.Tail();
      res.Error = StartFailure(tail);
      return PortTaken(tail);
    }
    default:
      break;
  }
  auto target = RequestTarget(job.Request.URL, *port);
  if (!target) {
    res.Error = runError("no-handler", target.error().Message());
    return false;
  }
  if (const int64_t ms = msSince(t0); ms >= 1) res.Build = pocketrun::Build{.Ms = ms};
  log.Start();
  const auto sent = Clock::now();
  const int64_t limitMs = job.TimeoutMs > 0 ? job.TimeoutMs : 10000;
  net::ClientRequest req;
  req.method = job.Request.Method.empty() ? "GET" : base::ToUpper(job.Request.Method);
  req.url = *target;
  for (const auto& [name, value] : job.Request.Headers) req.header.Set(net::Header::CanonicalKey(name), value);
  if (job.Request.Body) req.body = *job.Request.Body;
  // A phone's limit past what nanoseconds hold is the longest wait, not a
  // wrap into the past that ends the request at once.
  req.timeout = base::DurationOf(limitMs, std::chrono::milliseconds(1));
  req.follow_redirects = false;
  std::string body;
  req.on_body = net::KeepUpTo(body, kMaxResponseBody);
  auto resp = net::Client().Do(ctx, req);
  if (!resp) {
    res.Error = runError("timeout", fmt::format("no answer in {} ms: {}", limitMs, resp.error().Message()));
    res.Logs = log.Snapshot();
    return false;
  }
  res.Ms = msSince(sent);
  std::this_thread::sleep_for(kLateLines);
  WireResponse wire{.Status = resp->status, .Headers = {}, .Body = std::move(body)};
  for (const auto& [name, values] : resp->header) wire.Headers[base::ToLower(name)] = base::Join(values, ", ");
  res.Logs = log.Snapshot();
  if (auto ex = ExceptionFrom(res.Logs, copy, wire.Status)) {
    res.Error = std::move(*ex);
    return false;
  }
  res.Response = std::move(wire);
  return false;
}

// The dev server on ports picked free, started again while a start fails
// only on a taken port.
void serveTimed(const Context& ctx, const std::string& copy, const std::string& configDir, const std::string& entry,
                const std::string& wrangler, const Job& job, JobResult& res) {
  for (int start = 1; serveOnce(ctx, copy, configDir, entry, wrangler, job, res) && start < kPortStarts; ++start) {
    res.Error.reset();
  }
}

std::string maskText(const std::string& s) { return secretmask::Mask(s).text; }

}  // namespace

std::string LevelOf(std::string_view line) {
  if (line.find("[ERROR]") != std::string_view::npos || line.find("[wrangler:error]") != std::string_view::npos ||
      base::HasPrefix(line, "✘")) {
    return "error";
  }
  if (line.find("[WARNING]") != std::string_view::npos || base::HasPrefix(line, "▲")) return "warn";
  if (base::HasPrefix(line, "[wrangler:")) return "debug";
  return "log";
}

std::string ConfigDir(const std::string& copy, const std::string& folder) {
  std::string at = folder;
  while (true) {
    if (!configFile(at).empty()) return at;
    if (!inside(copy, at) || base::Clean(at) == base::Clean(copy)) return copy;
    at = base::Dir(at);
  }
}

std::string PatchedBuild(const std::string& copy, const std::string& configDir) {
  auto rel = inside(copy, configDir);
  if (!rel) return "the wrangler config is outside the project";
  static const base::Regex risky = base::Regex::MustCompile(R"((?i)command|build|\\u)");
  for (std::string_view name : kConfigNames) {
    const std::string path = *rel == "." ? std::string(name) : base::Join(*rel, name);
    auto text = base::ReadFileBeneath(copy, path, kMaxConfigFile);
    if (!text && base::Exists(base::Join(copy, path))) {
      return "the wrangler config is outside the project";  // a link out, or too large to read
    }
    if (text && risky.Match(*text)) {
      return "the patch writes a wrangler config with a build section: a custom build runs outside the sandbox, so "
             "the computer does not run it from a phone. Keep the build in the project's own config, or run on this "
             "device";
    }
  }
  return "";
}

std::vector<std::string> TypeErrors(std::string_view output, const std::string& copy) {
  static const base::Regex re = base::Regex::MustCompile(R"(^(.+?)\((\d+),(\d+)\): error (TS\d+): (.*)$)");
  std::vector<std::string> out;
  for (const std::string& raw : base::Split(output, "\n")) {
    if (out.size() >= kMaxTypeErrors) break;
    auto m = re.FindSubmatch(base::TrimSpace(raw));
    if (!m) continue;
    std::string file = (*m)[1];
    if (base::IsAbs(file)) {
      if (auto rel = base::Rel(copy, file)) file = *rel;
    }
    out.push_back(fmt::format("{}:{}:{} {} {}", file, (*m)[2], (*m)[3], (*m)[4], (*m)[5]));
  }
  return out;
}

Result<std::string> RequestTarget(std::string_view url, int port) {
  auto bad = [&] { return Failf("request url {} does not parse", base::Quote(url)); };
  if (url.empty()) return bad();
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') return bad();
  }
  std::string_view rest = url;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos &&
                                               rest.find_first_of("/?") > scheme) {
    rest = rest.substr(scheme + 3);
    const size_t end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::string path(rest.substr(0, rest.find('?')));
  const std::string query = rest.find('?') == std::string_view::npos ? "" : std::string(rest.substr(rest.find('?')));
  if (!path.empty() && path[0] != '/') return bad();
  if (path.empty()) path = "/";
  return "http://127.0.0.1:" + std::to_string(port) + path + query;
}

bool PortTaken(std::string_view tail) {
  static const base::Regex re = base::Regex::MustCompile(R"((?i)EADDRINUSE|address already in use)");
  return re.Match(tail);
}

RunError StartFailure(std::string_view tail) {
  static const base::Regex re = base::Regex::MustCompile(R"re(newest date supported by this server binary is "([0-9-]+)")re");
  RunError e = runError("exception", "the dev server stopped before it was ready");
  if (auto m = re.FindSubmatch(tail)) {
    const std::string& date = (*m)[1];
    e = runError("unsupported",
                 fmt::format("the project names no compatibility_date, so wrangler took today's, and the wrangler on "
                             "this computer knows dates up to {}: add compatibility_date = \"{}\" to the wrangler config",
                             date, date));
  }
  e.Stack = std::string(tail);
  return e;
}

std::optional<RunError> ExceptionFrom(const std::vector<LogEntry>& logs, const std::string& copy, int64_t status) {
  if (status < 500) return std::nullopt;
  size_t i = 0;
  std::string message;
  for (; i < logs.size(); ++i) {
    if (logs[i].Level != "error") continue;
    bool found = false;
    for (std::string_view mark : {std::string_view("[wrangler:error]"), std::string_view("[ERROR]")}) {
      if (const size_t at = logs[i].Message.find(mark); at != std::string::npos) {
        message = base::TrimSpace(std::string_view(logs[i].Message).substr(at + mark.size()));
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (i == logs.size()) return std::nullopt;
  std::vector<std::string> bases = {base::Clean(copy)};
  if (auto real = base::EvalSymlinks(copy); real && *real != bases[0]) bases.push_back(*real);
  std::vector<std::string> roots = bases;
  std::sort(roots.begin(), roots.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  RunError e = runError("exception", message);
  std::vector<std::string> stack;
  for (size_t j = i + 1; j < logs.size(); ++j) {
    const std::string line = base::TrimSpace(logs[j].Message);
    if (!base::HasPrefix(line, "at ")) {
      if (!stack.empty()) break;
      continue;
    }
    if (line == "at [object Object]") continue;
    std::string trimmed = line;
    for (const std::string& root : roots) {
      trimmed = base::ReplaceAll(trimmed, "file://" + root + "/", "");
      trimmed = base::ReplaceAll(trimmed, root + "/", "");
    }
    stack.push_back(trimmed);
    if (e.At) continue;
    auto m = kFrame->FindSubmatch(logs[j].Message);
    if (!m) continue;
    for (const std::string& root : bases) {
      auto rel = inside(root, (*m)[1]);
      if (!rel || rel->find("node_modules") != std::string::npos) continue;
      const int64_t ln = base::ParseInt((*m)[2], 10, 64).value_or(0);
      const int64_t col = base::ParseInt((*m)[3], 10, 64).value_or(0);
      e.At = SourceLocation{.File = *rel, .Line = ln, .Column = col, .Text = sourceLine(copy, *rel, ln)};
      break;
    }
  }
  e.Stack = base::Join(stack, "\n");
  return e;
}

void MaskResult(JobResult& r) {
  for (LogEntry& l : r.Logs) l.Message = maskText(l.Message);
  if (r.Error) {
    r.Error->Message = maskText(r.Error->Message);
    r.Error->Stack = maskText(r.Error->Stack);
    if (r.Error->At) r.Error->At->Text = maskText(r.Error->At->Text);
  }
  if (r.Typecheck) {
    for (std::string& e : r.Typecheck->Errors) e = maskText(e);
  }
  if (r.Response) {
    for (auto& [name, value] : r.Response->Headers) value = maskText(value);
    r.Response->Body = maskText(r.Response->Body);
  }
}

JobResult Execute(const Context& ctx, const std::string& copy, const std::string& local, const Job& job) {
  JobResult res;
  const std::string entry = base::Clean(job.Entry.empty() ? "." : job.Entry);
  if (entry == "." || base::HasPrefix(entry, "..") || base::HasPrefix(entry, "/")) {
    res.Error = runError("no-handler", fmt::format("entry {} is not a path inside the project", base::Quote(job.Entry)));
    MaskResult(res);
    return res;
  }
  // Looked at beneath the copy: a link that leads out is no entry.
  if (!base::OpenBeneath(copy, entry, O_PATH)) {
    res.Error = runError("no-handler", "no file " + entry + " after the patch");
    MaskResult(res);
    return res;
  }
  const std::string configDir = ConfigDir(copy, base::Dir(base::Join(copy, entry)));
  if (std::string why = PatchedBuild(copy, configDir); !why.empty()) {
    res.Error = runError("unsupported", std::move(why));
    MaskResult(res);
    return res;
  }
  if (!local.empty()) borrowModules(copy, local, configDir);
  const std::string rel = inside(copy, configDir).value_or(".");
  const std::string wrangler = findBin(local, rel, "wrangler");
  const std::string tsc = findBin(local, rel, "tsc");
  res.Typecheck = typecheck(ctx, copy, configDir, wrangler, tsc);
  serveTimed(ctx, copy, configDir, entry, wrangler, job, res);
  MaskResult(res);
  return res;
}

}  // namespace qvl::pocketrun
