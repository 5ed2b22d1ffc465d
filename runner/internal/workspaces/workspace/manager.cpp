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

Result<> validRelPath(std::string_view rel) {
  const auto bad = [] { return Fail(Error(std::string(kBadPathMessage), ErrBadInput)); };
  if (rel.empty() || rel.front() == '/' || rel.find('\\') != std::string_view::npos) return bad();
  for (const auto& seg : base::Split(rel, "/")) {
    if (seg.empty() || seg == "." || seg == "..") return bad();
  }
  return Ok();
}

Result<std::string> resolveInside(std::string_view folder, std::string_view rel) {
  const auto bad = [] { return Fail(Error(std::string(kBadPathMessage), ErrBadInput)); };
  if (auto r = validRelPath(rel); !r) return Fail(r.error());
  const std::string clean_folder = base::Clean(folder);
  std::string joined = base::Join(folder, rel);
  if (joined == clean_folder || !within(joined, clean_folder)) return bad();
  auto real_folder = base::EvalSymlinks(folder);
  if (!real_folder) return bad();
  // The nearest ancestor that exists decides: a file that is not made yet
  // is fine as long as where it would be made lies inside.
  std::string probe = joined;
  while (!base::Lstat(probe)) {
    std::string up = base::Dir(probe);
    if (up == probe) break;
    probe = std::move(up);
  }
  auto real_probe = base::EvalSymlinks(probe);
  if (!real_probe || !within(*real_probe, *real_folder)) return bad();
  return joined;
}

Result<std::string> checkedPath(std::string_view folder, std::string_view rel) {
  for (const auto& seg : base::Split(rel, "/")) {
    if (base::EqualFold(seg, ".git")) return Fail(Error(std::string(kGitPathMessage), ErrBadInput));
  }
  return resolveInside(folder, rel);
}

Result<> validRef(std::string_view ref) {
  if (ref.empty() || ref.front() == '-' || ref.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Fail(Error(std::string(kBadRefMessage), ErrBadInput));
  }
  return Ok();
}

bool IsNotOnMachine(const Error& err) {
  return Is(err, ErrNotFound) && err.Message() == kNotOnMachineMessage;
}

}  // namespace qvl::workspace
