// The "qornet" runner feature: the network feed. It lets the machine's own
// tools read what reaches the person's account from outside — feedback notes
// left on the person's products and the events of connected projects — by
// passing each request to the control plane with the machine's credential
// and handing the answer back unchanged. It keeps nothing itself.
//
//   GET   /feedback/notes/{id}        -> GET   /api/admin/notes/{id}
//   PATCH /feedback/notes/{id}        -> PATCH /api/admin/notes/{id} (body, at most 256 KiB)
//   GET   /connect/projects           -> GET   /api/admin/notes/projects
//   GET   /connect/events/{project}   -> GET   /api/admin/notes/projects/{project}/events?limit=N
//
//   runnerkit::Feature f = qvl::features::qornet::Feature();
//   if (auto r = f.Routes(mux, host); !r) return r;
//
// Every route is behind the host's guard and answers as `CloudPass` does:
// 409 "device_not_linked" on a machine without a device token, 502
// "cloud_failed" when the control plane cannot be reached, otherwise the
// control plane's own status and body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/runnerkit/feature.hpp"

namespace qvl::features::qornet {

// The feature's name.
inline constexpr std::string_view kName = "qornet";
// The most of a PATCH body that is read and sent on: 256 KiB.
inline constexpr size_t kMaxNoteBody = 256 * 1024;
// The events limit used when the query gives none within 1..200.
inline constexpr int kDefaultEventsLimit = 50;

// The events limit for the query value `limit`: its decimal value when it
// is within 1..200, else 50.
[[nodiscard]] int EventsLimit(std::string_view raw);

// The feature record: `Name` "qornet", its four routes, no answers table.
[[nodiscard]] runnerkit::Feature Feature();

}  // namespace qvl::features::qornet
