// The tune feature's contract: the shapes of its answers, keyed by method,
// path and status, as the runner's clients read them.
//
//   runnerkit::Answers a = qvl::features::tune::contract::Answers();
//   a.at("GET /tune 200").shapes[0]   // {"available":false,"consent":{...},...}
#pragma once

#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::features::tune::contract {

// The empty value of each wire type, keys in their order.
[[nodiscard]] base::Json TuneSummary();
[[nodiscard]] base::Json TuneConsent();
[[nodiscard]] base::Json TuneStatusFeedback();
[[nodiscard]] base::Json TuneStatus();
[[nodiscard]] base::Json TuneFeedback();
[[nodiscard]] base::Json TuneFeedbackList();
[[nodiscard]] base::Json TuneBuild();

// The six entries of the feature's answers table.
[[nodiscard]] runnerkit::Answers Answers();

}  // namespace qvl::features::tune::contract
