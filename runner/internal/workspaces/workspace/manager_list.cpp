// `List` of the workspace manager: the git workspaces under the root.
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::workspace {

namespace {

using namespace std::chrono_literals;

// Runs one git command in `dir` through the git runner; the standard
// output whatever the exit status, or nothing when git could not run or
// (with `need_ok`) failed.
std::optional<std::string> git(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                               bool need_ok) {
  gitrun::Exec e = gitrun::gitExecEnv(ctx, dir, 30s, {}, args);
  if (e.exit_code < 0 && !e.ok()) return std::nullopt;  // did not run, or was ended
  if (need_ok && !e.ok()) return std::nullopt;
  return std::move(e.out);
}

}  // namespace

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
    auto branch = git(ctx, path, {"rev-parse", "--abbrev-ref", "HEAD"}, true);
    if (!branch) continue;
    const std::string status = git(ctx, path, {"status", "--porcelain"}, false).value_or("");
    const std::string upstream = git(ctx, path, {"remote", "get-url", "origin"}, false).value_or("");
    Summary s;
    s.ID = e.name;
    s.Branch = base::TrimSpace(*branch);
    s.Dirty = !base::TrimSpace(status).empty();
    s.Upstream = base::TrimSpace(upstream);
    auto real = base::EvalSymlinks(path);
    s.Path = real ? *real : path;
    list.push_back(std::move(s));
  }
  return list;
}

}  // namespace qvl::workspace
