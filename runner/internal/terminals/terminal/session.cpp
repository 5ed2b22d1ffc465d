#include "runner/internal/terminals/terminal/session.hpp"

#include <time.h>

#include <charconv>
#include <ctime>
#include <deque>
#include <map>

#include "platform/base/context.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/childenv.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/pty.hpp"

namespace qvl::terminal {

namespace {

using namespace std::chrono_literals;

std::string_view nameOf(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool hasName(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.find('=') != std::string::npos && nameOf(e) == name) return true;
  }
  return false;
}

}  // namespace

Session::Session(std::unique_ptr<proc::Pty> pty) : pty_(std::move(pty)) {}
Session::~Session() = default;

Result<> Session::Close() { return pty_->Close(); }
std::optional<int> Session::ExitCode() { return pty_->ExitCode(); }
int Session::Pid() { return pty_->Pid(); }
Result<size_t> Session::Read(char* buf, size_t n) { return pty_->Read(buf, n); }
Result<> Session::Resize(uint16_t rows, uint16_t cols) { return pty_->Resize(rows, cols); }
Result<size_t> Session::Write(std::string_view data) { return pty_->Write(data, kInputWait); }

Result<size_t> Session::WriteNow(std::string_view data) { return pty_->WriteNow(data); }
int Session::OutputFD() { return pty_->MasterFD(); }
Result<size_t> Session::ReadNow(char* buf, size_t n) { return pty_->ReadNow(buf, n); }
Result<> Session::DetachPTY() {
  if (!pty_) return Fail(Error("session has no pty"));
  pty_->DetachPTY();
  return Ok();
}
Result<int> Session::MasterFD() {
  if (!pty_) return Fail(Error("session has no pty"));
  int fd = pty_->MasterFD();
  if (fd <= 0) return Fail(Error("pty has no usable descriptor", ErrClosed));
  return fd;
}

Result<std::unique_ptr<Session>> Start(std::string_view program, const std::vector<std::string>& args,
                                       std::string_view folder, const std::optional<std::vector<std::string>>& env) {
  proc::PtyCommand cmd;
  cmd.argv.emplace_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = std::string(folder);
  cmd.env = withTerminalEnv(env ? *env : proc::WholeEnvironment());
  auto pty = proc::StartPty(cmd);
  if (!pty) return Fail(pty.error());
  return std::make_unique<Session>(std::move(*pty));
}

std::vector<std::string> withTerminalEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out = proc::childenv::Strip(env);
  if (!hasName(env, "TERM")) out.emplace_back("TERM=xterm-256color");
  if (!hasName(env, "COLORTERM")) out.emplace_back("COLORTERM=truecolor");
  if (!hasName(env, "LANG") && !hasName(env, "LC_ALL") && !hasName(env, "LC_CTYPE")) {
    out.emplace_back("LANG=en_US.UTF-8");
  }
  return out;
}

bool shellLike(std::string_view name) {
  static constexpr std::string_view kShells[] = {"zsh",  "bash", "sh",  "fish",  "dash",      "ksh",
                                                 "tcsh", "csh",  "login", "qvl-runner", "ps"};
  for (auto s : kShells) {
    if (name == s) return true;
  }
  return base::HasPrefix(name, "gitstatusd");
}

std::set<int> occupiedFrom(std::string_view ps_output, const std::vector<int>& pids) {
  std::map<int, std::vector<int>> children;
  std::map<int, std::string> names;
  for (auto line : base::Split(ps_output, "\n")) {
    auto fields = base::Fields(line);
    if (fields.size() < 3) continue;
    auto pid = base::ParseDecimal<int>(fields[0]);
    auto ppid = base::ParseDecimal<int>(fields[1]);
    if (!pid || !ppid) continue;
    std::vector<std::string> rest(fields.begin() + 2, fields.end());
    std::string command = base::Join(rest, " ");
    std::string_view name = command;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    if (base::HasPrefix(name, "-")) name.remove_prefix(1);
    names[*pid] = std::string(name);
    children[*ppid].push_back(*pid);
  }
  std::set<int> occupied;
  for (int asked : pids) {
    std::set<int> seen{asked};
    std::deque<int> queue;
    for (int c : children[asked]) queue.push_back(c);
    while (!queue.empty()) {
      int p = queue.front();
      queue.pop_front();
      if (!seen.insert(p).second) continue;
      if (!shellLike(names[p])) {
        occupied.insert(asked);
        break;
      }
      for (int c : children[p]) queue.push_back(c);
    }
  }
  return occupied;
}

std::optional<std::set<int>> ProcessOccupancy(const std::vector<int>& pids) {
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {"ps", "-axo", "pid=,ppid=,comm="}, .timeout = 5s, .fixed_locale = true});
  if (!out || out->exit_code != 0 || out->timed_out) return std::nullopt;
  return occupiedFrom(out->out, pids);
}

std::optional<base::Time> parseLstart(std::string_view text) {
  auto fields = base::Fields(text);
  if (fields.size() != 5) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  bool day_ok = false;
  for (auto d : kDays) day_ok = day_ok || fields[0] == d;
  if (!day_ok) return std::nullopt;
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (fields[1] == kMonths[i]) month = i + 1;
  }
  auto mday = base::ParseDecimal<int>(fields[2]);
  auto year = base::ParseDecimal<int>(fields[4]);
  auto clock = base::Split(fields[3], ":");
  if (month == 0 || !mday || !year || clock.size() != 3 || fields[4].size() != 4) return std::nullopt;
  auto h = base::ParseDecimal<int>(clock[0]), m = base::ParseDecimal<int>(clock[1]), s = base::ParseDecimal<int>(clock[2]);
  if (!h || !m || !s || *mday < 1 || *mday > 31 || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = *mday;
  tm.tm_hour = *h;
  tm.tm_min = *m;
  tm.tm_sec = *s;
  tm.tm_isdst = -1;
  time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return base::Time::FromUnix(t).Local();
}

std::optional<base::Time> processStartedAt(int pid) {
  if (pid <= 0) return std::nullopt;
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {"ps", "-o", "lstart=", "-p", std::to_string(pid)}, .fixed_locale = true});
  if (!out || out->exit_code != 0) return std::nullopt;
  std::string joined = base::Join(base::Fields(out->out), " ");
  if (joined.empty()) return std::nullopt;
  return parseLstart(joined);
}

}  // namespace qvl::terminal
