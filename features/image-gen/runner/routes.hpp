// The web face of the image service: status, weights download, jobs, a
// job's event stream, and the stored pictures with their cards. Every
// failure answers the nested error record {"error": {"code", "message"}}.
//
//   if (auto r = Mount(mux, host, service); !r) return r;   // seven patterns behind host.Guard
#pragma once

#include <memory>

#include "features/image-gen/runner/service.hpp"
#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::features::image_gen {

// The most read of a prepare body and of a submit body.
inline constexpr size_t kPrepareBodyLimit = 4096;
inline constexpr size_t kSubmitBodyLimit = 65536;

// Registers the feature's seven path patterns on `mux`, each through
// `host.Guard`, over `service` (and its store).
[[nodiscard]] Result<> Mount(net::Mux& mux, runnerkit::Host& host, std::shared_ptr<Service> service);

}  // namespace qvl::features::image_gen
