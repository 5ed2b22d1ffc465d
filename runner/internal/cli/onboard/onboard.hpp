// `qvl onboard`: from a terminal in a project folder to a working setup in
// one command. It finds the local runner on its loopback port or starts
// it, registers the folder as a workspace, reports Claude Code, writes the
// project's local MCP door and opens the surface. Running it again only
// reports. With `--node` it makes this machine a compute node instead
// (node.hpp).
//
//   int code = qvl::onboard::Run(args, std::cout, std::cerr, mcp_writer);
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::onboard {

// The one-line install command the not-installed messages show.
inline constexpr std::string_view kInstallCommand = "curl -fsSL https://quorvel.com/install.sh | sh";

// Writes the project's local MCP door: runs `qvl mcp` with the given words
// (install --local --dir <folder>), its standard output discarded and its
// standard error passed through; returns its exit code.
using McpWriter = std::function<int(const std::vector<std::string>& words, std::ostream& err)>;

// A runner token that may be offered, and whether it is the desktop app's
// (offered only to a runner known to be this machine's own).
struct Candidate {
  std::string Token;
  bool Desktop = false;
};

// Brings the runner up: a description, or an error. The error text
// "nothing installed that could bring the engine up" means nothing can.
using Launcher = std::function<Result<std::string>()>;

// One run's options, each replaceable.
struct Options {
  std::string Base;  // http://127.0.0.1:<port>
  std::vector<Candidate> Tokens;
  // Reads the candidate tokens afresh once the runner answers, in place of
  // Tokens: a runner that onboarding starts writes its token only as it
  // starts. Null: Tokens as given.
  std::function<std::vector<Candidate>()> ReadTokens;
  std::string Dir;
  bool InitGit = false, NoMCP = false, NoOpen = false;
  base::Duration Wait = std::chrono::seconds(30);
  Launcher Launch;                                    // null: nothing can start it
  std::function<Result<>(const std::string&)> Open;  // opens a URL
  std::function<Result<>()> OpenApp;                 // null: no desktop app
  McpWriter WriteMCP;
  // The runner's pid file: a runner whose /healthz pid matches it is this
  // machine's own, and may be offered the desktop app's token.
  std::string PidFile;
  // The pid file beside the desktop app's token, which the repository's
  // scripts/serve.sh has its runner write: a runner it names is this
  // machine's own as well.
  std::string DesktopPidFile;
  // Where the runner's own token lives, named instead of the token itself.
  std::string TokenFile;
};

// The message of a launcher that has nothing to start.
inline constexpr std::string_view kNothingInstalled = "nothing installed that could bring the engine up";

// Runs the steps of onboarding; 0 done, 1 a step failed.
int RunSteps(Options& o, std::ostream& out, std::ostream& err);

// The command: flags, then node onboarding or the steps; 0, 1 or 2.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const McpWriter& mcp);

// A decimal port from 1 to 65535, or none.
[[nodiscard]] std::optional<int> ParsePort(std::string_view s);

// The candidate tokens of `home`, in order: the desktop app's, then
// ~/.qvl/runner-token and ~/.qx/runner-token.
[[nodiscard]] std::vector<Candidate> CandidateTokens(std::string_view home);

// The token in `path` (blanks removed) or a new one of 64 lower-case hex
// digits written there with mode 0600.
[[nodiscard]] Result<std::string> EnsureToken(const std::string& path);

// The launcher for `port`: the desktop app when installed, else qvl-runner
// from PATH started detached with its six variables.
[[nodiscard]] Launcher RealLaunch(int port, std::string_view home);

}  // namespace qvl::onboard
