#include "runner/internal/cli/onboard/onboard.hpp"

#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "platform/base/context.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_answer.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/shell.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/cli/onboard/node.hpp"

namespace qvl::onboard {
namespace {

using base::Json;

constexpr size_t kMaxAnswer = size_t{1} << 20;
constexpr std::string_view kDesktopApp = "/Applications/Quorvel.app";

const char* kUsage =
    "qvl onboard — from this terminal into a working Quorvel, one command\n"
    "\n"
    "Run it in a project directory. It finds (or starts) the engine, registers the\n"
    "directory as a workspace, reports what agent CLIs this machine really has, and\n"
    "opens the surface. Running it again is safe: every step is a status, not a\n"
    "mutation.\n"
    "\n"
    "  --dir <path>   project directory to open (default: here)\n"
    "  --init-git     a directory without .git becomes a fresh repository\n"
    "  --no-mcp       do not touch .mcp.json\n"
    "  --no-open      do not open any window (scripts, CI)\n"
    "  --port <n>     engine port (default $QUORVEL_PORT or 7681)\n"
    "\n"
    "Make THIS machine a compute instead (it shows up in Device Console, sessions\n"
    "reach it through the outbound relay — no open ports):\n"
    "\n"
    "  qvl onboard --node <pairing code>   [--name <shown name>]\n"
    "\n"
    "Moved a machine to new hardware (a new server, a restored disk) and want it to\n"
    "keep its name and history? Do it on purpose, with a fresh code:\n"
    "\n"
    "  qvl onboard --node <pairing code> --takeover\n"
    "\n"
    "That moves the identity in ~/.quorvel/node.json here and revokes the old one.\n"
    "Copying node.json instead is NOT a move: the cloud now refuses the copy and\n"
    "says so, because two machines on one identity used to knock each other offline.\n";

struct Health {
  bool ok = false;
  std::string build;
  int64_t pid = 0;
  int64_t live_shells = 0;
  Json agents;
};

std::optional<Health> Probe(const std::string& base) {
  net::ClientRequest req;
  req.url = base + "/healthz";
  req.timeout = std::chrono::seconds(3);
  req.max_body = kMaxAnswer;
  auto resp = net::Client().Do(Context::Background(), req);
  if (!resp || resp->status != 200) return std::nullopt;
  auto doc = base::Unmarshal(resp->body);
  if (!doc || !doc->is_object() || !(*doc)["ok"].as_bool()) return std::nullopt;
  return Health{true, (*doc)["build"].as_string(), (*doc)["pid"].as_int(), (*doc)["liveShells"].as_int(),
                (*doc)["agents"]};
}

std::optional<Health> WaitAlive(const std::string& base, base::Duration wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto h = Probe(base)) return h;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
}

std::string WaitText(base::Duration d) { return base::FormatDuration(d); }

// The pid in the runner's pid file, or 0.
int64_t PidOf(const std::string& file) {
  if (file.empty()) return 0;
  auto data = base::ReadFileLimit(file, 4096);
  if (!data) return 0;
  return base::ParseInt(base::TrimSpace(*data), 10, 64).value_or(0);
}

struct Registered {
  std::string id, branch;
  bool fresh = false;
  std::string token;  // the one the runner took
};

// Registers the folder; prints its own failures.
std::optional<Registered> OpenLocal(const Options& o, const std::string& dir, bool own_runner, std::ostream& out,
                                    std::ostream& err) {
  const std::string body = base::Marshal(Json{{"path", dir}, {"initGit", o.InitGit}});
  std::vector<std::string> tokens;
  for (const Candidate& c : o.Tokens) {
    // The desktop app's token is offered only to a runner that is known to
    // be this machine's own: one onboarding started, or the one its pid
    // file names. Anything else on the port does not get it.
    if (c.Desktop && !own_runner) continue;
    tokens.push_back(c.Token);
  }
  if (tokens.empty()) tokens.emplace_back();
  int status = 0;
  std::string answer, used;
  for (const std::string& token : tokens) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = o.Base + "/workspaces/open-local";
    req.header.Set("Content-Type", "application/json");
    if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
    req.body = body;
    req.timeout = std::chrono::seconds(10);
    auto resp = net::DoKeeping(Context::Background(), net::Client(), std::move(req), kMaxAnswer);
    if (!resp) {
      err << fmt::format("workspace  the engine went away mid-conversation: {}\n", resp.error().Message());
      return std::nullopt;
    }
    status = resp->status;
    answer = std::move(resp->body);
    used = token;
    if (status != 401) break;
  }
  if (status == 200) {
    auto doc = base::Unmarshal(answer);
    if (!doc || !doc->is_object()) {
      err << fmt::format("workspace  unreadable answer: {}\n",
                         doc ? std::string("json: cannot unmarshal into an object") : doc.error().Message());
      return std::nullopt;
    }
    Registered r{(*doc)["id"].as_string(), (*doc)["branch"].as_string(), (*doc)["fresh"].as_bool(), used};
    out << fmt::format("workspace  {} {} as {} (branch {})\n", dir, r.fresh ? "registered" : "already on the shelf",
                       term::Visible(r.id), term::Visible(r.branch));
    return r;
  }
  if (status == 401) {
    err << "workspace  the engine rejected every token this machine keeps\n"
           "           (tried ~/.qx/runner-token and the desktop app's) — was the engine\n"
           "           started by hand with its own TERMINAL_TOKEN? Restart it, or point onboard at that engine.\n";
    return std::nullopt;
  }
  if (status == 409) {
    err << fmt::format("workspace  {} is not a git repository\n", dir)
        << "           make it one first, or run `qvl onboard --init-git` to start fresh here\n";
    return std::nullopt;
  }
  err << fmt::format("workspace  {} from the engine: {}\n", status, term::Visible(base::TrimSpace(answer)));
  return std::nullopt;
}

void ReportClaude(const Health& h, std::ostream& out) {
  const Json* entry = h.agents.is_object() ? h.agents.find("claude") : nullptr;
  if (entry == nullptr) {
    out << "claude     the engine has not probed for it yet — the desktop window will show it\n";
    return;
  }
  if (entry->is_object() && (*entry)["installed"].as_bool()) {
    const std::string version = (*entry)["version"].as_string();
    out << fmt::format("claude     {}, {}\n", version.empty() ? "installed" : term::Visible(version),
                       (*entry)["authenticated"].as_bool() ? "signed in: sessions here run on your subscription"
                                                           : "not signed in — run `claude` once to sign in");
    return;
  }
  out << "claude     not found on this machine — sessions will use the shell; install it to drive agents\n";
}

}  // namespace

std::optional<int> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int p = std::stoi(std::string(s));
  if (p < 1 || p > 65535) return std::nullopt;
  return p;
}

std::vector<Candidate> CandidateTokens(std::string_view home) {
  std::vector<Candidate> out;
  if (home.empty()) return out;
  auto add = [&](const std::string& path, bool desktop) {
    auto data = base::ReadFileLimit(path, 4096);
    if (!data) return;
    std::string t = base::TrimSpace(*data);
    if (!t.empty()) out.push_back({std::move(t), desktop});
  };
  add(std::string(home) + "/Library/Application Support/com.quorvel.desktop/runner-token", true);
  for (const std::string& p : homedir::Candidates(home, "runner-token")) add(p, false);
  return out;
}

Result<std::string> EnsureToken(const std::string& path) {
  if (auto data = base::ReadFileLimit(path, 4096)) {
    std::string t = base::TrimSpace(*data);
    if (!t.empty()) return t;
  }
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return Fail(r.error());
  std::string t = base::RandomHex(32);
  if (auto r = base::WriteFileAtomic(path, t + "\n", 0600); !r) return Fail(r.error());
  return t;
}

Launcher RealLaunch(int port, std::string_view home_view) {
  const std::string home(home_view);
  return [port, home]() -> Result<std::string> {
    if (base::Exists(std::string(kDesktopApp))) {
      auto r = proc::Run(Context::Background(), proc::Command{.argv = {"open", "-a", "Quorvel"}});
      if (!r) return Fail(r.error());
      if (r->exit_code != 0) return Fail(Error(fmt::format("open -a Quorvel: {}", proc::ExitText(*r))));
      return std::string("the desktop app (its sidecar brings the engine)");
    }
    auto runner = proc::LookPath("qvl-runner");
    if (!runner) return Fail(Error(std::string(kNothingInstalled)));
    const std::string qx = home + "/.qx";
    if (auto r = base::MkdirAll(qx + "/workspaces", 0755); !r) return Fail(r.error());
    auto token = EnsureToken(qx + "/runner-token");
    if (!token) return Fail(token.error());
    auto claude = proc::LookPath("claude");
    const std::string command = claude ? *claude : sys::shell::defaultShell();
    std::vector<std::string> env = proc::ChildEnv();
    env = proc::SetEnv(std::move(env), "TERMINAL_ADDR", fmt::format("127.0.0.1:{}", port));
    env = proc::SetEnv(std::move(env), "TERMINAL_TOKEN", *token);
    env = proc::SetEnv(std::move(env), "TERMINAL_COMMAND", command);
    env = proc::SetEnv(std::move(env), "WORKSPACES_DIR", qx + "/workspaces");
    env = proc::SetEnv(std::move(env), "RUNNER_PID_FILE", qx + "/runner.pid");
    env = proc::SetEnv(std::move(env), "RUNNER_LOG_FILE", qx + "/runner.log");
    auto pid = proc::StartDetached(proc::Command{.argv = {*runner}, .env = env, .new_session = true});
    if (!pid) return Fail(pid.error());
    return std::string("qvl-runner from PATH");
  };
}

int RunSteps(Options& o, std::ostream& out, std::ostream& err) {
  std::string dir = o.Dir.empty() ? "." : o.Dir;
  auto abs = base::Abs(dir);
  if (!abs) {
    err << fmt::format("onboard: {}\n", abs.error().Message());
    return 1;
  }
  dir = *abs;
  bool started = false;
  std::optional<Health> h = Probe(o.Base);
  if (!h) {
    Result<std::string> how = o.Launch ? o.Launch() : Result<std::string>(Fail(Error(std::string(kNothingInstalled))));
    if (!how) {
      if (how.error().Message() == kNothingInstalled) {
        err << "engine     not running, and nothing here can start it\n"
            << fmt::format("\nInstall first (one command):\n  {}\n", kInstallCommand);
      } else {
        err << fmt::format("engine     failed to start: {}\n", how.error().Message());
      }
      return 1;
    }
    out << fmt::format("engine     starting via {}…\n", *how);
    out.flush();
    h = WaitAlive(o.Base, o.Wait);
    if (!h) {
      err << fmt::format("engine     did not answer on {} within {} — check ~/.qx/runner.log\n", o.Base,
                         WaitText(o.Wait));
      return 1;
    }
    started = true;
  }
  // What the engine answers (its build, the workspace's name and branch, the
  // agent's version, its refusals) is shown with its control bytes visible:
  // whatever answers on the port is not trusted with the terminal.
  out << fmt::format("engine     alive at {} (build {}, pid {}, {} live shells)\n", o.Base, term::Visible(h->build),
                     h->pid, h->live_shells);
  // The tokens are read only now: a runner started above has settled its
  // token file by the time it answers, and one read before the start would
  // miss it.
  if (o.ReadTokens) o.Tokens = o.ReadTokens();
  const bool own =
      started || (h->pid > 0 && (PidOf(o.PidFile) == h->pid || PidOf(o.DesktopPidFile) == h->pid));
  auto ws = OpenLocal(o, dir, own, out, err);
  if (!ws) return 1;
  ReportClaude(*h, out);
  if (!o.NoMCP) {
    auto mcp = base::ReadFileLimit(dir + "/.mcp.json", kMaxAnswer);
    if (mcp && mcp->find("quorvel-local") != std::string::npos) {
      out << "mcp        .mcp.json already serves this clone\n";
    } else {
      out.flush();
      const int code = o.WriteMCP ? o.WriteMCP({"install", "--local", "--dir", dir}, err) : 1;
      if (code != 0) {
        out << "mcp        skipped (could not write .mcp.json — see above)\n";
      } else {
        out << "mcp        wrote .mcp.json: agents in this clone get the quorvel-local door\n";
      }
    }
  }
  if (!o.NoOpen) {
    if (o.OpenApp) {
      if (auto r = o.OpenApp(); !r) {
        out << fmt::format("surface    could not open the app: {}\n", r.error().Message());
      } else {
        out << fmt::format("surface    Quorvel is open — this folder is on the shelf as {}\n", term::Visible(ws->id));
      }
    } else {
      // The token never goes into an address that is opened or shown: a
      // URL lands in process lists, browser history and shell scrollback.
      // The surface asks for it; the file that holds it is named.
      const std::string where = o.TokenFile.empty() ? std::string("~/.qx/runner-token") : o.TokenFile;
      if (auto r = o.Open ? o.Open(o.Base + "/") : Result<>(Fail(Error("no opener"))); !r) {
        out << fmt::format("surface    open this yourself: {}/ (its token is in {})\n", o.Base, where);
      } else {
        out << fmt::format("surface    opened {} (its token is in {})\n", o.Base, where);
      }
    }
  }
  out << "\nDone. Same command, any project, any time — it only reports after the first run.\n";
  return 0;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const McpWriter& mcp) {
  flag::FlagSet fs("onboard");
  fs.SetOutput(err);
  fs.SetUsage([&err] { err << kUsage; });
  std::string* dir = fs.String("dir", ".", "project directory to open (default: here)");
  bool* init_git = fs.Bool("init-git", false, "a directory without .git becomes a fresh repository");
  bool* no_mcp = fs.Bool("no-mcp", false, "do not touch .mcp.json");
  bool* no_open = fs.Bool("no-open", false, "do not open any window (scripts, CI)");
  std::string* port = fs.String("port", "", "engine port (default $QUORVEL_PORT or 7681)");
  std::string* node = fs.String("node", "", "one-time pairing code: make THIS machine a Quorvel compute");
  std::string* name = fs.String("name", "", "device name shown in Quorvel (with --node)");
  std::string* control = fs.String("control", "", "control-plane URL (with --node; default: the paired one)");
  bool* takeover = fs.Bool("takeover", false,
                           "with --node: move the identity in ~/.quorvel/node.json to THIS machine and revoke the "
                           "old one");
  if (auto r = fs.Parse(args); !r) return 2;
  if (!node->empty()) return RunNode(NodeOptions::ForMachine(*node, *name, *control, *takeover), out, err);
  if (!fs.Args().empty()) {
    err << fmt::format("onboard: unexpected argument {}\n\n", base::Quote(fs.Args()[0])) << kUsage;
    return 2;
  }
  std::string p = *port;
  std::string source = "--port";
  if (p.empty()) {
    p = proc::Getenv("QUORVEL_PORT");
    source = "QUORVEL_PORT";
  }
  if (p.empty()) p = "7681";
  auto n = ParsePort(p);
  if (!n) {
    err << fmt::format("onboard: {} must be a port number from 1 to 65535, not {}\n", source, base::Quote(p));
    return 2;
  }
  auto home = base::UserHomeDir();
  const std::string h = home ? *home : std::string();
  Options o;
  o.Base = fmt::format("http://127.0.0.1:{}", *n);
  o.ReadTokens = [h] { return CandidateTokens(h); };
  o.Dir = *dir;
  o.InitGit = *init_git;
  o.NoMCP = *no_mcp;
  o.NoOpen = *no_open;
  o.Launch = RealLaunch(*n, h);
  o.WriteMCP = mcp;
  o.PidFile = h.empty() ? "" : h + "/.qx/runner.pid";
  o.DesktopPidFile = h.empty() ? "" : h + "/Library/Application Support/com.quorvel.desktop/runner.pid";
  o.TokenFile = "~/.qx/runner-token";
  o.Open = [](const std::string& url) -> Result<> {
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    auto r = proc::Run(Context::Background(), proc::Command{.argv = {opener, url}, .timeout = std::chrono::seconds(10)});
    if (!r) return Fail(r.error());
    if (r->exit_code != 0) return Fail(Error(fmt::format("{}: {}", opener, proc::ExitText(*r))));
    return {};
  };
  if (base::Exists(std::string(kDesktopApp))) {
    o.OpenApp = []() -> Result<> {
      auto r = proc::Run(Context::Background(), proc::Command{.argv = {"open", "-a", "Quorvel"}});
      if (!r) return Fail(r.error());
      if (r->exit_code != 0) return Fail(Error(fmt::format("open -a Quorvel: {}", proc::ExitText(*r))));
      return {};
    };
  }
  return RunSteps(o, out, err);
}

}  // namespace qvl::onboard
