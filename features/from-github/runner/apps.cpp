#include "features/from-github/runner/apps.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>

#include "features/from-github/runner/from_github.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/readat.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::features::from_github {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// The most of a .env file read back; a larger one is not rewritten.
constexpr size_t kEnvFileLimit = size_t{1} << 20;
// The most of a phase's log read, from its end.
constexpr size_t kLogTail = 8192;

// A phase's exit or pid file is a number.
constexpr size_t kMarkerLimit = 64;

// Held from the read of an app's .env to the rename of the new one: two
// settings saved at once would otherwise each write the file as it was
// before the other, and a setting the person gave would silently go.
std::mutex& envMu() {
  static std::mutex mu;
  return mu;
}

constinit const base::LazyRegex kAppNamePattern("^[a-z0-9][a-z0-9-]{0,39}$");
constinit const base::LazyRegex kRepoPattern("^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$");
constinit const base::LazyRegex kRefPattern("^[A-Za-z0-9][A-Za-z0-9._/-]{0,99}$");
constinit const base::LazyRegex kSettingNamePattern("^[A-Z][A-Z0-9_]{0,63}$");
constinit const base::LazyRegex kEnvLinePattern("^([A-Z][A-Z0-9_]*)=(.*)$");
constinit const base::LazyRegex kEscapePattern(R"(\x1b\[[0-9;?]*[A-Za-z])");

using runnerkit::Refuse;

// ~/Quorvel/apps, or the error "no home folder".
Result<std::string> appsRoot() {
  auto h = base::UserHomeDir();
  if (!h || h->empty() || h->front() != '/') return Fail(Error("no home folder"));
  return *h + "/Quorvel/apps";
}

// The app's folder, or none when the request has been answered.
std::optional<std::string> appPath(net::ResponseWriter& w, net::Request& r) {
  const std::string name = r.PathValue("name");
  if (!kAppNamePattern->Match(name)) {
    Refuse(w, 400, "bad_request", "that is not an app name");
    return std::nullopt;
  }
  auto root = appsRoot();
  if (!root) {
    Refuse(w, 500, "no_home", "this machine has no home folder");
    return std::nullopt;
  }
  return *root + "/" + name;
}

bool isCloned(const std::string& app) {
  auto info = base::Lstat(app + "/.git");
  return info && info->is_dir;
}

// The last `n` bytes of the regular file `rel` beneath `app`, from the
// first line that begins within them, read without following a link out
// of the app or blocking on a pipe. A line cut at its head could begin
// inside a secret and keep an end the mask does not know; a tail that is
// one line is kept from its first blank on, for the same reason.
Result<std::string> tailBeneath(const std::string& app, std::string_view rel, size_t n) {
  auto fd = base::OpenBeneath(app, rel, O_RDONLY);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(Error("stat failed"));
  if (!S_ISREG(st.st_mode)) return Fail(Error(base::ErrNotRegular));
  // One byte more says whether the window begins at a line's start.
  std::string tail = base::ReadTail(fd->get(), st.st_size, n + 1);
  if (tail.size() <= n) return tail;
  size_t from = tail.find('\n');
  if (from == std::string::npos) from = tail.find_first_of(" \t");
  tail.erase(0, from == std::string::npos ? 1 : from + 1);
  return tail;
}

// The marker file's trimmed text, or none when it cannot be read.
std::optional<std::string> marker(const std::string& app, std::string_view rel) {
  auto text = base::ReadFileBeneath(app, rel, kMarkerLimit);
  if (!text) return std::nullopt;
  return base::TrimSpace(*text);
}

int64_t wholeNumber(std::string_view text) {
  int64_t v = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end) return 0;
  return v;
}

size_t runeCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

struct PhaseStatus {
  std::string state = "none";
  int64_t exit = 0;
  std::string lastLine;
  std::vector<std::string> tail;
};
base::Json ToJSON(const PhaseStatus& p) {
  using P = PhaseStatus;
  static constexpr auto kFields = base::JsonFields(base::Key("state", &P::state), base::Key("exit", &P::exit),
                                                   base::OmitEmpty("lastLine", &P::lastLine),
                                                   base::OmitEmpty("tail", &P::tail));
  return base::EncodeFields(p, kFields);
}

// What a phase's log shows: hidden values and secrets masked.
std::string shown(std::string text, const std::vector<std::string>& hide) {
  return secretmask::Mask(hideValues(std::move(text), hide)).text;
}

PhaseStatus phaseOf(const std::string& app, const std::string& phase, const std::vector<std::string>& hide) {
  const std::string dir = ".quorvel/";
  auto log = tailBeneath(app, dir + phase + ".log", kLogTail);
  // Hidden before the line is cut, so a value running past the cut shows
  // none of its head.
  const std::string last = log ? lastLine(shown(*log, hide)) : "";
  auto exit_text = marker(app, dir + phase + ".exit");
  const int64_t code = exit_text ? wholeNumber(*exit_text) : 0;
  auto status = [&](std::string state, int64_t exit) {
    PhaseStatus p;
    p.state = std::move(state);
    p.exit = exit;
    p.lastLine = last;
    return p;
  };
  if (phase == "setup") return exit_text ? status(code == 0 ? "ok" : "failed", code) : PhaseStatus{};
  auto pid_text = marker(app, dir + "start.pid");
  if (pid_text && !exit_text) {
    const int64_t pid = wholeNumber(*pid_text);
    const bool alive = pid > 0 && pid <= INT32_MAX && ::kill(static_cast<pid_t>(pid), 0) == 0;
    return alive ? status("running", 0) : status("exited", 130);
  }
  return exit_text ? status("exited", code) : PhaseStatus{};
}

std::vector<std::string> tailOf(const std::string& app, const std::string& phase, const std::vector<std::string>& hide) {
  auto log = tailBeneath(app, ".quorvel/" + phase + ".log", kLogTail);
  if (!log) return {};
  auto lines = tailLines(*log, hide);
  for (auto& l : lines) l = secretmask::Mask(l).text;
  return lines;
}

// The .env of an app (none when missing); an error when it cannot be read.
Result<EnvFile> readEnvFile(const std::string& app) {
  auto text = base::ReadFileBeneath(app, ".env", kEnvFileLimit);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return EnvFile{};
    return Fail(text.error());
  }
  return readEnvText(*text);
}

void handleAppStatus(net::ResponseWriter& w, net::Request& r) {
  auto app = appPath(w, r);
  if (!app) return;
  const bool cloned = isCloned(*app);
  base::Json env_keys = base::Json::array();
  PhaseStatus setup, start;
  if (cloned) {
    EnvFile env = readEnvFile(*app).value_or(EnvFile{});
    std::vector<std::string> hide;
    for (const auto& name : env.names) {
      env_keys.push_back(name);
      std::string v = unquote(env.values[name]);
      if (runeCount(v) > 5) hide.push_back(std::move(v));
    }
    setup = phaseOf(*app, "setup", hide);
    start = phaseOf(*app, "start", hide);
    if (r.Query("log") == "1") {
      setup.tail = tailOf(*app, "setup", hide);
      start.tail = tailOf(*app, "start", hide);
    }
  }
  base::Json out = base::Json::object();
  out["cloned"] = cloned;
  out["envKeys"] = std::move(env_keys);
  out["setup"] = ToJSON(setup);
  out["start"] = ToJSON(start);
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

void handleAppClone(net::ResponseWriter& w, net::Request& r) {
  auto app = appPath(w, r);
  if (!app) return;
  auto body = runnerkit::DecodeMaybeObject(w, r);
  if (body.answered) return;
  std::string repo, ref;
  const bool ok = ReadMembers(body.object, [&](runnerkit::Fields& f) {
    repo = f.str("repo");
    ref = f.str("ref");
  });
  if (!ok || !kRepoPattern->Match(repo)) return Refuse(w, 400, "bad_request", "repo must be owner/name");
  if (!ref.empty() && (!kRefPattern->Match(ref) || base::Contains(ref, ".."))) {
    return Refuse(w, 400, "bad_request", "that is not a branch or tag name");
  }
  if (isCloned(*app)) {
    (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"fresh", false}});
    return;
  }
  auto root = appsRoot();
  if (!root || !base::MkdirAll(*root, 0755)) return Refuse(w, 500, "write_failed", "the apps folder could not be made");
  // A folder that was there before the clone is the person's: a failed
  // clone removes only what it made itself.
  const bool existed = base::Lstat(*app).has_value();
  // Through the one git runner: its fixed environment (no prompt, none of
  // git's variables that name a repository the runner was started in), the
  // forge's credentials and its counted spawns. The address and folder come
  // after "--", so neither can be read as an option.
  std::vector<std::string> args = {"clone", "--quiet", "--depth", "1"};
  if (!ref.empty()) {
    args.emplace_back("--branch");
    args.push_back(ref);
  }
  args.emplace_back("--");
  args.push_back(forge::githubWeb() + "/" + repo);
  args.push_back(*app);
  const gitrun::Exec out = gitrun::gitExecEnv(r.Context(), *root, gitrun::kCloneTimeout, {}, args);
  if (!out) {
    if (!existed) (void)base::RemoveAll(*app);
    std::string said = base::TrimSpace(out.out + "\n" + out.err);
    if (said.empty()) said = out.error->Message();
    base::Json j = base::Json::object();
    j["error"] = "clone_failed";
    j["message"] = "The repository could not be downloaded.";
    j["line"] = lastLine(secretmask::Mask(said).text);
    (void)runnerkit::WriteJSONValue(w, 502, j);
    return;
  }
  // git should not list the app's settings and phase files as changes.
  if (auto info = base::MkdirAllBeneath(*app, ".git/info", 0755)) {
    if (auto fd = base::OpenBeneath(*app, ".git/info/exclude", O_WRONLY | O_APPEND | O_CREAT, 0644)) {
      constexpr std::string_view kLines = "\n.env\n.quorvel/\n";
      (void)base::WriteAllOrErrno(fd->get(), kLines);
    }
  }
  (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"fresh", true}});
}

void handleAppEnv(net::ResponseWriter& w, net::Request& r) {
  auto app = appPath(w, r);
  if (!app) return;
  const auto body = runnerkit::DecodeObject(w, r, "values are required");
  if (!body) return;
  const base::Json& values_in = (*body)["values"];
  const base::Json* values = values_in.is_object() ? &values_in : nullptr;
  if (values == nullptr || values->empty()) return Refuse(w, 400, "bad_request", "values are required");
  std::vector<std::pair<std::string, std::string>> given;
  for (const auto& [name, v] : values->items()) {
    if (!v.is_string()) return Refuse(w, 400, "bad_request", "values are required");
    if (!kSettingNamePattern->Match(name)) {
      return Refuse(w, 400, "bad_request", "a name is not an environment variable name");
    }
    const std::string& s = v.as_string();
    if (s.empty() || s.size() > 4096 || s.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return Refuse(w, 400, "bad_request", "a value is empty, too long or has a line break");
    }
    given.emplace_back(name, s);
  }
  if (!isCloned(*app)) return Refuse(w, 404, "not_found", "this app is not on the machine yet");
  std::unique_lock held(envMu());
  auto env = readEnvFile(*app);
  if (!env) return Refuse(w, 500, "write_failed", "the settings file could not be written");
  for (const auto& [name, v] : given) {
    if (env->values.find(name) == env->values.end()) env->names.push_back(name);
    env->values[name] = base::ShellQuote(v);
  }
  std::string text;
  for (const auto& name : env->names) text += name + "=" + env->values[name] + "\n";
  auto dir = base::MkdirAllBeneath(*app, "", 0755);
  if (!dir || !base::WriteFileAt(dir->get(), ".env", text, 0600)) {
    return Refuse(w, 500, "write_failed", "the settings file could not be written");
  }
  held.unlock();
  std::vector<std::string> keys = env->names;
  std::sort(keys.begin(), keys.end());
  base::Json list = base::Json::array();
  for (auto& k : keys) list.push_back(std::move(k));
  base::Json out = base::Json::object();
  out["keys"] = std::move(list);
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

void handleAppScript(net::ResponseWriter& w, net::Request& r) {
  auto app = appPath(w, r);
  if (!app) return;
  auto body = runnerkit::DecodeMaybeObject(w, r);
  if (body.answered) return;
  std::string phase;
  std::vector<std::string> commands;
  const bool ok = ReadMembers(body.object, [&](runnerkit::Fields& f) {
    phase = f.str("phase");
    commands = f.strings("commands");
  });
  if (!ok || (phase != "setup" && phase != "start") || commands.empty()) {
    return Refuse(w, 400, "bad_request", "phase must be setup or start, with commands");
  }
  for (const auto& c : commands) {
    if (base::TrimSpace(c).empty() || c.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return Refuse(w, 400, "bad_request", "each command is one line");
    }
  }
  if (!isCloned(*app)) return Refuse(w, 404, "not_found", "this app is not on the machine yet");
  const std::string path = *app + "/.quorvel/" + phase + ".sh";
  std::string s = "#!/usr/bin/env bash\n";
  // The path is single-quoted: a home folder with "$", a backquote or a
  // double quote in its name cannot change what the line does.
  s += "cd \"$(dirname " + base::ShellQuote(path) + ")/..\" || exit 1\n";
  s += "export PYTHONUNBUFFERED=1\n";
  s += "mkdir -p .quorvel\n";
  s += "rm -f .quorvel/" + phase + ".exit\n";
  if (phase == "start") s += "echo $$ > .quorvel/start.pid\n";
  s += "{\n  set -e\n";
  for (const auto& c : commands) s += "  " + c + "\n";
  s += "} 2>&1 | tee .quorvel/" + phase + ".log\n";
  s += "code=${PIPESTATUS[0]}\n";
  s += "echo \"$code\" > .quorvel/" + phase + ".exit\n";
  s += "exit \"$code\"\n";
  auto dir = base::MkdirAllBeneath(*app, ".quorvel", 0755);
  if (!dir || !base::WriteFileAt(dir->get(), phase + ".sh", s, 0755)) {
    return Refuse(w, 500, "write_failed", "the script could not be written");
  }
  // The status reads the new run only.
  (void)base::RemoveAt(dir->get(), phase + ".exit");
  if (phase == "start") (void)base::RemoveAt(dir->get(), "start.pid");
  base::Json out = base::Json::object();
  out["path"] = path;
  out["line"] = "bash " + base::ShellQuote(path);
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

}  // namespace

EnvFile readEnvText(std::string_view text) {
  EnvFile env;
  for (const auto& line : base::Split(text, "\n")) {
    auto m = kEnvLinePattern->FindSubmatch(line);
    if (!m || m->size() < 3) continue;
    const std::string& name = (*m)[1];
    if (env.values.find(name) == env.values.end()) env.names.push_back(name);
    env.values[name] = (*m)[2];
  }
  return env;
}

std::string unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return std::string(value);
  return base::ReplaceAll(value.substr(1, value.size() - 2), "'\\''", "'");
}

std::string lastLine(std::string_view text) {
  const std::string clean = kEscapePattern->ReplaceAllLiteral(text, "");
  auto lines = base::Split(clean, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string t = base::TrimSpace(*it);
    if (t.empty()) continue;
    if (t.size() > 200) t = t.substr(0, 199) + std::string(kEllipsis);
    return t;
  }
  return "";
}

std::string hideValues(std::string text, const std::vector<std::string>& hide) {
  for (const auto& v : hide) {
    if (!v.empty()) text = base::ReplaceAll(text, v, kEllipsis);
  }
  return text;
}

std::vector<std::string> tailLines(std::string_view text, const std::vector<std::string>& hide) {
  const std::string clean = kEscapePattern->ReplaceAllLiteral(hideValues(std::string(text), hide), "");
  std::vector<std::string> out;
  for (auto& line : base::Split(clean, "\n")) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
  }
  if (out.size() > 40) out.erase(out.begin(), out.end() - 40);
  return out;
}

Result<> appsRoutes(net::Mux& mux, runnerkit::Host& host) {
  struct Row {
    std::string_view method, pattern;
    void (*h)(net::ResponseWriter&, net::Request&);
  };
  static constexpr Row kApps[] = {
      {"GET", "/apps/{name}", handleAppStatus},
      {"POST", "/apps/{name}/clone", handleAppClone},
      {"PUT", "/apps/{name}/env", handleAppEnv},
      {"POST", "/apps/{name}/script", handleAppScript},
  };
  for (const Row& row : kApps) {
    if (auto r = runnerkit::Guarded(mux, host, kName, row.pattern, {{std::string(row.method), row.h}}); !r) return r;
  }
  return Ok();
}

}  // namespace qvl::features::from_github
