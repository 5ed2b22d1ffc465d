// The "body" runner feature: the robot body on a serial port, through its
// link. GET /body answers the link's state; POST and DELETE /body/lease
// take and give back the lease; POST /body/act sends one command and
// answers the spine's reply.
//
//   auto svc = link::Service::Start(ctx, {.Find = link::FindSerial, .Open = link::OpenSerial});
//   runnerkit::Feature f = qvl::features::body::New(svc);   // null: every route answers 503
#pragma once

#include <memory>
#include <string_view>

#include "features/body/link/link.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::features::body {

// The feature's name.
inline constexpr std::string_view kName = "body";

// The feature over `svc`; without one every route answers 503
// "body_unavailable".
[[nodiscard]] runnerkit::Feature New(std::shared_ptr<link::Service> svc);

// The service on this machine's serial ports, started under `ctx`, and the
// feature over it.
[[nodiscard]] runnerkit::Feature Serial(const Context& ctx);

}  // namespace qvl::features::body
