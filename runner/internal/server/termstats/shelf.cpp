/*
 * Answers a shelf request by choosing a home folder, checking where its shelf really lies, and
 * passing the listed names to the shelf writer with a loader for one definition.
 */
#include "runner/internal/server/termstats/termstats.hpp"

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/runnerkit/shelf.hpp"
#include "runner/internal/workspaces/shelldef/shelldef.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "runner/internal/workspaces/workspace/routedir.hpp"

namespace qvl::termstats {

void handleShellShelf(net::ResponseWriter& w, net::Request& r, const std::string& workspaces_root) {
  std::string home;
  if (const std::string id = r.Query("ws"); !id.empty()) {
    workspace::Manager m{.Root = workspaces_root};
    auto folder = workspace::routeDir(w, m, id);
    // `routeDir` was given the writer and has already replied, so nothing more may be written.
    if (!folder) return;
    home = workspace::physicalDir(*folder);
  } else {
    home = workspaces_root;
  }
  const std::string shelf = base::Join(home, ".quorvel", "shells");
  // The shelf is the workspace's own: a link that takes it out of the
  // workspace is not followed.
  if (auto real = base::EvalSymlinks(shelf); real) {
    auto root = base::EvalSymlinks(home);
    // The added slash keeps a sibling such as "/w/pq" from passing as inside "/w/p". A shelf that
    // does not resolve, for example a missing one, skips this check and goes on to the listing.
    if (root && !base::HasPrefix(*real, *root + "/")) {
      (void)runnerkit::WriteErr(w, 500, "shells_unreadable",
                                "the shell directory " + shelf + " cannot be read: it links outside its workspace");
      return;
    }
  }
  auto names = shelldef::List(shelf);
  if (runnerkit::WriteFailed(w, names, 500, "shells_unreadable")) return;
  runnerkit::WriteShelf(w, "shells", *names, [&](const std::string& name) -> Result<base::Json> {
    auto def = shelldef::Load(shelf, name);
    if (!def) return Fail(def.error());
    return shelldef::ToJSON(*def);
  });
}

}  // namespace qvl::termstats
