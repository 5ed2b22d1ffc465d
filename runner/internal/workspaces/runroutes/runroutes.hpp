// The fleet's run routes: start a run, list runs, read one with the state
// of its tree, follow its output as server-sent events, page through its
// output, cancel it and remove its tree.
//
//   auto guard = [&srv](runnerkit::Methods m) { return srv.guard(std::move(m)); };
//   if (auto r = runroutes::Register(mux, guard, disp); !r) return r;
//
// Every route sits behind the server's guard; without a dispatcher every
// route but the list answers 503 "fleet_disabled".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::net {
class Mux;
class ResponseWriter;
class Request;
}  // namespace qvl::net

namespace qvl::workspace {
class Dispatcher;
}  // namespace qvl::workspace

namespace qvl::runroutes {

// Wraps a method table in the server's route guard.
using Guard = std::function<runnerkit::Handler(runnerkit::Methods)>;

// The route patterns, in registration order.
[[nodiscard]] const std::vector<std::string_view>& Patterns();

// Registers the run routes on `mux`; `disp` may be null.
[[nodiscard]] Result<> Register(net::Mux& mux, const Guard& guard, workspace::Dispatcher* disp);

// POST /runs/account-bound: starts a run as POST /runs does, but only one
// whose request names both `accountId` and `machineId` (else 400
// "account_required" "Choose an account and its computer."). Without a
// dispatcher: 503 "fleet_disabled".
void CreateAccountRun(workspace::Dispatcher* disp, net::ResponseWriter& w, net::Request& r);

// The failure text of a run's error for the stream: runs of white space
// made one space, trimmed, secrets masked, cut to 400 bytes on a character
// boundary with "..." after a cut.
[[nodiscard]] std::string runFailureText(std::string_view error);

}  // namespace qvl::runroutes
