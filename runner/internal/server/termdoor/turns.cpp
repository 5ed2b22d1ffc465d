// The turn route of the door: one turn of a Claude Code conversation as a
// background run, one turn at a time per conversation, refused while the
// conversation is open elsewhere.
#include "runner/internal/server/termdoor/turns.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"
#include "runner/internal/server/termdoor/agent_args.hpp"
#include "runner/internal/server/termdoor/door.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "runner/internal/workspaces/workspace/worktree.hpp"

namespace qvl::termdoor {

namespace {

using namespace std::chrono_literals;
using base::Json;
using runnerkit::Refuse;

constexpr auto kLockLife = std::chrono::hours(2);
constexpr size_t kMaxLockFile = 64 << 10;
constexpr size_t kMaxCmdline = 256 << 10;

std::string lockPath(const std::string& dir, std::string_view sid) {
  return base::Join(dir, std::string(sid) + ".lock");
}

// The lock when it is valid; an invalid file goes. Nothing when there is
// no file or it cannot be read.
std::optional<TurnLock> readValidLock(const std::string& dir, std::string_view sid) {
  const std::string path = lockPath(dir, sid);
  auto text = base::ReadFileLimit(path, kMaxLockFile);
  if (!text) return std::nullopt;
  TurnLock lock;
  bool valid = false;
  if (auto doc = base::Unmarshal(*text); doc && doc->is_object()) {
    lock.Sid = doc->value("sid", std::string());
    lock.RunID = doc->value("runId", std::string());
    const Json* pid = doc->find("pid");
    lock.Pid = pid != nullptr && pid->is_integer() && pid->as_int() > 0 && pid->as_int() < (int64_t{1} << 31)
                   ? static_cast<int>(pid->as_int())
                   : 0;
    lock.At = doc->value("at", std::string());
    auto at = base::ParseRFC3339(lock.At);
    valid = lock.Sid == sid && lock.Pid > 0 && at && base::Time::Now().Sub(*at) <= kLockLife && pidAlive(lock.Pid);
  }
  if (!valid) {
    (void)base::Remove(path);
    return std::nullopt;
  }
  return lock;
}

int monthOf(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (kMonths[i] == m) return i;
  }
  return -1;
}

// "Fri Dec 18 05:42:57 2026" as calendar fields; false when it is not.
bool parseStamp(std::string_view s, tm& out) {
  const std::vector<std::string> f = base::Fields(s);
  if (f.size() != 5) return false;
  const int month = monthOf(f[1]);
  auto day = base::ParseInt(f[2], 10, 32);
  auto year = base::ParseInt(f[4], 10, 32);
  const std::vector<std::string> hms = base::Split(f[3], ":");
  if (month < 0 || !day || !year || hms.size() != 3) return false;
  auto h = base::ParseInt(hms[0], 10, 32);
  auto mi = base::ParseInt(hms[1], 10, 32);
  auto sec = base::ParseInt(hms[2], 10, 32);
  if (!h || !mi || !sec || *day < 1 || *day > 31 || *h > 23 || *mi > 59 || *sec > 60 || *year < 1970) return false;
  out = tm{};
  out.tm_year = static_cast<int>(*year) - 1900;
  out.tm_mon = month;
  out.tm_mday = static_cast<int>(*day);
  out.tm_hour = static_cast<int>(*h);
  out.tm_min = static_cast<int>(*mi);
  out.tm_sec = static_cast<int>(*sec);
  return true;
}


bool activeStatus(std::string_view s) { return s == "queued" || s == "running"; }

// The whole command line of a live terminal's program, NUL bytes as blanks.
std::string commandLine(terminal::Live& l) {
  const int pid = l.Pid();
  if (pid <= 0) return "";
  auto text = base::ReadFileLimit("/proc/" + std::to_string(pid) + "/cmdline", kMaxCmdline);
  if (!text) return "";
  std::string out = *text;
  for (char& c : out) {
    if (c == '\0') c = ' ';
  }
  return out;
}

}  // namespace

std::optional<TurnLock> turnLockedElsewhere(const std::string& dir, std::string_view sid) {
  // Only conversation ids have a lock file: nothing else becomes a path.
  if (!drivers::isSessionID(sid)) return std::nullopt;
  auto lock = readValidLock(dir, sid);
  if (!lock || lock->Pid == ::getpid()) return std::nullopt;
  return lock;
}

Result<> holdTurnLock(const std::string& dir, std::string_view sid, std::string_view run_id) {
  if (!drivers::isSessionID(sid)) return Fail(Error("turn lock: sid must be a session id"));
  if (auto r = base::MkdirAll(dir, 0700); !r) return r;
  Json doc = Json::object();
  doc["sid"] = std::string(sid);
  if (!run_id.empty()) doc["runId"] = std::string(run_id);
  doc["pid"] = static_cast<int64_t>(::getpid());
  doc["at"] = base::FormatRFC3339Nano(base::Time::Now().UTC());
  // Written whole under a temporary name and renamed into place: another
  // runner never reads half a lock.
  return base::WriteFileAtomic(lockPath(dir, sid), base::Marshal(doc), 0600);
}

void releaseTurnLock(const std::string& dir, std::string_view sid, std::string_view run_id) {
  if (!drivers::isSessionID(sid)) return;
  const std::string path = lockPath(dir, sid);
  auto text = base::ReadFileLimit(path, kMaxLockFile);
  if (!text) return;
  if (auto doc = base::Unmarshal(*text); doc && doc->is_object()) {
    const Json* pid_v = doc->find("pid");
    const int64_t pid = pid_v != nullptr && pid_v->is_integer() ? pid_v->as_int() : 0;
    const bool mine = pid == ::getpid();
    if (!mine && pid > 0 && pid < (int64_t{1} << 31) && pidAlive(static_cast<int>(pid))) return;
    if (mine && doc->value("runId", std::string()) != run_id) return;
  }
  (void)base::Remove(path);
}

bool pidAlive(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string psStart(int pid) {
  if (pid <= 0) return "";
  auto out = proc::Run(Context::Background(), proc::Command{.argv = {"ps", "-o", "lstart=", "-p", std::to_string(pid)},
                                                            .env = proc::SetEnv(proc::ChildEnv(), "TZ", "UTC"),
                                                            .timeout = 5s,
                                                            .max_output = 4096,
                                                            .fixed_locale = true});
  if (!out || out->exit_code != 0) return "";
  return base::TrimSpace(out->out);
}

bool sameProcStart(std::string_view recorded, std::string_view observed) {
  const std::string rec = base::Join(base::Fields(recorded), " ");
  const std::string obs = base::Join(base::Fields(observed), " ");
  if (rec.empty() || obs.empty()) return true;
  tm ps{};
  if (!parseStamp(obs, ps)) return true;
  const time_t ps_at = ::timegm(&ps);
  tm r{};
  if (!parseStamp(rec, r)) return true;
  tm r_utc = r;
  if (::timegm(&r_utc) == ps_at) return true;
  tm r_local = r;
  r_local.tm_isdst = -1;
  return ::mktime(&r_local) == ps_at;
}

bool claudeProcAlive(int pid, std::string_view recorded) {
  return pidAlive(pid) && sameProcStart(recorded, psStart(pid));
}

std::optional<std::string> scopedDir(const std::string& folder, std::string_view cwd) {
  const std::string want = base::TrimSpace(cwd);
  if (want.empty()) return folder;
  if (want.find('\0') != std::string::npos) return std::nullopt;
  const std::string path = base::Clean(base::IsAbs(want) ? want : base::Join(folder, want));
  auto real_folder = base::EvalSymlinks(folder);
  auto real = base::EvalSymlinks(path);
  if (!real_folder || !real || !insideDir(*real_folder, *real)) return std::nullopt;
  auto info = base::Stat(*real);
  if (!info || !info->is_dir) return std::nullopt;
  return path;
}

bool insideDir(std::string_view folder, std::string_view path) {
  return !folder.empty() && !path.empty() && workspace::underPath(folder, path);
}

// ---- the guard and the route ----

std::string Door::turnLockDir() const {
  return o_.ProductHome.empty() ? std::string() : base::Join(o_.ProductHome, "turns");
}

bool Door::runActive(const std::string& run_id) const {
  if (o_.Dispatcher == nullptr || run_id.empty()) return false;
  auto run = o_.Dispatcher->reg().get(run_id);
  return run && activeStatus(run->Status);
}

bool Door::claimTurn(const std::string& sid) {
  std::lock_guard lock(turnMu_);
  if (auto it = turnClaims_.find(sid); it != turnClaims_.end()) {
    if (it->second.empty() || runActive(it->second)) return false;
  }
  turnClaims_[sid] = "";
  return true;
}

void Door::settleTurn(const std::string& sid, const std::string& run_id) {
  std::lock_guard lock(turnMu_);
  if (run_id.empty()) {
    turnClaims_.erase(sid);
  } else {
    turnClaims_[sid] = run_id;
  }
}

bool Door::turnBusy(const std::string& sid) {
  {
    std::lock_guard lock(turnMu_);
    if (auto it = turnClaims_.find(sid); it != turnClaims_.end() && runActive(it->second)) return true;
  }
  const std::string dir = turnLockDir();
  return !dir.empty() && turnLockedElsewhere(dir, sid).has_value();
}

void Door::watchTurn(const std::string& sid, const std::string& run_id, bool locked) {
  if (o_.Dispatcher == nullptr) return;
  auto [queue, unsubscribe] = o_.Dispatcher->reg().subscribe(run_id);
  tasks_->Go(life_, "terminal/turn-watch",
             [this, sid, run_id, locked, queue = queue, unsubscribe = unsubscribe](const Context& ctx) -> Result<> {
               // Waking on each update of the run, and every 2 s in case
               // one was missed.
               while (runActive(run_id) && !ctx.Done()) (void)queue->Wait(ctx, 2s);
               unsubscribe();
               if (ctx.Done()) return Ok();
               if (locked) releaseTurnLock(turnLockDir(), sid, run_id);
               // The claim goes with its run, or every conversation that ever
               // took a turn here would stay in the guard; a later claim of
               // the conversation is its own and stays.
               std::lock_guard lock(turnMu_);
               if (auto it = turnClaims_.find(sid); it != turnClaims_.end() && it->second == run_id) {
                 turnClaims_.erase(it);
               }
               return Ok();
             });
}

size_t Door::turnClaims() {
  std::lock_guard lock(turnMu_);
  return turnClaims_.size();
}

bool Door::sessionOpen(const journal::SessionRoots& roots, const std::string& sid,
                       const std::function<bool(int, const std::string&)>& alive) {
  const auto proc_alive = [&alive](int pid, const std::string& start) {
    return alive ? alive(pid, start) : claudeProcAlive(pid, start);
  };
  if (journal::ClaudeSessionLive(roots, sid, proc_alive)) return true;
  for (auto& l : o_.Registry->All()) {
    if (l->Thread() == sid || base::Contains(l->Cmd, sid) || base::Contains(commandLine(*l), sid)) return true;
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> Door::sessionDir(net::ResponseWriter& w, net::Request& r) {
  if (threadsClosedRemotely(w, r)) return std::nullopt;
  if (o_.Dispatcher == nullptr) {
    runnerkit::Refuse(w, 503, "fleet_disabled", "dispatcher not configured");
    return std::nullopt;
  }
  return wsDir(w, r);
}

void Door::handleSessionTurn(net::ResponseWriter& w, net::Request& r) {
  // The refusals come in a fixed order, cheapest first: callers rely on
  // which one they get. First who may ask and where.
  const auto ws = sessionDir(w, r);
  if (!ws) return;
  const std::string& folder = ws->first;
  // Then what was asked.
  const std::string sid = r.PathValue("sid");
  if (!isSessionID(sid)) return Refuse(w, 400, "bad_request", "sid must be a session id");
  const auto body = runnerkit::DecodeObject(w, r);
  if (!body) return;
  const Json* text_v = body->find("text");
  const Json* model_v = body->find("model");
  if ((text_v != nullptr && !text_v->is_string() && !text_v->is_null()) ||
      (model_v != nullptr && !model_v->is_string() && !model_v->is_null())) {
    return Refuse(w, 400, "bad_request", "invalid JSON body");
  }
  const std::string text = text_v != nullptr && text_v->is_string() ? text_v->as_string() : "";
  const std::string model = model_v != nullptr && model_v->is_string() ? model_v->as_string() : "";
  if (base::TrimSpace(text).empty()) return Refuse(w, 400, "bad_request", "text is required");
  // The conversation, on this machine and inside the workspace.
  auto roots = o_.SessionRoots ? o_.SessionRoots() : journal::DefaultSessionRoots();
  if (!roots) return Refuse(w, 404, "not_found", "no agent sessions on this machine");
  auto found = journal::FindSession(*roots, sid);
  std::string project;
  if (found) project = journal::SessionProject(found->Path, found->Agent);
  if (!found || !insideDir(folder, workspace::physicalDir(project))) {
    return Refuse(w, 404, "not_found", "session not found");
  }
  // Only a conversation nobody holds open can take a turn from here.
  if (found->Agent != "claude") {
    return Refuse(w, 400, "unsupported_agent", "only Claude Code conversations can be continued from here");
  }
  if (sessionOpen(*roots, sid)) {
    return Refuse(w, 409, "session_live", "this conversation is open in a terminal: write there or close the tab");
  }
  guardedTurn(w, r, ws->second, drivers::ResumeTurn{.SID = sid, .Dir = project, .Start = false}, text, model);
}

void Door::guardedTurn(net::ResponseWriter& w, net::Request& r, const std::string& ws_id,
                       const drivers::ResumeTurn& turn, const std::string& text, const std::string& model) {
  const std::string& sid = turn.SID;
  // Another runner process's turn, then this one's.
  const std::string lock_dir = turnLockDir();
  if (!lock_dir.empty()) {
    if (auto other = turnLockedElsewhere(lock_dir, sid)) {
      std::string since = other->At;
      if (auto at = base::ParseRFC3339(other->At)) since = base::FormatRFC3339(at->UTC());
      return Refuse(w, 409, "session_busy",
                    fmt::format("a turn is already running in this conversation by another runner process (pid {} "
                                "since {})",
                                other->Pid, since));
    }
  }
  if (!claimTurn(sid)) return Refuse(w, 409, "session_busy", "a turn is already running in this conversation");
  // The run, with the conversation in its context.
  workspace::RunRequest req;
  req.RepoID = ws_id;
  req.Scope.Instruction = text;
  req.Isolation = "inplace";
  req.Driver = "claude-resume";
  req.Model = model;
  auto run = o_.Dispatcher->Start(drivers::WithResumeTurn(r.Context(), turn), std::move(req));
  if (!run) {
    settleTurn(sid, "");
    return runnerkit::RefuseError(w, run.error(), {{workspace::ErrBadInput, 400, "bad_request"}}, 500,
                                  "start_failed");
  }
  // The claim takes the run; the lock file tells other runners.
  settleTurn(sid, run->ID);
  const std::string_view what = turn.Start ? "session start" : "session turn";
  bool locked = false;
  if (lock_dir.empty()) {
    log(fmt::format("{} {}: lock file not written, the guard stays in memory only: {}", what, sid,
                    "the product home is unknown"));
  } else if (auto held = holdTurnLock(lock_dir, sid, run->ID); !held) {
    log(fmt::format("{} {}: lock file not written, the guard stays in memory only: {}", what, sid,
                    held.error().Message()));
  } else {
    locked = true;
  }
  watchTurn(sid, run->ID, locked);
  Json out{{"runId", run->ID}};
  if (turn.Start) out["sessionId"] = sid;
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

void Door::handleSessionStart(net::ResponseWriter& w, net::Request& r) {
  const auto ws = sessionDir(w, r);
  if (!ws) return;
  const std::string& folder = ws->first;
  const auto body = runnerkit::DecodeObject(w, r);
  if (!body) return;
  std::string fields[4];
  const char* names[4] = {"sid", "text", "model", "cwd"};
  for (int i = 0; i < 4; ++i) {
    const Json* v = body->find(names[i]);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return Refuse(w, 400, "bad_request", "invalid JSON body");
    fields[i] = v->as_string();
  }
  const std::string& sid = fields[0];
  if (!isSessionID(sid)) return Refuse(w, 400, "bad_request", "sid must be a session id");
  if (base::TrimSpace(fields[1]).empty()) return Refuse(w, 400, "bad_request", "text is required");
  auto dir = scopedDir(folder, fields[3]);
  if (!dir) return Refuse(w, 400, "bad_request", "cwd must be an existing folder inside the project");
  auto roots = o_.SessionRoots ? o_.SessionRoots() : journal::DefaultSessionRoots();
  if (roots && journal::FindSession(*roots, sid)) {
    return Refuse(w, 409, "session_exists", "this conversation already exists: continue it with a turn");
  }
  guardedTurn(w, r, ws->second, drivers::ResumeTurn{.SID = sid, .Dir = *dir, .Start = true}, fields[1], fields[2]);
}

}  // namespace qvl::termdoor
