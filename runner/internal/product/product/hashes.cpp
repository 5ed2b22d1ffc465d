// The two content hashes of a card: the contract hash of its body and the
// implementation hash of every file its code patterns reach.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/tree.hpp"
#include "runner/internal/product/product/product.hpp"

namespace qvl::product {
namespace {

// Folders a walk never enters.
constexpr std::array<std::string_view, 8> kSkipDir = {".git",  "dist",   ".next",       "build",
                                                      ".turbo", "target", "__pycache__", "node_modules"};

bool skipped(std::string_view name) { return std::ranges::find(kSkipDir, name) != kSkipDir.end(); }

// A pattern's path made relative and clean for opening beneath the root;
// "" for the root itself. A path that climbs out of the root is refused.
Result<std::string> beneath(std::string_view pattern, std::string_view path) {
  std::string c = base::Clean(path);
  while (c.starts_with('/')) c.erase(0, 1);
  if (c == ".") c.clear();
  // Tested with the slash, so a name such as `..data` passes while `a/../../b`, which cleans to
  // `../b`, is refused. This is about the text alone; links are judged when the path is opened.
  if (c == ".." || c.starts_with("../")) {
    return Failf("pattern {}: leads outside the repository, and a card only speaks of its own code",
                 base::Quote(pattern));
  }
  return c;
}

// The files under root/folder, relative to root, in lexical order.
Result<std::vector<std::string>> walk(std::string_view root, const std::string& folder) {
  std::vector<std::string> out;
  if (!folder.empty() && skipped(base::Base(folder))) return out;
  if (auto inside = base::ResolveBeneath(root, folder); !inside) {
    if (Is(inside.error(), ErrNotExist)) return out;
    return Fail(inside.error());
  }
  const std::string start = folder.empty() ? std::string(root) : base::Join(root, folder);
  bool vanished = false;
  auto r = base::WalkNoFollow(
      start,
      [&](const base::WalkEntry& e) -> Result<base::WalkNext> {
        // With start /r/src, the entry /r/src/deep/b.go leaves `deep/b.go`, and the folder is put
        // back in front below: src/deep/b.go. The min keeps substr from throwing on a path shorter
        // than start.
        std::string suffix = e.path.substr(std::min(e.path.size(), start.size()));
        while (suffix.starts_with('/')) suffix.erase(0, 1);
        if (e.info.is_dir) {
          // An empty suffix is the start itself: a repository checked out in a folder named
          // `build` must still be walked.
          if (!suffix.empty() && skipped(e.info.name)) return base::WalkNext::kSkipDir;
          return base::WalkNext::kContinue;
        }
        if (folder.empty()) {
          out.push_back(suffix);
        } else {
          out.push_back(suffix.empty() ? folder : folder + "/" + suffix);
        }
        return base::WalkNext::kContinue;
      },
      [&](const std::string& /*path*/, const Error& err) -> Result<> {
        // A file that disappears mid-walk does not stop the walk, but the whole list is then
        // dropped: a hash over part of the files would pass for a real one.
        if (Is(err, ErrNotExist)) {
          vanished = true;
          return Ok();
        }
        return Fail(err);
      });
  if (!r) {
    if (Is(r.error(), ErrNotExist)) return std::vector<std::string>{};
    return Fail(r.error());
  }
  if (vanished) return std::vector<std::string>{};
  return out;
}

// The files of one pattern.
Result<std::vector<std::string>> expand(std::string_view root, std::string_view written) {
  std::string p = base::TrimSpace(written);
  if (p.starts_with("./")) p.erase(0, 2);
  if (p.empty()) return Fail(Error("empty pattern in `code:`"));
  if (p.ends_with("/**")) {
    auto folder = beneath(written, std::string_view(p).substr(0, p.size() - 3));
    if (!folder) return Fail(folder.error());
    return walk(root, *folder);
  }
  auto rel = beneath(written, p);
  if (!rel) return Fail(rel.error());
  if (auto fd = base::OpenBeneath(root, *rel, O_RDONLY); fd) {
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return walk(root, *rel);
      return std::vector<std::string>{p};
    }
  } else if (Is(fd.error(), base::ErrOutsideRoot)) {
    return Fail(Wrapf(fd.error(), "pattern {}", base::Quote(written)));
  }
  // Not there as written: a wildcard on its last element.
  const size_t slash = p.rfind('/');
  const std::string dir_part = slash == std::string::npos ? "" : p.substr(0, slash);
  const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  auto dir_rel = beneath(written, dir_part.empty() ? "." : dir_part);
  if (!dir_rel) return Fail(dir_rel.error());
  std::vector<std::string> out;
  auto dir = base::OpenBeneath(root, *dir_rel, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (Is(dir.error(), base::ErrOutsideRoot)) return Fail(Wrapf(dir.error(), "pattern {}", base::Quote(written)));
    return out;
  }
  auto entries = base::EntriesAt(dir->get());
  if (!entries) return out;
  for (const auto& e : *entries) {
    bool is_dir = e.type == DT_DIR;
    // Some file systems leave the type out. The link itself is examined, not its target, so a link
    // to a folder counts as a non-folder here too.
    if (e.type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) continue;
    auto m = base::Match(last, e.name);
    if (!m) return Fail(Wrapf(m.error(), "pattern {}", base::Quote(written)));
    if (*m) out.push_back(dir_part.empty() ? e.name : base::Join(dir_part, e.name));
  }
  return out;
}

// The SHA-256 of one file beneath root, streamed.
Result<std::string> fileSum(std::string_view root, const std::string& path) {
  std::string rel = base::Clean(path);
  while (rel.starts_with('/')) rel.erase(0, 1);
  auto fd = base::OpenBeneath(root, rel, O_RDONLY);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  // Asked of the open descriptor, so the file checked is the file hashed. A device or pipe is
  // turned down below because it may have no end.
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(ErrnoError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("read {}: not a regular file", path), base::ErrNotRegular));
  auto sum = base::Sha256ReadToEnd(fd->get(), path);
  if (!sum) return Fail(sum.error());
  return std::move(sum->sha256);
}

}  // namespace

// Layout edits keep the contract hash: "a \r\n\r\n\r\n\r\nb\n" becomes "a\n\nb". One blank line at
// the start survives.
std::string normalise(std::string_view body) {
  const std::string text = base::ReplaceAll(body, "\r\n", "\n");
  std::vector<std::string> kept;
  for (auto& line : base::Split(text, "\n")) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty() || kept.empty() || !kept.back().empty()) kept.push_back(std::move(line));
  }
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  return base::Join(kept, "\n");
}

std::string ContractHash(const Card& card) { return "sha256:" + base::Sha256Hex(normalise(card.Body)); }

// The set makes the result independent of the order of the patterns and of overlaps between them.
// A pattern that finds nothing fails the whole call, even when others match.
Result<std::vector<std::string>> Resolve(std::string_view root, const std::vector<std::string>& patterns) {
  auto abs = base::Abs(root);
  if (!abs) return Fail(abs.error());
  std::set<std::string> all;
  for (const auto& p : patterns) {
    auto paths = expand(*abs, p);
    if (!paths) return Fail(paths.error());
    if (paths->empty()) {
      return Failf("pattern {} matches nothing under {}: a card that points into the void cannot be checked",
                   base::Quote(p), root);
    }
    all.insert(paths->begin(), paths->end());
  }
  return std::vector<std::string>(all.begin(), all.end());
}

// Feeds one record per file in the sorted order from Resolve: path, NUL, hex digest, line break. A
// path cannot hold a NUL, so records cannot run together, and a renamed file changes the hash as
// an edited one does. With no patterns it is the digest of empty input, not an error.
Result<std::string> ImplHash(std::string_view root, const std::vector<std::string>& patterns) {
  auto paths = Resolve(root, patterns);
  if (!paths) return Fail(paths.error());
  auto abs = base::Abs(root);
  if (!abs) return Fail(abs.error());
  base::Sha256Stream h;
  for (const auto& p : *paths) {
    auto sum = fileSum(*abs, p);
    if (!sum) return Fail(sum.error());
    h.Update(p);
    // The length is given because a view built from the literal alone would stop at the NUL and
    // add nothing.
    h.Update(std::string_view("\0", 1));
    h.Update(*sum);
    h.Update("\n");
  }
  return "sha256:" + h.FinishHex();
}

}  // namespace qvl::product
