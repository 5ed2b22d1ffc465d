#include "runner/internal/runs/runs/steps.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/readat.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/runs/runs/gate.hpp"

namespace qvl::runs {

namespace {

using base::Duration;

constexpr size_t kMaxPollAnswer = size_t{1} << 20;
// The most of out.log read for its last lines: a command's output can be
// any size, the tail is a few lines.
constexpr size_t kTailBytes = 64 * 1024;
constexpr size_t kMaxStateFile = 4096;

Duration everyOr(const Json& args, Duration def) {
  const Json* v = args.is_object() ? args.find("every") : nullptr;
  auto n = ToFloat(v);
  if (!n || !std::isfinite(*n)) return def;
  const double ns = *n * 1e9;
  if (!(ns >= 1) || ns > 9e18) return def;
  return Duration(static_cast<int64_t>(ns));
}

StepResult waitResult(base::Time until, std::string token, double progress, std::string note) {
  StepResult r;
  r.WaitUntil = until;
  r.Token = std::move(token);
  r.Progress = progress;
  r.Note = std::move(note);
  return r;
}

double asFraction(double p) { return p > 1 ? p / 100 : p; }

std::optional<std::string> readSmall(const std::string& path) {
  auto data = base::ReadFileLimit(path, kMaxStateFile);
  if (!data) return std::nullopt;
  return *data;
}

std::optional<int64_t> decimal(std::string_view s) {
  const std::string t = base::TrimSpace(s);
  if (t.empty()) return std::nullopt;
  auto n = base::ParseInt(t, 10, 64);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

// ---- argument readers ----

std::string ArgText(const Json& args, std::string_view name) {
  const Json* v = args.is_object() ? args.find(name) : nullptr;
  return v != nullptr && v->is_string() ? base::TrimSpace(v->as_string()) : "";
}

std::optional<double> ToFloat(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) {
    if (v->is_double()) return v->as_double();
    if (v->type() == Json::Type::kUint) return static_cast<double>(v->as_uint());
    return static_cast<double>(v->as_int());
  }
  if (v->is_string()) {
    const std::string& s = v->as_string();
    if (s.empty() || base::IsSpace(static_cast<unsigned char>(s.front())) ||
        base::IsSpace(static_cast<unsigned char>(s.back()))) {
      return std::nullopt;
    }
    auto f = base::ParseFloat(s);
    if (!f) return std::nullopt;
    return *f;
  }
  return std::nullopt;
}

base::Duration SecondsArg(const Json& args, std::string_view name, base::Duration def) {
  auto n = ToFloat(args.is_object() ? args.find(name) : nullptr);
  if (!n || !std::isfinite(*n)) return def;
  const double ns = *n * 1e9;
  if (!(ns >= 1) || ns > 9e18) return def;
  return base::Duration(static_cast<int64_t>(ns));
}

int64_t WholeArg(const Json& args, std::string_view name) {
  auto n = ToFloat(args.is_object() ? args.find(name) : nullptr);
  if (!n || !std::isfinite(*n)) return 0;
  if (*n >= 9.2e18) return INT64_MAX;
  if (*n <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(*n);
}

std::vector<std::string> Strs(const Json& args, std::string_view name) {
  const Json* v = args.is_object() ? args.find(name) : nullptr;
  if (v == nullptr) return {};
  if (v->is_string()) return {v->as_string()};
  if (!v->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) out.push_back(TextForm(e));
  return out;
}

const Json* Dig(const Json& v, std::string_view path) {
  const Json* at = &v;
  for (const auto& seg : base::Split(path, ".")) {
    if (at->is_object()) {
      at = at->find(seg);
    } else if (at->is_array()) {
      auto i = base::ParseInt(seg, 10, 64);
      if (!i || *i < 0 || static_cast<size_t>(*i) >= at->as_array().size()) return nullptr;
      at = &at->as_array()[static_cast<size_t>(*i)];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

ClockedHandler::ClockedHandler(Clock now)
    : now_(now ? std::move(now) : Clock([] { return base::Time::Now(); })) {}

// ---- sleep ----

StepResult Sleep::Step(const Context&, const Call& call) {
  const base::Time now = now_();
  base::Time target;
  if (auto t = call.Token.empty() ? Result<base::Time>(Fail(Error(""))) : base::ParseRFC3339(call.Token); t) {
    target = *t;
  } else if (std::string until = ArgText(call.Args, "until"); !until.empty()) {
    auto u = base::ParseRFC3339(until);
    if (!u) return Failure(Error("until must be RFC3339"), true);
    target = *u;
  } else {
    auto s = ToFloat(call.Args.is_object() ? call.Args.find("seconds") : nullptr);
    if (!s || !(*s > 0) || *s > 9e9) return Failure(Error("sleep needs seconds or until"), true);
    target = now.Add(Duration(static_cast<int64_t>(*s * 1e9)));
  }
  if (!now.Before(target)) {
    StepResult r;
    r.Done = true;
    r.Progress = 1;
    return r;
  }
  StepResult r = waitResult(target, base::FormatRFC3339Nano(target), -1,
                            "until " + base::FormatRFC3339(target.UTC()));
  r.Left = target.Sub(now);
  if (!call.Started.IsZero() && target.After(call.Started)) {
    r.Progress = static_cast<double>(now.Sub(call.Started).count()) / static_cast<double>(target.Sub(call.Started).count());
  }
  return r;
}

// ---- poll ----

StepResult Poll::Step(const Context& ctx, const Call& call) {
  const std::string url = ArgText(call.Args, "url");
  const std::string field = ArgText(call.Args, "field");
  const std::vector<std::string> equals = Strs(call.Args, "equals");
  if (url.empty() || field.empty() || equals.empty()) return Failure(Error("poll needs url, field and equals"), true);
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Failure(Errorf("parse {}: unsupported protocol scheme", base::Quote(url)), true);
  }
  net::ClientRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(20);
  if (const Json* h = call.Args.is_object() ? call.Args.find("headers") : nullptr; h != nullptr && h->is_object()) {
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) continue;
      auto v = ExpandAllowed(value.as_string());
      if (!v) return Failure(v.error(), true);
      // A value may not start a header line of its own.
      if (v->find_first_of("\r\n") != std::string::npos || v->find('\0') != std::string::npos ||
          name.find_first_of("\r\n:") != std::string::npos || name.empty()) {
        return Failure(Errorf("header {} holds a line break", base::Quote(name)), true);
      }
      req.header.Set(net::Header::CanonicalKey(name), *v);
    }
  }
  std::string body;
  req.on_body = net::KeepUpTo(body, kMaxPollAnswer);
  auto resp = client_.Do(ctx, req);
  if (!resp) return Failure(resp.error());
  if (resp->status == 429 || resp->status >= 500) return Failure(Errorf("status {}", resp->status));
  if (resp->status >= 400) return Failure(Errorf("status {}", resp->status), true);
  auto doc = base::Unmarshal(body);
  if (!doc) return Failure(Error("answer is not JSON"));
  const Json* at = Dig(*doc, field);
  const std::string text = at == nullptr ? "<nil>" : TextForm(*at);
  for (const auto& e : equals) {
    if (e == text) {
      StepResult r;
      r.Done = true;
      r.Out = Json{{field, text}};
      r.Progress = 1;
      return r;
    }
  }
  for (const auto& f : Strs(call.Args, "fail")) {
    if (f == text) return Failure(Errorf("{} became {}", field, base::Quote(text)), true);
  }
  double progress = -1;
  if (std::string p = ArgText(call.Args, "progress"); !p.empty()) {
    if (auto n = ToFloat(Dig(*doc, p)); n && std::isfinite(*n)) progress = asFraction(*n);
  }
  return waitResult(now_().Add(everyOr(call.Args, std::chrono::seconds(30))), "polling", progress,
                    field + " is " + text);
}

// ---- shell ----

StepResult Shell::Step(const Context&, const Call& call) {
  const std::string cmd = ArgText(call.Args, "cmd");
  if (cmd.empty()) return Failure(Error("shell needs cmd"), true);
  const Duration every = everyOr(call.Args, std::chrono::seconds(5));
  std::string folder = call.Token;
  // The same attempt asked again without its token (its outcome was not
  // saved, or the runner restarted while it ran) finds the command it
  // started: it is watched, never started a second time.
  if (folder.empty()) {
    const std::string attempt = base::Join(call.Dir, std::to_string(call.Attempt));
    if (base::Exists(base::Join(attempt, "pid")) || base::Exists(base::Join(attempt, "exit"))) folder = attempt;
  }
  if (folder.empty()) {
    folder = base::Join(call.Dir, std::to_string(call.Attempt));
    if (auto r = base::MkdirAll(folder, 0700); !r) return Failure(r.error());
    std::string run = cmd;
    std::vector<std::string> bindings;
    const std::string written = ArgText(call.Raw, "cmd");
    const Json* raw_subst = call.Args.is_object() ? call.Args.find("rawSubst") : nullptr;
    if (!written.empty() && !(raw_subst != nullptr && raw_subst->is_bool() && raw_subst->as_bool())) {
      std::tie(run, bindings) = BindShell(written, call.Prev);
    }
    // Which boot the process belongs to: after a restart of the machine its
    // pid may name some other process, which must not keep the step waiting.
    (void)base::WriteFileAtomic(base::Join(folder, "boot"), proc::BootID(), 0600);
    auto pid = SpawnDetached(run, ArgText(call.Args, "dir"), folder, bindings);
    if (!pid) return Failure(pid.error());
    (void)base::WriteFileAtomic(base::Join(folder, "pid"), std::to_string(*pid), 0600);
    return waitResult(now_().Add(every), folder, -1, fmt::format("started pid {}", *pid));
  }
  const std::string exit_path = base::Join(folder, "exit");
  if (auto exit = readSmall(exit_path)) {
    auto code = decimal(*exit);
    if (!code) return Failure(Error("unreadable exit code"));
    const std::string tail = LastLines(base::Join(folder, "out.log"), 5);
    if (*code == 0) {
      StepResult r;
      r.Done = true;
      r.Out = Json{{"tail", tail}, {"log", base::Join(folder, "out.log")}};
      r.Progress = 1;
      return r;
    }
    return Failure(Errorf("exit {}: {}", *code, tail));
  }
  if (auto pid_text = readSmall(base::Join(folder, "pid"))) {
    if (auto pid = decimal(*pid_text)) {
      const auto boot = readSmall(base::Join(folder, "boot"));
      const bool other_boot = boot && !boot->empty() && *boot != proc::BootID();
      if (other_boot || !proc::Running(static_cast<pid_t>(*pid))) {
        if (base::Exists(exit_path)) return waitResult(now_(), folder, -1, "");
        return Failure(Errorf("process {} is gone without an exit code (machine restarted?)", *pid));
      }
    }
  }
  double progress = -1;
  std::string note = "running";
  if (auto p = readSmall(base::Join(folder, "progress"))) {
    const std::string line = base::TrimSpace(*p);
    const size_t blank = line.find(' ');
    const Json first(line.substr(0, blank));
    auto n = ToFloat(&first);
    if (n && std::isfinite(*n)) progress = asFraction(*n);
    if (blank != std::string::npos) {
      std::string rest = base::TrimSpace(line.substr(blank + 1));
      if (!rest.empty()) note = rest;
    }
  }
  return waitResult(now_().Add(every), folder, progress, note);
}

std::string EnvName(std::string_view step, std::string_view key) {
  std::string raw = "QVL_IN_" + base::ToUpper(step) + "_" + base::ToUpper(key);
  std::string out;
  for (unsigned char c : raw) {
    out.push_back((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' ? static_cast<char>(c) : '_');
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> BindShell(std::string_view cmd,
                                                           const std::map<std::string, Json>& prev) {
  std::string out;
  std::vector<std::string> bindings;
  // The variable of each output used so far. Two outputs whose names fold
  // to the same variable (steps "a-b" and "a_b") each get their own: the
  // later one takes the first free "_2", "_3"... after it.
  struct Bound {
    std::string step;
    std::string key;
    std::string name;
  };
  std::vector<Bound> used;
  size_t at = 0;
  for (const auto& ref : FindTemplates(cmd)) {
    out.append(cmd.substr(at, ref.pos - at));
    at = ref.pos + ref.len;
    const Json* v = nullptr;
    if (auto it = prev.find(ref.step); it != prev.end() && it->second.is_object()) v = it->second.find(ref.key);
    if (v == nullptr) {
      out.append(cmd.substr(ref.pos, ref.len));
      continue;
    }
    auto same = std::find_if(used.begin(), used.end(), [&](const Bound& b) { return b.step == ref.step && b.key == ref.key; });
    if (same == used.end()) {
      const std::string base_name = EnvName(ref.step, ref.key);
      std::string name = base_name;
      const auto taken = [&](const std::string& n) {
        return std::any_of(used.begin(), used.end(), [&](const Bound& b) { return b.name == n; });
      };
      for (int n = 2; taken(name); ++n) name = base_name + "_" + std::to_string(n);
      std::string value = TextForm(*v);
      std::erase(value, '\0');
      bindings.push_back(name + "=" + value);
      same = used.insert(used.end(), Bound{ref.step, ref.key, std::move(name)});
    }
    out += "\"$" + same->name + "\"";
  }
  out.append(cmd.substr(at));
  return {out, bindings};
}

std::string LastLines(const std::string& path, size_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) data = base::ReadTail(fd, st.st_size, kTailBytes);
  ::close(fd);
  while (!data.empty() && data.back() == '\n') data.pop_back();
  std::vector<std::string> lines = base::Split(data, "\n");
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return base::Join(lines, "\n");
}

Result<pid_t> SpawnDetached(const std::string& cmd, const std::string& dir, const std::string& attempt,
                            const std::vector<std::string>& bindings) {
  const std::string out = base::ShellQuote(base::Join(attempt, "out.log"));
  const std::string tmp = base::ShellQuote(base::Join(attempt, "exit.tmp"));
  const std::string exit = base::ShellQuote(base::Join(attempt, "exit"));
  // The closing parenthesis on a line of its own: a comment or a
  // here-document on the command's last line would otherwise take it, and
  // the redirections and the exit status after it, along.
  const std::string script = "( " + cmd + "\n) > " + out + " 2>&1; echo $? > " + tmp + " && mv " + tmp + " " + exit;
  std::vector<std::string> extra = bindings;
  extra.push_back("QVL_RUN_PROGRESS=" + base::Join(attempt, "progress"));
  proc::Command c{.argv = {"/bin/sh", "-c", script}, .dir = dir, .env = ChildEnv(extra)};
  c.new_session = true;
  return proc::StartDetached(c);
}

}  // namespace qvl::runs
