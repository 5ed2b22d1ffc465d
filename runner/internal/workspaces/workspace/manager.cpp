#include "runner/internal/workspaces/workspace/manager.hpp"

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::workspace {

namespace {

bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool within(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

}  // namespace

bool validID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (!idChar(c)) return false;
  }
  return true;
}

Result<std::string> Manager::dir(std::string_view id) const {
  if (!validID(id)) return Fail(Error(std::string(kBadIDMessage), ErrBadInput));
  return base::Join(Root, id);
}

std::string physicalDir(std::string_view folder) {
  auto real = base::EvalSymlinks(folder);
  if (!real) return std::string(folder);
  return *real;
}

Result<std::string> checkedPath(std::string_view folder, std::string_view rel) {
  const auto bad = [] { return Fail(Error(std::string(kBadPathMessage), ErrBadInput)); };
  if (rel.empty() || rel.front() == '/' || rel.find('\\') != std::string_view::npos) return bad();
  const std::vector<std::string> segments = base::Split(rel, "/");
  for (const auto& seg : segments) {
    if (base::EqualFold(seg, ".git")) return Fail(Error(std::string(kGitPathMessage), ErrBadInput));
  }
  for (const auto& seg : segments) {
    if (seg.empty() || seg == "." || seg == "..") return bad();
  }
  // A link on the way may point anywhere: every existing step must resolve
  // inside the folder's own physical path.
  const std::string root = physicalDir(folder);
  std::string cur(folder);
  for (const auto& seg : segments) {
    cur = base::Join(cur, seg);
    auto info = base::Lstat(cur);
    if (!info) break;  // the rest does not exist yet
    if (info->is_symlink) {
      auto target = base::EvalSymlinks(cur);
      if (!target || !within(*target, root)) return bad();
    }
  }
  return base::Join(folder, rel);
}

}  // namespace qvl::workspace
