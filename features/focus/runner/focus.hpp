// The "focus" runner feature: the focus timer on six routes under /focus.
//
// Every route answers the whole timer state for the instant it used
// (`now`): the focus in progress with what it has spent, what is left of
// its plan and whether the plan is used up, the closed slots not yet
// acknowledged and the time of the last change. The state is one file,
// `focus.json` in the product home.
//
// The feature holds one store per state file for as long as it is mounted,
// so concurrent requests on the same file are ordered by that store's lock
// and none of their changes is lost.
//
//   runnerkit::Feature f = qvl::features::focus::Feature();
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::features::focus {

// The feature's name.
inline constexpr std::string_view kName = "focus";
// The most of a start body that is read.
inline constexpr size_t kStartLimit = 8192;
// The most of an ack body that is read.
inline constexpr size_t kAckLimit = 4096;

// Registers the six routes, each behind `Host::Guard`, over the state file
// `path` ("" for the default file in the product home).
[[nodiscard]] Result<> RoutesAt(net::Mux& mux, runnerkit::Host& host, std::string path);

// The feature record: `Name` "focus", `Routes` over the default file, and
// the answers table (the six routes' 200 answers, each the timer state).
[[nodiscard]] runnerkit::Feature Feature();

}  // namespace qvl::features::focus
