/*
 * Binds the stored-chat paths to the operations of a shared port and turns each result into a
 * reply: 200 with the port's JSON, or a refusal that the port writes itself. Registration first
 * builds a table of paths and methods, then hands each path to the guard in order and stops at the
 * first failure. Each handler holds its own reference to the port, which keeps it alive as long as
 * the handler.
 */
#include "features/qor/runner/chats.hpp"

#include <string>
#include <utility>

#include "features/qor/runner/qor.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::features::qor {

namespace {

using Port = std::shared_ptr<featurehost::ChatsPort>;

// The answer of one port call: 200 with its value, or the port's refusal.
void answer(featurehost::ChatsPort& port, net::ResponseWriter& w, const featurehost::ChatAnswer& got) {
  if (!got) {
    port.WriteErr(w, got.error());
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200, *got);
}

void unavailable(net::ResponseWriter& w, net::Request&) {
  (void)runnerkit::WriteErr(w, 503, kChatsOffCode, kChatsOffMessage);
}

struct Path {
  std::string pattern;
  runnerkit::Methods methods;
};

}  // namespace

Result<> RegisterChatRoutes(net::Mux& mux, runnerkit::Host& host, Port port) {
  Path paths[] = {
      {"/chats",
       {{"GET", [port](net::ResponseWriter& w, net::Request&) { answer(*port, w, port->List()); }}}},
      {"/chats/{id}",
       {{"GET", [port](net::ResponseWriter& w, net::Request& r) { answer(*port, w, port->Get(r.PathValue("id"))); }},
        {"PUT",
         [port](net::ResponseWriter& w, net::Request& r) { answer(*port, w, port->Put(r.PathValue("id"), r.Body())); }},
        {"DELETE",
         [port](net::ResponseWriter& w, net::Request& r) { answer(*port, w, port->Delete(r.PathValue("id"))); }}}},
      {"/chats/{id}/branch",
       {{"POST", [port](net::ResponseWriter& w, net::Request& r) {
          answer(*port, w, port->Branch(r.PathValue("id"), r.Body()));
        }}}},
  };
  for (auto& p : paths) {
    // The lambdas above have captured a null port, so they must be replaced before the methods are
    // moved into the guard below.
    if (!port) {
      // The same methods, each answering that no chats are kept here.
      for (auto& [method, handler] : p.methods) handler = unavailable;
    }
    if (auto r = runnerkit::Guarded(mux, host, kName, p.pattern, std::move(p.methods)); !r) return r;
  }
  return Ok();
}

}  // namespace qvl::features::qor
