// The browser feature's contract: the shapes of its answers, keyed by
// method, path and status, as the runner's clients read them.
//
//   runnerkit::Answers a = qvl::features::browser::contract::Answers();
//   a.at("GET /browser/sessions 200").shapes[0]   // {"sessions":[],"max":0,...}
#pragma once

#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::features::browser::contract {

// The empty value of each wire type, keys in their order.
[[nodiscard]] base::Json BrowserSession();
[[nodiscard]] base::Json BrowserSessions();
[[nodiscard]] base::Json BrowserSessionsInstall();
[[nodiscard]] base::Json BrowsersMissing();
[[nodiscard]] base::Json BrowserClosed();
[[nodiscard]] base::Json BrowserRead();
[[nodiscard]] base::Json BrowserCdp();
[[nodiscard]] base::Json BrowserTapeCount();
[[nodiscard]] base::Json BrowserTapeStopped();
[[nodiscard]] base::Json BrowserStepAnswer();
[[nodiscard]] base::Json BrowserInstallAnswer();
[[nodiscard]] base::Json BrowserProfile();
[[nodiscard]] base::Json BrowserProfiles();
[[nodiscard]] base::Json BrowserProfileForgotten();

// The seventeen entries of the feature's answers table.
[[nodiscard]] runnerkit::Answers Answers();

}  // namespace qvl::features::browser::contract
