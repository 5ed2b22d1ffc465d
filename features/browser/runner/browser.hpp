// The "browser" runner feature: the HTTP face of the runner's browser
// session pool and its named profiles.
//
// Every route is a thin handler: it checks that the runner has a pool
// (else 503 "browsers_unavailable"), decodes its body, makes one call of
// the pool or the profile store and turns the pool's error values into
// statuses. POST /browser/sessions/{id}/step drives a session with one
// step in the shape of the QA flows.
//
//   auto pool = std::make_shared<browserpool::Pool>(...);
//   runnerkit::Feature f = qvl::features::browser::New(pool);   // null: every route answers 503
//   if (auto r = f.Routes(mux, host); !r) return r;
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/browserpool/browserpool.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::browser {

// The feature's name.
inline constexpr std::string_view kName = "browser";

// The key of the port "Browser": the runner's one pool, which the
// service wiring gives.
inline constexpr featurehost::PortKey<browserpool::Pool> kBrowserPort{"Browser"};

// One route pattern of the feature with its methods (space-separated), and
// the code and message of the 503 every route answers while the runner has
// no pool.
using Route = runnerkit::OffRoute;

// The feature's fourteen patterns in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature over `pool` (may be null: the runner has no pool).
[[nodiscard]] runnerkit::Feature New(std::shared_ptr<browserpool::Pool> pool);

// A flow step's target and the selector it becomes: role and name give
// role=R[name="N"], a name or a text alone text="T", else the CSS.
[[nodiscard]] std::string SelectorOf(std::string_view role, std::string_view name, std::string_view text,
                                     std::string_view css);

}  // namespace qvl::features::browser
