// The repositories a forge token sees, for the clone picker: the forge's
// list of the signed-in user's repositories, paged by its Link header (ten
// pages at most, then `truncated`), in the runner's compact form, and
// filtered by a typed text.
//
//   auto list = qvl::forge::listRepos(ctx, githubAPI(), "github", token);
//   auto shown = qvl::forge::reposMatching(list->repos, "tool");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::forge {

// One repository as clients see it.
struct githubRepo {
  std::string fullName;
  std::string owner;
  std::string name;
  bool isPrivate = false;
  std::string cloneUrl;
  std::string sshUrl;
  std::string defaultBranch;
  // The last push as the forge wrote it, else the last update; may be empty.
  std::string pushedAt;
  std::string description;
};
// The JSON form (`pushedAt` and `description` left out when empty).
[[nodiscard]] base::Json ToJSON(const githubRepo& r);

// A forge's repository record as it sent it.
[[nodiscard]] githubRepo repoOf(const base::Json& forge_record);

struct RepoListing {
  std::vector<githubRepo> repos;
  // A next page was still there after the tenth.
  bool truncated = false;
};
// The repositories of the token's user on the forge at `api` of `kind`.
// ErrTokenRejected for a refused token; any page's failure ends the listing.
[[nodiscard]] Result<RepoListing> listRepos(const Context& ctx, std::string_view api, std::string_view kind,
                                            std::string_view token);
// One page into `out`; the reply's Link header.
[[nodiscard]] Result<std::string> fetchRepoPage(const Context& ctx, std::string_view kind, std::string_view page_url,
                                                std::string_view token, std::vector<githubRepo>& out);
// The records whose full name holds `filter` (trimmed, any case).
[[nodiscard]] std::vector<githubRepo> reposMatching(const std::vector<githubRepo>& list, std::string_view filter);

}  // namespace qvl::forge
