// Agent skills: folders holding a `SKILL.md` (a frontmatter with a name and
// a description, then instructions) and the files the skill needs. This
// library finds them in a workspace, in the plugins it carries, in the
// person's home folder and in the person's installed Claude Code plugins,
// reads their files, and plans and writes new or changed skills.
//
//   auto list = skills::List(ws, home);
//   auto read = skills::ReadFile(ws, home, "project:deploy", "");   // SKILL.md
//   auto plan = skills::Plan(ws, home, {.where = "project", .name = "deploy", .content = text});
//
// Everything read here was written by someone else: each source is walked
// beneath its own root (the workspace, or the home folder) so a link that
// leads out is not followed, the walk is bounded in depth and entries, and
// files are opened without blocking and read to a byte budget.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::skills {

// The skill named by an id is not in the list.
inline constexpr Sentinel ErrNotFound{"no skill with this id in the list"};
// A file path that leaves the skill's folder.
inline constexpr Sentinel ErrOutside{"the path leaves the skill folder"};
// A file that is missing from the skill's folder or is not a regular file.
inline constexpr Sentinel ErrNoFile{"no such file in the skill folder"};
// The digest the writer read no longer matches the file on disk.
inline constexpr Sentinel ErrChanged{"the skill changed on disk since it was read: read it again and repeat"};

// The most of a file ReadFile answers, and the largest skill Plan accepts.
inline constexpr size_t kReadLimit = 65536;
// The most files Folder lists.
inline constexpr size_t kMaxFolderFiles = 500;

// One skill found.
struct Skill {
  std::string ID{};           // source, ":", an optional plugin prefix and the name
  std::string Name{};
  std::string Description{};
  std::string From{};         // "project", "plugin" or "user"
  std::string Path{};         // of SKILL.md: relative to the workspace, or "~/..."
  std::string Digest{};       // "sha256:" and the hex SHA-256 of SKILL.md
  std::string Plugin{};
  std::string Nested{};
  std::vector<std::string> Shadowed{};
  std::vector<std::string> Notes{};
  // Where the skill's folder really is (not part of the reply).
  std::string folder{};
};
[[nodiscard]] base::Json ToJSON(const Skill& s);

// One file of a skill's folder.
struct File {
  std::string Path{};  // relative to the skill's folder
  int64_t Size = 0;
};
[[nodiscard]] base::Json ToJSON(const File& f);

// What a write would do.
struct WritePlan {
  std::string Action{};  // "create", "update" or "unchanged"
  std::string ID{};
  std::string Path{};
  std::string Description{};
  std::string Digest{};
  std::string PreviousDigest{};
  int64_t Bytes = 0;
  std::string Refusal{};
};
[[nodiscard]] base::Json ToJSON(const WritePlan& p);

// A write asked for.
struct WriteRequest {
  std::string where{};    // "project" or "user"
  std::string name{};
  std::string content{};
  std::string ifDigest{};  // the digest the client read; empty for a new skill
};

// What a SKILL.md's frontmatter says.
struct Front {
  std::string name{};
  std::string description{};
  std::vector<std::string> problems{};  // the notes, in order
  bool hasBody = false;                 // a non-blank line follows the frontmatter
};
// Reads the frontmatter of a SKILL.md's text.
[[nodiscard]] Front ParseFront(std::string_view text);

// Every skill found for the workspace folder and the home folder (either
// may be empty), sorted by name, then project, plugin, user, then path.
// The walk looks into a bounded number of folders; `truncated`, when
// given, is set to whether it stopped there with folders left unread.
[[nodiscard]] std::vector<Skill> List(const std::string& ws, const std::string& home, bool* truncated = nullptr);

// What ReadFile read.
struct Read {
  Skill skill{};
  std::string content{};
  bool truncated = false;
};
// Reads `file` ("" for SKILL.md) of the skill `id`: ErrNotFound, ErrOutside
// or ErrNoFile on failure. Reading SKILL.md recomputes the skill's digest.
[[nodiscard]] Result<Read> ReadFile(const std::string& ws, const std::string& home, std::string_view id,
                                    std::string_view file);

// The regular files below the skill's folder.
struct Listing {
  std::vector<File> files{};
  bool truncated = false;
  bool found = false;
};
[[nodiscard]] Listing Folder(const std::string& ws, const std::string& home, std::string_view id);

// The plan of a write; a plan that cannot be written carries a refusal.
[[nodiscard]] WritePlan Plan(const std::string& ws, const std::string& home, const WriteRequest& req);

// Checks a path relative to the workspace before a project skill is written.
using PathCheck = std::function<Result<>(std::string_view rel)>;

// Plans and writes: a refused plan is returned without an error; ErrChanged
// when `ifDigest` is not the file's digest (empty for a new skill); an
// unchanged plan writes nothing. A project write passes `check` first.
[[nodiscard]] Result<WritePlan> Write(const std::string& ws, const std::string& home, const WriteRequest& req,
                                      const PathCheck& check);

}  // namespace qvl::skills
