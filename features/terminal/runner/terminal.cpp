/*
 * Maps the terminal feature's URL patterns to the methods of `Port` and builds the feature record
 * around whichever port it is given. A request goes from the mux to one `Port` method; `DoorPort`
 * forwards it to the matching handler of the runner's door, while `NoPort` answers it with a 503.
 * One table feeds both the registration and `RouteTable`, so a new route needs a row there, a
 * `Port` method and an override in both ports. At static initialization `kRegistrar` hands `New`
 * to the feature host under the key `kTerminalPort`.
 */
#include "features/terminal/runner/terminal.hpp"

#include <iterator>
#include <string>
#include <vector>

#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"
#include "runner/internal/server/termdoor/door.hpp"

namespace qvl::features::terminal {

namespace {

// The routes in registration order, each answered by the port.
const std::vector<runnerkit::MemberRoute<Port>>& table() {
  // Built on the first call and kept for the life of the process, so callers may hold the returned
  // reference, and a call made during static initialization still finds the rows in place. A
  // pattern with two methods stays one row: GET and POST of "/workspaces/{id}/terms" share an
  // entry.
  static const std::vector<runnerkit::MemberRoute<Port>> rows = {
      {"/workspaces/{id}/term", {{"GET", &Port::Term}}},
      {"/workspaces/{id}/term/why", {{"GET", &Port::TermWhy}}},
      {"/ws", {{"GET", &Port::PlainTerm}}},
      {"/terms", {{"GET", &Port::TermsWatch}}},
      {"/terms/{sid}/tail", {{"GET", &Port::TermsTail}}},
      {"/workspaces/{id}/terms", {{"GET", &Port::TermList}, {"POST", &Port::TermsOpen}}},
      {"/workspaces/{id}/dispatch", {{"POST", &Port::Dispatch}}},
      {"/workspaces/{id}/terms/{sid}", {{"DELETE", &Port::TermClose}}},
      {"/workspaces/{id}/terms/{sid}/input", {{"POST", &Port::TermInput}}},
      {"/workspaces/{id}/terms/{sid}/guest", {{"GET", &Port::TermGuest}}},
      {"/workspaces/{id}/terms/{sid}/log", {{"GET", &Port::TermLog}}},
      {"/workspaces/{id}/terms/{sid}/record", {{"GET", &Port::TermRecord}}},
      {"/workspaces/{id}/terms/{sid}/image", {{"GET", &Port::TermImage}}},
      {"/workspaces/{id}/term-records", {{"GET", &Port::TermRecords}}},
      {"/workspaces/{id}/sessions", {{"GET", &Port::Sessions}, {"POST", &Port::SessionStart}}},
      {"/workspaces/{id}/sessions/{sid}/transcript", {{"GET", &Port::SessionTranscript}}},
      {"/workspaces/{id}/sessions/{sid}/transcript/stream", {{"GET", &Port::SessionTranscriptStream}}},
      {"/workspaces/{id}/sessions/{sid}/turn", {{"POST", &Port::SessionTurn}}},
      {"/workspaces/{id}/sessions/{sid}/adopt", {{"POST", &Port::SessionAdopt}}},
      {"/sessions", {{"GET", &Port::AllSessions}}},
      {"/qvlcode/sessions/{id}/records", {{"GET", &Port::QvlcodeRecords}}},
  };
  return rows;
}

// The port of a runner that serves no terminal doors.
class NoPort : public Port {
 public:
// Expands to an override that ignores the request and calls `off`. A name that `Port` does not
// declare fails to compile because of `override`, and a `Port` method missing from the list leaves
// `NoPort` abstract, so `make_shared` in `New` no longer compiles.
#define QVL_OFF(name) \
  void name(net::ResponseWriter& w, net::Request&) override { off(w); }
  QVL_OFF(AllSessions)
  QVL_OFF(Dispatch)
  QVL_OFF(QvlcodeRecords)
  QVL_OFF(PlainTerm)
  QVL_OFF(SessionAdopt)
  QVL_OFF(SessionStart)
  QVL_OFF(SessionTranscript)
  QVL_OFF(SessionTranscriptStream)
  QVL_OFF(SessionTurn)
  QVL_OFF(Sessions)
  QVL_OFF(Term)
  QVL_OFF(TermClose)
  QVL_OFF(TermGuest)
  QVL_OFF(TermImage)
  QVL_OFF(TermInput)
  QVL_OFF(TermList)
  QVL_OFF(TermLog)
  QVL_OFF(TermRecord)
  QVL_OFF(TermRecords)
  QVL_OFF(TermWhy)
  QVL_OFF(TermsOpen)
  QVL_OFF(TermsTail)
  QVL_OFF(TermsWatch)
#undef QVL_OFF

 private:
  // Uses the same code and message that `RouteTable` reports, so the listed answer and the sent
  // one cannot drift apart. The result of the write is dropped because a handler returns void and
  // has nobody to report it to.
  static void off(net::ResponseWriter& w) { (void)runnerkit::WriteErr(w, 503, kOffCode, kOffMessage); }
};

// The port over the runner's door.
class DoorPort : public Port {
 public:
  // Shares ownership, so the door lives at least as long as the port. The door must not be null:
  // every handler below dereferences it directly.
  explicit DoorPort(std::shared_ptr<termdoor::Door> door) : door_(std::move(door)) {}

  // The forwards add no status, header or check of their own; whatever the client sees is decided
  // by the door's handler.
  void Term(net::ResponseWriter& w, net::Request& r) override { door_->handleTerm(w, r); }
  void PlainTerm(net::ResponseWriter& w, net::Request& r) override { door_->handlePlainTerm(w, r); }
  void TermsOpen(net::ResponseWriter& w, net::Request& r) override { door_->handleTermsOpen(w, r); }
  void TermList(net::ResponseWriter& w, net::Request& r) override { door_->handleTermList(w, r); }
  void TermClose(net::ResponseWriter& w, net::Request& r) override { door_->handleTermClose(w, r); }
  void TermInput(net::ResponseWriter& w, net::Request& r) override { door_->handleTermInput(w, r); }
  void TermGuest(net::ResponseWriter& w, net::Request& r) override { door_->handleTermGuest(w, r); }
  void TermLog(net::ResponseWriter& w, net::Request& r) override { door_->handleTermLog(w, r); }
  void TermRecord(net::ResponseWriter& w, net::Request& r) override { door_->handleTermRecord(w, r); }
  void TermRecords(net::ResponseWriter& w, net::Request& r) override { door_->handleTermRecords(w, r); }
  void TermsWatch(net::ResponseWriter& w, net::Request& r) override { door_->handleTermsWatch(w, r); }
  void TermsTail(net::ResponseWriter& w, net::Request& r) override { door_->handleTermsTail(w, r); }
  void QvlcodeRecords(net::ResponseWriter& w, net::Request& r) override { door_->handleQvlcodeRecords(w, r); }
  void TermImage(net::ResponseWriter& w, net::Request& r) override { door_->handleTermImage(w, r); }
  void TermWhy(net::ResponseWriter& w, net::Request& r) override { door_->handleTermWhy(w, r); }
  void SessionTurn(net::ResponseWriter& w, net::Request& r) override { door_->handleSessionTurn(w, r); }
  void SessionStart(net::ResponseWriter& w, net::Request& r) override { door_->handleSessionStart(w, r); }
  void Sessions(net::ResponseWriter& w, net::Request& r) override { door_->handleSessions(w, r); }
  void AllSessions(net::ResponseWriter& w, net::Request& r) override { door_->handleAllSessions(w, r); }
  void SessionTranscript(net::ResponseWriter& w, net::Request& r) override { door_->handleSessionTranscript(w, r); }
  void SessionTranscriptStream(net::ResponseWriter& w, net::Request& r) override {
    door_->handleSessionTranscriptStream(w, r);
  }

  void SessionAdopt(net::ResponseWriter& w, net::Request& r) override { door_->handleSessionAdopt(w, r); }
  void Dispatch(net::ResponseWriter& w, net::Request& r) override { door_->handleDispatch(w, r); }

 private:
  std::shared_ptr<termdoor::Door> door_;
};

// Has the parameter list that `OverPort` expects of its callback. A failed registration is
// returned to whoever calls the feature's `Routes`.
Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host, const std::shared_ptr<Port>& port) {
  return runnerkit::Members<Port>(mux, host, kName, port, table());
}

}  // namespace

// Returns the base type, so `DoorPort` itself can stay private to this source file.
std::shared_ptr<Port> NewDoorPort(std::shared_ptr<termdoor::Door> door) {
  return std::make_shared<DoorPort>(std::move(door));
}

std::span<const Route> RouteTable() {
  // Static because a span owns nothing: the rows it points at have to outlive the call.
  static const runnerkit::OffTable off(table(), kOffCode, kOffMessage);
  return off.Routes();
}

runnerkit::Feature New(std::shared_ptr<Port> port) {
  // Substituting the port here, before `OverPort` sees it, lets both cases take the same
  // registration path. The routes therefore exist even without a door, and a client gets the 503
  // with its reason instead of a 404.
  if (!port) port = std::make_shared<NoPort>();
  return featurehost::OverPort(kName, std::move(port), registerRoutes);
}

runnerkit::Feature Feature() { return New(nullptr); }

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::OnPort(kName, 150, kTerminalPort, New));

}  // namespace

}  // namespace qvl::features::terminal
