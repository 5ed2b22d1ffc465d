// qvl-runner: the runner daemon. Modes, in order: the version flag; then the
// service frame named "runner"; then serving the local runner on loopback.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chassis/chassis.hpp"
#include "platform/base/context.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/workspace/server.hpp"

namespace qvl {
namespace {

namespace fs = base;

// The browser origins of the desktop app; the control plane's web app
// origins are a deployment setting with no built-in value.
const std::vector<std::string> kDefaultOrigins = {"http://localhost:5199", "http://127.0.0.1:5199"};

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& item : base::Split(text, ",")) {
    std::string v = base::TrimSpace(item);
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

std::string homeOrEmpty() {
  auto home = fs::UserHomeDir();
  return home ? *home : std::string();
}

// The shared token file `runner-token` under the second home root; "" when
// there is no home folder.
std::string sharedTokenPath() {
  std::string home = homeOrEmpty();
  if (home.empty()) return "";
  return homedir::Dir(home, "runner-token");
}

std::string sharedToken(const std::string& path) {
  if (path.empty()) return "";
  auto data = fs::ReadFileLimit(path, 4096);
  if (!data) return "";
  return base::TrimSpace(*data);
}

// Writes the token file (0600, its folder 0700 when it has to be made);
// failures are ignored: the token still holds for this process.
void rememberSharedToken(const std::string& path, const std::string& token) {
  if (path.empty() || token.empty()) return;
  if (!fs::MkdirAll(fs::Dir(path), 0700)) return;
  (void)fs::WriteFileAtomic(path, token, 0600);
}

// The token of the API: TERMINAL_TOKEN when it holds anything but blanks,
// else the shared token file, else a new random token remembered there.
std::string terminalAuth(const chassis::Service& svc) {
  const char* given = std::getenv("TERMINAL_TOKEN");
  if (given != nullptr && !base::TrimSpace(given).empty()) return given;
  svc.LogLine("auth: no TERMINAL_TOKEN given; a token is in force and authentication is on");
  const std::string path = sharedTokenPath();
  if (std::string shared = sharedToken(path); !shared.empty()) return shared;
  std::string token = base::RandomHex(32);
  rememberSharedToken(path, token);
  return token;
}

// The runner's API grants shells and file access: it only ever listens on
// the machine's own loopback address.
Result<> requireLoopback(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Failf("TERMINAL_ADDR must be host:port, not {}", base::Quote(addr));
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (base::EqualFold(host, "localhost") || host == "::1" || host.starts_with("127.")) return Ok();
  return Failf("TERMINAL_ADDR must use a loopback address, not {}", base::Quote(addr));
}

std::string agentBin(std::string_view env, std::string_view name) {
  const char* v = std::getenv(std::string(env).c_str());
  if (v != nullptr && !base::TrimSpace(v).empty()) return base::TrimSpace(v);
  auto found = proc::LookPath(std::string(name));
  return found ? *found : std::string(name);
}

Result<> serveTerminal(const Context& root, chassis::Service& svc) {
  const std::string addr = svc.Env("TERMINAL_ADDR", "127.0.0.1:7681");
  if (auto r = requireLoopback(addr); !r) return r;
  auto listener = net::Listen(addr);
  if (!listener) return Fail(listener.error());

  const std::string token = terminalAuth(svc);
  const std::string origins_text = svc.Env("RUNNER_ALLOWED_ORIGINS", base::Join(kDefaultOrigins, ","));
  const std::vector<std::string> origins = splitCSV(origins_text);

  net::Mux mux;

  std::string root_dir = svc.Env("WORKSPACES_DIR", "");
  if (root_dir.empty()) {
    auto home = fs::UserHomeDir();
    if (!home) svc.Fatal(Wrap(home.error(), "WORKSPACES_DIR unset and no home directory"));
    root_dir = homedir::Dir(*home, "workspaces");
  }
  int64_t slots = svc.EnvInt("FLEET_SLOTS", 3);
  if (slots < 1) slots = 3;
  workspace::Manager manager{.Root = root_dir};

  workspace::AgentBinaries bins{
      .Claude = agentBin("CLAUDE_BIN", "claude"),
      .Codex = agentBin("CODEX_BIN", "codex"),
      .GoogleAI = agentBin("ANTIGRAVITY_BIN", "antigravity"),
      .Gemini = agentBin("GEMINI_BIN", "gemini"),
      .Grok = agentBin("GROK_BIN", "grok"),
      .Cursor = agentBin("CURSOR_BIN", "cursor-agent"),
      .CursorEditor = agentBin("CURSOR_EDITOR_BIN", "cursor"),
  };

  auto server = workspace::NewServer(manager, token, bins, nullptr,
                                     {workspace::WithAllowedOrigins(origins), workspace::WithStopSignal(root)});
  if (auto r = server->Register(mux); !r) {
    server->Close();
    return Fail(Wrap(r.error(), "register routes"));
  }

  svc.Logf(
      "terminal mode; agents=(claude:{} codex:{} google:{} gemini:{} grok:{}) + workspaces + fleet({} slots) at "
      "http://{} (auth={}, workdir={}, workspaces={})",
      bins.Claude, bins.Codex, bins.GoogleAI, bins.Gemini, bins.Grok, slots, addr, !token.empty(),
      base::Quote(svc.Env("WORKSPACE_DIR", "")), base::Quote(root_dir));

  auto served = svc.RunListener(root, std::move(*listener), mux.AsHandler());
  // Clean-ups, last registered first: the server, then the listener (which
  // RunListener already closed with the HTTP server).
  server->Close();
  return served;
}

bool isVersionFlag(std::string_view a) { return a == "--version" || a == "-version" || a == "version"; }

int runnerMain(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && isVersionFlag(args[0])) {
    std::printf("qvl-runner %.*s\n", static_cast<int>(base::Version().size()), base::Version().data());
    return 0;
  }
  if (!args.empty() && args[0] == "ptyd") {
    std::fprintf(stderr, "qvl-runner ptyd: the shell holder is not built yet\n");
    return 1;
  }
  if (const char* askpass = std::getenv("QUORVEL_ASKPASS"); askpass != nullptr && std::string_view(askpass) == "1") {
    std::fprintf(stderr, "qvl-runner: the git askpass answerer is not built yet\n");
    return 1;
  }

  chassis::Service svc = chassis::New("runner");
  Context root = SignalContext({SIGINT, SIGTERM});

  if (!args.empty()) {
    for (std::string_view mode : {"node", "connect", "selftest", "lanes", "import"}) {
      if (args[0] == mode) svc.Fatal(Errorf("qvl-runner {}: this mode is not built yet", mode));
    }
  }
  auto served = serveTerminal(root, svc);
  if (!served) svc.Fatal(served.error());
  return 0;
}

}  // namespace
}  // namespace qvl

int main(int argc, char** argv) { return qvl::runnerMain(argc, argv); }
