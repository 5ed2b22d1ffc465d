// What the command line does with an environment manifest: read it from a
// repository, tell whether it asks for anything, and cut out one role.
//
//   auto m = qvl::envstate::LoadManifest(root);
//   auto role = qvl::envstate::RoleManifest(*m, "ci");   // only that role's tools
//   bool ok = qvl::envstate::Admits(m->Roles.at("ci"), "build");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "runner/internal/service/envstate/manifest.hpp"

namespace qvl::envstate {

// Reads .quorvel/env.yaml in `root` (a read error unchanged), parses it and
// resolves its pinned constraints.
[[nodiscard]] Result<Manifest> LoadManifest(const std::string& root);

// True when the manifest asks for no tools, compose files, images, kube
// context, ports or secrets (pins, roles and drift exceptions do not count).
[[nodiscard]] bool Empty(const Manifest& m);

// The role names, sorted.
[[nodiscard]] std::vector<std::string> RoleNames(const Manifest& m);

// A manifest holding only the tools of role `name`; an unknown role, or a
// manifest without roles, is an error.
[[nodiscard]] Result<Manifest> RoleManifest(const Manifest& m, std::string_view name);

// Whether the role takes `job`: never a heavy job for a light-only role,
// otherwise exactly the jobs it lists.
[[nodiscard]] bool Admits(const Role& r, std::string_view job);

}  // namespace qvl::envstate
