#include "runner/internal/agent/jail/jail.hpp"

#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/core/pathrule/pathrule.hpp"

namespace qvl::jail {

namespace {

bool Within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return base::HasPrefix(path, "/");
  return base::HasPrefix(path, root) && path.size() > root.size() && path[root.size()] == '/';
}

Error Leaves(const std::string& rel) { return Errorf("path leaves the repository: {}", base::Quote(rel)); }

// Whether `path`, which lies in `root`, lies in a git folder there.
bool InGitFolder(const std::string& path, const std::string& root) {
  return path != root && pathrule::hasGitSegment(std::string_view(path).substr(root == "/" ? 1 : root.size() + 1));
}

}  // namespace

Result<std::string> Inside(std::string_view root, std::string_view rel_in) {
  if (base::TrimSpace(root).empty()) return Fail(Error("no repository root"));
  const std::string rel = base::TrimSpace(rel_in);
  if (base::HasPrefix(rel, "/")) {
    return Failf("path must be relative to the repository root: {}", base::Quote(rel));
  }
  std::string clean = base::Clean(rel);
  if (clean == ".") clean.clear();
  if (clean == ".." || base::HasPrefix(clean, "../")) return Fail(Leaves(rel));
  auto resolved = base::EvalSymlinks(root);
  if (!resolved) return Fail(Wrap(resolved.error(), "repository root is unreadable"));
  const std::string r = base::Clean(*resolved);
  const std::string full = clean.empty() ? r : base::Join(r, clean);
  std::string existing = full;
  while (!base::Lstat(existing)) {
    const std::string parent = base::Dir(existing);
    if (parent == existing) break;
    existing = parent;
  }
  auto e = base::EvalSymlinks(existing);
  if (!e) return Fail(Leaves(rel));
  const std::string real = base::Clean(*e);
  if (!Within(real, r)) return Fail(Leaves(rel));
  std::string rest = full.substr(existing.size());
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  const std::string out = rest.empty() ? real : base::Join(real, rest);
  if (!Within(out, r)) return Fail(Leaves(rel));
  // The git folder is not the working copy: what is written there (a hook,
  // a configured command such as core.fsmonitor) runs later, whenever git
  // runs, for whoever runs it, with no gate in between; and what is read
  // there (a remote's address, a credential helper's setting) can hold a
  // token. The model reaches git only through commands the gate shows.
  if (InGitFolder(out, r)) return Failf("path is in the repository's git folder: {}", base::Quote(rel));
  return out;
}

namespace {

// The resolved root and `abs` relative to it, as the openers beneath it
// take them.
Result<std::pair<std::string, std::string>> Beneath(std::string_view root, const std::string& abs) {
  auto resolved = base::EvalSymlinks(root);
  if (!resolved) return Fail(Wrap(resolved.error(), "repository root is unreadable"));
  std::string r = base::Clean(*resolved);
  if (!Within(abs, r)) return Fail(Leaves(abs));
  std::string rel = abs == r ? std::string() : abs.substr(r == "/" ? 1 : r.size() + 1);
  return std::make_pair(std::move(r), std::move(rel));
}

}  // namespace

Result<std::string> ReadInside(std::string_view root, const std::string& abs, size_t max) {
  auto at = Beneath(root, abs);
  if (!at) return Fail(at.error());
  return base::ReadFileBeneath(at->first, at->second, max);
}

Result<base::Fd> OpenInside(std::string_view root, const std::string& abs) {
  auto at = Beneath(root, abs);
  if (!at) return Fail(at.error());
  return base::OpenFileBeneath(at->first, at->second);
}

}  // namespace qvl::jail
