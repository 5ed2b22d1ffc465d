// Night worktrees: one git worktree per seed, on a "night/" branch beside
// the owner's repository; the guard that decides whether the work in one
// may leave the machine; the push, only ever to the configured remote and
// never to GitHub; and the shift's budget.
//
//   qvl::nightshift::GitWorktrees wt{.Repo = repo};
//   auto path = wt.Open(ctx, "night/2026-01-02/fix-login");
//   auto check = qvl::nightshift::CheckWorktree(ctx, *path, qvl::nightshift::VerifyWorktree);
//   if (check && check->green) (void)wt.Push(ctx, *path, "night/2026-01-02/fix-login");
//   (void)wt.Close(ctx, *path);
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::nightshift {

// What Push reports when the worktree holds nothing new to push.
inline constexpr Sentinel ErrNothingToPush{"night shift: nothing to push"};

// The night shift's commits are made as this name.
inline constexpr std::string_view kCommitName = "QOR night shift";

// How the run uses worktrees.
class Worktrees {
 public:
  virtual ~Worktrees() = default;
  // Removes a worktree that holds no work, with its branch; keeps any other.
  virtual Result<> Close(const Context& ctx, const std::string& path) = 0;
  // Makes or reuses the worktree of a night branch; its path.
  virtual Result<std::string> Open(const Context& ctx, const std::string& branch) = 0;
  // Commits everything in the worktree as the night shift and pushes the
  // branch to the remote.
  virtual Result<> Push(const Context& ctx, const std::string& path, const std::string& branch) = 0;
};

// Worktrees over the git command line.
struct GitWorktrees final : Worktrees {
  std::string Repo{};
  // The branch new night branches start from; "" is "main".
  std::string Base{};
  // The only remote night branches go to; "" is "forgejo".
  std::string Remote{};
  // Where worktrees are made; "" is .quorvel/night inside Repo.
  std::string Root{};
  // The e-mail address of the night shift's commits (a setting).
  std::string CommitEmail{};

  GitWorktrees() = default;
  GitWorktrees(std::string repo) : Repo(std::move(repo)) {}  // NOLINT(google-explicit-constructor)

  Result<> Close(const Context& ctx, const std::string& path) override;
  Result<std::string> Open(const Context& ctx, const std::string& branch) override;
  Result<> Push(const Context& ctx, const std::string& path, const std::string& branch) override;
};

// Whether a path is one the night shift must never touch: core, src/core,
// .forgejo, infra and .quorvel/decisions with what is under them, any
// "migrations" folder, key files and environment files.
[[nodiscard]] bool Forbidden(std::string path);

// The project's checks over a worktree.
using VerifyFunc = std::function<Result<>(const Context& ctx, const std::string& path)>;

struct CheckResult {
  bool green = false;
  std::vector<std::string> reds{};
  std::vector<std::string> touched{};
};

// The guard over one worktree: deletions and guarded paths are red; with
// none of those, `verify` (when given) must pass.
[[nodiscard]] Result<CheckResult> CheckWorktree(const Context& ctx, const std::string& path, const VerifyFunc& verify);

// The project's own checks in a worktree: `go test ./...` with a go.mod,
// `pnpm test --if-present` with a package.json, and `qvl verify --diff`
// when the qvl on the PATH has that word. Run with the children's stripped
// environment.
[[nodiscard]] Result<> VerifyWorktree(const Context& ctx, const std::string& path);

// The limits of one shift; 0 or less is no limit.
struct Budget {
  int Rounds = 0;
  int Seeds = 0;
  base::Duration Wall{0};
  base::Duration CPUPerWorker{0};

  struct Verdict {
    bool ok = true;
    std::string reason{};
  };
  // Whether another seed may start: the first spent limit names itself.
  [[nodiscard]] Verdict Left(int rounds, int seeds, base::Duration elapsed) const;
};

}  // namespace qvl::nightshift
