// The debug adapters: JavaScript under node through js-debug (TCP), Go
// through Delve's `dlv dap` (TCP, dialling in) and Python through debugpy
// (standard streams); how each is checked, started and launched, and the install of
// js-debug from its pinned release.
//
// Adapters start from the child environment without the runner's
// credentials. Delve's binaries, and the debugger's root when the home
// folder is unknown, live in one private folder of this runner process
// (mkdtemp, 0700).
//
//   auto row = debug::AdapterFor(" Python ");
//   if (auto err = debug::Available(*row); !err) ...   // "python debug adapter is not installed: ..."
//   std::string addr = debug::ListenAddr("DAP server listening at: 127.0.0.1:4711");
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::debug {

// kTCP: the adapter prints the loopback address it listens on, and the
// runner dials it. kDialIn: the runner listens on a loopback port of its
// own for this one adapter, passes the address in place of "{client}" in
// its arguments, and takes the first connection of the runner's own user.
// kStdio: the adapter's standard input and output.
enum class Transport { kTCP, kDialIn, kStdio };

// How long a start may take, from the adapter's start to the program
// running: a Go program is built first, and a busy machine is slow to start
// anything. An adapter's own waits for the program it starts are given the
// same time, so that the start fails at one deadline, the runner's.
inline constexpr auto kLaunchWait = std::chrono::seconds(180);

// One row of the adapter table.
struct Adapter {
  std::string Lang{};
  Transport transport = Transport::kStdio;
  std::string Cmd{};
  std::vector<std::string> Args{};  // may hold "{jsdebug}" and "{client}"
  std::string Hint{};
  std::vector<std::string> Probe{};
  // Entries the adapter's environment gets beside the child environment.
  std::vector<std::string> Env{};
  // The launch arguments (program, working folder, program arguments).
  std::function<base::Json(const std::string&, const std::string&, const std::vector<std::string>&)> Launch{};
};

// The row of `lang` (blanks around it removed, any letter case), or none.
[[nodiscard]] std::optional<Adapter> AdapterFor(std::string_view lang);
// Whether the adapter can run: its program on PATH, and its probe passes.
[[nodiscard]] Result<> Available(const Adapter& a);

// The address in an adapter's "listening at" line, or "".
[[nodiscard]] std::string ListenAddr(std::string_view line);

// The private folder of this runner process (made once, 0700), removed
// with everything in it when the process exits.
[[nodiscard]] Result<std::string> PrivateTemp();
// A fresh path for the binary that Delve builds, in the private folder:
// "qvl-debug-bin-<pid>-<n>".
[[nodiscard]] Result<std::string> DlvOutput();

// The pinned js-debug release.
inline constexpr std::string_view kJSDebugVersion = "v1.140.0";
// The entry file inside an install folder.
inline constexpr std::string_view kJSDebugEntry = "js-debug/src/dapDebugServer.js";

// Where the release comes from: the folder of the release downloads and the
// archive's pinned SHA-256 (64 lowercase hex digits). Read from
// QVL_JSDEBUG_BASE_URL and QVL_JSDEBUG_SHA256; no digest is built in.
struct JSDebugSource {
  std::string base_url{};
  std::string sha256{};
};
[[nodiscard]] JSDebugSource JSDebugConfig();

// Fetches a URL's body.
using FetchFunc = std::function<Result<std::string>(const std::string& url)>;
// The install folder <home>/.qvl/tools/js-debug/<version>, installed first
// when its entry file is missing.
[[nodiscard]] Result<std::string> EnsureJSDebug(const std::string& home, std::string_view version,
                                                const JSDebugSource& src, const FetchFunc& fetch);
// An HTTP GET of at most 64 MiB within 120 s; another status than 200 is
// "download <url>: <status line>".
[[nodiscard]] Result<std::string> HttpGet(const std::string& url);
// Unpacks a gzip-compressed tar into `target`: regular files only, no
// links, and an entry whose name leaves the folder or names it fails.
[[nodiscard]] Result<> Untgz(std::string_view archive, const std::string& target);

}  // namespace qvl::debug
