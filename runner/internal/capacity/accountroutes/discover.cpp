// Provider key discovery: the keys found in the runner's environment, in
// Codex's auth file and (when allowed) in the login shell's setup, the
// person's answers and choices in discover.json, and the grants that make
// the chosen keys reach the runner's credential resolution. A key's value
// never leaves this file: replies carry a masked tail, the file only where
// a key was found.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/hostname.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/capacity/accountroutes/accountroutes.hpp"
#include "platform/qvlauth/qvlauth.hpp"

namespace qvl::accountroutes {

namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr size_t kMaxDiscoverBody = 64 * 1024;
constexpr size_t kMaxDiscoverFile = 1 << 20;
constexpr size_t kMaxShellOutput = 4 << 20;
constexpr std::string_view kShellOrigin = "your shell setup";
constexpr std::string_view kCodexOrigin = "~/.codex/auth.json";

struct KeyRow {
  const char* provider;
  const char* name;
};
constexpr KeyRow kKeyRows[] = {
    {"anthropic", "ANTHROPIC_API_KEY"}, {"openai", "OPENAI_API_KEY"},         {"gemini", "GEMINI_API_KEY"},
    {"gemini", "GOOGLE_API_KEY"},       {"xai", "XAI_API_KEY"},               {"openrouter", "OPENROUTER_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
};

struct Candidate {
  std::string provider, source, machine, maskedTail, origin;
  bool used = false;
  bool mayBeWork = false;
  std::string envName, value;
};

std::mutex g_discover_mu;  // the three routes, one at a time

struct ShellScan {
  std::mutex mu;
  bool have = false;
  std::chrono::steady_clock::time_point at{};
  std::vector<Candidate> found;
};
ShellScan& shellScan() {
  static ShellScan s;
  return s;
}

using runnerkit::Refuse;

std::string maskedTail(std::string_view key) {
  return key.size() > 11 ? std::string(key.substr(key.size() - 4)) : std::string();
}

std::vector<Candidate> scanEnv(const std::function<std::string(const std::string&)>& lookup,
                               const std::string& machine) {
  std::vector<Candidate> out;
  for (const KeyRow& row : kKeyRows) {
    std::string v = base::TrimSpace(lookup(row.name));
    if (v.empty()) continue;
    out.push_back(Candidate{.provider = row.provider,
                            .source = "env",
                            .machine = machine,
                            .maskedTail = maskedTail(v),
                            .origin = row.name,
                            .mayBeWork = std::string_view(row.name) == "ANTHROPIC_API_KEY",
                            .envName = row.name,
                            .value = std::move(v)});
  }
  return out;
}

std::string codexAuthPath() {
  if (std::string dir = base::TrimSpace(proc::Getenv("CODEX_HOME")); !dir.empty()) return base::Join(dir, "auth.json");
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return {};
  return base::Join(*home, ".codex", "auth.json");
}

std::string codexKeyFromFile() {
  const std::string path = codexAuthPath();
  if (path.empty()) return {};
  auto data = base::ReadFileLimit(path, kMaxDiscoverFile);
  if (!data) return {};
  auto v = base::Unmarshal(*data);
  if (!v) return {};
  return base::TrimSpace(v->value("OPENAI_API_KEY", ""));
}

std::vector<Candidate> scanCodexFile(const std::string& machine) {
  std::string key = codexKeyFromFile();
  if (key.empty()) return {};
  return {Candidate{.provider = "openai",
                    .source = "file",
                    .machine = machine,
                    .maskedTail = maskedTail(key),
                    .origin = std::string(kCodexOrigin),
                    .envName = "OPENAI_API_KEY",
                    .value = std::move(key)}};
}

std::vector<Candidate> scanShellNow(const Context& ctx, const std::string& machine) {
  const std::string shell = base::TrimSpace(proc::Getenv("SHELL"));
  const std::string name = base::Base(shell);
  if (shell.empty() || (name != "zsh" && name != "bash" && name != "fish")) return {};
  proc::Command cmd;
  cmd.argv = {shell, "-ilc", "env"};
  // From the stripped child environment: the runner's own credentials are
  // not handed to the person's shell setup.
  cmd.stdin_data = "";
  cmd.timeout = 6s;
  cmd.max_output = kMaxShellOutput;
  auto out = proc::Run(ctx, cmd);
  if (!out || out->out.empty()) return {};
  const auto vars = parseShellEnv(out->out);
  auto found = scanEnv(
      [&](const std::string& n) {
        auto it = vars.find(n);
        return it == vars.end() ? std::string() : it->second;
      },
      machine);
  for (auto& c : found) c.origin = std::string(kShellOrigin);
  return found;
}

std::vector<Candidate> scanShell(const Context& ctx, const std::string& machine) {
  ShellScan& s = shellScan();
  std::lock_guard lock(s.mu);
  const auto now = std::chrono::steady_clock::now();
  if (s.have && now - s.at < 300s) return s.found;
  s.found = scanShellNow(ctx, machine);
  s.at = now;
  s.have = true;
  return s.found;
}

struct DiscoverFile {
  std::string keys, shell;  // "look", "not_now" or "" while unasked
  std::vector<Json> used;   // {provider, origin, source, envName}
  // The file was there but did not read: it reads as empty, and is kept
  // aside before a new one takes its place.
  bool broken = false;
};

std::string discoverPath() {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return {};
  return base::Join(homedir::ProductHome(*home), "discover.json");
}

DiscoverFile parseDiscover(std::string_view data) {
  DiscoverFile f;
  auto v = base::Unmarshal(data);
  if (!v || !v->is_object()) {
    f.broken = true;
    return f;
  }
  const auto answer = [&](std::string_view key) {
    std::string a = v->value(key, "");
    return a == "look" || a == "not_now" ? a : std::string();
  };
  f.keys = answer("keys");
  f.shell = answer("shell");
  if (const Json* used = v->find("used"); used != nullptr && used->is_array()) {
    for (const Json& u : used->as_array()) {
      if (!u.is_object()) continue;
      f.used.push_back(Json::object({{"provider", u.value("provider", "")},
                                     {"origin", u.value("origin", "")},
                                     {"source", u.value("source", "")},
                                     {"envName", u.value("envName", "")}}));
    }
  }
  return f;
}

DiscoverFile loadDiscover() {
  const std::string path = discoverPath();
  if (path.empty()) return {};
  auto data = base::ReadFileLimit(path, kMaxDiscoverFile);
  if (!data) {
    DiscoverFile none;
    none.broken = !Is(data.error(), ErrNotExist);
    return none;
  }
  return parseDiscover(*data);
}

std::string discoverText(const DiscoverFile& f) {
  Json v = Json::object();
  if (!f.keys.empty()) v["keys"] = f.keys;
  if (!f.shell.empty()) v["shell"] = f.shell;
  if (!f.used.empty()) {
    Json list = Json::array();
    for (const Json& u : f.used) list.push_back(u);
    v["used"] = std::move(list);
  }
  return base::MarshalIndent(v) + "\n";
}

Result<> saveDiscover(const DiscoverFile& f) {
  const std::string path = discoverPath();
  if (path.empty()) return Fail(Error("no home folder"));
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return r;
  // A file that did not read is the person's answers and choices all the
  // same (a hand edit cut short): it is kept as "discover.json.broken"
  // rather than lost under the new one.
  if (f.broken) {
    if (auto r = base::SetAsideBroken(path); !r) return r;
  }
  // Replaced whole: a failed write leaves the old file as it was.
  return base::WriteFileAtomic(path, discoverText(f), 0600);
}

std::string discoverMachine() {
  std::string name = base::TrimSpace(base::HostName());
  return name.empty() ? "this computer" : name;
}

std::vector<Candidate> discoverScan(const Context& ctx, const DiscoverFile& f, const std::string& machine) {
  if (f.keys != "look") return {};
  std::vector<Candidate> all = scanEnv(proc::Getenv, machine);
  for (auto& c : scanCodexFile(machine)) all.push_back(std::move(c));
  if (f.shell == "look") {
    for (auto& c : scanShell(ctx, machine)) all.push_back(std::move(c));
  }
  std::vector<Candidate> out;
  for (auto& c : all) {
    const bool seen = std::any_of(out.begin(), out.end(), [&](const Candidate& o) { return o.value == c.value; });
    if (seen) continue;
    for (const Json& u : f.used) {
      if (u.value("provider", "") == c.provider && u.value("origin", "") == c.origin) c.used = true;
    }
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.provider < b.provider; });
  return out;
}

void grantUsed(const std::string& origin, const std::string& source, const std::string& env_name,
               const std::string& value) {
  if (source == "env" && origin == kShellOrigin) {
    qvlauth::Grant(env_name, [value] { return value; });
  } else if (source == "file") {
    qvlauth::Grant(env_name, [] { return codexKeyFromFile(); });
  }
}

Json discoverReading(const Context& ctx, const DiscoverFile& f) {
  const std::string machine = discoverMachine();
  const auto scan = discoverScan(ctx, f, machine);
  Json found = Json::array();
  bool from_env = false;
  for (const Candidate& c : scan) {
    if (c.source == "env" && c.origin != kShellOrigin) from_env = true;
    Json k = Json::object({{"provider", c.provider},
                           {"source", c.source},
                           {"machine", c.machine},
                           {"maskedTail", c.maskedTail},
                           {"origin", c.origin},
                           {"used", c.used}});
    if (c.mayBeWork) k["mayBeWork"] = true;
    found.push_back(std::move(k));
  }
  Json v = Json::object({{"machine", machine},
                         {"consent", Json::object({{"keys", f.keys.empty() ? "unasked" : f.keys},
                                                   {"shell", f.shell.empty() ? "unasked" : f.shell}})},
                         {"found", std::move(found)}});
  if (f.keys == "look" && !from_env) v["envEmpty"] = true;
  return v;
}

// The body as an object whose `strings` are strings (or absent or null)
// and whose `bools` are booleans; none for anything else, as a typed
// decoder would refuse it.
std::optional<Json> discoverBody(net::Request& r, std::initializer_list<std::string_view> strings,
                                 std::initializer_list<std::string_view> bools = {}) {
  auto raw = r.ReadBody(kMaxDiscoverBody);
  if (!raw) return std::nullopt;
  auto v = base::Unmarshal(*raw);
  if (!v || !v->is_object()) return std::nullopt;
  for (std::string_view k : strings) {
    if (const Json* m = v->find(k); m != nullptr && !m->is_null() && !m->is_string()) return std::nullopt;
  }
  for (std::string_view k : bools) {
    if (const Json* m = v->find(k); m != nullptr && !m->is_null() && !m->is_bool()) return std::nullopt;
  }
  return std::move(*v);
}

}  // namespace

void handleDiscoverGet(const Services&, net::ResponseWriter& w, net::Request& r) {
  std::lock_guard lock(g_discover_mu);
  (void)runnerkit::WriteJSONValue(w, 200, discoverReading(r.Context(), loadDiscover()));
}

void handleDiscoverConsent(const Services&, net::ResponseWriter& w, net::Request& r) {
  auto body = discoverBody(r, {"scope", "answer"});
  const std::string answer = body ? body->value("answer", "") : std::string();
  if (answer != "look" && answer != "not_now") {
    return Refuse(w, 400, "bad_request", "answer must be \"look\" or \"not_now\"");
  }
  const std::string scope = body->value("scope", "");
  std::lock_guard lock(g_discover_mu);
  DiscoverFile f = loadDiscover();
  if (scope == "keys") {
    f.keys = answer;
  } else if (scope == "shell") {
    if (f.keys != "look") {
      return Refuse(w, 409, "ask_first", "the first question has not been answered with Look");
    }
    f.shell = answer;
  } else {
    return Refuse(w, 400, "bad_request", "scope must be \"keys\" or \"shell\"");
  }
  if (!saveDiscover(f)) return Refuse(w, 500, "save_failed", "could not record the answer");
  (void)runnerkit::WriteJSONValue(w, 200, discoverReading(r.Context(), f));
}

void handleDiscoverUse(const Services&, net::ResponseWriter& w, net::Request& r) {
  auto body = discoverBody(r, {"provider", "origin"}, {"off"});
  const std::string provider = body ? body->value("provider", "") : std::string();
  const std::string origin = body ? body->value("origin", "") : std::string();
  if (provider.empty() || origin.empty()) {
    return Refuse(w, 400, "bad_request", "name one key: provider and origin");
  }
  const Json* off = body->find("off");
  const bool is_off = off != nullptr && off->is_bool() && off->as_bool();
  std::lock_guard lock(g_discover_mu);
  DiscoverFile f = loadDiscover();
  std::vector<Json> kept;
  for (Json& u : f.used) {
    if (u.value("provider", "") == provider && u.value("origin", "") == origin) {
      if (std::string name = u.value("envName", ""); !name.empty()) qvlauth::Grant(name, nullptr);
      continue;
    }
    kept.push_back(std::move(u));
  }
  f.used = std::move(kept);
  if (!is_off) {
    const Candidate* pick = nullptr;
    const auto scan = discoverScan(r.Context(), f, discoverMachine());
    for (const Candidate& c : scan) {
      if (c.provider == provider && c.origin == origin) pick = &c;
    }
    if (pick == nullptr) return Refuse(w, 409, "not_found", "that key is no longer there");
    f.used.push_back(Json::object(
        {{"provider", pick->provider}, {"origin", pick->origin}, {"source", pick->source}, {"envName", pick->envName}}));
    grantUsed(pick->origin, pick->source, pick->envName, pick->value);
  }
  if (!saveDiscover(f)) return Refuse(w, 500, "save_failed", "could not record the choice");
  (void)runnerkit::WriteJSONValue(w, 200, discoverReading(r.Context(), f));
}

void RestoreDiscoveredKeys(const Context& ctx) {
  const DiscoverFile f = loadDiscover();
  if (f.used.empty() || f.keys != "look") return;
  std::optional<std::vector<Candidate>> shell;
  for (const Json& u : f.used) {
    const std::string provider = u.value("provider", ""), origin = u.value("origin", ""),
                      source = u.value("source", ""), name = u.value("envName", "");
    if (name.empty()) continue;
    if (source == "env" && origin == kShellOrigin) {
      if (f.shell != "look") continue;
      if (!shell) shell = scanShell(ctx, discoverMachine());
      for (const Candidate& c : *shell) {
        if (c.provider == provider) grantUsed(c.origin, c.source, name, c.value);
      }
      continue;
    }
    grantUsed(origin, source, name, "");
  }
}

std::map<std::string, std::string, std::less<>> parseShellEnv(std::string_view output) {
  std::map<std::string, std::string, std::less<>> vars;
  for (std::string_view line : base::Split(output, "\n")) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return vars;
}

std::string normalizeDiscoverFile(std::string_view data) { return discoverText(parseDiscover(data)); }

void forgetShellScan() {
  ShellScan& s = shellScan();
  std::lock_guard lock(s.mu);
  s.have = false;
  s.found.clear();
}

}  // namespace qvl::accountroutes
