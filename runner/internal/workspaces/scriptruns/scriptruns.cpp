#include "runner/internal/workspaces/scriptruns/scriptruns.hpp"

#include <fmt/format.h>

#include <deque>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/core/workmark/workmark.hpp"
#include "runner/internal/workspaces/agentproc/agentproc.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::scriptruns {

namespace {

using namespace std::chrono_literals;
using base::Json;

int64_t nowMs() { return base::Time::Now().UnixMilli(); }

DoorError notFound() { return DoorError{404, "not_found", "no such run"}; }

bool validEnvName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string defaultShell() {
  std::string s = proc::Getenv("SHELL");
  if (!s.empty()) return s;
  if (base::Exists("/bin/zsh")) return "/bin/zsh";
  return "/bin/sh";
}

}  // namespace

struct Registry::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  ScriptRun meta;
  std::deque<std::string> lines;  // kept, oldest first
  size_t kept_bytes = 0;
  int64_t first = 0;
  std::function<void()> cancel;
  pid_t pgid = 0;
  bool done = false;
  // Set when the person's stop ended the run: its last line, said once the
  // shell is gone; lines printed after the stop are dropped.
  std::string halted;
  int64_t limit_ms = 0;
  // The registry's count of running runs, which this one is in while its
  // status is "running".
  std::shared_ptr<std::atomic<int>> running;

  // After a change of the status (`mu` held) from what `was`.
  void leftRunning(bool was) {
    if (was && meta.Status != "running" && running) running->fetch_sub(1, std::memory_order_acq_rel);
  }

  void append(std::string line) {
    {
      std::lock_guard lock(mu);
      kept_bytes += line.size() + 32;
      lines.push_back(std::move(line));
      ++meta.Lines;
      while (lines.size() > kKeptLines || (kept_bytes > kKeptBytes && lines.size() > 1)) {
        kept_bytes -= lines.front().size() + 32;
        lines.pop_front();
        ++first;
      }
    }
    cv.notify_all();
  }
  void finish(std::string_view status, int code) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      const bool was = meta.Status == "running";
      meta.Status = meta.Status == "cancelled" ? "cancelled" : std::string(status);
      leftRunning(was);
      meta.ExitCode = code;
      meta.EndedAt = nowMs();
      done = true;
    }
    cv.notify_all();
  }
  void stop() {
    std::function<void()> c;
    pid_t g = 0;
    {
      std::lock_guard lock(mu);
      if (done) return;
      const bool was = meta.Status == "running";
      meta.Status = "cancelled";
      leftRunning(was);
      c = cancel;
      g = pgid;
    }
    if (g > 0) ::kill(-g, SIGTERM);
    if (c) c();
    cv.notify_all();
  }
  // Stops the run for the person's stop; false when it had already ended.
  bool halt(std::string_view why) {
    {
      std::lock_guard lock(mu);
      if (done || !halted.empty()) return false;
      halted = why.empty() ? std::string("run: stopped") : std::string(why);
    }
    stop();
    return true;
  }
  bool haltedNow() const {
    std::lock_guard lock(mu);
    return !halted.empty();
  }
  ScriptRun snapshot() const {
    std::lock_guard lock(mu);
    return meta;
  }
  bool finished() const {
    std::lock_guard lock(mu);
    return done;
  }
};

constexpr auto kRunFields = base::JsonFields(
    base::Key("id", &ScriptRun::ID), base::Key("name", &ScriptRun::Name), base::Key("cmd", &ScriptRun::Cmd),
    base::OmitEmpty("cwd", &ScriptRun::Cwd), base::Key("status", &ScriptRun::Status),
    base::Key("exitCode", &ScriptRun::ExitCode), base::Key("startedAt", &ScriptRun::StartedAt),
    base::OmitEmpty("endedAt", &ScriptRun::EndedAt), base::Key("lines", &ScriptRun::Lines));
Json ToJSON(const ScriptRun& r) { return base::EncodeFields(r, kRunFields); }

Registry::~Registry() {
  std::vector<std::shared_ptr<State>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, st] : runs_) all.push_back(st);
  }
  for (auto& st : all) st->stop();
  (void)tasks_.Wait();
}

std::shared_ptr<Registry::State> Registry::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  return it == runs_.end() ? nullptr : it->second;
}

std::variant<ScriptRun, DoorError> Registry::Start(const std::string& folder, std::string_view name,
                                                   std::string_view cmd, std::string_view cwd,
                                                   const Json& secrets, int64_t limit_ms) {
  const std::string rel = base::TrimSpace(cwd);
  std::string dir = folder;
  if (!rel.empty()) {
    auto p = workspace::checkedPath(folder, rel);
    if (!p) return DoorError{400, "bad_request", p.error().Message()};
    dir = *p;
  }
  // The runner's own credentials never reach the shell; the secrets the
  // request names are added after, in name order.
  std::vector<std::string> env = agentproc::AgentEnv();
  if (secrets.is_object()) {
    std::map<std::string, std::string> sorted;
    for (const auto& [k, v] : secrets.as_object()) {
      if (!validEnvName(k)) {
        return DoorError{400, "bad_request",
                         "secret name " + base::Quote(k) + " is not a valid environment variable name"};
      }
      if (!v.is_string()) return DoorError{400, "bad_request", "secret " + base::Quote(k) + " must be a text"};
      sorted[k] = v.as_string();
    }
    for (const auto& [k, v] : sorted) env.push_back(k + "=" + v);
  }
  EnvOverlay overlay;
  {
    std::lock_guard lock(mu_);
    overlay = worldEnv_;
  }
  if (overlay) env = overlay(dir, std::move(env));
  // Last, so that neither a secret's name nor the world's variables take
  // it away: what the run leaves when the runner dies without ending it is
  // found and ended by this mark.
  env = workmark::Carry(std::move(env));
  auto st = std::make_shared<State>();
  st->meta.ID = "run-" + base::RandomHex(9);
  std::string n = base::TrimSpace(name);
  st->meta.Name = n.empty() ? std::string(cmd) : n;
  st->meta.Cmd = std::string(cmd);
  st->meta.Cwd = rel;
  st->meta.Folder = folder;
  st->meta.Status = "running";
  st->meta.StartedAt = nowMs();
  st->limit_ms = limit_ms;
  {
    std::lock_guard lock(mu_);
    st->running = running_;
    running_->fetch_add(1, std::memory_order_acq_rel);
    runs_[st->meta.ID] = st;
    order_.push_back(st->meta.ID);
    while (order_.size() > kKeptRuns) {
      auto it = std::find_if(order_.begin(), order_.end(), [&](const std::string& id) {
        auto r = runs_.find(id);
        return r == runs_.end() || r->second->finished();
      });
      if (it == order_.end()) break;
      runs_.erase(*it);
      order_.erase(it);
    }
  }
  const ScriptRun snap = st->snapshot();
  tasks_.Go(Context::Background(), "workspace/script-run",
            [this, st, dir, env = std::move(env)](const Context&) mutable -> Result<> {
              safego::PanicError caught;
              auto r = safego::Run(Context::Background(), "workspace/script-run/run", [&](const Context&) {
                run(st, dir, std::move(env));
                return Ok();
              }, &caught);
              if (!r) {
                st->append("run: " + r.error().Message());
                st->finish("failed", -1);
              }
              return Ok();
            });
  return snap;
}

void Registry::run(std::shared_ptr<State> st, std::string dir, std::vector<std::string> env) {
  Context ctx = Context::Background();
  std::function<void()> cancel;
  if (st->limit_ms < 0) {
    std::tie(ctx, cancel) = WithCancel(Context::Background());
  } else {
    const base::Duration limit = st->limit_ms == 0 ? kDefaultLimit : std::chrono::milliseconds(st->limit_ms);
    std::tie(ctx, cancel) = WithTimeout(Context::Background(), limit);
  }
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{cancel};

  std::optional<proc::Child> child;
  bool cancelled_first = false;
  {
    std::lock_guard lock(st->mu);
    if (st->meta.Status == "cancelled") {
      cancelled_first = true;
    } else {
      st->cancel = cancel;
    }
  }
  if (cancelled_first) {
    if (st->haltedNow()) st->append(st->halted);
    st->finish("cancelled", -1);
    return;
  }
  {
    // The cancel check, the start and the process group are one step under
    // the run's lock: a stop comes before the start or finds the group.
    std::lock_guard lock(st->mu);
    if (st->meta.Status != "cancelled") {
      proc::Command cmd{.argv = {defaultShell(), "-lc", st->meta.Cmd}, .dir = dir, .env = env};
      proc::StartOptions opts;
      opts.stdout_mode = proc::Stdio::kPipe;
      opts.stderr_to_stdout = true;
      auto started = proc::Start(ctx, cmd, opts);
      if (!started) {
        st->lines.push_back("run: " + started.error().Message());
        st->kept_bytes += st->lines.back().size() + 32;
        ++st->meta.Lines;
      } else {
        st->pgid = started->Pid();
        child.emplace(std::move(*started));
      }
    }
  }
  if (!child) {
    if (st->haltedNow()) st->append(st->halted);
    st->finish(st->snapshot().Status == "cancelled" ? "cancelled" : "failed", -1);
    return;
  }

  // Lines as they come; each cut at kMaxLine. Once the shell has ended its
  // output gets 5 s to close (a child it left behind may hold it open).
  std::string pending;
  bool cut = false;
  // Bytes of the line being read past kMaxLine: a line cut says so, so that
  // its end is not taken for the end of what the command printed.
  size_t dropped = 0;
  const int fd = child->StdoutFd();
  std::optional<std::chrono::steady_clock::time_point> exited_at;
  const auto emit = [&](std::string line) {
    if (st->haltedNow()) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (dropped > 0) line += fmt::format(" [{} more bytes of this line are not kept]", dropped);
    st->append(std::move(line));
  };
  while (true) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready > 0) {
      auto chunk = child->ReadStdout(64 * 1024);
      if (!chunk) break;  // the end, or an error
      std::string_view data = *chunk;
      while (!data.empty()) {
        const size_t nl = data.find('\n');
        const std::string_view piece = data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1);
        // The line's own bytes in the piece, its end aside.
        const size_t text = piece.size() - (nl == std::string_view::npos ? 0 : 1);
        if (!cut) {
          const size_t room = kMaxLine - std::min(kMaxLine, pending.size());
          if (piece.size() > room) {
            pending.append(piece.substr(0, room));
            dropped += text - std::min(text, room);
            cut = true;
          } else {
            pending.append(piece);
          }
        } else {
          dropped += text;
        }
        if (nl == std::string_view::npos) break;
        emit(std::move(pending));
        pending.clear();
        cut = false;
        dropped = 0;
        data.remove_prefix(nl + 1);
      }
      continue;
    }
    if (!exited_at) {
      auto w = child->TryWait();
      if (w && w->has_value()) exited_at = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - *exited_at > 5s) {
      break;
    }
  }
  if (!pending.empty()) emit(std::move(pending));
  int code = -1;
  auto status = child->Wait();
  if (!status) {
    st->append("run: " + status.error().Message());
  } else if (status->term_signal == 0) {
    code = status->exit_code;
  }
  // A run ended by its time limit says so before its end.
  if (st->snapshot().Status != "cancelled") {
    if (auto e = ctx.Err(); e && Is(*e, ErrDeadlineExceeded)) {
      const base::Duration limit = st->limit_ms == 0 ? kDefaultLimit : std::chrono::milliseconds(st->limit_ms);
      st->append("run: stopped at its time limit of " + base::FormatDuration(limit));
    }
  }
  std::string halted;
  {
    std::lock_guard lock(st->mu);
    halted = st->halted;
  }
  if (!halted.empty()) st->append(std::move(halted));
  if (st->snapshot().Status == "cancelled") {
    st->finish("cancelled", code);
  } else if (code != 0) {
    st->finish("failed", code);
  } else {
    st->finish("succeeded", 0);
  }
}

std::vector<ScriptRun> Registry::List() const {
  std::vector<std::shared_ptr<State>> states;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : order_) {
      if (auto it = runs_.find(id); it != runs_.end()) states.push_back(it->second);
    }
  }
  std::vector<ScriptRun> out;
  for (auto it = states.rbegin(); it != states.rend(); ++it) out.push_back((*it)->snapshot());
  return out;
}

std::vector<Registry::LiveProc> Registry::LiveProcs() const {
  std::vector<std::shared_ptr<State>> states;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, st] : runs_) states.push_back(st);
  }
  // Each run's lock is taken alone, never with the registry's.
  std::vector<LiveProc> out;
  for (const auto& st : states) {
    std::lock_guard lock(st->mu);
    if (!st->done && st->pgid > 0) out.push_back({st->meta, static_cast<int>(st->pgid)});
  }
  return out;
}

std::variant<ScriptRun, DoorError> Registry::Get(std::string_view id) const {
  auto st = find(id);
  if (!st) return notFound();
  return st->snapshot();
}

std::variant<ScriptRun, DoorError> Registry::Cancel(std::string_view id) {
  auto st = find(id);
  if (!st) return notFound();
  st->stop();
  return st->snapshot();
}

std::optional<DoorError> Registry::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return notFound();
  if (!it->second->finished()) return DoorError{409, "conflict", "cancel the run before removing it"};
  runs_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), std::string(id)), order_.end());
  return std::nullopt;
}

std::pair<std::string, bool> Registry::Follow(const Context& ctx, std::string_view id,
                                              const std::function<void(const std::vector<std::string>&)>& on_lines) {
  auto st = find(id);
  if (!st) return {"", false};
  int64_t pos = 0;
  while (true) {
    std::vector<std::string> batch;
    bool done = false;
    std::string status;
    {
      std::unique_lock lock(st->mu);
      // Lines dropped before this follower saw them are said, not lost
      // silently.
      if (pos < st->first) batch.push_back(fmt::format("[{} earlier lines are no longer kept]", st->first - pos));
      pos = std::max(pos, st->first);
      const size_t from = static_cast<size_t>(pos - st->first);
      if (from < st->lines.size()) {
        batch.insert(batch.end(), st->lines.begin() + static_cast<std::ptrdiff_t>(from), st->lines.end());
      }
      pos = st->first + static_cast<int64_t>(st->lines.size());
      done = st->done;
      status = st->meta.Status;
      if (batch.empty() && !done) {
        st->cv.wait_for(lock, 200ms);
        if (ctx.Done()) return {"", false};
        continue;
      }
    }
    if (!batch.empty()) on_lines(batch);
    if (done) return {status, true};
    if (ctx.Done()) return {"", false};
  }
}

void Registry::SetWorldEnv(EnvOverlay overlay) {
  std::lock_guard lock(mu_);
  worldEnv_ = std::move(overlay);
}

void Registry::StopUnbounded() {
  std::vector<std::shared_ptr<State>> todo;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, st] : runs_) {
      if (st->limit_ms < 0) todo.push_back(st);
    }
  }
  for (auto& st : todo) st->stop();
}

int Registry::StopAll(std::string_view why) {
  std::vector<std::shared_ptr<State>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, st] : runs_) all.push_back(st);
  }
  int stopped = 0;
  for (auto& st : all) {
    if (st->halt(why)) ++stopped;
  }
  return stopped;
}

}  // namespace qvl::scriptruns
