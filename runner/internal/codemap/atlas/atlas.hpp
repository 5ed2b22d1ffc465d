// The atlas of a working copy: what to know about a file or folder before
// touching it, read from the git history, the repository's decision records
// and a notes file local to the machine. Which part of the repository the
// path belongs to, how busy it is, who else edited it within 48 hours,
// whether tasks there stay inside their zone, which parts and files change
// together with it, which decisions explain it, and the note left on it.
// Asked without a path, it lists where the work is right now.
//
//   auto d = qvl::atlas::Read(ctx, root, "internal/atlas/atlas.go", base::Time::Now());
//   if (d) std::cout << qvl::atlas::Render(*d);
//   auto busy = qvl::atlas::Overview(ctx, root, base::Time::Now(), 12);
//
// There is no index, no model and no runner: every call walks the history
// of the git past (gitpast), read once per repository until its HEAD moves. The notes file (`atlas-notes.json` in the folder "qvl" of the
// repository's git common folder) is shared by every worktree, never
// committed, and rewritten whole through a rename.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/codemap/gitpast/gitpast.hpp"
#include "runner/internal/codemap/moves/moves.hpp"

namespace qvl::atlas {

// The longest note, in characters.
inline constexpr size_t kMaxNote = 2000;
// The largest commit that counts, in files.
inline constexpr size_t kMaxCommitFiles = 40;
// The largest notes file read, in bytes.
inline constexpr size_t kMaxNotesBytes = 4 << 20;

// One non-merge commit of the history, files under their newest names.
using Commit = gitpast::Commit;

// The commits of `root`, oldest first; false when git could not read them.
[[nodiscard]] std::vector<Commit> Of(const Context& ctx, const std::string& root, bool* ok);

// A name with its number (a count or a percent).
struct Share {
  std::string Name{};
  int64_t N = 0;
};

// One recorded decision that names the path.
struct Why {
  std::string Title{};
  std::string At{};    // RFC 3339
  std::string File{};
};

// What Read knows about one path.
struct Dossier {
  std::string Path{};
  bool File = false;
  std::string Part{};
  std::string Zone{};
  int64_t Files = 0;
  int64_t Edits = 0;
  int64_t LastEdit = -1;              // whole days; -1 unknown
  // How many days back the history kept in memory reaches when it was cut
  // inside the 60 days the counts cover; -1 when they cover them whole.
  int64_t KeptDays = -1;
  std::vector<std::string> Recent{};  // authors within 48 hours, newest first
  int64_t Week = 0;
  int64_t Tasks = 0;
  int64_t Alone = -1;                 // percent; -1 unknown
  std::vector<Share> Spill{};
  std::vector<Share> Together{};
  std::vector<moves::Companion> Companions{};
  std::vector<Why> Decisions{};
  std::string Note{};
};

// One busy part of the overview.
struct Busy {
  std::string Part{};
  int64_t Sessions = 0;
  int64_t Edits = 0;
};

// A path from an argument: trimmed, one leading "./" and the outer "/" cut; "." is "".
[[nodiscard]] std::string clean(std::string_view path);
// The zone of a repository-relative path: its first two folders, three
// under "src"; "." for a top-level file.
[[nodiscard]] std::string Zone(std::string_view path);
// Whether a path is bookkeeping rather than work (.quorvel/, lock files).
[[nodiscard]] bool bookkeeping(std::string_view path);
// The part a file belongs to.
[[nodiscard]] std::string PartOf(std::string_view file);
// Whether `file` lies under `part`.
[[nodiscard]] bool under(std::string_view file, std::string_view part);
// The key a part's note is stored under.
[[nodiscard]] std::string noteKey(std::string_view part);

// The dossier of `path` at `now`; "name a file or a folder of this
// repository; with no path call the overview" for an empty path, "%s is not
// in this working copy" for one that is not there.
[[nodiscard]] Result<Dossier> Read(const Context& ctx, const std::string& root, std::string_view path, base::Time now);
// The dossier of `path` (cleaned, existing) over `commits`, without the
// file count, the companions, the decisions and the note.
[[nodiscard]] Dossier readHistory(std::string_view path, bool is_file, const std::vector<Commit>& commits,
                                  base::Time now);

// The busy parts within 48 hours of `now`, at most `limit`.
[[nodiscard]] std::vector<Busy> Overview(const Context& ctx, const std::string& root, base::Time now, int limit);
[[nodiscard]] std::vector<Busy> overviewOf(const std::vector<Commit>& commits, base::Time now, int limit);

[[nodiscard]] std::string Render(const Dossier& d);
[[nodiscard]] std::string RenderOverview(const std::vector<Busy>& busy);

// Stores `note` (trimmed; empty removes it) on the part of `path`; returns
// the part or folder the note now belongs to.
[[nodiscard]] Result<std::string> SetNote(const Context& ctx, const std::string& root, std::string_view path,
                                          std::string_view note);

// The notes of a notes file's text; anything malformed is no notes.
[[nodiscard]] std::map<std::string, std::string> parseNotes(std::string_view text);

}  // namespace qvl::atlas
