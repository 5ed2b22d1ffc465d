/*
 * Ids are judged by their text alone, without looking at the disk: Manager::dir joins an id to the
 * root only after reservedID and validID let it through. idSlug makes id text out of free names,
 * but its result can be empty or reserved, so it still needs validID.
 */
#include "runner/internal/workspaces/workspace/manager.hpp"

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/portable_name.hpp"
#include "platform/base/text.hpp"

namespace qvl::workspace {

bool reservedID(std::string_view id) {
  // Compared without regard to case: on a file system that folds case
  // ".Fleet-Runs" is the same folder.
  for (auto name : kRunnerFolders) {
    if (base::EqualFold(id, name)) return true;
  }
  return false;
}

bool validID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || reservedID(id)) return false;
  return base::AllPortableNameBytes(id);
}

std::string idSlug(std::string_view text) {
  std::string out;
  bool run = false;
  for (char c : text) {
    if (!base::IsPortableNameByte(c)) {
      run = true;
      continue;
    }
    // The '-' waits for the next kept byte: "My Project!" gives "My-Project", with nothing added
    // for the final "!".
    if (run && !out.empty()) out.push_back('-');
    run = false;
    out.push_back(c);
  }
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

Result<std::string> Manager::dir(std::string_view id) const {
  // Asked first because validID refuses these names too, but would lead to the less exact message.
  if (reservedID(id)) return Fail(Error(std::string(kReservedIDMessage), ErrBadInput));
  if (!validID(id)) return Fail(Error(std::string(kBadIDMessage), ErrBadInput));
  return base::Join(Root, id);
}

std::string physicalDir(std::string_view folder) {
  auto real = base::EvalSymlinks(folder);
  if (!real) return std::string(folder);
  return *real;
}

bool IsNotOnMachine(const Error& err) {
  // The kind alone is not enough: OpenLocal's "no such directory" is ErrNotFound as well.
  return Is(err, ErrNotFound) && err.Message() == kNotOnMachineMessage;
}

}  // namespace qvl::workspace
