// The "atlas" runner feature: three read-only views of a workspace's
// working copy. The repository atlas (GET /workspaces/{id}/atlas), the
// estate it describes (GET /workspaces/{id}/estate) and its inventory of
// skills, product logic snapshot and map graph (GET
// /workspaces/{id}/inventory). The inventory answer carries a revision
// (`rev` first, the same as its `ETag`), so a polling client gets 304
// without a body while nothing changed.
//
//   opts.Ports.Set(qvl::features::atlas::kAtlasPort, qvl::features::atlas::NewHostPort());
//
// Without a port every route answers 503 with its own code. The host's
// port builds the repository atlas once per working copy and HEAD; a
// working copy git cannot read answers 409 "atlas_no_history".
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::atlas {

// The feature's name.
inline constexpr std::string_view kName = "atlas";
// The code of the 503 answer of the atlas route while it has no port.
inline constexpr std::string_view kOffCode = "atlas_unavailable";

// The working copy holds no estate file.
inline constexpr Sentinel ErrNoEstate{"this working copy holds no estate"};
// This runner does not build the repository atlas.
inline constexpr Sentinel ErrNoAtlas{"this runner does not build the atlas"};

// The atlas, estate and inventory of a working copy.
class Port {
 public:
  virtual ~Port() = default;
  // The repository atlas; ErrNoAtlas when the runner does not build it.
  [[nodiscard]] virtual Result<base::Json> Document(const std::string& folder) = 0;
  // {orgs, domains, repos}; ErrNoEstate when there is no estate file.
  [[nodiscard]] virtual Result<base::Json> Estate(const std::string& folder) = 0;
  // The inventory; fails only when `ctx` ended or the folder cannot be read.
  [[nodiscard]] virtual Result<base::Json> Inventory(const Context& ctx, const std::string& folder) = 0;
};
// The key of the port "Atlas", which only the service wiring gives.
inline constexpr featurehost::PortKey<Port> kAtlasPort{"Atlas"};

// The host's own port: the repository atlas of the working copy's HEAD, the
// estate through LoadEstate and the inventory with the default limits.
[[nodiscard]] std::shared_ptr<Port> NewHostPort();

// The estate file `src/features/products/owner/estate.json` of the working
// copy: {orgs, domains, repos} (lists, never null). ErrNoEstate when the
// file is absent; an error when it is a link, not a regular file or over
// 1 MiB, or when it is not the JSON expected.
[[nodiscard]] Result<base::Json> LoadEstate(const std::string& folder);

// Answers `value` with its revision: `ETag` and `rev` of the first 12 bytes
// of the SHA-256 of its compact encoding, 304 when `If-None-Match` holds it.
void WriteRevised(net::ResponseWriter& w, const net::Request& r, const base::Json& value);

// One route of the feature while it has no port.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record over `port`: `Name` "atlas", the three routes through
// `Host::Guard`, and an empty answers table.
[[nodiscard]] runnerkit::Feature Feature(std::shared_ptr<Port> port = nullptr);

}  // namespace qvl::features::atlas
