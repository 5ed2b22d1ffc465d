// The "tv" runner feature: the TV remote on three routes. A client pairs a
// television by its private IPv4 address, lists the paired televisions
// with their live state, and sends one action at a time to one of them.
// The televisions' records, with the client keys they granted, are kept in
// `tvs.json` of the feature's data folder and never served: no reply
// carries a key, a pin or a MAC address.
//
//   runnerkit::Feature f = qvl::features::tv::Feature();
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <string_view>

#include "platform/runnerkit/feature.hpp"

namespace qvl::features::tv {

// The feature's name.
inline constexpr std::string_view kName = "tv";

// The feature record: `Name` "tv", `Routes` registering the three routes
// through `Host::Guard`, and the answers table.
[[nodiscard]] runnerkit::Feature Feature();

}  // namespace qvl::features::tv
