// What restarts the runner when it leaves: the service supervisor of a node.
//
// The self-update door asks it to decide how a new build starts (a restart
// by the supervisor, or an exec in place).
//
//   auto env = [](std::string_view k) { const char* v = std::getenv(std::string(k).c_str()); return v ? std::string(v) : ""; };
//   std::string sup = node::nodeSupervisor(env, home, node::fileExists);  // "a LaunchAgent (com.quorvel.node)"
//   bool restarts = node::nodeSupervisorRestarts(env, sup);
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qvl::node {

// Reads one environment variable; "" when unset.
using EnvLookup = std::function<std::string(std::string_view key)>;
// Whether a path exists and is not a folder.
using FileTest = std::function<bool(const std::string& path)>;

// True when `path` exists and is not a folder.
[[nodiscard]] bool fileExists(const std::string& path);

// The description of what restarts the runner, "" when nothing is known to:
// `QUORVEL_NODE_SUPERVISOR` trimmed ("none" in any case: ""; other text:
// itself); else a `XPC_SERVICE_NAME` naming com.quorvel.node ("a LaunchAgent
// (<name>)"); else the file `Library/LaunchAgents/com.quorvel.node.plist` in
// `home` ("a LaunchAgent (com.quorvel.node)"); else "".
[[nodiscard]] std::string nodeSupervisor(const EnvLookup& env, const std::string& home, const FileTest& exists);

// Whether the supervisor restarts the runner: `description` is not empty and
// `QUORVEL_NODE_SUPERVISOR` trimmed is not "none" in any case.
[[nodiscard]] bool nodeSupervisorRestarts(const EnvLookup& env, std::string_view description);

}  // namespace qvl::node
