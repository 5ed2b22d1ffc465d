// Which kind of forge serves a host, and where its API lives. "github"
// covers the public GitHub host and GitHub Enterprise Server (the host name
// decides, with no request); "forgejo" covers Forgejo and Gitea, found by
// probing the host's API (remembered per host for a day). Any other host is
// refused with an error that names the forges that work.
//
//   auto f = qvl::forge::forgeFor(ctx, "codeberg.org");
//   if (!f) return answer501(f.error());          // Is(err, ErrForgeUnknown)
//   call(f->api + "/repos/owner/repo");
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace qvl::forge {

// The kind of every refusal of an unsupported host.
inline constexpr Sentinel ErrForgeUnknown{"pull requests here work with GitHub and Forgejo"};

// The public GitHub host and its REST API base.
inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr std::string_view kGitHubAPI = "https://api.github.com";

// A forge's kind and API base.
struct Forge {
  std::string api;
  // "github" or "forgejo".
  std::string kind;
};

// The GitHub half of the decision, without any network use.
[[nodiscard]] Result<std::string> githubAPIFor(std::string_view host);
// The forge of a host.
[[nodiscard]] Result<Forge> forgeFor(const Context& ctx, std::string_view host);
// Whether an API base answers like Forgejo or Gitea (two requests at most, 6 s).
[[nodiscard]] bool probeForgejo(const Context& ctx, std::string_view api);
// Whether the site's home page sets Gitea's cookie.
[[nodiscard]] bool giteaCookieAt(const Context& ctx, std::string_view api);
// Replaces the probe `forgeFor` uses (none: the real one).
void setForgejoProbe(std::function<bool(const Context&, std::string_view api)> probe);
// The title and draft flag to show for a pull request of a forge kind:
// Forgejo marks drafts with a "WIP:" title prefix.
[[nodiscard]] std::pair<std::string, bool> readDraft(std::string_view kind, std::string_view title, bool draft);

}  // namespace qvl::forge
