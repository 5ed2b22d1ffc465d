// The guest routes: a pass holder's turn with the owner's agent inside a
// cage, and the owner's revocation of a pass. The turn itself, its cage and
// its bookkeeping live in the guests package; the server hands it the
// configured agent programs and its busy meter.
#include <mutex>

#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/core/server/server.hpp"
#include "runner/internal/sharing/guests/guests.hpp"

namespace qvl::server {

guests::Turns& Server::guestTurns() {
  std::call_once(guestsOnce_, [this] {
    guests_ = std::make_shared<guests::Turns>(
        guests::Deps{.Claude = bins_.Claude, .Codex = bins_.Codex, .Jobs = &jobs_});
  });
  return *guests_;
}

void Server::handleGuestAsk(net::ResponseWriter& w, net::Request& r) {
  // What lies past the limit is never read: a longer body is cut there and
  // fails to decode like any other broken one.
  auto body = runnerkit::ReadBodyPrefix(r, guests::kMaxAskBody);
  const auto reply = guestTurns().Ask(r.Context(), body ? *body : std::string());
  (void)runnerkit::WriteJSONValue(w, reply.Status, reply.Body);
}

void Server::handleGuestCancel(net::ResponseWriter& w, net::Request& r) {
  auto body = runnerkit::ReadBodyPrefix(r, guests::kMaxCancelBody);
  const auto reply = guestTurns().Cancel(r.Context(), body ? *body : std::string());
  (void)runnerkit::WriteJSONValue(w, reply.Status, reply.Body);
}

}  // namespace qvl::server
