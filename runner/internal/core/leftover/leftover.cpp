#include "runner/internal/core/leftover/leftover.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::leftover {


namespace {

// The process listing at start: how long it may take and how much of it
// is read (a machine's whole table is far below this).
constexpr auto kListLimit = std::chrono::seconds(10);
constexpr size_t kMaxListing = size_t{16} << 20;

std::mutex leftovers_mu;
std::vector<ChildProc> leftovers;

bool IsKeepAwake(std::string_view comm) {
  return std::find(std::begin(kKeepAwakeCommands), std::end(kKeepAwakeCommands), comm) !=
         std::end(kKeepAwakeCommands);
}

std::optional<int> WholeNumber(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) return std::nullopt;
  return static_cast<int>(v);
}

Result<> MakeParent(const std::string& path) {
  std::string dir = base::Dir(path);
  if (dir.empty() || dir == ".") return Ok();
  return base::MkdirAll(dir, 0755);
}

}  // namespace

std::vector<ChildProc> ChildrenOf(std::string_view out, int own_pid) {
  std::vector<ChildProc> kids;
  for (const auto& raw : base::Split(out, "\n")) {
    std::string_view line = raw;
    if (line.size() > 64 * 1024) continue;
    auto fields = base::Fields(line);
    if (fields.size() < 3) continue;
    auto pid = WholeNumber(fields[0]);
    auto ppid = WholeNumber(fields[1]);
    if (!pid || !ppid) continue;
    if (*ppid != own_pid || *pid <= 1) continue;
    std::vector<std::string> rest(fields.begin() + 2, fields.end());
    kids.push_back(ChildProc{*pid, base::Base(base::Join(rest, " "))});
  }
  return kids;
}

void ScanAtStart() {
  if (!proc::LookupEnv("QVL_HANDOVER_STATE")) return;
  proc::Command cmd;
  cmd.argv = {"ps", "-A", "-o", "pid=,ppid=,comm="};
  cmd.fixed_locale = true;
  proc::StartOptions opts;
  opts.stdout_mode = proc::Stdio::kPipe;
  // The listing has a limit of its own, which ends ps's process group when
  // it passes: a ps that never finishes must not hold the new build's start.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kListLimit);
  auto child = proc::Start(ctx, cmd, opts);
  if (!child) {
    cancel();
    return;
  }
  std::string out;
  bool cut = false;
  while (auto chunk = child->ReadStdout()) {
    if (out.size() + chunk->size() > kMaxListing) {
      cut = true;
      (void)child->Kill();
      break;
    }
    out += *chunk;
  }
  const int ps_pid = child->Pid();
  auto status = child->Wait();
  const bool late = ctx.Done();
  cancel();
  // A listing cut short names only some of the children: none are taken.
  if (!status || status->exit_code != 0 || late || cut) return;
  std::lock_guard lock(leftovers_mu);
  for (auto& c : ChildrenOf(out, ::getpid())) {
    if (c.pid != ps_pid) leftovers.push_back(std::move(c));
  }
}

void ReapLeftovers(const Context& ctx, safego::Group& tasks, const LineLogger& log,
                   const std::set<int>& handed_over) {
  std::vector<ChildProc> kids;
  {
    std::lock_guard lock(leftovers_mu);
    kids.swap(leftovers);
  }
  (void)ReapChildren(ctx, tasks, log, std::move(kids), handed_over);
}

std::vector<int> ReapChildren(const Context& ctx, safego::Group& tasks, const LineLogger& log,
                              std::vector<ChildProc> children, const std::set<int>& handed_over) {
  std::erase_if(children, [&](const ChildProc& c) { return handed_over.contains(c.pid); });
  if (children.empty()) return {};
  int stopped = 0;
  std::vector<int> pids;
  for (const auto& c : children) {
    pids.push_back(c.pid);
    if (IsKeepAwake(c.comm)) {
      (void)::kill(c.pid, SIGTERM);
      ++stopped;
    }
  }
  if (log) {
    log(fmt::format("handover: {} child(ren) of the previous build to reap, {} stopped", children.size(), stopped));
  }
  tasks.Go(ctx, "handover/reap", [pids](const Context& c) -> Result<> {
    WaitPids(c, pids, std::chrono::seconds(2), std::chrono::hours(1));
    return Ok();
  });
  return pids;
}

void WaitPids(const Context& ctx, std::vector<int> pids, base::Duration pause, base::Duration limit) {
  std::set<int> left(pids.begin(), pids.end());
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto it = left.begin(); it != left.end();) {
      int status = 0;
      pid_t r = ::waitpid(*it, &status, WNOHANG);
      if (r == *it || r < 0) {
        it = left.erase(it);
      } else {
        ++it;
      }
    }
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return;
    if (ctx.WaitFor(pause)) return;
  }
}

void RollBigLog(const std::string& path, int64_t limit) {
  if (path.empty()) return;
  auto st = base::Stat(path);
  if (!st || st->is_dir || st->size <= limit) return;
  std::string rolled = path + ".1";
  ::unlink(rolled.c_str());
  ::rename(path.c_str(), rolled.c_str());
}

Result<std::function<void()>> RedirectOutput(const std::string& path) {
  std::function<void()> nothing = [] {};
  if (path.empty()) return nothing;
  if (auto r = MakeParent(path); !r) return Fail(r.error());
  RollBigLog(path, kLogRollBytes);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  int saved_out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (saved_out < 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("dup", err));
  }
  int saved_err = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved_err < 0) {
    int err = errno;
    ::close(saved_out);
    ::close(fd);
    return Fail(ErrnoError("dup", err));
  }
  if (::dup2(fd, 1) < 0) {
    int err = errno;
    ::close(saved_out);
    ::close(saved_err);
    ::close(fd);
    return Fail(ErrnoError("dup2", err));
  }
  if (::dup2(fd, 2) < 0) {
    int err = errno;
    ::dup2(saved_out, 1);
    ::close(saved_out);
    ::close(saved_err);
    ::close(fd);
    return Fail(ErrnoError("dup2", err));
  }
  ::close(fd);
  std::function<void()> restore = [saved_out, saved_err] {
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
  };
  return restore;
}

Result<std::function<void()>> WritePidFile(const std::string& path) {
  std::function<void()> nothing = [] {};
  if (path.empty()) return nothing;
  if (auto r = MakeParent(path); !r) return Fail(r.error());
  int pid = ::getpid();
  if (auto w = base::WriteFileAtomic(path, fmt::format("{}\n", pid), 0644); !w) return Fail(w.error());
  std::function<void()> cleanup = [path, pid] {
    if (DeclaredPid(path) == pid) ::unlink(path.c_str());
  };
  return cleanup;
}

int DeclaredPid(const std::string& path) {
  auto data = base::ReadFileLimit(path, 4096);
  if (!data) return 0;
  auto v = WholeNumber(base::TrimSpace(*data));
  return v ? *v : 0;
}

}  // namespace qvl::leftover
