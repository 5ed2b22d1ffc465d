// Writing the outcome of a feature port's operation: its value as the JSON
// reply, or its refusal.
//
//   runnerkit::WriteAnswer(w, port->Pulls(r.Context(), dir));        // 200 {...} or the refusal
//   runnerkit::WriteAnswer(w, port->Dispatch(r.Context(), body), 202);
#pragma once

#include <expected>

#include "platform/base/json.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::runnerkit {

// The value as JSON with `status`, or the refusal as the flat error reply
// with its own status.
void WriteAnswer(net::ResponseWriter& w, const std::expected<base::Json, DoorError>& a, int status = 200);
// The same for an `Answer`, whose refusal may carry a whole reply.
void WriteAnswer(net::ResponseWriter& w, const Answer& a, int status = 200);

}  // namespace qvl::runnerkit
