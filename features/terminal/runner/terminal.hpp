// The "terminal" runner feature: the HTTP face of the terminals — the
// WebSocket that opens or re-attaches a tab, the lists, transcripts, input,
// pictures and closing of tabs, the machine-wide terminal watch, and the
// routes of agent conversations and background runs that clients reach
// from the same tabs. Every route calls one operation of the feature's
// `Port`, which the runner fills; without a port every route answers 503
// "terminal_off" "this runner serves no terminal doors".
//
//   auto port = terminal::NewDoorPort(door);            // the runner's terminal door
//   runnerkit::Feature f = terminal::New(port);
//   if (auto r = f.Routes(mux, host); !r) return r;     // a conflicting pattern fails here
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::termdoor {
class Door;
}  // namespace qvl::termdoor

namespace qvl::features::terminal {

// The feature's name.
inline constexpr std::string_view kName = "terminal";
// The code and message of every route while the feature has no port.
inline constexpr std::string_view kOffCode = "terminal_off";
inline constexpr std::string_view kOffMessage = "this runner serves no terminal doors";

// The terminal feature's port: one HTTP handler per route, in slot order.
class Port {
 public:
  virtual ~Port() = default;
  virtual void AllSessions(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void Dispatch(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void QvlcodeRecords(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void PlainTerm(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void SessionAdopt(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void SessionStart(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void SessionTranscript(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void SessionTranscriptStream(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void SessionTurn(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void Sessions(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void Term(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void TermClose(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void TermGuest(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void TermImage(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void TermInput(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void TermList(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void TermLog(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void TermRecord(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void TermRecords(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void TermWhy(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void TermsOpen(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void TermsTail(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void TermsWatch(net::ResponseWriter& w, net::Request& r) = 0;
};
// The key of the port "Terminal".
inline constexpr featurehost::PortKey<Port> kTerminalPort{"Terminal"};

// The port over the runner's terminal door. The operations whose handlers
// this runner does not have yet answer 501 "not_implemented".
[[nodiscard]] std::shared_ptr<Port> NewDoorPort(std::shared_ptr<termdoor::Door> door);

// One row of the route table: a pattern and its methods (space-separated),
// with the code and message of the 503 every route answers while the
// runner serves no terminal doors.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record over `port` (null: every route answers 503
// "terminal_off"): `Name` "terminal", `Routes` registering the table
// through `Host::Guard`, no answers table.
[[nodiscard]] runnerkit::Feature New(std::shared_ptr<Port> port);

// The record built without a port.
[[nodiscard]] runnerkit::Feature Feature();

}  // namespace qvl::features::terminal
