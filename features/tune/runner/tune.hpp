// The "tune" runner feature: learning from the owner's chats. The owner
// turns learning on per project, gives verdicts and corrections on the
// assistant's answers, and follows the dataset and the tuning jobs; the
// files live in the runner's data folder "tune" (store.hpp).
//
// A dataset build turns the consented chats into examples (learn.hpp); a
// job labels what has no label with a teacher on this machine and hands
// the rows to a trainer, in the background task "tune.job".
//
//   runnerkit::Feature f = qvl::features::tune::New(port);   // port may be null
//   if (auto r = f.Routes(mux, host); !r) return r;
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "platform/base/time.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/homeports.hpp"

namespace qvl::features::tune {

// The feature's name.
inline constexpr std::string_view kName = "tune";
// The code of the 503 answer of the routes that need chats, without them.
inline constexpr std::string_view kOffCode = "tune_unavailable";

// One route of the feature: its pattern and its methods (space-separated).
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The stored chats and the secret masker, as the feature host gives them.
using Port = featurehost::TunePort;

// The feature over `port` (null: the runner keeps no chats); `now` is the
// clock (the system's when null); `dir` the data folder (the host's
// "tune" when empty).
[[nodiscard]] runnerkit::Feature New(std::shared_ptr<Port> port, std::function<base::Time()> now = nullptr,
                                     std::string dir = "");

// The feature as the runner's table makes it.
[[nodiscard]] runnerkit::Feature Feature();

}  // namespace qvl::features::tune
