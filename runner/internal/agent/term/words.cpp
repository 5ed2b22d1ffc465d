/*
 * Shortens text and model ids for display, and finds the current git branch by reading the files
 * under `.git` instead of running git. Both text cutters end in `CutRunes`, so their limits count
 * characters and include the ellipsis. A branch that can't be found is an empty string, not an
 * error.
 */
#include "runner/internal/agent/term/words.hpp"

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::term {

namespace {

// The first `n` - 1 characters of `s` and "…" when `s` has more than `n`.
std::string CutRunes(std::string_view s, size_t n) {
  if (base::RuneCount(s) <= n) return std::string(s);
  // Without this, `n - 1` would wrap around to a huge unsigned number.
  if (n == 0) return "";
  // With `n` 5, "abcdefg" becomes "abcd…", five characters in all.
  return std::string(base::TruncateRunes(s, n - 1)) + "\u2026";
}

}  // namespace

// Only line ends at the very end are dropped, before counting; those inside the text stay.
std::string Clip(std::string_view text, size_t n) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return CutRunes(text, n);
}

// Keeps the first line only and turns each run of white space into one blank before the cut.
std::string Squeeze(std::string_view text, size_t n) {
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  return CutRunes(base::Join(base::Fields(text), " "), n);
}

// Only the part up to the first slash goes: "a/b/c" gives "b/c".
std::string ShortModel(std::string_view id) {
  const size_t slash = id.find('/');
  return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

std::string BranchOf(const std::string& root) {
  if (root.empty()) return "";
  std::string git = base::Join(root, ".git");
  auto info = base::Stat(git);
  if (!info) return "";
  if (!info->is_dir) {
    // A worktree or submodule: ".git" is a file naming the real folder.
    auto link = base::ReadFileLimit(git, 4096);
    if (!link) return "";
    const std::string line = base::TrimSpace(*link);
    std::string dir = base::TrimSpace(base::TrimPrefix(line, "gitdir:"));
    if (dir.empty()) return "";
    // A relative folder in the link is taken from `root`, where the `.git` file lies.
    git = base::IsAbs(dir) ? dir : base::Join(root, dir);
  }
  auto head = base::ReadFileLimit(base::Join(git, "HEAD"), 4096);
  if (!head) return "";
  const std::string h = base::TrimSpace(*head);
  constexpr std::string_view kRef = "ref: refs/heads/";
  // A detached HEAD holds a commit hash instead of a branch reference, so there is no name to
  // give.
  if (!base::HasPrefix(h, kRef)) return "";
  // Slashes in the name survive: "ref: refs/heads/feat/x" gives "feat/x".
  return h.substr(kRef.size());
}

}  // namespace qvl::term
