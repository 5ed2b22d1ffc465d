// Workspace groups: the person puts workspaces together under a group name,
// kept in "groups.json" in the folder that holds the workspaces root. A
// group widens searches to every folder of the group (`contourRoots`).
//
//   auto g = std::make_shared<wsgroups::Groups>(root);
//   (void)g->Assign("api", " backend ");           // stored as "backend"
//   g->Members("api");                              // {"api", "web"} when web is in it too
//
// And the folder browser: one folder's sub-folders at a time, marking
// repositories and entries that lead into a privacy-protected area.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::net {
class Mux;
}

namespace qvl::wsgroups {

class Groups {
 public:
  // `root`: the workspaces root; the file lies in its parent folder.
  explicit Groups(std::string root);

  // The id's group, "" for none.
  [[nodiscard]] std::string Of(std::string_view id);
  [[nodiscard]] std::map<std::string, std::string> All();
  // Every id in the id's group (the id included); the id alone without one.
  [[nodiscard]] std::vector<std::string> Members(std::string_view id);
  // Sets the id's group (trimmed; "" clears) and writes the whole file
  // through a temporary and a rename (0600). A failed write is returned;
  // the change stays in memory. A change that would make the file larger
  // than it is read back is refused, in memory too, and nothing written.
  // A file that was there but did not read is first kept as
  // "groups.json.broken", so a new file never takes the place of the only
  // copy of what the person wrote.
  [[nodiscard]] Result<> Assign(std::string_view id, std::string_view group);
  // The real folders of the id's group, missing or broken ones left out.
  [[nodiscard]] std::vector<std::string> contourRoots(std::string_view id);

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& root() const { return root_; }

 private:
  void load();  // under mu_
  std::mutex mu_;
  std::string root_;
  std::string path_;
  std::map<std::string, std::string> assignments_;
  bool loaded_ = false;
  bool broken_ = false;  // the file was there and did not read
};

// Registers GET and POST /groups.
[[nodiscard]] Result<> RegisterGroupRoutes(net::Mux& mux, const runnerkit::Guard& guard,
                                           std::shared_ptr<Groups> groups);

// ---- the folder browser ----

// The kind of protected area `path` lies in and that area's root folder;
// both empty where the operating system protects no such areas.
struct PrivacyArea {
  std::string root;
  std::string kind;
};
[[nodiscard]] PrivacyArea privacyArea(std::string_view path, std::string_view home);
// The same lookup with the table of the operating system `os` ("darwin",
// "linux").
[[nodiscard]] PrivacyArea privacyAreaFor(std::string_view os, std::string_view path, std::string_view home);

inline constexpr size_t kBrowseCap = 500;

// The kinds of a refused browse.
inline constexpr Sentinel ErrBrowseInvalid{"path must be an absolute folder"};
inline constexpr Sentinel ErrBrowseForbidden{"this folder is not readable"};
inline constexpr Sentinel ErrBrowseMissing{"no such folder"};

// The listing of `path` ("" or blanks: the home folder); `hidden` lists
// names beginning with ".".
[[nodiscard]] Result<base::Json> Browse(std::string_view path, bool hidden);

// Registers GET /fs/browse.
[[nodiscard]] Result<> RegisterBrowseRoute(net::Mux& mux,
                                           const runnerkit::Guard& guard);

}  // namespace qvl::wsgroups
