/*
 * Builds the paths of per-user state below a home directory the caller passes in. Dir and Root
 * probe the disk, new name first; the others only join names.
 */
#include "platform/homedir/homedir.hpp"

#include <sys/stat.h>

#include "platform/base/files.hpp"

namespace qvl::homedir {
namespace {

// True when the file system can report on `path` (a status query succeeds).
bool exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string ProductHome(std::string_view home) { return base::Join(home, kProductDirName); }

std::string Dir(std::string_view home, std::string_view name) {
  std::string p = base::Join(home, kRootName, name);
  if (exists(p)) return p;
  std::string q = base::Join(home, kLegacyRootName, name);
  if (exists(q)) return q;
  // With neither present, whatever the caller creates lands under the new root.
  return p;
}

std::string Root(std::string_view home) {
  std::string p = base::Join(home, kRootName);
  if (exists(p)) return p;
  std::string q = base::Join(home, kLegacyRootName);
  if (exists(q)) return q;
  return p;
}

std::array<std::string, 2> Candidates(std::string_view home, std::string_view name) {
  return {base::Join(home, kRootName, name), base::Join(home, kLegacyRootName, name)};
}

}  // namespace qvl::homedir
