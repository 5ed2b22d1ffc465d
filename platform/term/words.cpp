/*
 * Shortens titles, lines and model names for display, and finds a repository's branch by reading
 * its files instead of running git. Limits count characters, and the ellipsis of a cut text is
 * added beyond them. BranchOf answers "" for whatever it cannot read.
 */
#include "platform/term/words.hpp"

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::term {

namespace {

// `s`, or its first `n` characters and "…" when it has more.
std::string CutRunes(std::string_view s, size_t n) {
  if (base::RuneCount(s) <= n) return std::string(s);
  return std::string(base::TruncateRunes(s, n)) + "\u2026";
}

}  // namespace

std::string Clip(std::string_view text, size_t n) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return CutRunes(text, n);
}

std::string Squeeze(std::string_view text, size_t n) {
  // Trimming comes first, so blank lines at the start do not count as the first line: "\n\n a"
  // gives "a".
  const std::string whole = base::TrimSpace(text);
  std::string_view first = whole;
  const size_t nl = first.find('\n');
  if (nl != std::string_view::npos) first = first.substr(0, nl);
  const std::string folded = base::Join(base::Fields(first), " ");
  if (base::RuneCount(folded) <= n) return folded;
  // The cut can fall just after a word, so the blank left there is trimmed before the ellipsis.
  return base::TrimSpace(base::TruncateRunes(folded, n)) + "\u2026";
}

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
    git = base::IsAbs(dir) ? dir : base::Join(root, dir);
  }
  auto head = base::ReadFileLimit(base::Join(git, "HEAD"), 4096);
  if (!head) return "";
  const std::string h = base::TrimSpace(*head);
  constexpr std::string_view kRef = "ref: refs/heads/";
  // kRef is 16 characters long, and the rest is the name, slashes included: "ref:
  // refs/heads/feature/x" gives "feature/x".
  if (h.size() > 15 && base::HasPrefix(h, kRef)) return h.substr(kRef.size());
  // A detached HEAD: the short form of its commit.
  if (h.size() > 6 && h.find(' ') == std::string::npos) return h.substr(0, 7);
  // Reached by a ref outside refs/heads, which the blank after "ref:" keeps from passing as a
  // commit, and by text shorter than seven characters.
  return "";
}

}  // namespace qvl::term
