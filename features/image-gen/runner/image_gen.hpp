// The "image-gen" runner feature: local image generation.
//
// With the image port (the accelerator, the journal and the runner's
// lifetime) the feature builds the three local providers, the picture
// store in the folder "assets" of its data folder "image-gen", and one
// service for the runner's life, closed when that lifetime ends; its routes
// are those of routes.hpp. Without the port every route answers 503 with
// the code "image_gen_off", so clients see a clear refusal rather than a 404.
//
//   runnerkit::Feature f = qvl::features::image_gen::Feature(port);
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/homeports.hpp"

namespace qvl::features::image_gen {

// The feature's name.
inline constexpr std::string_view kName = "image-gen";
// The code of the 503 answer while the feature is off.
inline constexpr std::string_view kOffCode = "image_gen_off";

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while the feature is off.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record over `port` (null: off): `Name` "image-gen", its
// routes, and the contract's answers table.
[[nodiscard]] runnerkit::Feature Feature(std::shared_ptr<featurehost::ImageGenPort> port);

}  // namespace qvl::features::image_gen
