// The shell shelf: the shell definitions a workspace offers for new tabs
// (GET /shells, or GET /shells?ws=<id> for one workspace), each checked,
// with the broken ones listed by name and reason.
//
//   server->ServeRoute("registerFlows", "/shells", {{"GET", [root](net::ResponseWriter& w, net::Request& r) {
//                        termstats::handleShellShelf(w, r, root);
//                      }}});
#pragma once

#include <string>

namespace qvl::net {
class ResponseWriter;
class Request;
}  // namespace qvl::net

namespace qvl::termstats {

// GET /shells: {shells, broken} from the ".quorvel/shells" folder of the
// workspace `ws` (its folder with links resolved), or of the workspaces
// root without one; 400 "bad_request" for a bad id, 404 "not_found" for
// an unknown one, 500 "shells_unreadable" when the folder cannot be read.
void handleShellShelf(net::ResponseWriter& w, net::Request& r, const std::string& workspaces_root);

}  // namespace qvl::termstats
