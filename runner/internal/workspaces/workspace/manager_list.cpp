// `List` of the workspace manager: the git workspaces under the root.
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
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
  // The root's own links are resolved once; an entry that is no link is
  // then its real path already.
  const std::string real_root = gitrepo::realPath(Root);
  for (const auto& e : *entries) {
    const std::string path = base::Join(Root, e.name);
    auto own = base::Lstat(path);
    if (!own) continue;
    std::string real = base::Join(real_root, e.name);
    if (own->is_symlink) {
      auto info = base::Stat(path);  // a link to a folder counts
      if (!info || !info->is_dir) continue;
      real = gitrepo::realPath(path);
    } else if (!own->is_dir) {
      continue;
    }
    if (!base::Lstat(base::Join(real, ".git"))) continue;
    // Through the repository's status cache, which every status reader
    // shares: a listing repeated while nothing moved costs no git at all,
    // and concurrent listings share one computation per repository.
    auto status = gitrepo::cachedBrief(ctx, real);
    if (!status || status->Head.empty()) continue;  // not a repository, or nothing committed yet
    Summary s;
    s.ID = e.name;
    s.Branch = status->Detached ? "HEAD" : status->Branch;
    s.Dirty = status->Dirty;
    s.Upstream = status->Upstream == "local" ? "" : status->Upstream;
    s.Path = real;
    list.push_back(std::move(s));
  }
  return list;
}

}  // namespace qvl::workspace
