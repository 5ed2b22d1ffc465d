// The runner's from-github port: the forge hub over the forge code. For a
// workspace it resolves the forge context of the folder's repository and
// makes one Actions call; for the accounts it works on the runner's forge
// account store and token vault; browser sign-in is the forge code's device
// flow; the accounts view carries the state of the control plane's
// GitHub token lender when the runner has one; and approvals are raised in
// the runner's effects approvals book.
//
//   opts.Ports.Set(kGitHubPort, qvl::features::from_github::NewGitHubPort(accounts, lender));
#pragma once

#include <memory>
#include <string_view>

#include "features/from-github/runner/from_github.hpp"

namespace qvl::forge {
class AccountStore;
class DeviceFlow;
}  // namespace qvl::forge
namespace qvl::ghlend {
class Lender;
}
namespace qvl::effects {
class Book;
}

namespace qvl::features::from_github {

// Whether the GitHub door lets `method` `path` through: GET /user, GET
// /user/memberships/orgs?..., POST /user/repos and POST /orgs/NAME/repos.
[[nodiscard]] bool githubSendAllowed(std::string_view method, std::string_view path);

// The port over `accounts` (null: no account store, so no account
// operations and no sign-in; the workspace operations and the machine's
// repositories then use the tokens git or the GitHub command line hold),
// `lender` (null: no `cloud` in the accounts view) and the runner's
// approvals `book` (null: no approval can be had, so no repository is made).
[[nodiscard]] std::shared_ptr<Port> NewGitHubPort(std::shared_ptr<forge::AccountStore> accounts,
                                                  std::shared_ptr<ghlend::Lender> lender = nullptr,
                                                  std::shared_ptr<effects::Book> book = nullptr);
// The same over a given device flow (tests replace its clock).
[[nodiscard]] std::shared_ptr<Port> NewGitHubPortOver(std::shared_ptr<forge::AccountStore> accounts,
                                                      std::shared_ptr<forge::DeviceFlow> flow,
                                                      std::shared_ptr<ghlend::Lender> lender = nullptr,
                                                      std::shared_ptr<effects::Book> book = nullptr);

}  // namespace qvl::features::from_github
