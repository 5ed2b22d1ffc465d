/*
 * Works out, from the environment and one file under the home folder, what would start the runner
 * again after it exits. The sources are tried in a fixed order and the first that answers wins;
 * the resulting text is then passed back in to get a yes or no.
 */
#include "runner/internal/service/node/supervisor.hpp"

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::node {

namespace {

constexpr std::string_view kLaunchAgentLabel = "com.quorvel.node";
constexpr std::string_view kLaunchAgentPlist = "com.quorvel.node.plist";

bool saysNone(const EnvLookup& env) { return base::EqualFold(base::TrimSpace(env("QUORVEL_NODE_SUPERVISOR")), "none"); }

}  // namespace

bool fileExists(const std::string& path) {
  auto info = base::Stat(path);
  return info && !info->is_dir;
}

std::string nodeSupervisor(const EnvLookup& env, const std::string& home, const FileTest& exists) {
  if (std::string v = base::TrimSpace(env("QUORVEL_NODE_SUPERVISOR")); !v.empty()) {
    if (base::EqualFold(v, "none")) return "";
    return v;
  }
  if (std::string xpc = base::TrimSpace(env("XPC_SERVICE_NAME")); base::Contains(xpc, kLaunchAgentLabel)) {
    return fmt::format("a LaunchAgent ({})", xpc);
  }
  if (!home.empty() && exists(base::Join(home, "Library/LaunchAgents", kLaunchAgentPlist))) {
    return fmt::format("a LaunchAgent ({})", kLaunchAgentLabel);
  }
  return "";
}

bool nodeSupervisorRestarts(const EnvLookup& env, std::string_view description) {
  // The variable is checked again here, so "none" wins even over a non-empty description that the
  // caller got some other way.
  return !description.empty() && !saysNone(env);
}

}  // namespace qvl::node
