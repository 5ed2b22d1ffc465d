/*
 * Loads a repository's manifest and answers questions about its roles. LoadManifest runs read,
 * parse and resolve in that order and stops at the first failure, so a caller gets either a
 * resolved manifest or one error. The other functions work purely on a manifest already in memory.
 */
#include "runner/internal/service/envstate/roles.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::envstate {

Result<Manifest> LoadManifest(const std::string& root) {
  auto data = base::ReadFileLimit(base::Join(root, kManifestPath), kMaxManifestBytes);
  if (!data) return Fail(data.error());
  auto m = ParseManifest(*data);
  if (!m) return Fail(m.error());
  return Resolve(root, *m);
}

bool Empty(const Manifest& m) {
  return m.Tools.empty() && m.Compose.empty() && m.Images.empty() && !m.Kube && m.Ports.empty() &&
         m.Secrets.empty();
}

std::vector<std::string> RoleNames(const Manifest& m) {
  std::vector<std::string> names;
  for (const auto& [name, role] : m.Roles) names.push_back(name);
  return names;  // a std::map walks its keys in byte order
}

Result<Manifest> RoleManifest(const Manifest& m, std::string_view name) {
  auto it = m.Roles.find(std::string(name));
  if (it == m.Roles.end()) {
    if (m.Roles.empty()) return Fail(Error(fmt::format("{} declares no roles", kManifestPath)));
    return Fail(Error(fmt::format("no role {} in {} (roles: {})", base::Quote(name), kManifestPath,
                                  base::Join(RoleNames(m), ", "))));
  }
  // Ports, images, secrets and the rest stay at their defaults, so a role without tools yields a
  // manifest that Empty reports as true.
  Manifest out;
  out.Tools = it->second.Tools;
  return out;
}

bool Admits(const Role& r, std::string_view job) {
  // This test comes first so that listing a heavy job cannot override LightOnly.
  if (r.LightOnly && HeavyJob(job)) return false;
  return std::find(r.Jobs.begin(), r.Jobs.end(), job) != r.Jobs.end();
}

}  // namespace qvl::envstate
