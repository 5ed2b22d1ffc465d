// Process-wide values and chores of the runner: where it was started from,
// the leave hook, agent program lookup, the environment of children, the
// output redirect and the pid file.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/cmd/qvl-runner/runner.hpp"
#include "runner/internal/runnerenv/runnerenv.hpp"
#include "runner/internal/toolpath/toolpath.hpp"

namespace qvl::runner {

namespace {

std::string g_started_from;
std::mutex g_stop_mu;
std::function<void()> g_stop;

// Credentials of the lane worker's orchestrator: the runner's own, so no
// child may inherit them either.
constexpr std::string_view kRunnerOnlySecrets[] = {"ORCHESTRATOR_TOKEN"};

}  // namespace

const std::string& startedFrom() { return g_started_from; }

void recordStartedFrom() {
  auto exe = base::EvalSymlinks("/proc/self/exe");
  if (exe) {
    g_started_from = *exe;
    return;
  }
  g_started_from.clear();
}

void stopRunner() {
  std::function<void()> stop;
  {
    std::lock_guard lock(g_stop_mu);
    stop = g_stop;
  }
  if (stop) stop();
}

void setStopRunner(std::function<void()> stop) {
  std::lock_guard lock(g_stop_mu);
  g_stop = std::move(stop);
}

std::string resolveAgentBin(std::string_view setting, const std::vector<std::string>& names) {
  if (std::string s = base::TrimSpace(setting); !s.empty()) return s;
  if (std::string found = toolpath::Find(names); !found.empty()) return found;
  return names.empty() ? "" : names.front();
}

std::string resolveCodexBin(std::string_view setting) {
  if (std::string s = base::TrimSpace(setting); !s.empty()) return s;
  if (auto on_path = proc::LookPath("codex")) return *on_path;
  if (std::string found = toolpath::Find({"codex"}); !found.empty()) return found;
  if (!startedFrom().empty()) {
    const std::string beside = base::Join(base::Dir(startedFrom()), "codex");
    if (auto info = base::Stat(beside); info && !info->is_dir) return beside;
  }
  const std::string app = "/Applications/ChatGPT.app/Contents/Resources/codex";
  if (auto info = base::Stat(app); info && info->is_regular && (info->mode & 0111) != 0) return app;
  return "codex";
}

Agents resolveAgents() {
  return Agents{
      .claude = resolveAgentBin(proc::Getenv("CLAUDE_BIN"), {"claude"}),
      .codex = resolveCodexBin(proc::Getenv("CODEX_BIN")),
      .antigravity = resolveAgentBin(proc::Getenv("ANTIGRAVITY_BIN"), {"agy"}),
      .gemini = resolveAgentBin(proc::Getenv("GEMINI_BIN"), {"gemini"}),
  };
}

std::vector<std::string> childEnv() {
  std::vector<std::string> env = runnerenv::Strip(proc::Environ());
  for (auto name : kRunnerOnlySecrets) env = proc::UnsetEnv(std::move(env), name);
  return env;
}

// ---- output redirect ----

namespace {

constexpr int64_t kLogRollLimit = int64_t{16} << 20;

void rollBigLog(const std::string& path, int64_t limit) {
  if (path.empty()) return;
  auto info = base::Stat(path);
  if (!info || info->is_dir || static_cast<int64_t>(info->size) <= limit) return;
  (void)base::Remove(path + ".1");
  (void)base::Rename(path, path + ".1");
}

}  // namespace

Result<std::function<void()>> redirectOutput(const std::string& path) {
  std::function<void()> nothing = [] {};
  if (path.empty()) return nothing;
  if (const std::string dir = base::Dir(path); !dir.empty() && dir != ".") {
    if (auto r = base::MkdirAll(dir, 0755); !r) return Fail(r.error());
  }
  rollBigLog(path, kLogRollLimit);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  const int keep_out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int keep_err = keep_out < 0 ? -1 : ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  auto undo = [&](int e, std::string_view what) {
    if (keep_out >= 0) ::close(keep_out);
    if (keep_err >= 0) ::close(keep_err);
    ::close(fd);
    return Fail(ErrnoError(what, e));
  };
  if (keep_out < 0 || keep_err < 0) return undo(errno, "keep standard output");
  if (::dup2(fd, 1) < 0) return undo(errno, "redirect standard output");
  if (::dup2(fd, 2) < 0) {
    const int e = errno;
    (void)::dup2(keep_out, 1);
    return undo(e, "redirect standard error");
  }
  ::close(fd);
  auto restored = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> restore = [keep_out, keep_err, restored] {
    if (restored->exchange(true)) return;
    (void)::dup2(keep_out, 1);
    (void)::dup2(keep_err, 2);
    ::close(keep_out);
    ::close(keep_err);
  };
  return restore;
}

// ---- pid file ----

int64_t declaredPid(const std::string& path) {
  auto data = base::ReadFileLimit(path, 64);
  if (!data) return 0;
  const std::string text = base::TrimSpace(*data);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  auto n = base::ParseInt(text, 10, 64);
  return n ? *n : 0;
}

Result<std::function<void()>> writePidFile(const std::string& path) {
  std::function<void()> nothing = [] {};
  if (path.empty()) return nothing;
  if (const std::string dir = base::Dir(path); !dir.empty() && dir != ".") {
    if (auto r = base::MkdirAll(dir, 0755); !r) return Fail(r.error());
  }
  const int64_t pid = ::getpid();
  const std::string tmp = path + ".tmp";
  const std::string body = std::to_string(pid) + "\n";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open", tmp, errno));
  const bool wrote = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  const int werr = errno;
  ::close(fd);
  if (!wrote) {
    (void)base::Remove(tmp);
    return Fail(ErrnoError("write", tmp, werr));
  }
  if (auto r = base::Rename(tmp, path); !r) {
    (void)base::Remove(tmp);
    return Fail(r.error());
  }
  std::function<void()> cleanup = [path, pid] {
    if (declaredPid(path) == pid) (void)base::Remove(path);
  };
  return cleanup;
}

}  // namespace qvl::runner
