/*
 * Settles on one engine socket path by trying settings first and then known locations, stopping at
 * the first match. The decision takes its environment, home and file checks as arguments, and
 * SocketPath supplies the real ones.
 */
#include "runner/internal/service/docker/socket.hpp"

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::docker {

std::string socketPathFrom(const std::function<std::string(std::string_view)>& env, const std::string& home,
                           const std::function<bool(const std::string&)>& exists) {
  // Trimming comes before the empty test, so a variable holding only spaces counts as unset.
  if (std::string own = base::TrimSpace(env("QUORVEL_DOCKER_SOCKET")); !own.empty()) return own;
  if (std::string host = base::TrimSpace(env("DOCKER_HOST")); !host.empty()) {
    // A TCP engine is not one this runner speaks to.
    if (base::HasPrefix(host, "unix://")) return host.substr(7);
    // Returning here keeps a non-unix DOCKER_HOST from falling through to a local socket.
    return "";
  }
  std::vector<std::string> candidates = {"/var/run/docker.sock"};
  // An unknown home adds no candidates, leaving just the system path.
  if (!home.empty()) {
    for (const char* rel : {".docker/run/docker.sock", ".colima/default/docker.sock", ".rd/docker.sock"}) {
      candidates.push_back(base::Join(home, rel));
    }
  }
  for (const auto& c : candidates) {
    if (exists(c)) return c;
  }
  return "";
}

std::string SocketPath() {
  auto home = base::UserHomeDir();
  return socketPathFrom([](std::string_view name) { return proc::Getenv(std::string(name)); },
                        home ? *home : std::string(), [](const std::string& p) { return base::Exists(p); });
}

}  // namespace qvl::docker
