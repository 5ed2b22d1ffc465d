// The workspace manager: the workspaces root and the one way from a
// request's workspace id to its folder, and from a relative path to a
// checked path inside a folder.
//
//   workspace::Manager m{.Root = "/home/me/.qvl/workspaces"};
//   auto folder = m.dir("proj-1");                 // "/home/me/.qvl/workspaces/proj-1"
//   auto bad = m.dir("../etc");                    // ErrBadInput: "workspace id must match ..."
//   auto file = workspace::checkedPath(*folder, "src/main.go");
//   auto git = workspace::checkedPath(*folder, ".GIT/config");  // "paths under .git/ are off limits"
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/base/walk_take.hpp"
#include "runner/internal/core/pathrule/pathrule.hpp"

namespace qvl::workspace {

// The kind of every refusal caused by the caller's input (a bad id, a bad
// relative path, a bad ref or address); handlers answer it with 400
// "bad_request" and the error's text as the message. It and the path and
// ref rules are pathrule's, which git's handlers share; they are named here
// too, so the workspaces' callers keep one namespace.
using pathrule::ErrBadInput;
using pathrule::kBadPathMessage;
using pathrule::kBadRefMessage;
using pathrule::kGitPathMessage;
using pathrule::kLongPathMessage;
using pathrule::kNulPathMessage;
using pathrule::checkedPath;
using pathrule::checkedRealPath;
using pathrule::hasGitSegment;
using pathrule::realInside;
using pathrule::resolveInside;
using pathrule::validRef;
using pathrule::validRelPath;

// The kind of "what the request names is not here"; handlers answer it with
// 404 and a code of the route's choosing. Two such errors are the same when
// their texts are.
inline constexpr Sentinel ErrNotFound{"not found"};

// The refusal text of a workspace id that is not valid.
inline constexpr std::string_view kBadIDMessage = "workspace id must match [A-Za-z0-9._-]+ (no path separators)";
// The folders the runner keeps for itself directly under the workspaces
// root; none of them is a workspace.
inline constexpr std::string_view kRunnerFolders[] = {".fleet-runs", ".worktrees", ".warm"};
// The refusal text of a workspace id that names one of them.
inline constexpr std::string_view kReservedIDMessage = "this name is kept for the runner's own state, not a workspace";
// The not-found text of `ensure` for a workspace that is neither here nor
// given an address.
inline constexpr std::string_view kNotOnMachineMessage = "this project is not on this machine";
// The refusal text of a clone address that would read as an option.
inline constexpr std::string_view kDashURLMessage = "gitUrl must not start with '-'";
// The committer name and address of the first commit the runner makes in a
// new workspace.
inline constexpr std::string_view kCommitterName = "Quorvel";
inline constexpr std::string_view kCommitterEmail = "runner@quorvel.invalid";


// True when `id` is a workspace id: not "." or "..", not one of
// kRunnerFolders in any case, and matching ^[A-Za-z0-9._-]+$.
[[nodiscard]] bool validID(std::string_view id);
// `text` cut down to the bytes a workspace id holds: each run of other
// bytes becomes one '-', and no '-' is left at either end ("" when nothing
// is left). Ids and folder names are made from names with it.
[[nodiscard]] std::string idSlug(std::string_view text);

struct Summary;
struct WorktreeEntry;
struct WorktreePrune;
struct WarmState;
struct WorktreeAdded;
struct RoomWorktree;

// What `ensure` brought into use.
struct Ensured {
  // The workspace id.
  std::string ID;
  // Its folder under the root (lexical).
  std::string Dir;
  // `git rev-parse --abbrev-ref HEAD` in it.
  std::string Branch;
  // The workspace was made by this call (cloned or initialised).
  bool Fresh = false;
};

// True when `err` is the not-found error of `ensure`.
[[nodiscard]] bool IsNotOnMachine(const Error& err);

// The workspace manager.
struct Manager {
  // The workspaces root folder.
  std::string Root;

  // The root joined with `id`; an id that is not valid is refused with
  // ErrBadInput and `kBadIDMessage` (`kReservedIDMessage` for one of the
  // runner's own folders). Does not look at the disk.
  [[nodiscard]] Result<std::string> dir(std::string_view id) const;

  // Finds, clones or initialises the workspace `id`. An existing folder with
  // a `.git` entry is used as it is (the address and ref are not compared);
  // one without is the error "%s exists but is not a git worktree". With no
  // address: the not-found error unless `create`, which makes a repository
  // with one empty commit "workspace". Otherwise `git clone -- <url>` into
  // the folder, then `git checkout <ref>` when a ref is given; a failed
  // initialisation or checkout removes the folder again.
  [[nodiscard]] Result<Ensured> ensure(const Context& ctx, std::string_view id, std::string_view git_url,
                                       std::string_view ref, bool create) const;

  // The worktrees of the repository at `repo`, in git's order, with their
  // owner, activity, change count and merge state.
  [[nodiscard]] Result<std::vector<WorktreeEntry>> Worktrees(const Context& ctx, const std::string& repo) const;
  // Removes the worktree at `path` (found also by its real path): never the
  // main one; a dirty one only with `force` (ErrDirtyWorktree). Hands back
  // the entry it found.
  [[nodiscard]] Result<WorktreeEntry> RemoveWorktree(const Context& ctx, const std::string& repo,
                                                     const std::string& path, bool force) const;
  // Prunes git's stale worktree records and removes merged, clean
  // worktrees; the automatic form (no `paths`) leaves alone what is owned,
  // used in the last 24 hours or holds ignored files. A dry run changes
  // nothing.
  [[nodiscard]] Result<WorktreePrune> PruneWorktrees(const Context& ctx, const std::string& repo, bool dry_run,
                                                     const std::vector<std::string>& paths) const;

  // Adds a worktree of `repo` on `branch` (made from `ref` when new) at
  // `path` (absolute; a folder beside the repository when empty), refusing
  // a path inside the repository, one deep inside the workspaces root and a
  // folder that is not empty. A folder directly inside the root becomes a
  // workspace of its own. With `warm`, the warm-up runs in the background.
  [[nodiscard]] Result<WorktreeAdded> AddWorktree(const Context& ctx, const std::string& repo, std::string_view branch,
                                                  std::string_view path, std::string_view ref, bool warm) const;
  // Copies the ignored dependency folders of `repo` into `tree`, recording
  // the progress; never fails (the outcome is in the state file).
  void WarmWorktree(const Context& ctx, const std::string& repo, const std::string& tree) const;
  // The recorded warm-up of `tree`; "cold" when none.
  [[nodiscard]] WarmState WarmStateOf(const std::string& tree) const;
  // The clone step of the warm-up (cloneTreeCoW unless replaced).
  std::function<Result<>(const Context&, const std::string&, const std::string&)> Clone = nullptr;

  // The room worktree of `participant` in `topic` for the workspace `id`:
  // reused when its folder exists, else added on the room branch (made from
  // HEAD when the repository does not have it yet).
  [[nodiscard]] Result<RoomWorktree> EnsureRoomWorktree(const Context& ctx, std::string_view id,
                                                        std::string_view topic, std::string_view participant) const;
  // Removes that worktree (the branch stays); one with uncommitted files
  // only with `force` (ErrBadInput). A worktree that is not there is
  // released at once.
  [[nodiscard]] Result<> ReleaseRoomWorktree(const Context& ctx, std::string_view id, std::string_view topic,
                                             std::string_view participant, bool force) const;
  // Removes the clean room worktrees of `id` whose folder was not modified
  // for `age`; the number removed.
  [[nodiscard]] Result<int> SweepRoomWorktrees(const Context& ctx, std::string_view id, base::Duration age) const;
  // `SweepRoomWorktrees` over every workspace of `List`; the sum.
  [[nodiscard]] Result<int> SweepAllRoomWorktrees(const Context& ctx, base::Duration age) const;
  // Root/.worktrees/<id>/room/<topic>/<participant>, the names made safe.
  [[nodiscard]] std::string roomWorktreePath(std::string_view id, std::string_view topic,
                                             std::string_view participant) const;

  // The lane port of the linked worktree `folder`: the stored one, else
  // the first free port above the repository's base that no other worktree
  // holds, stored for it. 0 for an empty name, a folder that is not a
  // linked worktree, or when no candidate is free.
  [[nodiscard]] int LanePort(std::string_view folder) const;
  // The stored lane port of `folder`; 0 when none. Never assigns.
  [[nodiscard]] int lanePortOf(std::string_view folder) const;
  // Forgets the lane port of `folder`, when it has one.
  void forgetLanePort(std::string_view folder) const;

  // Every git workspace under the root, by name: folders (links followed)
  // that hold a `.git` entry and whose branch git can read. A missing root
  // gives an empty list; any other failure to read the root is returned.
  [[nodiscard]] Result<std::vector<Summary>> List(const Context& ctx) const;
};

// One workspace as `List` describes it.
struct Summary {
  // The entry's name under the root.
  std::string ID;
  // The project's display name; left empty by `List` in this build.
  std::string Name;
  // `git rev-parse --abbrev-ref HEAD` ("HEAD" when detached).
  std::string Branch;
  // The working copy has changes.
  bool Dirty = false;
  // The URL of the remote `origin`, empty when there is none.
  std::string Upstream;
  // The real folder, links resolved.
  std::string Path;
  // The person's group; `List` leaves it empty.
  std::string Group;
};

// `folder` with symbolic links resolved; `folder` unchanged when resolving
// fails.
[[nodiscard]] std::string physicalDir(std::string_view folder);


}  // namespace qvl::workspace

namespace qvl::workspace {

// The kind of a path that is never served: the runner's own state or a
// credential; handlers answer it with 403 "forbidden" and its text.
inline constexpr Sentinel ErrForbiddenPlace{"forbidden place"};
// The refusal texts of `servedPlace`.
inline constexpr std::string_view kStatePlaceMessage = "this path holds the runner's own state and is not served";
inline constexpr std::string_view kSecretPlaceMessage = "this path holds credentials and is not served";
inline constexpr std::string_view kStartupPlaceMessage =
    "start-up files of the shell and of git are not written by a request from another machine";

// What a request does with a path.
struct PlaceUse {
  bool write = false;
  // The use reaches everything under the path too (a folder removed or
  // moved): a refused place inside it refuses the whole.
  bool tree = false;
  // The request came through the relay.
  bool relayed = false;
};

// Whether the file at `real` (absolute, links resolved) may be served to a
// request on the workspace whose real folder is `folder`. Refused
// (ErrForbiddenPlace) are the product's state folders in the home folder
// (`~/.quorvel`, `~/.qvl`, `~/.qx`, the desktop token folder, ...) and the
// runner's own folders under the workspaces root `root`, unless the
// workspace itself lies inside one; the well-known credential places of the
// home folder (`~/.ssh`, `~/.gnupg`, `~/.aws`, `~/.netrc`, the agent
// programs' login files, ...), unless a local request's workspace lies
// inside one; and, for a relayed write, the start-up files of the shell and
// of git in the home folder. Names are compared without regard to case.
[[nodiscard]] Result<> servedPlace(std::string_view root, std::string_view folder, std::string_view real,
                                   PlaceUse use);

// How much of an entry of a workspace's tree `servedPlace` lets a walk of
// the whole tree take.
using Served = base::Take;
using ServedParts = base::TakeOf;

// For a walk of the whole tree of the workspace whose real folder is
// `folder`: what of each entry (by its path relative to the folder) may be
// served, as `servedPlace` judges each file. Empty when the tree holds no
// refused place, so a walk asks nothing. The folder itself is for the
// caller to check with `servedPlace`.
[[nodiscard]] ServedParts servedParts(std::string_view root, std::string_view folder, PlaceUse use);

// Removes the temporaries that a killed file write left in the working
// trees under `root` (see base::RemoveStaleTempsBeneath): each folder
// directly under the root, links to local folders included, is walked with
// its own budget of `max_entries`, leaving `.git` and the runner's own
// folders alone. The home workspace (a folder holding the home folder) is
// not swept: other programs keep files there. Returns how many files went.
int sweepWorkspaceTemps(std::string_view root, int64_t older_than_seconds, size_t max_entries);

}  // namespace qvl::workspace
