// The standup summary of a working copy: its own task manager,
// scripts/standup.ts, run by node with --json in the workspace's folder
// (90 s at most, and never past the request that asked), its JSON handed
// on unchanged and kept a minute per folder.
//
//   GET /workspaces/{id}/standup[?fresh=1]
#pragma once

#include <string>
#include <string_view>

#include "platform/runnerkit/feature.hpp"

namespace qvl::features::from_github {

// The handler of the standup route over the feature's host.
void serveStandup(runnerkit::Host& host, net::ResponseWriter& w, net::Request& r);
// The last line of `text` that is not blank, trimmed; empty when none.
[[nodiscard]] std::string lastMeaningfulLine(std::string_view text);

}  // namespace qvl::features::from_github
