// The folder browser: the sub-folders of one folder, repositories and
// entries leading into a privacy-protected area marked, and the quick
// places of the home folder.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/workspaces/workspace/worktree.hpp"
#include "runner/internal/workspaces/wsgroups/groups.hpp"

namespace qvl::wsgroups {

namespace {

// The areas each operating system guards behind a permission prompt. Only
// macOS has them; elsewhere nothing is marked.
struct AreaRule {
  std::string_view os;
  std::string_view folder;  // relative to the home folder, or absolute
  std::string_view kind;
};
// A folder that begins with a slash is taken as it stands; the others are joined to the home
// folder, so with home /Users/me the first row stands for /Users/me/Desktop.
constexpr AreaRule kAreas[] = {
    {"darwin", "Desktop", "desktop"},
    {"darwin", "Documents", "documents"},
    {"darwin", "Downloads", "downloads"},
    {"darwin", "Library/Mobile Documents", "icloud"},
    {"darwin", "/Volumes", "volumes"},
};

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative,
// count as below 0x20 and make every accented name a refused one.
bool controlFree(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Falls back to "/" when the home folder is unknown, blank or relative, so the result is an
// absolute path and a blank request passes the checks in Browse.
std::string homeFolder() {
  auto h = base::UserHomeDir();
  std::string home = h ? base::TrimSpace(*h) : "";
  if (home.empty() || home.front() != '/') return "/";
  return base::Clean(home);
}

}  // namespace

// The system is an argument, so the macOS rows can be looked up on a machine of another kind. Both
// fields of the result are empty when no row of that system holds the path.
PrivacyArea privacyAreaFor(std::string_view os, std::string_view path, std::string_view home) {
  const std::string p = base::Clean(path);
  for (const auto& rule : kAreas) {
    if (rule.os != os) continue;
    const std::string root = rule.folder.starts_with("/") ? std::string(rule.folder)
                                                            : base::Join(home, rule.folder);
    if (workspace::underPath(root, p)) return {root, std::string(rule.kind)};
  }
  return {};
}

PrivacyArea privacyArea(std::string_view path, std::string_view home) {
  return privacyAreaFor(base::BuildOS(), path, home);
}

// Works in two passes: the first picks which folders are kept, up to the cap, the second looks up
// area and repository for those kept. The costlier lookups are so bounded by kBrowseCap and not by
// the size of the folder.
Result<base::Json> Browse(std::string_view raw, bool hidden) {
  const std::string home = homeFolder();
  // Trimming decides just whether the request is blank. Any other path is used as sent, so " /tmp"
  // keeps its leading space and is refused as not absolute.
  std::string path = base::TrimSpace(raw).empty() ? home : std::string(raw);
  if (!path.starts_with("/") || !controlFree(path)) return Fail(Error("not absolute", ErrBrowseInvalid));
  path = base::Clean(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR comes from a path that leads through a plain file, such as /home/me/notes.txt/x; it
    // counts as missing too.
    if (errno == ENOENT || errno == ENOTDIR) return Fail(Error(path, ErrBrowseMissing));
    if (errno == EACCES) return Fail(Error(path, ErrBrowseForbidden));
    return Fail(ErrnoError("stat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error("not a folder", ErrBrowseInvalid));
  auto entries = base::ReadDir(path);
  if (!entries) {
    // A folder can pass stat and still refuse to be read, since stat needs no read permission on
    // the folder itself. The same refusal is therefore mapped a second time here.
    if (Is(entries.error(), ErrPermission)) return Fail(Error(path, ErrBrowseForbidden));
    return Fail(entries.error());
  }
  // Sorted before the cap applies, so which folders survive it does not hang on the order in which
  // the system lists them.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const PrivacyArea here = privacyArea(path, home);
  base::Json list = base::Json::array();
  bool truncated = false;
  struct Kept {
    std::string name, full;
  };
  std::vector<Kept> kept;
  for (const auto& e : *entries) {
    if (!hidden && e.name.starts_with(".")) continue;
    const std::string full = base::Join(path, e.name);
    if (!e.is_dir) {
      auto info = base::Stat(full);  // a link to a folder is listed
      if (!info || !info->is_dir) continue;
    }
    // Tested after the filters and before the entry is added: exactly 500 folders leave truncated
    // false, and a 501st folder sets it. Skipped files and hidden names do not count.
    if (kept.size() == kBrowseCap) {
      truncated = true;
      break;
    }
    kept.push_back({e.name, full});
  }
  // The kept folders are put in the order shown, without regard to case. This comes after the cut,
  // so the cut itself stays in byte order.
  std::sort(kept.begin(), kept.end(),
            [](const Kept& a, const Kept& b) { return base::ToLower(a.name) < base::ToLower(b.name); });
  for (const auto& k : kept) {
    PrivacyArea area = privacyArea(k.full, home);
    // An entry is marked where it leads into an area from outside. Seen from /Users/me, Desktop is
    // marked; seen from /Users/me/Desktop, its sub-folders share the root of the folder itself and
    // lose the mark.
    if (!area.kind.empty() && !here.kind.empty() && here.root == area.root) area.kind.clear();
    bool repo = false;
    // Looking for ".git" would already reach into the guarded folder, so a marked entry is not
    // probed and reports isRepo false.
    if (area.kind.empty()) {
      auto git = base::Stat(base::Join(k.full, ".git"));
      // A linked worktree or a submodule has a plain file named ".git" in place of the folder, so
      // both forms count.
      repo = git && (git->is_dir || git->is_regular);
    }
    base::Json o{{"name", k.name}, {"path", k.full}, {"isRepo", repo}, {"hidden", k.name.starts_with(".")}};
    if (!area.kind.empty()) o["guarded"] = area.kind;
    list.push_back(std::move(o));
  }
  base::Json places = base::Json::array();
  const std::pair<std::string_view, std::string_view> kPlaces[] = {
      {"Home", ""},        {"Desktop", "Desktop"}, {"Documents", "Documents"}, {"Downloads", "Downloads"},
      {"Developer", "Developer"}, {"Projects", "Projects"}, {"Code", "Code"}, {"src", "src"},
  };
  // Places that do not exist are left out. Unlike the entries, a guarded place keeps its mark even
  // while its own area is being browsed.
  for (const auto& [name, sub] : kPlaces) {
    const std::string folder = sub.empty() ? home : base::Join(home, sub);
    auto info = base::Stat(folder);
    if (!info || !info->is_dir) continue;
    base::Json o{{"name", name}, {"path", folder}};
    if (auto area = privacyArea(folder, home); !area.kind.empty()) o["guarded"] = area.kind;
    places.push_back(std::move(o));
  }
  // The root has no parent and gives "", which tells a caller to stop climbing; /a/b gives /a.
  return base::Json{{"path", path},
                    {"parent", path == "/" ? "" : base::Dir(path)},
                    {"home", home},
                    {"entries", list},
                    {"places", places},
                    {"truncated", truncated}};
}

Result<> RegisterBrowseRoute(net::Mux& mux, const runnerkit::Guard& guard) {
  auto browse = [](net::ResponseWriter& w, net::Request& r) {
    auto path = r.QueryValues("path");
    auto hidden = r.QueryValues("hidden");
    // A repeated query value counts by its first occurrence, and hidden is on for exactly "1":
    // "true" leaves it off.
    auto got = Browse(path.empty() ? "" : path.front(), !hidden.empty() && hidden.front() == "1");
    if (!got) {
      if (Is(got.error(), ErrBrowseMissing)) return (void)runnerkit::WriteErr(w, 404, "not_found", "no such folder");
      if (Is(got.error(), ErrBrowseForbidden)) {
        return (void)runnerkit::WriteErr(w, 403, "forbidden", "this folder is not readable");
      }
      return (void)runnerkit::WriteErr(w, 400, "bad_request", "path must be an absolute folder");
    }
    (void)runnerkit::WriteJSONValue(w, 200, *got);
  };
  return mux.Handle("/fs/browse", guard({{"GET", browse}}));
}

}  // namespace qvl::wsgroups
