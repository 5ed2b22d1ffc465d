#include "runner/internal/core/pathrule/pathrule.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::pathrule {

Result<> validRelPath(std::string_view rel) {
  // A NUL would cut the path short below, so "..\0" would act as "..". Any
  // other byte may be in a file's name on disk ("new\nline.txt"), and what
  // one route lists another must take back.
  if (rel.find('\0') != std::string_view::npos) return Fail(Error(std::string(kNulPathMessage), ErrBadInput));
  if (rel.find('\\') != std::string_view::npos || !base::CheckRelPath(rel, base::PathBytes::kAnyButNul)) {
    return Fail(Error(std::string(kBadPathMessage), ErrBadInput));
  }
  return Ok();
}

namespace {

// True when the kernel refuses to look the path up for its length alone
// (ENAMETOOLONG): a name past NAME_MAX bytes, or `rel`, or `rel` beneath
// `folder`, of PATH_MAX bytes or more, its terminating NUL counted.
bool tooLong(std::string_view folder, std::string_view rel) {
  if (rel.size() >= PATH_MAX || folder.size() + 1 + rel.size() >= PATH_MAX) return true;
  for (const auto& seg : base::Split(rel, "/")) {
    if (seg.size() > NAME_MAX) return true;
  }
  return false;
}

// True when the first part of `rel` that the kernel will not open beneath
// `folder` is a link loop (a link to itself, two links to each other): it
// leads nowhere, neither inside nor out, and is no malformed path. The
// first part that fails is asked once more without the bound; one that
// leads out opens then, a loop fails again with ELOOP.
bool firstRefusalIsALoop(std::string_view folder, std::string_view rel) {
  std::string prefix;
  for (const auto& seg : base::Split(rel, "/")) {
    prefix += (prefix.empty() ? "" : "/") + seg;
    if (base::OpenBeneath(folder, prefix, O_PATH, 0, base::PathBytes::kAnyButNul)) continue;
    const std::string whole = base::Join(std::string(folder), prefix);
    const int fd = ::open(whole.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
    return errno == ELOOP;
  }
  return false;
}

}  // namespace

Result<std::string> realInside(std::string_view folder, std::string_view rel) {
  const auto bad = [] { return Fail(Error(std::string(kBadPathMessage), ErrBadInput)); };
  if (auto r = validRelPath(rel); !r) return Fail(r.error());
  auto info = base::Stat(std::string(folder));
  if (!info || !info->is_dir) return bad();
  // The kernel resolves what exists, one component at a time beneath the
  // folder; a link that leads out is refused however it is written.
  auto real = base::ResolveBeneath(folder, rel, base::PathBytes::kAnyButNul);
  if (!real) {
    // A file where a folder should be is for the operation to report.
    if (Is(real.error(), ErrNotExist)) return std::string(rel);
    // So is a link loop: the operation finds nothing there to read, or the
    // link itself to remove or move.
    if (Is(real.error(), base::ErrOutsideRoot) && firstRefusalIsALoop(folder, rel)) return std::string(rel);
    // A name too long for any file is no path out of the folder: say so
    // rather than send the caller looking for dots and backslashes.
    if (tooLong(folder, rel)) return Fail(Error(std::string(kLongPathMessage), ErrBadInput));
    if (Is(real.error(), base::ErrOutsideRoot)) return bad();
    // Anything else (out of descriptors or memory, a folder it may not
    // read) is no fault of the path: the caller answers it as a failure,
    // never as a refused input.
    return Fail(real.error());
  }
  return *real;
}

Result<std::string> resolveInside(std::string_view folder, std::string_view rel) {
  if (auto real = realInside(folder, rel); !real) return Fail(real.error());
  return base::Join(folder, rel);
}

bool hasGitSegment(std::string_view rel) {
  for (const auto& seg : base::Split(rel, "/")) {
    if (base::EqualFold(seg, ".git")) return true;
  }
  return false;
}

Result<std::string> checkedRealPath(std::string_view folder, std::string_view rel) {
  if (hasGitSegment(rel)) return Fail(Error(std::string(kGitPathMessage), ErrBadInput));
  auto real = realInside(folder, rel);
  if (!real) return Fail(real.error());
  // The rule holds for what is reached: a link "g" to ".git" makes
  // "g/config" a path into .git.
  if (hasGitSegment(*real)) return Fail(Error(std::string(kGitPathMessage), ErrBadInput));
  return real;
}

Result<std::string> checkedPath(std::string_view folder, std::string_view rel) {
  if (auto real = checkedRealPath(folder, rel); !real) return Fail(real.error());
  return base::Join(folder, rel);
}

Result<> validRef(std::string_view ref) {
  if (ref.empty() || ref.front() == '-' || ref.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Fail(Error(std::string(kBadRefMessage), ErrBadInput));
  }
  return Ok();
}

}  // namespace qvl::pathrule
