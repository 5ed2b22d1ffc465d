// `List` of the workspace manager: the git workspaces under the root.
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::workspace {

namespace {

using namespace std::chrono_literals;

// Runs one git command in `dir` with the runner's secrets stripped from its
// environment; the standard output whatever the exit status, or nothing
// when git could not run or (with `need_ok`) failed.
std::optional<std::string> git(const Context& ctx, const std::string& dir, std::vector<std::string> args,
                               bool need_ok) {
  args.insert(args.begin(), "git");
  // The orchestrator's token is the runner's own as well; runnerenv does
  // not list it yet.
  auto env = proc::UnsetEnv(proc::ChildEnv(), "ORCHESTRATOR_TOKEN");
  proc::Command cmd{.argv = std::move(args), .dir = dir, .env = std::move(env), .timeout = 30s};
  auto out = proc::Run(ctx, cmd);
  if (!out) return std::nullopt;
  if (need_ok && (out->exit_code != 0 || out->timed_out || out->canceled)) return std::nullopt;
  return out->out;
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
