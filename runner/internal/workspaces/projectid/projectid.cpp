/*
 * Turns a folder into a digest by asking git first and walking the tree only when git has no root
 * commit to offer. Of hashes the first root commit together with the normalised origin; Shape
 * hashes the sorted names that walk collects. Trouble during the walk is absorbed, not reported:
 * an entry that cannot be examined is skipped, and a folder that cannot be opened counts as having
 * no names.
 */
#include "runner/internal/workspaces/projectid/projectid.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::projectid {

namespace {

// Matched at any depth, but against directories only: a plain file called "build" still counts.
constexpr std::array<std::string_view, 9> kLeftOut = {"node_modules", ".git",   "vendor", "dist",  "build",
                                                      ".venv",        "target", ".next",  ".turbo"};
// A walk stops here: a folder of millions of names gives a shape of its
// first entries rather than holding them all in memory.
constexpr size_t kMaxEntries = 500000;

// Adds files and links to out, while a directory shows only through its contents, so an empty one
// leaves no trace. Links are recorded and not followed, which keeps the walk inside the folder and
// free of loops.
void walk(int dir, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& name : base::NamesAt(dir).value_or(std::vector<std::string>{})) {
    if (out.size() >= kMaxEntries) return;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      if (std::find(kLeftOut.begin(), kLeftOut.end(), name) != kLeftOut.end()) continue;
      base::Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0) walk(sub.get(), rel, out);
      continue;
    }
    std::string entry = base::NormalizeNFC(rel);
    if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
      target.resize(n > 0 ? static_cast<size_t>(n) : 0);
      // A file name cannot contain a zero byte, so a link "a" to "b" never equals a file called
      // "a->b".
      entry.push_back('\0');
      entry += "->" + base::NormalizeNFC(target);
    }
    out.push_back(std::move(entry));
  }
}

}  // namespace

std::string normaliseRemote(std::string_view address) {
  std::string s(address.substr(0, address.find('\n')));
  s = base::TrimSpace(s);
  if (s.empty()) return s;
  for (std::string_view prefix : {"ssh://", "https://", "http://", "git://"}) {
    if (s.starts_with(prefix)) s.erase(0, prefix.size());
  }
  if (auto at = s.find('@'); at != std::string::npos) s.erase(0, at + 1);
  std::replace(s.begin(), s.end(), ':', '/');
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return base::ToLower(s);
}

std::string Shape(const std::string& folder) {
  std::vector<std::string> names;
  base::Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() >= 0) walk(top.get(), "", names);
  // Directory order differs between file systems, so the digest needs a fixed one.
  std::sort(names.begin(), names.end());
  return base::Sha256Hex(base::Join(names, "\n"));
}

Identity Of(const Context& ctx, const std::string& folder) {
  // The "--" ends the revision: a file called "HEAD" would make git refuse
  // it as ambiguous, and the project would be known by its shape instead.
  gitrun::Exec roots =
      gitrun::gitExecEnv(ctx, folder, gitrun::kDefaultTimeout, {}, {"rev-list", "--max-parents=0", "HEAD", "--"});
  if (roots.ok() && !base::TrimSpace(roots.out).empty()) {
    gitrun::Exec origin = gitrun::gitExecEnv(ctx, folder, gitrun::kDefaultTimeout, {}, {"remote", "get-url", "origin"});
    // A history joined from several roots prints one line for each; only the first is used.
    const std::string first = base::TrimSpace(roots.out.substr(0, roots.out.find('\n')));
    // Without an origin the text hashed is the commit followed by a bare "|", and the kind is
    // still "git".
    return {base::Sha256Hex(first + "|" + normaliseRemote(origin.ok() ? origin.out : "")), "git"};
  }
  return {Shape(folder), "shape"};
}

}  // namespace qvl::projectid
