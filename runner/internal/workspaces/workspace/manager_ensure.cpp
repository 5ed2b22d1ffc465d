// `ensure` of the workspace manager: find, clone or initialise a workspace.
#include "platform/base/files.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::workspace {

using namespace std::chrono_literals;

Result<Ensured> Manager::ensure(const Context& ctx, std::string_view id, std::string_view git_url,
                                std::string_view ref, bool create) const {
  auto folder = dir(id);
  if (!folder) return Fail(folder.error());
  if (!ref.empty()) {
    if (auto r = validRef(ref); !r) return Fail(r.error());
  }
  if (auto info = base::Stat(*folder); info && info->is_dir) {
    if (!base::Exists(base::Join(*folder, ".git"))) return Failf("{} exists but is not a git worktree", *folder);
    auto branch = gitrun::gitText(ctx, *folder, 30s, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!branch) return Fail(branch.error());
    return Ensured{.ID = std::string(id), .Dir = *folder, .Branch = *branch, .Fresh = false};
  }
  if (git_url.empty()) {
    if (!create) return Fail(Error(std::string(kNotOnMachineMessage), ErrNotFound));
    if (auto r = base::MkdirAll(*folder, 0755); !r) return Fail(r.error());
    const auto undo = [&](const Error& e) {
      (void)base::RemoveAll(*folder);
      return Fail(e);
    };
    if (auto r = gitrun::gitText(ctx, *folder, 30s, {"init"}); !r) return undo(r.error());
    if (auto r = gitrun::gitText(ctx, *folder, 30s,
                                 {"-c", "user.name=" + std::string(kCommitterName), "-c",
                                  "user.email=" + std::string(kCommitterEmail), "commit", "--allow-empty", "-m",
                                  "workspace"});
        !r) {
      return undo(r.error());
    }
    auto branch = gitrun::gitText(ctx, *folder, 30s, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!branch) return undo(branch.error());
    return Ensured{.ID = std::string(id), .Dir = *folder, .Branch = *branch, .Fresh = true};
  }
  if (git_url.front() == '-') return Fail(Error(std::string(kDashURLMessage), ErrBadInput));
  if (auto r = base::MkdirAll(Root, 0755); !r) return Fail(r.error());
  if (auto r = gitrun::gitText(ctx, Root, 300s, {"clone", "--", std::string(git_url), *folder}); !r) {
    return Fail(r.error());
  }
  // The clone made the folder: a failure after it takes the folder back, or
  // the next try would find it and read it as the workspace (a clone of a
  // repository without a commit yet would stay empty however the remote grows).
  const auto undo = [&](const Error& e) {
    (void)base::RemoveAll(*folder);
    return Fail(e);
  };
  if (!ref.empty()) {
    if (auto r = gitrun::gitText(ctx, *folder, 30s, {"checkout", std::string(ref)}); !r) return undo(r.error());
  }
  auto branch = gitrun::gitText(ctx, *folder, 30s, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return undo(branch.error());
  return Ensured{.ID = std::string(id), .Dir = *folder, .Branch = *branch, .Fresh = true};
}

}  // namespace qvl::workspace
