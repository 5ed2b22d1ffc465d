// The runner's from-github port: browser sign-in over the forge code's
// device flow and the runner's forge account store.
//
//   opts.Ports.Set(kGitHubPort, qvl::features::from_github::NewGitHubPort(accounts));
#pragma once

#include <memory>

#include "features/from-github/runner/from_github.hpp"

namespace qvl::forge {
class AccountStore;
class DeviceFlow;
}  // namespace qvl::forge

namespace qvl::features::from_github {

// The port over `accounts` (null: no account store, so no sign-in).
[[nodiscard]] std::shared_ptr<Port> NewGitHubPort(std::shared_ptr<forge::AccountStore> accounts);
// The same over a given device flow (tests replace its clock).
[[nodiscard]] std::shared_ptr<Port> NewGitHubPortOver(std::shared_ptr<forge::DeviceFlow> flow);

}  // namespace qvl::features::from_github
