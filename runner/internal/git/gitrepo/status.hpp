// A working copy's status as every client sees it, and the per-repository
// cache through which clients poll it.
//
// `statusOf` computes a `Status` from git (one `status --porcelain=v2`, a
// numstat diff when there are changes, the origin URL when the config file
// changed). `cachedStatus` serves it so that many clients polling one
// repository cost one computation: concurrent callers share one, a result
// is reused for up to 5 s while none of the repository's files that matter
// changed and no tree write finished, and during the runner's own guarded
// write the last record is served marked stale instead of running git
// beside the write.
//
//   auto st = qvl::gitrepo::cachedStatus(ctx, dir);
//   if (!st) return fail(st.error());
//   send(st->Rev, qvl::gitrepo::ToJSON(*st));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/git/gitrepo/status_types.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::gitrepo {

// The status computed now from git.
[[nodiscard]] Result<Status> statusOf(const Context& ctx, std::string_view folder);
// The status through the repository's cache (see the file comment).
[[nodiscard]] Result<Status> cachedStatus(const Context& ctx, std::string_view folder);

// The few fields of the cached status a listing of many repositories
// shows, read from the cache's own record without a copy of its changes,
// for a folder given by its real path (links resolved). `drained`: the
// caller drained the key watch at the start of its request
// (KeyWatch::Drain), as a listing of many repositories does once.
struct StatusBrief {
  std::string Branch;
  bool Detached = false;
  bool Dirty = false;  // a change or a conflict
  std::string Upstream;
  std::string Head;
};
[[nodiscard]] Result<StatusBrief> cachedBrief(const Context& ctx, std::string_view real_folder,
                                              bool drained = false);

// One entry of `status --porcelain=v2`: the index and working-tree letters
// and the path.
struct PorcelainEntry {
  char X = '.';
  char Y = '.';
  std::string Path;
};

// What `parseStatusV2` reads from the status output.
struct StatusV2 {
  std::string Commit;
  std::string Head;
  bool Detached = false;
  std::string Upstream;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  std::vector<PorcelainEntry> Entries;
};
// Reads the NUL-separated output of `status --porcelain=v2 -z --branch`.
[[nodiscard]] StatusV2 parseStatusV2(std::string_view out);

// The changes of the entries, counted from the numstat map (tracked paths)
// or the files themselves (the first 200 untracked ones).
[[nodiscard]] std::vector<GitChange> changesFromV2(std::string_view folder, const std::vector<PorcelainEntry>& entries,
                                                   const gitrun::Numstat& numstat);

// The number of lines of a regular file of at most 512 KiB; 0 otherwise,
// also for a symbolic link (whatever it leads to).
[[nodiscard]] int64_t countLines(const std::string& path);

// The name shown for a detached HEAD: the branch being rebased, else
// "detached at " and 7 characters of the commit, else "HEAD".
[[nodiscard]] std::string detachedName(const Context& ctx, std::string_view folder, std::string_view head);

// The revision text: "h:<head>|i:<index mtime>|r:<refs mtime>|c:<hash of the record>".
[[nodiscard]] std::string statusRev(std::string_view folder, const Status& s);

// The modification time of a path in Unix seconds; 0 when it cannot be read.
[[nodiscard]] int64_t mtimeSec(const std::string& path);

// The URL of the remote "origin" without a password written into it, or
// "local"; git's answer is cached while the config file stays the same.
[[nodiscard]] std::string originURL(const Context& ctx, std::string_view folder);

// The change key: HEAD and the modification times of the files a status
// depends on; "" when the folder is not in a repository.
[[nodiscard]] std::string statusKey(std::string_view folder, std::string_view upstream_ref);

}  // namespace qvl::gitrepo
