// Who a commit the runner makes is by. Commits carry a sensible identity
// even where git was never configured (the git name and e-mail of the forge
// account that fits the repository's remote), and commits agents make say
// which agent made them ("Claude (opus)").
//
//   qvl::gitrun::setGitIdentityResolver(qvl::gitops::identityResolverFor(accounts));
//   auto [name, email] = qvl::gitops::agentAuthorOf("claude", "claude-opus-4");
//   auto hash = qvl::gitops::commitAll(ctx, dir, "Fix the cart", {}, false, name, email);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::gitops {

// The mail domain of agent authors.
inline constexpr std::string_view kAgentMailDomain = "agents.quorvel.invalid";

// An author given by a client.
struct commitAuthor {
  std::string Name;
  std::string Email;
  // Either part blank after trimming: no author at all.
  [[nodiscard]] bool empty() const;
  // Plain: no "<", ">", CR or LF, neither blank, an "@" in the e-mail, a
  // name that does not start with "-".
  [[nodiscard]] bool valid() const;
};

// The identity a commit would get, and where it comes from.
struct GitIdentity {
  std::string Name;
  std::string Email;
  // "repo", "profile", "machine" or "none".
  std::string Source;
  // The forge account's login when the source is "profile"; left out when empty.
  std::string Account;
};
[[nodiscard]] base::Json ToJSON(const GitIdentity& id);

// The forge account that fits a repository's remote, as far as identity
// goes. The forge account store answers it; none when no account fits.
struct ForgeIdentity {
  std::string login;
  std::string gitName;
  std::string gitEmail;
};
using AccountLookup = std::function<std::optional<ForgeIdentity>(const Context& ctx, std::string_view folder)>;

// The git runner's identity resolver over the account lookup: the
// account's git name (else its login) and git e-mail; none without an e-mail.
[[nodiscard]] gitrun::IdentityResolver identityResolverFor(AccountLookup accounts);

// The identity in this order: the repository's own user.email, the fitting
// forge account, git's configuration, none. `accounts` may be empty.
[[nodiscard]] GitIdentity effectiveIdentity(const Context& ctx, std::string_view folder,
                                            const AccountLookup& accounts);

// `git config [scope] --get key`; "" when unset or on failure.
[[nodiscard]] std::string gitConfigValue(const Context& ctx, std::string_view folder, std::string_view scope,
                                         std::string_view key);

// An agent as commit author: its display name with the model family, and
// its slug at the agent mail domain.
[[nodiscard]] std::pair<std::string, std::string> agentAuthorOf(std::string_view driver, std::string_view model);
[[nodiscard]] std::string agentDisplayName(std::string_view driver);
[[nodiscard]] std::string agentSlug(std::string_view driver);
[[nodiscard]] std::string shortModelName(std::string_view model);

// Stages `paths` (all changes when none, nothing for an amend without
// paths) and commits; the new commit's short hash. An invalid author is bad
// input and never reaches git.
[[nodiscard]] Result<std::string> commitAll(const Context& ctx, std::string_view folder, std::string_view message,
                                            const std::vector<std::string>& paths, bool amend,
                                            std::string_view author_name, std::string_view author_email);

}  // namespace qvl::gitops
