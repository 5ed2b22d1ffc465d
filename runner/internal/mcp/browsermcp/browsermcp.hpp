// `qvl browser mcp`: gives an agent the Playwright MCP server (the published
// package, started through npx) as an MCP server of its own, set up so that
// no browser window pops up over the person's work. With QUORVEL_CDP naming
// the DevTools endpoint of the browser Quorvel keeps, the server drives that
// browser; without it the browser runs headless. The three standard streams
// go straight through, so the agent speaks MCP to the server itself; this
// command only chooses the arguments and the environment and passes the
// exit code back.
//
//   int code = browsermcp::Run({"mcp", "--headed"}, std::cin, std::cout, std::cerr);
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::browsermcp {

// The package run when QUORVEL_PLAYWRIGHT_MCP names none.
inline constexpr std::string_view kPackage = "@playwright/mcp@0.0.84";

// The command's usage text.
extern const std::string_view kUsage;

// Looks up one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The environment variable the server reads its DevTools endpoint from
// when no argument names one. The endpoint carries its door's secret, so
// it is handed over there: every local user can read a process's
// arguments, only its own user its environment.
inline constexpr std::string_view kCDPVariable = "PLAYWRIGHT_MCP_CDP_ENDPOINT";

// The program, its arguments and what its environment gets besides ours
// ("NAME=value", each replacing a variable of that name).
struct Plan {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// The words after `browser`, with the command's standard streams. When the
// streams are the process's own, the server gets the descriptors
// themselves; otherwise its input is what `in` holds and its output is
// copied to `out` and `err` when it ends.
[[nodiscard]] int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// The server's arguments for the person's `extra` ones, which come last,
// and the endpoint of QUORVEL_CDP in its environment.
[[nodiscard]] Plan plan(const EnvLookup& env, const std::vector<std::string>& extra);

// `vars` with a download cache of the package runner's own under
// ~/.quorvel/cache/npm, unless one is set already or there is no home (a
// relative HOME counts as none).
[[nodiscard]] std::vector<std::string> withOwnCache(std::vector<std::string> vars, const EnvLookup& env);

}  // namespace qvl::browsermcp
