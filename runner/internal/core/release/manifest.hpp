// Release manifests: the small JSON document a release host publishes for
// each version, naming the artifact file and its SHA-256 sum per platform.
//
//   auto m = qvl::release::Fetch(ctx, nullptr, "https://releases.example/node", "0.3.7");
//   if (!m) return qvl::Fail(m.error());          // release: ... answered 404
//   auto [art, ok] = m->For("darwin", "arm64");
//   if (ok) download(base + "/" + art.file, art.sha256);
//
// `Fetch` refuses names and versions that could walk out of the release
// folder, and `For` only yields artifacts whose file name is a plain name
// and whose sum is 64 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::net {
class Client;
}  // namespace qvl::net

namespace qvl::release {

// Where node builds are published unless QUORVEL_NODE_BASE_URL says.
inline constexpr std::string_view kDefaultNodeBase = "https://downloads.quorvel.dev/node";

// The most of a manifest that Fetch reads: 1 MiB.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

// One downloadable file of a release.
struct Artifact {
  std::string file;    // JSON "file": a plain file name beside the manifest
  std::string sha256;  // JSON "sha256": 64 lower-case hexadecimal digits
  int64_t size = 0;    // JSON "size": bytes
};

// A release manifest.
struct Manifest {
  std::string channel;    // JSON "channel"
  std::string version;    // JSON "version"
  std::string published;  // JSON "published"
  // JSON "artifacts": platform key ("darwin-arm64") to artifact.
  std::map<std::string, Artifact> artifacts;

  // The artifact for `os` and `arch` (key os + "-" + arch) and true when it
  // exists and is valid; otherwise an empty artifact and false.
  [[nodiscard]] std::pair<Artifact, bool> For(std::string_view os, std::string_view arch) const;
};

// True when `name` is 1 to 64 ASCII letters, digits, '.', '-' or '_' and is
// neither "." nor "..": the rule for manifest names and versions.
[[nodiscard]] bool ValidName(std::string_view name);

// True when `a` has a plain file name (1 to 128 characters, no '/', '\',
// '?' or '#', no leading '.', no "..") and a well-formed sum.
[[nodiscard]] bool ValidArtifact(const Artifact& a);

// The manifest from JSON; unknown keys are ignored, keys match without
// regard to ASCII case.
[[nodiscard]] Result<Manifest> FromJSON(const base::Json& j);
[[nodiscard]] base::Json ToJSON(const Manifest& m);

// GETs base (without its trailing "/") + "/" + name + ".json" through
// `client` (null: a shared default client) and checks it. Errors:
//   release: "x/y" is not a manifest name
//   release: <url> answered 404
//   release: <url> is not a manifest: <decoder error>
//   release: manifest without a usable version
//   release: manifest lists no artifacts
// Transport failures are returned unchanged.
[[nodiscard]] Result<Manifest> Fetch(const Context& ctx, const net::Client* client, std::string_view base,
                                     std::string_view name);

}  // namespace qvl::release
