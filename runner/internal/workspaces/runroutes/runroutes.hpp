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

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::net {
class Mux;
class ResponseWriter;
class Request;
}  // namespace qvl::net

namespace qvl::workspace {
class Dispatcher;
struct RunRequest;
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
// The body of POST /runs as the route reads it: the first JSON value within
// the first 1 MiB (kind ErrTooLarge when it is not complete there), which
// must be an object, mapped onto a run request. `bytes` is what was read of
// the body, at most 1 MiB and one byte.
[[nodiscard]] Result<workspace::RunRequest> DecodeCreate(std::string_view bytes);
// `ctx` carrying `req`, decoded and judged by a door in front of the route:
// POST /runs with this context acts on `req` and reads no body, so what the
// door judged is what runs.
[[nodiscard]] Context WithDecodedCreate(const Context& ctx, const workspace::RunRequest& req);
// The request WithDecodedCreate put into `ctx`, or null.
[[nodiscard]] const workspace::RunRequest* DecodedCreate(const Context& ctx);

// The failure text of a run's error for the stream: runs of white space
// made one space, trimmed, secrets masked, cut to 400 bytes on a character
// boundary with "..." after a cut.
[[nodiscard]] std::string runFailureText(std::string_view error);

}  // namespace qvl::runroutes
