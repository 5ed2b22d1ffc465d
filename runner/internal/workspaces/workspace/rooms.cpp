// The room worktrees of the workspace manager: ensure, release and sweep.
#include "runner/internal/workspaces/workspace/rooms.hpp"

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "runner/internal/workspaces/workspace/worktree.hpp"

namespace qvl::workspace {

namespace {

using namespace std::chrono_literals;

// Layout under `Root`: `.worktrees/<id>/room/<topic>/<participant>`. The sweep walks the same two
// levels below the room folder, so a change to the layout has to reach both `roomWorktreePath` and
// `SweepRoomWorktrees`.
constexpr std::string_view kWorktreesFolder = ".worktrees";

bool plainChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The length of the UTF-8 sequence that starts with `lead`; 1 for a byte
// that cannot start one, so a broken text still counts byte by byte.
size_t seqLen(unsigned char lead) {
  // The order matters: bytes from 0xF5 up fail this test, reach the next line and get 1 there.
  // Continuation bytes and the leads 0xC0 and 0xC1 fall through to the last return.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Looks at the entry itself, so a symbolic link to a folder is not one here.
bool isDir(const std::string& path) {
  auto info = base::Lstat(path);
  return info && info->is_dir;
}

}  // namespace

constexpr auto kRoomWorktreeFields =
    base::JsonFields(base::Key("path", &RoomWorktree::Path), base::Key("branch", &RoomWorktree::Branch),
                     base::Key("fresh", &RoomWorktree::Fresh));
base::Json ToJSON(const RoomWorktree& w) { return base::EncodeFields(w, kRoomWorktreeFields); }

std::string safeSegment(std::string_view text) {
  if (text.empty()) return "unnamed";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plainChar(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t n = seqLen(c);
    // A sequence cut short or with a byte that does not continue it counts
    // its lead byte alone.
    if (n > 1) {
      // For the two bytes 0xC3 and "(", n starts at 2 and fits, but "(" is no continuation byte,
      // so n drops to 1. The "(" is then read on its own, and the result is "--".
      if (i + n > text.size()) n = 1;
      for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
          n = 1;
          break;
        }
      }
    }
    out.push_back('-');
    i += n;
  }
  return out;
}

std::string roomBranch(std::string_view topic, std::string_view participant) {
  return std::string(kRoomBranchPrefix) + safeSegment(topic) + "/" + safeSegment(participant);
}

// `id` goes in as it stands, unlike the two names, so callers pass it through `dir` first.
std::string Manager::roomWorktreePath(std::string_view id, std::string_view topic, std::string_view participant) const {
  return base::Join(Root, kWorktreesFolder, id, kRoomFolder, safeSegment(topic), safeSegment(participant));
}

// Git prints a line for each changed or untracked entry, so one edited file and one new file at
// the top give 2.
Result<int64_t> worktreeDirtyCount(const Context& ctx, const std::string& folder) {
  auto t = gitrun::gitText(ctx, folder, 30s, {"status", "--porcelain"});
  if (!t) return Fail(t.error());
  int64_t n = 0;
  for (const auto& line : base::Split(*t, "\n")) {
    if (!base::TrimSpace(line).empty()) ++n;
  }
  return n;
}

// A git call that fails or runs out of time also reads as false.
bool branchExists(const Context& ctx, const std::string& repo, const std::string& branch) {
  if (!validRef(branch)) return false;
  return gitrun::gitOut(ctx, repo, 30s, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).ok();
}

Result<> worktreeCheckout(const Context& ctx, const std::string& repo, const std::string& path,
                          const std::string& branch) {
  if (auto r = validRef(branch); !r) return r;
  return gitrun::gitRun(ctx, repo, 300s, {"worktree", "add", path, branch});
}

Result<RoomWorktree> Manager::EnsureRoomWorktree(const Context& ctx, std::string_view id, std::string_view topic,
                                                 std::string_view participant) const {
  auto ws = dir(id);
  if (!ws) return Fail(ws.error());
  // This has to test the raw names, because `safeSegment` would turn an empty one into "unnamed".
  if (topic.empty() || participant.empty()) return Fail(Error(std::string(kRoomNamesMessage), ErrBadInput));
  RoomWorktree out{.Path = roomWorktreePath(id, topic, participant), .Branch = roomBranch(topic, participant)};
  // A folder already there is returned with `Fresh` false, without asking git which branch it has
  // checked out.
  if (isDir(out.Path)) return out;
  // The folders above the worktree are the runner's; git makes the last.
  if (auto r = base::MkdirAll(base::Dir(out.Path), 0755); !r) return Fail(r.error());
  // A release leaves the branch in place, so a later ensure checks it out again with its commits;
  // `worktreeAdd` serves the first time, when there is no branch yet.
  auto added = branchExists(ctx, *ws, out.Branch) ? worktreeCheckout(ctx, *ws, out.Path, out.Branch)
                                                  : worktreeAdd(ctx, *ws, out.Path, out.Branch);
  if (!added) return Fail(added.error());
  out.Fresh = true;
  return out;
}

Result<> Manager::ReleaseRoomWorktree(const Context& ctx, std::string_view id, std::string_view topic,
                                      std::string_view participant, bool force) const {
  auto ws = dir(id);
  if (!ws) return Fail(ws.error());
  const std::string path = roomWorktreePath(id, topic, participant);
  // Nothing on disk counts as released, so a repeated release succeeds.
  if (!base::Lstat(path)) return Ok();
  if (!force) {
    // A count that cannot be read does not hold the release up: git's own
    // refusal of a dirty tree still stands behind it.
    if (auto n = worktreeDirtyCount(ctx, path); n && *n > 0) {
      return Fail(Error(
          fmt::format("{} uncommitted file(s) in this participant's worktree — commit them, or release with force", *n),
          ErrBadInput));
    }
  }
  if (auto r = worktreeRemove(ctx, *ws, path, force); !r) return r;
  // Reached only once the worktree is gone; after a failed removal the port stays with the folder.
  forgetLanePort(path);
  return Ok();
}

Result<int> Manager::SweepRoomWorktrees(const Context& ctx, std::string_view id, base::Duration age) const {
  auto ws = dir(id);
  if (!ws) return Fail(ws.error());
  const std::string rooms = base::Join(Root, kWorktreesFolder, id, kRoomFolder);
  auto topics = base::ReadDir(rooms);
  // A workspace that never had a room has no such folder, which counts as nothing to sweep.
  if (!topics) return 0;
  // With an age of 24 h, a folder last changed 25 h ago lies before the cutoff and is a candidate,
  // while one changed 1 h ago is skipped.
  const base::Time cutoff = base::Time::Now().Add(-age);
  int removed = 0;
  for (const auto& t : *topics) {
    if (!t.is_dir) continue;
    const std::string topic_dir = base::Join(rooms, t.name);
    auto people = base::ReadDir(topic_dir);
    if (!people) continue;
    for (const auto& p : *people) {
      const std::string path = base::Join(topic_dir, p.name);
      // Idle is the worktree folder's own time, not its files'.
      auto info = base::Stat(path);
      if (!info || !info->is_dir || info->mtime.After(cutoff)) continue;
      auto n = worktreeDirtyCount(ctx, path);
      // Stricter than a release: a count that cannot be read keeps the worktree.
      if (!n || *n != 0) continue;
      // Without force, git can still refuse a tree that became dirty after the count; that
      // worktree stays and is not counted.
      if (worktreeRemove(ctx, *ws, path, false)) {
        forgetLanePort(path);
        ++removed;
      }
    }
  }
  return removed;
}

// Only a failed listing is returned as an error. A workspace whose sweep fails adds nothing to the
// total, and the others are still swept.
Result<int> Manager::SweepAllRoomWorktrees(const Context& ctx, base::Duration age) const {
  auto list = List(ctx);
  if (!list) return Fail(list.error());
  int removed = 0;
  for (const auto& s : *list) {
    if (auto n = SweepRoomWorktrees(ctx, s.ID, age)) removed += *n;
  }
  return removed;
}

}  // namespace qvl::workspace
