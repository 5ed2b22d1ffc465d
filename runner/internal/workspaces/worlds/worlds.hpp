// Task worlds: one branch of one repository given a git worktree of its
// own, host ports of its own, a `docker compose` stack of its own and an
// install of its dependencies, so that several tasks of one project run side
// by side on one machine without sharing a checkout, a port or a database.
//
//   auto m = worlds::NewManager(homedir::ProductHome(home));   // ~/.quorvel
//   auto w = m->Create(ctx, "/src/shop", "feature/login");      // state "up", "down" or "failed"
//   if (!w) return w.error();                                   // "git worktree add: ..."
//   auto vars = m->EnvFor(w->Path + "/web");                     // QUORVEL_WORLD, ports, ...
//   auto warning = m->Delete(ctx, w->ID);
//
// Every world the runner made is one record of the list file
// `<root>/worlds.json`; its worktree is `<root>/worlds/<id>`. A request's id
// is only ever looked up in that list, and every path comes from the stored
// record, never from the id. A branch is checked as a branch name before git
// sees it, and never where git could read it as an option.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/workspaces/worlds/recipe.hpp"

namespace qvl::worlds {

// No world of that id is stored; wrapped with the id ("no such world: x").
inline constexpr Sentinel ErrNoSuchWorld{"no such world"};
// A request named a repository or a branch that cannot be used.
inline constexpr Sentinel ErrBadInput{"bad input"};

// The variables every child in a world gets besides the recipe's.
inline constexpr std::string_view kWorldVar = "QUORVEL_WORLD";
inline constexpr std::string_view kWorldBranchVar = "QUORVEL_WORLD_BRANCH";

// The longest an install may run.
inline constexpr base::Duration kInstallLimit = std::chrono::minutes(30);

// One task world, as stored and as served.
struct World {
  std::string ID;
  // The repository folder as the caller gave it.
  std::string Repo;
  std::string Branch;
  // The world's worktree, `<root>/worlds/<id>`.
  std::string Path;
  // The compose project: "qvl-" and the id.
  std::string Project;
  // Service name to host port.
  std::map<std::string, int64_t> Ports;
  // "creating", "up", "down", "asleep" or "failed".
  std::string State;
  // The error text of the step that set "failed".
  std::string Reason;
  // The compose file's name in the worktree, "" without one.
  std::string Compose;
  // "running", "skipped", "done", "failed", or "" before the first plan.
  std::string Install;
  std::string InstallTool;
  std::string InstallReason;
  // When the record was first saved (UTC); zero before that.
  base::Time Created;
};
[[nodiscard]] base::Json ToJSON(const World& w);
[[nodiscard]] Result<> FromJSON(const base::Json& v, World& w);

// Parses the list file's text: a JSON array of world records.
[[nodiscard]] Result<std::vector<World>> ParseWorldList(std::string_view text);

// The slug of a text: ASCII letters and digits, lower-cased, every run of
// anything else one dash, no dash at either end.
[[nodiscard]] std::string slug(std::string_view s);

// A fresh record for `repo` and `branch`: its id (the same for the same
// repository and branch), project and empty ports. Nothing on disk.
[[nodiscard]] World New(std::string_view repo, std::string_view branch);

// Checks what a request names: `repo` an absolute path to a folder, `branch`
// a valid branch name (ErrBadInput otherwise).
[[nodiscard]] Result<> CheckRequest(const std::string& repo, const std::string& branch);

// The worktree step of a new world under `root`: `<root>/worlds/<id>` on the
// branch (made from the repository's current commit when it does not exist
// yet), with the repository's small local files (.env, .env.*, *.local)
// carried over.
[[nodiscard]] Result<World> Create(std::string_view repo, std::string_view branch, const std::string& root);

// Removes a world's worktree: `git worktree remove --force`, else the folder.
[[nodiscard]] Result<> Remove(const World& w);

// The list file and its lock.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // Every record, in file order; a missing file is an empty list.
  [[nodiscard]] Result<std::vector<World>> List() const;
  // The record of `id` (ErrNoSuchWorld wrapped with the id).
  [[nodiscard]] Result<World> Get(std::string_view id) const;
  // Replaces the record of the same id or appends it; a zero `Created` is
  // set to now.
  [[nodiscard]] Result<> Put(World w);
  // Changes the record of `id` in place and gives it back.
  [[nodiscard]] Result<World> Update(std::string_view id, const std::function<void(World&)>& change);
  // Drops the record of `id` (an unknown id is no error here).
  [[nodiscard]] Result<> Delete(std::string_view id);

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  [[nodiscard]] Result<std::vector<World>> read() const;
  [[nodiscard]] Result<> write(const std::vector<World>& list) const;

  std::string path_;
  mutable std::mutex mu_;
};

// The worlds service as the runner's server sees it.
class Worlds {
 public:
  virtual ~Worlds() = default;
  // Makes the world of `repo` and `branch`. A world whose recipe, ports,
  // override or stack failed is an answer in state "failed", not an error.
  [[nodiscard]] virtual Result<World> Create(const Context& ctx, std::string_view repo, std::string_view branch) = 0;
  // Deletes a world: its containers and volumes, its worktree and its
  // record; the warning names what could not be removed.
  [[nodiscard]] virtual Result<std::string> Delete(const Context& ctx, std::string_view id) = 0;
  // The variables of the world whose worktree holds `folder`; none when
  // the folder lies in no world.
  [[nodiscard]] virtual std::optional<std::map<std::string, std::string>> EnvFor(std::string_view folder) = 0;
  [[nodiscard]] virtual Result<World> Get(std::string_view id) = 0;
  [[nodiscard]] virtual Result<std::vector<World>> List() = 0;
  // Runs the world's install again in the background.
  [[nodiscard]] virtual Result<World> Reinstall(const Context& ctx, std::string_view id) = 0;
  // Drops the stack's volumes, brings it up again and runs the reset
  // commands; ErrNoStack without a compose file.
  [[nodiscard]] virtual Result<World> Reset(const Context& ctx, std::string_view id) = 0;
  // Stops the world's containers (volumes kept).
  [[nodiscard]] virtual Result<World> Sleep(const Context& ctx, std::string_view id) = 0;
  // Brings the world's stack up.
  [[nodiscard]] virtual Result<World> Up(const Context& ctx, std::string_view id) = 0;
};

// The one worlds service of the runner, rooted at the product home.
class Manager : public Worlds {
 public:
  explicit Manager(std::string root);
  // Cancels the running installs and waits for them.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  [[nodiscard]] Result<World> Create(const Context& ctx, std::string_view repo, std::string_view branch) override;
  [[nodiscard]] Result<std::string> Delete(const Context& ctx, std::string_view id) override;
  [[nodiscard]] std::optional<std::map<std::string, std::string>> EnvFor(std::string_view folder) override;
  [[nodiscard]] Result<World> Get(std::string_view id) override;
  [[nodiscard]] Result<std::vector<World>> List() override;
  [[nodiscard]] Result<World> Reinstall(const Context& ctx, std::string_view id) override;
  [[nodiscard]] Result<World> Reset(const Context& ctx, std::string_view id) override;
  [[nodiscard]] Result<World> Sleep(const Context& ctx, std::string_view id) override;
  [[nodiscard]] Result<World> Up(const Context& ctx, std::string_view id) override;

  // The host ports for the recipe's services: free now and held by no
  // stored world.
  [[nodiscard]] Result<std::map<std::string, int64_t>> allocate(const Recipe& recipe);

  // The product home.
  const std::string Root;
  // The list file.
  Store store;
  // The compose stack; tests replace its Runner.
  Stack stack;
  // Runs an install plan; tests may replace it.
  std::function<Result<>(const Context&, const std::string&, const InstallPlan&,
                         const std::map<std::string, std::string>&)>
      install = worlds::Install;

 private:
  // Saves a state change of a loaded record without losing install fields
  // that the install task wrote meanwhile.
  [[nodiscard]] Result<World> saveState(const World& w);
  // Marks `w` failed with `err`'s text and saves that; gives `err` back.
  Error saveFailed(World& w, Error err);
  // Saves `w` in `state` without a reason.
  [[nodiscard]] Result<World> saveSettled(World& w, std::string state);
  void startInstall(const InstallPlan& plan, const World& w, const Recipe& recipe);
  void stopInstall(std::string_view id);

  // One running install of a world: its number (so that an older task
  // never takes a newer one's entry out) and its cancel function.
  struct Running {
    uint64_t seq = 0;
    std::function<void()> cancel;
  };
  std::mutex mu_;
  std::map<std::string, Running, std::less<>> installs_;
  uint64_t installSeq_ = 0;
  safego::Group tasks_;
};

// A manager whose list file is `<root>/worlds.json`; nothing read yet.
[[nodiscard]] std::shared_ptr<Manager> NewManager(std::string root);

}  // namespace qvl::worlds
