// What a project needs on a machine, read from `.quorvel/env.yaml` in the
// project folder: tools with version constraints, compose files, images, a
// Kubernetes context, ports, secret names, pinned versions read from the
// repository, machine roles and accepted drift.
//
//   auto m = qvl::envstate::ParseManifest(text);           // strict: unknown keys fail
//   if (!m) return m.error();                               // ".quorvel/env.yaml: ..."
//   auto resolved = qvl::envstate::Resolve(folder, *m);     // "pin" -> the pinned version
//   bool ok = qvl::envstate::Satisfies("v22.11.1", ">=22"); // true
//
// The file is outside input: its reading is bounded (kMaxManifestBytes, the
// YAML reader's node budget) and pin files are read beneath the project
// folder only, never through a link out of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::envstate {

// The manifest's path inside the project folder.
inline constexpr std::string_view kManifestPath = ".quorvel/env.yaml";
// The most of a manifest that is read.
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;
// The most of a pin file that is read.
inline constexpr size_t kMaxPinBytes = size_t{4} << 20;

struct KubeNeed {
  std::string Context{};
};

struct Role {
  std::string Summary{};
  std::vector<std::string> Machines{};
  std::map<std::string, std::string> Tools{};
  std::vector<std::string> Jobs{};
  bool LightOnly = false;
};

struct DriftException {
  std::string File{};
  std::string Tool{};
  std::string Why{};
  std::string Card{};
};

struct Manifest {
  std::map<std::string, std::string> Tools{};
  std::vector<std::string> Compose{};
  std::vector<std::string> Images{};
  std::optional<KubeNeed> Kube{};
  std::vector<int64_t> Ports{};
  std::vector<std::string> Secrets{};
  std::map<std::string, std::string> Pins{};
  std::map<std::string, Role> Roles{};
  std::vector<DriftException> DriftExceptions{};
};

// The job kinds a role may take, in their fixed order, and the heavy ones.
[[nodiscard]] const std::vector<std::string>& JobKinds();
[[nodiscard]] bool HeavyJob(std::string_view job);

// The manifest as HTTP answers carry it (JSON keys, empty fields left out).
[[nodiscard]] base::Json ToJSON(const Manifest& m);
// The manifest as the file holds it (YAML keys, empty fields left out),
// ready for the YAML writer.
[[nodiscard]] base::Json ToFileJSON(const Manifest& m);
// The file's written form: three header lines, then the manifest's YAML.
[[nodiscard]] std::string WriteManifest(const Manifest& m);

// Reads and validates the file's bytes. An empty document is the empty
// manifest. On error the manifest is empty; every message begins with
// ".quorvel/env.yaml: ".
[[nodiscard]] Result<Manifest> ParseManifest(std::string_view data);

// A constraint's operator ("" none, ">=", "<=", ">", "<", "=", "^", "~" or
// "prefix") and numbers.
struct Constraint {
  std::string op{};
  std::vector<int64_t> nums{};
};
[[nodiscard]] Result<Constraint> parseConstraint(std::string_view text);

// The numbers of a version text (pre-release, build and anything after a
// blank ignored; "x" or "*" ends the list), and whether it is a version.
[[nodiscard]] std::pair<std::vector<int64_t>, bool> versionNumbers(std::string_view text);

// Whether a tool's reported version meets the constraint.
[[nodiscard]] bool Satisfies(std::string_view version, std::string_view constraint);

// The steps of ParseManifest over tools and roles.
[[nodiscard]] Result<> checkToolWants(std::string_view where, const std::map<std::string, std::string>& tools,
                                      const std::map<std::string, std::string>& pins);
[[nodiscard]] Result<> checkRole(std::string_view name, const Role& role,
                                 const std::map<std::string, std::string>& pins);

// A copy of `m` whose "pin" and "pin+" constraints (top level and roles)
// are the versions read from the repository in `folder`.
[[nodiscard]] Result<Manifest> Resolve(std::string_view folder, const Manifest& m);
// Every pin read, tool -> version.
[[nodiscard]] Result<std::map<std::string, std::string>> PinVersions(const std::map<std::string, std::string>& pins,
                                                                     std::string_view folder);
// One pin source ("file" or "file#key") read beneath `folder`.
[[nodiscard]] Result<std::string> ReadPin(std::string_view folder, std::string_view source);

}  // namespace qvl::envstate
