// `List` of the workspace manager: the git workspaces under the root.
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrepo/status.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::workspace {

Result<std::vector<Summary>> Manager::List(const Context& ctx) const {
  std::vector<Summary> list;
  auto entries = base::ReadDir(Root);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist)) return list;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    const std::string path = base::Join(Root, e.name);
    auto info = base::Stat(path);  // follows links: a link to a folder counts
    if (!info || !info->is_dir) continue;
    if (!base::Exists(base::Join(path, ".git"))) continue;
    // Through the repository's status cache, which every status reader
    // shares: a listing repeated while nothing moved costs no git at all,
    // and concurrent listings share one computation per repository.
    auto status = gitrepo::cachedStatus(ctx, path);
    if (!status || status->Head.empty()) continue;  // not a repository, or nothing committed yet
    Summary s;
    s.ID = e.name;
    s.Branch = status->Detached ? "HEAD" : status->Branch;
    s.Dirty = !status->Changes.empty() || !status->Conflicts.empty();
    s.Upstream = status->Upstream == "local" ? "" : status->Upstream;
    auto real = base::EvalSymlinks(path);
    s.Path = real ? *real : path;
    list.push_back(std::move(s));
  }
  return list;
}

}  // namespace qvl::workspace
