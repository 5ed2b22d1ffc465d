/*
 * Finds the guarded macOS place that holds a path, and where that place begins. One lookup cleans
 * the path and compares it as text, first with the volumes folder, then with photo library
 * bundles, then with a table of folders under the home folder. The public calls take the kind or
 * the root from its answer, and the overloads without a system pass the host's.
 */
#include "runner/internal/memory/tcc/tcc.hpp"

#include <array>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::tcc {
namespace {

// The guarded places under the home folder, by operating system; the first
// row that holds a path names it. Only macOS guards folders this way.
struct Row {
  // Relative to the home folder and without a slash at the end, since the match expects the slash
  // right after the folder's name.
  std::string_view folder;
  std::string_view kind;
};
constexpr std::array kDarwin = {
    Row{"Desktop", "desktop"},
    Row{"Documents", "documents"},
    Row{"Downloads", "downloads"},
    Row{"Library/Mobile Documents", "icloud"},
    Row{"Library/CloudStorage", "icloud"},
    Row{"Library/Containers", "other-apps"},
    Row{"Library/Group Containers", "other-apps"},
    Row{"Library/Mail", "full-disk"},
    Row{"Library/Messages", "full-disk"},
    Row{"Library/Safari", "full-disk"},
    Row{"Library/Calendars", "full-disk"},
    Row{"Library/Application Support/AddressBook", "full-disk"},
    Row{"Library/Application Support/com.apple.TCC", "full-disk"},
};

bool Within(std::string_view path, std::string_view folder) {
  // The slash check keeps "DocumentsOld" out of "Documents", and the size check before it keeps
  // the index in range.
  return path == folder || (path.size() > folder.size() && base::HasPrefix(path, folder) && path[folder.size()] == '/');
}

// The place holding a path and its kind.
std::pair<std::string, Kind> Find(const System& sys, std::string_view raw) {
  if (sys.os != "darwin" || raw.empty()) return {};
  const std::string path = base::Clean(raw);
  if (Within(path, "/Volumes")) return {"/Volumes", "volumes"};
  constexpr std::string_view kBundle = ".photoslibrary";
  if (size_t at = path.find(kBundle); at != std::string::npos) {
    const size_t end = at + kBundle.size();
    // "/tmp/a.photoslibrary/x" gives "/tmp/a.photoslibrary"; a longer name such as
    // "a.photoslibraryx" goes on to the home folders.
    if (end == path.size() || path[end] == '/') return {path.substr(0, end), "photos"};
  }
  if (sys.home) {
    auto home = sys.home();
    // Without a known home folder no row of the table is tried, and the path counts as unguarded.
    if (home && !home->empty()) {
      for (const auto& row : kDarwin) {
        std::string place = base::Join(*home, std::string(row.folder));
        if (Within(path, place)) return {std::move(place), std::string(row.kind)};
      }
    }
  }
  return {};
}

}  // namespace

System Host() {
#if defined(__APPLE__)
  return {"darwin", [] { return base::UserHomeDir(); }};
#elif defined(_WIN32)
  return {"windows", [] { return base::UserHomeDir(); }};
#else
  return {"linux", [] { return base::UserHomeDir(); }};
#endif
}

Kind Guarded(const System& sys, std::string_view path) { return Find(sys, path).second; }
Kind Guarded(std::string_view path) { return Guarded(Host(), path); }

std::string Root(const System& sys, std::string_view path) { return Find(sys, path).first; }
std::string Root(std::string_view path) { return Root(Host(), path); }

bool SkipInWalk(const System& sys, std::string_view root, std::string_view path) {
  const auto [place, kind] = Find(sys, path);
  if (kind.empty()) return false;
  // The root is cleaned as the path was, because the two are compared as text. A walk begun in
  // Desktop/proj may go on within Desktop, while one begun in the home folder steps over it.
  return !Within(base::Clean(root), place);
}
bool SkipInWalk(std::string_view root, std::string_view path) { return SkipInWalk(Host(), root, path); }

}  // namespace qvl::tcc
